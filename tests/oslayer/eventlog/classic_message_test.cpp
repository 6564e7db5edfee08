/*
 * Tests how message texts are found and formatted from message files, the system table and plain
 * strings. The fixture opens the event store of a temporary state directory and imports two
 * message files into its catalogue. loadMessageFile then turns a catalogue path into a counted
 * handle, formatMessage reads through that handle, and freeMessageFile gives one reference back.
 * The catalogue must be filled before a load, since paths are resolved against it.
 */
#include "oslayer/eventlog/classic_message.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "oslayer/eventlog/event_store.h"
#include "support/temp_state_root.h"

namespace oslayer::eventlog {
namespace {

// The system table is the fallback for ids the file lacks, so an id must be missing from both
// before the lookup fails. With the allocate flag the size argument can be 0.
constexpr std::uint32_t kWithInserts = FORMAT_MESSAGE_ALLOCATE_BUFFER |
                                       FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_ARGUMENT_ARRAY;
// Ignoring inserts leaves %1 and %2 as they stand, but %n still becomes a line break, as the
// IgnoreInserts case shows.
constexpr std::uint32_t kWithoutInserts = FORMAT_MESSAGE_ALLOCATE_BUFFER |
                                          FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM |
                                          FORMAT_MESSAGE_IGNORE_INSERTS;

class ClassicMessageTest : public testing::Test {
protected:
  void SetUp() override {
    Status status = ERROR_SUCCESS;
    store_ = processEventStore(status);
    ASSERT_TRUE(store_) << status;
    MessageFile app{"C:\\Program Files\\App\\AppMsg.dll", LANG_EN_US, {}};
    app.messages = {{1000, "Service %1 entered the %2 state.%n"},
                    {0xC0000001, "Failure %1 of %2 (%3).\r\n"},
                    {1001, "Literal %1 only"}};
    MessageFile german{"de.dll", 0x0407, {{5, "Fehler %1"}}};
    ASSERT_EQ(store_->importCatalogue({app, german}, {}), ERROR_SUCCESS);
  }

  // Declared before store_ so that the directory is in place when SetUp opens the store and, as
  // members are destroyed in reverse order, outlives this reference to it.
  vexlo_test::TempStateRoot root_;
  std::shared_ptr<EventStore> store_;
};

TEST_F(ClassicMessageTest, FormatsMessagesOfALoadedFile) {
  MessageFileHandle file = kNullMessageFile;
  ASSERT_EQ(loadMessageFile("c:\\program files\\app\\appmsg.DLL", file), ERROR_SUCCESS)
      << "paths compare without case";
  MessageFileHandle again = kNullMessageFile;
  ASSERT_EQ(loadMessageFile("C:\\Program Files\\App\\AppMsg.dll", again), ERROR_SUCCESS);
  EXPECT_EQ(again, file) << "a second load adds a reference";

  struct Case {
    const char* name;
    std::uint32_t flags;
    std::uint32_t id;
    std::vector<std::string> args;
    Status status;
    std::string expected;
  };
  // In the first case %1 becomes Spooler, %2 becomes running and %n becomes CR LF. Inserts without
  // an argument stay as text, and inserted text is not scanned a second time. The low byte of the
  // flags is a line width, so adding 80 asks for wrapping, which is refused.
  const Case cases[] = {
      {"Inserts",
       kWithInserts,
       1000,
       {"Spooler", "running"},
       ERROR_SUCCESS,
       "Service Spooler entered the running state.\r\n"},
      {"FullThirtyTwoBitId",
       kWithInserts,
       0xC0000001,
       {"a", "b", "c"},
       ERROR_SUCCESS,
       "Failure a of b (c).\r\n"},
      {"InsertOutOfRangeStaysLiteral",
       kWithInserts,
       0xC0000001,
       {"a"},
       ERROR_SUCCESS,
       "Failure a of %2 (%3).\r\n"},
      {"NoArgumentsAtAll", kWithInserts, 1001, {}, ERROR_SUCCESS, "Literal %1 only"},
      {"ArgumentsAreNotExpandedAgain",
       kWithInserts,
       1001,
       {"%1 %%1537 %n"},
       ERROR_SUCCESS,
       "Literal %1 %%1537 %n only"},
      {"IgnoreInserts",
       kWithoutInserts,
       1000,
       {"unused"},
       ERROR_SUCCESS,
       "Service %1 entered the %2 state.\r\n"},
      {"SystemTextWhenTheFileLacksIt",
       kWithoutInserts,
       ERROR_HANDLE_EOF,
       {},
       ERROR_SUCCESS,
       "Reached the end of the file.\r\n"},
      {"UnknownId", kWithInserts, 4242, {"a"}, ERROR_MR_MID_NOT_FOUND, ""},
      {"UnknownIdWithoutSystem",
       FORMAT_MESSAGE_FROM_HMODULE,
       ERROR_HANDLE_EOF,
       {},
       ERROR_MR_MID_NOT_FOUND,
       ""},
      {"LineWrapping", kWithInserts | 80, 1000, {}, ERROR_INVALID_PARAMETER, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    // out starts empty for each case, so an empty expected text also checks that a failed call
    // writes nothing. The size is 0 even in the case without the allocate flag, where the missing
    // id must be what is reported.
    EXPECT_EQ(formatMessage(c.flags, file, c.id, LANG_USER_DEFAULT, out, 0, c.args), c.status);
    EXPECT_EQ(out, c.expected);
  }

  // Two loads gave two references to one handle: the first free leaves it usable, the second makes
  // it invalid for formatting and for a further free.
  EXPECT_EQ(freeMessageFile(file), ERROR_SUCCESS);
  std::string out;
  EXPECT_EQ(formatMessage(kWithInserts, file, 1001, 0, out, 0), ERROR_SUCCESS) << "still loaded";
  EXPECT_EQ(freeMessageFile(again), ERROR_SUCCESS);
  EXPECT_EQ(formatMessage(kWithInserts, file, 1001, 0, out, 0), ERROR_INVALID_HANDLE);
  EXPECT_EQ(freeMessageFile(file), ERROR_INVALID_HANDLE);
}

TEST_F(ClassicMessageTest, LoadingAFileTheCatalogueLacksFails) {
  MessageFileHandle file = kNullMessageFile;
  EXPECT_EQ(loadMessageFile("%SystemRoot%\\system32\\none.dll", file), ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(loadMessageFile("", file), ERROR_INVALID_PARAMETER);
}

TEST_F(ClassicMessageTest, LanguagesFollowTheFile) {
  MessageFileHandle file = kNullMessageFile;
  ASSERT_EQ(loadMessageFile("de.dll", file), ERROR_SUCCESS);
  std::string out;
  // Message 5 exists in German alone, so the neutral and default languages must settle on what the
  // file has, while an explicit request for English fails instead of falling back.
  for (const std::uint32_t language :
       {LANG_NEUTRAL, LANG_USER_DEFAULT, LANG_SYSTEM_DEFAULT, 0x0407u}) {
    SCOPED_TRACE(language);
    EXPECT_EQ(formatMessage(kWithInserts, file, 5, language, out, 0, {"x"}), ERROR_SUCCESS);
    EXPECT_EQ(out, "Fehler x");
  }
  EXPECT_EQ(formatMessage(FORMAT_MESSAGE_FROM_HMODULE, file, 5, LANG_EN_US, out, 512, {"x"}),
            ERROR_RESOURCE_LANG_NOT_FOUND);
  EXPECT_EQ(freeMessageFile(file), ERROR_SUCCESS);
}

// A file still loaded when the process moves to another state directory (as each test does)
// serves the messages of the new one, whatever order the tests run in.
TEST(ClassicMessage, ALoadedFileBelongsToItsStateDirectory) {
  // Lives outside the loop so that the reference from the first pass is still held when the second
  // pass switches directories.
  MessageFileHandle first = kNullMessageFile;
  std::string text;
  for (const char* message : {"first %1", "second %1"}) {
    SCOPED_TRACE(message);
    vexlo_test::TempStateRoot root;
    Status status = ERROR_SUCCESS;
    auto store = processEventStore(status);
    ASSERT_TRUE(store) << status;
    ASSERT_EQ(store->importCatalogue({{"same.dll", LANG_EN_US, {{7, message}}}}, {}),
              ERROR_SUCCESS);
    MessageFileHandle file = kNullMessageFile;
    ASSERT_EQ(loadMessageFile("same.dll", file), ERROR_SUCCESS);
    ASSERT_EQ(formatMessage(kWithInserts, file, 7, LANG_NEUTRAL, text, 0, {"x"}), ERROR_SUCCESS);
    EXPECT_EQ(text, std::string(message).replace(std::string(message).find("%1"), 2, "x"));
    if (first == kNullMessageFile) {
      first = file;  // kept loaded on purpose
    } else {
      EXPECT_EQ(freeMessageFile(file), ERROR_SUCCESS);
    }
  }
  // The handle is released after its own directory is gone, and that must still succeed.
  EXPECT_EQ(freeMessageFile(first), ERROR_SUCCESS);
}

TEST(ClassicMessage, CallerBufferMustHoldTextAndTerminator) {
  std::string out = "unchanged";
  // Five characters need room for six with the terminator: a size of 5 is refused and leaves out
  // untouched, 6 is enough.
  EXPECT_EQ(formatMessage(FORMAT_MESSAGE_FROM_STRING, kNullMessageFile, 0, 0, out, 5, {}, "12345"),
            ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(out, "unchanged");
  EXPECT_EQ(formatMessage(FORMAT_MESSAGE_FROM_STRING, kNullMessageFile, 0, 0, out, 6, {}, "12345"),
            ERROR_SUCCESS);
  EXPECT_EQ(out, "12345");
  EXPECT_EQ(formatMessage(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ALLOCATE_BUFFER,
                          kNullMessageFile, 0, 0, out, 0, {"v"}, "<%1><%2>"),
            ERROR_SUCCESS);
  EXPECT_EQ(out, "<v><%2>");
}

TEST(ClassicMessage, SystemTableSpeaksEnglishOnly) {
  std::string out;
  EXPECT_EQ(formatMessage(FORMAT_MESSAGE_FROM_SYSTEM, kNullMessageFile, 0xDEADu, 0, out, 512),
            ERROR_MR_MID_NOT_FOUND);
  // Id 38 exists, so asking for it in German reports the missing language, not a missing id as for
  // 0xDEAD.
  EXPECT_EQ(formatMessage(FORMAT_MESSAGE_FROM_SYSTEM, kNullMessageFile, 38, 0x0407, out, 512),
            ERROR_RESOURCE_LANG_NOT_FOUND);
  EXPECT_EQ(formatMessage(FORMAT_MESSAGE_FROM_SYSTEM, kNullMessageFile, 38, LANG_EN_US, out, 512),
            ERROR_SUCCESS);
}

}  // namespace
}  // namespace oslayer::eventlog
