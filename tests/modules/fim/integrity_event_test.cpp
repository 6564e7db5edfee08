#include "fim/integrity_event.h"

#include <gtest/gtest.h>

#include <boost/algorithm/string/split.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/property_tree/ptree.hpp>
#include <memory>
#include <string>
#include <vector>

#include "support/scoped_time_zone.h"
#include "vexlo/events/output_format.h"

namespace {

namespace pt = boost::posix_time;
using FIM::Change;

const FIM::ScanDirective::Criticality kCriticality{3, 4, 4, 4, 8, 9};

Change fileChange(const std::string& action) {
  Change c;
  c.action = action;
  c.digest = "SHA-512";
  c.filename = "/srv/www/index.html";
  c.baseline_filename = action == "NEW" ? "" : c.filename;
  c.size = 100;
  c.baseline_size = action == "NEW" ? 0 : 100;
  c.owner = "host\\www";
  c.baseline_owner = action == "NEW" ? "" : c.owner;
  c.mtime = 1709622489;  // 2024-03-05 07:08:09 UTC
  c.baseline_mtime = action == "NEW" ? 0 : 1709600000;
  c.ctime = 1709000000;  // 2024-02-27 02:13:20 UTC
  c.attributes = 32;
  c.baseline_attributes = action == "NEW" ? 0 : 32;
  c.checksum = "c1";
  c.baseline_checksum = action == "NEW" ? "" : "c0";
  return c;
}

Change registryChange(const std::string& action, const std::string& type,
                      const std::string& baseline_type, std::int64_t size,
                      std::int64_t baseline_size) {
  Change c;
  c.action = action;
  c.digest = "SHA-512";
  c.keyname = u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Demo\\Version";
  c.type = type;
  c.baseline_type = baseline_type;
  c.size = size;
  c.baseline_size = baseline_size;
  c.checksum = "c1";
  c.baseline_checksum = "c0";
  return c;
}

std::vector<std::string> split(const std::string& text, const std::string& separator) {
  std::vector<std::string> parts;
  boost::split(parts, text, [&](char c) { return separator.find(c) != std::string::npos; });
  return parts;
}

TEST(IntegrityEvent, FileDescriptionsNameWhatChanged) {
  vexlo_test::ScopedTimeZone zone("<+02>-2");
  struct Case {
    std::string name;
    Change change;
    std::string text;
  };
  Change grown = fileChange("CHANGE");
  grown.size = 120;
  Change added = fileChange("NEW");
  added.size = 5;
  added.owner = "host\\alice";
  Change renamed = fileChange("RENAME");
  renamed.baseline_filename = "/srv/www/old.html";
  Change owned = fileChange("CHANGE");
  owned.owner = "host\\bob";
  owned.size = 90;
  owned.attributes = 33;
  const std::vector<Case> cases = {
      {"Grown", grown, "CHANGE FILE, Modified: 2024-Mar-05 09:08:09, Size 120 (+20) bytes"},
      {"New", added,
       "NEW FILE, Created: 2024-Feb-27 04:13:20, Size 5 bytes, Owner: host\\alice, "
       "Attributes: 0x20"},
      {"Deleted", fileChange("DELETE"), "DELETE FILE, Modified: 2024-Mar-05 09:08:09"},
      {"Renamed", renamed,
       "RENAME FILE, Modified: 2024-Mar-05 09:08:09, Old Name: /srv/www/old.html"},
      {"OwnerSizeAttributes", owned,
       "CHANGE FILE, Modified: 2024-Mar-05 09:08:09, Size 90 (-10) bytes, Owner: host\\bob "
       "(host\\www), Attributes: 0x1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FIM::FileEvent(c.change, kCriticality, "host").description(), c.text);
  }
}

TEST(IntegrityEvent, RegistryDescriptionsNameWhatChanged) {
  struct Case {
    Change change;
    std::string text;
  };
  const std::vector<Case> cases = {
      {registryChange("CHANGE", "1", "2", 10, 4),
       "CHANGE REGISTRY VALUE, New Type: REG_DWORD (REG_SZ), Size 10 (+6)"},
      {registryChange("CHANGE", "2", "2", 4, 4), "CHANGE REGISTRY VALUE"},
      {registryChange("NEW", "2", "", 24, 0), "NEW REGISTRY VALUE, Type: REG_SZ, Size 24"},
      {registryChange("DELETE", "", "4", 0, 6), "DELETE REGISTRY VALUE, Type: REG_BINARY"},
      {registryChange("NEW", "0", "", 3, 0), "NEW REGISTRY VALUE, Type: unknown, Size 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FIM::RegistryEvent(c.change, kCriticality, "host").description(), c.text);
  }
}

// An unsent event comes back from the cache file as its cached text only: that text must still
// say which object changed, and how.
TEST(IntegrityEvent, TheCachedTextNamesTheObjectAndTheChange) {
  vexlo_test::ScopedTimeZone zone("<+02>-2");
  FIM::FileEvent file(fileChange("DELETE"), kCriticality, "host");
  FIM::RegistryEvent key(registryChange("NEW", "2", "", 24, 0), kCriticality, "host");
  struct Case {
    Vexlo::Event& event;
    std::string tail;
  };
  const std::vector<Case> cases = {
      {file, "|/srv/www/index.html|DELETE FILE, Modified: 2024-Mar-05 09:08:09"},
      {key,
       "|HKEY_LOCAL_MACHINE\\SOFTWARE\\Demo\\Version|NEW REGISTRY VALUE, Type: REG_SZ, Size 24"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail);
    const std::string text = c.event.serialize();
    ASSERT_GT(text.size(), c.tail.size());
    EXPECT_EQ(text.substr(text.size() - c.tail.size()), c.tail);
    // The date and time of the event lead, as in every cached line.
    EXPECT_EQ(split(text.substr(0, text.size() - c.tail.size()), "|").size(), 2u) << text;
  }
}

TEST(IntegrityEvent, NativeLinesCarryTheFifteenChangeFields) {
  Vexlo::OutputFormat format;
  format.code = Vexlo::VEXLO;
  format.setDelimiter("\\x009");
  FIM::FileEvent event(fileChange("NEW"), kCriticality, "host");
  event.setUseUtc(true);
  event.setEventTime(pt::time_from_string("2026-01-02 03:04:05"));
  std::string line = event.format(format);
  ASSERT_EQ(line.back(), '\n');
  line.pop_back();
  const auto fields = split(line, "\t");
  ASSERT_EQ(fields.size(), 20u);
  EXPECT_EQ(fields[0], "host");
  EXPECT_EQ(fields[1], "FIMLog");
  EXPECT_EQ(fields[2], "3");
  const std::vector<std::string> after(fields.begin() + 3, fields.end());
  EXPECT_EQ(after,
            (std::vector<std::string>{
                "2026-01-02", "03:04:05", "SHA-512", "NEW", "FILE", "/srv/www/index.html", "100",
                "host\\www", "2024-03-05T07:08:09", "c1", "32", "", "0", "", "", "", "0"}));
}

TEST(IntegrityEvent, CefAndLeefValuesCannotForgeFields) {
  Change change = fileChange("CHANGE");
  change.filename = "/data/a=b\\c.txt";
  change.action = "CH|ANGE";
  Vexlo::OutputFormat cef;
  cef.code = Vexlo::CEF;
  const std::string line = FIM::FileEvent(change, kCriticality, "host").format(cef);
  EXPECT_NE(line.find("|FIMLog|CH\\|ANGE|8|filePath=/data/a\\=b\\\\c.txt dvchost=host msg="
                      "SHA-512|CH|ANGE|FILE|/data/a\\=b\\\\c.txt|"),
            std::string::npos)
      << line;

  change.filename = "/data/tab\there.txt";
  Vexlo::OutputFormat leef;
  leef.code = Vexlo::LEEF;
  const std::string leef_line = FIM::FileEvent(change, kCriticality, "host").format(leef);
  EXPECT_NE(leef_line.find("\tfilePath=/data/tab here.txt\tmsg=SHA-512\tCH|ANGE\tFILE\t/data/"
                           "tab here.txt\t"),
            std::string::npos)
      << leef_line;
}

TEST(IntegrityEvent, JsonTreesHoldTheChange) {
  const auto file_tree = FIM::FileEvent(fileChange("NEW"), kCriticality, "host").toPropertyTree();
  EXPECT_EQ(file_tree.get<std::string>("Event.Data.ObjectName"), "/srv/www/index.html");
  EXPECT_EQ(file_tree.get<std::string>("Event.Data.ObjectMTime"), "2024-03-05T07:08:09");
  EXPECT_FALSE(file_tree.get_optional<std::string>("Event.Data.PrevObjectMTime"));
  const auto changed = FIM::FileEvent(fileChange("CHANGE"), kCriticality, "host").toPropertyTree();
  EXPECT_EQ(changed.get<std::string>("Event.Data.PrevObjectMTime"), "2024-03-05T00:53:20");

  Change value = registryChange("CHANGE", "1", "2", 10, 4);
  value.keyname = u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Gr\u00fc\u00dfe";
  FIM::RegistryEvent event(value, kCriticality, "host");
  EXPECT_EQ(event.getKeyName(),
            "HKEY_LOCAL_MACHINE\\SOFTWARE\\Gr\xc3\xbc\xc3\x9f"
            "e");
  const auto tree = event.toPropertyTree();
  EXPECT_EQ(tree.get<std::string>("Event.Data.ObjectName"), event.getKeyName());
  EXPECT_EQ(tree.get<std::string>("Event.Data.ObjectOwner"), "System");
  EXPECT_EQ(tree.get<std::string>("Event.Data.ObjectAttributes"), "1");
  EXPECT_FALSE(tree.get_optional<std::string>("Event.Data.PrevObjectMTime"));
}

}  // namespace
