// The pure rules of the manager client: URL forms, delays, names, versions and bodies.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include <boost/json.hpp>

#include "vexlo/remote/remote_handler.h"
#include "vexlo/settings/validators.h"

namespace {

using Vexlo::RemoteHandler;
namespace url = Vexlo::remote_url;

const std::string kPrefix = "https://10.0.0.1:8443";

TEST(RemoteUrl, FormsLeaveOutWhatIsEmpty) {
  struct Case {
    const char* name;
    std::string made;
    std::string expected;
  };
  // Each empty part takes its own slash and word with it: without an agent id or agent token the
  // config URL drops the "agents" segment too and shrinks to "/api/v1/T/config". An empty remote
  // token is the exception, since its place stays as a double slash in "/api/v1//A/ping".
  const Case cases[] = {
      {"Base", url::base(kPrefix, "/api/version"), kPrefix + "/api/version"},
      {"ReconnectWithoutSegment", url::token(kPrefix, "T", "/reconnect", ""),
       kPrefix + "/api/v1/T/reconnect"},
      {"Ping", url::token(kPrefix, "T", "/ping", "A"), kPrefix + "/api/v1/T/A/ping"},
      {"PingWithoutRemoteToken", url::token(kPrefix, "", "/ping", "A"),
       kPrefix + "/api/v1//A/ping"},
      {"Register", url::agents(kPrefix, "T", "agents", "A"), kPrefix + "/api/v1/T/A/agents"},
      {"RegisterWithoutAgentToken", url::agents(kPrefix, "T", "agents", ""), kPrefix + "/api/v1/T"},
      {"Config", url::agent(kPrefix, "T", "/config", "agents", "A", "I"),
       kPrefix + "/api/v1/T/A/agents/I/config"},
      {"ConfigWithoutAgentId", url::agent(kPrefix, "T", "/config", "agents", "A", ""),
       kPrefix + "/api/v1/T/config"},
      {"ConfigWithoutAgentToken", url::agent(kPrefix, "T", "/config", "agents", "", "I"),
       kPrefix + "/api/v1/T/config"},
      {"Acknowledge", url::agent(kPrefix, "T", "/config/acknowledge", "agents", "A", "I"),
       kPrefix + "/api/v1/T/A/agents/I/config/acknowledge"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.made, c.expected);
  }
}

TEST(RemoteDelay, JitterStaysWithinItsBoundsAlsoForHugeIntervals) {
  struct Case {
    std::int64_t center;
    std::int64_t spread;
  };
  // A spread of zero must give back the centre exactly, and {10, 10} may go down to 0 but not
  // below. The last pair does not fit in 32 bits, so a delay computed in a narrower type would
  // leave its bounds.
  const Case cases[] = {{3600, 1800}, {0, 0}, {1, 0}, {10, 10}, {6'000'000'000, 3'000'000'000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.center);
    // One call shows only one value out of the range, so the bounds are tried on 200 draws for
    // each case.
    for (int i = 0; i < 200; ++i) {
      const std::int64_t delay = RemoteHandler::jitteredDelay(c.center, c.spread);
      EXPECT_GE(delay, c.center - c.spread);
      EXPECT_LE(delay, c.center + c.spread);
    }
  }
}

TEST(RemoteDelay, PollDelayKeepsTheManagersIntervalWithinOneSecondAndSevenDays) {
  struct Case {
    std::uint64_t interval;
    std::int64_t lowest;
    std::int64_t highest;
  };
  const std::int64_t week = RemoteHandler::kLongestPollInterval;
  // The interval is first brought into its range and then spread by half of itself: 3600 gives
  // 1800 to 5400. 0 is raised to 1, whose half is 0 in whole numbers, so the delay is exactly 1.
  // The largest unsigned value would turn negative in a signed type; it has to be cut to the week
  // first, and the spread may then carry the delay to a week and a half.
  const Case cases[] = {
      {0, 1, 1},
      {1, 1, 1},
      {3600, 1800, 5400},
      {18446744073709551615ULL, week - week / 2, week + week / 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interval);
    for (int i = 0; i < 200; ++i) {
      const std::int64_t delay = RemoteHandler::pollDelay(c.interval);
      EXPECT_GE(delay, c.lowest);
      EXPECT_LE(delay, c.highest);
    }
  }
}

TEST(RemoteDelay, NextPingTextsGiveWholeSecondsAndNeverLessThanOne) {
  struct Case {
    std::string text;
    std::int64_t seconds;  // -1: refused
  };
  // A text without colons counts as hours, so "60" is 60 * 3600 = 216000 seconds, and single
  // digits are accepted: "1:2:3" is 3600 + 120 + 3 = 3723. Fractions are dropped, while zero and
  // negative times are raised to 1 instead of being refused.
  const Case cases[] = {
      {"00:01:00", 60},  {"00:05:00", 300}, {"60", 216000}, {"00:00:01.9", 1},
      {"-00:00:30", 1},  {"00:00:00", 1},   {"1:2:3", 3723}, {"xx:00:00", -1},
      {"", -1},          {" ", -1},         {"abc", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.text + "'");
    // A negative number in the table is a mark for a refusal, not a delay. The type of the
    // exception is left open here.
    if (c.seconds < 0) {
      EXPECT_THROW(RemoteHandler::nextPingDelay(c.text), std::exception);
    } else {
      EXPECT_EQ(RemoteHandler::nextPingDelay(c.text), c.seconds);
    }
  }
}

TEST(RemoteNames, ConfigGroupNames) {
  struct Case {
    std::string name;
    bool valid;
  };
  // The limit is 255 bytes with both sides of it tried. Letters, digits, space, dot, underscore
  // and hyphen pass; the accented letter, two bytes in UTF-8, does not.
  const Case cases[] = {
      {"Name 1.0_x-y", true},        {"", false},
      {std::string(255, 'a'), true}, {std::string(256, 'a'), false},
      {"a/b", false},                {"caf\xc3\xa9", false},
      {"tab\there", false},          {"<script>", false},
  };
  for (const Case& c : cases) {
    // Long names are traced by their size so that a failure does not print hundreds of letters.
    SCOPED_TRACE(c.name.size() > 20 ? std::to_string(c.name.size()) + " bytes" : c.name);
    EXPECT_EQ(RemoteHandler::isValidConfigGroupName(c.name), c.valid);
  }
}

TEST(RemoteVersions, MasterConfigVersionRefusesZeroAndNonVersions) {
  EXPECT_TRUE(RemoteHandler::isValidMasterConfigVersion("1.2.3"));
  EXPECT_TRUE(RemoteHandler::isValidMasterConfigVersion("0.0.1"));
  // "0.0.0" is well formed and still refused, by an exception and not by a false result, so
  // callers have to be ready for the throw.
  EXPECT_THROW(RemoteHandler::isValidMasterConfigVersion("0.0.0"), Vexlo::ValidationException);
  EXPECT_THROW(RemoteHandler::isValidMasterConfigVersion("0.0"), Vexlo::ValidationException);
  // The message is part of what is tested, which EXPECT_THROW cannot look at: it ends in the
  // refused text with no space after the colon.
  try {
    RemoteHandler::isValidMasterConfigVersion("1.x");
    FAIL() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Invalid Version:1.x");
  }
}

TEST(RemoteBodies, UnsynchronisedClaimRewritesOnlyTheMasterConfigVersion) {
  const std::string identity =
      "{\n    \"version\": \"5.8.1\",\n    \"masterConfigVersion\": \"2.4.7\"\n}\n";
  // The comparison is byte for byte, so the indentation, the final line break and the "version"
  // member must come through untouched. The claimed "0.0.0" is the very value that
  // isValidMasterConfigVersion refuses.
  EXPECT_EQ(RemoteHandler::claimUnsynchronised(identity),
            "{\n    \"version\": \"5.8.1\",\n    \"masterConfigVersion\": \"0.0.0\"\n}\n");
}

TEST(RemoteBodies, AcknowledgementListsEachErrorWithItsCodeAndTime) {
  EXPECT_EQ(RemoteHandler::acknowledgementBody({}), "{\"settingErrors\":[]}");
  // The body is parsed and not compared as text, which leaves its spacing and member order free.
  // The errors must keep the order they were given in.
  const auto body = boost::json::parse(
      RemoteHandler::acknowledgementBody({{16, "2026-01-02T03:04:05"}, {3, "t"}}));
  const auto& errors = body.at("settingErrors").as_array();
  ASSERT_EQ(errors.size(), 2U);
  // as_int64 throws on a JSON string, so this also holds the code to being a number.
  EXPECT_EQ(errors[0].at("settingErrorCode").as_int64(), 16);
  EXPECT_EQ(errors[0].at("settingErrorTime").as_string(), "2026-01-02T03:04:05");
  EXPECT_EQ(errors[1].at("settingErrorCode").as_int64(), 3);
}

TEST(RemoteBodies, StatusHtml) {
  // An empty error text stands for the healthy state; other text is shown as it is, in red.
  EXPECT_EQ(RemoteHandler::statusHtml(""), "<p style=\"color:green;\">ACTIVE</p>");
  EXPECT_EQ(RemoteHandler::statusHtml("Retrying...."),
            "<p style=\"color:red;\">Retrying....</p>");
}

}  // namespace
