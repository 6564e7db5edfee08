// tests/vexloshared/vexlo/vocabulary/settings_names_test.cpp
#include "vexlo/vocabulary/settings_names.h"

#include <string>

#include <gtest/gtest.h>

namespace {

// The registry paths are joined from the maker's root at compile time; these are the paths that
// stored settings live under, so each must come out byte-exact.
TEST(LayerKeys, ListTheSixSourcesInRegistrationOrder) {
  struct Expected {
    int layer;
    std::string_view name;
    std::string_view path;
    int schema;
    bool writable;
  };
  // Rows are compared by position, so their order counts. SGP and AGP each have two rows under one
  // layer number, the versioned path with schema 5000 ahead of the bare path with 4000. Only LR is
  // writable.
  const Expected expected[] = {
      {1, "Remote", "SOFTWARE\\Quorvane\\VexloWEC-Remote", 5000, false},
      {2, "SGP", "SOFTWARE\\Policies\\Quorvane\\Super Group Policy\\5.0.0.0", 5000, false},
      {2, "SGP", "SOFTWARE\\Policies\\Quorvane\\Super Group Policy", 4000, false},
      {3, "AGP", "SOFTWARE\\Policies\\Quorvane\\VexloWEC\\5.0.0.0", 5000, false},
      {3, "AGP", "SOFTWARE\\Policies\\Quorvane\\VexloWEC", 4000, false},
      {4, "LR", "SOFTWARE\\Quorvane\\VexloWEC", 0, true},
  };
  // A size mismatch must end the test here, since the loop indexes both tables up to the length of
  // expected.
  ASSERT_EQ(Vexlo::layerKeys.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    const auto& key = Vexlo::layerKeys[i];
    EXPECT_EQ(key.layer, expected[i].layer);
    EXPECT_EQ(key.name, expected[i].name);
    EXPECT_EQ(key.keyPath, expected[i].path);
    EXPECT_EQ(key.schemaVersion, expected[i].schema);
    EXPECT_EQ(key.writable, expected[i].writable);
  }
}

// The keys are spelt out in full and not joined from kLocal, so a changed root fails all three
// checks instead of moving along with them.
TEST(RegistryKeys, StatusAndSiblingAgentKeysSitBelowTheLocalRoot) {
  EXPECT_EQ(Vexlo::registry_root::kLocal, "SOFTWARE\\Quorvane");
  EXPECT_EQ(Vexlo::registry_key::kStatus, "SOFTWARE\\Quorvane\\VexloWEC\\Status");
  EXPECT_EQ(Vexlo::registry_key::kLumbra, "SOFTWARE\\Quorvane\\Lumbra");
}

}  // namespace
