/*
 * Pins the text a heartbeat event produces: its line in each output layout, its date text and the
 * cached text it can carry. heartbeat() builds an event with a fixed UTC time and formatOf() a
 * format that sets just code and product, so whole lines can be compared. The tests then adjust
 * the event (source id, criticalities, UTC setting) or the format (delimiter, checksum, facility)
 * before they render, since both shape the line. One test builds its own events and compares the
 * shape of each line with that of a plain one.
 */
#include "vexlo/events/heartbeat_event.h"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <fstream>
#include <memory>
#include <string>

#include "support/child_process.h"
#include "support/line_shape.h"
#include "support/scoped_time_zone.h"
#include "support/temp_state_root.h"
#include "vexlo/foundation/common.h"

namespace Vexlo {
namespace {

std::unique_ptr<HeartBeatEvent> heartbeat(const std::string& message = "Agent is alive") {
  auto event = std::make_unique<HeartBeatEvent>("wec01", "HeartBeat", "VexloWEC", "5.8.1", message);
  event->setEventTime(boost::posix_time::time_from_string("2024-01-05 07:08:09.250000"));
  event->setUseUtc(true);
  return event;
}

// The blank in the product name matters: CEF and LEEF print it as it is, while the 5424 header,
// whose fields are separated by blanks, must show Vexlo_WEC.
OutputFormat formatOf(OutputFormatType code) {
  OutputFormat format;
  format.code = code;
  format.product = "Vexlo WEC";
  return format;
}

TEST(HeartBeatEventTest, RendersInAllEightFormats) {
  const std::string fields = "05/01/2024\t07:08:09\tVexloWEC\t5.8.1\tHeartBeat\tAgent is alive";
  struct Case {
    OutputFormatType code;
    std::string line;
  };
  // The prefix <4> is the syslog priority, facility * 8 + severity, here 0 * 8 + 4. VEXLO_V2
  // carries the event time in its body, JSON only in its header.
  const Case cases[] = {
      {VEXLO, "wec01\tAgentHeartBeat\t" + fields + "\n"},
      {SYSLOG, "<4>Jan 05 07:08:09 wec01 AgentHeartBeat\t" + fields + "\n"},
      {SYSLOG_ALT, "<4>Jan 05 07:08:09 wec01 AgentHeartBeat[]:" + fields + "\n"},
      {CEF,
       "Jan 05 07:08:09 wec01 CEF:0|Quorvane|Vexlo WEC||AgentHeartBeat|HeartBeat|0|dvchost=wec01 "
       "msg=Agent is alive\n"},
      {LEEF,
       "Jan 05 07:08:09 wec01 LEEF:1.0|Quorvane|Vexlo WEC||AgentHeartBeat|URL=AgentHeartBeat\t"
       "sev=1\tresource=wec01\tmsg=Agent is alive\n"},
      {SYSLOG_5424,
       "<4>1 2024-01-05T07:08:09.250000Z wec01 Vexlo_WEC - AgentHeartBeat - 4\t" + fields + "\n"},
      {VEXLO_V2,
       "wec01\tAgentHeartBeat\t0\t{\"Event\":{\"System\":{\"Computer\":\"wec01\",\"TimeCreated\":"
       "{\"SystemTime\":\"2024-01-05T07:08:09.250000Z\"}},\"Data\":{\"AgentName\":\"VexloWEC\","
       "\"AgentVersion\":\"5.8.1\",\"Message\":\"Agent is alive\"}}}\n"},
      {JSON,
       "<4>1 2024-01-05T07:08:09.250000Z wec01 Vexlo_WEC - AgentHeartBeat - 4\t{\"Event\":"
       "{\"System\":{\"Computer\":\"wec01\"},\"Data\":{\"AgentName\":\"VexloWEC\","
       "\"AgentVersion\":\"5.8.1\",\"Message\":\"Agent is alive\"}}}\n"},
  };
  // One event serves all eight renderings, so format() must leave nothing behind that changes the
  // next line.
  auto event = heartbeat();
  for (const Case& c : cases) {
    SCOPED_TRACE(OutputFormat::typeName(c.code));
    EXPECT_EQ(event->format(formatOf(c.code)), c.line);
  }
}

TEST(HeartBeatEventTest, JsonBodiesAreValidJson) {
  vexlo_test::TempDir dir;
  auto event = heartbeat("quote \" slash / tab \t end");
  event->setUseUtc(false);
  event->setEventSourceId(true, "Site-7");
  for (const auto code : {VEXLO_V2, JSON}) {
    SCOPED_TRACE(OutputFormat::typeName(code));
    const std::string line = event->format(formatOf(code));
    const auto body = dir.path() / "body.json";
    // The unnamed stream is closed at the end of this statement, so the body is written out before
    // jq opens it. The text before the first brace is the header, which is not JSON.
    std::ofstream(body, std::ios::binary | std::ios::trunc) << line.substr(line.find('{'));
    // With -e, jq exits with 0 only if the result is neither false nor null, so a wrong message
    // fails just like a body that does not parse. The filter compares the text up to the tab, not
    // the tab itself.
    const auto result = vexlo_test::runCommand(
        {"jq", "-e", R"(.Event.Data.Message | startswith("quote \" slash / tab"))", body.string()});
    ASSERT_TRUE(result.has_value()) << "jq cannot be started";
    EXPECT_EQ(result->exitCode, 0) << result->errorOutput << line;
  }
}

// An empty message keeps its column: the delimiter after HeartBeat stays, and a source id then
// adds its own, which gives two tabs in a row. Readers that count columns depend on this.
TEST(HeartBeatEventTest, EmptyMessageEndsTheLineWithTheDelimiterAfterTheKind) {
  auto event = heartbeat("");
  EXPECT_EQ(event->format(formatOf(VEXLO)),
            "wec01\tAgentHeartBeat\t05/01/2024\t07:08:09\tVexloWEC\t5.8.1\tHeartBeat\t\n");
  event->setEventSourceId(true, "Site-7");
  EXPECT_EQ(event->format(formatOf(VEXLO)),
            "wec01\tAgentHeartBeat\t05/01/2024\t07:08:09\tVexloWEC\t5.8.1\tHeartBeat\t\t"
            "EventSourceId=Site-7\n");
}

TEST(HeartBeatEventTest, EveryLayoutKeepsTheMessageOnOneLine) {
  auto event = heartbeat("first\nsecond|x=y\\z");
  struct Case {
    OutputFormatType code;
    std::string tail;  // how the line ends
  };
  // The first four layouts turn the line break into a blank and leave the rest alone. CEF escapes
  // instead: the break becomes a backslash and n, and "=" and the backslash each get a backslash
  // in front, while "|" stays plain in the message.
  const Case cases[] = {
      {VEXLO, "\tHeartBeat\tfirst second|x=y\\z\n"},
      {SYSLOG, "\tHeartBeat\tfirst second|x=y\\z\n"},
      {SYSLOG_ALT, "\tHeartBeat\tfirst second|x=y\\z\n"},
      {LEEF, "\tmsg=first second|x=y\\z\n"},
      {CEF, " msg=first\\nsecond|x\\=y\\\\z\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(OutputFormat::typeName(c.code));
    const std::string line = event->format(formatOf(c.code));
    // Without this check a line shorter than its tail would wrap the unsigned subtraction below,
    // and substr would throw instead of reporting the line.
    ASSERT_GE(line.size(), c.tail.size());
    EXPECT_EQ(line.substr(line.size() - c.tail.size()), c.tail);
  }
}

// The host, the agent's texts, the message and the event source id holding TAB, CR, LF, "|", "=",
// "\", blanks, ill-formed UTF-8 and the delimiter in turn: every layout keeps the plain line's
// fields, keys and header tokens, on one line, with each delimiter.
TEST(HeartBeatEventTest, NoTextCanBreakALineOrForgeAFieldInAnyLayout) {
  struct Texts {
    const char* name;
    std::string host = "wec01", kind = "HeartBeat", agent = "VexloWEC", version = "5.8.1",
                message = "Agent is alive", source = "Site-7";
  };
  for (const std::string& delimiter : vexlo_test::kDelimiters) {
    const std::string hostile = "v" + vexlo_test::hostileTextFor(delimiter);
    // Each entry spoils one text only, so the trace names the one at fault. The name has no
    // default and must be set in every entry.
    Texts cases[6];
    cases[0].name = "host";
    cases[0].host += hostile;
    cases[1].name = "kind";
    cases[1].kind += hostile;
    cases[2].name = "agent";
    cases[2].agent += hostile;
    cases[3].name = "version";
    cases[3].version += hostile;
    cases[4].name = "message";
    cases[4].message += hostile;
    cases[5].name = "event source id";
    cases[5].source += hostile;
    // Relies on the codes running without a gap from VEXLO (0) to JSON (7); a layout numbered
    // after JSON would need a new upper bound.
    for (int code = VEXLO; code <= JSON; ++code) {
      OutputFormat format = formatOf(static_cast<OutputFormatType>(code));
      format.setDelimiter(delimiter);
      const auto render = [&format](const Texts& texts) {
        HeartBeatEvent event(texts.host, texts.kind, texts.agent, texts.version, texts.message);
        event.setEventSourceId(true, texts.source);
        return event.format(format);
      };
      const std::string plain = render(Texts{"plain"});
      for (const Texts& texts : cases) {
        SCOPED_TRACE(OutputFormat::typeName(code) + " " + texts.name + " delimiter " + delimiter);
        // The host is passed along because it stands in the header and differs from the plain
        // line's in the first case.
        vexlo_test::expectSameShape(code, plain, render(texts), vexlo_test::syslogToken(texts.host),
                                    delimiter);
      }
    }
  }
}

// The delimiter separates the fields only: the tab after the tag stays although the fields are
// split by commas. The priority is 16 * 8 + 2 = 130, so these criticalities give severity 2 where
// the default gave 4.
TEST(HeartBeatEventTest, TagTerminatorAndDelimiterShapeTheSyslogLine) {
  auto event = heartbeat();
  OutputFormat format = formatOf(SYSLOG);
  format.setDelimiter(",");
  format.tagTerminator = true;
  format.facility = 16;
  event->setCriticalities({0, 10, 4, 4, 0, 1});
  EXPECT_EQ(event->format(format),
            "<130>Jan 05 07:08:09 wec01 AgentHeartBeat\t05/01/2024,07:08:09,VexloWEC,5.8.1,"
            "HeartBeat,Agent is alive\n");
}

TEST(HeartBeatEventTest, ChecksumCoversTheLineUpToTheEventSourceId) {
  auto event = heartbeat();
  event->setEventSourceId(true, "Site-7");
  OutputFormat format = formatOf(VEXLO);
  format.checksum = true;
  const std::string line = event->format(format);
  // The digest covers the source id but neither the delimiter before EventChecksum nor the closing
  // line feed; a verifier has to cut the line at the same place.
  const std::string signed_part =
      "wec01\tAgentHeartBeat\t05/01/2024\t07:08:09\tVexloWEC\t5.8.1\tHeartBeat\tAgent is alive\t"
      "EventSourceId=Site-7";
  const DigestResult digest = sha3_512Hex(signed_part);
  ASSERT_TRUE(digest.ok);
  EXPECT_EQ(line, signed_part + "\tEventChecksum=" + digest.hex + "\n");
}

// Here the message is a finished line that must come back byte for byte, with its tabs, "|" and
// backslash unescaped and no heartbeat fields around it.
TEST(HeartBeatEventTest, CacheCarrierKeepsItsCachedTextExactly) {
  const std::string cached = "wec01\tMSWinEventLog\t2\tSecurity|7|x=y\\z";
  auto carrier = heartbeat(cached);
  EXPECT_EQ(carrier->serialize(), cached);
  EXPECT_FALSE(carrier->isDataEvent());
  OutputFormat unknown;
  // One past JSON (7), so no layout matches and format() falls back to the bare message.
  unknown.code = static_cast<OutputFormatType>(8);
  EXPECT_EQ(carrier->format(unknown), cached);
}

TEST(HeartBeatEventTest, DateAndTimeFollowTheUtcSetting) {
  // POSIX zone strings count hours west of Greenwich, so -11 means eleven hours ahead of UTC:
  // 07:08:09 becomes 18:08:09 on the same day.
  vexlo_test::ScopedTimeZone zone("<+11>-11");
  auto event = heartbeat();
  EXPECT_EQ(event->getDateTimeText(" "), "05/01/2024 07:08:09");
  event->setUseUtc(false);
  EXPECT_EQ(event->getDateTimeText(" "), "05/01/2024 18:08:09");
  EXPECT_EQ(event->getDateTimeText("::"), "05/01/2024::18:08:09");
}

}  // namespace
}  // namespace Vexlo
