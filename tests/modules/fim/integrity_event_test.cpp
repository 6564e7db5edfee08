/*
 * Turns detected file and registry changes into events and compares the text they yield:
 * description, cached line, the native, CEF and LEEF lines and the JSON tree. Two builders supply
 * a complete change, and a test alters the fields it is about before wrapping it in a file or
 * registry event. Descriptions show local time, so the tests that check their clock times set a
 * time zone first, while the timestamps in the formatted lines and trees are UTC. One test goes
 * through whole queues: an event is pushed, saved to cache files, loaded into fresh queues and
 * must format to the same lines as before.
 */
#include "fim/integrity_event.h"

#include <gtest/gtest.h>

#include <boost/algorithm/string/split.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/property_tree/ptree.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "oslayer/state/state_dir.h"
#include "support/line_shape.h"
#include "support/scoped_time_zone.h"
#include "support/temp_state_root.h"
#include "vexlo/events/event_cache.h"
#include "vexlo/events/output_format.h"
#include "vexlo/events/queue_group.h"
#include "vexlo/foundation/common.h"

namespace {

namespace pt = boost::posix_time;
using FIM::Change;

// The values differ where a layout has to pick one, so an expected line shows which was taken: the
// native line of a NEW carries 3, the CEF header 8 and the LEEF attribute sev 9.
const FIM::ScanDirective::Criticality kCriticality{3, 4, 4, 4, 8, 9};

// Builds a change whose baseline fits its action: a NEW has empty baseline texts and zero baseline
// numbers, any other action has a baseline that equals the present state except for mtime and
// checksum. A test that alters one field of a CHANGE therefore gets exactly that difference in the
// description.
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

// Leaves owner, mtime and ctime unset, as a registry value has none of its own to compare. The two
// checksums differ whatever the action, so a CHANGE with equal types and sizes still stands for a
// change of the data.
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

// Each character of the separator splits on its own, so this does not suit a delimiter of several
// characters such as "::". Adjacent separators are not merged: "a\t\tb" gives three parts, which
// keeps the empty baseline fields of a NEW countable.
std::vector<std::string> split(const std::string& text, const std::string& separator) {
  std::vector<std::string> parts;
  boost::split(parts, text, [&](char c) { return separator.find(c) != std::string::npos; });
  return parts;
}

TEST(IntegrityEvent, FileDescriptionsNameWhatChanged) {
  // POSIX zone strings count westwards, so "-2" means two hours ahead of UTC: the mtime 07:08:09
  // UTC shows as 09:08:09 and the ctime 02:13:20 as 04:13:20.
  vexlo_test::ScopedTimeZone zone("<+02>-2");
  struct Case {
    std::string name;
    Change change;
    std::string text;
  };
  // Against the baseline size of 100, 120 reads "(+20)" and the 90 further down "(-10)". A new
  // file shows its size without a difference, although its baseline size of 0 would give one.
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
  // 33 is 0x21 and the baseline 32 is 0x20. A CHANGE shows 0x1, the bit in which they differ,
  // whereas a NEW shows its whole value, 0x20.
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

// A file's time shows as the clock showed it then, whatever the offset on the day of the scan:
// a file last written in summer, deleted in winter, was not written an hour earlier.
TEST(IntegrityEvent, FileTimesShowWithTheOffsetInForceAtThem) {
  // Both times used below are noon UTC, 1767268800 on 1 January and 1782907200 on 1 July 2026, so
  // the hour shown gives the offset directly: 13:00 and 14:00 in the Central European zone, 07:00
  // and 08:00 in the US Eastern one.
  struct Case {
    std::string zone;
    std::string action;
    std::int64_t time;  // mtime, or ctime of a new file
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", "DELETE", 1767268800, "Modified: 2026-Jan-01 13:00:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", "DELETE", 1782907200, "Modified: 2026-Jul-01 14:00:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", "NEW", 1782907200, "Created: 2026-Jul-01 14:00:00"},
      {"EST5EDT,M3.2.0,M11.1.0", "RENAME", 1782907200, "Modified: 2026-Jul-01 08:00:00"},
      {"EST5EDT,M3.2.0,M11.1.0", "RENAME", 1767268800, "Modified: 2026-Jan-01 07:00:00"},
      // Lord Howe moves its clocks by half an hour.
      {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", "CHANGE", 1767268800,
       "Modified: 2026-Jan-01 23:00:00"},
      {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", "CHANGE", 1782907200,
       "Modified: 2026-Jul-01 22:30:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone + " " + std::to_string(c.time));
    vexlo_test::ScopedTimeZone zone(c.zone);
    Change change = fileChange(c.action);
    // A NEW shows ctime as "Created" and the other actions show mtime as "Modified". Setting both
    // lets one time per case serve every action.
    change.mtime = c.time;
    change.ctime = c.time;
    // Only the head is compared, because what follows depends on the action: a RENAME goes on with
    // the old name, a NEW with size, owner and attributes.
    const std::string head = c.action + " FILE, " + c.shown;
    EXPECT_EQ(FIM::FileEvent(change, kCriticality, "host").description().substr(0, head.size()),
              head);
  }
}

TEST(IntegrityEvent, RegistryDescriptionsNameWhatChanged) {
  struct Case {
    Change change;
    std::string text;
  };
  // The type codes are the module's own and not the numbers of the Windows API: "1" is REG_DWORD,
  // "2" REG_SZ and "4" REG_BINARY, while "0" shows as unknown. A CHANGE names the type and size
  // only where they differ from the baseline, so the second case is left with the bare action. A
  // DELETE has no present type and shows the one of its baseline.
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
    // A reference to the base class, so that file and registry events go through the same call.
    // The events are locals declared before the cases and so outlive them.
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
    // Guards the subtraction below: with a text shorter than the tail the unsigned difference
    // would wrap round and substr would throw. Equal lengths fail as well, since the date and time
    // must come first.
    ASSERT_GT(text.size(), c.tail.size());
    EXPECT_EQ(text.substr(text.size() - c.tail.size()), c.tail);
    // The date and time of the event lead, as in every cached line.
    EXPECT_EQ(split(text.substr(0, text.size() - c.tail.size()), "|").size(), 2u) << text;
  }
}

TEST(IntegrityEvent, NativeLinesCarryTheFifteenChangeFields) {
  Vexlo::OutputFormat format;
  format.code = Vexlo::VEXLO;
  // The argument is the escape written out, a backslash followed by x009, and not a TAB character.
  // The line is split at TAB below, so the test also covers that the setter decodes the escape.
  format.setDelimiter("\\x009");
  FIM::FileEvent event(fileChange("NEW"), kCriticality, "host");
  // UTC and a fixed event time make the date and time fields independent of the machine's clock
  // and zone.
  event.setUseUtc(true);
  event.setEventTime(pt::time_from_string("2026-01-02 03:04:05"));
  std::string line = event.format(format);
  ASSERT_EQ(line.back(), '\n');
  // Without this the last field would be "0" with the line end still attached.
  line.pop_back();
  const auto fields = split(line, "\t");
  // Twenty fields are the host, the source, the severity, the date and the time, followed by the
  // fifteen of the change.
  ASSERT_EQ(fields.size(), 20u);
  EXPECT_EQ(fields[0], "host");
  EXPECT_EQ(fields[1], "FIMLog");
  EXPECT_EQ(fields[2], "3");
  // Skips the three fields checked above and keeps seventeen, the date, the time and the change.
  // In the baseline of a NEW, a zero size and zero attributes are written as "0", but a zero mtime
  // leaves its field empty.
  const std::vector<std::string> after(fields.begin() + 3, fields.end());
  EXPECT_EQ(after,
            (std::vector<std::string>{
                "2026-01-02", "03:04:05", "SHA-512", "NEW", "FILE", "/srv/www/index.html", "100",
                "host\\www", "2024-03-05T07:08:09", "c1", "32", "", "0", "", "", "", "0"}));
}

TEST(IntegrityEvent, CefAndLeefValuesCannotForgeFields) {
  // The "|" in the action and the "=" and "\" in the name each mean something in CEF. In the
  // expected line the action is escaped in the header, where "|" separates, but stands as it is
  // inside msg, where "|" does not. The name has "=" and "\" escaped both in filePath and in msg.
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

  // In LEEF every change field is an attribute of its own, named as in the JSON body: an "=" in a
  // name stays inside its value, a TAB becomes a space.
  change.filename = "/data/a=b\tc.txt";
  change.owner = "host\\www";
  Vexlo::OutputFormat leef;
  leef.code = Vexlo::LEEF;
  const std::string leef_line = FIM::FileEvent(change, kCriticality, "host").format(leef);
  // Compares from the LEEF header on, leaving out whatever the layout puts before it. LEEF 1.0
  // separates attributes by TAB, which is why a TAB kept in the name would start a new one.
  const std::string attributes = leef_line.substr(leef_line.find("LEEF:"));
  EXPECT_EQ(
      attributes,
      "LEEF:1.0|Quorvane|||FIMLog|URL=FIMLog\tsev=9\tresource=host\tfilePath=/data/a=b c.txt\t"
      "DigestType=SHA-512\tEventAction=CH|ANGE\tObjectType=FILE\tObjectName=/data/a=b c.txt\t"
      "ObjectSize=100\tObjectOwner=host\\www\tObjectMTime=2024-03-05T07:08:09\t"
      "ObjectDigest=c1\tObjectAttributes=32\tPrevObjectName=/srv/www/index.html\t"
      "PrevObjectSize=100\tPrevObjectOwner=host\\www\tPrevObjectMTime=2024-03-05T00:53:20\t"
      "PrevObjectDigest=c0\tPrevObjectAttributes=32\n");
}

// The host, the file name, the owners and the registry value name holding TAB, CR, LF, "|", "=",
// "\", blanks, ill-formed UTF-8 and the delimiter in turn: every layout keeps the plain line's
// fields, keys and header tokens, on one line, with each delimiter. A TAB in a file name used to
// add a field to the delimited layouts, and an "=" in it a LEEF attribute.
TEST(IntegrityEvent, NoTextCanBreakALineOrForgeAFieldInAnyLayout) {
  using Make = std::function<std::shared_ptr<Vexlo::Event>(const std::string& host)>;
  // The factories take the host as an argument, so that one change can be built for the plain host
  // and again for a forged one. The change is captured by value because the returned function is
  // called after the parameter is gone.
  const auto file = [](Change change) -> Make {
    return [change](const std::string& host) {
      return std::make_shared<FIM::FileEvent>(change, kCriticality, host);
    };
  };
  const auto registry = [](Change change) -> Make {
    return [change](const std::string& host) {
      return std::make_shared<FIM::RegistryEvent>(change, kCriticality, host);
    };
  };
  for (const std::string& delimiter : vexlo_test::kDelimiters) {
    const std::string hostile = "v" + vexlo_test::hostileTextFor(delimiter);
    const Change plain_file = fileChange("RENAME");
    const Change plain_value = registryChange("CHANGE", "1", "1", 4, 4);
    Change name = plain_file;
    name.filename += hostile;
    name.baseline_filename += hostile;
    Change owner = plain_file;
    owner.owner += hostile;
    owner.baseline_owner += hostile;
    Change value = plain_value;
    // The name of a registry value is UTF-16, so the hostile characters are spelled out here
    // instead of appending the narrow text used for the other fields. The delimiter is widened and
    // added, so that each round tests the one in force.
    value.keyname += u"\\v\tw\r\nx|y=z\\  u" + Vexlo::toWideString(delimiter);
    struct Case {
      const char* name;
      Make plain;
      Make forged;
      std::string host;
    };
    // Each case forges one thing only: the host cases use the same change on both sides, and the
    // others keep the host "host". A failure thus points at the field that broke the line.
    const Case cases[] = {
        {"file host", file(plain_file), file(plain_file), "host" + hostile},
        {"file name", file(plain_file), file(name), "host"},
        {"file owner", file(plain_file), file(owner), "host"},
        {"registry host", registry(plain_value), registry(plain_value), "host" + hostile},
        {"registry value name", registry(plain_value), registry(value), "host"},
    };
    for (const Case& c : cases) {
      // Relies on the format codes being consecutive from VEXLO to JSON. A code added outside that
      // range would not be tested here.
      for (int code = Vexlo::VEXLO; code <= Vexlo::JSON; ++code) {
        SCOPED_TRACE(std::string(c.name) + " " + Vexlo::OutputFormat::typeName(code) +
                     " delimiter " + delimiter);
        Vexlo::OutputFormat format;
        format.code = static_cast<Vexlo::OutputFormatType>(code);
        format.product = "Vexlo WEC";
        format.setDelimiter(delimiter);
        // The plain event is formatted with the same settings as the forged one and serves as the
        // pattern for the number of fields, the keys and the header, so no expected line has to be
        // written for each layout and delimiter.
        vexlo_test::expectSameShape(code, c.plain("host")->format(format),
                                    c.forged(c.host)->format(format),
                                    vexlo_test::syslogToken(c.host), delimiter);
      }
    }
  }
}

// An integrity event still queued at a stop is saved to the queue's cache file and read back at
// the next start: it goes out in every layout, and with delimiters that its values or its date
// hold, exactly as it would have gone out before the stop, source and fields included. It used to
// come back as a heartbeat carrying its cache text.
TEST(IntegrityEvent, ACachedEventComesBackAsItWasAfterARestart) {
  vexlo_test::TempStateRoot root;
  const std::filesystem::path directory = oslayer::state::cacheDir();
  // A true result means an error, so false is what shows that the directory is there.
  ASSERT_FALSE(oslayer::state::ensureDirectory(directory));
  std::vector<Vexlo::DestinationSettings> destinations;
  // Adds a destination with its own format. No two of them share both code and port: the loop uses
  // port 514 once per code, and the repeated codes below get ports 515 to 517. The queues are
  // later looked up by the destination's id.
  const auto add = [&destinations](int code, int port, const std::string& delimiter) {
    Vexlo::DestinationSettings destination;
    destination.network.host = "collector";
    destination.network.port = port;
    destination.format.code = static_cast<Vexlo::OutputFormatType>(code);
    destination.format.product = "Vexlo WEC";
    destination.format.checksum = true;
    destination.format.setDelimiter(delimiter);
    destinations.push_back(destination);
  };
  for (int code = Vexlo::VEXLO; code <= Vexlo::JSON; ++code) {
    add(code, 514, "\t");
  }
  // These delimiters also occur in the event itself: "|" and "::" in the file name below, and "-"
  // both there and in the ISO date. A restore that simply split the text at the delimiter would
  // cut these values apart.
  add(Vexlo::VEXLO, 515, "|");
  add(Vexlo::SYSLOG_5424, 516, "::");
  add(Vexlo::VEXLO, 517, "-");
  Change change = fileChange("RENAME");
  change.filename = "/srv/www/a|b=c\\d  e::f-g.html";
  auto event = std::make_shared<FIM::FileEvent>(change, kCriticality, "host");
  event->setEventSourceId(true, "Site-7");
  // The lines are formatted before the event is queued and are the measure for what comes back.
  // They are compared whole, so the event's time, source id and checksum have to survive as well.
  std::vector<std::string> before;
  for (const auto& destination : destinations) {
    before.push_back(event->format(destination.format));
  }

  {
    // The block ends the first group and cache registry before the second pair is built, as a
    // restart would. What the second pair holds can then come only from the cache files.
    Vexlo::QueueGroup group;
    Vexlo::EventCache registry(Vexlo::kRefuseWhenFull);
    registry.updateQueues(group, 10, destinations);
    ASSERT_EQ(group.push(event), Vexlo::QueuePushResult::Queued);
    registry.saveCaches(directory, "VexloWEC_");
  }
  Vexlo::QueueGroup group;
  Vexlo::EventCache registry(Vexlo::kRefuseWhenFull);
  registry.updateQueues(group, 10, destinations);
  // The prefix must be the one the caches were saved under. The host given here, "agenthost",
  // differs from the event's "host", so a restored event that took the loader's host instead of
  // its own would not match the earlier lines.
  registry.loadCaches(directory, "VexloWEC_", "agenthost", "VexloWEC", "5.8.1");
  for (std::size_t i = 0; i < destinations.size(); ++i) {
    SCOPED_TRACE(Vexlo::OutputFormat::typeName(destinations[i].format.code) + " delimiter " +
                 destinations[i].format.getDelimiter());
    const auto queue = registry.getQueues().at(destinations[i].getId()).queue;
    // Asking for two and getting one shows that the queue holds exactly one event. Asking for one
    // could not tell a duplicate.
    ASSERT_EQ(queue->spilledFront(2).size(), 1u);
    const auto restored = queue->spilledFront(1).at(0);
    EXPECT_EQ(restored->getSourceType(), "FIMLog");
    EXPECT_EQ(restored->format(destinations[i].format), before[i]);
    EXPECT_EQ(restored->serialize(), event->serialize());
  }
}

TEST(IntegrityEvent, JsonTreesHoldTheChange) {
  const auto file_tree = FIM::FileEvent(fileChange("NEW"), kCriticality, "host").toPropertyTree();
  EXPECT_EQ(file_tree.get<std::string>("Event.Data.ObjectName"), "/srv/www/index.html");
  EXPECT_EQ(file_tree.get<std::string>("Event.Data.ObjectMTime"), "2024-03-05T07:08:09");
  // The baseline mtime of a NEW is 0, and the tree leaves the key out instead of showing 1970. A
  // CHANGE has one, 1709600000, which is 00:53:20 UTC on the same day as its mtime.
  EXPECT_FALSE(file_tree.get_optional<std::string>("Event.Data.PrevObjectMTime"));
  const auto changed = FIM::FileEvent(fileChange("CHANGE"), kCriticality, "host").toPropertyTree();
  EXPECT_EQ(changed.get<std::string>("Event.Data.PrevObjectMTime"), "2024-03-05T00:53:20");

  Change value = registryChange("CHANGE", "1", "2", 10, 4);
  value.keyname = u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Gr\u00fc\u00dfe";
  FIM::RegistryEvent event(value, kCriticality, "host");
  // The expected name is the UTF-8 form of the UTF-16 key name. The literal is split before the
  // "e" because a hex escape takes every hex digit that follows, and "\x9fe" would be read as one
  // number.
  EXPECT_EQ(event.getKeyName(),
            "HKEY_LOCAL_MACHINE\\SOFTWARE\\Gr\xc3\xbc\xc3\x9f"
            "e");
  const auto tree = event.toPropertyTree();
  EXPECT_EQ(tree.get<std::string>("Event.Data.ObjectName"), event.getKeyName());
  // The change has no owner and no attributes of its own, so the tree gives "System" as owner and
  // puts the type code, here "1", under the attributes.
  EXPECT_EQ(tree.get<std::string>("Event.Data.ObjectOwner"), "System");
  EXPECT_EQ(tree.get<std::string>("Event.Data.ObjectAttributes"), "1");
  EXPECT_FALSE(tree.get_optional<std::string>("Event.Data.PrevObjectMTime"));
}

}  // namespace
