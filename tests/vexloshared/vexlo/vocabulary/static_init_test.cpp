// tests/vexloshared/vexlo/vocabulary/static_init_test.cpp
#include <gtest/gtest.h>

#include "static_init_probe.h"
#include "vexlo/vocabulary/program.h"

namespace {

// Compares what the probe read during static initialisation with literals, and the cache path with
// a fresh reading.
TEST(StaticInitialisation, AnotherUnitReadsTheVocabularyFullyBuilt) {
  const auto& r = vexlo_test::staticInitReadings();
  // If the probe never ran, the other fields still hold their defaults and checking them would
  // tell nothing.
  ASSERT_TRUE(r.taken);
  EXPECT_EQ(r.remote_section, 9);
  EXPECT_EQ(r.log_level_count, 5u);
  EXPECT_EQ(r.status_404, "HTTP/1.0 404 Not Found\r\n");
  EXPECT_EQ(r.machine_root, "HKEY_LOCAL_MACHINE");
  EXPECT_EQ(r.remote_layer_key, "SOFTWARE\\Quorvane\\VexloWEC-Remote");
  EXPECT_EQ(r.hash_type_0, "PBKDF2_SHA3_512");
  EXPECT_TRUE(r.star_run_refused);
  EXPECT_TRUE(r.subject_found);
  // The empty field between the two tabs of "a\t\tb\tc" is dropped, which leaves three.
  EXPECT_EQ(r.tab_field_count, 3u);
  EXPECT_EQ(r.supported_version_ranges, 1u);
  // The program directory read then is the one read now.
  EXPECT_EQ(r.cache_path, Vexlo::defaults::cachePath());
  EXPECT_FALSE(r.cache_path.empty());
}

}  // namespace
