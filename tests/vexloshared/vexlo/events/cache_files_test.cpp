#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <future>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "oslayer/state/state_dir.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/temp_state_root.h"
#include "test_event.h"
#include "vexlo/events/event.h"
#include "vexlo/events/event_cache.h"
#include "vexlo/events/heartbeat_event.h"
#include "vexlo/events/queue_group.h"
#include "vexlo/foundation/common.h"

namespace Vexlo {
namespace {

namespace fs = std::filesystem;
using vexlo_test::drainTexts;
using vexlo_test::textEvent;

constexpr const char* kPrefix = "VexloWEC_";

DestinationSettings collector(std::uint16_t port, std::uint32_t rate_limit = 0) {
  DestinationSettings settings;
  settings.network.host = "collector";
  settings.network.port = port;
  settings.rateLimits.enabled = rate_limit > 0;
  return settings;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

class CacheFilesTest : public testing::Test {
protected:
  void SetUp() override { ASSERT_FALSE(oslayer::state::ensureDirectory(dir_)); }

  // A registry as the service builds it at start: one group of the given destinations.
  std::unique_ptr<EventCache> startRegistry(const std::vector<DestinationSettings>& destinations,
                                            std::size_t capacity = 10) {
    auto registry = std::make_unique<EventCache>(kRefuseWhenFull);
    registry->updateQueues(group_, capacity, destinations);
    return registry;
  }

  void load(EventCache& registry) {
    registry.loadCaches(dir_, kPrefix, "agenthost", "VexloWEC", "5.8.1");
  }

  QueuePtr queueOf(EventCache& registry, const DestinationSettings& settings) {
    return registry.getQueues().at(settings.getId()).queue;
  }

  fs::path cacheFile(const DestinationSettings& settings) {
    return dir_ / (std::string(kPrefix) + settings.getCacheId() + ".cache");
  }

  vexlo_test::TempStateRoot root_;
  fs::path dir_ = oslayer::state::cacheDir();
  QueueGroup group_;
};

TEST_F(CacheFilesTest, UnsentEventsComeBackAfterARestart) {
  auto registry = startRegistry({collector(1), collector(2)});
  std::vector<std::shared_ptr<Event>> events{textEvent("first|with a bar"),
                                             textEvent("second\nwith a line feed"),
                                             textEvent("third\r\n12|0|forged")};
  for (const auto& event : events) {
    ASSERT_EQ(group_.push(event), QueuePushResult::Queued);
  }
  registry->saveCaches(dir_, kPrefix);
  EXPECT_TRUE(queueOf(*registry, collector(1))->empty());

  // The file names are the cache names: SHA-1 of the description without rate limits.
  for (const auto& destination : {collector(1), collector(2)}) {
    SCOPED_TRACE(destination.describeTarget());
    const fs::path description = root_.path() / "description";
    writeFile(description, destination.describeTarget());
    const std::string digest =
        vexlo_test::commandOutput({"sha1sum", description.string()}).substr(0, 40);
    const fs::path file = dir_ / (std::string(kPrefix) + digest + ".cache");
    ASSERT_TRUE(fs::exists(file));
    const std::string content = readFile(file);
    EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 3);
    EXPECT_EQ(std::count(content.begin(), content.end(), '\r'), 0);
    EXPECT_NE(content.find("|first\\pwith a bar\n"), std::string::npos) << content;
    EXPECT_NE(content.find("|second\\nwith a line feed\n"), std::string::npos) << content;
  }

  QueueGroup fresh_group;
  EventCache fresh(kRefuseWhenFull);
  fresh.updateQueues(fresh_group, 10, {collector(1), collector(2)});
  fresh.loadCaches(dir_, kPrefix, "agenthost", "VexloWEC", "5.8.1");
  for (const auto& destination : {collector(1), collector(2)}) {
    SCOPED_TRACE(destination.describeTarget());
    auto queue = fresh.getQueues().at(destination.getId()).queue;
    // Sent from the file, which stays until every line went.
    EXPECT_EQ(queue->size(), 0u);
    ASSERT_TRUE(queue->hasSpilled());
    EXPECT_TRUE(fs::exists(cacheFile(destination)));
    // Each comes back as the event it was, not as a heartbeat carrying its text.
    auto restored = queue->spilledFront(1).at(0);
    EXPECT_EQ(restored->getHost(), "host");
    EXPECT_EQ(restored->getSourceType(), "Test");
    EXPECT_TRUE(restored->isDataEvent());
    EXPECT_EQ(restored->format(destination.format), events[0]->format(destination.format));
    EXPECT_EQ(drainTexts(*queue),
              (std::vector<std::string>{"first|with a bar", "second\nwith a line feed",
                                        "third\r\n12|0|forged"}));
    EXPECT_FALSE(fs::exists(cacheFile(destination)));
  }
}

// What the reader would skip is never written: an event too long for a line is kept as its own
// text, cut on a character boundary to what a line may hold, and logged. An event with an empty
// text still has its cache record.
TEST_F(CacheFilesTest, SaveAppliesTheLimitsOfTheLoadAndSaysWhatItCut) {
  const std::size_t limit = 4 * 1024 * 1024;
  const std::string long_text = "\xC3\xA9" + std::string(limit, 'x');
  auto registry = startRegistry({collector(1)});
  group_.push(textEvent("before"));
  group_.push(textEvent(long_text));
  group_.push(textEvent(""));
  group_.push(textEvent("after"));
  vexlo_test::LogCapture log;
  registry->saveCaches(dir_, kPrefix);
  // Node ids count up across the whole process: the long line's "<id>|0|" is read from the file.
  const std::string saved = readFile(cacheFile(collector(1)));
  const std::size_t long_line = saved.find('\n') + 1;
  const std::size_t prefix = saved.find('|', saved.find('|', long_line) + 1) + 1 - long_line;
  load(*registry);
  const auto texts = drainTexts(*queueOf(*registry, collector(1)));
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[0], "before");
  EXPECT_EQ(texts[2], "");
  EXPECT_EQ(texts[3], "after");
  // "<id>|0|" and the text fill the line exactly, or one byte less where a character would split.
  EXPECT_GE(texts[1].size() + prefix, limit - 1);
  EXPECT_LE(texts[1].size() + prefix, limit);
  EXPECT_EQ(texts[1].compare(0, 3, "\xC3\xA9x"), 0);
  std::string messages;
  for (const auto& record : log.records()) {
    messages += record.message + "\n";
  }
  EXPECT_NE(messages.find("is " + std::to_string(long_text.size()) +
                          " bytes long; its cached text is cut to"),
            std::string::npos)
      << messages;
  EXPECT_EQ(messages.find("has no text to cache; it is not saved"), std::string::npos) << messages;
}

TEST_F(CacheFilesTest, ASaveAppendsToAFileLeftFromAnEarlierStop) {
  auto registry = startRegistry({collector(1)});
  writeFile(cacheFile(collector(1)), "5|0|left over\n");
  group_.push(textEvent("new"));
  registry->saveCaches(dir_, kPrefix);
  load(*registry);
  EXPECT_EQ(drainTexts(*queueOf(*registry, collector(1))),
            (std::vector<std::string>{"left over", "new"}));
}

// A heartbeat comes back as the heartbeat it was (kind, time and all); a line of an earlier
// version comes back as a carrier of its text; a damaged record is logged and skipped alone.
TEST_F(CacheFilesTest, HeartbeatsEarlierLinesAndDamagedRecordsLoadEachAsTheyCan) {
  auto registry = startRegistry({collector(1)});
  auto notice = std::make_shared<HeartBeatEvent>("wec01", "Notice", "VexloWEC", "5.8.1", "a|b\nc");
  notice->setEventTime(boost::posix_time::time_from_string("2024-01-05 07:08:09.250000"));
  const OutputFormat format = collector(1).format;
  const std::string line = notice->format(format);
  writeFile(cacheFile(collector(1)), "5|0|earlier text\n6|0|\x1e" "E|Test|damaged\n");
  group_.push(notice);
  registry->saveCaches(dir_, kPrefix);
  vexlo_test::LogCapture log;
  load(*registry);
  auto queue = queueOf(*registry, collector(1));
  EXPECT_EQ(queue->spilledFront(1).at(0)->serialize(), "earlier text");
  EXPECT_EQ(queue->spilledFront(1).at(0)->getSourceType(), "AgentHeartBeat");
  queue->eraseSpilled(1);
  EXPECT_EQ(queue->spilledFront(1).at(0)->format(format), line);
  EXPECT_TRUE(log.contains("EventCache: Failed to load event 6 from"));
}

TEST_F(CacheFilesTest, AppendingAfterADamagedTailForgesNothing) {
  auto registry = startRegistry({collector(1)});
  writeFile(cacheFile(collector(1)), "5|0|left over\n6|0|cut sho");
  group_.push(textEvent("new"));
  registry->saveCaches(dir_, kPrefix);
  EXPECT_EQ(readFile(cacheFile(collector(1))).find("cut sho"), std::string::npos);
  load(*registry);
  EXPECT_EQ(drainTexts(*queueOf(*registry, collector(1))),
            (std::vector<std::string>{"left over", "new"}));
}

// A save that runs out of room keeps the lines that fit instead of none.
TEST_F(CacheFilesTest, ASaveThatRunsOutOfRoomKeepsTheLinesThatFit) {
  vexlo_test::LogCapture log;
  auto registry = startRegistry({collector(1)});
  const std::string text(40 * 1024, 'x');
  std::vector<std::shared_ptr<Event>> events;
  for (int i = 0; i < 10; ++i) {
    events.push_back(textEvent(std::to_string(i) + text));
    group_.push(events.back());
  }
  struct rlimit previous {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
  const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limited = previous;
  // Room for four of the ten lines ("<id>|0|", the record, the line end).
  const std::size_t line = 4 + events[0]->cacheText(OutputFormat()).size() + 1;
  limited.rlim_cur = 5 * line - 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  CacheSaveReport report;
  registry->saveCaches(dir_, kPrefix, &report);
  ::setrlimit(RLIMIT_FSIZE, &previous);
  std::signal(SIGXFSZ, previous_handler);

  EXPECT_TRUE(log.contains("6 events discarded"));
  // The report tells those on disk from the rest, so no caller treats the rest as kept.
  EXPECT_EQ(report.written, std::vector<std::shared_ptr<Event>>(events.begin(), events.begin() + 4));
  EXPECT_EQ(report.unwritten, std::vector<std::shared_ptr<Event>>(events.begin() + 4, events.end()));
  auto queue = queueOf(*registry, collector(1));
  const auto unsaved = drainTexts(*queue);
  ASSERT_EQ(unsaved.size(), 6u);
  EXPECT_EQ(unsaved.front().substr(0, 1), "4");
  load(*registry);
  const auto saved = drainTexts(*queue);
  ASSERT_EQ(saved.size(), 4u);
  for (std::size_t i = 0; i < saved.size(); ++i) {
    EXPECT_EQ(saved[i], std::to_string(i) + text);
  }
}

TEST_F(CacheFilesTest, AFailedSaveKeepsEveryEvent) {
  vexlo_test::LogCapture log;
  auto registry = startRegistry({collector(1)});
  const auto event = textEvent("a");
  group_.push(event);
  const fs::path missing = dir_ / "missing";
  CacheSaveReport report;
  registry->saveCaches(missing, kPrefix, &report);
  EXPECT_TRUE(log.contains("doesn't exist, unable to save cache"));
  EXPECT_TRUE(report.written.empty());
  EXPECT_EQ(report.unwritten, std::vector<std::shared_ptr<Event>>{event});
  auto queue = queueOf(*registry, collector(1));
  EXPECT_EQ(drainTexts(*queue), std::vector<std::string>{"a"});
}

// Damaged or foreign lines cost only themselves; every other line loads, in order.
TEST_F(CacheFilesTest, ReadsEveryWholeLineOfADamagedFile) {
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> expected;
    const char* logged;  // a text the log must hold, or empty
  };
  const Case cases[] = {
      {"CrLfLineEnds", "1|0|a\r\n2|0|b\r\n", {"a", "b"}, ""},
      {"LineWithoutBar",
       "1|0|a\nrest of a broken text\n2|0|b\n",
       {"a", "b"},
       "EventCache: Failed to load event from"},
      {"LetterInId", "1|0|a\nx1|0|bad\n2|0|b\n", {"a", "b"}, "EventCache: Failed to load event"},
      {"TruncatedLastLine", "1|0|a\n2|0|b\n3|0|cut sho", {"a", "b"}, "ends inside a line"},
      {"EmptyTextWithoutLegacyEntry", "12|0|\n1|0|a\n", {"a"}, ""},
      {"TextHoldsBars", "7|0|x|y||\n", {"x|y||"}, ""},
      {"SignedPinCount", "1|-1|a\n", {"a"}, ""},
      {"OverLongLine",
       "1|0|a\n" + std::string(5 * 1024 * 1024, '\0') + "\n2|0|b\n",
       {"a", "b"},
       "a line longer than"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexlo_test::LogCapture log;
    QueueGroup group;
    EventCache registry(kRefuseWhenFull);
    registry.updateQueues(group, 10, {collector(1)});
    writeFile(cacheFile(collector(1)), c.content);
    load(registry);
    EXPECT_EQ(drainTexts(*queueOf(registry, collector(1))), c.expected);
    if (*c.logged != '\0') {
      EXPECT_TRUE(log.contains(c.logged));
    }
    EXPECT_FALSE(fs::exists(cacheFile(collector(1))));
  }
}

// A start takes a cache file up as it is, however large an outage made it: it is neither read
// through nor written again before the service runs (twenty gigabytes took five minutes, longer
// than a service manager waits for a start). Its damaged lines are logged and skipped when their
// turn to be sent comes.
TEST_F(CacheFilesTest, AStartTakesAFileUpAsItIsAndMeetsItsDamageWhenSending) {
  vexlo_test::LogCapture log;
  auto registry = startRegistry({collector(1)});
  const fs::path file = cacheFile(collector(1));
  const std::string content = "1|0|a\nx1|0|bad\n2|0|\x1e" "E|Test|damaged\n3|0|b\n";
  writeFile(file, content);
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  load(*registry);
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the file was written again at the start";
  EXPECT_EQ(readFile(file), content);
  EXPECT_FALSE(log.contains("Failed to load event")) << "the file was read through at the start";
  EXPECT_TRUE(log.contains(std::to_string(content.size()) + " byte(s) of events in file:"));
  EXPECT_EQ(drainTexts(*queueOf(*registry, collector(1))), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(log.contains("EventCache: Failed to load event from"));  // "x1": not a cache line
  EXPECT_TRUE(log.contains("EventCache: Failed to load event 2 from"));
  EXPECT_FALSE(fs::exists(file));
}

// A file holding more than the queue has room for is sent whole from the disk, and deleted once
// every line went; a cut last line (a crash while it was written) is skipped and counted, and a
// line appended later does not join it.
TEST_F(CacheFilesTest, AFileLongerThanTheQueueIsSentWholeFromTheDisk) {
  struct Case {
    std::string name;
    std::string tail;
    std::string counted;
  };
  for (const Case& c : {Case{"whole", "", ""},
                        Case{"cut", "6|0|\x1e" "cut short", "1 damaged line(s) skipped"}}) {
    SCOPED_TRACE(c.name);
    vexlo_test::LogCapture log;
    QueueGroup group;
    EventCache registry(kRefuseWhenFull);
    registry.updateQueues(group, 3, {collector(1)});
    writeFile(cacheFile(collector(1)), "1|0|a\n2|0|b\n3|0|c\n4|0|d\n5|0|e\n" + c.tail);
    load(registry);
    const QueuePtr queue = queueOf(registry, collector(1));
    EXPECT_EQ(queue->size(), 0u);
    EXPECT_TRUE(queue->hasSpilled());
    EXPECT_TRUE(log.contains("30 byte(s) of events in file:"));
    EXPECT_TRUE(log.contains("sent from there first"));
    if (!c.counted.empty()) {
      EXPECT_TRUE(log.contains(c.counted));
    }
    ASSERT_EQ(group.push(textEvent("f")), QueuePushResult::Queued);
    ASSERT_EQ(queue->spill(), 1u);
    EXPECT_TRUE(fs::exists(cacheFile(collector(1))));
    EXPECT_EQ(drainTexts(*queue), (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
    EXPECT_FALSE(fs::exists(cacheFile(collector(1))));
  }
}

// How far a cache file was sent is kept beside it, so a kill while it is sent (nothing saved at a
// stop) repeats only what was in flight: the next start sends the rest. A progress record that
// does not fit the file (of a file written again since, off a line start, garbled) is not
// trusted, and every line is sent.
TEST_F(CacheFilesTest, AKillWhileAFileIsSentRepeatsOnlyWhatWasInFlight) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& file)> after_kill;
    std::vector<std::string> sent_at_start;
  };
  const fs::path progress = cacheFile(collector(1)).string() + ".sent";
  const std::vector<std::string> rest{"c", "d", "e"};
  const std::vector<std::string> every{"a", "b", "c", "d", "e"};
  const auto rewrite = [](const fs::path& file) {  // as a save does: a copy renamed over it
    const fs::path copy = file.string() + ".copy";
    writeFile(copy, readFile(file));
    fs::rename(copy, file);
  };
  const auto shift = [&progress](const fs::path&) {
    std::string record = readFile(progress);
    ASSERT_EQ(record.size(), 42u);
    record[40] = static_cast<char>(record[40] - 1);  // one byte before the line start
    writeFile(progress, record);
  };
  const auto garble = [&progress](const fs::path&) { writeFile(progress, "12 x\n"); };
  for (const Case& c : {Case{"as left", [](const fs::path&) {}, rest},
                        Case{"written again", rewrite, every}, Case{"off a line start", shift, every},
                        Case{"garbled", garble, every}}) {
    SCOPED_TRACE(c.name);
    {
      QueueGroup group;
      EventCache registry(kRefuseWhenFull);
      registry.updateQueues(group, 10, {collector(1)});
      load(registry);
      const QueuePtr queue = queueOf(registry, collector(1));
      for (const char* text : {"a", "b", "c", "d", "e"}) {
        ASSERT_EQ(group.push(textEvent(text)), QueuePushResult::Queued);
      }
      ASSERT_EQ(queue->spill(), 5u);
      ASSERT_EQ(queue->spilledFront(2).size(), 2u);
      queue->eraseSpilled(2);  // "a" and "b" delivered
      ASSERT_EQ(queue->spilledFront(1).size(), 1u);  // "c" in flight at the kill
    }
    ASSERT_NO_FATAL_FAILURE(c.after_kill(cacheFile(collector(1))));
    QueueGroup group;
    EventCache registry(kRefuseWhenFull);
    registry.updateQueues(group, 10, {collector(1)});
    load(registry);
    EXPECT_EQ(drainTexts(*queueOf(registry, collector(1))), c.sent_at_start);
    EXPECT_FALSE(fs::exists(cacheFile(collector(1))));
    EXPECT_FALSE(fs::exists(progress));
  }
}

// While its destination is down a queue appends its ring to its cache file: the events leave the
// queue (their sources may move on), the file is sent first and in order, then the ring. A stop
// appends what the ring holds to that file where it is, sent lines and all (its progress file says
// how far it went): a file an outage filled is never copied, which could take minutes and the
// disk's last room. The next start sends the unsent once.
TEST_F(CacheFilesTest, ASpilledQueueSendsItsFileFirstAndAStopAppendsInPlace) {
  struct Case {
    std::string name;
    std::size_t sent;
    std::vector<std::string> sent_after_start;
  };
  for (const Case& c : {Case{"nothing sent yet", 0, {"a", "b", "c", "d", "e"}},
                        Case{"two sent", 2, {"c", "d", "e"}}}) {
    SCOPED_TRACE(c.name);
    QueueGroup group;
    EventCache registry(kRefuseWhenFull);
    registry.updateQueues(group, 100, {collector(1)});
    load(registry);
    const QueuePtr queue = queueOf(registry, collector(1));
    std::vector<std::shared_ptr<Event>> events;
    for (const char* text : {"a", "b", "c", "d"}) {
      events.push_back(textEvent(text));
      ASSERT_EQ(group.push(events.back()), QueuePushResult::Queued);
    }
    EXPECT_FALSE(events[0]->isSent());
    ASSERT_EQ(queue->spill(), 4u);
    for (const auto& event : events) {
      EXPECT_TRUE(event->isSent());
    }
    EXPECT_EQ(queue->size(), 0u);
    EXPECT_FALSE(queue->empty());
    const fs::path file = cacheFile(collector(1));
    const std::string spilled = readFile(file);
    EXPECT_EQ(std::count(spilled.begin(), spilled.end(), '\n'), 4) << spilled;
    ASSERT_EQ(group.push(textEvent("e")), QueuePushResult::Queued);

    if (c.sent > 0) {
      // Sent; the first of the next transfer fails and comes again.
      std::vector<std::shared_ptr<Event>> front = queue->spilledFront(c.sent);
      ASSERT_EQ(front.size(), c.sent);
      EXPECT_EQ(front[0]->serialize(), "a");
      queue->eraseSpilled(c.sent);
      EXPECT_EQ(queue->spilledFront(1).at(0)->serialize(), "c");
    }
    const auto inode = [](const fs::path& path) {
      struct stat status {};
      return ::stat(path.c_str(), &status) == 0 ? status.st_ino : ino_t{0};
    };
    const ino_t before = inode(file);
    registry.saveCaches(dir_, kPrefix);
    EXPECT_EQ(inode(file), before) << "the file was written again instead of appended to";
    const std::string saved = readFile(file);
    EXPECT_EQ(saved.substr(0, spilled.size()), spilled);
    EXPECT_EQ(std::count(saved.begin(), saved.end(), '\n'), 5) << saved;
    EXPECT_EQ(fs::exists(file.string() + ".sent"), c.sent > 0);

    QueueGroup fresh_group;
    EventCache fresh(kRefuseWhenFull);
    fresh.updateQueues(fresh_group, 100, {collector(1)});
    fresh.loadCaches(dir_, kPrefix, "agenthost", "VexloWEC", "5.8.1");
    EXPECT_EQ(drainTexts(*fresh.getQueues().at(collector(1).getId()).queue), c.sent_after_start);
    EXPECT_FALSE(fs::exists(file));
  }
}

// The cache folder changed while a destination was down (the console's save starts a new pass,
// which loads from the new folder): the queue goes on writing the file it has in the old folder,
// and the stop takes that file, unsent lines and all, to the new folder, the one the next start
// reads. A file the new folder already holds for the destination keeps its lines first; a file
// that cannot be moved stays where it was, whole, and the log says where.
TEST_F(CacheFilesTest, AChangedCacheFolderTakesTheUnsentFileAlong) {
  struct Case {
    std::string name;
    bool other_disk;
    std::string already_there;  // the new folder's file of the destination
    bool no_room;               // nothing more can be written in the new folder
  };
  const std::vector<std::string> unsent{"b", "c", "d", "e", "f"};
  for (const Case& c : {Case{"same disk", false, "", false},
                        Case{"a file there already", false, "9|0|z\n", false},
                        Case{"another disk", true, "", false},
                        Case{"no room there", false, "9|0|" + std::string(4000, 'z') + "\n", true}}) {
    SCOPED_TRACE(c.name);
    fs::path moved_to = root_.path() / ("moved " + c.name);
    if (c.other_disk) {
      char shared_memory[] = "/dev/shm/vexlo-cache-test-XXXXXX";
      ASSERT_NE(::mkdtemp(shared_memory), nullptr);
      moved_to = shared_memory;
      struct stat here {};
      struct stat there {};
      ASSERT_EQ(::stat(dir_.c_str(), &here), 0);
      ASSERT_EQ(::stat(moved_to.c_str(), &there), 0);
      if (here.st_dev == there.st_dev) {
        fs::remove_all(moved_to);
        continue;  // the state root is on that disk already; the row shows nothing here
      }
    } else {
      ASSERT_TRUE(fs::create_directory(moved_to));
    }
    const fs::path old_file = cacheFile(collector(1));
    const fs::path new_file = moved_to / old_file.filename();
    if (!c.already_there.empty()) {
      writeFile(new_file, c.already_there);
    }
    vexlo_test::LogCapture log;
    {
      QueueGroup group;
      EventCache registry(kRefuseWhenFull);
      registry.updateQueues(group, 100, {collector(1)});
      load(registry);
      const QueuePtr queue = queueOf(registry, collector(1));
      for (const char* text : {"a", "b", "c", "d"}) {
        ASSERT_EQ(group.push(textEvent(text)), QueuePushResult::Queued);
      }
      ASSERT_EQ(queue->spill(), 4u);
      ASSERT_EQ(queue->spilledFront(1).size(), 1u);
      queue->eraseSpilled(1);  // "a" delivered before the collector went down
      registry.loadCaches(moved_to, kPrefix, "agenthost", "VexloWEC", "5.8.1");
      ASSERT_EQ(group.push(textEvent("e")), QueuePushResult::Queued);
      ASSERT_EQ(queue->spill(), 1u);
      ASSERT_EQ(group.push(textEvent("f")), QueuePushResult::Queued);

      struct rlimit previous {};
      ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
      const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
      if (c.no_room) {
        // Room for the old file to take its ring, none for the new one to take more.
        struct rlimit limited = previous;
        limited.rlim_cur = c.already_there.size();
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
      }
      registry.saveCaches(moved_to, kPrefix);
      ::setrlimit(RLIMIT_FSIZE, &previous);
      std::signal(SIGXFSZ, previous_handler);
    }
    const auto sentAtStart = [&](const fs::path& folder) {
      QueueGroup group;
      EventCache registry(kRefuseWhenFull);
      registry.updateQueues(group, 100, {collector(1)});
      registry.loadCaches(folder, kPrefix, "agenthost", "VexloWEC", "5.8.1");
      return drainTexts(*queueOf(registry, collector(1)));
    };
    if (c.no_room) {
      EXPECT_EQ(readFile(new_file), c.already_there);
      EXPECT_TRUE(log.contains("could not be moved to"));
      EXPECT_TRUE(log.contains(old_file.string()));
      EXPECT_EQ(sentAtStart(dir_), unsent);
    } else {
      EXPECT_FALSE(fs::exists(old_file));
      EXPECT_FALSE(fs::exists(old_file.string() + ".sent"));
      std::vector<std::string> expected = unsent;
      if (!c.already_there.empty()) {
        expected.insert(expected.begin(), "z");
      }
      EXPECT_EQ(sentAtStart(moved_to), expected);
    }
    fs::remove_all(moved_to);
    fs::remove(old_file);
    fs::remove(old_file.string() + ".sent");
  }
}

// A cache folder emptied while a destination was down: there is no folder to move the file to, so
// it stays where it was with the ring after it, where a cache folder set back again finds it,
// rather than in whatever folder the process runs in.
TEST_F(CacheFilesTest, AnEmptiedCacheFolderLeavesTheFileWhereItIs) {
  const fs::path working = root_.path() / "working folder";
  ASSERT_TRUE(fs::create_directory(working));
  const fs::path previous = fs::current_path();
  fs::current_path(working);
  {
    QueueGroup group;
    EventCache registry(kRefuseWhenFull);
    registry.updateQueues(group, 100, {collector(1)});
    load(registry);
    for (const char* text : {"a", "b"}) {
      ASSERT_EQ(group.push(textEvent(text)), QueuePushResult::Queued);
    }
    ASSERT_EQ(queueOf(registry, collector(1))->spill(), 2u);
    ASSERT_EQ(group.push(textEvent("c")), QueuePushResult::Queued);
    registry.saveCaches("", kPrefix);
  }
  fs::current_path(previous);
  EXPECT_TRUE(fs::is_empty(working));
  QueueGroup group;
  EventCache registry(kRefuseWhenFull);
  registry.updateQueues(group, 100, {collector(1)});
  load(registry);
  EXPECT_EQ(drainTexts(*queueOf(registry, collector(1))), (std::vector<std::string>{"a", "b", "c"}));
}

// A spill whose write fails (the file at its size limit) leaves no half line and puts its nodes
// back in the ring, in order and before what sources brought while it wrote; said once.
TEST_F(CacheFilesTest, AFailedSpillKeepsItsEventsInOrderBeforeThoseThatCameMeanwhile) {
  vexlo_test::LogCapture log;
  auto registry = startRegistry({collector(1)}, 100);
  load(*registry);
  const QueuePtr queue = queueOf(*registry, collector(1));
  for (const char* text : {"1", "2", "3"}) {
    ASSERT_EQ(group_.push(textEvent(text)), QueuePushResult::Queued);
  }
  std::thread source;
  std::promise<QueuePushResult> pushed;
  bool pushed_in_time = false;
  queue->setSpillRoomForTest([&] {
    if (!source.joinable()) {
      // Pushed from another thread, as a source would, while this one is inside the spill.
      source = std::thread([&] { pushed.set_value(group_.push(textEvent("4"))); });
      auto outcome = pushed.get_future();
      pushed_in_time = outcome.wait_for(std::chrono::seconds(5)) == std::future_status::ready &&
                       outcome.get() == QueuePushResult::Queued;
    }
    return std::uint64_t{1} << 40;
  });
  struct rlimit previous {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
  const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limited = previous;
  limited.rlim_cur = 10;  // less than one line
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  const std::size_t written = queue->spill();
  ::setrlimit(RLIMIT_FSIZE, &previous);
  std::signal(SIGXFSZ, previous_handler);
  source.join();
  EXPECT_TRUE(pushed_in_time);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(queue->spilledEvents(), 0u);
  EXPECT_TRUE(log.contains("they wait in memory"));
  EXPECT_EQ(drainTexts(*queue), (std::vector<std::string>{"1", "2", "3", "4"}));
  EXPECT_FALSE(fs::exists(cacheFile(collector(1))) && fs::file_size(cacheFile(collector(1))) > 0);
}

// Nodes on their way to the file still count as the queue's: a stop's save and a rename, which
// pass over an empty queue, wait for them rather than leave them in neither ring nor file.
TEST_F(CacheFilesTest, AQueueIsNotEmptyWhileItsNodesAreOnTheirWayToTheFile) {
  auto registry = startRegistry({collector(1)}, 100);
  load(*registry);
  const QueuePtr queue = queueOf(*registry, collector(1));
  for (const char* text : {"1", "2", "3"}) {
    ASSERT_EQ(group_.push(textEvent(text)), QueuePushResult::Queued);
  }
  std::optional<bool> empty_meanwhile;
  std::optional<std::size_t> size_meanwhile;
  queue->setSpillRoomForTest([&] {
    empty_meanwhile = queue->empty();
    size_meanwhile = queue->size();
    return std::uint64_t{1} << 40;
  });
  EXPECT_EQ(queue->spill(), 3u);
  EXPECT_EQ(empty_meanwhile, false);
  EXPECT_EQ(size_meanwhile, 3u);
  EXPECT_EQ(queue->size(), 0u);
  EXPECT_FALSE(queue->empty());  // the file holds them now
}

// A record keeps an event's field list once when its own text is that list joined by "|" (most
// kinds), and both when it is not; either comes back byte for byte.
TEST_F(CacheFilesTest, ARecordKeepsTheFieldListOnceWhenTheEventsOwnTextRepeatsIt) {
  class OwnTextEvent : public vexlo_test::FixtureEvent {
  public:
    using FixtureEvent::FixtureEvent;
    std::string serialize() override { return "own|text"; }
  };
  auto registry = startRegistry({collector(1)});
  auto joined = textEvent("");
  joined->fields = {"alpha", "beta|gamma", "delta\\n"};
  auto own = std::make_shared<OwnTextEvent>("Test", "host");
  own->fields = {"omega", "psi"};
  ASSERT_EQ(group_.push(joined), QueuePushResult::Queued);
  ASSERT_EQ(group_.push(own), QueuePushResult::Queued);
  registry->saveCaches(dir_, kPrefix);
  const std::string saved = readFile(cacheFile(collector(1)));
  const auto count = [&saved](const std::string& text) {
    std::size_t found = 0;
    for (auto at = saved.find(text); at != std::string::npos; at = saved.find(text, at + 1)) {
      ++found;
    }
    return found;
  };
  EXPECT_EQ(count("|alpha\tbeta\\pgamma\tdelta\\\\n\n"), 1u) << saved;  // once, the line's end
  EXPECT_EQ(count("alpha"), 1u) << saved;
  EXPECT_EQ(count("|omega\tpsi|own\\ptext\n"), 1u) << saved;
  load(*registry);
  const QueuePtr queue = queueOf(*registry, collector(1));
  const auto restored = queue->spilledFront(2);
  ASSERT_EQ(restored.size(), 2u);
  EXPECT_EQ(restored[0]->serialize(), "alpha|beta|gamma|delta\\n");
  EXPECT_EQ(restored[1]->serialize(), "own|text");
  for (const auto code : {VEXLO, SYSLOG, SYSLOG_5424}) {
    OutputFormat format;
    format.code = code;
    EXPECT_EQ(restored[0]->format(format), joined->format(format)) << code;
    EXPECT_EQ(restored[1]->format(format), own->format(format)) << code;
  }
}

// A destination's delimiter may change while its events wait in the cache file (the console's
// change restarts the agent's work, which saves every queue first). A value holding the new
// delimiter must not become two fields: the line is the one the event gives with the new delimiter.
TEST_F(CacheFilesTest, AChangedDelimiterForgesNoFieldInTheEventsOfTheFile) {
  // Its fields written as the kinds write theirs, each with the delimiter inside replaced.
  class FieldEvent : public vexlo_test::FixtureEvent {
  public:
    using FixtureEvent::FixtureEvent;

  protected:
    void writeFields(std::ostream& out, const std::string& delimiter) override {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        out << (i > 0 ? delimiter : "");
        writeField(out, fields[i], delimiter);
      }
    }
  };
  struct Case {
    const char* saved;  // the delimiter when the file was written
    const char* now;
  };
  const Case cases[] = {{"\t", "|"}, {"\t", ","}, {" ", "|"}, {",", "|"}, {"\t", "::"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("from \"") + c.saved + "\" to \"" + c.now + "\"");
    auto event = std::make_shared<FieldEvent>("Test", "host");
    event->fields = {"C:/logs/a|b,c.log", "x|y,z::w", "last"};
    DestinationSettings before = collector(1);
    before.format.setDelimiter(c.saved);
    DestinationSettings after = collector(1);
    after.format.setDelimiter(c.now);
    QueueGroup saving_group;
    EventCache saving(kRefuseWhenFull);
    saving.updateQueues(saving_group, 10, {before});
    ASSERT_EQ(saving_group.push(event), QueuePushResult::Queued);
    saving.saveCaches(dir_, kPrefix);

    QueueGroup loading_group;
    EventCache loading(kRefuseWhenFull);
    loading.updateQueues(loading_group, 10, {after});
    load(loading);
    const QueuePtr queue = loading.getQueues().at(after.getId()).queue;
    const auto restored = queue->spilledFront(1);
    ASSERT_EQ(restored.size(), 1u);
    const std::string line = restored[0]->format(after.format);
    const std::string delimiter = after.format.getDelimiter();
    std::size_t fields = 1;
    for (auto at = line.find(delimiter); at != std::string::npos;
         at = line.find(delimiter, at + delimiter.size())) {
      ++fields;
    }
    EXPECT_EQ(fields, 6u) << line;  // host, source type, criticality and the three fields
    // Only what the old delimiter replaced is lost.
    if (std::string(c.saved) == "\t") {
      EXPECT_EQ(line, event->format(after.format));
    }
    queue->eraseSpilled(1);
    fs::remove(cacheFile(after));
  }
}

// Sources go on while a window of a queue is written to its cache file (on a thread of the
// worker's own): they wait only once a second window is full, and go on when it is written.
TEST_F(CacheFilesTest, SourcesWaitOnlyAtTwiceTheWindowOfAQueueGoingToItsFile) {
  auto registry = startRegistry({collector(1)}, Queue::kUnbounded);
  load(*registry);
  const QueuePtr queue = queueOf(*registry, collector(1));
  const auto fill = [&](std::size_t events) {
    while (queue->size() < events) {
      ASSERT_EQ(group_.push(textEvent("e")), QueuePushResult::Queued);
    }
  };
  ASSERT_NO_FATAL_FAILURE(fill(Queue::kDeliveryWindow));
  EXPECT_TRUE(queue->wantsSpill(false, false));
  EXPECT_FALSE(group_.holdsBack());
  ASSERT_NO_FATAL_FAILURE(fill(2 * Queue::kDeliveryWindow));
  EXPECT_TRUE(group_.holdsBack());
  EXPECT_EQ(queue->spill(), 2 * Queue::kDeliveryWindow);
  EXPECT_FALSE(group_.holdsBack());
}

// Beyond the reserve of free room the ring's events are dropped, logged and counted (they are let
// go all the same); once there is room again the file takes them, and the count is logged.
TEST_F(CacheFilesTest, NoRoomBeyondTheReserveDropsAndCountsUntilThereIsRoom) {
  vexlo_test::LogCapture log;
  auto registry = startRegistry({collector(1)}, 100);
  load(*registry);
  const QueuePtr queue = queueOf(*registry, collector(1));
  std::uint64_t room = 0;
  queue->setSpillRoomForTest([&room] { return room; });
  const auto dropped = textEvent("dropped");
  for (int n = 0; n < 3; ++n) {
    ASSERT_EQ(group_.push(n == 0 ? dropped : textEvent("dropped")), QueuePushResult::Queued);
  }
  EXPECT_EQ(queue->spill(), 0u);
  EXPECT_EQ(queue->droppedEvents(), 3u);
  EXPECT_TRUE(dropped->isSent());
  EXPECT_TRUE(log.contains("has no room beyond its reserve of free space"));
  // A push meanwhile does not end the episode.
  ASSERT_EQ(group_.push(textEvent("dropped")), QueuePushResult::Queued);
  EXPECT_FALSE(log.contains("events were dropped for destination"));
  EXPECT_EQ(queue->spill(), 0u);
  EXPECT_FALSE(fs::exists(cacheFile(collector(1))));

  room = 1024 * 1024;
  ASSERT_EQ(group_.push(textEvent("kept")), QueuePushResult::Queued);
  EXPECT_EQ(queue->spill(), 1u);
  EXPECT_TRUE(log.contains("Queue: 4 events were dropped for destination"));
  // The count names the disk, not the queue's memory, as what to mend.
  EXPECT_TRUE(log.contains("while its cache folder had no room beyond its reserve of free space"));
  EXPECT_FALSE(log.contains("while its queue was full"));
  EXPECT_TRUE(log.contains("has room again"));
  EXPECT_EQ(drainTexts(*queue), (std::vector<std::string>{"kept"}));
}

// A cache file no queue claims (its destination's port changed) is kept under a name never read
// again, with a WARNING naming it and its count; the cache deletion option deletes it.
TEST_F(CacheFilesTest, AFileOfAChangedDestinationIsKeptAndSaidSo) {
  vexlo_test::LogCapture log;
  writeFile(cacheFile(collector(2)), "1|0|a\n2|0|b\n3|0|c\n");
  auto registry = startRegistry({collector(1)});
  load(*registry);
  registry->waitForKeptFileWarnings();  // counted off the start's path
  const fs::path kept = cacheFile(collector(2)).string() + ".unclaimed";
  EXPECT_FALSE(fs::exists(cacheFile(collector(2))));
  EXPECT_EQ(readFile(kept), "1|0|a\n2|0|b\n3|0|c\n");
  EXPECT_TRUE(log.contains("belongs to no configured destination"));
  EXPECT_TRUE(log.contains("its 3 unsent event(s) are kept in"));
  EXPECT_TRUE(queueOf(*registry, collector(1))->empty());
  // Kept once: a later start neither reads nor renames it again.
  log.clear();
  load(*registry);
  registry->waitForKeptFileWarnings();
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_FALSE(log.contains("belongs to no configured destination"));

  EventCache deleting(kRefuseWhenFull);
  deleting.deleteCacheFiles(dir_, kPrefix);
  EXPECT_FALSE(fs::exists(kept));
}

// The CEF and LEEF headers carry the agent's own version. An upgrade, which stops the agent with
// a destination down and starts the new version, must still find the file the stop wrote; so must
// a start that finds a file named as the agent named it before, with the version in its name.
TEST_F(CacheFilesTest, AnUpgradeFindsTheFileOfACefOrLeefDestination) {
  for (const OutputFormatType code : {CEF, LEEF}) {
    for (const bool named_with_version : {false, true}) {
      SCOPED_TRACE(std::string(code == CEF ? "CEF" : "LEEF") +
                   (named_with_version ? ", named with its version" : ""));
      DestinationSettings before = collector(1);
      before.format.code = code;
      before.format.version = "5.8.1";
      DestinationSettings after = before;
      after.format.version = named_with_version ? "5.8.1" : "5.9.0";
      {
        QueueGroup group;
        EventCache registry(kRefuseWhenFull);
        registry.updateQueues(group, 100, {before});
        load(registry);
        for (const char* text : {"a", "b"}) {
          ASSERT_EQ(group.push(textEvent(text)), QueuePushResult::Queued);
        }
        registry.saveCaches(dir_, kPrefix);
      }
      if (named_with_version) {
        fs::rename(cacheFile(before),
                   dir_ / (std::string(kPrefix) + sha1Hex(before.describeTarget()) + ".cache"));
      }
      QueueGroup group;
      EventCache registry(kRefuseWhenFull);
      registry.updateQueues(group, 100, {after});
      load(registry);
      registry.waitForKeptFileWarnings();
      EXPECT_EQ(drainTexts(*queueOf(registry, after)), (std::vector<std::string>{"a", "b"}));
      EXPECT_TRUE(fs::is_empty(dir_));
      fs::remove_all(dir_);
      fs::create_directory(dir_);
    }
  }
}

TEST_F(CacheFilesTest, LegacyEntriesFillLinesWithoutText) {
  auto registry = startRegistry({collector(1), collector(2)});
  writeFile(dir_ / "VexloWEC_Event.cache",
            "0x10|0|0|older layout\n"
            "AgentX|otherhost|5|0|1|newer layout\n"
            "7|0|0|never referenced\n");
  writeFile(cacheFile(collector(1)), "16|0|\n5|0|\n99|0|\n");
  writeFile(cacheFile(collector(2)), "5|0|\n");
  load(*registry);
  auto first = queueOf(*registry, collector(1));
  const std::vector<std::shared_ptr<Event>> front = first->spilledFront(2);
  ASSERT_EQ(front.size(), 2u);
  EXPECT_EQ(front[0]->serialize(), "older layout");
  EXPECT_EQ(front[1]->getSourceType(), "AgentX");
  EXPECT_EQ(front[1]->getHost(), "otherhost");
  EXPECT_EQ(front[1]->serialize(), "newer layout");
  // Both queues refer to entry 5: each file gets its text.
  EXPECT_EQ(drainTexts(*queueOf(*registry, collector(2))),
            (std::vector<std::string>{"newer layout"}));
  EXPECT_FALSE(fs::exists(dir_ / "VexloWEC_Event.cache"));
}

TEST_F(CacheFilesTest, ADamagedLegacyFileCostsOnlyItsOwnEntries) {
  vexlo_test::LogCapture log;
  auto registry = startRegistry({collector(1), collector(2)});
  writeFile(dir_ / "VexloWEC_Event.cache", "3|0|0|kept\nshort|line\n4|zz|0|bad pin\n5|0|0|tr");
  writeFile(cacheFile(collector(1)), "3|0|\n1|0|own event\n");
  writeFile(cacheFile(collector(2)), "2|0|other own event\n4|0|\n5|0|\n");
  load(*registry);
  EXPECT_TRUE(log.contains("EventCache: Failed to load event from"));
  EXPECT_EQ(drainTexts(*queueOf(*registry, collector(1))),
            (std::vector<std::string>{"kept", "own event"}));
  EXPECT_EQ(drainTexts(*queueOf(*registry, collector(2))),
            (std::vector<std::string>{"other own event"}));
}

TEST_F(CacheFilesTest, DestinationsDifferingInRateLimitsShareOneFile) {
  auto registry = startRegistry({collector(1), collector(1, 500)});
  group_.push(textEvent("a"));
  registry->saveCaches(dir_, kPrefix);
  EXPECT_EQ(cacheFile(collector(1)), cacheFile(collector(1, 500)));
  EXPECT_EQ(std::count_if(fs::directory_iterator(dir_), fs::directory_iterator(),
                          [](const fs::directory_entry&) { return true; }),
            1);
  load(*registry);
  // The queue first in name order sends every line, the other none.
  const std::string first_name = std::min(collector(1).getId(), collector(1, 500).getId());
  const std::string second_name = std::max(collector(1).getId(), collector(1, 500).getId());
  EXPECT_TRUE(registry->getQueues().at(second_name).queue->empty());
  EXPECT_EQ(drainTexts(*registry->getQueues().at(first_name).queue),
            (std::vector<std::string>{"a", "a"}));
}

TEST_F(CacheFilesTest, TheSweepDeletesOnlyTheAgentsLeftovers) {
  auto registry = startRegistry({collector(1)});
  const std::vector<std::string> removed{"VexloWEC_Event.cache", "VexloWEC_abc.cache.tmpQ1w2e3"};
  const std::vector<std::string> kept{"Other_stale.cache", "VexloWEC_notes.txt"};
  writeFile(dir_ / "VexloWEC_stale.cache", "1|0|x\n");  // no queue claims it: kept aside
  for (const auto& name : removed) {
    writeFile(dir_ / name, "1|0|x\n");
  }
  for (const auto& name : kept) {
    writeFile(dir_ / name, "1|0|x\n");
  }
  fs::create_directory(dir_ / "VexloWEC_sub.cache");
  registry->removeStaleCacheFiles(dir_, kPrefix);
  for (const auto& name : removed) {
    EXPECT_FALSE(fs::exists(dir_ / name)) << name;
  }
  for (const auto& name : kept) {
    EXPECT_TRUE(fs::exists(dir_ / name)) << name;
  }
  EXPECT_TRUE(fs::exists(dir_ / "VexloWEC_sub.cache"));
  EXPECT_FALSE(fs::exists(dir_ / "VexloWEC_stale.cache"));
  EXPECT_TRUE(fs::exists(dir_ / "VexloWEC_stale.cache.unclaimed"));
}

TEST_F(CacheFilesTest, AMissingDirectoryLoadsNothing) {
  vexlo_test::LogCapture log;
  auto registry = startRegistry({collector(1)});
  registry->loadCaches(dir_ / "missing", kPrefix, "agenthost", "VexloWEC", "5.8.1");
  EXPECT_TRUE(log.contains("doesn't exist, unable to load cache if exists"));
  EXPECT_TRUE(queueOf(*registry, collector(1))->empty());
}

}  // namespace
}  // namespace Vexlo
