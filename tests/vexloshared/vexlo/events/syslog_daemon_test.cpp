// Sends rendered syslog lines to a real syslog daemon (rsyslogd, started by the test on a loopback
// port with its own configuration) and checks every header field as the daemon parsed it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/rsyslog_daemon.h"
#include "support/temp_state_root.h"
#include "vexloshared/vexlo/events/fixture_event.h"

namespace Vexlo {
namespace {

using vexlo_test::findRsyslogd;
using vexlo_test::RsyslogDaemon;

// The byte-exact fixture with the checksum on: the daemon must see the trailers as message text.
OutputFormat daemonFormat(OutputFormatType code) {
  OutputFormat format = vexlo_test::fixtureFormat(code);
  format.checksum = true;
  return format;
}

std::string withoutLineEnd(const std::string& line) { return line.substr(0, line.size() - 1); }

TEST(SyslogDaemonTest, ParsesEveryHeaderFieldOfTheSyslogLines) {
  const auto program = findRsyslogd();
  if (!program) {
    GTEST_SKIP() << "rsyslogd is not installed (scripts/setup installs it)";
  }
  vexlo_test::TempDir folder;
  RsyslogDaemon daemon(*program, folder.path());
  ASSERT_TRUE(daemon.waitUntilReady()) << "rsyslogd did not come up";

  // RFC 3164: the daemon ends the tag at a space, so these lines use the space delimiter.
  OutputFormat syslog = daemonFormat(SYSLOG);
  syslog.setDelimiter(" ");
  const std::string line3164 = vexlo_test::fixtureEvent()->format(syslog);
  OutputFormat alt = daemonFormat(SYSLOG_ALT);
  alt.setDelimiter(" ");
  const std::string lineAlt = vexlo_test::fixtureEvent()->format(alt);

  // RFC 5424 in local time with a fractional second and a half-hour offset.
  std::string line5424;
  std::string lineJson;
  std::string local_time;
  {
    vexlo_test::ScopedTimeZone zone("<-0330>3:30");
    auto local_event = vexlo_test::fixtureEvent();
    local_event->setUseUtc(false);
    line5424 = local_event->format(daemonFormat(SYSLOG_5424));
    lineJson = local_event->format(daemonFormat(JSON));
    local_time = local_event->get5424Time();
  }
  ASSERT_EQ(local_time, "2024-03-05T03:38:09.000250-03:30");

  // One at a time: the daemon's threads may write lines that came in together in another order.
  std::vector<RsyslogDaemon::Record> records;
  for (const std::string& line : {line3164, lineAlt, line5424, lineJson}) {
    daemon.sendUdp(line);
    records = daemon.waitFor("agenthost", records.size() + 1);
  }
  ASSERT_EQ(records.size(), 4u);

  using Fields = std::map<std::string, std::string>;
  // RFC 3164: the time as the line wrote it (the daemon guesses the year).
  const auto header3164 = [](const char* pri, const char* tag, const char* program,
                             std::string msg) {
    return Fields{{"pri", pri},   {"month", "03"},      {"day", "05"},
                  {"hour", "07"}, {"minute", "08"},     {"second", "09"},
                  {"tag", tag},   {"program", program}, {"msg", std::move(msg)}};
  };
  // RFC 5424: everything after STRUCTURED-DATA is the message.
  const auto header5424 = [&local_time](const std::string& line) {
    return Fields{{"pri", "130"},
                  {"time", local_time},
                  {"app", "Agent_Pro_2"},
                  {"procid", "-"},
                  {"msgid", "VexloTest"},
                  {"sd", "-"},
                  {"msg", withoutLineEnd(line.substr(line.find(" - VexloTest - ") + 15))}};
  };
  const std::string tag_end = "agenthost VexloTest";
  const std::pair<const char*, Fields> expected[] = {
      // The daemon keeps the separator that ended the tag as the message's first byte.
      {"Rfc3164",
       header3164("133", "VexloTest", "VexloTest",
                  withoutLineEnd(line3164.substr(line3164.find(tag_end) + tag_end.size())))},
      {"Rfc3164Alt", header3164("131", "VexloTest[3]:", "VexloTest",
                                withoutLineEnd(lineAlt.substr(lineAlt.find("]:") + 2)))},
      {"Rfc5424", header5424(line5424)},
      {"Json", header5424(lineJson)},
  };
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(expected[i].first);
    auto record = records[i];
    EXPECT_EQ(record["host"], "agenthost");
    for (const auto& [field, value] : expected[i].second) {
      EXPECT_EQ(record[field], value) << field;
    }
  }
  EXPECT_THAT(records[0]["msg"], testing::StartsWith(" 13 a b EventSourceId=SRC1 EventChecksum="));
  EXPECT_THAT(records[1]["msg"], testing::StartsWith("a b EventSourceId=SRC1 EventChecksum="));
  EXPECT_EQ(records[1]["procid"], "3");  // the severity in brackets reads as a process id
  EXPECT_THAT(records[2]["msg"],
              testing::StartsWith("10\ta\tb\tEventSourceId=SRC1\tEventChecksum="));
  EXPECT_THAT(records[3]["msg"], testing::StartsWith("10\t{\"Event\":"));
}

// RFC 3164 parsers end the tag at a space (or at "[" and ":"), never at a TAB: with the default TAB
// delimiter, or the TAB the tag terminator writes, the first fields fold into the tag. With the
// space delimiter and no tag terminator the tag and the fields arrive apart, over both transports.
TEST(SyslogDaemonTest, Rfc3164WithTheSpaceDelimiterParsesOverUdpAndTcp) {
  const auto program = findRsyslogd();
  if (!program) {
    GTEST_SKIP() << "rsyslogd is not installed (scripts/setup installs it)";
  }
  vexlo_test::TempDir folder;
  RsyslogDaemon daemon(*program, folder.path());
  ASSERT_TRUE(daemon.waitUntilReady()) << "rsyslogd did not come up";

  struct Case {
    const char* name;
    std::string delimiter;
    bool tag_terminator;
    bool parsed;  // the tag arrives alone
  };
  const Case cases[] = {
      {"space", " ", false, true},
      {"tab", "\t", false, false},
      {"tag terminator", " ", true, false},
  };
  std::size_t expected = 0;
  for (const Case& c : cases) {
    OutputFormat format = vexlo_test::fixtureFormat(SYSLOG);
    format.setDelimiter(c.delimiter);
    format.tagTerminator = c.tag_terminator;
    const std::string line = vexlo_test::fixtureEvent()->format(format);
    daemon.sendUdp(line);
    ASSERT_TRUE(daemon.sendTcp(line));
    expected += 2;
    const auto records = daemon.waitFor("agenthost", expected);
    ASSERT_EQ(records.size(), expected) << c.name;
    for (std::size_t i = expected - 2; i < expected; ++i) {
      SCOPED_TRACE(std::string(c.name) + (i % 2 == 0 ? " over UDP" : " over TCP"));
      auto record = records[i];
      EXPECT_EQ(record["tag"] == "VexloTest", c.parsed) << record["tag"];
      if (c.parsed) {
        EXPECT_EQ(record["msg"], " 13 a b EventSourceId=SRC1");
      }
    }
  }
}

}  // namespace
}  // namespace Vexlo
