// Every destination gets every event: the real agent (`vexlowec -c`) with two TCP destinations,
// each to a private rsyslogd on loopback, and each kind of source numbered (log lines appended to
// a watched file, Security records written with vexloevt, files of a scanned tree). One collector
// frozen while the agent is killed, one collector restarted under a steady load: both collectors
// end with every number. rsyslog may write down what one connection brought in another order, so
// the checks are on sets and counts only.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "numbered_records.h"
#include "support/child_process.h"
#include "support/console/agent_console.h"
#include "support/polling.h"
#include "support/rsyslog_daemon.h"
#include "support/temp_state_root.h"
#include "support/test_paths.h"

namespace {

namespace fs = std::filesystem;
using vexlo_test::builtProgram;
using vexlo_test::RsyslogDaemon;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Polls `condition` every half second under `limit` (the collectors' files grow to megabytes).
bool waitFor(const std::function<bool()>& condition,
             std::chrono::minutes limit = std::chrono::minutes(3)) {
  return vexlo_test::pollUntil(condition, limit, std::chrono::milliseconds(500));
}

// The sources, each with the mark its numbered items carry at the collector.
enum class Source { LogLines, Records, FileChanges };

const char* markOf(Source source) {
  switch (source) {
    case Source::LogLines:
      return "every-line ";
    case Source::Records:
      return "Record ";
    case Source::FileChanges:
      return "item-";
  }
  return "";
}

// How often each number from 1 to `total` arrived at a collector writing into `folder` (index 0
// counts the numbers outside). A record the collector wrote carries its message twice (parsed and
// as received): only its first mark counts.
std::vector<int> arrivals(const fs::path& folder, const std::string& mark, std::uint64_t total) {
  std::vector<int> counts(total + 1, 0);
  std::ifstream in(folder / "parsed.log");
  for (std::string line; std::getline(in, line);) {
    const std::size_t at = line.find(mark);
    if (at == std::string::npos || line.empty() || line.back() != '}') {
      continue;  // not one of ours, or a record still being written
    }
    const std::uint64_t n = std::strtoull(line.c_str() + at + mark.size(), nullptr, 10);
    ++counts[n >= 1 && n <= total ? n : 0];
  }
  return counts;
}

std::size_t distinct(const std::vector<int>& counts) {
  return static_cast<std::size_t>(
      std::count_if(counts.begin() + 1, counts.end(), [](int count) { return count > 0; }));
}

// The runs of numbers that never arrived, as "first-last" (at most ten).
std::string holes(const std::vector<int>& counts) {
  std::string text;
  int shown = 0;
  for (std::size_t n = 1; n < counts.size() && shown < 10; ++n) {
    if (counts[n] != 0) {
      continue;
    }
    std::size_t last = n;
    while (last + 1 < counts.size() && counts[last + 1] == 0) {
      ++last;
    }
    text += (text.empty() ? "" : ", ") + std::to_string(n) + "-" + std::to_string(last);
    ++shown;
    n = last;
  }
  return text;
}

// The cache files of the agent under the state root (and the kept ones of changed destinations).
std::vector<fs::path> cacheFiles(const fs::path& root, const std::string& ending = ".cache") {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && name.size() > ending.size() &&
        name.compare(name.size() - ending.size(), ending.size(), ending) == 0) {
      files.push_back(entry.path());
    }
  }
  return files;
}

std::uint64_t lineCount(const fs::path& file) {
  const std::string content = readFile(file);
  return static_cast<std::uint64_t>(std::count(content.begin(), content.end(), '\n'));
}

class EveryDestinationTest : public testing::Test {
 protected:
  void SetUp() override {
    const auto program = vexlo_test::findRsyslogd();
    if (!program) {
      GTEST_SKIP() << "rsyslogd is not installed (scripts/setup installs it)";
    }
    fs::create_directories(first_dir_);
    fs::create_directories(second_dir_);
    fs::create_directories(tree_);
    first_.emplace(*program, first_dir_);
    second_.emplace(*program, second_dir_);
    ASSERT_TRUE(first_->waitUntilReady()) << "the first rsyslogd did not come up";
    ASSERT_TRUE(second_->waitUntilReady()) << "the second rsyslogd did not come up";
  }

  static void run(const std::vector<std::string>& argv) {
    const auto result = vexlo_test::runCommand(argv);
    ASSERT_TRUE(result.has_value()) << argv[0] << " did not start";
    ASSERT_EQ(result->exitCode, 0) << argv[0] << ": " << result->errorOutput;
  }

  static std::string hexPort(int port) {
    char text[16];
    std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(port));
    return text;
  }

  // The settings of the .reg file beside this test, with the collectors' ports and the test's
  // folders, imported as an administrator would.
  void configure() {
    std::string settings =
        readFile(fs::path(VEXLO_TEST_DATA_DIR) / "two-collectors-every-source.reg");
    replaceAll(settings, "@PORT1@", hexPort(first_->tcpPort()));
    replaceAll(settings, "@PORT2@", hexPort(second_->tcpPort()));
    replaceAll(settings, "@FOLDER@", folder_.path().string());
    replaceAll(settings, "@TREE@", tree_.string());
    const fs::path file = root_.path() / "settings.reg";
    std::ofstream(file, std::ios::binary) << settings;
    run({builtProgram("tools/vexloreg/vexloreg"), "import", file.string()});
    run({builtProgram("tools/vexloevt/vexloevt"), "import-messages",
         (fs::path(VEXLO_TEST_DATA_DIR) / "numbered-messages.json").string()});
    // Present before the first start, which begins a new log directive at the end of its file.
    std::ofstream(logFile(), std::ios::binary | std::ios::app);
  }

  fs::path logFile() const { return folder_.path() / "app.log"; }

  // Starts the agent and waits until `source` is being read.
  void startAgent(Source source, const std::string& name) {
    output_ = root_.path() / (name + ".out");
    agent_.emplace(
        std::vector<std::string>{builtProgram("VexloEventCollector/vexlowec"), "-c", "-d", "info"},
        output_);
    // The channel engine starts at records written after it subscribed; the modules report their
    // loading (a scan comes at the next full minute).
    const std::string ready = source == Source::Records      ? "Event logs this host does not have, not read"
                              : source == Source::LogLines ? "Module 'LogAudit' has been loaded"
                                                           : "Module 'FIM' has been loaded";
    ASSERT_TRUE(waitFor([&] { return readFile(output_).find(ready) != std::string::npos; },
                        std::chrono::minutes(2)))
        << readFile(output_);
  }

  // Numbered lines [first, last] appended in blocks, as a busy writer does.
  void appendLines(std::uint64_t first, std::uint64_t last) const {
    std::ofstream out(logFile(), std::ios::binary | std::ios::app);
    std::string block;
    for (std::uint64_t n = first; n <= last; ++n) {
      char head[40];
      std::snprintf(head, sizeof head, "%s%07llu ", markOf(Source::LogLines),
                    static_cast<unsigned long long>(n));
      std::string line(head);
      line.resize(99, 'x');
      block += line + '\n';
      if (block.size() >= 64 * 100) {
        out << block << std::flush;
        block.clear();
      }
    }
    out << block;
  }

  // Security logons numbered [first, last], written with one vexloevt run.
  void writeRecords(std::uint64_t first, std::uint64_t last) {
    const fs::path file = root_.path() / ("records-" + std::to_string(first) + ".xml");
    vexlo_test::writeNumberedRecordsXml(file, first, last);
    run({builtProgram("tools/vexloevt/vexloevt"), "import-xml", "Security", file.string()});
  }

  // Files numbered [first, last] in the scanned tree, each written beside it and moved in whole.
  void makeFiles(std::uint64_t first, std::uint64_t last) const {
    for (std::uint64_t n = first; n <= last; ++n) {
      char name[32];
      std::snprintf(name, sizeof name, "%s%07llu.txt", markOf(Source::FileChanges),
                    static_cast<unsigned long long>(n));
      const fs::path written = root_.path() / name;
      std::ofstream(written) << "content of file " << n << "\n";
      fs::rename(written, tree_ / name);
    }
  }

  void produce(Source source, std::uint64_t first, std::uint64_t last) {
    switch (source) {
      case Source::LogLines:
        appendLines(first, last);
        break;
      case Source::Records:
        writeRecords(first, last);
        break;
      case Source::FileChanges:
        makeFiles(first, last);
        break;
    }
  }

  // Waits until the collector writing into `folder` has every number from 1 to `total`; says
  // which it has not.
  testing::AssertionResult hasAll(const fs::path& folder, Source source, std::uint64_t total,
                                  std::chrono::minutes limit = std::chrono::minutes(3)) {
    const std::string mark = markOf(source);
    if (waitFor([&] { return distinct(arrivals(folder, mark, total)) == total; }, limit)) {
      return testing::AssertionSuccess();
    }
    const std::vector<int> counts = arrivals(folder, mark, total);
    return testing::AssertionFailure() << folder << " has " << distinct(counts) << " of " << total
                                       << "; missing " << holes(counts);
  }

  // The second collector down, `lines` numbered lines taken by the first, the agent stopped: the
  // second destination's cache file, holding every one of them, in `file`.
  void cacheLinesOfTheSecond(std::uint64_t lines, fs::path& file) {
    ASSERT_NO_FATAL_FAILURE(configure());
    second_->stop();
    ASSERT_NO_FATAL_FAILURE(startAgent(Source::LogLines, "agent-1"));
    appendLines(1, lines);
    ASSERT_TRUE(hasAll(first_dir_, Source::LogLines, lines)) << readFile(output_);
    EXPECT_EQ(agent_->stop(SIGTERM), 0);
    agent_.reset();
    const std::vector<fs::path> cached = cacheFiles(root_.path());
    ASSERT_EQ(cached.size(), 1u);
    ASSERT_EQ(lineCount(cached.front()), lines);
    file = cached.front();
  }

  vexlo_test::TempStateRoot root_;
  vexlo_test::TempDir folder_;      // the watched log file
  vexlo_test::TempDir collectors_;  // the collectors' folders
  vexlo_test::TempDir scanned_;     // the scanned tree
  fs::path first_dir_ = collectors_.path() / "first";
  fs::path second_dir_ = collectors_.path() / "second";
  fs::path tree_ = scanned_.path() / "tree";
  std::optional<RsyslogDaemon> first_;
  std::optional<RsyslogDaemon> second_;
  fs::path output_;
  std::optional<vexlo_test::ChildProcess> agent_;
};

// The second collector is frozen (SIGSTOP) while the agent runs: the first gets every item, the
// second's share waits in the kernel's buffers and the agent's queue. The agent is killed (-9)
// meanwhile, the collector thawed and the agent started again: what the frozen collector had not
// got is read again, because a stored position (log-file position, bookmark, committed scan)
// passes an event only once every destination has it. Both collectors end with every item; the
// first may get some twice.
class FrozenCollectorTest : public EveryDestinationTest,
                            public testing::WithParamInterface<Source> {
 protected:
  // Items of one kind: more than the kernel buffers on loopback for a frozen collector (about
  // 4 MB), fewer than the frozen one's queue holds of them with a cache of 64 MB.
  static std::uint64_t itemsOf(Source source) {
    switch (source) {
      case Source::LogLines:
        return 60000;
      case Source::Records:
        return 40000;
      case Source::FileChanges:
        return 20000;
    }
    return 0;
  }
};

TEST_P(FrozenCollectorTest, BothCollectorsGetEveryItemAcrossAKillWhileOneIsFrozen) {
  const Source source = GetParam();
  const std::uint64_t total = itemsOf(source);
  ASSERT_NO_FATAL_FAILURE(configure());
  run({builtProgram("tools/vexloreg/vexloreg"), "add",
       "HKLM\\SOFTWARE\\Quorvane\\VexloWEC\\Network", "-v", "CacheSizeM", "-t", "REG_DWORD",
       "-d", "64"});
  if (source == Source::FileChanges) {
    produce(source, 1, total);  // the first scan reports every file as new
  }
  second_->freeze();
  ASSERT_NO_FATAL_FAILURE(startAgent(source, "agent-1"));
  if (source != Source::FileChanges) {
    ASSERT_NO_FATAL_FAILURE(produce(source, 1, total));
  }
  // A scan comes at the next full minute and takes a moment per file; the frozen collector holds
  // the sources back for ten seconds.
  const auto limit = std::chrono::minutes(6);
  ASSERT_TRUE(hasAll(first_dir_, source, total, limit)) << readFile(output_);
  agent_->stop(SIGKILL);
  agent_.reset();
  second_->thaw();

  ASSERT_NO_FATAL_FAILURE(startAgent(source, "agent-2"));
  EXPECT_TRUE(hasAll(second_dir_, source, total, limit)) << readFile(output_);
  EXPECT_TRUE(hasAll(first_dir_, source, total, limit));
  EXPECT_EQ(agent_->stop(SIGTERM), 0);
}

INSTANTIATE_TEST_SUITE_P(Sources, FrozenCollectorTest,
                         testing::Values(Source::LogLines, Source::Records, Source::FileChanges),
                         [](const testing::TestParamInfo<Source>& info) {
                           switch (info.param) {
                             case Source::LogLines:
                               return std::string("LogLines");
                             case Source::Records:
                               return std::string("Records");
                             case Source::FileChanges:
                               return std::string("FileChanges");
                           }
                           return std::string("Unknown");
                         });

// The second collector is down while lines come, the first takes every one, and the agent is
// stopped cleanly: what the second's queue held goes to the cache file, and the read position the
// agent stores lies after it. Started again with both collectors up, each collector has every
// line once: none is read a second time beside the cache file.
TEST_F(EveryDestinationTest, ACleanStopWhileACollectorIsDownRepeatsNothing) {
  constexpr std::uint64_t kLines = 5000;
  ASSERT_NO_FATAL_FAILURE(configure());
  second_->stop();
  ASSERT_NO_FATAL_FAILURE(startAgent(Source::LogLines, "agent-1"));
  appendLines(1, kLines);
  ASSERT_TRUE(hasAll(first_dir_, Source::LogLines, kLines)) << readFile(output_);
  EXPECT_EQ(agent_->stop(SIGTERM), 0);
  agent_.reset();

  second_->start();
  ASSERT_TRUE(second_->waitUntilReady()) << "the second rsyslogd did not come back";
  ASSERT_NO_FATAL_FAILURE(startAgent(Source::LogLines, "agent-2"));
  EXPECT_TRUE(hasAll(second_dir_, Source::LogLines, kLines)) << readFile(output_);
  EXPECT_EQ(agent_->stop(SIGTERM), 0);
  for (const fs::path& folder : {first_dir_, second_dir_}) {
    const std::vector<int> counts = arrivals(folder, markOf(Source::LogLines), kLines);
    const auto repeated = std::count_if(counts.begin() + 1, counts.end(),
                                        [](int count) { return count > 1; });
    EXPECT_EQ(repeated, 0) << repeated << " lines came twice to " << folder;
  }
}

// The second collector is not listening while the file integrity module scans every minute: the
// first collector gets each scan's changes as they come, a later scan's too, although the first
// scan's events wait in the second collector's queue; the second collector gets every change once
// it is back.
TEST_F(EveryDestinationTest, LaterScansReachTheHealthyCollectorWhileTheOtherIsDown) {
  constexpr std::uint64_t kFiles = 300;
  ASSERT_NO_FATAL_FAILURE(configure());
  second_->stop();
  makeFiles(1, kFiles);
  ASSERT_NO_FATAL_FAILURE(startAgent(Source::FileChanges, "agent-1"));
  ASSERT_TRUE(hasAll(first_dir_, Source::FileChanges, kFiles)) << readFile(output_);
  makeFiles(kFiles + 1, 2 * kFiles);
  ASSERT_TRUE(hasAll(first_dir_, Source::FileChanges, 2 * kFiles)) << readFile(output_);

  second_->start();
  ASSERT_TRUE(second_->waitUntilReady()) << "the second rsyslogd did not come back";
  EXPECT_TRUE(hasAll(second_dir_, Source::FileChanges, 2 * kFiles)) << readFile(output_);
  EXPECT_EQ(agent_->stop(SIGTERM), 0);
}

// The second collector is not listening and its queue (1 MB) is full, so it refuses what comes
// after while the first collector takes every record. The agent is killed: the stored bookmark
// lies before the oldest record the full queue held, so the next start reads them again and the
// returning collector gets every record.
TEST_F(EveryDestinationTest, AKillWhileAFullQueueHoldsRecordsLosesNoneAtTheReturningCollector) {
  constexpr std::uint64_t kRecords = 20000;
  ASSERT_NO_FATAL_FAILURE(configure());
  run({builtProgram("tools/vexloreg/vexloreg"), "add",
       "HKLM\\SOFTWARE\\Quorvane\\VexloWEC\\Network", "-v", "CacheSizeM", "-t", "REG_DWORD",
       "-d", "1"});
  second_->stop();
  ASSERT_NO_FATAL_FAILURE(startAgent(Source::Records, "agent-1"));
  ASSERT_NO_FATAL_FAILURE(produce(Source::Records, 1, kRecords));
  ASSERT_TRUE(hasAll(first_dir_, Source::Records, kRecords)) << readFile(output_);
  agent_->stop(SIGKILL);
  agent_.reset();

  second_->start();
  ASSERT_TRUE(second_->waitUntilReady()) << "the second rsyslogd did not come back";
  ASSERT_NO_FATAL_FAILURE(startAgent(Source::Records, "agent-2"));
  EXPECT_TRUE(hasAll(second_dir_, Source::Records, kRecords)) << readFile(output_);
  EXPECT_EQ(agent_->stop(SIGTERM), 0);
}

// How many numbers arrived more than once.
std::uint64_t repeats(const std::vector<int>& counts) {
  return static_cast<std::uint64_t>(
      std::count_if(counts.begin() + 1, counts.end(), [](int count) { return count > 1; }));
}

// The second collector is down while 12,000 lines and 2,000 records come, more than its queue
// holds in memory, and the agent is stopped cleanly: what the queue held is on disk. Started
// again with the collector back, every line and record arrives at it, once, and none comes
// twice to the first.
TEST_F(EveryDestinationTest, AStopDuringAnOutageKeepsEveryQueuedEventAndSendsItOnce) {
  constexpr std::uint64_t kLines = 12000;
  constexpr std::uint64_t kRecords = 2000;
  ASSERT_NO_FATAL_FAILURE(configure());
  second_->stop();
  ASSERT_NO_FATAL_FAILURE(startAgent(Source::Records, "agent-1"));
  ASSERT_TRUE(waitFor([&] {
    return readFile(output_).find("Module 'LogAudit' has been loaded") != std::string::npos;
  })) << readFile(output_);
  appendLines(1, kLines);
  ASSERT_NO_FATAL_FAILURE(writeRecords(1, kRecords));
  ASSERT_TRUE(hasAll(first_dir_, Source::LogLines, kLines)) << readFile(output_);
  ASSERT_TRUE(hasAll(first_dir_, Source::Records, kRecords)) << readFile(output_);
  EXPECT_EQ(agent_->stop(SIGTERM), 0);
  agent_.reset();

  second_->start();
  ASSERT_TRUE(second_->waitUntilReady()) << "the second rsyslogd did not come back";
  ASSERT_NO_FATAL_FAILURE(startAgent(Source::Records, "agent-2"));
  EXPECT_TRUE(hasAll(second_dir_, Source::LogLines, kLines)) << readFile(output_);
  EXPECT_TRUE(hasAll(second_dir_, Source::Records, kRecords)) << readFile(output_);
  EXPECT_EQ(agent_->stop(SIGTERM), 0);
  for (const Source source : {Source::LogLines, Source::Records}) {
    const std::uint64_t total = source == Source::LogLines ? kLines : kRecords;
    for (const fs::path& folder : {first_dir_, second_dir_}) {
      EXPECT_EQ(repeats(arrivals(folder, markOf(source), total)), 0u)
          << markOf(source) << "came twice to " << folder;
    }
  }
  EXPECT_TRUE(cacheFiles(root_.path()).empty());
}

// Lines of an earlier stop wait in the second destination's cache file; the agent starts with
// that collector still down and is killed (-9) as soon as it runs, before it could send them.
// Started again with the collector back, every line arrives at it, once, and none comes twice to
// the first: the file stays on disk until its lines were sent.
TEST_F(EveryDestinationTest, AKillSoonAfterAStartLosesNoEventOfACacheFile) {
  constexpr std::uint64_t kLines = 3000;
  fs::path cached;
  ASSERT_NO_FATAL_FAILURE(cacheLinesOfTheSecond(kLines, cached));

  ASSERT_NO_FATAL_FAILURE(startAgent(Source::LogLines, "agent-2"));
  ASSERT_TRUE(waitFor([&] {
    return readFile(output_).find("Service started") != std::string::npos;
  })) << readFile(output_);
  agent_->stop(SIGKILL);
  agent_.reset();

  second_->start();
  ASSERT_TRUE(second_->waitUntilReady()) << "the second rsyslogd did not come back";
  ASSERT_NO_FATAL_FAILURE(startAgent(Source::LogLines, "agent-3"));
  EXPECT_TRUE(hasAll(second_dir_, Source::LogLines, kLines)) << readFile(output_);
  EXPECT_EQ(agent_->stop(SIGTERM), 0);
  for (const fs::path& folder : {first_dir_, second_dir_}) {
    EXPECT_EQ(repeats(arrivals(folder, markOf(Source::LogLines), kLines)), 0u)
        << "lines came twice to " << folder;
  }
  EXPECT_TRUE(cacheFiles(root_.path()).empty());
}

// The second destination's cache file of 30,000 lines is being sent to its collector (slowly,
// under an events-per-second limit) when the agent is killed (-9). Started again, the agent sends
// the rest: every line arrives, and no more come twice than one transfer in flight holds (a TCP
// destination's batch, 1,024 events), as how far the file was sent is kept beside it.
TEST_F(EveryDestinationTest, AKillWhileACacheFileIsSentRepeatsOnlyTheTransferInFlight) {
  constexpr std::uint64_t kLines = 30000;
  constexpr std::uint64_t kInFlight = 1024;
  const std::string mark = markOf(Source::LogLines);
  fs::path cached;
  ASSERT_NO_FATAL_FAILURE(cacheLinesOfTheSecond(kLines, cached));
  run({builtProgram("tools/vexloreg/vexloreg"), "add",
       "HKLM\\SOFTWARE\\Quorvane\\VexloWEC\\Network", "-v", "RateLimit", "-t", "REG_DWORD",
       "-d", "2000"});

  second_->start();
  ASSERT_TRUE(second_->waitUntilReady()) << "the second rsyslogd did not come back";
  ASSERT_NO_FATAL_FAILURE(startAgent(Source::LogLines, "agent-2"));
  ASSERT_TRUE(waitFor([&] { return distinct(arrivals(second_dir_, mark, kLines)) >= kLines / 5; }))
      << readFile(output_);
  agent_->stop(SIGKILL);
  agent_.reset();
  ASSERT_LT(distinct(arrivals(second_dir_, mark, kLines)), kLines)
      << "the whole file went before the kill";

  ASSERT_NO_FATAL_FAILURE(startAgent(Source::LogLines, "agent-3"));
  EXPECT_TRUE(hasAll(second_dir_, Source::LogLines, kLines)) << readFile(output_);
  EXPECT_EQ(agent_->stop(SIGTERM), 0);
  EXPECT_LE(repeats(arrivals(second_dir_, mark, kLines)), kInFlight);
  EXPECT_TRUE(cacheFiles(root_.path()).empty());
  EXPECT_TRUE(cacheFiles(root_.path(), ".sent").empty());
}

// Events cached for the second destination, then its port changed as an administrator moves a
// collector: the agent keeps the file, under a name it never reads again, and says in a WARNING
// which file it is and how many events it holds.
TEST_F(EveryDestinationTest, AChangedDestinationPortKeepsItsCacheFileAndSaysSo) {
  constexpr std::uint64_t kLines = 3000;
  fs::path cached;
  ASSERT_NO_FATAL_FAILURE(cacheLinesOfTheSecond(kLines, cached));
  const std::uint64_t events = kLines;

  run({builtProgram("tools/vexloreg/vexloreg"), "add",
       "HKLM\\SOFTWARE\\Quorvane\\VexloWEC\\Network", "-v", "Destination2Port", "-t",
       "REG_DWORD", "-d", std::to_string(second_->tcpPort() + 1)});
  ASSERT_NO_FATAL_FAILURE(startAgent(Source::LogLines, "agent-2"));
  const std::string warning = "its " + std::to_string(events) + " unsent event(s) are kept in";
  ASSERT_TRUE(waitFor([&] { return readFile(output_).find(warning) != std::string::npos; }))
      << readFile(output_);
  const std::string log = readFile(output_);
  const std::size_t line_start = log.rfind('\n', log.find(warning)) + 1;
  const std::string line = log.substr(line_start, log.find('\n', line_start) - line_start);
  EXPECT_NE(line.find("[warning]"), std::string::npos) << line;
  EXPECT_NE(line.find(cached.filename().string()), std::string::npos) << line;
  EXPECT_EQ(agent_->stop(SIGTERM), 0);
  EXPECT_FALSE(fs::exists(cached));
  const std::vector<fs::path> kept = cacheFiles(root_.path(), ".cache.unclaimed");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(lineCount(kept.front()), events);
}

// The resident memory of process `pid` in kB (VmRSS); 0 when it cannot be read.
std::uint64_t residentKilobytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) {
      return std::strtoull(line.c_str() + 6, nullptr, 10);
    }
  }
  return 0;
}

// The second collector is not listening for 90 seconds while a log grows by 4,000 lines a
// second, records come every ten seconds and files every thirty (scanned each minute), with the
// settings as stored by default. The first collector keeps up within seconds and gets every
// item; the agent's memory stays small, as the down destination's queue goes to disk. The agent
// is then killed (-9), the collector started and the agent started again: the second collector
// gets every line and record, and the first gets few of them twice.
TEST_F(EveryDestinationTest, ANinetySecondOutageHoldsNothingBackAndLosesNothingAcrossAKill) {
  constexpr std::uint64_t kPerSecond = 4000;
  constexpr std::uint64_t kSeconds = 90;
  constexpr std::uint64_t kPerStep = kPerSecond / 10;
  constexpr std::uint64_t kLines = kPerSecond * kSeconds;
  constexpr std::uint64_t kRecordsPerBlock = 500;
  constexpr std::uint64_t kRecords = kRecordsPerBlock * (kSeconds / 10);
  constexpr std::uint64_t kFilesPerBlock = 200;
  constexpr std::uint64_t kFiles = kFilesPerBlock * (kSeconds / 30);
  constexpr std::uint64_t kLagLines = 15 * kPerSecond;  // "within seconds" on a loaded machine
  ASSERT_NO_FATAL_FAILURE(configure());
  second_->stop();
  ASSERT_NO_FATAL_FAILURE(startAgent(Source::Records, "agent-1"));
  ASSERT_TRUE(waitFor([&] {
    const std::string log = readFile(output_);
    return log.find("Module 'LogAudit' has been loaded") != std::string::npos &&
           log.find("Module 'FIM' has been loaded") != std::string::npos;
  })) << readFile(output_);

  // Lines every tenth of a second; records every ten seconds and files every thirty, each from
  // a thread of its own so that the lines keep their pace.
  std::atomic<std::uint64_t> appended{0};
  std::atomic<bool> writing{true};
  const auto start = std::chrono::steady_clock::now();
  std::thread lines([&] {
    for (std::uint64_t step = 0; step < kLines / kPerStep; ++step) {
      std::this_thread::sleep_until(start + std::chrono::milliseconds(100 * step));
      appendLines(step * kPerStep + 1, (step + 1) * kPerStep);
      appended = (step + 1) * kPerStep;
    }
    writing = false;
  });
  std::thread others([&] {
    for (std::uint64_t block = 0; block < kSeconds / 10; ++block) {
      std::this_thread::sleep_until(start + std::chrono::seconds(10 * block));
      writeRecords(block * kRecordsPerBlock + 1, (block + 1) * kRecordsPerBlock);
      if (block % 3 == 0) {
        makeFiles(block / 3 * kFilesPerBlock + 1, (block / 3 + 1) * kFilesPerBlock);
      }
    }
  });
  // Meanwhile: the agent's memory each second, and every fifteen seconds whether the first
  // collector has every line written up to a few seconds ago.
  std::uint64_t most_kb = 0;
  std::uint64_t late = 0;
  for (int second = 1; writing; ++second) {
    std::this_thread::sleep_until(start + std::chrono::seconds(second));
    most_kb = std::max(most_kb, residentKilobytes(agent_->pid()));
    const std::uint64_t due = appended > kLagLines ? appended - kLagLines : 0;
    if (second % 15 == 0 && due > 0) {
      const std::vector<int> counts = arrivals(first_dir_, markOf(Source::LogLines), due);
      late = std::max<std::uint64_t>(late, due - distinct(counts));
    }
  }
  lines.join();
  others.join();
  EXPECT_EQ(late, 0u) << "the first collector fell behind by more than " << kLagLines << " lines";
  EXPECT_TRUE(hasAll(first_dir_, Source::LogLines, kLines, std::chrono::minutes(1)))
      << readFile(output_);
  EXPECT_TRUE(hasAll(first_dir_, Source::Records, kRecords, std::chrono::minutes(1)));
  // The last files are reported by the scan at the next full minute.
  EXPECT_TRUE(hasAll(first_dir_, Source::FileChanges, kFiles, std::chrono::minutes(3)));
  most_kb = std::max(most_kb, residentKilobytes(agent_->pid()));
  EXPECT_LT(most_kb, 80u * 1024) << "resident memory went up to " << most_kb << " kB";

  agent_->stop(SIGKILL);
  agent_.reset();
  second_->start();
  ASSERT_TRUE(second_->waitUntilReady()) << "the second rsyslogd did not come back";
  ASSERT_NO_FATAL_FAILURE(startAgent(Source::Records, "agent-2"));
  const auto limit = std::chrono::minutes(6);
  EXPECT_TRUE(hasAll(second_dir_, Source::LogLines, kLines, limit)) << readFile(output_);
  EXPECT_TRUE(hasAll(second_dir_, Source::Records, kRecords, limit)) << readFile(output_);
  const std::uint64_t repeated = repeats(arrivals(first_dir_, markOf(Source::LogLines), kLines)) +
                                 repeats(arrivals(first_dir_, markOf(Source::Records), kRecords));
  EXPECT_LT(repeated, 10000u);
  EXPECT_EQ(agent_->stop(SIGTERM), 0);
}

// The most bytes loopback TCP may hold between a writer and a reader: the largest send buffer
// and the largest receive buffer the kernel grows a connection's to (third fields of tcp_wmem and
// tcp_rmem).
std::uint64_t loopbackBufferBytes() {
  std::uint64_t total = 0;
  for (const char* file : {"/proc/sys/net/ipv4/tcp_wmem", "/proc/sys/net/ipv4/tcp_rmem"}) {
    std::uint64_t least = 0, usual = 0, most = 0;
    std::ifstream(file) >> least >> usual >> most;
    total += most;
  }
  return total;
}

// A steady 4,000 lines a second for 20 seconds, with the settings as stored by default; the
// second collector is stopped for 3 seconds in the middle and started again on its port. The
// agent reconnects within a second or two and its queue holds what came meanwhile: it drops
// nothing, the first collector gets every line, and the second every line written after it
// stopped. Plain TCP has no acknowledgement: what the agent had written into the connection and
// the stopping collector had not read yet is lost on the collector's side: one run of lines
// written before it stopped, no more than the kernel's buffers hold.
TEST_F(EveryDestinationTest, ACollectorRestartedForThreeSecondsUnderASteadyLoadLosesNothing) {
  constexpr std::uint64_t kPerSecond = 4000;
  constexpr std::uint64_t kSeconds = 20;
  constexpr std::uint64_t kTotal = kPerSecond * kSeconds;
  constexpr std::uint64_t kPerStep = kPerSecond / 10;
  constexpr std::uint64_t kLineBytes = 100;  // each line's text alone, without its header
  ASSERT_NO_FATAL_FAILURE(configure());
  ASSERT_NO_FATAL_FAILURE(startAgent(Source::LogLines, "agent"));
  // The load starts once the agent reads the file and both collectors take what it sends: a
  // backlog of lines written before the agent's first read is not a steady load.
  appendLines(1, kPerStep);
  const std::string mark = markOf(Source::LogLines);
  const auto has_first_step = [&](const fs::path& folder) {
    const std::vector<int> counts = arrivals(folder, mark, kPerStep);
    return std::all_of(counts.begin() + 1, counts.end(), [](int count) { return count > 0; });
  };
  ASSERT_TRUE(waitFor([&] { return has_first_step(first_dir_) && has_first_step(second_dir_); }))
      << readFile(output_);

  // The writer appends a tenth of a second's lines each tenth of a second, catching up when it
  // fell behind, as a busy application's log grows.
  std::atomic<std::uint64_t> appended{kPerStep};
  std::thread writer([&] {
    const auto start = std::chrono::steady_clock::now();
    for (std::uint64_t step = 1; step < kTotal / kPerStep; ++step) {
      std::this_thread::sleep_until(start + std::chrono::milliseconds(100 * (step - 1)));
      appendLines(step * kPerStep + 1, (step + 1) * kPerStep);
      appended = (step + 1) * kPerStep;
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(5));
  // The restart takes 3 seconds from the stop request to the new start.
  const auto stopped_at = std::chrono::steady_clock::now();
  second_->stop();
  // Lines appended from here on find the collector's connection closed.
  const std::uint64_t written_at_stop = appended;
  std::this_thread::sleep_until(stopped_at + std::chrono::seconds(3));
  second_->start();
  const bool back = second_->waitUntilReady();
  writer.join();
  ASSERT_TRUE(back) << "the second rsyslogd did not come back";

  EXPECT_TRUE(hasAll(first_dir_, Source::LogLines, kTotal));
  const auto all_after_stop = [&] {
    const std::vector<int> counts = arrivals(second_dir_, mark, kTotal);
    return std::all_of(counts.begin() + 1 + written_at_stop, counts.end(),
                       [](int count) { return count > 0; });
  };
  EXPECT_TRUE(waitFor(all_after_stop)) << "lines written after the stop are missing: "
                                       << holes(arrivals(second_dir_, mark, kTotal)) << "\n"
                                       << readFile(output_);
  const std::vector<int> counts = arrivals(second_dir_, mark, kTotal);
  const std::string missing = holes(counts);
  const auto misses = static_cast<std::uint64_t>(std::count(counts.begin() + 1, counts.end(), 0));
  EXPECT_EQ(missing.find(','), std::string::npos) << "more than one run is missing: " << missing;
  EXPECT_LE(misses * kLineBytes, loopbackBufferBytes()) << missing;
  EXPECT_EQ(agent_->stop(SIGTERM), 0);
  EXPECT_EQ(readFile(output_).find("events were dropped for destination"), std::string::npos);
}

// A file destination whose folder does not exist, beside a TCP destination, while more records
// come than its queue holds in memory: the TCP collector gets every record as it comes, the file
// destination's records wait in its cache file, and once the folder is made every record is in
// the file, none dropped (the statistics page says 0).
TEST_F(EveryDestinationTest, AFileDestinationInAMissingFolderKeepsItsRecordsUntilTheFolderIsThere) {
  const fs::path folder = folder_.path() / "missing";
  for (const auto& [name, type, value] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"Destination1Host", "REG_SZ", "127.0.0.1"},
           {"Destination1Port", "REG_DWORD", std::to_string(first_->tcpPort())},
           {"Destination1SocketType", "REG_DWORD", "1"},
           {"Destination1Format", "REG_DWORD", "5"},
           {"FileOutput1FileName", "REG_SZ", (folder / "events.log").string()}}) {
    run({builtProgram("tools/vexloreg/vexloreg"), "add",
         "HKLM\\SOFTWARE\\Quorvane\\VexloWEC\\Network", "-v", name, "-t", type, "-d", value});
  }
  run({builtProgram("tools/vexloreg/vexloreg"), "add",
       "HKLM\\SOFTWARE\\Quorvane\\VexloWEC\\Objective", "-v", "Objective1", "-t", "REG_SZ", "-d",
       "0,4,4,4,0,1,0,0,0,0\t255\t32\t4624\t**\t0\t*\t0\t0\t*\t0\t0"});
  run({builtProgram("tools/vexloevt/vexloevt"), "import-messages",
       (fs::path(VEXLO_TEST_DATA_DIR) / "numbered-messages.json").string()});
  vexlo_test::AgentConsole console(builtProgram("VexloEventCollector/vexlowec"), root_.path());
  ASSERT_TRUE(console.ready()) << console.log();
  ASSERT_TRUE(waitFor([&] { return console.log().find("Event logs this host does not have, not read") != std::string::npos; }))
      << console.log();

  // More records than the file destination's queue holds of them in memory.
  constexpr std::uint64_t kTotal = 15000;
  ASSERT_NO_FATAL_FAILURE(writeRecords(1, kTotal));
  ASSERT_TRUE(hasAll(first_dir_, Source::Records, kTotal)) << console.log();

  fs::create_directories(folder);
  const auto in_file = [&] {
    std::uint64_t records = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) {
        records += line.find(markOf(Source::Records)) != std::string::npos ? 1 : 0;
      }
    }
    return records;
  };
  EXPECT_TRUE(waitFor([&] { return in_file() == kTotal; }))
      << in_file() << " records in the file of " << kTotal << "\n" << console.log();
  const std::string text = console.log();
  EXPECT_EQ(text.find("events were dropped for destination"), std::string::npos) << text;
  EXPECT_EQ(text.find("is full while its destination is not delivering"), std::string::npos);

  // The statistics page's section of the file destination counts no drop.
  const std::string page = console.page("/stats");
  const std::size_t section = page.find("events_");
  ASSERT_NE(section, std::string::npos) << page;
  const std::string label = "Events Dropped While The Queue Was Full</td><td>";
  const std::size_t figure = page.find(label, section);
  ASSERT_NE(figure, std::string::npos) << page;
  EXPECT_EQ(std::strtoull(page.c_str() + figure + label.size(), nullptr, 10), 0u);
}

}  // namespace
