/*
 * Fixes the exact results of the helpers that build numbered key names, turn a version range into
 * a property tree and convert a time to whole seconds since 1970. The cases lean on the edges:
 * index zero, the largest 32-bit index, versions without a patch, and times before the epoch.
 */
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "vexlo/settings/settings_helpers.h"

namespace {

using boost::gregorian::date;
using boost::posix_time::microseconds;
using boost::posix_time::ptime;
using boost::posix_time::seconds;

TEST(SettingsHelpers, BuildsNumberedKeyNames) {
  EXPECT_EQ(Vexlo::indexedKeyName("Destination", 1, "Host"), "Destination1Host");
  EXPECT_EQ(Vexlo::indexedKeyName("VAM", 10, "AuthKey"), "VAM10AuthKey");
  // Neither an empty prefix nor index zero is a special case; the number is still written.
  EXPECT_EQ(Vexlo::indexedKeyName("", 0, "Tail"), "0Tail");
  EXPECT_EQ(Vexlo::indexedKeyName("Objective", 4294967295u, ""), "Objective4294967295");
}

TEST(SettingsHelpers, VersionRangeIsAListOfTwoTexts) {
  const Vexlo::VersionRange range{Vexlo::Version(5, 8, 0, ""), Vexlo::Version(999, 999, 999, "")};
  const auto tree = Vexlo::versionRangeToTree(range);
  ASSERT_EQ(tree.size(), 2u);
  for (const auto& child : tree) {
    // A property tree holds a list as children with empty names, which is what lets the JSON
    // writer render it as an array.
    EXPECT_EQ(child.first, "");
  }
  // The writer renders unnamed children as a list below the top level, when it indents.
  boost::property_tree::ptree document;
  document.add_child("supportedVersions", tree);
  std::ostringstream json;
  boost::property_tree::write_json(json, document, true);
  std::string compact = json.str();
  std::erase_if(compact, [](char c) { return c == ' ' || c == '\n'; });
  EXPECT_EQ(compact, "{\"supportedVersions\":[\"5.8.0\",\"999.999.999\"]}");

  // A version read without a patch keeps that form, and the tag follows the numbers.
  const auto tagged =
      Vexlo::versionRangeToTree({Vexlo::Version("5.9"), Vexlo::Version("6.0.1-rc1")});
  EXPECT_EQ(tagged.front().second.data(), "5.9");
  EXPECT_EQ(tagged.back().second.data(), "6.0.1-rc1");
}

// Fractions are dropped toward zero and not rounded down: 1.5 seconds before the epoch gives -1,
// not -2, and half a second before it gives 0.
TEST(SettingsHelpers, EpochSecondsTruncateTowardZero) {
  const ptime epoch(date(1970, 1, 1));
  struct Case {
    ptime time;
    std::int64_t expected;
  };
  // The last two cases lie just outside the signed 32-bit range: 2147483648 is one above its
  // maximum, and -2147558400 is below its minimum of -2147483648.
  const Case cases[] = {
      {epoch, 0},
      {epoch + seconds(59) + microseconds(999999), 59},
      {ptime(date(1970, 1, 2)), 86400},
      {epoch - microseconds(500000), 0},
      {epoch - microseconds(1500000), -1},
      {ptime(date(2038, 1, 19), seconds(3 * 3600 + 14 * 60 + 8)), 2147483648},
      {ptime(date(1901, 12, 13)), -2147558400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(boost::posix_time::to_simple_string(c.time));
    EXPECT_EQ(Vexlo::toEpochSeconds(c.time), c.expected);
  }
}

}  // namespace
