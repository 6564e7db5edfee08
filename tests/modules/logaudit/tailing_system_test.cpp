// The agent program tailing a log file as a user runs it: `vexlowec -c` with a log directive and a
// TCP collector imported from the .reg file beside this test, a private rsyslogd on loopback as
// the collector, numbered lines appended while the agent runs, while it is killed and after it
// comes back. Every line must reach the collector, and a line is repeated only when it lies after
// the read position the agent had stored as delivered. rsyslog's threads may pass on what one
// connection brought in another order, so the order the agent sends in is checked at a one-thread
// collector of our own beside it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "oslayer/common/utf.h"
#include "support/agent_log_lines.h"
#include "support/child_process.h"
#include "support/polling.h"
#include "support/rsyslog_daemon.h"
#include "support/temp_state_root.h"
#include "support/test_paths.h"
#include "vexloshared/vexlo/delivery/loopback_sinks.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kLineBytes = 100;  // every numbered line, its line feed included
constexpr const char* kMarker = "tailing-line ";
constexpr const char* kDirectiveUuid = "3f6c2a10-5d1e-4b7a-9c21-7e0d4a5b6c01";

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool waitFor(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    // The collector's file grows to megabytes: reading it less often leaves the cores to the agent.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return true;
}

// The test's line number `n`, kLineBytes long with its line feed.
std::string numberedLine(int n) {
  char head[32];
  std::snprintf(head, sizeof head, "%s%07d ", kMarker, n);
  std::string line(head);
  line.resize(kLineBytes - 1, 'x');
  return line + '\n';
}

// Lines [first, last) appended in blocks, as a busy writer would.
void appendLines(const fs::path& path, int first, int last) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  std::string block;
  for (int n = first; n < last; ++n) {
    block += numberedLine(n);
    if (block.size() >= 64 * kLineBytes) {
      out << block << std::flush;
      block.clear();
    }
  }
  out << block;
}

// The number of the test's line in `text` from `at` on; -1 when it holds none (yet).
int numberIn(const std::string& text, std::size_t at = 0) {
  at = text.find(kMarker, at);
  const std::size_t digits = at + std::strlen(kMarker);
  return at == std::string::npos || digits + 7 > text.size() ? -1
                                                             : std::stoi(text.substr(digits, 7));
}

// The numbers of the test's lines the collector wrote down. Each record of the collector carries
// the line twice (the parsed message and the line as received), so only the first mark of a
// record counts.
std::vector<int> received(const fs::path& parsed) {
  std::vector<int> numbers;
  const std::string text = readFile(parsed);
  for (std::size_t at = text.find(kMarker); at != std::string::npos;) {
    if (const int number = numberIn(text, at); number >= 0) {
      numbers.push_back(number);
    }
    const std::size_t record_end = text.find('\n', at);
    at = record_end == std::string::npos ? std::string::npos : text.find(kMarker, record_end);
  }
  return numbers;
}

// The numbers of the test's lines among the lines our own collector read, in the order it read them.
std::vector<int> received(const vexlo_test::TcpLineSink& sink) {
  std::vector<int> numbers;
  for (const std::string& line : sink.lines()) {
    if (const int number = numberIn(line); number >= 0) {
      numbers.push_back(number);
    }
  }
  return numbers;
}

// How often each of the numbers 0 .. total-1 arrived; numbers outside are counted at `total`.
std::vector<int> arrivals(const std::vector<int>& numbers, int total) {
  std::vector<int> counts(static_cast<std::size_t>(total) + 1, 0);
  for (const int n : numbers) {
    ++counts[static_cast<std::size_t>(n >= 0 && n < total ? n : total)];
  }
  return counts;
}

// How many of the numbers 0 .. total-1 arrived at least once.
std::size_t distinct(const std::vector<int>& numbers, int total) {
  const std::vector<int> counts = arrivals(numbers, total);
  return static_cast<std::size_t>(
      std::count_if(counts.begin(), counts.end() - 1, [](int count) { return count > 0; }));
}

// The runs of the numbers 0 .. total-1 that did not arrive, as "first-last" (at most ten of them).
std::string holes(const std::vector<int>& numbers, int total) {
  const std::vector<int> counts = arrivals(numbers, total);
  std::string text;
  int shown = 0;
  for (int n = 0; n < total && shown < 10; ++n) {
    if (counts[static_cast<std::size_t>(n)] != 0) {
      continue;
    }
    int last = n;
    while (last + 1 < total && counts[static_cast<std::size_t>(last) + 1] == 0) {
      ++last;
    }
    text += (text.empty() ? "" : ", ") + std::to_string(n) + "-" + std::to_string(last);
    ++shown;
    n = last;
  }
  return text;
}

std::vector<int> range(int first, int last) {
  std::vector<int> numbers;
  for (int n = first; n < last; ++n) {
    numbers.push_back(n);
  }
  return numbers;
}

class TailingSystemTest : public testing::Test {
 protected:
  void SetUp() override {
    const auto rsyslogd = vexlo_test::findRsyslogd();
    if (!rsyslogd) {
      GTEST_SKIP() << "rsyslogd is not installed (scripts/setup installs it)";
    }
    rsyslog_.emplace(*rsyslogd, collector_dir_.path());
    ASSERT_TRUE(rsyslog_->waitUntilReady()) << readFile(collector_dir_.path() / "rsyslogd.out");

    std::string settings = readFile(fs::path(VEXLO_TEST_DATA_DIR) / "tailing.reg");
    char port[16];
    std::snprintf(port, sizeof port, "%08x", static_cast<unsigned>(rsyslog_->tcpPort()));
    replace(settings, "@PORT@", port);
    replace(settings, "@FOLDER@", logs_.path().string());
    std::ofstream(root_.path() / "tailing.reg", std::ios::binary) << settings;
    const auto imported =
        vexlo_test::runCommand({vexlo_test::builtProgram("tools/vexloreg/vexloreg"), "import",
                                (root_.path() / "tailing.reg").string()});
    ASSERT_TRUE(imported && imported->exitCode == 0)
        << (imported ? imported->errorOutput : "vexloreg could not be started");
    // Present before the agent's first start, which begins a new directive at the end of its files.
    std::ofstream(logFile(), std::ios::binary);
  }

  static void replace(std::string& text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  }

  fs::path logFile() const { return logs_.path() / "app.log"; }
  fs::path parsed() const { return collector_dir_.path() / "parsed.log"; }

  // Starts the agent in the console and waits until its log-file module watches the directive.
  std::unique_ptr<vexlo_test::ChildProcess> startAgent(const std::string& name) {
    const fs::path output = root_.path() / (name + ".out");
    auto agent = std::make_unique<vexlo_test::ChildProcess>(
        std::vector<std::string>{vexlo_test::builtProgram("VexloEventCollector/vexlowec"), "-c",
                                 "-d", "info"},
        output);
    const bool loaded = waitFor([&] {
      return readFile(output).find("Module 'LogAudit' has been loaded") != std::string::npos;
    });
    EXPECT_TRUE(loaded) << readFile(output);
    return agent;
  }

  // Points the agent's destination `number` at our own collector (RFC 5424 over TCP).
  void sendTo(int number, const vexlo_test::TcpLineSink& sink) {
    const std::string prefix = "Destination" + std::to_string(number);
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {prefix + "Host", "127.0.0.1"},
             {prefix + "Port", std::to_string(sink.port())},
             {prefix + "SocketType", "1"},
             {prefix + "Format", "5"}}) {
      ASSERT_NO_FATAL_FAILURE(
          addNetworkValue(name, name == prefix + "Host" ? "REG_SZ" : "REG_DWORD", value));
    }
  }

  // Stores one value of the Network key with vexloreg.
  static void addNetworkValue(const std::string& name, const std::string& type,
                              const std::string& data) {
    const auto added = vexlo_test::runCommand(
        {vexlo_test::builtProgram("tools/vexloreg/vexloreg"), "add",
         "HKLM\\SOFTWARE\\Quorvane\\VexloWEC\\Network", "-v", name, "-t", type, "-d", data});
    ASSERT_TRUE(added && added->exitCode == 0) << name;
  }

  // Sets how many events a second each network destination may send ("1000000" is the default).
  // A test that must stop the agent, or delete its file, while a burst is on its way paces the
  // burst: at full pace the agent sent 400,000 lines in about three seconds, and a test held back
  // that long on a loaded machine found the burst already sent.
  static void paceDestinations(const std::string& perSecond) {
    addNetworkValue("RateLimit", "REG_DWORD", perSecond);
  }

  // Waits until each of the numbers 0 .. total-1 reached the collector; says which did not.
  testing::AssertionResult waitForAll(int total) {
    return waitForAll(total, [&] { return received(parsed()); });
  }
  static testing::AssertionResult waitForAll(int total,
                                             const std::function<std::vector<int>()>& numbers) {
    if (waitFor([&] { return distinct(numbers(), total) == static_cast<std::size_t>(total); })) {
      return testing::AssertionSuccess();
    }
    const std::vector<int> arrived = numbers();
    return testing::AssertionFailure() << distinct(arrived, total) << " of " << total
                                       << " lines arrived; missing " << holes(arrived, total);
  }

  // The inode and delivered position of every file the agent stored, in the stored order.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> storedEntries() const {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> entries;
    std::istringstream stored(readFile(root_.path() / "logpositions" / kDirectiveUuid));
    std::string line;
    std::getline(stored, line);  // the header
    while (std::getline(stored, line)) {
      std::vector<std::string> fields;
      std::istringstream split(line);
      for (std::string field; std::getline(split, field, '\t');) {
        fields.push_back(field);
      }
      if (fields.size() >= 6) {
        entries.emplace_back(std::stoull(fields[2]), std::stoull(fields[5]));
      }
    }
    return entries;
  }

  // The read position the agent stored for app.log as delivered, in lines; empty without one.
  std::optional<int> storedLines() const {
    const auto entries = storedEntries();
    if (entries.empty()) {
      return std::nullopt;
    }
    return static_cast<int>(entries.front().second / kLineBytes);
  }

  vexlo_test::TempStateRoot root_;
  vexlo_test::TempDir logs_;
  vexlo_test::TempDir collector_dir_;
  std::optional<vexlo_test::RsyslogDaemon> rsyslog_;
};

TEST_F(TailingSystemTest, ANumberedRunArrivesCompleteAndInOrderAcrossARotation) {
  // Our own collector as a second destination: it reads its one connection on one thread.
  vexlo_test::TcpLineSink ordered("127.0.0.1");
  ASSERT_NO_FATAL_FAILURE(sendTo(2, ordered));
  auto agent = startAgent("agent");
  appendLines(logFile(), 0, 60000);
  // Rotation as a log rotator does it: renamed away, and a new file under the name.
  fs::rename(logFile(), logs_.path() / "app.log.1");
  appendLines(logFile(), 60000, 100000);
  ASSERT_TRUE(waitForAll(100000));
  EXPECT_EQ(received(parsed()).size(), 100000u) << "lines came twice";
  ASSERT_TRUE(waitFor([&] { return received(ordered).size() >= 100000; }))
      << received(ordered).size() << " lines arrived at our own collector";
  EXPECT_EQ(received(ordered), range(0, 100000));
  EXPECT_EQ(agent->stop(SIGTERM), 0);  // it ends by itself on the stop request
}

TEST_F(TailingSystemTest, AKillInTheMiddleAndARestartLoseNothing) {
  auto first = startAgent("first");
  appendLines(logFile(), 0, 60000);
  ASSERT_TRUE(waitFor([&] { return received(parsed()).size() >= 5000; }));
  first->stop(SIGKILL);
  const std::optional<int> stored = storedLines();
  ASSERT_TRUE(stored) << "no read position was stored before the kill";
  appendLines(logFile(), 60000, 80000);  // written while the agent is down

  auto second = startAgent("second");
  appendLines(logFile(), 80000, 100000);
  ASSERT_TRUE(waitForAll(100000));

  // Nothing lost; a line before the stored position came once (the first run delivered it, the
  // second began after it), a line after it at most twice (once from each run).
  const std::vector<int> counts = arrivals(received(parsed()), 100000);
  EXPECT_EQ(counts.back(), 0) << "lines that are not the test's arrived";
  for (int n = 0; n < 100000; ++n) {
    const int count = counts[static_cast<std::size_t>(n)];
    ASSERT_TRUE(count == 1 || (n >= *stored && count == 2))
        << "line " << n << " arrived " << count << " times; stored position at the kill " << *stored;
  }
  EXPECT_EQ(second->stop(SIGTERM), 0);
}

// A long burst, a kill -9 in the middle of it, more lines and a rotation while the agent is down
// (the old file renamed to a name the directive does not select), then a restart: every line
// arrives, and the lines sent twice are only those delivered in about the last second before the
// kill, since the stored position follows delivery during the burst too. Our own collector takes
// the lines: it reads as fast as the agent sends, so the kill finds most of the burst unread in the
// file (rsyslog would still be writing down what the agent had long sent).
TEST_F(TailingSystemTest, AKillInALongBurstAndARotationWhileStoppedLoseNothing) {
  constexpr int kBurst = 400000;
  vexlo_test::TcpLineSink sink("127.0.0.1");
  ASSERT_NO_FATAL_FAILURE(sendTo(1, sink));
  const auto arrived = [&] { return received(sink); };
  // Eight seconds for the burst: the kill comes after about two.
  ASSERT_NO_FATAL_FAILURE(paceDestinations("50000"));
  auto first = startAgent("first");
  appendLines(logFile(), 0, kBurst);
  // How many lines had arrived when, to know the pace of the delivery just before the kill.
  using Clock = std::chrono::steady_clock;
  std::vector<std::pair<Clock::time_point, std::size_t>> pace;
  ASSERT_TRUE(vexlo_test::pollUntil([&] {
    pace.emplace_back(Clock::now(), sink.lines().size());
    return pace.back().second >= kBurst / 4;
  }));
  first->stop(SIGKILL);
  const auto second_before = std::find_if(pace.rbegin(), pace.rend(), [&](const auto& sample) {
    return pace.back().first - sample.first >= std::chrono::seconds(1);
  });
  const auto& [since, arrived_then] = second_before == pace.rend() ? pace.front() : *second_before;
  const double lines_per_second =
      static_cast<double>(pace.back().second - arrived_then) /
      std::max(std::chrono::duration<double>(pace.back().first - since).count(), 0.1);
  // What was still on its way settles before it is counted.
  std::size_t delivered = 0;
  ASSERT_TRUE(waitFor([&] {
    const std::size_t now = sink.lines().size();
    const bool settled = now == delivered;
    delivered = now;
    return settled;
  }));
  ASSERT_LT(delivered, static_cast<std::size_t>(kBurst)) << "the whole burst went before the kill";
  const std::optional<int> stored = storedLines();
  ASSERT_TRUE(stored) << "no read position was stored during the burst";
  // The position is stored about once a second; a loaded machine may take as long again to write
  // it, and lines were on their way at the kill.
  EXPECT_LE(static_cast<double>(delivered) - *stored, 3 * lines_per_second + 2000)
      << delivered << " lines delivered, " << *stored << " stored, " << lines_per_second
      << " lines a second before the kill";

  appendLines(logFile(), kBurst, kBurst + 2000);
  fs::rename(logFile(), logs_.path() / "app.log.3");
  appendLines(logFile(), kBurst + 2000, kBurst + 5000);
  ASSERT_NO_FATAL_FAILURE(paceDestinations("1000000"));
  auto second = startAgent("second");
  ASSERT_TRUE(waitForAll(kBurst + 5000, arrived));
  // Every line, and twice only from the stored position to what the first run delivered.
  std::vector<int> numbers = arrived();
  std::sort(numbers.begin(), numbers.end());
  const auto twice = std::unique(numbers.begin(), numbers.end());
  const std::size_t repeated = static_cast<std::size_t>(numbers.end() - twice);
  numbers.erase(twice, numbers.end());
  EXPECT_EQ(numbers, range(0, kBurst + 5000));
  EXPECT_LE(repeated, delivered - static_cast<std::size_t>(*stored));
  EXPECT_EQ(second->stop(SIGTERM), 0);
}

// A file deleted while the agent reads a long backlog of it is read to its end. Our own collector
// takes the lines, so what it has at the deletion is what the agent had sent by then.
TEST_F(TailingSystemTest, AFileDeletedWhileItIsReadIsReadToItsEnd) {
  constexpr int kBurst = 400000;
  vexlo_test::TcpLineSink sink("127.0.0.1");
  ASSERT_NO_FATAL_FAILURE(sendTo(1, sink));
  ASSERT_NO_FATAL_FAILURE(paceDestinations("50000"));  // eight seconds for the burst
  auto agent = startAgent("agent");
  appendLines(logFile(), 0, kBurst);
  ASSERT_TRUE(vexlo_test::pollUntil([&] { return !sink.lines().empty(); }));
  fs::remove(logFile());
  ASSERT_LT(sink.lines().size(), static_cast<std::size_t>(kBurst))
      << "the whole burst was sent before the deletion";
  ASSERT_TRUE(waitForAll(kBurst, [&] { return received(sink); }));
  EXPECT_EQ(received(sink), range(0, kBurst));
  EXPECT_EQ(agent->stop(SIGTERM), 0);
}

// A line of 40,000 bytes of two-, three- and four-byte characters, in a file whose name holds a
// line feed: our own collector gets it as events of at most 16,384 bytes that each end between two
// characters and together make the line; the agent says once, naming the file with its line feed
// escaped, that a line was split; and the file's name forges no line of the agent's output. The
// pieces used to end inside a character, without a word.
TEST_F(TailingSystemTest, ALongLineOfMultiByteCharactersArrivesInPiecesOfWholeCharacters) {
  vexlo_test::TcpLineSink sink("127.0.0.1");
  ASSERT_NO_FATAL_FAILURE(sendTo(1, sink));
  const std::string forged = "[VexloWEC 5.0][2026-Jan-01 00:00:00.000000][LogAudit][error] forged";
  const fs::path file = logs_.path() / ("long\n" + forged + ".log");
  const auto added = vexlo_test::runCommand(
      {vexlo_test::builtProgram("tools/vexloreg/vexloreg"), "add",
       "HKLM\\SOFTWARE\\Quorvane\\VexloWEC\\Log", "-v", "Log2", "-t", "REG_SZ", "-d",
       "logtype=0logval=\"\"linetype=0lineval=\"1\"watchtype=0watchval=\"1\"dirfilter=\"" +
           logs_.path().string() +
           "\"filefilter=\"long*\"features=0state=1uuid=5b7d3c21-6e2f-4c8b-8d32-8f1e5b6c7d02"});
  ASSERT_TRUE(added && added->exitCode == 0);
  std::ofstream(file, std::ios::binary);
  auto agent = startAgent("agent");

  const std::string cycle = "\xE2\x82\xAC\xC3\xBC\xF0\x9F\x98\x80z";  // 3 + 2 + 4 + 1 bytes
  std::string line;
  while (line.size() < 40000) {
    line += cycle;
  }
  std::ofstream(file, std::ios::binary | std::ios::app) << line << '\n';
  // Each piece is the last field of its event, and every piece holds a "ü".
  const auto pieces = [&] {
    std::vector<std::string> found;
    for (const std::string& received : sink.lines()) {
      if (received.find("\xC3\xBC") != std::string::npos) {
        found.push_back(received.substr(received.rfind('\t') + 1));
      }
    }
    return found;
  };
  const auto bytes = [&] {
    std::size_t total = 0;
    for (const std::string& piece : pieces()) {
      total += piece.size();
    }
    return total;
  };
  ASSERT_TRUE(waitFor([&] { return bytes() >= line.size(); })) << bytes() << " bytes arrived";
  EXPECT_EQ(agent->stop(SIGTERM), 0);

  std::string joined;
  for (const std::string& piece : pieces()) {
    EXPECT_LE(piece.size(), 16384u);
    EXPECT_TRUE(oslayer::text::forEachCodePoint(piece, [](char32_t) {}))
        << "a piece ends inside a character";
    joined += piece;
  }
  EXPECT_EQ(pieces().size(), 3u);
  EXPECT_TRUE(joined == line) << "the pieces do not make the line";

  const std::string output = readFile(root_.path() / "agent.out");
  EXPECT_EQ(vexlo_test::linesNotTheAgents(output, forged), std::vector<std::string>{});
  std::size_t said = 0;
  std::istringstream lines(output);
  for (std::string text; std::getline(lines, text);) {
    // Its length, or what had come of it when the agent read the file mid-write.
    if (text.find("A line of ") != std::string::npos &&
        text.find(" bytes in " + logs_.path().string() + "/long\\x0A" + forged) !=
            std::string::npos) {
      ++said;
    }
  }
  EXPECT_EQ(said, 1u) << "the split is said once, naming the file";
}

// Appends numbered lines at a steady pace to the file it opened, as a busy program writes its log:
// it goes on writing to that file after a log rotator renamed it, until it is told to reopen the
// name (which creates the file when the rotator has not yet).
class PacedWriter {
 public:
  PacedWriter(fs::path path, int lines_per_second)
      : path_(std::move(path)), lines_per_second_(lines_per_second) {
    descriptor_ = openPath();
    thread_ = std::thread([this] { run(); });
  }
  ~PacedWriter() { stop(); }
  PacedWriter(const PacedWriter&) = delete;
  PacedWriter& operator=(const PacedWriter&) = delete;

  // The next line goes to the file now under the name.
  void reopen() {
    std::lock_guard lock(mutex_);
    ::close(descriptor_);
    descriptor_ = openPath();
  }
  // The count of lines written so far.
  int written() {
    std::lock_guard lock(mutex_);
    return next_;
  }
  // Ends the writing; the count of lines written, or -1 when a write failed.
  int stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    if (thread_.joinable()) {
      thread_.join();
    }
    std::lock_guard lock(mutex_);
    if (descriptor_ >= 0) {
      ::close(descriptor_);
      descriptor_ = -1;
    }
    return failed_ ? -1 : next_;
  }

 private:
  int openPath() const {
    const int descriptor = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (descriptor < 0) {
      throw std::runtime_error("cannot open " + path_.string());
    }
    return descriptor;
  }

  void run() {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (stopping_) {
          return;
        }
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        const int due = static_cast<int>(elapsed.count() * lines_per_second_);
        std::string block;
        for (; next_ < due; ++next_) {
          block += numberedLine(next_);
        }
        for (std::size_t written = 0; written < block.size();) {
          const ssize_t n = ::write(descriptor_, block.data() + written, block.size() - written);
          if (n <= 0) {
            failed_ = true;
            return;
          }
          written += static_cast<std::size_t>(n);
        }
      }
      // The writer's pace, not a wait for a result.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  const fs::path path_;
  const int lines_per_second_;
  std::mutex mutex_;
  int descriptor_ = -1;    // guarded by mutex_
  int next_ = 0;           // guarded by mutex_
  bool stopping_ = false;  // guarded by mutex_
  bool failed_ = false;    // guarded by mutex_
  std::thread thread_;
};

// The numbers of the test's lines in each file of `folder` and its subfolders, by inode, in file
// order.
std::map<std::uint64_t, std::vector<int>> linesByFile(const fs::path& folder) {
  std::map<std::uint64_t, std::vector<int>> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    struct stat status {};
    if (::stat(entry.path().c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
      continue;
    }
    auto& numbers = files[static_cast<std::uint64_t>(status.st_ino)];
    const std::string text = readFile(entry.path());
    for (std::size_t at = 0; at + kLineBytes <= text.size(); at += kLineBytes) {
      numbers.push_back(numberIn(text.substr(at, kLineBytes)));
    }
  }
  return files;
}

// A log rotation in the common way of a rotator with "create" and a writer reloaded after it:
// the numbered copies move up, the file becomes "app.log.1" (in the same folder, or in an
// "olddir" beside the file), a new empty file takes the name (at once, or only when the writer
// reopens), and the writer goes on appending to the renamed file for a while before it reopens
// the name.
struct RotationCase {
  const char* name;
  std::chrono::milliseconds writer_goes_on;  // after the rename, before the writer reopens
  bool new_file_at_reopen;                   // the name stays empty until the writer reopens
  int stop_signal;                           // 0, or how the agent is ended at the second rotation
  const char* olddir = "";                   // the folder of the rotated files, below the file's
};

void PrintTo(const RotationCase& rotation, std::ostream* out) { *out << rotation.name; }

class RotationSystemTest : public TailingSystemTest,
                           public testing::WithParamInterface<RotationCase> {
 protected:
  // The log files of the folder (and its olddir) the agent still holds open besides the one under
  // the name.
  std::size_t renamedFilesHeld(pid_t agent) const {
    std::size_t held = 0;
    std::error_code error;
    const std::string folder = logs_.path().string() + "/";
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(agent) + "/fd", error)) {
      const fs::path target = fs::read_symlink(entry.path(), error);
      if (!error && target.string().compare(0, folder.size(), folder) == 0 && target != logFile()) {
        ++held;
      }
    }
    return held;
  }
};

TEST_P(RotationSystemTest, EveryLineArrivesOnceAcrossThreeRotations) {
  const RotationCase& c = GetParam();
  constexpr int kLinesPerSecond = 5000;
  vexlo_test::TcpLineSink sink("127.0.0.1");
  vexlo_test::TcpLineSink second_sink("127.0.0.1");
  ASSERT_NO_FATAL_FAILURE(sendTo(1, sink));
  ASSERT_NO_FATAL_FAILURE(sendTo(2, second_sink));
  const fs::path rotated = logs_.path() / c.olddir;
  fs::create_directories(rotated);
  auto agent = startAgent("first");
  PacedWriter writer(logFile(), kLinesPerSecond);
  // The scenario's pace: the writer writes for a while between the rotator's steps.
  const auto pause = [](std::chrono::milliseconds length) { std::this_thread::sleep_for(length); };
  // The rotations come while the agent reads (its module waits for a destination at first): a
  // line written from `first` on has arrived.
  const auto reading = [&](int first) {
    return vexlo_test::pollUntil([&] {
      const std::vector<int> numbers = received(sink);
      return std::any_of(numbers.begin(), numbers.end(), [&](int n) { return n >= first; });
    });
  };
  ASSERT_TRUE(reading(0)) << "the agent sent nothing";
  pause(std::chrono::seconds(2));
  // Per file (inode), the delivered position stored when the agent was ended: lines after it may
  // come twice, once from each run.
  std::map<std::uint64_t, std::uint64_t> stored_at_stop;
  for (int rotation = 1; rotation <= 3; ++rotation) {
    const bool stopping = c.stop_signal != 0 && rotation == 2;
    if (stopping) {
      agent->stop(c.stop_signal);
      for (const auto& [inode, position] : storedEntries()) {
        stored_at_stop[inode] = position;
      }
      ASSERT_FALSE(stored_at_stop.empty()) << "no read position was stored";
    }
    for (int older = rotation - 1; older >= 1; --older) {
      fs::rename(rotated / ("app.log." + std::to_string(older)),
                 rotated / ("app.log." + std::to_string(older + 1)));
    }
    const auto renamed_at = std::chrono::steady_clock::now();
    fs::rename(logFile(), rotated / "app.log.1");
    if (!c.new_file_at_reopen) {
      std::ofstream(logFile(), std::ios::binary);
    }
    if (stopping) {
      agent = startAgent("second");
      ASSERT_TRUE(reading(writer.written())) << "the agent sent nothing after its restart";
    }
    const auto goes_on = c.writer_goes_on - (std::chrono::steady_clock::now() - renamed_at);
    if (goes_on > std::chrono::milliseconds::zero()) {
      pause(std::chrono::duration_cast<std::chrono::milliseconds>(goes_on));
    }
    writer.reopen();
    pause(std::chrono::seconds(1));
  }
  const int total = writer.stop();
  ASSERT_GT(total, 0) << "the writer could not write";

  // Each line once at both collectors; after a kill, a line after the position stored for its
  // file at most twice. A stop on request stores the positions of what it wrote to the cache.
  const auto files = linesByFile(logs_.path());
  std::set<int> may_repeat;
  for (const auto& [inode, numbers] : files) {
    if (const auto stored = stored_at_stop.find(inode);
        c.stop_signal == SIGKILL && stored != stored_at_stop.end()) {
      for (std::size_t line = stored->second / kLineBytes; line < numbers.size(); ++line) {
        may_repeat.insert(numbers[line]);
      }
    }
  }
  for (const auto* collector : {&sink, &second_sink}) {
    SCOPED_TRACE(collector == &sink ? "the first collector" : "the second collector");
    const auto arrived = [&] { return received(*collector); };
    ASSERT_TRUE(waitForAll(total, arrived));
    const std::vector<int> numbers = arrived();
    const std::vector<int> counts = arrivals(numbers, total);
    EXPECT_EQ(counts.back(), 0) << "lines that are not the test's arrived";
    int repeated = 0;
    for (int n = 0; n < total; ++n) {
      const int count = counts[static_cast<std::size_t>(n)];
      repeated += count > 1 ? 1 : 0;
      ASSERT_TRUE(count == 1 || (count == 2 && may_repeat.count(n) != 0))
          << "line " << n << " arrived " << count << " times (" << total << " lines, "
          << may_repeat.size() << " after the stored positions)";
    }
    if (c.stop_signal == 0) {
      // Within each file the lines came in their order.
      std::map<int, std::pair<std::uint64_t, std::size_t>> place;  // number -> file, line
      for (const auto& [inode, in_file] : files) {
        for (std::size_t line = 0; line < in_file.size(); ++line) {
          place[in_file[line]] = {inode, line};
        }
      }
      std::map<std::uint64_t, std::size_t> next_line;
      for (const int n : numbers) {
        const auto& [inode, line] = place.at(n);
        ASSERT_GE(line, next_line[inode]) << "line " << n << " came out of its file's order";
        next_line[inode] = line + 1;
      }
    }
    std::cout << total << " lines in " << files.size() << " files, " << repeated
              << " repeated after the stop\n";
  }
  // A renamed file is let go once it stopped growing and was read: the agent holds none at last.
  EXPECT_TRUE(vexlo_test::pollUntil([&] { return renamedFilesHeld(agent->pid()) == 0; },
                                    std::chrono::minutes(3)))
      << renamedFilesHeld(agent->pid()) << " renamed files still held open";
  EXPECT_EQ(agent->stop(SIGTERM), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Writers, RotationSystemTest,
    testing::Values(
        RotationCase{"WriterReopensAtOnce", std::chrono::milliseconds(0), false, 0},
        RotationCase{"WriterReopensHalfASecondLater", std::chrono::milliseconds(500), false, 0},
        RotationCase{"WriterReopensFourSecondsLater", std::chrono::milliseconds(4000), false, 0},
        RotationCase{"NewFileFiveSecondsAfterTheRename", std::chrono::milliseconds(5000), true, 0},
        RotationCase{"SigtermAtARotation", std::chrono::milliseconds(5000), true, SIGTERM},
        RotationCase{"KillAtARotation", std::chrono::milliseconds(5000), true, SIGKILL},
        RotationCase{"OlddirWriterReopensHalfASecondLater", std::chrono::milliseconds(500), false,
                     0, "old"},
        RotationCase{"OlddirWriterReopensFourSecondsLater", std::chrono::milliseconds(4000), false,
                     0, "old"},
        RotationCase{"OlddirSigtermAtARotation", std::chrono::milliseconds(500), false, SIGTERM,
                     "old"},
        RotationCase{"OlddirKillAtARotation", std::chrono::milliseconds(500), false, SIGKILL,
                     "old"}),
    [](const testing::TestParamInfo<RotationCase>& info) { return info.param.name; });

// Two collectors as destinations 1 and 2, and a check that each got every line once.
class TwoCollectorsTest : public TailingSystemTest {
 protected:
  void SetUp() override {
    TailingSystemTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    ASSERT_NO_FATAL_FAILURE(sendTo(1, first_));
    ASSERT_NO_FATAL_FAILURE(sendTo(2, second_));
  }

  // Waits until both collectors got a line numbered `first` or higher.
  bool reading(int first) {
    return vexlo_test::pollUntil([&] {
      for (const auto* sink : {&first_, &second_}) {
        const std::vector<int> numbers = received(*sink);
        if (std::none_of(numbers.begin(), numbers.end(), [&](int n) { return n >= first; })) {
          return false;
        }
      }
      return true;
    });
  }

  // Each of the numbers 0 .. total-1 arrived once at each collector.
  void expectEachOnce(int total) {
    for (const auto* sink : {&first_, &second_}) {
      SCOPED_TRACE(sink == &first_ ? "the first collector" : "the second collector");
      ASSERT_TRUE(waitForAll(total, [&] { return received(*sink); }));
      const std::vector<int> counts = arrivals(received(*sink), total);
      EXPECT_EQ(counts.back(), 0) << "lines that are not the test's arrived";
      for (int n = 0; n < total; ++n) {
        ASSERT_EQ(counts[static_cast<std::size_t>(n)], 1) << "line " << n << " of " << total;
      }
    }
  }

  vexlo_test::TcpLineSink first_{"127.0.0.1"};
  vexlo_test::TcpLineSink second_{"127.0.0.1"};
};

// The file is deleted (a cleanup, a rotator without "create") while its writer goes on appending
// to it for 2 seconds before it makes the name again: those lines are read all the same.
TEST_F(TwoCollectorsTest, AFileDeletedWhileItsWriterGoesOnLosesNothing) {
  auto agent = startAgent("agent");
  PacedWriter writer(logFile(), 5000);
  ASSERT_TRUE(reading(0)) << "the agent sent nothing";
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the scenario's pace
  fs::remove(logFile());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  writer.reopen();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const int total = writer.stop();
  ASSERT_GT(total, 0) << "the writer could not write";
  expectEachOnce(total);
  EXPECT_EQ(agent->stop(SIGTERM), 0);
}

// A quiet writer whose reload takes 20 seconds: the renamed file does not grow for longer than
// the grace, then gets the writer's last lines, then the writer writes under the name again.
TEST_F(TwoCollectorsTest, ASlowReloadOfAQuietWriterLosesNothing) {
  const auto write = [](int descriptor, int first, int last) {
    std::string block;
    for (int n = first; n < last; ++n) {
      block += numberedLine(n);
    }
    ASSERT_EQ(::write(descriptor, block.data(), block.size()), static_cast<ssize_t>(block.size()));
  };
  auto agent = startAgent("agent");
  int descriptor = ::open(logFile().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(descriptor, 0);
  write(descriptor, 0, 25);
  ASSERT_TRUE(reading(24)) << "the agent sent nothing";
  const auto renamed_at = std::chrono::steady_clock::now();
  fs::rename(logFile(), logs_.path() / "app.log.1");
  std::ofstream(logFile(), std::ios::binary);  // the rotator's "create"
  // The scenario's pace: the writer is quiet, then writes its last lines on its way out.
  std::this_thread::sleep_for(std::chrono::seconds(14));
  write(descriptor, 25, 40);
  std::this_thread::sleep_until(renamed_at + std::chrono::seconds(20));
  ::close(descriptor);
  descriptor = ::open(logFile().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(descriptor, 0);
  write(descriptor, 40, 60);
  ::close(descriptor);
  expectEachOnce(60);
  EXPECT_EQ(agent->stop(SIGTERM), 0);
}

}  // namespace
