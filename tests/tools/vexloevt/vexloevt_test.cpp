// vexloevt as a program: imports of real .evtx files, bad input, and the write/list/clear cycle.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "oslayer/common/utf.h"
#include "oslayer/eventlog/channel_api.h"
#include "oslayer/eventlog/event_store.h"
#include "oslayer/eventlog/event_xml.h"
#include "support/child_process.h"
#include "support/temp_state_root.h"
#include "support/test_paths.h"

namespace {

namespace fs = std::filesystem;
using oslayer::eventlog::EventRecord;

// VEXLO_SAMPLE_DATA_DIR has to be a string literal supplied by the build, or this does not
// compile.
const fs::path kEvtxDir = fs::path(VEXLO_SAMPLE_DATA_DIR) / "evtx";

// Runs the built program as a child process, so arguments, exit code and error output are checked
// as a user meets them. If it cannot be run, the expectation fails the test and the caller still
// gets a default result whose fields it can read.
vexlo_test::CommandResult vexloevt(std::vector<std::string> args) {
  args.insert(args.begin(), vexlo_test::builtProgram("tools/vexloevt/vexloevt"));
  auto result = vexlo_test::runCommand(args);
  EXPECT_TRUE(result.has_value());
  return result.value_or(vexlo_test::CommandResult{});
}

// Layout aside, the same document: no whitespace between elements, one kind of quote.
std::string normalised(std::string xml) {
  // Whitespace goes where nothing else stands between two tags, so text such as "a b" keeps its
  // spaces. For example <A x="1">, a line break, then <B/> becomes <A x='1'><B/>. Both sides of a
  // comparison have to pass through here.
  xml = std::regex_replace(xml, std::regex(R"(>\s+<)"), "><");
  std::replace(xml.begin(), xml.end(), '"', '\'');
  return xml;
}

// The <Event> documents the exporter prints, in order.
std::vector<std::string> exportedEvents(const fs::path& file) {
  // The expected side comes from a separate program, evtxexport, so the importer is not compared
  // with its own reading of the file.
  const auto result = vexlo_test::runCommand({"evtxexport", "-f", "xml", file.string()});
  EXPECT_TRUE(result && result->exitCode == 0);
  std::vector<std::string> events;
  if (!result) {
    return events;
  }
  const std::string& text = result->output;
  // The space after "<Event" matters: it keeps <EventID>, <EventData> and <EventRecordID> from
  // being taken as the start of a document. It also means that an <Event> tag without attributes
  // is not found.
  for (std::size_t start = text.find("<Event "); start != std::string::npos;
       start = text.find("<Event ", start)) {
    // The 8 is the length of "</Event>", so the closing tag is part of the copied piece.
    // </EventData> does not match, because the search text has '>' right after "Event".
    const auto end = text.find("</Event>", start) + 8;
    events.push_back(normalised(text.substr(start, end - start)));
    // The search goes on behind the closing tag, so each document is taken once and in file order.
    start = end;
  }
  return events;
}

// Every record of `channel` rendered as XML through the channel interface.
std::vector<std::string> renderedEvents(const std::string& channel) {
  using namespace oslayer::eventlog;
  std::vector<std::string> rendered;
  auto signal = std::make_shared<oslayer::sync::SignalEvent>(false);
  EvtHandle subscription = kNullEvtHandle;
  // Starting at the oldest record makes the subscription deliver what the import stored before
  // this call, not just later arrivals.
  EXPECT_EQ(subscribe(signal, oslayer::text::utf8ToUtf16(channel), u"*", kNullEvtHandle,
                      EvtSubscribeStartAtOldestRecord, subscription),
            oslayer::ERROR_SUCCESS);
  std::vector<EvtHandle> events;
  // A batch of 3 makes longer channels take several calls, so the order across batches is covered
  // too. Whatever status other than success ends the loop; a list cut short shows up when the
  // caller compares sizes.
  while (next(subscription, 3, events) == oslayer::ERROR_SUCCESS) {
    for (const auto event : events) {
      RenderOutput out;
      std::uint32_t used = 0;
      std::uint32_t count = 0;
      // Rendering takes two calls. The first offers a size of 0, has to be refused as too small,
      // and leaves the needed size in `used`; the second passes that size back and gets the text.
      EXPECT_EQ(render(kNullEvtHandle, event, EvtRenderEventXml, 0, out, used, count),
                oslayer::ERROR_INSUFFICIENT_BUFFER);
      EXPECT_EQ(render(kNullEvtHandle, event, EvtRenderEventXml, used, out, used, count),
                oslayer::ERROR_SUCCESS);
      rendered.push_back(oslayer::text::utf16ToUtf8(out.text));
      (void)close(event);
    }
  }
  (void)close(subscription);
  return rendered;
}

// Reads the store from the test process, while the records were written by child processes, so it
// sees what really reached the shared state. Reading after id 0 includes the first record, whose
// id is 1.
std::vector<EventRecord> storedRecords(const std::string& channel) {
  oslayer::Status status = oslayer::ERROR_SUCCESS;
  auto store = oslayer::eventlog::processEventStore(status);
  std::vector<EventRecord> records;
  EXPECT_EQ(store->readAfter(channel, 0, 100000, records), oslayer::ERROR_SUCCESS);
  return records;
}

void writeFile(const fs::path& file, const std::string& content) {
  // The stream is a temporary, closed at the end of this statement, so the content is complete
  // before a child process opens the file. Binary mode keeps each byte as given.
  std::ofstream(file, std::ios::binary) << content;
}

// Compares three views of one import, record by record: the exporter's XML, the XML rendered
// through the channel interface, and the fields in the store. The channel is created first, and
// each file gets a channel of its own so that the counts can be compared directly.
TEST(Vexloevt, ImportedEvtxRecordsRenderAsTheExporterPrintsThem) {
  vexlo_test::TempStateRoot root;
  struct Case {
    const char* channel;
    const char* file;
  };
  for (const auto& c : {Case{"Security", "security-logon-process.evtx"},
                        Case{"System", "system-service-install.evtx"},
                        Case{"Application", "application-failed-logon.evtx"}}) {
    SCOPED_TRACE(c.file);
    const fs::path file = kEvtxDir / c.file;
    ASSERT_EQ(vexloevt({"create-channel", c.channel}).exitCode, 0);
    const auto imported = vexloevt({"import-evtx", c.channel, file.string()});
    ASSERT_EQ(imported.exitCode, 0) << imported.errorOutput;

    const auto expected = exportedEvents(file);
    const auto rendered = renderedEvents(c.channel);
    // Without this check, an exporter that printed nothing would agree with an import that stored
    // nothing.
    ASSERT_FALSE(expected.empty());
    ASSERT_EQ(rendered.size(), expected.size());
    const auto stored = storedRecords(c.channel);
    ASSERT_EQ(stored.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      SCOPED_TRACE("record " + std::to_string(i + 1));
      EXPECT_EQ(rendered[i].find_first_of("\r\n"), std::string::npos);  // compact as given
      EXPECT_EQ(normalised(rendered[i]), expected[i]);
      // Ids and times are the ones the file has.
      EventRecord exported;
      std::string error;
      // The exporter's document is parsed back into a record, so that id and creation time are
      // compared as values and not as text.
      ASSERT_TRUE(oslayer::eventlog::readEventXml(expected[i], exported, error)) << error;
      EXPECT_EQ(stored[i].record_id, exported.record_id);
      EXPECT_EQ(stored[i].time_created, exported.time_created);
      // The time of writing belongs to the import and not to the file, so no exact value can be
      // expected, just that it was set.
      EXPECT_NE(stored[i].time_written, 0u);
    }
  }
}

// Each case has to exit with an error, print a message with the program's prefix and leave the
// store as it was. The one record written beforehand makes a size of 1 prove both that nothing was
// added and that nothing was lost.
TEST(Vexloevt, BadInputGivesAnErrorAndWritesNothing) {
  vexlo_test::TempStateRoot root;
  vexlo_test::TempDir dir;
  ASSERT_EQ(vexloevt({"create-channel", "Application"}).exitCode, 0);
  ASSERT_EQ(vexloevt({"write", "Application", "--provider", "P", "--event-id", "1"}).exitCode, 0);
  const std::string good =
      "<Event><System><Provider Name='p'/><EventID>1</EventID>"
      "<TimeCreated SystemTime='2020-01-01T00:00:00Z'/></System></Event>";
  // Both files begin with a good event, so a program that stored events as it read them would
  // leave 2 records. In the second file the fault is the event id: 99999 is above 65535, the
  // largest that fits in 16 bits.
  writeFile(dir.path() / "malformed.xml", good + "<Event><System>");
  writeFile(dir.path() / "second-bad.xml",
            good + "<Event><System><Provider Name='p'/><EventID>99999</EventID></System></Event>");
  // 70000 bytes is more than the 4096 of an .evtx file header plus one chunk of 65536 (69632
  // together), so the file is not refused merely for being short.
  writeFile(dir.path() / "garbage.evtx", std::string(70000, 'x'));
  {
    std::ifstream in(kEvtxDir / "security-logon-process.evtx", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Keep the file header and the chunk header, damage every record.
    for (std::size_t i = 4096 + 512; i < bytes.size(); i += 7) {
      bytes[i] = static_cast<char>(0xA5);
    }
    writeFile(dir.path() / "damaged.evtx", bytes);
  }
  // The name is a number where a string is needed: valid JSON with the wrong content.
  writeFile(dir.path() / "bad.json", "{\"publishers\": [{\"name\": 5}]}");
  const std::vector<std::vector<std::string>> cases = {
      {"import-xml", "Application", (dir.path() / "malformed.xml").string()},
      {"import-xml", "Application", (dir.path() / "second-bad.xml").string()},
      {"write-xml", "Application", (dir.path() / "malformed.xml").string()},
      {"import-xml", "Application", (dir.path() / "missing.xml").string()},
      {"import-evtx", "Application", (dir.path() / "garbage.evtx").string()},
      {"import-evtx", "Application", (dir.path() / "damaged.evtx").string()},
      {"import-xml", "Nowhere", (dir.path() / "second-bad.xml").string()},
      {"write", "Nowhere", "--provider", "P", "--event-id", "1"},
      {"write", "Application", "--provider", "P", "--event-id", "65536"},
      {"write", "Application", "--provider", "P", "--event-id", "1", "--data", "novalue"},
      {"import-messages", (dir.path() / "bad.json").string()},
      {"frobnicate"},
  };
  for (const auto& args : cases) {
    // Some cases have fewer than three arguments, such as the unknown command, so args[2] may be
    // read just when it exists.
    SCOPED_TRACE(args[0] + " " + (args.size() > 2 ? args[2] : ""));
    const auto result = vexloevt(args);
    EXPECT_NE(result.exitCode, 0);
    EXPECT_NE(result.errorOutput.find("vexloevt: "), std::string::npos) << result.errorOutput;
    // Application is counted for the "Nowhere" cases as well: a wrong channel name must not send
    // the record to another channel.
    EXPECT_EQ(storedRecords("Application").size(), 1u);
  }
  // Shows that the refused bad.json left no publisher or message file behind.
  EXPECT_EQ(vexloevt({"list-messages"}).output,
            "{\"messageFiles\":[],\"publishers\":[]}\n");
}

// Follows one channel through its life, with record ids as the thread: the command line write gets
// 1, the XML document gets 2, and the first write after clearing gets 3. The steps build on each
// other, so their order matters.
TEST(Vexloevt, WritesListsAndClearsRecords) {
  vexlo_test::TempStateRoot root;
  vexlo_test::TempDir dir;
  ASSERT_EQ(vexloevt({"create-channel", "Microsoft-Vexlo/Operational", "--channel-only"}).exitCode,
            0);
  const std::string channel = "Microsoft-Vexlo/Operational";
  // The data argument is split at its first '=', so "Name=a=b" gives the name "Name" and the value
  // "a=b". The --value form gives a Data element without a name.
  ASSERT_EQ(vexloevt({"write", channel, "--provider", "Vexlo", "--event-id", "7", "--level", "2",
                      "--user-sid", "S-1-5-18", "--time", "2021-01-05T13:04:05Z", "--data",
                      "Name=a=b", "--value", "unnamed"})
                .exitCode,
            0);
  // The document carries record id 900 on purpose: write-xml has to replace it with the channel's
  // next id, unlike import-evtx, which keeps the ids of the file.
  writeFile(dir.path() / "one.xml",
            "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System>"
            "<Provider Name='Other'/><EventID>9</EventID><TimeCreated "
            "SystemTime='2021-01-05T13:04:06Z'/><EventRecordID>900</EventRecordID></System>"
            "<UserData><Info><Item>x</Item></Info></UserData></Event>");
  ASSERT_EQ(vexloevt({"write-xml", channel, (dir.path() / "one.xml").string()}).exitCode, 0);
  const auto listed = vexloevt({"list", channel, "--xml"});
  ASSERT_EQ(listed.exitCode, 0);
  // The time was given in whole seconds and comes back with seven decimals, which is the
  // 100-nanosecond step of Windows file times.
  EXPECT_NE(listed.output.find("<EventID>7</EventID><Level>2</Level><TimeCreated "
                               "SystemTime='2021-01-05T13:04:05.0000000Z'/>"
                               "<EventRecordID>1</EventRecordID>"),
            std::string::npos)
      << listed.output;
  EXPECT_NE(listed.output.find("<Security UserID='S-1-5-18'/></System><EventData>"
                               "<Data Name='Name'>a=b</Data><Data>unnamed</Data></EventData>"),
            std::string::npos);
  // A written document gets the channel's next id, in its XML too.
  EXPECT_NE(listed.output.find("<EventRecordID>2</EventRecordID></System><UserData><Info>"),
            std::string::npos);
  ASSERT_EQ(vexloevt({"clear", channel}).exitCode, 0);
  EXPECT_EQ(vexloevt({"list", channel}).output, "");
  ASSERT_EQ(vexloevt({"write", channel, "--provider", "Vexlo", "--event-id", "8"}).exitCode, 0);
  // Clearing removes the records but does not restart the numbering: ids 1 and 2 are used up, so
  // the line begins with 3 and a tab.
  EXPECT_EQ(vexloevt({"list", channel}).output.substr(0, 2), "3\t");

  writeFile(dir.path() / "messages.json",
            R"({"messageFiles": [{"path": "m.dll", "messages": {"0x40000007": "Hello %1"}}],
                "publishers": [{"name": "Vexlo", "messageFile": "m.dll", "tasks": {"1": "T"}}]})");
  ASSERT_EQ(vexloevt({"import-messages", (dir.path() / "messages.json").string()}).exitCode, 0);
  const auto messages = vexloevt({"list-messages"});
  // The key was given in hexadecimal and is listed in decimal: 0x40000007 is 1073741824 + 7 =
  // 1073741831.
  EXPECT_NE(messages.output.find("\"1073741831\":\"Hello %1\""), std::string::npos)
      << messages.output;
  EXPECT_NE(messages.output.find("\"tasks\":{\"1\":\"T\"}"), std::string::npos);
}

}  // namespace
