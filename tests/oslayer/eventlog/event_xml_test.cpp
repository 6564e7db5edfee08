/*
 * Checks the path between event XML text and an EventRecord in both directions: reading fills a
 * record and keeps a compact copy of the document, and building from a record must give text that
 * reads back to the same values. Further tests take the pieces on their own: lists of documents,
 * writing a record id into existing text, looking up values by path in a parsed tree, and
 * converting time text to and from 100-nanosecond ticks counted from 1601. The tests share nothing
 * but the constant kIndented, so they can run in any order.
 */
#include "oslayer/eventlog/event_xml.h"

#include <gtest/gtest.h>

#include <string>

#include "oslayer/eventlog/sample_record.h"

namespace oslayer::eventlog {
namespace {

// As a log exporter prints a record: indented, double quotes.
constexpr const char* kIndented = R"(<?xml version="1.0" encoding="utf-8"?>
<Event xmlns="http://schemas.microsoft.com/win/2004/08/events/event">
  <System>
    <Provider Name="Service Control Manager" Guid="{555908d1-a6d7-4695-8e1e-26931d2012f4}" EventSourceName="Service Control Manager"/>
    <EventID Qualifiers="16384">7045</EventID>
    <Version>0</Version>
    <Level>4</Level>
    <Keywords>0x8080000000000000</Keywords>
    <TimeCreated SystemTime="2019-03-03T09:20:28.621489700Z"/>
    <EventRecordID>4480</EventRecordID>
    <Execution ProcessID="444" ThreadID="140"/>
    <Channel>System</Channel>
    <Computer>HOST.example.corp</Computer>
    <Security UserID="S-1-5-21-1-2-3-1108"/>
  </System>
  <EventData>
    <Data Name="ServiceName">spool &amp; fool</Data>
    <Data> leading blank kept </Data>
    <Data Name="Empty"/>
    <Binary>0A0B</Binary>
  </EventData>
</Event>
)";

// Reads one exported document and checks both results, the typed fields and the compact text. The
// two differ on purpose: the fields hold decoded values, while the text keeps its entities and is
// stripped of layout.
TEST(EventXml, ReadsSystemPropertiesAndDataAndCompactsTheDocument) {
  EventRecord record;
  std::string error;
  ASSERT_TRUE(readEventXml(kIndented, record, error)) << error;
  EXPECT_EQ(record.provider_name, "Service Control Manager");
  EXPECT_EQ(record.provider_guid, "{555908d1-a6d7-4695-8e1e-26931d2012f4}");
  EXPECT_EQ(record.event_id, 7045);
  EXPECT_EQ(record.qualifiers, 16384);
  EXPECT_EQ(record.version, 0);
  EXPECT_EQ(record.level, 4);
  // The document has no Task and no Opcode element. The fields must stay empty instead of becoming
  // 0, because 0 is a value a document can carry, as Version does above.
  EXPECT_FALSE(record.task.has_value());
  EXPECT_FALSE(record.opcode.has_value());
  // The top bit is set, so the hexadecimal text has to be read as an unsigned 64-bit number; a
  // signed one could not hold it.
  EXPECT_EQ(record.keywords, 0x8080000000000000ULL);
  // The value counts 100-nanosecond ticks since 1601. 09:20:28 on that day is second 13196078428,
  // and the fraction .621489700 adds 6214897 ticks, which gives 131960784286214897.
  EXPECT_EQ(record.time_created, 131960784286214897ULL);
  EXPECT_EQ(record.record_id, 4480u);
  EXPECT_EQ(record.process_id, 444u);
  EXPECT_EQ(record.thread_id, 140u);
  EXPECT_EQ(record.channel, "System");
  EXPECT_EQ(record.computer, "HOST.example.corp");
  EXPECT_EQ(record.user_sid, "S-1-5-21-1-2-3-1108");
  // Order and blanks count here. A Data element without a Name has nullopt as its name, an empty
  // element has an empty string as its value, and the entity is decoded. Binary is not among these
  // values; it is checked as two raw bytes below.
  const std::vector<EventDataValue> expected = {
      {"ServiceName", "spool & fool"}, {std::nullopt, " leading blank kept "}, {"Empty", ""}};
  EXPECT_EQ(record.event_data, expected);
  EXPECT_EQ(record.binary_data, "\x0A\x0B");
  // The compact form loses the XML declaration and the blanks between elements, and its attributes
  // stand in single quotes. Text inside a Data element must survive untouched, so the blanks
  // around "leading blank kept" stay and &amp; is still escaped.
  EXPECT_EQ(record.xml,
            "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System>"
            "<Provider Name='Service Control Manager' "
            "Guid='{555908d1-a6d7-4695-8e1e-26931d2012f4}' "
            "EventSourceName='Service Control Manager'/><EventID Qualifiers='16384'>7045</EventID>"
            "<Version>0</Version><Level>4</Level><Keywords>0x8080000000000000</Keywords>"
            "<TimeCreated SystemTime='2019-03-03T09:20:28.621489700Z'/>"
            "<EventRecordID>4480</EventRecordID><Execution ProcessID='444' ThreadID='140'/>"
            "<Channel>System</Channel><Computer>HOST.example.corp</Computer>"
            "<Security UserID='S-1-5-21-1-2-3-1108'/></System><EventData>"
            "<Data Name='ServiceName'>spool &amp; fool</Data><Data> leading blank kept </Data>"
            "<Data Name='Empty'/><Binary>0A0B</Binary></EventData></Event>");
}

// The values are chosen to need escaping: an apostrophe, which would end a single-quoted
// attribute, angle brackets, double quotes and a line break.
TEST(EventXml, BuiltDocumentReadsBackToTheSameRecord) {
  EventRecord record = testing_records::logonSystemPart();
  record.record_id = 17;
  record.channel = "Security";
  record.computer = "host's name <x>";
  record.process_id = 4;
  record.thread_id = 8;
  // XML parsers that follow the standard turn a literal CR LF into a single LF. The comparison of
  // event_data below therefore holds only if the carriage return survives both writing and
  // reading.
  record.event_data = {{"TargetUserName", "alice"}, {"Quote", "it's \"quoted\"\r\nand more"}};
  const std::string xml = buildEventXml(record);
  EventRecord read;
  std::string error;
  ASSERT_TRUE(readEventXml(xml, read, error)) << error;
  // The builder must write the same compact form the reader produces, otherwise a record's xml
  // would change on each pass through the two.
  EXPECT_EQ(read.xml, xml);
  EXPECT_EQ(read.event_data, record.event_data);
  EXPECT_EQ(read.computer, record.computer);
  EXPECT_EQ(read.time_created, record.time_created);
  EXPECT_EQ(read.keywords, record.keywords);
  EXPECT_EQ(read.record_id, 17u);
  // The sample record sets no user SID, so reading must leave the field empty and not make one up.
  EXPECT_TRUE(read.user_sid.empty());
}

// Each document must be refused with some text in error. The wording is left free, so a changed
// message does not break this test.
TEST(EventXml, RefusesBadDocumentsWithAReason) {
  std::string deep;
  // Two hundred nested elements stand for a document that would drive a recursive reader too deep.
  for (int i = 0; i < 200; ++i) {
    deep += "<a>";
  }
  struct Case {
    const char* name;
    std::string document;
  };
  // Several cases are a complete small event with one thing wrong, such as an id of 70000, which
  // is more than the 65535 that 16 bits hold, month 13, or XYZ as hexadecimal data. The last one
  // passes the size limit by the 15 characters of its two tags.
  const Case cases[] = {
      {"NotXml", "this is not xml"},
      {"Unclosed", "<Event><System>"},
      {"Doctype",
       "<!DOCTYPE Event [<!ENTITY a 'aaaa'>]><Event><System><Provider Name='&a;'/><EventID>1"
       "</EventID><TimeCreated SystemTime='2020-01-01T00:00:00Z'/></System></Event>"},
      {"TooDeep", deep},
      {"OtherRoot", "<Record/>"},
      {"NoProvider",
       "<Event><System><EventID>1</EventID><TimeCreated SystemTime='2020-01-01T00:00:00Z'/>"
       "</System></Event>"},
      {"EventIdOutOfRange",
       "<Event><System><Provider Name='p'/><EventID>70000</EventID>"
       "<TimeCreated SystemTime='2020-01-01T00:00:00Z'/></System></Event>"},
      {"BadTime",
       "<Event><System><Provider Name='p'/><EventID>1</EventID>"
       "<TimeCreated SystemTime='2020-13-01T00:00:00Z'/></System></Event>"},
      {"NoTime", "<Event><System><Provider Name='p'/><EventID>1</EventID></System></Event>"},
      {"BadBinary",
       "<Event><System><Provider Name='p'/><EventID>1</EventID>"
       "<TimeCreated SystemTime='2020-01-01T00:00:00Z'/></System><EventData><Binary>XYZ"
       "</Binary></EventData></Event>"},
      {"TooLarge", "<Event>" + std::string(kMaxEventXmlBytes, 'a') + "</Event>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventRecord record;
    std::string error;
    EXPECT_FALSE(readEventXml(c.document, record, error));
    EXPECT_FALSE(error.empty());
  }
}

// The same two events are read once as a bare sequence, with a declaration and line breaks around
// them, and once inside an Events element. Both forms must give the same records in the same
// order.
TEST(EventXml, ReadsDocumentListsBareOrWrapped) {
  const std::string one =
      "<Event><System><Provider Name='p'/><EventID>1</EventID>"
      "<TimeCreated SystemTime='2020-01-01T00:00:00Z'/></System></Event>";
  // This event differs from the first in two ways: its time is a date alone, and its payload is
  // UserData in place of EventData.
  const std::string two =
      "<Event><System><Provider Name='q'/><EventID>2</EventID>"
      "<TimeCreated SystemTime='2020-01-02'/></System><UserData><Log xmlns='x'><A>1</A>"
      "</Log></UserData></Event>";
  for (const std::string& text :
       {"<?xml version='1.0'?>\n" + one + "\n\n" + two + "\n", "<Events>" + one + two + "</Events>"}) {
    std::vector<EventRecord> records;
    std::string error;
    ASSERT_TRUE(readEventXmlDocuments(text, records, error)) << error;
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].provider_name, "p");
    // The field holds the content of UserData without the UserData element itself, and the inner
    // namespace declaration is kept.
    EXPECT_EQ(records[1].user_data_xml, "<Log xmlns='x'><A>1</A></Log>");
  }
  std::vector<EventRecord> records;
  std::string error;
  // Only blanks may stand between documents. Text there fails the whole call and is not skipped.
  EXPECT_FALSE(readEventXmlDocuments(one + "stray text" + two, records, error));
  EXPECT_FALSE(readEventXmlDocuments(one + "<Other/>", records, error));
  // The reason gives the position of the refused document counted from 1: the valid event is
  // number 1, so the foreign element is "event 2".
  EXPECT_NE(error.find("event 2"), std::string::npos) << error;
}

// The id is set in the text itself. An existing element gets the new number, and a missing one is
// inserted after TimeCreated and before Channel, which keeps the order of the system elements.
// SystemTime='x' is no valid time, so the edit must not depend on the document passing
// readEventXml.
TEST(EventXml, SetsTheRecordIdInPlaceOrInItsOrder) {
  std::string with_id =
      "<Event><System><Provider Name='p'/><EventID>1</EventID><TimeCreated SystemTime='x'/>"
      "<EventRecordID>5</EventRecordID><Channel>c</Channel></System></Event>";
  ASSERT_TRUE(setXmlRecordId(with_id, 42));
  EXPECT_NE(with_id.find("<EventRecordID>42</EventRecordID><Channel>"), std::string::npos);
  std::string without_id =
      "<Event><System><Provider Name='p'/><EventID>1</EventID><TimeCreated SystemTime='x'/>"
      "<Channel>c</Channel></System></Event>";
  ASSERT_TRUE(setXmlRecordId(without_id, 7));
  EXPECT_NE(without_id.find("<TimeCreated SystemTime='x'/><EventRecordID>7</EventRecordID>"
                            "<Channel>"),
            std::string::npos)
      << without_id;
  std::string not_event = "<Other/>";
  // A document with another root has no place for a record id, so the call reports false.
  EXPECT_FALSE(setXmlRecordId(not_event, 1));
}

TEST(EventXml, EvaluatesValuePaths) {
  XmlNode root;
  std::string error;
  ASSERT_TRUE(parseXml(kIndented, root, error)) << error;
  struct Case {
    const char* path;
    std::optional<std::string> expected;
  };
  // An element that exists but is empty gives an empty string, while a missing element or
  // attribute gives nullopt. Positions count from 1: Data[2] is the second Data element, the one
  // without a name.
  const Case cases[] = {
      {"Event/EventData/Data[@Name='ServiceName']", "spool & fool"},
      {"Event/EventData/Data[@Name=\"Empty\"]", ""},
      {"Event/EventData/Data[@Name='Missing']", std::nullopt},
      {"Event/EventData/Data[2]", " leading blank kept "},
      {"Event/System/Provider/@Name", "Service Control Manager"},
      {"Event/System/EventID", "7045"},
      {"Event/System/Correlation/@ActivityID", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    XmlPath path;
    ASSERT_TRUE(parseXmlPath(c.path, path));
    EXPECT_EQ(evaluateXmlPath(root, path), c.expected);
  }
  // These must fail when the path is parsed, before any document is involved: no element step at
  // all, an empty step, an unquoted value, a step after an attribute, position 0, and a bracket
  // that is never closed.
  for (const char* bad : {"", "@Name", "Event//System", "Event/Data[@Name=x]", "Event/@A/B",
                          "Event/Data[0]", "Event/Data[@Name='x'"}) {
    SCOPED_TRACE(bad);
    XmlPath path;
    EXPECT_FALSE(parseXmlPath(bad, path));
  }
}

TEST(EventXml, SystemTimesRoundTrip) {
  EXPECT_EQ(formatSystemTime(132543254451234567ULL), "2021-01-05T13:04:05.1234567Z");
  EXPECT_EQ(parseSystemTime("2021-01-05T13:04:05.1234567Z"), 132543254451234567ULL);
  // Nine fraction digits are finer than a tick. The last two are cut, not rounded: 123456789
  // nanoseconds are 1234567.89 ticks and give 1234567, where rounding would give 1234568.
  EXPECT_EQ(parseSystemTime("2021-01-05T13:04:05.123456789Z"), 132543254451234567ULL);
  // A date alone means midnight, and no Z is needed then.
  EXPECT_EQ(parseSystemTime("2021-01-05"), 132542784000000000ULL);
  // Once a time of day is given, the seconds are required.
  EXPECT_FALSE(parseSystemTime("2021-01-05T13:04").has_value());
  // The tick count starts in 1601 and is unsigned, so an earlier year has no value.
  EXPECT_FALSE(parseSystemTime("1600-01-01T00:00:00Z").has_value());
}

// Plain day arithmetic would turn February 31 of 2023 into March 3. The parser has to check the
// day against the month and the leap year: 1900 is divisible by 100 but not by 400 and has no
// February 29, while 2000 is divisible by 400 and has one.
TEST(EventXml, DaysAMonthDoesNotHaveAreRefusedNotShifted) {
  for (const char* bad : {"2023-02-31T00:00:00Z", "2023-02-29T00:00:00Z", "1900-02-29",
                          "2024-04-31T12:00:00Z", "2024-11-31"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseSystemTime(bad).has_value());
  }
  for (const char* good : {"2024-02-29T00:00:00Z", "2000-02-29", "2024-12-31T23:59:59Z"}) {
    SCOPED_TRACE(good);
    EXPECT_TRUE(parseSystemTime(good).has_value());
  }
}

}  // namespace
}  // namespace oslayer::eventlog
