// What the record kinds users have become as lines, in every layout, through the channel engine:
// a Security logon with its 21 named data values with and without its publisher's messages here,
// the one-value record of the benchmark, user data, unnamed data and a forwarded record that
// carries its rendered message, with non-ASCII text, entities, TABs and line breaks in values.
// Each case's lines are kept beside the records (data/record_kinds/<case>.expected); the test
// reads the records with vexloevt as a user does and compares byte for byte. With
// VEXLO_WRITE_EXPECTED set it writes those files instead (for a deliberate change of a layout).
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "channel_road.h"
#include "engine_test_setup.h"
#include "support/temp_state_root.h"
#include "support/test_paths.h"
#include "tools/vexloevt/commands.h"
#include "vexlo/events/output_format.h"

namespace {

namespace fs = std::filesystem;

struct KindCase {
  const char *name;
  const char *records;    // event XML documents, below the test's data folder
  const char *catalogue;  // vexloevt's message file, or null: no publisher metadata here
  const char *channel;
  const char *bookmark;  // the channel's Status value
};

void PrintTo(const KindCase &c, std::ostream *os) { *os << c.name; }

const KindCase kCases[] = {
    {"LogonsWithoutPublisher", "record_kinds/security-4624-logons.xml", nullptr, "Security",
     "LOG_TYPE_SECURITY"},
    {"LogonsWithPublisher", "record_kinds/security-4624-logons.xml",
     "record_kinds/security-4624-logons.messages.json", "Security", "LOG_TYPE_SECURITY"},
    {"OneFieldWithPublisher", "record_kinds/numbered-one-field.xml",
     "record_kinds/numbered-one-field.messages.json", "Security", "LOG_TYPE_SECURITY"},
    {"NonAsciiLogonWithoutPublisher", "record_kinds/security-4624-non-ascii.xml", nullptr,
     "Security", "LOG_TYPE_SECURITY"},
    {"NonAsciiLogonWithPublisher", "record_kinds/security-4624-non-ascii.xml",
     "record_kinds/security-4624-logons.messages.json", "Security", "LOG_TYPE_SECURITY"},
    {"UserDataWithoutPublisher", "event_xml/security-1102-log-cleared.xml", nullptr, "Security",
     "LOG_TYPE_SECURITY"},
    {"UnnamedDataWithoutPublisher", "event_xml/application-18456-failed-logon.xml", nullptr,
     "Application", "LOG_TYPE_APPLICATION"},
    {"ForwardedRenderedMessage", "record_kinds/forwarded-rendered-message.xml", nullptr,
     "ForwardedEvents", "LOG_TYPE_FWD"},
};

std::string readFile(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void vexloevt(const std::vector<std::string> &args) {
  std::ostringstream out;
  std::ostringstream err;
  ASSERT_EQ(vexloevt::runCommand(*vexlo_test::store(), args, out, err), vexloevt::kExitOk)
      << err.str();
}

// Every layout's line of every event the engine made of the case's channel from its first record
// on, the JSON layouts from the event's fields or, with `event_xml`, from the record's XML.
std::string renderedLines(const KindCase &c, bool event_xml) {
  vexlo_test::ChannelRoad road(1000, {}, [](std::chrono::milliseconds) {}, event_xml);
  EXPECT_TRUE(road.settings().writeStatusString(
      c.bookmark, std::string("<BookmarkList><Bookmark Channel='") + c.channel +
                      "' RecordId='0' IsCurrent='true'/></BookmarkList>"));
  EXPECT_EQ(road.open(), 0);
  road.readAll();
  const auto events = road.takeEvents();
  road.close();
  std::string lines;
  for (std::int32_t code = Vexlo::VEXLO; code <= Vexlo::JSON; ++code) {
    Vexlo::OutputFormat format;
    format.code = static_cast<Vexlo::OutputFormatType>(code);
    for (const auto &event : events) {
      // The time the service stamps is the only thing that differs from run to run.
      event->setEventTime(boost::posix_time::time_from_string("2026-01-02 03:04:05.678901"));
      lines += Vexlo::OutputFormat::typeName(code) + (event_xml ? " xml: " : ": ") +
               event->format(format);
    }
  }
  return lines;
}

class RecordKindsTest : public testing::TestWithParam<KindCase> {
protected:
  vexlo_test::TempStateRoot root_;
};

TEST_P(RecordKindsTest, RenderEveryLayoutAsKept) {
  const KindCase &c = GetParam();
  const fs::path data(VEXLO_TEST_DATA_DIR);
  vexlo_test::seedObjective(vexlo_test::kEverything);
  if (c.catalogue != nullptr) {
    ASSERT_NO_FATAL_FAILURE(vexloevt({"import-messages", (data / c.catalogue).string()}));
  }
  ASSERT_NO_FATAL_FAILURE(vexloevt({"import-xml", c.channel, (data / c.records).string()}));
  std::string lines;
  for (const bool event_xml : {false, true}) {
    lines += renderedLines(c, event_xml);
  }
  const fs::path expected = data / "record_kinds" / (std::string(c.name) + ".expected");
  if (std::getenv("VEXLO_WRITE_EXPECTED") != nullptr) {
    std::ofstream(expected, std::ios::binary | std::ios::trunc) << lines;
  }
  EXPECT_FALSE(lines.empty());
  EXPECT_EQ(lines, readFile(expected)) << expected;
}

INSTANTIATE_TEST_SUITE_P(Kinds, RecordKindsTest, testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
