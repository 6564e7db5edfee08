/*
 * Checks how one Windows event record becomes a line in the output layouts and a property tree for
 * the JSON ones. Most tests start from the same logon record, change a field or two, and compare
 * the whole line or selected members. The tree has two sources: the event's separate fields, or
 * the record's XML once setXml has been called, which xmlEvent does on top of the logon fields.
 * The JSON body is built at the first JSON rendering and then kept, so whatever should appear in
 * it has to be set before format() is called. Later tests feed in broken XML, ill-formed text and
 * forged line ends, and two of them hand the result to real programs, jq and rsyslogd.
 */
#include "VexloEventCollector/eventlog/windows_agent_event.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/line_shape.h"
#include "support/log_capture.h"
#include "support/rsyslog_daemon.h"
#include "support/scoped_time_zone.h"
#include "support/temp_state_root.h"
#include "support/test_paths.h"

namespace {

using boost::posix_time::time_from_string;

const std::string kEventXmlDir = std::string(VEXLO_TEST_DATA_DIR) + "/event_xml";

// A Security logon message as the channel engine hands it over: TABs already blanks, line breaks
// still in.
const std::string kLogonMessage =
    "An account was successfully logged on.\r\n\r\nSubject:  Security ID:  S-1-5-18  "
    "Account Name:  SYSTEM  Account Domain:  NT AUTHORITY  Logon ID:  0x3E7";

// Binary mode keeps line ends as they are on disk, which byte comparisons need. A file that cannot
// be opened gives an empty string and no error, which is why callers whose test would otherwise
// say little assert that the text is not empty.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Builds a fresh event on each call, so a test may change its copy freely. The exact lines below
// depend on these values; a change here has to be carried into them.
std::unique_ptr<WindowsAgentEvent> logonEvent() {
  auto event = std::make_unique<WindowsAgentEvent>();
  event->setHost("wec01");
  event->setEventTime(time_from_string("2024-01-31 10:00:01"));
  event->setUseUtc(true);
  // Each layout picks its own entry, and the differing numbers show which: the tab-separated
  // layouts print the first (2), CEF the fifth (8) and LEEF the sixth (7).
  event->setCriticalities({2, 13, 3, 5, 8, 7});
  event->setLogName("Security");
  event->setEventCounter(7);
  event->setDateText("Wed Jan 31 10:00:01 2024");
  event->setEventId(4624);
  event->setSourceName("Microsoft-Windows-Security-Auditing");
  event->setUserName("");
  event->setSidType("N/A");
  event->setEventType("Success Audit");
  event->setComputerName("WIN-77LTAPHIQ1R.example.corp");
  event->setCategory("Logon");
  event->setDataText("");
  event->setExpandedText(kLogonMessage);
  // Differs from the event counter 7 above, so a line that mixed up the two counters would not
  // match.
  event->setEventLogCounter(3);
  return event;
}

Vexlo::OutputFormat formatOf(Vexlo::OutputFormatType code) {
  Vexlo::OutputFormat format;
  format.code = code;
  return format;
}

// The JSON body of a line: from its first "{" to the end, without "\n".
std::string jsonV2Body(const std::string& line) {
  // The length leaves out one character for the closing "\n". A line without "{" gives an empty
  // string. The search takes the first brace, so the header before the body must not contain one.
  const std::size_t start = line.find('{');
  return start == std::string::npos ? std::string() : line.substr(start, line.size() - start - 1);
}

// kLogonMessage as the single-line layouts show it. Each CR and each LF becomes one blank, so
// "\r\n\r\n" turns into the four blanks before "Subject:".
const std::string kSingleLineMessage =
    "An account was successfully logged on.    Subject:  Security ID:  S-1-5-18  "
    "Account Name:  SYSTEM  Account Domain:  NT AUTHORITY  Logon ID:  0x3E7";

// The user name and the data text are empty in this record but keep their places, which is where
// the doubled TABs come from. A reader that counts columns relies on that.
TEST(WindowsAgentEventTest, NativeLineCarriesTheThirteenFieldsInOrder) {
  auto event = logonEvent();
  const std::string fields =
      "Security\t7\tWed Jan 31 10:00:01 2024\t4624\tMicrosoft-Windows-Security-Auditing\t"
      "\tN/A\tSuccess Audit\tWIN-77LTAPHIQ1R.example.corp\tLogon\t\t" +
      kSingleLineMessage + "\t3";
  EXPECT_EQ(event->format(formatOf(Vexlo::VEXLO)), "wec01\tMSWinEventLog\t2\t" + fields + "\n");

  // serialize() gives the same thirteen fields with "|" between them and without the header or the
  // line end. Swapping the characters works because no value of this record contains a TAB.
  std::string barred = fields;
  std::replace(barred.begin(), barred.end(), '\t', '|');
  EXPECT_EQ(event->serialize(), barred);

  // Line breaks in the data text become blanks too, so the line stays one line.
  event->setDataText("0000: 01 02\r\n0002: 03");
  // The CR LF in the data text becomes two blanks, one for each character. The only "\n" left is
  // the one that ends the line.
  const std::string line = event->format(formatOf(Vexlo::VEXLO));
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  EXPECT_NE(line.find("\t0000: 01 02  0002: 03\t"), std::string::npos) << line;
}

// Inside the extension "=" and "\" get a backslash while "|" stays as it is: "x|y=z" becomes
// "x|y\=z". A CR LF pair becomes the two characters "\n", unlike the blanks of the native line.
// The data text comes before the message in msg, and start is the date text rearranged, from "Wed
// Jan 31 10:00:01 2024" to "Jan 31 2024 10:00:01".
TEST(WindowsAgentEventTest, CefExtensionCarriesTheStartTimeAndEscapesEveryValue) {
  auto event = logonEvent();
  event->setUserName("EXAMPLE\\alice");
  event->setDataText("x|y=z ");
  EXPECT_EQ(event->format(formatOf(Vexlo::CEF)),
            "Jan 31 10:00:01 wec01 CEF:0|Quorvane|||4624|MSWinEventLog|8|cat=Security "
            "sourceServiceName=Microsoft-Windows-Security-Auditing start=Jan 31 2024 10:00:01 "
            "act=Logon deviceProcessName=Microsoft-Windows-Security-Auditing "
            "dvchost=WIN-77LTAPHIQ1R.example.corp suser=EXAMPLE\\\\alice outcome=Success Audit "
            "duid=N/A msg=x|y\\=z An account was successfully logged on.\\n\\nSubject:  "
            "Security ID:  S-1-5-18  Account Name:  SYSTEM  Account Domain:  NT AUTHORITY  "
            "Logon ID:  0x3E7\n");
}

// The start time is read from the date text, not from the event time, which is still good here and
// still fills the header. Without it the line is returned but ends after the source name, with the
// blank that follows it, and one error is logged.
TEST(WindowsAgentEventTest, CefLineStopsAfterTheSourceWhenTheDateCannotBeRead) {
  vexlo_test::LogCapture log;
  auto event = logonEvent();
  event->setDateText("Unknown");
  EXPECT_EQ(event->format(formatOf(Vexlo::CEF)),
            "Jan 31 10:00:01 wec01 CEF:0|Quorvane|||4624|MSWinEventLog|8|cat=Security "
            "sourceServiceName=Microsoft-Windows-Security-Auditing \n");
  const auto records = log.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].channel, "---");
  EXPECT_EQ(records[0].severity, Vexlo::log::error);
  EXPECT_EQ(records[0].message, "Cannot extract event date : Ignoring the CEF event");
}

// TAB-separated, and the last one ends the line: it used to be followed by a stray TAB, an empty
// attribute to strict readers.
TEST(WindowsAgentEventTest, LeefAttributesComeInTheirFixedOrderSeparatedByTabs) {
  auto event = logonEvent();
  // The line feed has to come out as a blank in DataString, since a raw one would end the line
  // early.
  event->setDataText("a\nb");
  EXPECT_EQ(event->format(formatOf(Vexlo::LEEF)),
            "Jan 31 10:00:01 wec01 LEEF:1.0|Quorvane|||4624|URL=MSWinEventLog\tsev=7\t"
            "cat=Security\tdevTimeFormat=EEE MMM dd HH:mm:ss yyyy\t"
            "devTime=Wed Jan 31 10:00:01 2024\tresource=WIN-77LTAPHIQ1R.example.corp\tusrName=\t"
            "policy=N/A\tEventType=Logon\tEventSource=Microsoft-Windows-Security-Auditing\tmsg=" +
                kSingleLineMessage +
                "\tVexloCounter=7\tEventLogType=Success Audit\tDataString=a b\t"
                "EventLogCounter=3\n");
}

// Without XML the accounts are searched for in the message text. "Account Name:" occurs twice
// here, and the section it stands in decides the key: SYSTEM under "Subject:" goes to
// SubjectUserName, bob under "Target Subject:" to TargetUserName.
TEST(WindowsAgentEventTest, TreeFromFieldsTakesTheAccountsOutOfTheMessage) {
  auto event = logonEvent();
  event->setUserName("EXAMPLE\\alice");
  event->setExpandedText(
      "A new process has been created.  Subject:  Security ID:  S-1-5-18  Account Name:  SYSTEM  "
      "Account Domain:  NT AUTHORITY  Target Subject:  Security ID:  S-1-0-0  Account Name:  bob  "
      "Account Domain:  EXAMPLE  Process Information:  New Process Name:  "
      "C:\\Windows\\System32\\cmd.exe  Token Elevation Type:  %%1936");
  const auto tree = event->toPropertyTree();
  EXPECT_EQ(tree.get<std::string>("Event.System.Provider.Name"),
            "Microsoft-Windows-Security-Auditing");
  EXPECT_EQ(tree.get<std::string>("Event.System.EventID"), "4624");
  EXPECT_EQ(tree.get<std::string>("Event.System.Channel"), "Security");
  EXPECT_EQ(tree.get<std::string>("Event.System.Security.UserID"), "EXAMPLE\\alice");
  EXPECT_EQ(tree.get<std::string>("Event.System.TimeCreated.SystemTime"),
            "2024-01-31T10:00:01.000000000Z");
  // The UTC setting is on in logonEvent, so the record's time is given once and no local time is
  // added.
  EXPECT_FALSE(tree.get_optional<std::string>("Event.System.TimeCreated.LocalTime"));

  const auto& data = tree.get_child("Event.Data");
  std::vector<std::string> keys;
  for (const auto& [key, value] : data) {
    keys.push_back(key);
  }
  // Compares the order as well as the names, because the tree keeps its insertion order and the
  // JSON text follows it.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"Status", "SubjectUserSid", "SubjectUserName",
                                      "SubjectDomainName", "TargetUserName", "TargetDomainName",
                                      "NewProcessName", "EventData", "EventLogCounter"}));
  EXPECT_EQ(data.get<std::string>("Status"), "Success Audit");
  EXPECT_EQ(data.get<std::string>("SubjectUserSid"), "S-1-5-18");
  EXPECT_EQ(data.get<std::string>("SubjectUserName"), "SYSTEM");
  EXPECT_EQ(data.get<std::string>("SubjectDomainName"), "NT");  // the group stops at a blank
  EXPECT_EQ(data.get<std::string>("TargetUserName"), "bob");
  EXPECT_EQ(data.get<std::string>("TargetDomainName"), "EXAMPLE");
  EXPECT_EQ(data.get<std::string>("NewProcessName"), "C:\\Windows\\System32\\cmd.exe");
  EXPECT_EQ(data.get<std::string>("EventLogCounter"), "3");
  const std::string fields = data.get<std::string>("EventData");
  // EventData carries the thirteen native fields joined by TABs, hence twelve of them.
  EXPECT_EQ(std::count(fields.begin(), fields.end(), '\t'), 12) << fields;
  EXPECT_EQ(fields.substr(0, 11), "Security\t7\t");
}

// A search without a match leaves its key out instead of writing an empty value. The same goes for
// UserID, as the user name is empty in this record. The counter does not come from the message and
// stays.
TEST(WindowsAgentEventTest, TreeFromFieldsLeavesOutSearchesThatFindNothing) {
  auto event = logonEvent();
  event->setExpandedText("The audit log was cleared.");
  const auto tree = event->toPropertyTree();
  EXPECT_FALSE(tree.get_optional<std::string>("Event.System.Security.UserID"));
  EXPECT_FALSE(tree.get_optional<std::string>("Event.Data.SubjectUserSid"));
  EXPECT_FALSE(tree.get_optional<std::string>("Event.Data.NewProcessName"));
  EXPECT_EQ(tree.get<std::string>("Event.Data.EventLogCounter"), "3");
}

TEST(WindowsAgentEventTest, TreeFromFieldsGivesSystemAndLocalTimeOffTheUtcSetting) {
  // POSIX zone strings count hours west of UTC, so "<+11>-11" is a zone named +11 that lies eleven
  // hours ahead. With the UTC setting off the date text is local time: 10:00:01 on 31 January
  // minus 11 hours is 23:00:01 on the 30th.
  vexlo_test::ScopedTimeZone zone("<+11>-11");
  auto event = logonEvent();
  event->setUseUtc(false);
  const auto tree = event->toPropertyTree();
  EXPECT_EQ(tree.get<std::string>("Event.System.TimeCreated.SystemTime"),
            "2024-01-30T23:00:01.000000000Z");
  EXPECT_EQ(tree.get<std::string>("Event.System.TimeCreated.LocalTime"),
            "2024-01-31T10:00:01.000000000+11:00");

  // With no readable date the whole TimeCreated element is left out, not only its values.
  event->setDateText("Unknown");  // a classic record without a time
  EXPECT_FALSE(event->toPropertyTree().get_child_optional("Event.System.TimeCreated"));
}

struct FixtureCase {
  // Base name in the event_xml folder: ".xml" is the record and ".expected.json" the body it must
  // give.
  const char* file;
  const char* jq_filter;  // must hold for the JSON body
};

// Windows event XML as records carry it: compact, no blanks between elements.
const FixtureCase kFixtures[] = {
    // A record of security-logon-process.evtx: named Data.
    {"security-4624-logon",
     R"(.Event.System.EventID == "4624" and .Event.Data.TargetUserName == "WIN-77LTAPHIQ1R$")"
     R"( and .Event.Data.LogonType == "3" and .Event.Data.WorkstationName == "")"
     R"( and .Event.System.Provider.Name == "Microsoft-Windows-Security-Auditing")"},
    // A record of application-failed-logon.evtx: three unnamed Data and an EventID qualifier.
    {"application-18456-failed-logon",
     R"(.Event.System.EventID.EventID == "18456" and .Event.System.EventID.Qualifiers == "49152")"
     R"( and (.Event.Data.Data | length) == 3 and .Event.Data.Data[0] == "sa")"
     R"( and (.Event.Data.Binary | startswith("1848")))"},
    // UserData whose element has an attribute: its attributes, then its content.
    {"security-1102-log-cleared",
     R"(.Event.System.EventID == "1102")"
     R"( and .Event.Data.LogFileCleared[0].xmlns == "http://manifests.microsoft.com/win/2004/08/windows/eventlog")"
     R"( and .Event.Data.LogFileCleared[1].SubjectUserName == "Administrator")"},
};

// The logon fields stay set next to the XML. Layouts that do not read the XML, the line header and
// EventLogCounter still take their values from them.
std::unique_ptr<WindowsAgentEvent> xmlEvent(const std::string& xml) {
  auto event = logonEvent();
  event->setXml(xml);
  return event;
}

TEST(WindowsAgentEventTest, EventXmlRendersAsTheExpectedJsonBody) {
  for (const FixtureCase& fixture : kFixtures) {
    SCOPED_TRACE(fixture.file);
    const std::string xml = readFile(kEventXmlDir + "/" + fixture.file + ".xml");
    ASSERT_FALSE(xml.empty());
    auto event = xmlEvent(xml);
    const std::string line = event->format(formatOf(Vexlo::VEXLO_V2));
    // The 25 characters are the header, 22 with its three TABs, and the first three of the body.
    // The 2 is the first criticality.
    EXPECT_EQ(line.substr(0, 25), "wec01\tMSWinEventLog\t2\t{\"E");
    // jsonV2Body drops the line end, while the expected files close with one, so it is put back
    // for the comparison.
    EXPECT_EQ(jsonV2Body(line) + "\n",
              readFile(kEventXmlDir + "/" + fixture.file + ".expected.json"));
  }
}

TEST(WindowsAgentEventTest, JqFindsTheRecordsFieldsInBothJsonLayouts) {
  vexlo_test::TempDir dir;
  for (const FixtureCase& fixture : kFixtures) {
    SCOPED_TRACE(fixture.file);
    auto event = xmlEvent(readFile(kEventXmlDir + "/" + fixture.file + ".xml"));
    // Has to come before the first format(), because the body is built then and a later id would
    // not get into it.
    event->setEventSourceId(true, "Site-7");
    for (const auto code : {Vexlo::VEXLO_V2, Vexlo::JSON}) {
      const std::string line = event->format(formatOf(code));
      const auto body = dir.path() / "body.json";
      // The stream is a temporary, so the file is flushed and closed at the end of this statement,
      // before jq opens it.
      std::ofstream(body, std::ios::binary | std::ios::trunc) << jsonV2Body(line);
      const auto result = vexlo_test::runCommand(
          {"jq", "-e",
           std::string("(") + fixture.jq_filter +
               R"() and .Event.Data.EventSourceId == "Site-7" and .Event.Data.EventLogCounter == "3")",
           body.string()});
      // A missing jq fails the test instead of skipping it. With -e, jq exits with 0 only if its
      // last result is neither false nor null, so the exit code alone tells whether the filter
      // holds.
      ASSERT_TRUE(result.has_value()) << "jq cannot be started";
      EXPECT_EQ(result->exitCode, 0) << Vexlo::OutputFormat::typeName(code) << ": "
                                     << result->output << result->errorOutput << line;
    }
  }
}

TEST(WindowsAgentEventTest, BothJsonLayoutsShareOneBodyBuiltOnce) {
  auto event = xmlEvent(readFile(kEventXmlDir + "/security-4624-logon.xml"));
  const std::string v2 = jsonV2Body(event->format(formatOf(Vexlo::VEXLO_V2)));
  // Neither the new XML nor the id may show up below: the body was built by the format() call
  // above, and the other JSON layout takes that same body.
  event->setXml(readFile(kEventXmlDir + "/security-1102-log-cleared.xml"));
  event->setEventSourceId(true, "late");
  EXPECT_EQ(jsonV2Body(event->format(formatOf(Vexlo::JSON))), v2);
  EXPECT_EQ(jsonV2Body(event->format(formatOf(Vexlo::VEXLO_V2))), v2);
}

TEST(WindowsAgentEventTest, LocalTimeOfTheRecordIsAddedUnlessTheUtcSettingIsOn) {
  struct Case {
    const char* zone;
    const char* system_time;
    const char* local_time;
  };
  // The offset in a zone string has the opposite sign of the one printed: "<-0330>3:30" gives
  // -03:30, and 10:00:01 becomes 06:30:01. Of seven fraction digits six are kept, so .1234567
  // turns into .123456, and a fraction of zero is left out. A bare date counts as midnight UTC,
  // hence 11:00:00 at +11.
  const Case cases[] = {
      {"<+11>-11", "2024-01-31T10:00:01.1234567Z", "2024-01-31T21:00:01.123456+11:00"},
      {"<-05>5", "2024-01-31T10:00:01.1234567Z", "2024-01-31T05:00:01.123456-05:00"},
      {"<-0330>3:30", "2024-01-31T10:00:01.000000000Z", "2024-01-31T06:30:01-03:30"},
      {"UTC0", "2024-01-31T10:00:01Z", "2024-01-31T10:00:01+00:00"},
      {"<+11>-11", "2024-01-31", "2024-01-31T11:00:00+11:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.system_time);
    vexlo_test::ScopedTimeZone zone(c.zone);
    auto event =
        xmlEvent(std::string("<Event><System><EventID>1</EventID><TimeCreated SystemTime='") +
                 c.system_time + "'/></System></Event>");
    event->setUseUtc(false);
    const auto tree = event->toPropertyTree();
    EXPECT_EQ(tree.get<std::string>("Event.System.TimeCreated.SystemTime"), c.system_time);
    // The default "none" makes a missing local time show up as a readable mismatch instead of an
    // exception from get().
    EXPECT_EQ(tree.get<std::string>("Event.System.TimeCreated.LocalTime", "none"), c.local_time);

    // toPropertyTree() works from the current settings at each call, unlike the body that format()
    // keeps, so the same event can be asked again.
    event->setUseUtc(true);
    EXPECT_FALSE(
        event->toPropertyTree().get_optional<std::string>("Event.System.TimeCreated.LocalTime"));
  }
}

// A record that cannot be used must still give one complete line with the body "{}" and a warning,
// not an exception. The message prefix tells the stages apart: XML that the reader refuses, and
// XML that parses but lacks an element the conversion needs.
TEST(WindowsAgentEventTest, UnusableEventXmlGivesAnEmptyBodyAndAWarning) {
  struct Case {
    const char* name;
    std::string xml;
    const char* message;
  };
  const std::string deep = "<Event><System><EventID>1</EventID></System><UserData>" + [] {
    std::string open, close;
    for (int i = 0; i < 5000; ++i) {
      open += "<a>";
      close += "</a>";
    }
    return open + close;
  }() + "</UserData></Event>";
  // End tags hidden where the reader skips them must not hide the depth from the count.
  const std::string closes = [] {
    std::string text;
    for (int i = 0; i < 5000; ++i) {
      text += "</a>";
    }
    return text;
  }();
  // Drops the leading "<Event>" of `deep`, so that the processing instruction lands inside the
  // root element. Its 5000 end tags would cancel the 5000 start tags that follow if a depth count
  // took them for real ones.
  const std::string deep_after_instruction =
      "<Event><?x " + closes + " ?>" + deep.substr(std::string("<Event>").size());
  const std::string deep_after_doctype =
      "<!DOCTYPE Event [ <!-- " + closes + " --> ]>" + deep;
  const Case cases[] = {
      {"NotClosed", "<Event><System><EventID>1</EventID></System>", "Failed to parse event XML: "},
      {"NotXml", "Wed Jan 31 10:00:01 2024", "Failed to parse event XML: "},
      {"NestedTooDeep", deep, "Failed to parse event XML: "},
      {"NestedTooDeepAfterAnInstruction", deep_after_instruction, "Failed to parse event XML: "},
      {"DocumentTypeDeclaration", deep_after_doctype, "Failed to parse event XML: "},
      {"EndTagWithoutStart", "<Event></a><System><EventID>1</EventID></System></Event>",
       "Failed to parse event XML: "},
      {"NoEventElement", "<Record><System/></Record>",
       "Failed to convert event XML data to JSON: "},
      {"NoSystemElement", "<Event><EventData><Data>1</Data></EventData></Event>",
       "Failed to convert event XML data to JSON: "},
      {"NoSystemTime", "<Event><System><EventID>1</EventID></System></Event>",
       "Failed to convert event XML data to JSON: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexlo_test::LogCapture log;
    auto event = xmlEvent(c.xml);
    // Needed for the NoSystemTime case: with the UTC setting off, the local time has to be worked
    // out from a record time that is not there.
    event->setUseUtc(false);
    EXPECT_EQ(event->format(formatOf(Vexlo::VEXLO_V2)), "wec01\tMSWinEventLog\t2\t{}\n");
    ASSERT_FALSE(log.records().empty());
    EXPECT_EQ(log.records()[0].severity, Vexlo::log::warning);
    // rfind with position 0 tests only the start of the message. What follows the prefix is shown
    // on failure but not compared.
    EXPECT_EQ(log.records()[0].message.rfind(c.message, 0), 0u) << log.records()[0].message;

    // With the checksum on, the empty body has no "}}}" for the member to go into.
    Vexlo::OutputFormat format = formatOf(Vexlo::VEXLO_V2);
    format.checksum = true;
    // Takes a new event because the one above has already built and kept its body.
    auto checked = xmlEvent(c.xml);
    checked->setUseUtc(false);
    EXPECT_EQ(checked->format(format), "wec01\tMSWinEventLog\t2\t{}\n");

    // With an event source id only that member is left.
    auto with_id = xmlEvent(c.xml);
    with_id->setUseUtc(false);
    with_id->setEventSourceId(true, "X");
    // EventLogCounter is missing although the event has one: it is added to the body of a usable
    // record, not to an empty one.
    EXPECT_EQ(jsonV2Body(with_id->format(formatOf(Vexlo::JSON))),
              "{\"Event\":{\"Data\":{\"EventSourceId\":\"X\"}}}");
  }
}

// A property tree path splits at dots, so "a.b" used as a path would become a member b inside a.
// The name has to survive as one key, also on the second "c.d", where the two values are gathered
// into an array in document order.
TEST(WindowsAgentEventTest, DottedDataNamesStayOneMemberAlsoWhenRepeated) {
  auto event = xmlEvent(
      "<Event><System><TimeCreated SystemTime='2024-01-31T10:00:01.0000000Z'/></System>"
      "<EventData><Data Name='a.b'>x</Data><Data Name='c.d'>y</Data><Data Name='c.d'>z</Data>"
      "</EventData></Event>");
  const std::string body = jsonV2Body(event->format(formatOf(Vexlo::VEXLO_V2)));
  EXPECT_NE(body.find("\"a.b\":\"x\""), std::string::npos) << body;
  EXPECT_NE(body.find("\"c.d\":[\"y\",\"z\"]"), std::string::npos) << body;
}

// Month 13 cannot be converted to local time, and this case throws where unusable XML gives "{}".
// Both JSON layouts are tried on the same event, so the first failure must not leave a body behind
// that the second would return.
TEST(WindowsAgentEventTest, UnreadableRecordTimeFailsOnlyThatRendering) {
  auto event = xmlEvent(
      "<Event><System><TimeCreated SystemTime='2024-13-45T99:00:00Z'/>"
      "</System></Event>");
  event->setUseUtc(false);
  EXPECT_THROW(event->format(formatOf(Vexlo::VEXLO_V2)), Vexlo::EventFormatException);
  EXPECT_THROW(event->format(formatOf(Vexlo::JSON)), Vexlo::EventFormatException);
  // The other layouts do not read the record's XML.
  EXPECT_EQ(event->format(formatOf(Vexlo::VEXLO)).substr(0, 32),
            "wec01\tMSWinEventLog\t2\tSecurity\t7");
  // With the UTC setting the record's time is not read at all.
  event->setUseUtc(true);
  // Works on the event that threw before, and the time goes through unchanged as text.
  EXPECT_NE(event->format(formatOf(Vexlo::JSON)).find("\"SystemTime\":\"2024-13-45T99:00:00Z\""),
            std::string::npos);
}

// Cuts the record after each byte, from the empty text up to one byte short of the whole. Each
// result must be an empty tree, a tree that has Event.System, or an EventFormatException; any
// other exception fails the test.
TEST(WindowsAgentEventTest, EveryCutOfARecordRendersOrGivesAnEmptyTree) {
  vexlo_test::LogCapture log;
  const std::string xml = readFile(kEventXmlDir + "/security-4624-logon.xml");
  ASSERT_FALSE(xml.empty());
  for (std::size_t length = 0; length < xml.size(); ++length) {
    auto event = xmlEvent(xml.substr(0, length));
    // Alternates the setting so that the cuts run both with and without the local time conversion.
    event->setUseUtc(length % 2 == 0);
    try {
      const auto tree = event->toPropertyTree();
      EXPECT_TRUE(tree.empty() || tree.get_child_optional("Event.System")) << length;
    } catch (const Vexlo::EventFormatException&) {
      // A cut inside the time stamp.
    }
  }
}

// Each text of a record, and the host, holding TAB, CR, LF, "|", "=", "\", blanks, ill-formed
// UTF-8 and the delimiter in turn, then every text at once: every layout keeps the plain line's
// fields, keys and header tokens, on one line, with each delimiter. A forwarded record's computer
// "WS01<TAB>x" used to give three forged native fields, and "WS01|x" one with the "|" delimiter.
TEST(WindowsAgentEventTest, NoTextFieldCanBreakALineOrForgeAFieldInAnyLayout) {
  using Setter = void (WindowsAgentEvent::*)(const std::string&);
  // Pointers to the setters let one loop treat the texts alike. A new text field of the event
  // belongs in this list, and its setter needs the same signature to fit.
  const std::pair<const char*, Setter> fields[] = {
      {"log name", &WindowsAgentEvent::setLogName},
      {"source", &WindowsAgentEvent::setSourceName},
      {"user", &WindowsAgentEvent::setUserName},
      {"sid type", &WindowsAgentEvent::setSidType},
      {"event type", &WindowsAgentEvent::setEventType},
      {"computer", &WindowsAgentEvent::setComputerName},
      {"category", &WindowsAgentEvent::setCategory},
      {"data", &WindowsAgentEvent::setDataText},
      {"message", &WindowsAgentEvent::setExpandedText},
      {"host", &WindowsAgentEvent::setHost},
  };
  for (const std::string& delimiter : vexlo_test::kDelimiters) {
    const std::string hostile = "WS01" + vexlo_test::hostileTextFor(delimiter);
    // Walks the layouts by number, so it relies on VEXLO being the first code and JSON the last,
    // without gaps between them.
    for (int code = Vexlo::VEXLO; code <= Vexlo::JSON; ++code) {
      Vexlo::OutputFormat format = formatOf(static_cast<Vexlo::OutputFormatType>(code));
      format.product = "Vexlo WEC";
      format.setDelimiter(delimiter);
      // The reference for the shape comes from an untouched record in the same format, so the
      // delimiter and the product name match those of the lines it is compared with.
      const std::string plain = logonEvent()->format(format);
      // Collects the hostile value in one more field on each turn of the loop below and is checked
      // after it, when the ten texts carry it together.
      auto every = logonEvent();
      for (const auto& [name, set] : fields) {
        SCOPED_TRACE(Vexlo::OutputFormat::typeName(code) + " " + name + " delimiter " + delimiter);
        auto event = logonEvent();
        ((*event).*set)(hostile);
        ((*every).*set)(hostile);
        vexlo_test::expectSameShape(code, plain, event->format(format),
                                    vexlo_test::syslogToken(event->getHost()), delimiter);
      }
      SCOPED_TRACE(Vexlo::OutputFormat::typeName(code) + " every text, delimiter " + delimiter);
      vexlo_test::expectSameShape(code, plain, every->format(format),
                                  vexlo_test::syslogToken(every->getHost()), delimiter);
    }
  }
}

TEST(WindowsAgentEventTest, JsonLinesReplaceIllFormedUtf8) {
  auto event = logonEvent();
  // Two kinds of damage: a byte that cannot occur in UTF-8, and a three-byte sequence cut off
  // after two. Each becomes a single U+FFFD, so the name reads "al", the mark, "ice", the mark.
  // The well-formed "é" in the computer name must pass unchanged.
  event->setUserName("al\xFFice\xE2\x82");
  event->setComputerName("h\xC3\xA9te");
  for (const auto layout : {Vexlo::JSON, Vexlo::VEXLO_V2}) {
    SCOPED_TRACE(Vexlo::OutputFormat::typeName(layout));
    const std::string line = event->format(formatOf(layout));
    EXPECT_NE(line.find("al\xEF\xBF\xBDice\xEF\xBF\xBD"), std::string::npos) << line;
    EXPECT_NE(line.find("h\xC3\xA9te"), std::string::npos) << line;
    EXPECT_EQ(line.find("\xFF"), std::string::npos) << line;
  }
}

// Over TCP a record ends at its line end: a user name that carried one used to start a second
// record with a host of the sender's choosing.
TEST(WindowsAgentEventTest, ALineFeedInAFieldForgesNoRecordAtARealCollector) {
  const auto program = vexlo_test::findRsyslogd();
  if (!program) {
    // Skips where jq's absence fails its test, so this check only counts on machines that have the
    // daemon.
    GTEST_SKIP() << "rsyslogd is not installed (scripts/setup installs it)";
  }
  vexlo_test::TempDir folder;
  vexlo_test::RsyslogDaemon daemon(*program, folder.path());
  ASSERT_TRUE(daemon.waitUntilReady()) << "rsyslogd did not come up";

  auto event = logonEvent();
  event->setUserName("alice\n<13>Jan 31 10:00:01 forgedhost sshd: accepted root");
  Vexlo::OutputFormat format = formatOf(Vexlo::SYSLOG);
  format.setDelimiter(" ");
  // Both records go out in one piece of text, separated only by the line end each of them carries.
  // A line feed left in the user name would make the daemon see three.
  ASSERT_TRUE(daemon.sendTcp(event->format(format) + logonEvent()->format(format)));

  const auto records = daemon.waitFor("wec01", 2);
  ASSERT_EQ(records.size(), 2u);
  // The daemon's threads may write the two records in either order.
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const auto& record) {
    // The blank after "alice" stands where the line feed was, which shows that the forged text
    // stayed inside the message.
    return record.at("msg").find("alice <13>Jan 31") != std::string::npos;
  }));
  // Asks for the records of any host, since a forged one would not be among those found for wec01
  // above.
  for (const auto& record : daemon.records()) {
    EXPECT_NE(record.at("host"), "forgedhost");
  }
}

}  // namespace
