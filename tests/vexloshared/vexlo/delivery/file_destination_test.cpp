#include "vexlo/delivery/file_destination.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "delivery_test_support.h"
#include "support/log_capture.h"
#include "support/scoped_time_zone.h"
#include "support/temp_state_root.h"
#include "vexlo/delivery/delivery_timer.h"
#include "vexlo/delivery/destination_worker.h"
#include "vexlo/events/destination_settings.h"
#include "vexlo/events/event_cache.h"
#include "vexlo/events/queue.h"
#include "vexlo/foundation/common.h"

namespace {

namespace fs = std::filesystem;
using Vexlo::FileDestination;
using Vexlo::FileDestinationState;
using vexlo_test::drain;
using vexlo_test::ManualDeliveryClock;
using vexlo_test::runUntil;

// ManualDeliveryClock's instant, 2026-01-01T00:00:00Z, as the file names show it in UTC.
constexpr const char* kToday = "20260101";
constexpr std::uint64_t kMegabyte = 1048576;

Vexlo::FileDestinationSettings fileSettings(const fs::path& path, std::int32_t megabytes = 1,
                                            bool utc = true) {
  Vexlo::FileDestinationSettings settings;
  settings.path = Vexlo::toWideString(path.string());
  settings.useUtc = utc;
  settings.maxFileSizeMb = megabytes;
  return settings;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Sends one text once the destination takes events; the transfer's outcome.
boost::system::error_code sendOne(boost::asio::io_context& io, FileDestination& destination,
                                  const std::string& text) {
  EXPECT_TRUE(runUntil(io, [&] { return destination.isAvailable(); }))
      << destination.getStatusText();
  bool done = false;
  boost::system::error_code result;
  destination.send(text, [&](const boost::system::error_code& error) {
    result = error;
    done = true;
  });
  EXPECT_TRUE(runUntil(io, [&] { return done; }));
  drain(io);  // a rotation the send posted runs now
  return result;
}

int countLines(const vexlo_test::LogCapture& log, const std::string& text) {
  int count = 0;
  for (const auto& record : log.records()) {
    count += record.message.find(text) != std::string::npos ? 1 : 0;
  }
  return count;
}

TEST(FileDestinationTest, MakesFileNamesAsThePathSplits) {
  struct Case {
    const char* path;
    const char* expected;
  };
  const Case cases[] = {
      {"/logs/events.log", "/logs/events_1.log"},
      {"/logs/events_20240131.log", "/logs/events_20240131_1.log"},
      {"/logs/a.b.txt", "/logs/a.b_1.txt"},
      {"/logs/noextension", "/logs/noextension_1"},
      {"/logs/.hidden", "/logs/.hidden_1"},
      {"/lo.gs/ev(ents.log", "/lo.gs/ev(ents_1.log"},
      {"/journaux/événements.log", "/journaux/événements_1.log"},
      {"relative.log", "relative_1.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(FileDestination::makeFileName(c.path, "1"), c.expected);
  }
}

TEST(FileDestinationTest, StateTextsAndSpans) {
  struct Case {
    std::int32_t state;
    const char* status;
    const char* html;
  };
  const Case cases[] = {
      {0, "Initial", "<span class='informational'>Initial</span>"},
      {2, "Opened", "<span class='success'>Opened</span>"},
      {3, "Open Failed", "<span class='error'>Open Failed</span>"},
      {5, "Size Rotation", "<span class='success'>Size Rotation</span>"},
      {7, "Write Failed", "<span class='error'>Write Failed</span>"},
      {8, "Closed", "<span class='error'>Closed</span>"},
      {9, "", "<span class=''></span>"},
      {-1, "", "<span class=''></span>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    EXPECT_EQ(Vexlo::fileStateStatusText(c.state), c.status);
    EXPECT_EQ(Vexlo::fileStateHtml(c.state), c.html);
  }
}

TEST(FileDestinationTest, WritesDatedFileWithCarriageReturnLineFeedsUnderUtf8Path) {
  ManualDeliveryClock clock;
  vexlo_test::TempDir dir;
  const fs::path folder = dir.path() / "journal d'été <1>";
  fs::create_directory(folder);
  fs::path configured = folder / "events.log";
  boost::asio::io_context io;
  FileDestination destination(io, fileSettings(configured));
  EXPECT_FALSE(destination.isAvailable());
  ASSERT_TRUE(runUntil(io, [&] { return destination.isAvailable(); }));
  EXPECT_EQ(destination.getStatusText(), configured.string() + ":Opened:Available:1");
  EXPECT_EQ(destination.getStatusHtml(), "<span class='success'>Opened</span>");
  const std::string display = destination.getDisplayName();
  EXPECT_NE(display.find(std::string("events_") + kToday + ".log"), std::string::npos);
  EXPECT_EQ(display.find_first_of("'<>"), std::string::npos) << display;

  EXPECT_FALSE(sendOne(io, destination, "first\tline\n"));
  EXPECT_FALSE(sendOne(io, destination, "second\n"));
  EXPECT_EQ(readFile(folder / (std::string("events_") + kToday + ".log")),
            "first\tline\r\nsecond\r\n");
  EXPECT_EQ(destination.getStatistics().getReadingCount(), 2u);
}

TEST(FileDestinationTest, DatesTheFileInUtcOrLocalTime) {
  struct Case {
    bool utc;
    const char* zone;
    const char* date;
  };
  // 2025-12-31T20:00:00Z: still the 31st in UTC and five hours west, already the 1st at UTC+11.
  const Case cases[] = {
      {true, "<+11>-11", "20251231"},
      {false, "<+11>-11", "20260101"},
      {false, "<-05>5", "20251231"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + (c.utc ? " utc" : " local"));
    vexlo_test::ScopedTimeZone zone(c.zone);
    ManualDeliveryClock clock;
    clock.advance(std::chrono::hours(-4));
    vexlo_test::TempDir dir;
    boost::asio::io_context io;
    FileDestination destination(io, fileSettings(dir.path() / "e.log", 1, c.utc));
    EXPECT_FALSE(sendOne(io, destination, "x\n"));
    EXPECT_TRUE(fs::exists(dir.path() / (std::string("e_") + c.date + ".log")));
  }
}

// Existing files of today (numbered _1 and _7, and one whose number is not a number), a file of
// another day, then a size rotation: it takes _8. A file another program makes under the next
// number meanwhile is skipped, never replaced. The stems include characters that mean something
// in a regular expression.
TEST(FileDestinationTest, SizeRotationContinuesNumberingAndNeverOverwrites) {
  for (const std::string stem : {"events", "ev(ents", "a.b", "x[1]+"}) {
    SCOPED_TRACE(stem);
    ManualDeliveryClock clock;
    vexlo_test::TempDir dir;
    const auto named = [&](const std::string& suffix) {
      return dir.path() / (stem + "_" + kToday + suffix + ".log");
    };
    writeFile(named("_1"), "one\r\n");
    writeFile(named("_7"), "seven\r\n");
    writeFile(named("_x"), "x\r\n");
    writeFile(dir.path() / (stem + "_20251231_30.log"), "other day\r\n");

    boost::asio::io_context io;
    FileDestination destination(io, fileSettings(dir.path() / (stem + ".log")));
    const std::string event(999, 'e');  // 1,000 bytes with its line feed, 1,001 in the file
    int sent = 0;
    while (!fs::exists(named("_8")) && sent < 2000) {
      ASSERT_FALSE(sendOne(io, destination, event + "\n"));
      ++sent;
    }
    ASSERT_TRUE(fs::exists(named("_8")));
    // Moved as soon as one more event of the same length would pass 1 MB, not earlier.
    const std::uint64_t size = fs::file_size(named("_8"));
    EXPECT_EQ(size, static_cast<std::uint64_t>(sent) * 1001);
    EXPECT_GT(size + 1000, kMegabyte);
    EXPECT_LE(size - 1001 + 1000, kMegabyte);
    EXPECT_FALSE(fs::exists(named("")) && fs::file_size(named("")) > 0);

    writeFile(named("_9"), "not ours\r\n");
    for (int n = 0; n < sent; ++n) {
      ASSERT_FALSE(sendOne(io, destination, event + "\n"));
    }
    EXPECT_EQ(readFile(named("_9")), "not ours\r\n");
    EXPECT_EQ(fs::file_size(named("_10")), size);
    EXPECT_EQ(readFile(named("_1")), "one\r\n");
    EXPECT_EQ(readFile(named("_7")), "seven\r\n");
    EXPECT_EQ(readFile(named("_x")), "x\r\n");
    EXPECT_EQ(readFile(dir.path() / (stem + "_20251231_30.log")), "other day\r\n");
  }
}

TEST(FileDestinationTest, DateChangeNumbersTheLastFileOnlyAfterSizeRotations) {
  ManualDeliveryClock clock;
  vexlo_test::TempDir dir;
  boost::asio::io_context io;
  const auto file = [&](const std::string& name) { return readFile(dir.path() / name); };
  const std::string third(400 * 1024, 't');  // three of them pass the limit of 1 MB

  // A size limit of 0: every event fills its file.
  FileDestination rotating(io, fileSettings(dir.path() / "r.log", 0));
  EXPECT_FALSE(sendOne(io, rotating, "a\n"));
  EXPECT_FALSE(sendOne(io, rotating, "b\n"));
  FileDestination sized(io, fileSettings(dir.path() / "s.log", 1));
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(sendOne(io, sized, third));
  }
  FileDestination daily(io, fileSettings(dir.path() / "d.log", 1));
  EXPECT_FALSE(sendOne(io, daily, "x\n"));

  // The first event after midnight (a nightly scan's first change, or the morning's first line
  // hours later) goes into the file of its own date, not into the day before's.
  clock.advance(std::chrono::hours(24));
  EXPECT_FALSE(sendOne(io, rotating, "c\n"));
  EXPECT_FALSE(sendOne(io, rotating, "d\n"));
  EXPECT_FALSE(sendOne(io, sized, "u\n"));
  EXPECT_FALSE(sendOne(io, daily, "y\n"));
  EXPECT_FALSE(sendOne(io, daily, "z\n"));

  EXPECT_EQ(file("r_20260101_1.log"), "a\r\n");
  EXPECT_EQ(file("r_20260101_2.log"), "b\r\n");
  // The file the last size rotation opened took no event that day: it gets no number.
  EXPECT_FALSE(fs::exists(dir.path() / "r_20260101_3.log"));
  EXPECT_EQ(file("r_20260101.log"), "");
  EXPECT_EQ(file("r_20260102_1.log"), "c\r\n");
  EXPECT_EQ(file("r_20260102_2.log"), "d\r\n");
  EXPECT_EQ(file("s_20260101_1.log"), third + third);
  EXPECT_EQ(file("s_20260101_2.log"), third);
  EXPECT_EQ(file("s_20260102.log"), "u\r\n");
  EXPECT_EQ(file("d_20260101.log"), "x\r\n");
  EXPECT_EQ(file("d_20260102.log"), "y\r\nz\r\n");
  // Setting the clock back never starts a new period.
  clock.advance(std::chrono::hours(-48));
  EXPECT_FALSE(sendOne(io, daily, "back\n"));
  EXPECT_EQ(file("d_20260102.log"), "y\r\nz\r\nback\r\n");
}

// A clock set back past midnight (a wrong time corrected by hand or by a time server) and a file
// opened meanwhile, by a size rotation or after a failed write: that file bears the clock's
// date, and the clock's next midnight starts the next day's file, rather than the new day's
// events going on into the day before's file, which the next date change would number as a file
// of the new day.
TEST(FileDestinationTest, AFileOpenedAfterTheClockWasSetBackEndsAtTheClocksNextMidnight) {
  ManualDeliveryClock clock;
  vexlo_test::TempDir dir;
  boost::asio::io_context io;
  const auto file = [&](const std::string& name) { return readFile(dir.path() / name); };
  const std::string third(400 * 1024, 't');  // three of them pass the limit of 1 MB

  FileDestination destination(io, fileSettings(dir.path() / "s.log", 1));
  EXPECT_FALSE(sendOne(io, destination, "day one\n"));
  clock.advance(std::chrono::hours(24));
  EXPECT_FALSE(sendOne(io, destination, "day two\n"));
  clock.advance(std::chrono::hours(-3));  // 2026-01-01 21:00
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(sendOne(io, destination, third));  // the second one rotates the file
  }
  EXPECT_FALSE(sendOne(io, destination, "after the rotation\n"));
  clock.advance(std::chrono::hours(4));  // 2026-01-02 01:00 again
  EXPECT_FALSE(sendOne(io, destination, "an hour later\n"));
  clock.advance(std::chrono::hours(24));
  EXPECT_FALSE(sendOne(io, destination, "day three\n"));

  EXPECT_EQ(file("s_20260101.log"), "day one\r\n" + third + "after the rotation\r\n");
  EXPECT_EQ(file("s_20260102_1.log"), "day two\r\n" + third + third);
  EXPECT_EQ(file("s_20260102.log"), "an hour later\r\n");
  EXPECT_EQ(file("s_20260103.log"), "day three\r\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 4);
}

// Queue, worker and file destination on a loop the test runs; events numbered from 1.
struct FilePipeline {
  explicit FilePipeline(const Vexlo::FileDestinationSettings& file) {
    Vexlo::DestinationSettings settings;
    settings.kind = 0;
    settings.file = file;
    queue =
        std::make_shared<Vexlo::Queue>(std::make_shared<Vexlo::EventCache>(1), 1, 100000, settings);
    queue->setStatusCallback([this](const std::shared_ptr<Vexlo::Event>&,
                                    const std::shared_ptr<Vexlo::Queue>&,
                                    Vexlo::EventStatus status) {
      delivered += status == Vexlo::EventStatus::Delivered ? 1 : 0;
    });
    destination = std::make_shared<FileDestination>(io, file);
    worker = std::make_shared<Vexlo::DestinationWorker>(
        io, queue, destination, [](const std::shared_ptr<Vexlo::Event>&) {});
    worker->start();
  }
  ~FilePipeline() { worker->stop(); }

  boost::asio::io_context io;
  std::shared_ptr<Vexlo::Queue> queue;
  std::shared_ptr<FileDestination> destination;
  std::shared_ptr<Vexlo::DestinationWorker> worker;
  std::uint64_t delivered = 0;
};

std::string numberedText(std::uint64_t first, std::uint64_t count) {
  std::string text;
  for (std::uint64_t n = first; n < first + count; ++n) {
    text += std::to_string(n) + "\r\n";
  }
  return text;
}

TEST(FileDestinationTest, MissingFolderWarnsEverySecondThenDeliversEverything) {
  ManualDeliveryClock clock;
  vexlo_test::LogCapture log;
  Vexlo::log::setLevels("9");
  vexlo_test::TempDir dir;
  const fs::path folder = dir.path() / "later";
  FilePipeline pipeline(fileSettings(folder / "events.log"));
  for (std::uint64_t n = 1; n <= 5; ++n) {
    ASSERT_TRUE(vexlo_test::pushNumbered(*pipeline.queue, n));
  }
  const std::string warning = "DM: OPEN_FAILED => " + (folder / "events_").string() + kToday +
                              ".log : Error code: " + std::to_string(ENOENT);
  drain(pipeline.io);
  EXPECT_EQ(countLines(log, warning), 1);
  EXPECT_EQ(pipeline.destination->getStatusText(),
            (folder / "events.log").string() + ":Open Failed:Available:0");
  EXPECT_EQ(pipeline.destination->getLastError(), ENOENT);
  for (int second = 2; second <= 4; ++second) {
    clock.advance(std::chrono::seconds(1));
    drain(pipeline.io);
    EXPECT_EQ(countLines(log, warning), second);
  }
  EXPECT_EQ(pipeline.delivered, 0u);

  fs::create_directory(folder);
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(runUntil(pipeline.io, [&] { return pipeline.delivered == 5; }));
  EXPECT_EQ(countLines(log, warning), 4);
  EXPECT_EQ(readFile(folder / (std::string("events_") + kToday + ".log")), numberedText(1, 5));
  Vexlo::log::resetLevelsForTest();
}

// The file refuses a write (past the process's file-size limit), at its first byte or part-way:
// the worker keeps the event, the file is reopened a second later, and the event is written whole
// once the file takes it again, with no part of it left before.
TEST(FileDestinationTest, FailedWriteReopensAndWritesTheEventAgain) {
  for (const rlim_t limit_bytes : {10, 12}) {
    SCOPED_TRACE(limit_bytes);
    ManualDeliveryClock clock;
    vexlo_test::LogCapture log;
    Vexlo::log::setLevels("9");
    vexlo_test::TempDir dir;
    boost::asio::io_context io;
    FileDestination destination(io, fileSettings(dir.path() / "events.log"));
    const fs::path file = dir.path() / (std::string("events_") + kToday + ".log");
    ASSERT_FALSE(sendOne(io, destination, "12345678\n"));  // 10 bytes in the file

    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    ::getrlimit(RLIMIT_FSIZE, &old_limit);
    rlimit limit = old_limit;
    limit.rlim_cur = limit_bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const boost::system::error_code failed = sendOne(io, destination, "abc\n");
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);

    EXPECT_EQ(failed, boost::system::errc::make_error_code(boost::system::errc::io_error));
    EXPECT_EQ(destination.getLastError(), EFBIG);
    EXPECT_EQ(countLines(log, "DM: WRITE_FAILED => " + file.string() +
                                  " : Error code: " + std::to_string(EFBIG)),
              1);
    EXPECT_EQ(readFile(file), "12345678\r\n");
    drain(io);
    EXPECT_FALSE(destination.isAvailable());
    clock.advance(std::chrono::seconds(1));
    EXPECT_FALSE(sendOne(io, destination, "abc\n"));
    EXPECT_EQ(readFile(file), "12345678\r\nabc\r\n");
    Vexlo::log::resetLevelsForTest();
  }
}

// A FIFO under the dated name, read by something or not: the destination never writes to it nor
// waits for a reader; it logs an ERROR naming it and writes the events under the next number.
TEST(FileDestinationTest, AFifoUnderTheDatedNameIsPassedOverWithAnError) {
  for (const bool read : {false, true}) {
    SCOPED_TRACE(read ? "with a reader" : "without a reader");
    ManualDeliveryClock clock;
    vexlo_test::LogCapture log;
    vexlo_test::TempDir dir;
    const fs::path fifo = dir.path() / (std::string("events_") + kToday + ".log");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = read ? ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK) : -1;
    {
      FilePipeline pipeline(fileSettings(dir.path() / "events.log"));
      for (std::uint64_t n = 1; n <= 3; ++n) {
        ASSERT_TRUE(vexlo_test::pushNumbered(*pipeline.queue, n));
      }
      ASSERT_TRUE(runUntil(pipeline.io, [&] { return pipeline.delivered == 3; }));
    }
    EXPECT_EQ(readFile(dir.path() / (std::string("events_") + kToday + "_1.log")),
              numberedText(1, 3));
    EXPECT_GE(countLines(log, "FileDestination : " + fifo.string() + " is not a regular file"), 1);
    if (reader >= 0) {
      char byte = 0;
      EXPECT_LE(::read(reader, &byte, 1), 0) << "something was written to the FIFO";
      ::close(reader);
    }
  }
}

// Whether a file holds `expected`; says only the sizes and where they part, as the texts are long.
testing::AssertionResult holds(const fs::path& path, const std::string& expected) {
  const std::string actual = fs::exists(path) ? readFile(path) : std::string("<missing>");
  if (actual == expected) {
    return testing::AssertionSuccess();
  }
  const auto parted = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
  const auto at = static_cast<std::size_t>(parted.first - actual.begin());
  return testing::AssertionFailure()
         << path.filename() << " holds " << actual.size() << " bytes, " << expected.size()
         << " expected; they part at byte " << at << ": \"" << actual.substr(at, 20) << "\"";
}

// Whoever may write to a group-writable log folder can put a symbolic link under the day's file
// name (the names are known in advance), before the open or in place of the open file: the agent,
// running as root, never appends through it to the file it leads to. The open fails with an ERROR
// saying why, is retried each second as any failed open, and the events wait for the link to go.
// The folder itself may be a link.
TEST(FileDestinationTest, ASymbolicLinkUnderTheFileNameIsNeverWrittenThrough) {
  struct Case {
    const char* name;
    bool while_open;  // else there before the first open
  };
  for (const Case& c :
       {Case{"planted before the open", false}, Case{"put in place of the open file", true}}) {
    SCOPED_TRACE(c.name);
    ManualDeliveryClock clock;
    vexlo_test::LogCapture log;
    vexlo_test::TempDir dir;
    fs::create_directory(dir.path() / "var-log-vexlo");
    const fs::path folder = dir.path() / "logs";
    fs::create_directory_symlink(dir.path() / "var-log-vexlo", folder);
    const fs::path victim = dir.path() / "shadow";
    writeFile(victim, "root:*:20000:0:99999:7:::\n");
    const fs::path dated = folder / (std::string("events_") + kToday + ".log");
    if (!c.while_open) {
      fs::create_symlink(victim, dated);
    }
    FilePipeline pipeline(fileSettings(folder / "events.log"));
    std::uint64_t delivered = 0;
    if (c.while_open) {
      ASSERT_TRUE(vexlo_test::pushNumbered(*pipeline.queue, ++delivered));
      ASSERT_TRUE(runUntil(pipeline.io, [&] { return pipeline.delivered == delivered; }));
      fs::remove(dated);
      fs::create_symlink(victim, dated);
    }
    ASSERT_TRUE(vexlo_test::pushNumbered(*pipeline.queue, delivered + 1));
    for (int second = 0; second < 3; ++second) {
      drain(pipeline.io);
      clock.advance(std::chrono::seconds(1));
    }
    EXPECT_EQ(readFile(victim), "root:*:20000:0:99999:7:::\n");
    EXPECT_EQ(pipeline.delivered, delivered);
    EXPECT_EQ(pipeline.destination->getLastError(), ELOOP);
    EXPECT_EQ(countLines(log, "FileDestination : " + dated.string() + " is a symbolic link"), 1);

    fs::remove(dated);
    clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(runUntil(pipeline.io, [&] { return pipeline.delivered == delivered + 1; }));
    EXPECT_TRUE(holds(dated, numberedText(delivered + 1, 1)));
  }
}

// The day's file deleted (a clean-up job, an administrator) or renamed (a rotation of another
// program) under the running agent: the events after it go to a new file of the dated name, none
// into the unreachable or renamed file, with one WARNING. A folder deleted with its file holds
// the events until the folder is there again.
TEST(FileDestinationTest, AFileDeletedOrRenamedWhileOpenIsFollowedByANewFileOfItsName) {
  struct Case {
    const char* name;
    bool rename;       // else deleted
    bool with_folder;  // the folder goes too, and comes back a few seconds later
  };
  const std::vector<Case> cases = {
      {"deleted", false, false}, {"renamed", true, false}, {"deleted with its folder", false, true}};
  constexpr std::uint64_t kEach = 2000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualDeliveryClock clock;
    vexlo_test::LogCapture log;
    vexlo_test::TempDir dir;
    const fs::path folder = dir.path() / "out";
    fs::create_directory(folder);
    const fs::path dated = folder / (std::string("events_") + kToday + ".log");
    const fs::path rotated = folder / (std::string("events_") + kToday + ".log.1");
    FilePipeline pipeline(fileSettings(folder / "events.log", 10));
    for (std::uint64_t n = 1; n <= kEach; ++n) {
      ASSERT_TRUE(vexlo_test::pushNumbered(*pipeline.queue, n));
    }
    ASSERT_TRUE(runUntil(pipeline.io, [&] { return pipeline.delivered == kEach; }));
    if (c.rename) {
      fs::rename(dated, rotated);
    } else if (c.with_folder) {
      fs::remove_all(folder);
    } else {
      fs::remove(dated);
    }
    for (std::uint64_t n = kEach + 1; n <= 2 * kEach; ++n) {
      ASSERT_TRUE(vexlo_test::pushNumbered(*pipeline.queue, n));
    }
    if (c.with_folder) {
      for (int second = 0; second < 3; ++second) {
        drain(pipeline.io);
        clock.advance(std::chrono::seconds(1));
      }
      EXPECT_EQ(pipeline.delivered, kEach);
      fs::create_directory(folder);
      clock.advance(std::chrono::seconds(1));
    }
    ASSERT_TRUE(runUntil(pipeline.io, [&] { return pipeline.delivered == 2 * kEach; }));
    EXPECT_TRUE(holds(dated, numberedText(kEach + 1, kEach)));
    if (c.rename) {
      EXPECT_TRUE(holds(rotated, numberedText(1, kEach)));
    }
    EXPECT_EQ(countLines(log, "FileDestination : " + dated.string() +
                                  " was deleted or renamed while open; writing to a new file"),
              1);
  }
}

// A disk that stays full opens the file and refuses every write: the event is tried again once
// a second, one WARNING each time, not as fast as the delivery thread runs; once there is room
// every event is written once, in order.
TEST(FileDestinationTest, AWriteRefusedOverAndOverIsTriedOnceASecond) {
  ManualDeliveryClock clock;
  vexlo_test::LogCapture log;
  vexlo_test::TempDir dir;
  const fs::path file = dir.path() / (std::string("events_") + kToday + ".log");
  FilePipeline pipeline(fileSettings(dir.path() / "events.log"));
  ASSERT_TRUE(vexlo_test::pushNumbered(*pipeline.queue, 1));
  ASSERT_TRUE(runUntil(pipeline.io, [&] { return pipeline.delivered == 1; }));
  for (std::uint64_t n = 2; n <= 1000; ++n) {
    ASSERT_TRUE(vexlo_test::pushNumbered(*pipeline.queue, n));
  }
  const std::string warning =
      "DM: WRITE_FAILED => " + file.string() + " : Error code: " + std::to_string(EFBIG);

  // No byte more fits in the file: every write fails as on a full disk.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  rlimit limit = old_limit;
  limit.rlim_cur = fs::file_size(file);
  ::setrlimit(RLIMIT_FSIZE, &limit);
  std::vector<int> warnings;
  for (int second = 0; second < 3; ++second) {
    // What is due runs, for a bounded number of turns: a retry that never waits would run them
    // all. A timer due now makes the loop look at the timers of the manual clock.
    pipeline.io.restart();
    Vexlo::DeliveryTimer nudge(pipeline.io);
    nudge.expires_at(Vexlo::DeliveryTimerClock::now());
    bool nudged = false;
    nudge.async_wait([&nudged](const boost::system::error_code&) { nudged = true; });
    for (int turn = 0; turn < 20000 && (pipeline.io.poll_one() != 0 || !nudged); ++turn) {
    }
    warnings.push_back(countLines(log, warning));
    clock.advance(std::chrono::seconds(1));
  }
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(warnings, (std::vector<int>{1, 2, 3}));

  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(runUntil(pipeline.io, [&] { return pipeline.delivered == 1000; }));
  EXPECT_TRUE(holds(file, numberedText(1, 1000)));
}

// A dated name at the file system's limit of 255 bytes leaves no room for a rotation's number:
// the rename fails, and is tried again a minute later, not at every event, with the number it
// would have taken given back. Every event is written once, in order.
TEST(FileDestinationTest, ARefusedRotationIsTriedAgainAMinuteLater) {
  ManualDeliveryClock clock;
  vexlo_test::LogCapture log;
  vexlo_test::TempDir dir;
  const std::string stem(242, 'n');  // with "_20260101.log", 255 bytes
  const fs::path dated = dir.path() / (stem + "_" + kToday + ".log");
  FilePipeline pipeline(fileSettings(dir.path() / (stem + ".log"), 1));
  const std::string refused = "FileDestination : cannot rename " + dated.string() + " to " +
                              (dir.path() / (stem + "_" + kToday + "_1.log")).string() +
                              " : File name too long";
  const std::string padding(1000, '.');
  std::uint64_t pushed = 0;
  const auto deliver = [&](std::uint64_t count) {
    for (std::uint64_t n = 0; n < count; ++n) {
      ASSERT_TRUE(vexlo_test::pushNumbered(*pipeline.queue, ++pushed, false, padding));
    }
    ASSERT_TRUE(runUntil(pipeline.io, [&] { return pipeline.delivered == pushed; }));
    drain(pipeline.io);
  };
  deliver(3000);  // about 3 MB into a file of 1 MB
  EXPECT_EQ(countLines(log, refused), 1);
  clock.advance(std::chrono::seconds(59));
  deliver(10);
  EXPECT_EQ(countLines(log, refused), 1);
  clock.advance(std::chrono::seconds(1));
  deliver(10);
  EXPECT_EQ(countLines(log, refused), 2);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  std::istringstream lines(readFile(dated));
  std::string line;
  std::uint64_t expected = 1;
  while (std::getline(lines, line)) {
    ASSERT_EQ(line, std::to_string(expected) + padding + "\r");
    ++expected;
  }
  EXPECT_EQ(expected, pushed + 1);
}

TEST(FileDestinationTest, MillionNumberedEventsAcrossRotationsEachOnceInOrder) {
  ManualDeliveryClock clock;
  vexlo_test::TempDir dir;
  FilePipeline pipeline(fileSettings(dir.path() / "run.log"));
  constexpr std::uint64_t kEvents = 1000000;
  constexpr std::uint64_t kChunk = 50000;  // within the queue's capacity
  const std::string padding(24, '.');
  for (std::uint64_t first = 1; first <= kEvents; first += kChunk) {
    for (std::uint64_t n = first; n < first + kChunk; ++n) {
      ASSERT_TRUE(vexlo_test::pushNumbered(*pipeline.queue, n, false, padding));
    }
    ASSERT_TRUE(runUntil(pipeline.io, [&] { return pipeline.delivered == first + kChunk - 1; }));
  }
  drain(pipeline.io);

  // The rotated files in their numbers' order, then the current one.
  std::vector<fs::path> files;
  for (int number = 1; fs::exists(
           dir.path() / ("run_" + std::string(kToday) + "_" + std::to_string(number) + ".log"));
       ++number) {
    files.push_back(dir.path() /
                    ("run_" + std::string(kToday) + "_" + std::to_string(number) + ".log"));
  }
  files.push_back(dir.path() / ("run_" + std::string(kToday) + ".log"));
  ASSERT_GE(files.size(), 4u);
  EXPECT_EQ(static_cast<std::size_t>(
                std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator())),
            files.size());

  std::uint64_t expected = 1;
  for (const fs::path& path : files) {
    SCOPED_TRACE(path.string());
    std::istringstream lines(readFile(path));
    std::string line;
    while (std::getline(lines, line)) {
      ASSERT_EQ(line, std::to_string(expected) + padding + "\r");
      ++expected;
    }
  }
  EXPECT_EQ(expected, kEvents + 1);
}

}  // namespace
