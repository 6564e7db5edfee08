/*
 * Renders log-file and journal events and compares the resulting lines. One test pins exact bytes
 * for several layouts; another puts hostile text into the host, path or body and compares the
 * line's shape with a plain one. Two more render the same input twice, through the event's own
 * code and through GeneralWay, which calls the Vexlo::Event base, and demand equal bytes. The
 * helpers share kCriticalities and a fixed time set by stamp(), so expected lines do not depend on
 * the clock, and tests that render local time pin the zone first. The rest cover the cached text
 * and the journal event's identity.
 */
#include "logaudit/log_event.h"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "support/line_shape.h"
#include "support/scoped_time_zone.h"

namespace {

using Vexlo::OutputFormat;
using Vexlo::OutputFormatType;

// Six different values, so a layout that picks the wrong one shows it: native lines print 1,
// SYSLOG 5, SYSLOG_5424 and JSON 3, CEF 7 and LEEF 8.
const LogAudit::Event::Criticalities kCriticalities{1, 5, 6, 3, 7, 8};

// The time is taken as UTC and also printed as UTC, so the expected 07:08:09 holds in whatever
// zone the machine runs.
template <class Kind>
void stamp(Kind& event) {
  event.setEventTime(boost::posix_time::time_from_string("2024-03-05 07:08:09"));
  event.setUseUtc(true);
}

std::shared_ptr<LogAudit::Event> logEvent(const std::string& type, const std::string& path,
                                          const std::string& text) {
  auto event = std::make_shared<LogAudit::Event>(type, path, text, kCriticalities, "wec01");
  stamp(*event);
  return event;
}

// Takes no type, because the journal event supplies NCRATMLog itself. It is returned through the
// base pointer so that both kinds fit into one table.
std::shared_ptr<LogAudit::Event> journalEvent(const std::string& path, const std::string& text) {
  auto event = std::make_shared<LogAudit::NCR::Event>(path, text, kCriticalities, "wec01");
  stamp(*event);
  return event;
}

// The blank in the product name is deliberate test input: CEF and LEEF print it as it is, while
// the syslog header needs a single token and gets Vexlo_WEC.
OutputFormat formatOf(OutputFormatType code) {
  OutputFormat format;
  format.code = code;
  format.product = "Vexlo WEC";
  return format;
}

// Fourteen values, with no referrer between the agent and status 200. The JSON row therefore
// expects fourteen names and no Referrer among them.
const std::string kIisLine =
    "2024-03-05 07:08:09 192.0.2.1 GET /index.html q=1 80 - 198.51.100.7 Mozilla/5.0 200 0 0 15";

TEST(LogEventTest, RendersEachKindByteExactInTheLineLayouts) {
  struct Case {
    const char* name;
    std::shared_ptr<LogAudit::Event> event;
    OutputFormatType code;
    std::string line;
  };
  // One event is rendered by several rows, so format() must not leave anything behind in the event
  // that changes a later line.
  const auto generic = logEvent("GenericLog", "/logs/x.log", "a|b");
  const auto iis = logEvent("IISWebLog", "/logs/u_ex240305.log", kIisLine);
  const auto journal = journalEvent("/atm/EJ.xml", "<JournalRec n=\"1\">cash</JournalRec>");
  // Every character a collector splits on, in the path and in a two-line text.
  const auto hostile = logEvent("GenericLog", "/logs/a=b|c\\d.log", "x=1\\y\r\nnext|line\tend");
  // A type name with no parser of its own: the JSON body holds just EventString, and the path
  // appears in neither of its two rows.
  const auto custom = logEvent("MyAppLog", "/logs/app.log", "started");
  // The hostile rows show how layouts differ. Native, LEEF and SYSLOG_5424 turn CR, LF and TAB
  // into one blank each, so CR LF becomes two blanks. CEF writes CR LF as a single \n, keeps the
  // TAB, and escapes by position: the bar in the header, the equals sign in the extension, the
  // backslash in both. JSON escapes the slash as well.
  const Case cases[] = {
      {"GenericNative", generic, Vexlo::VEXLO,
       "wec01\tGenericLog\t1\t2024-03-05\t07:08:09\t/logs/x.log\ta|b\n"},
      {"GenericCef", generic, Vexlo::CEF,
       "Mar 05 07:08:09 wec01 CEF:0|Quorvane|Vexlo WEC||GenericLog|/logs/x.log|7|"
       "filePath=/logs/x.log dvchost=wec01 msg=a|b\n"},
      {"GenericLeef", generic, Vexlo::LEEF,
       "Mar 05 07:08:09 wec01 LEEF:1.0|Quorvane|Vexlo WEC||GenericLog|URL=GenericLog\tsev=8\t"
       "resource=wec01\tfilePath=/logs/x.log\tmsg=a|b\n"},
      {"Generic5424", generic, Vexlo::SYSLOG_5424,
       "<3>1 2024-03-05T07:08:09Z wec01 Vexlo_WEC - GenericLog - 3\t2024-03-05\t07:08:09\t"
       "/logs/x.log\ta|b\n"},
      {"GenericJson", generic, Vexlo::JSON,
       "<3>1 2024-03-05T07:08:09Z wec01 Vexlo_WEC - GenericLog - 3\t{\"Event\":{\"System\":"
       "{\"EventSource\":\"\\/logs\\/x.log\"},\"Data\":{\"EventString\":\"a|b\"}}}\n"},
      {"IisNative", iis, Vexlo::VEXLO, "wec01\tIISWebLog\t1\t" + kIisLine + "\n"},
      {"IisSyslog", iis, Vexlo::SYSLOG,
       "<5>Mar 05 07:08:09 wec01 IISWebLog\t5\t" + kIisLine + "\n"},
      {"IisJson", iis, Vexlo::JSON,
       "<3>1 2024-03-05T07:08:09Z wec01 Vexlo_WEC - IISWebLog - 3\t{\"Event\":{\"Data\":{"
       "\"Date\":\"2024-03-05\",\"Time\":\"07:08:09\",\"ServerAddr\":\"192.0.2.1\","
       "\"Protocol\":\"GET\",\"URL\":\"\\/index.html\",\"Field:0\":\"q=1\",\"Field:1\":\"80\","
       "\"User\":\"-\",\"clientAddr\":\"198.51.100.7\",\"Agent\":\"Mozilla\\/5.0\","
       "\"ReturnCode\":\"200\",\"AField:0\":\"0\",\"AField:1\":\"0\",\"AField:2\":\"15\"}}}\n"},
      {"JournalNative", journal, Vexlo::VEXLO,
       "wec01\tNCRATMLog\t1\t<JournalRec n=\"1\">cash</JournalRec>\t/atm/EJ.xml\n"},
      {"JournalCef", journal, Vexlo::CEF,
       "Mar 05 07:08:09 wec01 CEF:0|Quorvane|Vexlo WEC||NCRATMLog|/atm/EJ.xml|7|"
       "filePath=/atm/EJ.xml dvchost=wec01 msg=<JournalRec n\\=\"1\">cash</JournalRec>\n"},
      {"Journal5424", journal, Vexlo::SYSLOG_5424,
       "<3>1 2024-03-05T07:08:09Z wec01 Vexlo_WEC - NCRATMLog - 3\t"
       "<JournalRec n=\"1\">cash</JournalRec>\t/atm/EJ.xml\n"},
      {"JournalJson", journal, Vexlo::JSON,
       "<3>1 2024-03-05T07:08:09Z wec01 Vexlo_WEC - NCRATMLog - 3\t{\"Event\":{\"Data\":"
       "{\"EventString\":\"<JournalRec n=\\\"1\\\">cash<\\/JournalRec>\"}}}\n"},
      {"HostileNative", hostile, Vexlo::VEXLO,
       "wec01\tGenericLog\t1\t2024-03-05\t07:08:09\t/logs/a=b|c\\d.log\tx=1\\y  next|line end\n"},
      {"HostileCef", hostile, Vexlo::CEF,
       "Mar 05 07:08:09 wec01 CEF:0|Quorvane|Vexlo WEC||GenericLog|/logs/a=b\\|c\\\\d.log|7|"
       "filePath=/logs/a\\=b|c\\\\d.log dvchost=wec01 msg=x\\=1\\\\y\\nnext|line\tend\n"},
      {"HostileLeef", hostile, Vexlo::LEEF,
       "Mar 05 07:08:09 wec01 LEEF:1.0|Quorvane|Vexlo WEC||GenericLog|URL=GenericLog\tsev=8\t"
       "resource=wec01\tfilePath=/logs/a=b|c\\d.log\tmsg=x=1\\y  next|line end\n"},
      {"Hostile5424", hostile, Vexlo::SYSLOG_5424,
       "<3>1 2024-03-05T07:08:09Z wec01 Vexlo_WEC - GenericLog - 3\t2024-03-05\t07:08:09\t"
       "/logs/a=b|c\\d.log\tx=1\\y  next|line end\n"},
      {"HostileJson", hostile, Vexlo::JSON,
       "<3>1 2024-03-05T07:08:09Z wec01 Vexlo_WEC - GenericLog - 3\t{\"Event\":{\"System\":"
       "{\"EventSource\":\"\\/logs\\/a=b|c\\\\d.log\"},\"Data\":{\"EventString\":"
       "\"x=1\\\\y\\r\\nnext|line\\tend\"}}}\n"},
      {"CustomNameWithoutParserJson", custom, Vexlo::JSON,
       "<3>1 2024-03-05T07:08:09Z wec01 Vexlo_WEC - MyAppLog - 3\t{\"Event\":{\"Data\":"
       "{\"EventString\":\"started\"}}}\n"},
      {"CustomNameNative", custom, Vexlo::VEXLO, "wec01\tMyAppLog\t1\tstarted\n"},
  };
  for (const Case& c : cases) {
    // Names the failing row, as the comparison itself shows just two long lines.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.event->format(formatOf(c.code)), c.line);
  }
}

// The host, the path and the text holding TAB, CR, LF, "|", "=", "\", blanks, ill-formed UTF-8 and
// the delimiter in turn, for each kind of log: every layout keeps the plain line's fields, keys and
// header tokens, on one line, with each delimiter. A TAB in a log line used to add a field to the
// delimited layouts, and so did a "|" with the "|" delimiter.
TEST(LogEventTest, NoTextCanBreakALineOrForgeAFieldInAnyLayout) {
  struct Text {
    const char* name;
    std::string host, path, text;
  };
  // The two branches yield different pointer types; the conditional works because a pointer to the
  // journal event converts to one of its base.
  const auto make = [](const std::string& type, const Text& text) -> std::shared_ptr<LogAudit::Event> {
    std::shared_ptr<LogAudit::Event> event =
        type == "NCRATMLog"
            ? std::make_shared<LogAudit::NCR::Event>(text.path, text.text, kCriticalities, text.host)
            : std::make_shared<LogAudit::Event>(type, text.path, text.text, kCriticalities,
                                                text.host);
    stamp(*event);
    return event;
  };
  // The baseline. Each text below differs from it in a single field, so a changed shape points to
  // the field that caused it.
  const Text plain{"plain", "wec01", "/logs/x.log", "started"};
  for (const std::string& delimiter : vexlo_test::kDelimiters) {
    // Built per delimiter, because the text has to contain the very delimiter the line is split
    // on. The leading v keeps the hostile part from standing directly against the plain value.
    const std::string hostile = "v" + vexlo_test::hostileTextFor(delimiter);
    const Text texts[] = {
        {"host", "wec01" + hostile, "/logs/x.log", "started"},
        {"path", "wec01", "/logs/x" + hostile, "started"},
        {"text", "wec01", "/logs/x.log", "started" + hostile},
    };
    for (const char* type : {"GenericLog", "IISWebLog", "NCRATMLog"}) {
      // Walks the enumeration by number and so relies on the formats lying without gaps between
      // VEXLO and JSON; a format placed outside that range would not be tested.
      for (int code = Vexlo::VEXLO; code <= Vexlo::JSON; ++code) {
        OutputFormat format = formatOf(static_cast<OutputFormatType>(code));
        format.setDelimiter(delimiter);
        // Rendered with the same delimiter and layout as the hostile line, so the two can differ
        // in nothing but the text.
        const std::string plain_line = make(type, plain)->format(format);
        for (const Text& text : texts) {
          SCOPED_TRACE(std::string(type) + " " + OutputFormat::typeName(code) + " " + text.name +
                       " delimiter " + delimiter);
          // The host is part of the syslog header, so a hostile host legitimately changes that
          // token; the expected token is passed in for the comparison.
          vexlo_test::expectSameShape(code, plain_line, make(type, text)->format(format),
                                      vexlo_test::syslogToken(text.host), delimiter);
        }
      }
    }
  }
}

// The same event rendered the general way of the event base (a stream for the line, a property
// tree for the JSON body), as every other kind renders: what the log-file event's own in-place
// building must give byte for byte.
template <class Kind>
class GeneralWay : public Kind {
 public:
  using Kind::Kind;

 protected:
  // Overridden along with the two methods below because the base may reach it through a virtual
  // call: without this, a body requested from base code would come from the event's own builder
  // again, and the test would compare that builder with itself.
  void writeJsonBody(std::ostream& out) override { Vexlo::Event::writeJsonBody(out); }
  // The qualified call switches off virtual dispatch and so skips the override in Kind. An
  // unqualified call would recurse into this method.
  std::string formatSyslog5424(const OutputFormat& format) override {
    return Vexlo::Event::formatSyslog5424(format);
  }
  std::string formatJson(const OutputFormat& format) override {
    return Vexlo::Event::formatJson(format);
  }
};

TEST(LogEventTest, LinesBuiltInPlaceEqualTheGeneralOnes) {
  // In POSIX zone notation the sign is reversed, so this is two hours ahead of UTC. Local and UTC
  // renderings then differ, and mixing them up is visible.
  vexlo_test::ScopedTimeZone zone("<+02>-2");
  // Two layouts with and without checksum make four formats, and the odd one below makes five.
  std::vector<OutputFormat> formats;
  for (const bool checksum : {false, true}) {
    for (const OutputFormatType code : {Vexlo::SYSLOG_5424, Vexlo::JSON}) {
      OutputFormat format = formatOf(code);
      format.checksum = checksum;
      formats.push_back(format);
    }
  }
  // Leaves the defaults in each part of the header: a product with a non-ASCII letter and a TAB,
  // another version, and a delimiter of several characters. Facility 23 is the highest syslog has;
  // by the standard's rule, 23 * 8 + 3 gives priority 187, three digits where the other formats
  // have one.
  OutputFormat odd = formatOf(Vexlo::SYSLOG_5424);
  odd.product = "Vexlo \xC3\xA9 WEC\t";
  odd.syslogVersion = "2";
  odd.facility = 23;
  odd.setDelimiter(" ;; ");
  formats.push_back(odd);

  // Both lambdas return the event under test first and its GeneralWay twin second, built from
  // equal arguments.
  const auto journal = [](const std::string& text) {
    return std::pair{
        std::make_unique<LogAudit::NCR::Event>("/atm/EJ.xml", text, kCriticalities, "wec01"),
        std::make_unique<GeneralWay<LogAudit::NCR::Event>>("/atm/EJ.xml", text, kCriticalities,
                                                           "wec01")};
  };
  // The path holds a quote, CR and LF, so escaping is compared for the path as well as for the
  // text.
  const auto log = [](const std::string& type, const std::string& text) {
    return std::pair<std::unique_ptr<LogAudit::Event>, std::unique_ptr<LogAudit::Event>>{
        std::make_unique<LogAudit::Event>(type, "/logs/a\"b\r\n.log", text, kCriticalities,
                                          "wec01"),
        std::make_unique<GeneralWay<LogAudit::Event>>(type, "/logs/a\"b\r\n.log", text,
                                                      kCriticalities, "wec01")};
  };
  struct Case {
    const char* name;
    std::pair<std::unique_ptr<LogAudit::Event>, std::unique_ptr<LogAudit::Event>> events;
  };
  // Three kinds, two time modes, two source id settings and five formats give 60 comparisons.
  Case cases[] = {
      {"Generic", log("GenericLog", "x=1\\y\r\nnext|line\tend\r")},
      {"Iis", log("IISWebLog", kIisLine)},
      {"Journal", journal("<JournalRec n=\"1\">\ncash\r\n</JournalRec>")},
  };
  for (Case& c : cases) {
    for (const bool utc : {true, false}) {
      for (const bool source_id : {false, true}) {
        // Both twins get the same settings before either is rendered. The events are reused
        // between rounds, so each setting is written anew every time.
        for (LogAudit::Event* event : {c.events.first.get(), c.events.second.get()}) {
          // The fraction of 250 microseconds starts with three zeros, so where a layout prints it,
          // lost padding in one of the twins would show.
          event->setEventTime(boost::posix_time::time_from_string("2024-03-05 07:08:09.000250"));
          event->setUseUtc(utc);
          // The id is passed even when the flag is off, so a twin that looked at the id and not at
          // the flag would differ. Its slash needs escaping in JSON.
          event->setEventSourceId(source_id, "source/7");
        }
        for (const OutputFormat& format : formats) {
          SCOPED_TRACE(std::string(c.name) + " " + format.toString() + (utc ? " utc" : " local") +
                       (source_id ? " with source id" : ""));
          EXPECT_EQ(c.events.first->format(format), c.events.second->format(format));
        }
      }
    }
  }
}

TEST(LogEventTest, JsonBodyFromTheFieldListEqualsTheTreeBuiltOne) {
  // Bytes 1 to 255, without zero; index i holds byte i + 1.
  std::string every_byte;
  for (int byte = 1; byte < 256; ++byte) {
    every_byte += static_cast<char>(byte);
  }
  const std::string vms_header =
      "Security alarm (SECURITY) and security audit (SECURITY) on NODE01, system id: 12345";
  struct Case {
    const char* name;
    std::string type;
    std::string text;
  };
  // Chosen where two builders could part ways. The IIS field uses substr(33), which starts at byte
  // 34, the double quote, so no blank or control character below it splits the field. The broken
  // UTF-8 row has two cut-off sequences, one valid four-byte character and a byte that UTF-8 never
  // uses. VMS names come from the text, so they can repeat or hold a dot, which a property tree
  // path treats as nesting. Nineteen commas make twenty empty Exchange fields.
  const Case cases[] = {
      {"GenericEveryByte", "GenericLog", every_byte},
      {"GenericBrokenUtf8", "GenericLog", "caf\xC3 \xE2\x82 \xF0\x9F\x98\x80 end \xFF"},
      {"GenericEmpty", "GenericLog", ""},
      {"CustomName", "MyAppLog", "x \"quoted\" \\ /path"},
      {"IisEveryByteInAField", "IISWebLog",
       "2024-03-05 07:08:09 192.0.2.1 GET /a" + every_byte.substr(33) + " q=1 80 - 198.51.100.7 " +
           "Mozilla/5.0 200 0 0 15"},
      {"IisSite", "IISWebLog",
       "2024-03-05 10:00:00 W3SVC1 WEB01 10.0.0.1 GET /index.htm - 80 - 10.0.0.9 Mozilla/5.0 "
       "http://www.example.com/ 200 0 0"},
      {"IisMalformed", "IISWebLog", "hello world"},
      {"ApacheWithItsRequestGroup", "ApacheLog",
       "192.168.1.20 - alice_1 [05/Mar/2024:10:00:00 +0100] \"GET /a\"b\\c HTTP/1.1\" 200 5120"},
      {"SquidCommon", "SquidProxyLog",
       "10.0.0.9 - bob [05/Mar/2024:10:00:00 +0100] \"GET http://a/ HTTP/1.1\" 200 512 TCP_MISS"},
      {"VmsNamesWithDotsAndRepeats", "VMSLog",
       vms_header + "\tUser.Name: SYSTEM\tUser.Name: again\tTerminal: \xE9"},
      {"ExchWithEmptyFields", "ExchMTLog", std::string(19, ',')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool with_source_id : {false, true}) {
      LogAudit::Event flat(c.type, "/logs/a\"b/x.log", c.text, kCriticalities, "wec01");
      GeneralWay<LogAudit::Event> tree(c.type, "/logs/a\"b/x.log", c.text, kCriticalities, "wec01");
      // A braced list in a range-based for needs one element type, hence the casts to the common
      // base pointer.
      for (LogAudit::Event* event :
           {static_cast<LogAudit::Event*>(&flat), static_cast<LogAudit::Event*>(&tree)}) {
        stamp(*event);
        event->setEventSourceId(with_source_id, "source/7");
      }
      EXPECT_EQ(flat.format(formatOf(Vexlo::JSON)), tree.format(formatOf(Vexlo::JSON)));
    }
  }
}

TEST(LogEventTest, CacheTextKeepsTheRecordUnchangedAfterLocalDateTimeAndPath) {
  // Two hours ahead of UTC, so the stamped 07:08:09 must appear as 09:08:09 in the cached text.
  vexlo_test::ScopedTimeZone zone("<+02>-2");
  struct Case {
    const char* name;
    std::shared_ptr<LogAudit::Event> event;
    std::string text;
  };
  // Bars and line breaks in the text stay unescaped: a|b gives
  // 2024-03-05|09:08:09|/logs/x.log|a|b. The text comes last, so its own bars follow the three
  // separators that precede it.
  const Case cases[] = {
      {"Generic", logEvent("GenericLog", "/logs/x.log", "a|b"),
       "2024-03-05|09:08:09|/logs/x.log|a|b"},
      {"MultiLine", logEvent("ApacheLog", "/logs/a.log", "one\r\ntwo"),
       "2024-03-05|09:08:09|/logs/a.log|one\r\ntwo"},
      {"Journal", journalEvent("/atm/EJ.xml", "<JournalRec/>"),
       "2024-03-05|09:08:09|/atm/EJ.xml|<JournalRec/>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The helpers switch UTC on, so it has to be switched off here to get local time.
    c.event->setUseUtc(false);
    EXPECT_EQ(c.event->serialize(), c.text);
  }
}

TEST(LogEventTest, JournalEventNamesItsTypeAndTakesTheFilterCriticalities) {
  // Built directly and never stamped, as none of the checks depends on a time.
  LogAudit::NCR::Event event("/atm/EJ.xml", "<JournalRec/>", kCriticalities, "wec01");
  EXPECT_EQ(event.getSourceType(), "NCRATMLog");
  EXPECT_EQ(LogAudit::NCR::Event::typeDescription(), "NCR ATM Journal Logs");
  EXPECT_EQ(event.getCriticalities(), kCriticalities);
  EXPECT_EQ(event.getHost(), "wec01");
}

}  // namespace
