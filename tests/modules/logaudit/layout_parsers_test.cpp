/*
 * Feeds sample log lines to LogAudit::parseFields and checks the property tree it fills, read back
 * as flat "path=value" strings. parse() builds a fresh tree per call and flatten() lists its
 * leaves, so the tests compare plain lists and not trees. A table of LayoutCase rows drives the
 * main test: a line either yields named fields or is kept whole under Event.Data.EventString, with
 * or without a log record. A second test runs damaged and very long lines through eleven layouts
 * and accepts just those two outcomes. The last one calls iisFieldNames directly with too few
 * fields.
 */
#include "logaudit/layout_parsers.h"

#include <algorithm>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "vexlo/foundation/log.h"

namespace {

using testing::Contains;
using testing::ElementsAre;

// "path=value" of every leaf, in tree order.
void flatten(const boost::property_tree::ptree& tree, const std::string& prefix,
             std::vector<std::string>& out) {
  // Depth-first walk. A node is a leaf when it has no children, so text on a node that also has
  // children is not reported. A leaf with empty text still gives "path=", which is how a row can
  // expect Event.Data.sender-address= with nothing after it.
  for (const auto& [key, child] : tree) {
    // The root has no name, so the first level gets no leading dot: Event, then Event.Data, then
    // Event.Data.User. A dot inside a key looks the same as nesting here.
    const std::string path = prefix.empty() ? key : prefix + "." + key;
    if (child.empty()) {
      out.push_back(path + "=" + child.data());
    } else {
      flatten(child, path, out);
    }
  }
}

// Repeated names stay in the result, so its size counts leaves and not distinct names. The path
// matters for GenericLog, whose row expects it as Event.System.EventSource.
std::vector<std::string> parse(const std::string& type, const std::string& text,
                               const std::string& path = "/var/log/app.log") {
  boost::property_tree::ptree tree;
  LogAudit::parseFields({type, path, text}, tree);
  std::vector<std::string> keys;
  flatten(tree, "", keys);
  return keys;
}

// The separator goes before each value but the first: numbered(3) joined with a comma is v0,v1,v2.
// An empty list gives empty text.
std::string join(const std::vector<std::string>& values, char separator) {
  std::string text;
  for (std::size_t i = 0; i < values.size(); ++i) {
    text += (i == 0 ? "" : std::string(1, separator)) + values[i];
  }
  return text;
}

// Each value carries its zero-based position, so expecting custom-data=v26 proves that the field
// came from the 27th column.
std::vector<std::string> numbered(std::size_t count) {
  std::vector<std::string> values;
  for (std::size_t i = 0; i < count; ++i) {
    values.push_back("v" + std::to_string(i));
  }
  return values;
}

// The key count is compared exactly, while the present list may name just some of the fields. A
// row with one key and nothing in the present list means more: the line must come back unchanged
// as the single field Event.Data.EventString.
struct LayoutCase {
  const char* name;
  std::string type;
  std::string text;
  std::size_t keys;                  // how many keys the tree holds
  std::vector<std::string> present;  // "path=value" that must be among them
  std::string logged;                // a DEBUG record that must be written; empty: none
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in failure
// messages; without it the struct would be shown as raw bytes.
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

// Nine fields: the bracketed time stays one field despite its blank, and the quoted request splits
// into three. With a quoted referrer appended, the same line is expected to fall back to raw text.
const std::string kApache =
    "192.168.1.20 - alice_1 [05/Mar/2024:10:00:00 +0100] \"GET /index.html HTTP/1.1\" 200 5120";
// Fifteen blank-separated values; the agent writes its blanks as plus signs and so stays one
// value. The three values after status 200 become AField:0 to AField:2, hence AField:2=15.
const std::string kIis15 =
    "2024-03-05 10:00:00 10.0.0.1 GET /default.htm - 80 - 10.0.0.9 "
    "Mozilla/5.0+(Windows+NT+10.0) http://www.example.com/ 200 0 0 15";
// Sixteen values but fifteen keys, because W3SVC1 and WEB01 are joined into ServiceType. If they
// were not, the server address and what follows would land one name too late.
const std::string kIisSite =
    "2024-03-05 10:00:00 W3SVC1 WEB01 10.0.0.1 GET /index.htm - 80 - 10.0.0.9 Mozilla/5.0 "
    "http://www.example.com/ 200 0 0";
// Twenty-two tab-separated values, without a MIME type.
const std::string kIsaWeb22 =
    "10.0.0.9\tanonymous\tMozilla/5.0\tY\t2024-03-05\t10:00:00\tw3proxy\tPROXY01\t-\t"
    "www.example.com\t93.184.216.34\t80\t15\t512\t2048\thttp\tTCP\tGET\thttp://www.example.com/\t"
    "Inet\t200\t0";
// The same line with text/html inserted before Inet. ObjectSource must still be Inet, so the extra
// column may not shift the names behind it.
const std::string kIsaWeb23 =
    "10.0.0.9\tanonymous\tMozilla/5.0\tY\t2024-03-05\t10:00:00\tw3proxy\tPROXY01\t-\t"
    "www.example.com\t93.184.216.34\t80\t15\t512\t2048\thttp\tTCP\tGET\thttp://www.example.com/\t"
    "text/html\tInet\t200\t0";
// Gives two keys, Hostname and System ID, so a row built on it expects two plus the number of
// tab-separated fields that follow.
const std::string kVmsHeader =
    "Security alarm (SECURITY) and security audit (SECURITY) on NODE01, system id: 12345";
// Expected for short Exchange and MS Proxy lines, and for an ISA firewall line with an empty
// column. Exchange lines accept empty columns: the trailing comma in the ExchTrailingEmpty row
// makes a twentieth, empty field.
const std::string kMalformed = "Invalid Format: event does not contain all the fields";

std::vector<LayoutCase> layoutCases() {
  // The older form has 26 columns but must give 27 keys: network-message-id is added with an empty
  // value, and v25 still ends up in custom-data.
  auto exch2013_old = numbered(26);
  // With 28 values the columns can no longer be matched to names, so the row expects the raw text
  // and no record on the "---" channel.
  auto exch2013_subject_comma = numbered(28);
  // Several rows sit on either side of a limit: 23 tab-separated values are accepted for
  // MSProxySvr and 22 are not; the IIS date 24--5 passes while 20245-03-05 does not. Changing a
  // parser's tolerance should show up in one of these pairs.
  return {
      {"GenericLogKeepsPathAndText", "GenericLog", "a line", 2,
       {"Event.System.EventSource=/var/log/app.log", "Event.Data.EventString=a line"}, ""},
      {"DnsLogKeepsText", "MSDNSServer", "a line", 1, {"Event.Data.EventString=a line"}, ""},
      {"CustomNameKeepsText", "mylayout", "a line", 1, {"Event.Data.EventString=a line"}, ""},
      {"NamesAreExact", "IISWEBLOG", "2024-03-05 10:00:00 a b c 200", 1, {}, ""},
      {"ApacheCommon", "ApacheLog", kApache, 9,
       {"Event.Data.Hostname=192.168.1.20", "Event.Data.IdentityCheck=-",
        "Event.Data.User=alice_1", "Event.Data.Request.Time=05/Mar/2024:10:00:00 +0100",
        "Event.Data.Request.Type=GET", "Event.Data.Request.Resource=/index.html",
        "Event.Data.Request.Protocol=HTTP/1.1", "Event.Data.ReturnCode=200",
        "Event.Data.ObjectSize=5120"},
       ""},
      {"ApacheWithReferrer", "ApacheLog", kApache + " \"http://example.com/\"", 1, {},
       "Failed to match apache common format specification. Falling back to default raw string"},
      {"ApacheHyphenUser", "ApacheLog",
       "10.0.0.1 - - [05/Mar/2024:10:00:00 +0100] \"GET / HTTP/1.1\" 200 1", 1, {},
       "Failed to match apache common format specification."},
      {"ExchTrailingEmpty", "ExchMTLog",
       "2003-11-30,10:00:00 GMT,10.0.0.5,client1,-,MAIL01,10.0.0.1,bob@example.com,1019,"
       "<id@example.com>,0,0,2048,1,2003-11-30 10:00:00 GMT,0,Version: 6.0,-,Quarterly report,",
       20, {"Event.Data.date=2003-11-30", "Event.Data.subject=Quarterly report",
            "Event.Data.sender-address="},
       ""},
      {"ExchShort", "ExchMTLog", "2003-11-30,10:00:00", 1, {}, kMalformed},
      {"Exch2008", "Exch2008MTLog", join(numbered(27), ','), 27,
       {"Event.Data.unknown=v11", "Event.Data.custom-data=v26"}, ""},
      {"Exch2013OldForm", "Exch2013MTLog", join(exch2013_old, ','), 27,
       {"Event.Data.network-message-id=", "Event.Data.recipient-address=v11",
        "Event.Data.custom-data=v25"},
       ""},
      {"Exch2013CommaInSubject", "Exch2013MTLog", join(exch2013_subject_comma, ','), 1, {}, ""},
      {"IisSixFields", "IISWebLog", "2024-03-05 10:00:00 10.0.0.9 GET /index.html 200", 6,
       {"Event.Data.date=2024-03-05", "Event.Data.time=10:00:00", "Event.Data.clientAddr=10.0.0.9",
        "Event.Data.protocol=GET", "Event.Data.url=/index.html", "Event.Data.returnCode=200"},
       ""},
      {"IisBlankRuns", "IISWebLog", "  2024-03-05   10:00:00 10.0.0.9 GET /index.html 200 ", 6,
       {"Event.Data.date=2024-03-05", "Event.Data.time=10:00:00", "Event.Data.returnCode=200"},
       ""},
      {"IisDefaultFields", "IISWebLog", kIis15, 15,
       {"Event.Data.ServerAddr=10.0.0.1", "Event.Data.URL=/default.htm", "Event.Data.User=-",
        "Event.Data.clientAddr=10.0.0.9", "Event.Data.Agent=Mozilla/5.0+(Windows+NT+10.0)",
        "Event.Data.Referrer=http://www.example.com/", "Event.Data.ReturnCode=200",
        "Event.Data.AField:2=15"},
       ""},
      {"IisSiteAndComputerJoined", "IISWebLog", kIisSite, 15,
       {"Event.Data.ServiceType=W3SVC1 WEB01", "Event.Data.ServerAddr=10.0.0.1",
        "Event.Data.ReturnCode=200"},
       ""},
      {"IisNoDate", "IISWebLog", "hello world", 1, {}, "IIS: Malformed event"},
      {"IisFiveDigitYear", "IISWebLog", "20245-03-05 10:00:00 10.0.0.9 GET /a 200 0 0", 1, {},
       "IIS: Malformed event"},
      {"IisTimeWithFraction", "IISWebLog", "2024-03-05 10:00:00.5 10.0.0.9 GET /a 200 0 0", 1,
       {}, "IIS: Malformed event"},
      {"IisLooseDate", "IISWebLog", "24--5 10:00:00 10.0.0.9 GET /a - 80 - 10.0.0.8 Mozilla 200",
       11, {"Event.Data.Date=24--5", "Event.Data.ReturnCode=200"}, ""},
      {"IisShort", "IISWebLog", "2024-03-05 10:00:00 W3SVC1", 1, {}, "IIS: Malformed event"},
      {"IsaFirewall", "ISAFWSLog",
       "10.0.0.9\t2024-03-05\t10:00:00\tTCP\t10.0.0.9:49152\t93.184.216.34:443\tInitiated\t0x0\t"
       "Allow Web\tbrowser.exe\tInternal",
       11, {"Event.Data.clientAddr=10.0.0.9", "Event.Data.interface=Internal"}, ""},
      {"IsaFirewallEmptyField", "ISAFWSLog",
       "10.0.0.9\t2024-03-05\t10:00:00\tTCP\t10.0.0.9:49152\t\tInitiated\t0x0\tAllow Web\t"
       "browser.exe\tInternal",
       1, {}, kMalformed},
      {"IsaWebAllInsertions", "ISAWebLog", kIsaWeb22, 22,
       {"Event.Data.AuthenticationStatus=Y", "Event.Data.ServiceName=w3proxy",
        "Event.Data.Transport=TCP", "Event.Data.ObjectSource=Inet", "Event.Data.CacheInfo=0"},
       ""},
      {"IsaWebMimetype", "ISAWebLog", kIsaWeb23, 23,
       {"Event.Data.Mimetype=text/html", "Event.Data.ObjectSource=Inet"}, ""},
      {"IsaWebDateSecond", "ISAWebLog", "a\t2023-11-30\tc\td\te", 1, {}, ""},
      {"IsaWebFourFields", "ISAWebLog", "a\tb\tc\td", 1, {}, "ISAWebLog: Missing fields"},
      {"IsaWebFiveFields", "ISAWebLog", "a\tb\tc\tY\te", 5,
       {"Event.Data.AuthenticationStatus=Y", "Event.Data.LogDate=e"}, ""},
      {"MsProxy", "MSProxySvr", join(numbered(23), '\t'), 23,
       {"Event.Data.null1=v3", "Event.Data.null3=v22"}, ""},
      {"MsProxyShort", "MSProxySvr", join(numbered(22), '\t'), 1, {}, kMalformed},
      {"SmtpDoubleSpace", "SMTPSvcLog",
       "2024-03-05 10:00:00 10.0.0.9  - SMTPSVC1 MAIL01 10.0.0.1 25 EHLO - +mail.example.com 250 "
       "0 245 26 0 SMTP - - - -",
       21, {"Event.Data.username=-", "Event.Data.method=EHLO", "Event.Data.referrer=-"}, ""},
      {"SquidNative", "SquidProxyLog",
       "1709632800.123 150 10.0.0.9 TCP_MISS/200 5120 GET http://www.example.com/ - "
       "HIER_DIRECT/93.184.216.34 text/html",
       10, {"Event.Data.datetime=1709632800.123", "Event.Data.type=text/html"}, ""},
      {"SquidNativePaddedColumns", "SquidProxyLog",
       "1709632800.123     150 10.0.0.9 TCP_MISS/200 5120 GET http://www.example.com/ - "
       "HIER_DIRECT/93.184.216.34 text/html",
       10,
       {"Event.Data.elapsed=150", "Event.Data.clientaddress=10.0.0.9",
        "Event.Data.url=http://www.example.com/", "Event.Data.user=-",
        "Event.Data.type=text/html"},
       ""},
      {"SquidNativeEightFields", "SquidProxyLog",
       "1709632800.123 150 10.0.0.9 TCP_MISS/200 5120 GET http://x/ -", 8,
       {"Event.Data.user=-"}, ""},
      {"SquidNativeShort", "SquidProxyLog", "1709632800.123 150 10.0.0.9", 1, {}, ""},
      {"SquidCommon", "SquidProxyLog",
       "10.0.0.9 - bob [05/Mar/2024:10:00:00 +0100] \"GET http://www.example.com/ HTTP/1.1\" 200 "
       "5120 TCP_MISS:HIER_DIRECT",
       8, {"Event.Data.user=bob", "Event.Data.data=TCP_MISS:HIER_DIRECT"}, ""},
      {"SquidGarbage", "SquidProxyLog", "not a proxy line", 1, {}, ""},
      {"Vms", "VMSLog", kVmsHeader + "\tUsername: SYSTEM\tProcess ID: 2020011C", 4,
       {"Event.Data.Hostname=NODE01", "Event.Data.System ID=12345", "Event.Data.Username=SYSTEM",
        "Event.Data.Process ID=2020011C"},
       ""},
      {"VmsValueOfOneBlank", "VMSLog", kVmsHeader + "\tTerminal: ", 3, {"Event.Data.Terminal= "},
       ""},
      {"VmsFieldWithoutColon", "VMSLog", kVmsHeader + "\tUsername SYSTEM", 1, {},
       "Couldnt parse field"},
      {"VmsFieldEndingAtColon", "VMSLog", kVmsHeader + "\tTerminal:", 1, {}, "Couldnt parse field"},
      {"VmsFieldNamedF", "VMSLog", kVmsHeader + "\tf: x", 1, {}, ""},
      {"VmsNoHeader", "VMSLog", "Username: SYSTEM", 1, {}, "Failed to extract fields"},
  };
}

class LayoutParserTest : public testing::TestWithParam<LayoutCase> {};

TEST_P(LayoutParserTest, NamesTheFieldsOrKeepsTheWholeText) {
  const auto& c = GetParam();
  vexlo_test::LogCapture capture;
  // Raises the log level so that the DEBUG records some rows wait for are written. The capture is
  // already in place at this point.
  Vexlo::log::setLevels("9");
  const auto keys = parse(c.type, c.text);
  // Restored before the checks, so the raised level does not carry over into later tests of the
  // same process.
  Vexlo::log::resetLevelsForTest();
  EXPECT_EQ(keys.size(), c.keys);
  // Rows with one key that do list it, such as DnsLogKeepsText, are checked by the loop below
  // instead.
  if (c.keys == 1 && c.present.empty()) {
    EXPECT_THAT(keys, ElementsAre("Event.Data.EventString=" + c.text));
  }
  for (const auto& key : c.present) {
    EXPECT_THAT(keys, Contains(key));
  }
  if (!c.logged.empty()) {
    EXPECT_TRUE(capture.contains(c.logged));
  } else {
    // A row that expects no record fails on a record of the "---" channel; records on other
    // channels are ignored.
    for (const auto& record : capture.records()) {
      EXPECT_NE(record.channel, "---") << record.message;
    }
  }
}

// The row name becomes the last part of the test name, so names must be unique and hold just
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Layouts, LayoutParserTest, testing::ValuesIn(layoutCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LayoutParsers, DamagedLinesNeverBreakAParser) {
  // GenericLog is absent because it also writes Event.System.EventSource, which fits neither of
  // the two shapes accepted below.
  const std::vector<std::string> layouts = {
      "ApacheLog", "ExchMTLog", "Exch2008MTLog", "Exch2013MTLog", "IISWebLog", "ISAFWSLog",
      "ISAWebLog", "MSProxySvr", "SMTPSvcLog", "SquidProxyLog", "VMSLog"};
  // The line starting with a zero byte needs its explicit length of 5, as a plain C string would
  // end at once. The runs of 100000 characters also expose parsing whose time or stack use grows
  // badly with length.
  const std::vector<std::string> lines = {
      "",
      " ",
      "\t",
      std::string("\0\xff\x01\x7f\xc3", 5),
      std::string(300, '\t'),
      std::string(300, ' '),
      std::string(300, ','),
      "2024-03-05 10:00:00 W3SVC1 WEB01 10.0.0.1 GET /x",
      "2024-03-05 10:00:00 a b /x",
      "a\tb\tc\tY\te\tf\tw3proxy",
      "1.1 ",
      "1.1 " + std::string(100000, ' '),
      std::string(100000, 'a') + "\t" + std::string(100000, ':'),
      kVmsHeader + "\t" + std::string(100000, ' '),
  };
  for (const auto& layout : layouts) {
    for (const auto& line : lines) {
      // Names the line by its size, since its text can hold control bytes or 100000 characters.
      SCOPED_TRACE(layout + " / " + std::to_string(line.size()));
      const auto keys = parse(layout, line);
      // Needed before the checks below: all_of is true for an empty list, so a parser that wrote
      // nothing would pass as named.
      ASSERT_FALSE(keys.empty());
      const bool whole = keys.size() == 1 && keys[0] == "Event.Data.EventString=" + line;
      // rfind with position 0 is a prefix test. A mixture of EventString and named fields matches
      // neither shape and fails.
      const bool named = std::all_of(keys.begin(), keys.end(), [](const std::string& key) {
        return key.rfind("Event.Data.", 0) == 0 && key.rfind("Event.Data.EventString=", 0) != 0;
      });
      EXPECT_TRUE(whole || named);
    }
  }
}

// Two fields already give five names, so the list can be longer than its input. Code that pairs
// names with values must therefore stop at the last value. A date alone, or nothing, gives no
// names.
TEST(LayoutParsers, IisNamesNeverReadPastTheLastField) {
  EXPECT_TRUE(LogAudit::iisFieldNames({}).empty());
  EXPECT_TRUE(LogAudit::iisFieldNames({"2024-03-05"}).empty());
  EXPECT_THAT(LogAudit::iisFieldNames({"2024-03-05", "10:00:00"}),
              ElementsAre("Date", "Time", "ReturnCode", "Field:0", "Agent"));
}

}  // namespace
