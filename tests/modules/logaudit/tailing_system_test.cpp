// The agent program tailing a log file as a user runs it: `vexlowec -c` with a log directive and a
// TCP collector imported from the .reg file beside this test, a private rsyslogd on loopback as
// the collector, numbered lines appended while the agent runs, while it is killed and after it
// comes back. Every line must reach the collector, and a line is repeated only when it lies after
// the read position the agent had stored as delivered. rsyslog's threads may pass on what one
// connection brought in another order, so the order the agent sends in is checked at a one-thread
// collector of our own beside it.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

// Lines [first, last) appended in blocks, as a busy writer would.
void appendLines(const fs::path& path, int first, int last) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  std::string block;
  for (int n = first; n < last; ++n) {
    char head[32];
    std::snprintf(head, sizeof head, "%s%07d ", kMarker, n);
    std::string line(head);
    line.resize(kLineBytes - 1, 'x');
    block += line + '\n';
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
      const auto added = vexlo_test::runCommand(
          {vexlo_test::builtProgram("tools/vexloreg/vexloreg"), "add",
           "HKLM\\SOFTWARE\\Quorvane\\VexloWEC\\Network", "-v", name, "-t",
           name == prefix + "Host" ? "REG_SZ" : "REG_DWORD", "-d", value});
      ASSERT_TRUE(added && added->exitCode == 0) << name;
    }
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

  // The read position the agent stored for app.log as delivered, in lines; empty without one.
  std::optional<int> storedLines() const {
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
        return static_cast<int>(std::stoull(fields[5]) / kLineBytes);
      }
    }
    return std::nullopt;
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

}  // namespace
