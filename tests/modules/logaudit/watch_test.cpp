#include "logaudit/watch.h"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fs_test_support.h"
#include "logaudit/file_system_observer.h"
#include "logaudit/filter.h"
#include "logaudit/log_event.h"
#include "logaudit/position_store.h"
#include "logaudit/watch_directive.h"
#include "logaudit/watch_files.h"
#include "logaudit/watch_match.h"
#include "support/log_capture.h"
#include "support/temp_state_root.h"
#include "vexlo/foundation/common.h"

namespace {

using logaudit_test::utf16be;
using logaudit_test::utf16le;

using LogAudit::WatchDirective;
using testing::ElementsAre;
using testing::IsEmpty;

void append(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

// A watch over a temporary folder whose callback keeps every kept text, unless told to refuse.
class WatchHarness {
 public:
  // `prepare` fills the folder before the watch starts.
  WatchHarness(std::uint32_t features = 0, WatchDirective::Pair log = {0, ""},
               WatchDirective::Pair watch = {0, "1"}, const std::string& file_filter = "*.log",
               const std::string& existing = "",
               const std::function<void(const std::filesystem::path&)>& prepare = {}) {
    if (!existing.empty()) {
      append(file("app.log"), existing);
    }
    if (prepare) {
      prepare(dir.path());
    }
    auto directive = std::make_shared<WatchDirective>();
    directive->set(features, log, watch, {0, "1"}, dir.path().string(), file_filter);
    directive->setState(Vexlo::EntityState::Active);
    files = std::make_shared<LogAudit::WatchFiles>();
    files->setDirective(directive);
    watch_ = std::make_shared<LogAudit::Watch>(
        files, [this](const std::shared_ptr<LogAudit::WatchMatch>& match) { return take(*match); },
        16384, true);
    auto filter = std::make_shared<LogAudit::Filter>();
    filter->setState(Vexlo::EntityState::Active);
    ok = watch_->setup(directive);
    watch_->setFilters({filter});
  }

  // The observer holds the watch as its listener; closing ends that, as the driver does.
  ~WatchHarness() { watch_->close(); }

  LogAudit::Watch& watch() { return *watch_; }
  std::filesystem::path file(const std::string& name) const { return dir.path() / name; }
  // A pass of the observer, as the monitor runs it.
  void rescan() { watch_->getObserver()->rescan(); }
  std::vector<std::string> takeTexts() { return std::exchange(texts, {}); }
  // Polls until nothing more is to be read at once.
  void settle() {
    for (int i = 0; i < 8 && watch_->poll(); ++i) {
    }
  }

  vexlo_test::TempDir dir;
  std::shared_ptr<LogAudit::WatchFiles> files;
  bool ok = false;
  int refuse = 0;  // refuse this many offers before taking
  std::vector<std::string> texts;
  std::size_t offers = 0;

 private:
  boost::logic::tribool take(LogAudit::WatchMatch& match) {
    ++offers;
    if (refuse > 0) {
      --refuse;
      return false;
    }
    while (const LogAudit::KeptText* kept = match.frontKept()) {
      texts.push_back(match.texts()[kept->first]);
      match.popKept();
    }
    return true;
  }

  std::shared_ptr<LogAudit::Watch> watch_;
};

TEST(WatchTest, ExistingTextIsSkippedAndAppendedOrNewFilesAreRead) {
  WatchHarness h(0, {0, ""}, {0, "1"}, "*.log", "written before the watch\n");
  ASSERT_TRUE(h.ok);
  EXPECT_FALSE(h.watch().poll());
  EXPECT_THAT(h.takeTexts(), IsEmpty());
  append(h.file("app.log"), "one\ntwo\npart");
  h.watch().poll();
  EXPECT_THAT(h.takeTexts(), ElementsAre("one", "two"));
  append(h.file("app.log"), "ial\n");
  h.watch().poll();
  EXPECT_THAT(h.takeTexts(), ElementsAre("partial"));
  append(h.file("new.log"), "first line of a new file\n");
  h.rescan();
  h.watch().poll();
  EXPECT_THAT(h.takeTexts(), ElementsAre("first line of a new file"));
}

// A folder of thousands of log files (per-job or per-day logs kept for years): the watch's start,
// and a pass that finds thousands more, find a renamed file by its identity instead of walking
// every listed file for each name they add, which took an agent with 20,000 files minutes to
// start. A file renamed among them still goes on where it was.
TEST(WatchTest, ThousandsOfFilesAreTakenUpWithoutAWalkOverTheListPerFile) {
  constexpr int kFiles = 2000;
  const auto name = [](const char* stem, int n) { return stem + std::to_string(n) + ".log"; };
  WatchHarness h(0, {0, ""}, {0, "1"}, "*.log", "", [&](const std::filesystem::path& folder) {
    for (int n = 0; n < kFiles; ++n) {
      append(folder / name("job-", n), "written before the watch\n");
    }
    append(folder / "app.log", "");
  });
  ASSERT_TRUE(h.ok);
  EXPECT_LT(h.files->examinedForTest(), std::uint64_t{kFiles}) << "at the start";
  append(h.file("app.log"), "read before the rename\n");
  h.watch().poll();
  std::filesystem::rename(h.file("app.log"), h.file("app-2.log"));
  append(h.file("app-2.log"), "written after the rename\n");
  for (int n = 0; n < kFiles; ++n) {
    append(h.file(name("new-", n)), "new " + std::to_string(n) + "\n");
  }
  h.rescan();
  h.settle();
  EXPECT_LT(h.files->examinedForTest(), std::uint64_t{2 * kFiles}) << "after a pass";
  std::vector<std::string> texts = h.takeTexts();
  ASSERT_EQ(texts.size(), kFiles + 2u);
  EXPECT_EQ(texts[0], "read before the rename");
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "written after the rename"), 1);
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(std::unique(texts.begin(), texts.end()), texts.end()) << "a line read twice";
}

// The read calls this process made so far.
std::uint64_t readCalls() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "syscr:") {
      return value;
    }
  }
  return 0;
}

// The positions are saved once a second: while the files only grow, a save reads no file's head
// again to take its digest (reading each file's head every second took half a core at rest with
// 20,000 files). A file the reader finds shorter than its position has its head taken again.
TEST(WatchTest, SavingPositionsReadsTheHeadOfAFileOnlyWhenItWasRewritten) {
  constexpr int kFiles = 200;
  const auto name = [](int n) { return "job-" + std::to_string(n) + ".log"; };
  const std::string line = std::string(1999, 'o').append(1, '\n');
  WatchHarness h(0, {0, ""}, {0, "1"}, "*.log", "", [&](const std::filesystem::path& folder) {
    for (int n = 0; n < kFiles; ++n) {
      append(folder / name(n), line);
    }
  });
  ASSERT_TRUE(h.ok);
  vexlo_test::TempDir positions;
  LogAudit::PositionStore store(positions.path());
  const std::string uuid = "3f6c2a10-5d1e-4b7a-9c21-7e0d4a5b6c01";
  ASSERT_TRUE(store.save(uuid, *h.files));
  const std::uint64_t before = readCalls();
  ASSERT_TRUE(store.save(uuid, *h.files));
  EXPECT_LT(readCalls() - before, std::uint64_t{kFiles / 2});

  // Past the head, and shorter than what was read.
  const std::string rewritten = std::string(1499, 'n').append(1, '\n');
  std::ofstream(h.file(name(7)), std::ios::binary | std::ios::trunc) << rewritten;
  h.settle();
  EXPECT_THAT(h.takeTexts(), ElementsAre(rewritten.substr(0, 1499)));
  ASSERT_TRUE(store.save(uuid, *h.files));
  const auto stored = store.load(uuid);
  ASSERT_TRUE(stored.has_value());
  const auto entry = std::find_if(stored->begin(), stored->end(), [&](const auto& entry) {
    return entry.path == h.file(name(7)).string();
  });
  ASSERT_NE(entry, stored->end());
  EXPECT_EQ(entry->position, rewritten.size());
  EXPECT_EQ(entry->head_digest, Vexlo::sha256Hex(rewritten.substr(0, entry->head_length)));
}

TEST(WatchTest, LargeAppendIsReadInCappedSteps) {
  WatchHarness h;
  append(h.file("app.log"), "");
  h.rescan();
  std::string text;
  while (text.size() < 200000) {
    text.append(99, 'x').append(1, '\n');
  }
  text.resize(200000);
  append(h.file("app.log"), text);
  std::vector<bool> more;
  for (int i = 0; i < 5; ++i) {
    more.push_back(h.watch().poll());
  }
  EXPECT_THAT(more, ElementsAre(true, true, true, false, false));
  EXPECT_EQ(h.takeTexts().size(), 2000u);
}

TEST(WatchTest, WatchTypePicksFilesOfEachDirectory) {
  struct Case {
    const char* name;
    WatchDirective::Pair watch;
    std::string picked;
  };
  const Case cases[] = {
      {"All", {0, "1"}, "a,b,c,d,e,"},
      {"Last", {1, "1"}, "e,"},
      {"First", {2, "1"}, "a,"},
      {"FirstTwo", {3, "2"}, "a,b,"},
      {"FirstNine", {3, "9"}, "a,b,c,d,e,"},
      {"FirstNone", {3, "0"}, ""},
      {"FirstNotANumber", {3, "x"}, "a,b,c,d,e,"},
      {"LastTwo", {4, "2"}, "d,e,"},
      {"Unknown", {7, "1"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WatchHarness h(0, {0, ""}, c.watch);
    for (const char* name : {"c", "a", "e", "b", "d"}) {
      append(h.file(std::string(name) + ".log"), "");
    }
    h.rescan();
    std::string picked = h.watch().getMatchingFilesText();
    const std::string prefix = h.dir.path().string() + "/";
    for (auto at = picked.find(prefix); at != std::string::npos; at = picked.find(prefix)) {
      picked.erase(at, prefix.size());
    }
    for (auto at = picked.find(".log"); at != std::string::npos; at = picked.find(".log")) {
      picked.erase(at, 4);
    }
    EXPECT_EQ(picked, c.picked);
  }
}

TEST(WatchTest, CommentLinesAndZeroBytes) {
  struct Case {
    const char* name;
    std::uint32_t features;
    std::string text;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"CommentDropped", 0, "#Fields: date time\nvalue\n", {"value"}},
      {"CommentKept",
       Vexlo::FeatureBits::kKeepComments,
       "#Fields: a\nvalue\n",
       {"#Fields: a", "value"}},
      {"BlankBeforeHashStays", 0, " #not a comment\n", {" #not a comment"}},
      {"ZerosBetweenTextEndARecord", 0, std::string("one\0\0two\n", 9), {"one", "two"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WatchHarness h(c.features);
    append(h.file("app.log"), "");
    h.rescan();
    append(h.file("app.log"), c.text);
    h.watch().poll();
    EXPECT_EQ(h.takeTexts(), c.events);
  }
}

TEST(WatchTest, LongRunOfCommentLinesDoesNotHoldTheFile) {
  WatchHarness h;
  append(h.file("app.log"), "");
  h.rescan();
  std::string comments;
  while (comments.size() < 3 * LogAudit::Watch::kReadCap) {
    comments += "# padding padding padding padding padding padding\n";
  }
  append(h.file("app.log"), comments + "real line\n");
  for (int i = 0; i < 10 && h.texts.empty(); ++i) {
    h.watch().poll();
  }
  EXPECT_THAT(h.takeTexts(), ElementsAre("real line"));
}

// A comment line longer than a read (a header a tool wrote with a whole list in it) is passed
// over to its end, whether a read begins at it or cuts it, and the lines after it are read.
TEST(WatchTest, ACommentLineLongerThanAReadIsPassedOver) {
  const std::string long_comment = "#Remark: " + std::string(70000, 'c') + "\n";
  struct Case {
    const char* name;
    std::vector<std::string> appends;  // each read to its end before the next is written
  };
  const Case cases[] = {
      {"ReadBeginsAtIt", {"GET /before 200\n", long_comment, "GET /after 200\n"}},
      {"ReadCutsIt", {"GET /before 200\n" + long_comment + "GET /after 200\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WatchHarness h;
    append(h.file("app.log"), "");
    h.rescan();
    for (const std::string& text : c.appends) {
      append(h.file("app.log"), text);
      h.settle();
    }
    EXPECT_THAT(h.takeTexts(), ElementsAre("GET /before 200", "GET /after 200"));
  }
}

// One watch over the logs of several web sites: whether a "#" begins a comment line depends on
// what came before it in the same file, never on the line another site's log ended with.
TEST(WatchTest, EachFileKeepsItsOwnCommentState) {
  WatchHarness h;
  for (const char* site : {"site1.log", "site2.log"}) {
    append(h.file(site), "");
  }
  h.rescan();
  append(h.file("site2.log"), "GET /docs/page");
  h.watch().poll();
  append(h.file("site1.log"), "GET /index.html 200\n");
  h.watch().poll();
  append(h.file("site2.log"), "#section-2 HTTP/1.1 200\nGET /next 200\n");
  h.watch().poll();
  EXPECT_THAT(h.takeTexts(), ElementsAre("GET /index.html 200",
                                         "GET /docs/page#section-2 HTTP/1.1 200", "GET /next 200"));
  // A new site's log begins with its header lines, after another log ended within a line.
  append(h.file("site1.log"), "GET /slow");
  h.watch().poll();
  append(h.file("site3.log"),
         "#Software: web server 10.0\n#Fields: method uri status\nGET / 200\n");
  h.rescan();
  h.watch().poll();
  EXPECT_THAT(h.takeTexts(), ElementsAre("GET / 200"));
}

TEST(WatchTest, ReservedZerosAtTheEndWaitUntilOverwritten) {
  WatchHarness h;
  append(h.file("app.log"), "");
  h.rescan();
  append(h.file("app.log"), std::string("ready\n\0\0\0\0\0\0", 12));
  h.watch().poll();
  EXPECT_THAT(h.takeTexts(), ElementsAre("ready"));
  {
    std::fstream file(h.file("app.log"), std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(6);
    file << "later\n";
  }
  h.watch().poll();
  EXPECT_THAT(h.takeTexts(), ElementsAre("later"));
}

TEST(WatchTest, RefusedTextIsOfferedAgainFirstAndNothingIsLost) {
  WatchHarness h;
  append(h.file("app.log"), "");
  h.rescan();
  append(h.file("app.log"), "one\ntwo\n");
  h.refuse = 1;
  h.watch().poll();
  EXPECT_THAT(h.takeTexts(), IsEmpty());
  append(h.file("app.log"), "three\n");
  h.watch().poll();
  EXPECT_THAT(h.takeTexts(), ElementsAre("one", "two", "three"));
}

TEST(WatchTest, TruncatedFileIsReadFromItsStart) {
  WatchHarness h;
  append(h.file("app.log"), "");
  h.rescan();
  append(h.file("app.log"), "a long first line of the old file\n");
  h.watch().poll();
  EXPECT_THAT(h.takeTexts(), ElementsAre("a long first line of the old file"));
  std::ofstream(h.file("app.log"), std::ios::binary | std::ios::trunc) << "new\n";
  h.watch().poll();
  EXPECT_THAT(h.takeTexts(), ElementsAre("new"));
}

// Truncated while the text read last waits for the driver (its queues full): that text goes when
// taken, then the new text whole, not from where the old one ended.
TEST(WatchTest, ATruncationWhileItsTextWaitsForTheDriverReadsTheNewTextWhole) {
  WatchHarness h;
  append(h.file("app.log"), "");
  h.rescan();
  append(h.file("app.log"), "old one\nold two\n");
  h.refuse = 2;
  h.watch().poll();
  append(h.file("app.log"), "old three, written before the truncation and not read yet\n");
  h.watch().poll();
  EXPECT_THAT(h.takeTexts(), IsEmpty());
  std::ofstream(h.file("app.log"), std::ios::binary | std::ios::trunc)
      << "the new text, longer than what waited\n";
  for (int i = 0; i < 4; ++i) {
    h.watch().poll();
  }
  EXPECT_THAT(h.takeTexts(),
              ElementsAre("old one", "old two", "the new text, longer than what waited"));
}

// copytruncate while the reading lags behind its writer (a burst, a slow collector): what the
// file held past the position is gone from it; the loss is said, with the bytes and where.
TEST(WatchTest, ATruncationThatCutsUnreadBytesSaysSo) {
  vexlo_test::LogCapture log;
  WatchHarness h;
  append(h.file("app.log"), "");
  h.rescan();
  std::string burst;
  for (int n = 0; burst.size() < 200000; ++n) {
    burst += "2026-12-16T23:50:01Z app[311]: request " + std::to_string(n) + " served in 4 ms\n";
  }
  append(h.file("app.log"), burst);
  EXPECT_TRUE(h.watch().poll());  // one read of the burst, more to come
  const std::size_t read = h.takeTexts().size();
  std::ofstream(h.file("app.log"), std::ios::binary | std::ios::trunc) << "after the copy\n";
  h.settle();
  EXPECT_EQ(h.takeTexts(), std::vector<std::string>{"after the copy"});
  // "... app.log (inode N) was truncated with at least U bytes unread after byte P and C bytes
  // of an unfinished line ...": the bytes read and those unread make up the burst.
  std::uint64_t unread = 0;
  std::uint64_t position = 0;
  for (const auto& record : log.records()) {
    const auto at = record.message.find(") was truncated with at least ");
    if (record.message.find("app.log (inode ") != std::string::npos && at != std::string::npos &&
        std::sscanf(record.message.c_str() + at,
                    ") was truncated with at least %lu bytes unread after byte %lu", &unread,
                    &position) == 2) {
      break;
    }
  }
  EXPECT_GT(read, 0u);
  EXPECT_GT(unread, 100000u) << "no WARNING of the truncation";
  EXPECT_EQ(unread + position, burst.size());

  // A truncation after everything was read loses nothing and says nothing.
  log.clear();
  std::ofstream(h.file("app.log"), std::ios::binary | std::ios::trunc) << "x\n";
  h.settle();
  EXPECT_FALSE(log.contains("was truncated"));
}

// copytruncate: a rotator copies the log and truncates it in place. What the reading had not
// reached yet (a burst behind a slow read, or only the lines written since the last poll) is in
// the copy: it is read there, once, before what the writer adds to the emptied file.
TEST(WatchTest, ACopiedAndTruncatedFileIsReadOnInItsCopy) {
  namespace fs = std::filesystem;
  struct Row {
    const char* name;
    std::size_t burst;       // bytes written before the rotation
    const char* copy;        // where the rotator copies it
    bool compressed;         // the copy is compressed before the agent looks
    bool twice;              // rotated again while the first copy is still read
  };
  const std::vector<Row> rows = {
      {"a burst behind the reading", 400000, "app.log.1", false, false},
      {"the lines since the last poll", 300, "app.log.1", false, false},
      {"a dated copy in an olddir", 400000, "old/app.log-20261217", false, false},
      {"the copy compressed at once", 400000, "app.log.1.gz", true, false},
      {"rotated again before the emptied file was read", 400000, "app.log.1", false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    vexlo_test::LogCapture log;
    WatchHarness h(0, {0, ""}, {0, "1"}, "app.log");
    append(h.file("app.log"), "");
    h.rescan();
    std::vector<std::string> written;
    const auto write = [&](std::size_t bytes) {
      std::string text;
      for (std::size_t size = 0; size < bytes;) {
        written.push_back("2026-12-17T02:10:0" + std::to_string(written.size() % 10) +
                          "Z app[311]: request " + std::to_string(written.size()) + " served");
        text += written.back() + "\n";
        size += written.back().size() + 1;
      }
      append(h.file("app.log"), text);
    };
    write(200);
    h.watch().poll();
    write(row.burst);
    if (row.burst > 100000) {
      h.watch().poll();  // one capped read of the burst
    }
    fs::create_directories(h.file(row.copy).parent_path());
    if (row.twice) {
      fs::copy_file(h.file("app.log"), h.file(row.copy));
      std::ofstream(h.file("app.log"), std::ios::binary | std::ios::trunc);
      write(200000);
      h.watch().poll();  // reads on in the first copy; the emptied file waits behind it
      fs::rename(h.file(row.copy), h.file(std::string(row.copy) + ".2"));
    }
    if (row.compressed) {
      std::ofstream(h.file(row.copy), std::ios::binary) << std::string("\x1f\x8b\x08\0", 4);
    } else {
      fs::copy_file(h.file("app.log"), h.file(row.copy));
    }
    std::ofstream(h.file("app.log"), std::ios::binary | std::ios::trunc) << "after the copy\n";
    for (int i = 0; i < 40; ++i) {
      h.watch().poll();
    }
    std::vector<std::string> expected = written;
    const std::vector<std::string> texts = h.takeTexts();
    if (row.compressed) {
      // Out of reach: the lines read so far, then the new file, and the loss said.
      ASSERT_FALSE(texts.empty());
      EXPECT_EQ(texts.back(), "after the copy");
      EXPECT_TRUE(log.contains("no copy of it was read"));
      continue;
    }
    expected.push_back("after the copy");
    EXPECT_EQ(texts, expected);
    EXPECT_FALSE(log.contains("bytes unread"));
  }
}

TEST(WatchTest, RotatedFileIsFinishedBeforeTheNewOneIsReadFromItsStart) {
  namespace fs = std::filesystem;
  const std::string longer =
      "the new file's first line, longer than all that was read of the old one\nnew 2\n";
  struct Row {
    const char* name;
    bool read_before;  // a poll read part of the old file before it was renamed
    std::string new_text;
  };
  const std::vector<Row> rows = {
      {"read before, new file longer than the old position", true, longer},
      {"read before, new file shorter", true, "n\n"},
      {"renamed before its first read", false, longer},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WatchHarness h(0, {0, ""}, {0, "1"}, "app.log");
    append(h.file("app.log"), "");
    h.rescan();
    append(h.file("app.log"), "old 1\n");
    if (row.read_before) {
      h.watch().poll();
    }
    append(h.file("app.log"), "old 2\nold 3\n");
    fs::rename(h.file("app.log"), h.file("app.log.1"));
    append(h.file("app.log"), row.new_text);
    h.rescan();
    for (int i = 0; i < 4 && h.watch().poll(); ++i) {
    }
    h.watch().poll();
    std::vector<std::string> expected = {"old 1", "old 2", "old 3"};
    for (std::size_t start = 0; start < row.new_text.size();) {
      const std::size_t end = row.new_text.find('\n', start);
      expected.push_back(row.new_text.substr(start, end - start));
      start = end + 1;
    }
    EXPECT_EQ(h.takeTexts(), expected);
  }
}

// A writer that goes on appending to its file after a log rotator renamed it, until it reopens the
// name. Every line arrives once, whatever the watch's passes saw of the rename, and each file's
// lines in their order.
TEST(WatchTest, RenamedFileIsFollowedWhileItsWriterGoesOn) {
  namespace fs = std::filesystem;
  // When a pass of the watch's observer runs while the name is empty.
  enum Pass { kNoPass, kPassBeforeARead, kPassAfterARead };
  struct Row {
    const char* name;
    const char* file_filter;
    const char* renamed_to;
    Pass pass;
  };
  const std::vector<Row> rows = {
      {"renamed to a name the watch does not read", "app.log", "app.log.1", kNoPass},
      {"the name empty over a pass after a read", "app.log", "app.log.1", kPassAfterARead},
      {"the name empty over a pass before a read", "app.log", "app.log.1", kPassBeforeARead},
      {"renamed to a name the watch reads too", "*.log", "app.1.log", kNoPass},
      {"renamed to a name the watch reads too, a pass after a read", "*.log", "app.1.log",
       kPassAfterARead},
      {"renamed to a name the watch reads too, a pass before a read", "*.log", "app.1.log",
       kPassBeforeARead},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WatchHarness h(0, {0, ""}, {0, "1"}, row.file_filter);
    append(h.file("app.log"), "");
    h.rescan();
    const auto settle = [&] {
      for (int i = 0; i < 8 && h.watch().poll(); ++i) {
      }
    };
    append(h.file("app.log"), "old 1\n");
    settle();
    fs::rename(h.file("app.log"), h.file(row.renamed_to));
    append(h.file(row.renamed_to), "old 2\n");
    if (row.pass == kPassBeforeARead) {
      h.rescan();
    }
    settle();
    if (row.pass == kPassAfterARead) {
      h.rescan();
    }
    append(h.file(row.renamed_to), "old 3\n");
    settle();
    append(h.file("app.log"), "new 1\n");
    h.rescan();
    settle();
    append(h.file(row.renamed_to), "old 4\n");
    settle();
    h.rescan();
    append(h.file(row.renamed_to), "old 5\n");
    append(h.file("app.log"), "new 2\n");
    settle();
    EXPECT_THAT(h.takeTexts(),
                ElementsAre("old 1", "old 2", "old 3", "new 1", "old 4", "old 5", "new 2"));
  }
}

// Two rotations while nothing is read (the module paused while no destination takes events), each
// seen by a pass: every generation is read once reading resumes, the oldest first.
TEST(WatchTest, RotationsWhileNothingIsReadAreFollowedOnceReadingResumes) {
  namespace fs = std::filesystem;
  WatchHarness h(0, {0, ""}, {0, "1"}, "app.log");
  append(h.file("app.log"), "");
  h.rescan();
  append(h.file("app.log"), "gen 0 line 0\n");
  h.watch().poll();
  fs::rename(h.file("app.log"), h.file("app.log.1"));
  append(h.file("app.log.1"), "gen 0 line 1\n");
  append(h.file("app.log"), "gen 1 line 0\n");
  h.rescan();
  append(h.file("app.log.1"), "gen 0 line 2\n");
  append(h.file("app.log"), "gen 1 line 1\n");
  fs::rename(h.file("app.log.1"), h.file("app.log.2"));
  fs::rename(h.file("app.log"), h.file("app.log.1"));
  append(h.file("app.log"), "gen 2 line 0\n");
  h.rescan();
  for (int i = 0; i < 8 && h.watch().poll(); ++i) {
  }
  EXPECT_THAT(h.takeTexts(), ElementsAre("gen 0 line 0", "gen 0 line 1", "gen 0 line 2",
                                         "gen 1 line 0", "gen 1 line 1", "gen 2 line 0"));
}

// The writer reopens the name only after a pass saw it empty, and the next rotation renames that
// file before any pass sees it: it is read all the same, between the two renamed files.
TEST(WatchTest, AFileThatComesAndGoesBetweenTwoPassesIsRead) {
  namespace fs = std::filesystem;
  WatchHarness h(0, {0, ""}, {0, "1"}, "app.log");
  const auto settle = [&] {
    for (int i = 0; i < 8 && h.watch().poll(); ++i) {
    }
  };
  append(h.file("app.log"), "");
  h.rescan();
  append(h.file("app.log"), "gen 0 line 0\n");
  settle();
  fs::rename(h.file("app.log"), h.file("app.log.1"));
  append(h.file("app.log.1"), "gen 0 line 1\n");
  settle();
  h.rescan();
  append(h.file("app.log"), "gen 1 line 0\n");
  settle();
  fs::rename(h.file("app.log.1"), h.file("app.log.2"));
  fs::rename(h.file("app.log"), h.file("app.log.1"));
  append(h.file("app.log.1"), "gen 1 line 1\n");
  settle();
  append(h.file("app.log"), "gen 2 line 0\n");
  settle();
  h.rescan();
  append(h.file("app.log.1"), "gen 1 line 2\n");
  append(h.file("app.log"), "gen 2 line 1\n");
  settle();
  EXPECT_THAT(h.takeTexts(),
              ElementsAre("gen 0 line 0", "gen 0 line 1", "gen 1 line 0", "gen 1 line 1",
                          "gen 2 line 0", "gen 1 line 2", "gen 2 line 1"));
}

// A renamed file is let go once it was read to its end and has not grown for the grace period,
// not while text of it waits for the driver: what the watch keeps stays as large as what is live.
TEST(WatchTest, AFollowedFileIsLetGoOnceReadToItsEndAndQuiet) {
  WatchHarness h(0, {0, ""}, {0, "1"}, "app.log");
  h.files->setRenamedGraceForTest(std::chrono::seconds(0));
  append(h.file("app.log"), "");
  h.rescan();
  append(h.file("app.log"), "old 1\n");
  h.watch().poll();
  std::filesystem::rename(h.file("app.log"), h.file("app.log.1"));
  append(h.file("app.log.1"), "old 2\n");
  append(h.file("app.log"), "new 1\n");
  h.refuse = 1;
  h.watch().poll();
  EXPECT_EQ(h.files->allFiles().size(), 2u) << "the renamed file was let go with text unread";
  h.watch().poll();
  EXPECT_EQ(h.files->allFiles().size(), 1u) << "the renamed file is still followed";
  EXPECT_THAT(h.takeTexts(), ElementsAre("old 1", "old 2", "new 1"));
}

// A file deleted while its lines wait for the driver: the rest is read through the descriptor,
// and a file read to its end that is gone is no error.
TEST(WatchTest, DeletedFileIsReadToItsEndWithoutAnError) {
  vexlo_test::LogCapture log;
  WatchHarness h(0, {0, ""}, {0, "1"}, "app.log");
  append(h.file("app.log"), "");
  h.rescan();
  append(h.file("app.log"), "one\ntwo\n");
  h.refuse = 1;
  h.watch().poll();
  append(h.file("app.log"), "three\n");
  std::filesystem::remove(h.file("app.log"));
  for (int i = 0; i < 4; ++i) {
    h.watch().poll();
  }
  h.rescan();
  h.watch().poll();
  EXPECT_THAT(h.takeTexts(), ElementsAre("one", "two", "three"));
  for (const auto& record : log.records()) {
    EXPECT_FALSE(record.severity == Vexlo::log::error &&
                 record.message.find("Failed to open file") != std::string::npos)
        << record.line;
  }
}

// A writer holding its file open, as a program writes its log.
class OpenWriter {
 public:
  explicit OpenWriter(const std::filesystem::path& path)
      : descriptor_(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644)) {}
  ~OpenWriter() { ::close(descriptor_); }
  OpenWriter(const OpenWriter&) = delete;
  OpenWriter& operator=(const OpenWriter&) = delete;
  void write(const std::string& text) {
    ASSERT_EQ(::write(descriptor_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

 private:
  int descriptor_;
};

// A file read to its end, then moved to another folder of its device (a rotator's "olddir", one
// level below or above, or farther) or deleted, while its writer goes on: the rest is read through
// the file the watch keeps open, before the new file under the name.
TEST(WatchTest, AFileMovedToAnotherFolderOrDeletedIsFollowedWhileItsWriterGoesOn) {
  namespace fs = std::filesystem;
  struct Row {
    const char* name;
    const char* moved_to;  // relative to the watched folder; empty: deleted
  };
  const std::vector<Row> rows = {
      {"olddir below", "old/app.log.1"},
      {"olddir far away", "archive/2026/12/app.log.1"},
      {"deleted", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WatchHarness h(0, {0, ""}, {0, "1"}, "app.log");
    h.files->setRenamedGraceForTest(std::chrono::hours(1));
    const auto settle = [&] { h.settle(); };
    auto writer = std::make_unique<OpenWriter>(h.file("app.log"));
    h.rescan();
    writer->write("old 1\n");
    settle();
    settle();  // read to its end, and polled again with nothing new
    if (*row.moved_to != '\0') {
      fs::create_directories(h.file(row.moved_to).parent_path());
      fs::rename(h.file("app.log"), h.file(row.moved_to));
    } else {
      fs::remove(h.file("app.log"));
    }
    writer->write("old 2\n");
    settle();
    h.rescan();
    writer->write("old 3\n");
    settle();
    writer = std::make_unique<OpenWriter>(h.file("app.log"));  // the writer reopens the name
    writer->write("new 1\n");
    h.rescan();
    settle();
    EXPECT_THAT(h.takeTexts(), ElementsAre("old 1", "old 2", "old 3", "new 1"));
    h.files->setRenamedGraceForTest(std::chrono::seconds(0));  // quiet for long enough
    settle();
    EXPECT_EQ(h.files->allFiles().size(), 1u) << "the old file is still followed";
  }
}

// A writer whose reload is slow appends to the renamed file long after it last grew: the file is
// followed until the writer is seen writing to the name again (the grace counts only from then),
// whether the rotator made an empty file under the name or left it free.
TEST(WatchTest, ARenamedFileIsFollowedUntilItsWriterWritesUnderTheName) {
  namespace fs = std::filesystem;
  for (const bool create : {false, true}) {
    SCOPED_TRACE(create ? "an empty file under the name" : "the name left free");
    WatchHarness h(0, {0, ""}, {0, "1"}, "app.log");
    h.files->setRenamedGraceForTest(std::chrono::seconds(0));
    const auto settle = [&] { h.settle(); };
    auto writer = std::make_unique<OpenWriter>(h.file("app.log"));
    h.rescan();
    writer->write("old 1\n");
    settle();
    fs::rename(h.file("app.log"), h.file("app.log.1"));
    if (create) {
      append(h.file("app.log"), "");
    }
    for (int quiet = 0; quiet < 3; ++quiet) {
      h.rescan();
      settle();  // the renamed file is read to its end and quiet past the grace
    }
    writer->write("old 2\n");  // the end the writer writes on its way out
    settle();
    writer = std::make_unique<OpenWriter>(h.file("app.log"));
    writer->write("new 1\n");
    h.rescan();
    settle();
    settle();
    EXPECT_THAT(h.takeTexts(), ElementsAre("old 1", "old 2", "new 1"));
    EXPECT_EQ(h.files->allFiles().size(), 1u) << "the renamed file is still followed";
  }
}

// A watch whose file filter takes the rotated names too ("app.log*") over a rotator's numbered
// chain ("rotate 4, create": app.log.4 deleted, .3 renamed to .4, .2 to .3, .1 to .2, app.log to
// .1, a new app.log), round after round, past the point where the oldest file goes. A renamed file
// is the same file and goes on where it was: every line arrives once, whether a pass sees the
// whole chain at once or each rename apart, and whether a poll comes first.
TEST(WatchTest, NumberedRotationUnderAFilterOfTheRotatedNamesReadsEachLineOnce) {
  namespace fs = std::filesystem;
  struct Row {
    const char* name;
    bool pass_after_each_rename;
    bool poll_after_each_rename;
    bool poll_before_the_pass;  // once the chain is done
  };
  const std::vector<Row> rows = {
      {"the chain seen by one pass", false, false, false},
      {"the chain seen by a poll, then a pass", false, false, true},
      {"a pass after each rename", true, false, false},
      {"a poll after each rename", false, true, false},
      {"a pass and a poll after each rename", true, true, false},
  };
  constexpr int kKept = 4;
  constexpr int kRounds = 7;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WatchHarness h(0, {0, ""}, {0, "1"}, "app.log*");
    const auto log = [&](int n) {
      return h.file(n == 0 ? "app.log" : "app.log." + std::to_string(n));
    };
    const auto look = [&] {
      if (row.pass_after_each_rename) {
        h.rescan();
      }
      if (row.poll_after_each_rename) {
        h.settle();
      }
    };
    auto writer = std::make_unique<OpenWriter>(log(0));
    h.rescan();
    std::vector<std::string> written;
    const auto write = [&](int round, int request) {
      written.push_back("2026-12-16T23:0" + std::to_string(round) + ":" +
                        std::to_string(10 + request) + ".417Z app[4242]: request " +
                        std::to_string(round * 100 + request) + " served in 12 ms");
      writer->write(written.back() + "\n");
    };
    for (int round = 1; round <= kRounds; ++round) {
      for (int request = 0; request < 20; ++request) {
        write(round, request);
      }
      h.settle();
      write(round, 20);  // written just before the rotation, read after it
      fs::remove(log(kKept));
      look();
      for (int n = kKept - 1; n >= 0; --n) {
        if (fs::exists(log(n))) {
          fs::rename(log(n), log(n + 1));
          look();
        }
      }
      write(round, 21);  // the writer's last line before it reopens its file
      writer = std::make_unique<OpenWriter>(log(0));
      look();
      if (row.poll_before_the_pass) {
        h.settle();
      }
      h.rescan();
      h.settle();
    }
    std::vector<std::string> received = h.takeTexts();
    std::map<std::string, int> copies;
    for (const std::string& line : received) {
      ++copies[line];
    }
    std::vector<std::string> not_once;
    for (const std::string& line : written) {
      if (copies[line] != 1) {
        not_once.push_back(line + " (" + std::to_string(copies[line]) + " copies)");
      }
    }
    EXPECT_THAT(not_once, IsEmpty());
    EXPECT_EQ(received.size(), written.size());
  }
}

// A new file seen by a pass, then moved out of reach before it was ever read (reading had
// stopped for a while): the bytes that cannot be read any more are named in a WARNING.
TEST(WatchTest, AFileGoneWithUnreadBytesIsLoggedAsAWarning) {
  namespace fs = std::filesystem;
  vexlo_test::LogCapture log;
  WatchHarness h(0, {0, ""}, {0, "1"}, "app.log");
  append(h.file("app.log"), "unread 1\nunread 2\n");
  h.rescan();
  fs::rename(h.file("app.log"), h.file("app.log.1"));  // renamed to keep its device
  fs::create_directories(h.file("a/b/c"));
  fs::rename(h.file("app.log.1"), h.file("a/b/c/app.log.1"));
  for (int i = 0; i < 3; ++i) {
    h.watch().poll();
  }
  h.rescan();
  h.watch().poll();
  bool warned = false;
  for (const auto& record : log.records()) {
    warned = warned || (record.severity == Vexlo::log::warning &&
                        record.message.find("app.log") != std::string::npos &&
                        record.message.find("18 bytes unread") != std::string::npos);
  }
  EXPECT_TRUE(warned) << "no WARNING names the 18 bytes lost";
}

// The process runs out of descriptors while a watch reads: a folder that cannot be listed is no
// empty folder, so no known file is dropped and read again from its start once descriptors are
// back; a file that cannot be opened meanwhile is logged once, with the reason.
TEST(WatchTest, RunningOutOfDescriptorsSendsNoLineTwice) {
  vexlo_test::LogCapture log;
  WatchHarness h(0, {0, ""}, {0, "1"}, "*.log");
  append(h.file("a.log"), "");
  append(h.file("b.log"), "");
  h.rescan();
  append(h.file("a.log"), "a 1\n");
  append(h.file("b.log"), "b 1\n");
  h.watch().poll();
  EXPECT_THAT(h.takeTexts(), testing::UnorderedElementsAre("a 1", "b 1"));
  append(h.file("c.log"), "");
  h.rescan();  // a new file, not opened yet
  append(h.file("a.log"), "a 2\n");
  append(h.file("c.log"), "c 1\n");  // it cannot be opened while descriptors are out

  {
    logaudit_test::DescriptorShortage shortage;
    ASSERT_TRUE(shortage.exhausted());
    for (int pass = 0; pass < 5; ++pass) {
      h.rescan();
      h.watch().poll();
    }
  }
  append(h.file("a.log"), "a 3\n");
  append(h.file("b.log"), "b 2\n");
  for (int pass = 0; pass < 3; ++pass) {
    h.rescan();
    h.watch().poll();
  }
  EXPECT_THAT(h.takeTexts(), testing::UnorderedElementsAre("a 2", "a 3", "b 2", "c 1"));
  int failed_opens = 0;
  for (const auto& record : log.records()) {
    if (record.message.find("Failed to open file") != std::string::npos) {
      ++failed_opens;
      EXPECT_THAT(record.message, testing::HasSubstr("Too many open files"));
    }
  }
  EXPECT_LE(failed_opens, 1) << "logged on every poll";
}

// Either byte order, as the file's mark tells; a read ending inside a character loses nothing.
TEST(WatchTest, Utf16JournalGivesUtf8Records) {
  struct Case {
    const char* name;
    std::string mark;
    std::string (*bytes)(const std::u16string&);
  };
  for (const Case& c : {Case{"LittleEndian", "\xFF\xFE", &utf16le},
                        Case{"BigEndian", "\xFE\xFF", &utf16be}}) {
    SCOPED_TRACE(c.name);
    WatchHarness h(0, {14, ""}, {0, "1"}, "*.xml");
    // A journal created after the watch: read from its first byte, byte-order mark included.
    const std::string first = c.mark + c.bytes(u"<JournalRec>Caf\u00e9 \u20ac5</JournalRec>\r\n"
                                               u"<JournalRec>\U0001F4B6</JournalRec>");
    append(h.file("ej.xml"), first.substr(0, first.size() - 27));
    h.rescan();
    h.watch().poll();
    append(h.file("ej.xml"), first.substr(first.size() - 27));
    h.watch().poll();
    append(h.file("ej.xml"), c.bytes(u"<JournalRec>two</JournalRec>"));
    h.watch().poll();
    EXPECT_THAT(h.takeTexts(), ElementsAre("<JournalRec>Caf\xC3\xA9 \xE2\x82\xAC"
                                           "5</JournalRec>",
                                           "<JournalRec>\xF0\x9F\x92\xB6</JournalRec>",
                                           "<JournalRec>two</JournalRec>"));
  }
}

// In UTF-16 the bytes of a line feed and a "#" occur inside other characters (U+0A15 U+0A23 is
// 15 0A 23 0A): no comment line is looked for there.
TEST(WatchTest, Utf16JournalTextThatHoldsTheBytesOfALineFeedAndAHashIsKept) {
  WatchHarness h(0, {14, ""}, {0, "1"}, "*.jrn");
  append(h.file("ej.jrn"), "");
  h.rescan();
  append(h.file("ej.jrn"),
         "\xFF\xFE" + utf16le(u"<JournalRec>\u0A15\u0A23\u0A15 20.00</JournalRec>\r\n"
                              u"<JournalRec>\u0A15#7</JournalRec>\r\n"
                              u"<JournalRec>CARD TAKEN</JournalRec>\r\n"));
  h.settle();
  EXPECT_THAT(h.takeTexts(),
              ElementsAre("<JournalRec>\xE0\xA8\x95\xE0\xA8\xA3\xE0\xA8\x95 20.00</JournalRec>",
                          "<JournalRec>\xE0\xA8\x95#7</JournalRec>",
                          "<JournalRec>CARD TAKEN</JournalRec>"));
}

// A journal that holds no whole byte-order mark yet when the watch meets it (made at the day's
// start and written later, or emptied by a copytruncate) is read in the encoding its mark tells
// once it is written.
TEST(WatchTest, AJournalWithoutItsMarkYetIsReadInTheEncodingTheMarkTells) {
  namespace fs = std::filesystem;
  const std::string mark = "\xFF\xFE";
  const std::string inserted = utf16le(u"<JournalRec>CARD INSERTED</JournalRec>\r\n");
  const std::string withdrawal = utf16le(u"<JournalRec>WITHDRAWAL 20.00</JournalRec>\r\n");
  struct Case {
    const char* name;
    std::string first;  // what the journal holds when the watch meets it
    bool copytruncate;  // then copied to ej.jrn.1 and emptied
    std::string later;
  };
  const Case cases[] = {
      {"CreatedEmpty", "", false, mark + inserted + withdrawal},
      {"MarkOnly", mark, false, inserted + withdrawal},
      {"HalfAMark", "\xFF", false, "\xFE" + inserted + withdrawal},
      {"CopiedAndTruncated", mark + inserted, true, mark + withdrawal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WatchHarness h(0, {14, ""}, {0, "1"}, "*.jrn");
    append(h.file("ej.jrn"), c.first);
    h.rescan();
    h.settle();
    if (c.copytruncate) {
      fs::copy_file(h.file("ej.jrn"), h.file("ej.jrn.1"));
      fs::resize_file(h.file("ej.jrn"), 0);
      h.settle();
    }
    append(h.file("ej.jrn"), c.later);
    h.settle();
    EXPECT_THAT(h.takeTexts(), ElementsAre("<JournalRec>CARD INSERTED</JournalRec>",
                                           "<JournalRec>WITHDRAWAL 20.00</JournalRec>"));
  }
}

TEST(WatchTest, MissingSingleFileIsReportedAsAnError) {
  vexlo_test::TempDir dir;
  auto directive = std::make_shared<WatchDirective>();
  directive->set(0, {0, ""}, {0, "1"}, {0, "1"}, (dir.path() / "absent.log").string(), "");
  auto files = std::make_shared<LogAudit::WatchFiles>();
  files->setDirective(directive);
  auto watch = std::make_shared<LogAudit::Watch>(
      files, [](const std::shared_ptr<LogAudit::WatchMatch>&) { return true; }, 16384, true);
  ASSERT_TRUE(watch->setup(directive));
  watch->getObserver()->rescan();
  EXPECT_THAT(watch->getErrorsText(), testing::HasSubstr("absent.log: "));
  watch->close();
}

}  // namespace

namespace {

// An event of the log-file module, as the driver makes them.
std::shared_ptr<LogAudit::Event> lineEvent() {
  return std::make_shared<LogAudit::Event>("Generic", "/app.log", "line",
                                           LogAudit::Event::Criticalities{}, "host");
}

// One watched file, empty, and its record of the events handed over from it.
class WatchPathTest : public testing::Test {
 protected:
  static Vexlo::FileSystemEntry entryIn(const vexlo_test::TempDir& dir) {
    append(dir.path() / "app.log", "");
    Vexlo::FileSystemEntry entry;
    entry.path = dir.path() / "app.log";
    return entry;
  }

  vexlo_test::TempDir dir;
  LogAudit::WatchPath file{entryIn(dir)};
};

}  // namespace

TEST_F(WatchPathTest, DeliveredEventsLeaveTheUnsentListAsReadingGoesOn) {
  std::vector<std::weak_ptr<LogAudit::Event>> handed;
  // A thousand reads of ten lines each; delivery keeps up, so at most one read's events wait.
  for (int read = 0; read < 1000; ++read) {
    for (int line = 0; line < 10; ++line) {
      const auto event = lineEvent();
      file.addUnsent(event);
      event->setSent();
      handed.push_back(event);
    }
    file.position += 50;
  }
  EXPECT_LE(file.unsent.size(), 1u);
  EXPECT_EQ(file.deliveredPosition().first, 50000u);
}

TEST_F(WatchPathTest, StoredPositionStopsBeforeTheReadOfTheFirstUndeliveredEvent) {
  std::vector<std::shared_ptr<LogAudit::Event>> events;
  for (int read = 0; read < 3; ++read) {
    file.carried = "tail" + std::to_string(read);
    for (int line = 0; line < 2; ++line) {
      events.push_back(lineEvent());
      file.addUnsent(events.back());
    }
    file.position += 100;
  }
  file.carried.clear();
  events[0]->setSent();
  events[1]->setSent();
  events[3]->setSent();  // of the second read only the later event arrived
  EXPECT_EQ(file.deliveredPosition(), std::make_pair(std::uint64_t{100}, std::string("tail1")));
  events[2]->setSent();
  events[4]->setSent();
  events[5].reset();  // left memory unsent: given up, nothing waits for it
  EXPECT_EQ(file.deliveredPosition(), std::make_pair(std::uint64_t{300}, std::string()));
}

// A destination holds the first line back for a long outage while every later one is let go
// (written to a cache file): what the file's record keeps for it stays small, however many reads
// pass, and the stored position moves on once the first line goes.
TEST_F(WatchPathTest, AnOutageBehindTheOldestHeldLineKeepsTheRecordSmall) {
  const auto held = lineEvent();
  file.addUnsent(held);
  std::vector<std::weak_ptr<LogAudit::Event>> later;
  for (int read = 0; read < 5000; ++read) {
    for (int line = read == 0 ? 1 : 0; line < 10; ++line) {
      auto event = lineEvent();
      file.addUnsent(event);
      later.push_back(event);
    }  // let go: they left memory
    file.position += 500;
  }
  EXPECT_LE(file.unsent.size(), 256u) << "one group per read while the oldest line is held";
  EXPECT_EQ(file.deliveredPosition().first, 0u);
  held->setSent();
  EXPECT_EQ(file.deliveredPosition().first, 2500000u);
  EXPECT_TRUE(file.unsent.empty());
}
