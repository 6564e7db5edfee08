/*
 * Exercises the logging layer by sending real records through it and comparing what comes out with
 * tables of expected results. In the level tests a setting text goes in first, then one probe
 * record per channel and severity is logged under a capture, and the set that got through is
 * compared with a set computed from the table row. The console tests swap the buffer behind
 * std::clog before calling init and compare whole lines, pinning the time with a logger attribute.
 * The level filter is shared by the whole process, so it is reset around each test and again
 * between table rows that set levels.
 */
#include "vexlo/foundation/log.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/log/attributes/constant.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/sources/logger.hpp>

#include "support/filling_disk.h"
#include "support/log_capture.h"
#include "vexlo/foundation/log_sink.h"

namespace {

using Vexlo::log::severity_level;
using vexlo_test::LogCapture;

// Follows the rejected text with no separator, so the level "verbose" gives "Invalid logging level
// given:verbosebad lexical cast: ...".
constexpr const char* kConversionError =
    "bad lexical cast: source type value could not be interpreted as target";

// Channels probed after each level setting: named ones, the general one and one never named.
const std::vector<std::string> kProbeChannels = {"---",      "DM",      "Cert",
                                                 "Settings", "Logging", "Main"};

class LogTest : public testing::Test {
protected:
  void SetUp() override { Vexlo::log::resetLevelsForTest(); }
  void TearDown() override { Vexlo::log::resetLevelsForTest(); }
};

// Logs one record per probe channel and severity; returns those that reached the sinks.
std::set<std::pair<std::string, int>> passingRecords() {
  // The capture has to exist before the first probe, because it only holds records logged during
  // its life.
  LogCapture capture;
  for (const auto& channel : kProbeChannels) {
    auto logger = Vexlo::log::makeLogger(channel);
    // Counting up works because the severities are consecutive integers, trace 0 to fatal 5. With
    // six channels this makes 36 probes per call.
    for (int level = Vexlo::log::trace; level <= Vexlo::log::fatal; ++level) {
      BOOST_LOG_SEV(logger, static_cast<severity_level>(level)) << "probe";
    }
  }
  // A set drops order and repeats, so a comparison depends only on which channel and severity
  // pairs got through.
  std::set<std::pair<std::string, int>> passed;
  for (const auto& record : capture.records()) {
    passed.emplace(record.channel, static_cast<int>(record.severity.value()));
  }
  return passed;
}

struct LevelCase {
  const char* name;
  std::vector<std::string> level_texts;      // applied in this order
  // Lowest severity that passes on a channel. Everything from there up to fatal is expected too.
  std::map<std::string, int> minimum;  // per channel; others use `others`
  int others;                          // kSilenced: channels not listed pass nothing
};
// One above fatal (5), so the loop in expectedRecords runs zero times for a silenced channel. A
// new severity above fatal would require raising this value.
constexpr int kSilenced = 6;

std::set<std::pair<std::string, int>> expectedRecords(const LevelCase& c) {
  std::set<std::pair<std::string, int>> expected;
  for (const auto& channel : kProbeChannels) {
    // With {"Logging", info} and others set to kSilenced, the result is Logging at 2, 3, 4 and 5
    // and nothing else. With an empty map and others set to info, all six channels get those four
    // levels, 24 pairs in total.
    auto entry = c.minimum.find(channel);
    int minimum = entry == c.minimum.end() ? c.others : entry->second;
    for (int level = minimum; level <= Vexlo::log::fatal; ++level) {
      expected.emplace(channel, level);
    }
  }
  return expected;
}

TEST_F(LogTest, EachSpecificationFormSelectsItsRecords) {
  // What is left when a text with a colon yields no usable pair: an earlier level for all is
  // dropped, and only Logging passes, from info upwards.
  const std::map<std::string, int> logging_only = {{"Logging", Vexlo::log::info}};
  // Numbers run opposite to severities: 0 selects fatal (5) and 3 selects info (2), while 9 and
  // above select trace. Rows with several texts show what a later text does to the filter left by
  // the earlier ones. For {"0", "2a"} the second text is refused, so the fatal-only filter from
  // "0" stays in force.
  const LevelCase cases[] = {
      {"zero is fatal", {"0"}, {}, Vexlo::log::fatal},
      {"one is error", {"1"}, {}, Vexlo::log::error},
      {"two is warning", {"2"}, {}, Vexlo::log::warning},
      {"three is info", {"3"}, {}, Vexlo::log::info},
      {"four is debug", {"4"}, {}, Vexlo::log::debug},
      {"eight is debug", {"8"}, {}, Vexlo::log::debug},
      {"nine is everything", {"9"}, {}, Vexlo::log::trace},
      {"above nine", {"42"}, {}, Vexlo::log::trace},
      {"huge number", {"123456789012345678901234567890"}, {}, Vexlo::log::trace},
      {"negative", {"-1"}, {}, Vexlo::log::trace},
      {"plus sign", {"+2"}, {}, Vexlo::log::warning},
      {"minus zero", {"-0"}, {}, Vexlo::log::fatal},
      {"leading zeros", {"003"}, {}, Vexlo::log::info},
      {"name", {"info"}, {}, Vexlo::log::info},
      {"name after number", {"0", "debug"}, {}, Vexlo::log::debug},
      {"upper-case name keeps filter", {"3", "INFO"}, {}, Vexlo::log::info},
      {"number with blank keeps filter", {"0", "2 "}, {}, Vexlo::log::fatal},
      {"number with letter keeps filter", {"0", "2a"}, {}, Vexlo::log::fatal},
      {"two signs keep filter", {"0", "+-2"}, {}, Vexlo::log::fatal},
      {"empty keeps filter", {"1", ""}, {}, Vexlo::log::error},
      {"channel list",
       {"Settings:debug,DM:info"},
       {{"Logging", Vexlo::log::info}, {"Settings", Vexlo::log::debug}, {"DM", Vexlo::log::info}},
       kSilenced},
      {"blank after comma",
       {"DM:debug, Cert:info"},
       {{"Logging", Vexlo::log::info}, {"DM", Vexlo::log::debug}, {"Cert", Vexlo::log::info}},
       kSilenced},
      {"channels accumulate",
       {"DM:debug", "Cert:error"},
       {{"Logging", Vexlo::log::info}, {"DM", Vexlo::log::debug}, {"Cert", Vexlo::log::error}},
       kSilenced},
      {"channel entry overwritten",
       {"DM:debug", "DM:error"},
       {{"Logging", Vexlo::log::info}, {"DM", Vexlo::log::error}},
       kSilenced},
      {"level for all after channels", {"DM:debug", "Cert:error", "info"}, {}, Vexlo::log::info},
      {"channels come back after level for all",
       {"DM:debug", "9", "Cert:error"},
       {{"Logging", Vexlo::log::info}, {"DM", Vexlo::log::debug}, {"Cert", Vexlo::log::error}},
       kSilenced},
      {"bad pair stops the list", {"9", "DM:verbose,Cert:info"}, logging_only, kSilenced},
      {"pairs before a bad one stay",
       {"Cert:info,DM:Debug,Main:info"},
       {{"Logging", Vexlo::log::info}, {"Cert", Vexlo::log::info}},
       kSilenced},
      {"upper-case level in pair", {"9", "Settings:DEBUG"}, logging_only, kSilenced},
      {"colon without pair", {"9", "1:2"}, logging_only, kSilenced},
      {"lone colon", {"9", ":"}, logging_only, kSilenced},
      {"general channel cannot be named", {"---:info"}, logging_only, kSilenced},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Channel entries accumulate from one setLevels call to the next, so without this reset a row
    // would inherit the channels of the row before it.
    Vexlo::log::resetLevelsForTest();
    for (const auto& level_text : c.level_texts) {
      // Expected to be true for refused texts as well, so the return value does not tell a caller
      // that a level was bad. The fatal record on Logging does.
      EXPECT_TRUE(Vexlo::log::setLevels(level_text)) << level_text;
    }
    const auto passed = passingRecords();
    EXPECT_EQ(passed, expectedRecords(c));
    // The cheap test agrees: a level may pass exactly when some channel let a record of it pass.
    for (int level = Vexlo::log::trace; level <= Vexlo::log::fatal; ++level) {
      // After "Settings:debug,DM:info" the debug level counts as passing because Settings lets it
      // through, although DM and Logging refuse it. Trace is refused on every channel, so mayPass
      // must be false there.
      const bool some = std::any_of(passed.begin(), passed.end(),
                                    [&](const auto& record) { return record.second == level; });
      EXPECT_EQ(Vexlo::log::mayPass(static_cast<severity_level>(level)), some) << level;
    }
  }
}

TEST_F(LogTest, InvalidLevelIsLoggedAtFatalOnLogging) {
  const struct {
    const char* level_text;
    // The part that failed to convert. In a pair this is only the text after the colon. Without a
    // colon it is the whole text, trailing blank included.
    const char* failed_text;
  } cases[] = {
      {"DM:verbose,Cert:info", "verbose"},
      {"Settings:DEBUG", "DEBUG"},
      {"INFO", "INFO"},
      {"2 ", "2 "},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level_text);
    Vexlo::log::resetLevelsForTest();
    LogCapture capture;
    EXPECT_TRUE(Vexlo::log::setLevels(c.level_text));
    std::vector<vexlo_test::CapturedRecord> fatal_records;
    for (const auto& record : capture.records()) {
      // Announcements of level changes go to the same channel at info, so they are left out of the
      // count.
      if (record.severity == Vexlo::log::fatal) {
        fatal_records.push_back(record);
      }
    }
    // Must stop the test on a mismatch, since element 0 is read next. A count of one also shows
    // that the list ends at its first bad pair.
    ASSERT_EQ(fatal_records.size(), 1u);
    EXPECT_EQ(fatal_records[0].channel, "Logging");
    EXPECT_EQ(fatal_records[0].message,
              std::string("Invalid logging level given:") + c.failed_text + kConversionError);
  }
}

TEST_F(LogTest, EachLevelSettingIsAnnouncedUnderTheFilterBeforeIt) {
  LogCapture capture;
  Vexlo::log::setLevels("Settings:debug,DM:info");
  Vexlo::log::setLevels("9");
  // 7 lies outside trace to fatal, so the announcement falls back to the number and reads "DM:7".
  Vexlo::log::setLevel("DM", static_cast<severity_level>(7));
  // Still announced, because the filter in force before it lets info through on Logging.
  // Announcing after the switch to fatal would lose this record.
  Vexlo::log::setLevels("0");
  // Only fatal records pass now, so this announcement is refused.
  Vexlo::log::setLevels("2");

  std::vector<std::string> announced;
  for (const auto& record : capture.records()) {
    EXPECT_EQ(record.channel, "Logging");
    EXPECT_EQ(record.severity, Vexlo::log::info);
    announced.push_back(record.message);
  }
  // The order is part of the check. The first entry matches no pair in the text: a channel list
  // brings in Logging at info by itself.
  EXPECT_EQ(announced, (std::vector<std::string>{
                           "Setting logging level to Logging:info",
                           "Setting logging level to Settings:debug",
                           "Setting logging level to DM:info",
                           "Setting logging level to trace",
                           "Setting logging level to DM:7",
                           "Setting logging level to fatal",
                       }));
}

// Points std::clog, the console sink's stream, at a string for the object's life.
class ClogRedirect {
public:
  ClogRedirect() : previous_(std::clog.rdbuf(text_.rdbuf())) {}
  // Must run before text_ is destroyed, or std::clog would keep pointing at a dead buffer. The
  // destructor body runs ahead of member destruction, which guarantees this.
  ~ClogRedirect() { std::clog.rdbuf(previous_); }
  std::string text() const { return text_.str(); }

private:
  // Has to stay declared before previous_: members are initialized in declaration order, and the
  // initializer of previous_ already uses this stream's buffer.
  std::ostringstream text_;
  std::streambuf* previous_;
};

boost::posix_time::ptime fixedTime(long microseconds) {
  using namespace boost::posix_time;
  // The last term is qualified because the parameter named microseconds hides the Boost type of
  // the same name.
  return ptime(boost::gregorian::date(2024, boost::gregorian::Mar, 7),
               hours(14) + minutes(5) + seconds(9) + boost::posix_time::microseconds(microseconds));
}

TEST_F(LogTest, ConsoleLineFollowsTheFormatWithAFixedClock) {
  const struct {
    long microseconds;
    const char* time_text;
  } cases[] = {
      {250113, "2024-Mar-07 14:05:09.250113"},
      {5, "2024-Mar-07 14:05:09.000005"},
      {0, "2024-Mar-07 14:05:09"},
  };
  ClogRedirect console;
  Vexlo::log::init("Vexlo", "5.8.1");
  std::string expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.time_text);
    auto logger = Vexlo::log::makeLogger("DM");
    // A logger's own attribute wins over the global clock of the same name.
    logger.add_attribute("TimeStamp", boost::log::attributes::constant<boost::posix_time::ptime>(
                                          fixedTime(c.microseconds)));
    LogCapture capture;
    VEXLO_LOG(logger, info) << "Connected";
    const std::string line = std::string("[Vexlo 5.8.1][") + c.time_text + "][DM][info] Connected";
    // The console text grows over the cases, so the expected text does too. The capture is new in
    // each case and holds just one record, whose line lacks the newline that the console adds.
    expected += line + "\n";
    EXPECT_EQ(console.text(), expected);
    ASSERT_EQ(capture.records().size(), 1u);
    EXPECT_EQ(capture.records()[0].line, line);
  }
}

TEST_F(LogTest, ConsoleLineLeavesMissingAttributesEmpty) {
  ClogRedirect console;
  Vexlo::log::init("Vexlo", "5.8.1");
  boost::log::sources::logger bare;  // neither channel nor severity
  bare.add_attribute("TimeStamp",
                     boost::log::attributes::constant<boost::posix_time::ptime>(fixedTime(0)));
  BOOST_LOG(bare) << "no channel";
  // The brackets stay when their values are missing, so the fields keep their positions. The line
  // also shows that the filter after a reset lets a record without channel or severity through.
  EXPECT_EQ(console.text(), "[Vexlo 5.8.1][2024-Mar-07 14:05:09][][] no channel\n");
}

TEST_F(LogTest, SecondInitReplacesTheConsoleSink) {
  ClogRedirect console;
  Vexlo::log::init("Vexlo", "5.8.0");
  Vexlo::log::init("Vexlo", "5.8.1");
  VEXLO_LOG(Vexlo::log::general(), warning) << "once";
  const std::string text = console.text();
  EXPECT_EQ(text.find("5.8.0"), std::string::npos) << text;
  // The clock is not fixed here, so only the part of the line after the time is compared.
  EXPECT_NE(text.find("][---][warning] once\n"), std::string::npos) << text;
  // Equal first and last positions mean a single occurrence, given that the check above has found
  // one. A surviving first sink would have written the message twice.
  EXPECT_EQ(text.find("once"), text.rfind("once")) << text;
}

// The console log goes on once its disk has room again (a clean-up after the
// disk filled), and the line the full disk cut does not swallow the next one.
TEST_F(LogTest, ConsoleLogGoesOnAfterItsDiskWasFull) {
  vexlo_test::FillingDisk disk;
  std::streambuf* const previous = std::clog.rdbuf(&disk);
  Vexlo::log::init("Vexlo", "5.8.1");
  auto logger = Vexlo::log::makeLogger("DM");
  logger.add_attribute("TimeStamp",
                       boost::log::attributes::constant<boost::posix_time::ptime>(fixedTime(0)));
  const std::string head = "[Vexlo 5.8.1][2024-Mar-07 14:05:09][DM][info] ";
  VEXLO_LOG(logger, info) << "before";
  disk.room = 10;  // the disk fills in the middle of the next line
  VEXLO_LOG(logger, info) << "cut";
  VEXLO_LOG(logger, info) << "lost";
  disk.room = -1;
  VEXLO_LOG(logger, info) << "after";
  VEXLO_LOG(logger, info) << "later\n";  // a message that ends its line itself
  // The disk is a local object, so std::clog must get its old buffer back before the test returns.
  std::clog.rdbuf(previous);
  std::clog.clear();
  Vexlo::log::init("Vexlo", "5.8.1");
  // The ten characters of room hold "[Vexlo 5.8" of the cut line. A newline then closes that
  // fragment before the "after" line, and "lost" leaves no trace. The message "later\n" brings its
  // own line end and gets no second one.
  EXPECT_EQ(disk.str(), head + "before\n" + head.substr(0, 10) + "\n" + head + "after\n" +
                            head + "later\n");
}

TEST_F(LogTest, SeverityNamesInBothForms) {
  // -1 and 6 lie just outside the valid range. There the upper-case form falls back to TRACE,
  // while the lower-case form prints the number.
  const struct {
    int severity;
    const char* upper;
    const char* lower;
  } cases[] = {
      {-1, "TRACE", "-1"},       {0, "TRACE", "trace"}, {1, "DEBUG", "debug"}, {2, "INFO", "info"},
      {3, "WARNING", "warning"}, {4, "ERROR", "error"}, {5, "FATAL", "fatal"}, {6, "TRACE", "6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.severity);
    EXPECT_EQ(Vexlo::log::severityName(c.severity), c.upper);
    EXPECT_EQ(Vexlo::log::toString(c.severity), c.lower);
  }
}

TEST_F(LogTest, FormattedSinkHandsEveryRecordToItsHookAndFlushesWhenDestroyed) {
  // The mutex and the vector are declared outside the block because the hook refers to them until
  // the sink is gone.
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> seen;  // message, line; guarded by mutex
  auto logger = Vexlo::log::makeLogger("DM");
  logger.add_attribute("TimeStamp",
                       boost::log::attributes::constant<boost::posix_time::ptime>(fixedTime(0)));
  constexpr int kRecords = 200;
  {
    // The sink lives only inside this block. Its destruction must deliver all records still
    // pending, otherwise the size check below could see fewer than 200.
    Vexlo::log::formatted_sink<Vexlo::log::sink_backend> sink(
        Vexlo::log::sink_backend(
            [&](const boost::log::record_view& record, const std::string& line) {
              std::lock_guard lock(mutex);
              seen.emplace_back(*boost::log::extract<std::string>("Message", record), line);
            }),
        Vexlo::log::sink_formatter{"Vexlo", "5.8.1"});
    for (int i = 0; i < kRecords; ++i) {
      VEXLO_LOG(logger, error) << "record " << i;
    }
  }
  // Logged when the sink no longer exists, so it must not reach the hook. The count stays at 200.
  VEXLO_LOG(logger, error) << "after the sink";

  std::lock_guard lock(mutex);
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kRecords));
  for (int i = 0; i < kRecords; ++i) {
    const std::string message = "record " + std::to_string(i);
    EXPECT_EQ(seen[i].first, message);
    EXPECT_EQ(seen[i].second, "[Vexlo 5.8.1][2024-Mar-07 14:05:09][DM][error] " + message);
  }
}

TEST_F(LogTest, CaptureSeesWhatPassesTheFilterAndNothingAfterItGoes) {
  // Naming only Settings silences the channels not listed, apart from Logging. That is why even a
  // fatal record on the general channel is refused below.
  Vexlo::log::setLevels("Settings:debug");
  auto settings = Vexlo::log::makeLogger("Settings");
  {
    LogCapture capture;
    VEXLO_LOG(settings, debug) << "kept";
    VEXLO_LOG(settings, trace) << "refused";
    VEXLO_LOG(Vexlo::log::general(), fatal) << "silenced";
    EXPECT_TRUE(capture.contains("[Settings][debug] kept"));
    EXPECT_FALSE(capture.contains("refused"));
    EXPECT_FALSE(capture.contains("silenced"));
    capture.clear();
    EXPECT_TRUE(capture.records().empty());
  }
  // A new capture starts empty and takes over nothing from the one destroyed above.
  LogCapture later;
  EXPECT_TRUE(later.records().empty());
}

}  // namespace
