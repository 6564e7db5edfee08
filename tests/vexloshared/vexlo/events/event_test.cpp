/*
 * Compares the lines an Event renders with exact expected bytes, layout by layout. Most tests take
 * an event from fixtureEvent(), change one thing, and pass it to format() with a layout from
 * fixtureFormat(); the event then joins its header, field list or JSON body into one line. The
 * openssl and jq programs serve as independent judges of digests and JSON, so the tests need both
 * at run time. Further tests cover time texts, escaping, the reuse of JSON bodies and failures,
 * which surface as EventFormatException. The last two check block-wise text routines against plain
 * byte loops.
 */
#include "vexlo/events/event.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_state_root.h"
#include "vexlo/events/detail/tabs_as_bars.h"
#include "vexlo/events/layout_text.h"
#include "vexloshared/vexlo/events/fixture_event.h"

namespace Vexlo {
namespace {

using boost::posix_time::ptime;
using boost::property_tree::ptree;
using vexlo_test::FixtureEvent;
using vexlo_test::ScopedTimeZone;
using vexlo_test::fixtureEvent;
using vexlo_test::fixtureFormat;

// The microseconds are added apart, because the fourth argument of time_duration counts ticks
// whose length depends on how the library is configured.
ptime at(int year, int month, int day, int hour, int minute, int second, int micros = 0) {
  return ptime(boost::gregorian::date(year, month, day),
               boost::posix_time::time_duration(hour, minute, second) +
                   boost::posix_time::microseconds(micros));
}

// What `openssl dgst -sha3-512` says of `text`.
std::string opensslSha3(const std::string& text) {
  vexlo_test::TempDir dir;
  const auto file = dir.path() / "prefix";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before openssl opens it. Binary mode keeps line ends as they are, since one changed byte
  // would change the digest.
  std::ofstream(file, std::ios::binary) << text;
  const std::string output =
      vexlo_test::commandOutput({"openssl", "dgst", "-sha3-512", "-r", file.string()});
  // With -r the digest comes first, then a space and the file name. Empty output gives an empty
  // string, which makes the comparison fail.
  return output.substr(0, output.find(' '));
}

// True when jq accepts `json` as one JSON text.
bool jqAccepts(const std::string& json) {
  vexlo_test::TempDir dir;
  const auto file = dir.path() / "body.json";
  std::ofstream(file, std::ios::binary) << json;
  // With -e the exit code also reflects the value: jq reports failure for null or false as well as
  // for a parse error. The bodies tested here are objects, so 0 means they parsed.
  const auto result = vexlo_test::runCommand({"jq", "-e", ".", file.string()});
  return result && result->exitCode == 0;
}

struct LayoutCase {
  const char* name;
  OutputFormatType code;
  std::string line;
};

std::vector<LayoutCase> fixtureLines() {
  // Of the two JSON bodies, only this one carries TimeCreated, as the VEXLO_V2 header has no time;
  // the JSON layout has it in its syslog header. Each "/" is expected as "\/", the way the
  // property tree writer escapes it.
  const std::string v2Body =
      R"({"Event":{"System":{"Computer":"agenthost","TimeCreated":{"SystemTime":)"
      R"("2024-03-05T07:08:09.000250Z"}},"Data":{"User":"alice","Path":"C:\/x",)"
      R"("EventSourceId":"SRC1"}}})";
  const std::string jsonBody =
      R"({"Event":{"System":{"Computer":"agenthost"},"Data":{"User":"alice",)"
      R"("Path":"C:\/x","EventSourceId":"SRC1"}}})";
  // The layouts print different criticalities, so a mix-up between them shows. SYSLOG_ALT has 3
  // and gives 128 | 3 = 131. The 5424 header has 10 and gives 128 | (10 & 7) = 130, while the
  // field after the tag still shows the whole 10. The product's spaces become "_" in that header,
  // because a space would end the name there.
  return {
      {"Native", VEXLO, "agenthost\tVexloTest\t2\ta\tb\tEventSourceId=SRC1\n"},
      // PRI 16 * 8 | 13 & 7 = 133; the whole criticality after the tag.
      {"Syslog", SYSLOG,
       "<133>Mar 05 07:08:09 agenthost VexloTest\t13\ta\tb\tEventSourceId=SRC1\n"},
      {"SyslogAlt", SYSLOG_ALT,
       "<131>Mar 05 07:08:09 agenthost VexloTest[3]:a\tb\tEventSourceId=SRC1\n"},
      {"Cef", CEF,
       "Mar 05 07:08:09 agenthost CEF:0|Quorvane|Agent Pro 2|5.0|4624|Logon|7|act=login "
       "msg=hello\n"},
      {"Leef", LEEF,
       "Mar 05 07:08:09 agenthost LEEF:1.0|Quorvane|Agent Pro 2|5.0|4624|sev=8\tmsg=hello\t\n"},
      {"Syslog5424", SYSLOG_5424,
       "<130>1 2024-03-05T07:08:09.000250Z agenthost Agent_Pro_2 - VexloTest - "
       "10\ta\tb\tEventSourceId=SRC1\n"},
      {"NativeV2", VEXLO_V2, "agenthost\tVexloTest\t2\t" + v2Body + "\n"},
      {"Json", JSON,
       "<130>1 2024-03-05T07:08:09.000250Z agenthost Agent_Pro_2 - VexloTest - 10\t" + jsonBody +
           "\n"},
  };
}

TEST(EventFormatTest, RendersTheFixtureInEveryLayoutByteForByte) {
  for (const LayoutCase& layout : fixtureLines()) {
    SCOPED_TRACE(layout.name);
    auto event = fixtureEvent();
    EXPECT_EQ(event->format(fixtureFormat(layout.code)), layout.line);
    // Among these lines only the JSON layouts contain a brace. The part given to jq runs from the
    // first brace up to, but without, the final line end.
    const std::size_t brace = layout.line.find('{');
    if (brace != std::string::npos) {
      EXPECT_TRUE(jqAccepts(layout.line.substr(brace, layout.line.size() - brace - 1)));
    }
  }
}

// The fixture's line without checksum and without its line end, and the line with checksum.
struct SignedLine {
  std::string prefix;
  std::string line;
};
SignedLine renderSigned(OutputFormatType code) {
  OutputFormat format = fixtureFormat(code);
  // Each rendering gets a fresh event. An event keeps its JSON body once built, so sharing one
  // would let the first call influence the second.
  const std::string plain = fixtureEvent()->format(format);
  format.checksum = true;
  // Cuts the "\n" off, since the digest covers the line without its line end.
  return {plain.substr(0, plain.size() - 1), fixtureEvent()->format(format)};
}

TEST(EventFormatTest, ChecksumTrailerIsTheDigestOfTheLineUpToTheSourceId) {
  for (OutputFormatType code : {VEXLO, SYSLOG, SYSLOG_ALT, SYSLOG_5424}) {
    SCOPED_TRACE(OutputFormat::typeName(code));
    const auto [prefix, line] = renderSigned(code);
    // Searching backwards from position 0 can match only at the start, so this is a starts-with
    // check.
    ASSERT_EQ(line.rfind(prefix + "\tEventChecksum=", 0), 0u) << line;
    // "\tEventChecksum=" is 15 characters long; the 16 also takes off the line end. What remains
    // must be 128 hex digits, 512 bits at four bits each.
    const std::string digits = line.substr(prefix.size() + 15, line.size() - prefix.size() - 16);
    EXPECT_THAT(digits, testing::MatchesRegex("[0-9a-f]{128}"));
    EXPECT_EQ(digits, opensslSha3(prefix));
    EXPECT_EQ(line.back(), '\n');
  }
}

TEST(EventFormatTest, JsonChecksumBecomesTheLastMemberOfData) {
  for (OutputFormatType code : {VEXLO_V2, JSON}) {
    SCOPED_TRACE(OutputFormat::typeName(code));
    const auto [prefix, line] = renderSigned(code);
    const std::string digest = opensslSha3(prefix);
    ASSERT_EQ(digest.size(), 128u);
    std::string expected = prefix;
    // Three characters from the end is just before the "}}}" that closes Data, Event and the outer
    // object, so the new member lands last in Data. The digest was taken over the prefix without
    // this member.
    expected.insert(expected.size() - 3, ",\"EventChecksum\": \"" + digest + "\"");
    EXPECT_EQ(line, expected + "\n");
    EXPECT_TRUE(jqAccepts(expected.substr(expected.find('{'))));
  }
}

// A "}}}" inside a text, in the body or in the header, is not where the object closes.
TEST(EventFormatTest, JsonChecksumIsNeverInsertedIntoText) {
  struct Case {
    const char* name;
    std::string host;
    std::string value;
  };
  // In the second value an escaped quote comes right before the braces, so a search that takes
  // each quote for the end of a string would think itself outside the text there. The third case
  // puts the braces into the header, ahead of the whole body.
  const Case cases[] = {
      {"ValueWithBraces", "agenthost", "x}}}y"},
      {"ValueWithEscapedQuoteThenBraces", "agenthost", "q\"}}}\\"},
      {"HostWithBraces", "h}}}", "plain"},
  };
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    for (OutputFormatType code : {VEXLO_V2, JSON}) {
      auto event = fixtureEvent();
      event->setHost(test_case.host);
      event->tree.put("Event.Data.Note", test_case.value);
      OutputFormat format = fixtureFormat(code);
      format.checksum = true;
      const std::string line = event->format(format);
      ASSERT_THAT(line, testing::EndsWith("\"}}}\n"));
      const std::size_t member = line.find(",\"EventChecksum\": \"");
      ASSERT_NE(member, std::string::npos);
      // The text ,"EventChecksum": " has 19 characters, followed by 128 digits and the closing
      // quote. Only "}}}\n", four characters, may come after that.
      EXPECT_EQ(member + 19 + 128 + 1, line.size() - 4) << line;
      std::string unsigned_line = line.substr(0, line.size() - 1);
      // Taking the member out again must give back the very text that was digested, which is how a
      // receiver can verify the line.
      unsigned_line.erase(member, 19 + 128 + 1);
      EXPECT_EQ(line.substr(member + 19, 128), opensslSha3(unsigned_line));
      const std::string body = line.substr(line.find("{\"Event\""));
      EXPECT_TRUE(jqAccepts(body.substr(0, body.size() - 1)));
    }
  }
}

TEST(EventFormatTest, JsonWithoutClosingTripleGoesOutWithoutChecksum) {
  auto event = fixtureEvent();
  event->tree = ptree();
  // Data is a plain text here, so the body ends in "}} after the value and has no object in which
  // the checksum could go. The line is still sent, without it.
  event->tree.put("Event.Data", "x");
  event->setEventSourceId(false, "");
  OutputFormat format = fixtureFormat(JSON);
  format.checksum = true;
  EXPECT_THAT(event->format(format), testing::EndsWith("\t{\"Event\":{\"Data\":\"x\"}}\n"));
}

TEST(EventFormatTest, UnknownCodesGiveTheSerializedFieldList) {
  // For a code that names no layout, format() returns the same text as serialize(): fields joined
  // by "|", with no header, source id or line end.
  for (int code : {8, -1, 1000}) {
    auto event = fixtureEvent();
    OutputFormat format = fixtureFormat(VEXLO);
    format.code = static_cast<OutputFormatType>(code);
    EXPECT_EQ(event->format(format), "a|b") << code;
    EXPECT_EQ(event->serialize(), "a|b");
  }
}

TEST(EventFormatTest, NewEventUsesTheDefaultCriticalities) {
  FixtureEvent event("S", "h");
  event.setEventTime(at(2024, 1, 5, 7, 8, 9));
  event.setUseUtc(true);
  event.cefText = "x";
  // The facility is left at its default, so the priority is the bare criticality, <4>.
  OutputFormat format;
  format.code = VEXLO;
  // With no fields the delimiter after the criticality is still written, hence the TAB before the
  // line end.
  EXPECT_EQ(event.format(format), "h\tS\t0\t\n");
  format.code = SYSLOG;
  EXPECT_EQ(event.format(format), "<4>Jan 05 07:08:09 h S\t4\t\n");
  format.code = SYSLOG_ALT;
  EXPECT_EQ(event.format(format), "<4>Jan 05 07:08:09 h S[4]:\n");
  format.code = SYSLOG_5424;
  format.product = "P";
  EXPECT_EQ(event.format(format), "<4>1 2024-01-05T07:08:09Z h P - S - 4\t\n");
  EXPECT_EQ(event.getCriticalities(), (Event::Criticalities{0, 4, 4, 4, 0, 1}));
  EXPECT_TRUE(event.isDataEvent());
  EXPECT_FALSE(event.isSent());
  event.setSent();
  EXPECT_TRUE(event.isSent());
}

TEST(EventFormatTest, DelimiterAndTagTerminatorShapeTheSyslogLine) {
  auto event = fixtureEvent();
  event->setEventSourceId(false, "");
  OutputFormat format = fixtureFormat(SYSLOG);
  format.setDelimiter(",");
  // With the terminator a TAB follows the tag whatever the delimiter is; only the later fields are
  // split by ",". Without it the delimiter itself stands there, so the empty one below joins the
  // tag and 13.
  format.tagTerminator = true;
  EXPECT_EQ(event->format(format), "<133>Mar 05 07:08:09 agenthost VexloTest\t13,a,b\n");
  format.setDelimiter("");  // an empty custom delimiter puts fields side by side
  format.tagTerminator = false;
  EXPECT_EQ(event->format(format), "<133>Mar 05 07:08:09 agenthost VexloTest13ab\n");
}

TEST(EventFormatTest, PriorityUsesLowBitsOfCriticality) {
  auto event = fixtureEvent();
  // 13 & 7 is 5, and with facility 1 that gives 8 | 5 = 13. The second check is the one that needs
  // the mask: 128 | (10 & 7) is 130, whereas 128 | 10 would be 138.
  event->setCriticalities({0, 13, 10, 10, 0, 1});
  OutputFormat format = fixtureFormat(SYSLOG);
  format.facility = 1;
  EXPECT_THAT(event->format(format),
              testing::StartsWith("<13>Mar 05 07:08:09 agenthost VexloTest\t13\t"));
  format.code = SYSLOG_ALT;
  format.facility = 16;
  EXPECT_THAT(event->format(format), testing::StartsWith("<130>"));
}

// The RFC 3164 host as rsyslog's RFC 3164 parser reads a host: names that used to pose as the
// program name and process id ("sshd[4242]:") or as the tag ("WS01:", a name ending in "_"), or
// that left the host empty, and the same in both RFC 3164 layouts and in the syslog-style prefix
// of CEF and LEEF (which used to write "sshd[4242]:" as it was). A name longer than 255 bytes,
// which rsyslog reads as the tag, is cut there.
TEST(EventFormatTest, Rfc3164HostIsWrittenAsRfc3164ParsersReadAHost) {
  struct Case {
    std::string host;
    std::string written;
  };
  // Each byte outside ASCII letters, digits, ".", "-" and "_" turns into "_", so a two-byte UTF-8
  // letter gives two. Then "_" and "-" are trimmed from the end but not from the start, and an
  // empty result becomes "unknown": "sshd[4242]:" goes through "sshd_4242__" to "sshd_4242". The
  // cut to 255 bytes comes before the trim. In the last case it leaves 254 letters and one "_",
  // and that "_" is then trimmed too.
  const Case cases[] = {
      {"agenthost", "agenthost"},
      {"ws01.corp.example", "ws01.corp.example"},
      {"sshd[4242]:", "sshd_4242"},
      {"WS01:", "WS01"},
      {"", "unknown"},
      {"-", "unknown"},
      {"WS01_", "WS01"},
      {"a_b", "a_b"},
      {"_a", "_a"},
      {"Z\xC3\xBCrich-\xC3\x98", "Z__rich"},
      {"WS01 <13>Jan 31 10:00:01 forged evil: injected",
       "WS01__13_Jan_31_10_00_01_forged_evil__injected"},
      {"x\ty\rz\nw", "x_y_z_w"},
      {std::string(300, 'a'), std::string(255, 'a')},
      {"ws01." + std::string(595, 'b'), "ws01." + std::string(250, 'b')},
      {std::string(254, 'c') + "\xC3\xBC" + "d", std::string(254, 'c')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    auto event = fixtureEvent();
    event->setHost(c.host);
    EXPECT_THAT(event->format(fixtureFormat(SYSLOG)),
                testing::StartsWith("<133>Mar 05 07:08:09 " + c.written + " VexloTest\t13\t"));
    EXPECT_THAT(event->format(fixtureFormat(SYSLOG_ALT)),
                testing::StartsWith("<131>Mar 05 07:08:09 " + c.written + " VexloTest[3]:"));
    EXPECT_THAT(event->format(fixtureFormat(CEF)),
                testing::StartsWith("Mar 05 07:08:09 " + c.written + " CEF:"));
    EXPECT_THAT(event->format(fixtureFormat(LEEF)),
                testing::StartsWith("Mar 05 07:08:09 " + c.written + " LEEF:"));
  }
}

// With a delimiter other than TAB, that delimiter inside a value becomes a space as TAB does:
// "a|b" used to add a field with the "|" delimiter. A delimiter that overlaps itself also takes
// from a value the end that would join the next delimiter early; a space delimiter leaves the
// text's spaces alone.
TEST(EventFormatTest, TheDelimiterInsideAValueIsReplacedAsTabIs) {
  struct Case {
    std::string delimiter;
    std::string text;
    std::string field;
  };
  // TAB, CR and LF each become one space under any of these delimiters, so "\r\n" gives two. With
  // "::" the value "a:b:" loses its last colon: followed by the delimiter it would read "a:b:::",
  // and a reader would split one character too soon. An empty delimiter has nothing to replace.
  const Case cases[] = {
      {"\t", "a|b\tc\r\n", "a|b c  "},
      {"|", "a|b\tc", "a b c"},
      {",", "x,y, z", "x y  z"},
      {" ", "x y", "x y"},
      {"", "a|b", "a|b"},
      {"::", "a::b", "a b"},
      {"::", "a::::b", "a  b"},
      {"::", "a:b:", "a:b"},
      {"||", "||a||", " a "},
      {"  ", "a   b ", "a b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.delimiter + "\" " + c.text);
    // What the line held before stays as it is.
    std::string line = "h" + c.delimiter;
    appendFieldText(line, c.text, c.delimiter);
    EXPECT_EQ(line, "h" + c.delimiter + c.field);
    std::ostringstream out;
    // The stream version must give the same field text as the string version above.
    Event::writeField(out, c.text, c.delimiter);
    EXPECT_EQ(out.str(), c.field);
  }
  auto event = fixtureEvent();
  event->setHost("agent|host");
  event->setEventSourceId(true, "S|1");
  OutputFormat format = fixtureFormat(VEXLO);
  format.setDelimiter("|");
  // Host and source id pass through the same replacement as field values, so each "|" left in the
  // line is a real separator.
  EXPECT_EQ(event->format(format), "agent host|VexloTest|2|a|b|EventSourceId=S 1\n");
}

TEST(EventFormatTest, AppNameReplacesBytesOutsidePrintableAscii) {
  auto event = fixtureEvent();
  OutputFormat format = fixtureFormat(SYSLOG_5424);
  // Four bytes are replaced one by one: the two of the accented letter, the space and 0x7F. The
  // "|" is printable and stays.
  format.product = "Agent\xC3\xA9 \x7F|x";
  EXPECT_THAT(event->format(format), testing::HasSubstr(" agenthost Agent____|x - VexloTest - "));
}

TEST(EventFormatTest, CefEscapesHeadersAndFlattensTheKindText) {
  auto event = fixtureEvent();
  event->setHost("a|b\\c");
  // The kind's text brings its own "|" separators, so it is not escaped as the vendor is. Only its
  // line breaks are flattened, CR and LF to one space each, which keeps the event on one line.
  event->cefText = "1|N|5|msg=line1\r\nline2\n";
  OutputFormat format = fixtureFormat(CEF);
  format.vendor = "V\\|=";
  const std::string cef = event->format(format);
  // The host of the syslog-style prefix has the RFC 3164 host form.
  EXPECT_EQ(cef,
            "Mar 05 07:08:09 a_b_c CEF:0|V\\\\\\|=|Agent Pro 2|5.0|1|N|5|msg=line1  line2 \n");
  // A checksum flag or another delimiter changes nothing in CEF or LEEF.
  format.checksum = true;
  format.setDelimiter(",");
  EXPECT_EQ(event->format(format), cef);
  format.code = LEEF;
  // The TAB at the end closes a LEEF attribute and must survive, unlike a TAB inside a value.
  event->leefText = "1|k=v\t";
  const std::string leef = event->format(format);
  // LEEF has no escape for its header separator: a "|" in a header text becomes a space.
  EXPECT_EQ(leef, "Mar 05 07:08:09 a_b_c LEEF:1.0|V\\ =|Agent Pro 2|5.0|1|k=v\t\n");
  format.checksum = false;
  format.setDelimiter("\t");
  EXPECT_EQ(event->format(format), leef);
}

TEST(EventFormatTest, EscapesValuesByTheCefAndLeefConventions) {
  struct Case {
    std::string text;
    std::string header;     // CEF header mode
    std::string extension;  // CEF extension mode
    std::string leef;       // LEEF value
  };
  // In a CEF header "|" separates and is escaped while "=" is plain; in an extension it is the
  // other way round. Without the escaped "=", the value "x msg=y suser=root" would add keys of its
  // own. An extension turns CR LF into a single "\n" escape, where the other two forms write two
  // spaces. LEEF also flattens TAB, which ends its attributes.
  const Case cases[] = {
      {"a|b=c\\d", "a\\|b=c\\\\d", "a|b\\=c\\\\d", "a|b=c\\d"},
      {"DOMAIN\\alice", "DOMAIN\\\\alice", "DOMAIN\\\\alice", "DOMAIN\\alice"},
      {"x msg=y suser=root", "x msg=y suser=root", "x msg\\=y suser\\=root", "x msg=y suser=root"},
      {"1\r\n2\n3\r4", "1  2 3 4", "1\\n2\\n3\\n4", "1  2 3 4"},
      {"k\tv", "k\tv", "k\tv", "k v"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Event::escapeValue(c.text, true), c.header);
    EXPECT_EQ(Event::escapeValue(c.text, false), c.extension);
    EXPECT_EQ(Event::leefValue(c.text), c.leef);
    EXPECT_EQ(Event::keyValue("k", c.text), "k=" + c.leef + "\t");
  }
  std::ostringstream out;
  // A TAB passes through here; only CR and LF become spaces.
  Event::writeSingleLine(out, "\r\na\rb\n\t");
  EXPECT_EQ(out.str(), "  a b \t");
}

TEST(EventTimeTest, TextsDropTheFractionWithoutRounding) {
  FixtureEvent event("S", "h");
  event.setUseUtc(true);
  // One microsecond short of the next second: rounding would show :10 where :09 is expected.
  event.setEventTime(at(2024, 3, 5, 7, 8, 9, 999999));
  EXPECT_EQ(event.getTimeString("T"), "2024-03-05T07:08:09");
  EXPECT_EQ(event.getSyslogTime(), "Mar 05 07:08:09");
  EXPECT_EQ(event.get5424Time(), "2024-03-05T07:08:09.999999Z");
  event.setEventTime(at(2024, 1, 5, 12, 0, 0));
  EXPECT_EQ(event.getSyslogTime(), "Jan 05 12:00:00");
  EXPECT_EQ(event.get5424Time(), "2024-01-05T12:00:00Z");
  event.setEventTime(at(2024, 1, 5, 12, 0, 0, 250));
  EXPECT_EQ(event.get5424Time(), "2024-01-05T12:00:00.000250Z");
  // Half a second before 1970 the count since the epoch is negative. The fraction must still run
  // forward from :59, and not be cut towards zero.
  event.setEventTime(at(1969, 12, 31, 23, 59, 59, 500000));
  EXPECT_EQ(event.getUtcIsoTime(), "1969-12-31T23:59:59.500000Z");
}

TEST(EventTimeTest, LocalTextsCarryTheOffsetInForceAtTheInstant) {
  struct Case {
    const char* zone;
    ptime time;
    std::string iso;
    std::string syslog;
  };
  // POSIX zone strings count the offset west of Greenwich, so "EST5" is -05:00 and "<+10>-10" is
  // +10:00. In the latter 20:00 becomes 06:00 on the next day, so the date has to move as well.
  // "UTC0" prints "+00:00", since "Z" appears only after setUseUtc(true).
  const Case cases[] = {
      {"EST5", at(2024, 1, 5, 12, 0, 0), "2024-01-05T07:00:00-05:00", "Jan 05 07:00:00"},
      {"<-0330>3:30", at(2024, 1, 5, 12, 0, 0, 5), "2024-01-05T08:30:00.000005-03:30",
       "Jan 05 08:30:00"},
      {"<+10>-10", at(2024, 1, 5, 20, 0, 0), "2024-01-06T06:00:00+10:00", "Jan 06 06:00:00"},
      {"UTC0", at(2024, 1, 5, 20, 0, 0), "2024-01-05T20:00:00+00:00", "Jan 05 20:00:00"},
      // Daylight saving in force in July, not in January.
      {"EST5EDT,M3.2.0,M11.1.0", at(2024, 7, 1, 12, 0, 0), "2024-07-01T08:00:00-04:00",
       "Jul 01 08:00:00"},
  };
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.zone);
    ScopedTimeZone zone(test_case.zone);
    FixtureEvent event("S", "h");
    event.setEventTime(test_case.time);
    EXPECT_EQ(event.get5424Time(), test_case.iso);
    EXPECT_EQ(event.getLocalIsoTime(), test_case.iso);
    EXPECT_EQ(event.getSyslogTime(), test_case.syslog);
    event.setUseUtc(true);
    EXPECT_THAT(event.get5424Time(), testing::EndsWith("Z"));
  }
}

TEST(EventJsonTest, EscapesValuesAsTheWriterDoes) {
  FixtureEvent event("S", "h");
  event.setUseUtc(true);
  event.setEventTime(at(2024, 1, 5, 12, 0, 0));
  event.tree.put("Event.System.Computer", "h");
  event.tree.put("Event.Data.Value", std::string("q\"/\t\x01\\\xC3\xA9"));
  OutputFormat format;
  format.code = JSON;
  const std::string line = event.format(format);
  EXPECT_THAT(line, testing::HasSubstr(R"("Value":"q\"\/\t\u0001\\)"
                                       "\xC3\xA9"
                                       R"(")"));
  EXPECT_TRUE(jqAccepts(line.substr(line.find('{'), line.size() - line.find('{') - 1)));
}

// Every byte value alone, between plain bytes and all of them in one text (escapes next to each
// other), appended after text already in the line, which must stay as it was.
TEST(EventJsonTest, EscapesEveryByteValueInPlace) {
  const auto expected = [](unsigned char byte) -> std::string {
    switch (byte) {
      case '"':
        return "\\\"";
      case '\\':
        return "\\\\";
      case '/':
        return "\\/";
      case '\b':
        return "\\b";
      case '\f':
        return "\\f";
      case '\n':
        return "\\n";
      case '\r':
        return "\\r";
      case '\t':
        return "\\t";
      default:
        break;
    }
    if (byte < 0x20) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\u%04X", byte);
      return hex;
    }
    return std::string(1, static_cast<char>(byte));
  };
  std::string every_byte;
  std::string every_escape;
  for (int value = 0; value < 256; ++value) {
    const auto byte = static_cast<unsigned char>(value);
    every_byte += static_cast<char>(byte);
    every_escape += expected(byte);
    std::string line = "{\"k\":";
    appendJsonString(line, "ab" + std::string(1, static_cast<char>(byte)) + "cd");
    EXPECT_EQ(line, "{\"k\":\"ab" + expected(byte) + "cd\"") << value;
  }
  std::string line = "prefix";
  appendJsonString(line, every_byte);
  EXPECT_EQ(line, "prefix\"" + every_escape + "\"");
  // An empty value still gets its pair of quotes, and what the line already held stays untouched.
  appendJsonString(line, "");
  EXPECT_EQ(line, "prefix\"" + every_escape + "\"\"\"");
}

TEST(EventJsonTest, LocalTimeMemberOnlyWithoutUtc) {
  ScopedTimeZone zone("EST5");
  for (bool utc : {true, false}) {
    SCOPED_TRACE(utc);
    FixtureEvent event("S", "h");
    event.setEventTime(at(2024, 1, 5, 12, 0, 0));
    event.setUseUtc(utc);
    event.tree.put("Event.System.Computer", "h");
    event.tree.put("Event.Data.X", "1");
    OutputFormat format;
    format.code = VEXLO_V2;
    // SystemTime is in UTC in both cases. LocalTime joins it only when the event is not set to
    // UTC; under EST5, 12:00Z reads 07:00-05:00.
    const std::string expected_time = utc ? R"("TimeCreated":{"SystemTime":"2024-01-05T12:00:00Z"})"
                                          : R"("TimeCreated":{"SystemTime":"2024-01-05T12:00:00Z",)"
                                            R"("LocalTime":"2024-01-05T07:00:00-05:00"})";
    EXPECT_EQ(event.format(format), "h\tS\t0\t{\"Event\":{\"System\":{\"Computer\":\"h\"," +
                                        expected_time + "},\"Data\":{\"X\":\"1\"}}}\n");
  }
}

TEST(EventJsonTest, BodiesAreBuiltOnceAndReused) {
  auto event = fixtureEvent();
  OutputFormat format = fixtureFormat(VEXLO_V2);
  const std::string first = event->format(format);
  event->setUseUtc(false);  // a later change does not reach the cached body
  event->tree.put("Event.Data.User", "bob");
  OutputFormat other = format;
  // The delimiter shapes the header but not the body, so a cached body can serve formats with
  // different delimiters.
  other.setDelimiter(",");
  const std::string second = event->format(other);
  EXPECT_EQ(first.substr(first.find('{')), second.substr(second.find('{')));
  EXPECT_EQ(event->treeBuilds, 1);
  format.code = JSON;
  event->format(format);
  event->format(format);
  // JSON has a body of its own, built on its first use and reused on its second: one build for
  // each of the two layouts.
  EXPECT_EQ(event->treeBuilds, 2);
}

// A failing rendering is one catchable error; the event stays renderable in other layouts and the
// cache stays empty, so a later attempt tries again.
TEST(EventJsonTest, UnrepresentableTreeRaisesEventFormatException) {
  auto event = fixtureEvent();
  // Gives a node that has children a text as well. A property tree can hold both, but JSON has no
  // form for it, so the writer refuses.
  event->tree.put("Event.Data", "data beside children");  // Data has children and data now
  for (OutputFormatType code : {VEXLO_V2, JSON}) {
    SCOPED_TRACE(OutputFormat::typeName(code));
    try {
      event->format(fixtureFormat(code));
      FAIL() << "rendered";
    } catch (const EventFormatException& error) {
      EXPECT_STREQ(error.what(), "ptree contains data that cannot be represented in JSON format");
    }
  }
  EXPECT_THROW(event->format(fixtureFormat(JSON)), EventFormatException);
  // Three attempts made three builds, so a failed rendering left nothing in the cache to be
  // reused.
  EXPECT_EQ(event->treeBuilds, 3);
  // The native line is made from the field list and does not need the tree.
  EXPECT_EQ(event->format(fixtureFormat(VEXLO)),
            "agenthost\tVexloTest\t2\ta\tb\tEventSourceId=SRC1\n");
}

TEST(EventJsonTest, KindAndTimeFailuresRaiseEventFormatException) {
  auto tree_fails = fixtureEvent();
  tree_fails->failTree = true;
  EXPECT_THROW(tree_fails->format(fixtureFormat(JSON)), EventFormatException);

  auto fields_fail = fixtureEvent();
  fields_fail->failFields = true;
  for (OutputFormatType code : {VEXLO, SYSLOG, SYSLOG_ALT, SYSLOG_5424}) {
    EXPECT_THROW(fields_fail->format(fixtureFormat(code)), EventFormatException);
  }
  OutputFormat unknown;
  unknown.code = static_cast<OutputFormatType>(9);
  // The fallback for unknown codes also reads the field list, so it fails in the same catchable
  // way.
  EXPECT_THROW(fields_fail->format(unknown), EventFormatException);

  auto no_time = fixtureEvent();
  // A default ptime is not a date, so no time text can be made from it. VEXLO_V2 fails as well,
  // because its time stands in the body.
  no_time->setEventTime(ptime());
  for (const LayoutCase& layout : fixtureLines()) {
    SCOPED_TRACE(layout.name);
    if (layout.code != VEXLO) {  // the native line prints no time
      EXPECT_THROW(no_time->format(fixtureFormat(layout.code)), EventFormatException);
    }
  }
}

std::string compact(const ptree& tree) {
  std::ostringstream out;
  boost::property_tree::write_json(out, tree, false);
  std::string text = out.str();
  // write_json ends its output with a line end even in compact form; this takes it off.
  text.pop_back();
  return text;
}

TEST(EventJsonTest, NormaliseGathersRepeatedKeysIntoArrays) {
  FixtureEvent event("S", "h");
  ptree leaves;
  leaves.add("Data", "1");
  leaves.add("Other", "o");
  leaves.add("Data", "2");
  leaves.add("Data", "3");
  event.normaliseJsonTree(leaves);
  // The repeated "Data" entries move into one array placed after the members that occur once,
  // which is why "Other" now comes first.
  EXPECT_EQ(compact(leaves), R"({"Other":"o","Data":["1","2","3"]})");

  ptree objects;
  ptree first;
  // The repeated key inside an array item checks that the pass also descends into the items it has
  // gathered, and through "Single.Inner" into objects that are not repeated.
  first.add("k", "a");
  first.add("k", "b");
  ptree second;
  second.add("z", "1");
  objects.add_child("Item", first);
  objects.add_child("Item", second);
  objects.add_child("Single.Inner.k", ptree("x"));
  objects.add_child("Single.Inner.k", ptree("y"));
  event.normaliseJsonTree(objects);
  EXPECT_EQ(compact(objects),
            R"({"Single":{"Inner":{"k":["x","y"]}},"Item":[{"k":["a","b"]},{"z":"1"}]})");
  // A second pass changes nothing: gathered arrays are not wrapped again.
  ptree again = objects;
  // A property tree stores an array as children with empty keys. These are repeated keys too, so a
  // pass that treated them like any other name would nest the array once more.
  event.normaliseJsonTree(again);
  EXPECT_EQ(compact(again), compact(objects));

  // Leaves first: the later children's own children are dropped.
  ptree mixed;
  ptree with_child;
  with_child.add("child", "2");
  mixed.add("m", "1");
  // The first "m" is a leaf, so the array is made of the entries' own texts. with_child has none,
  // hence the "" in the result.
  mixed.push_back({"m", with_child});
  event.normaliseJsonTree(mixed);
  EXPECT_EQ(compact(mixed), R"({"m":["1",""]})");
}

}  // namespace
}  // namespace Vexlo

// An event's own text is its field list with every TAB as "|", turned and compared sixteen and
// eight bytes at a time: a TAB, a "|" or any other byte at every place of texts of every length
// up to a few blocks, against the same done a byte at a time.
TEST(EventTextTest, TabsTurnToBarsAtEveryPlaceAndOnlyThere) {
  const auto bars = [](std::string text) {
    for (char& c : text) {
      c = c == '\t' ? '|' : c;
    }
    return text;
  };
  // Lengths up to 40 take in two blocks of sixteen plus one of eight, and all shorter remainders.
  for (std::size_t size = 0; size <= 40; ++size) {
    // The lower bound of 1 lets the empty text run once; the size checks below then keep it from
    // being indexed.
    for (std::size_t at = 0; at < std::max<std::size_t>(size, 1); ++at) {
      // Beside TAB and "|" come their values with the top bit set, 0x89 and 0xFC, and the two
      // neighbours of TAB. A block comparison that ignored a bit or let a carry run into the next
      // byte would change one of them.
      for (const int odd :
           {int{'\t'}, int{'|'}, 0x00, 0x09 + 0x80, 0x7c + 0x80, 0xff, 0x08, 0x0a}) {
        std::string fields;
        for (std::size_t i = 0; i < size; ++i) {
          fields += static_cast<char>(i % 3 == 0 ? '\t' : 'a' + static_cast<char>(i % 26));
        }
        if (size > 0) {
          fields[at] = static_cast<char>(odd);
        }
        std::string turned = fields;
        Vexlo::detail::replaceTabsWithBars(turned);
        ASSERT_EQ(turned, bars(fields)) << size << " " << at << " " << odd;
        EXPECT_TRUE(Vexlo::detail::isJoinedByBars(turned, fields));
        if (size > 0) {
          std::string other = turned;
          // This always makes a real difference: a bar becomes a TAB, and anything else becomes a
          // bar.
          other[at] = other[at] == '|' ? '\t' : '|';
          EXPECT_FALSE(Vexlo::detail::isJoinedByBars(other, fields)) << size << " " << at;
        }
        // One extra character must be refused even though everything before it matches.
        EXPECT_FALSE(Vexlo::detail::isJoinedByBars(turned + "|", fields));
      }
    }
  }
}

namespace {
// Reaches the writer of a cache record's fields.
struct CacheFieldWriter : vexlo_test::FixtureEvent {
  using FixtureEvent::FixtureEvent;
  using Vexlo::Event::appendCacheField;
};
}  // namespace

// A cache field escapes "\\", "|", CR and LF wherever they are, found sixteen and eight bytes at a
// time: each of them and their neighbours in value at every place of texts of every length up to
// a few blocks, alone and with a second one at the end, against the same done a byte at a time.
TEST(EventTextTest, ACacheFieldEscapesAtEveryPlaceAndOnlyThere) {
  // The reference writer starts each field with "|" and writes a "|" in the text as "\p", so a
  // bare bar can only be a separator. CR and LF are escaped so that the record stays on one line.
  // Doubling the backslash keeps a text that already contains "\p" distinct from an escaped bar.
  const auto escaped = [](std::string_view text) {
    std::string out = "|";
    for (const char c : text) {
      switch (c) {
        case '\\':
          out += "\\\\";
          break;
        case '|':
          out += "\\p";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\n':
          out += "\\n";
          break;
        default:
          out += c;
      }
    }
    return out;
  };
  for (std::size_t size = 0; size <= 40; ++size) {
    for (std::size_t at = 0; at < std::max<std::size_t>(size, 1); ++at) {
      // "p" is among the bytes because it appears in an escape but must itself pass unchanged. The
      // values with 0x80 added, and 0x5D and 0x7B next to the backslash and the bar, catch matches
      // that are not exact.
      for (const int odd : {int{'\\'}, int{'|'}, int{'\r'}, int{'\n'}, 0x00, 0xff, int{'p'},
                            0x5c + 0x80, 0x7c + 0x80, 0x0d + 0x80, 0x0a + 0x80, 0x5d, 0x7b}) {
        std::string text;
        for (std::size_t i = 0; i < size; ++i) {
          text += static_cast<char>('a' + static_cast<char>(i % 26));
        }
        if (size > 0) {
          text[at] = static_cast<char>(odd);
        }
        for (const bool second : {false, true}) {
          // The second round changes the last byte to "|" and keeps the odd one, unless that stood
          // last. Text after the first escape is shifted by the added character, so a second
          // escape shows whether copying went on from the right place.
          if (second && size > 0) {
            text.back() = '|';
          }
          // Text already in the record shows that the field is appended and that earlier content
          // is not escaped again.
          std::string record = "head";
          CacheFieldWriter::appendCacheField(record, text);
          ASSERT_EQ(record, "head" + escaped(text)) << size << " " << at << " " << odd;
        }
      }
    }
  }
}
