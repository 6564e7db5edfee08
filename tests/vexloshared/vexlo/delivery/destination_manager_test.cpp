/*
 * Runs a DestinationManager against loopback collectors and a file, through one or more starts and
 * stops, and checks what it announces, which destinations it builds and what a run leaves behind.
 * The cache fills a QueueGroup with queues for the given settings, events are pushed into the
 * group, and the manager delivers them on its side while the test thread waits. The delivery clock
 * is frozen, so time passes for the manager only as the waiting helper moves it, while the
 * helper's own limit of 60 seconds is real time.
 */
#include "vexlo/delivery/destination_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "delivery_test_support.h"
#include "loopback_sinks.h"
#include "support/log_capture.h"
#include "support/polling.h"
#include "support/temp_state_root.h"
#include "vexlo/delivery/destination.h"
#include "vexlo/events/event_cache.h"
#include "vexlo/events/queue_group.h"
#include "vexlo/foundation/common.h"

namespace {

using Vexlo::DestinationManager;
using vexlo_test::ManualDeliveryClock;

// What the availability callback heard, read from the test thread.
struct Announcements {
  void add(DestinationManager::State state) {
    std::lock_guard lock(mutex);
    states.push_back(state);
    // Ends the pause in `waitFor` early, so a new state is looked at before the 20 ms are up.
    changed.notify_all();
  }
  std::vector<DestinationManager::State> get() {
    std::lock_guard lock(mutex);
    // Hands out a copy, so the test can compare the states after the lock is gone.
    return states;
  }
  // Waits (on a real-time deadline) until `done` holds, moving the manual clock a second at a
  // time so that the manager's 5-second checks run.
  bool waitFor(ManualDeliveryClock& clock, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      // One manual second per turn of at most about 20 ms: a 5-second check comes due after five
      // turns, roughly a tenth of a second of real time.
      clock.advance(std::chrono::seconds(1));
      // Taken only after `done` has returned: the conditions call `get`, which locks the same
      // mutex, and holding it across that call would deadlock.
      std::unique_lock lock(mutex);
      // Needs no predicate, as the loop tests `done` again after any wake-up. The time limit
      // matters because conditions on a sink, a file or the log are not signalled through
      // `changed`.
      changed.wait_for(lock, std::chrono::milliseconds(20));
    }
    return done();
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<DestinationManager::State> states;
};

Vexlo::DestinationSettings tcpCollector(std::uint16_t port) {
  Vexlo::DestinationSettings settings;
  settings.network.protocol = Vexlo::TCP;
  settings.network.host = "127.0.0.1";
  settings.network.port = port;
  return settings;
}

// What this process holds: what each open descriptor refers to (its number left out, as the same
// things may come back under other numbers), and its thread count.
struct ProcessResources {
  std::vector<std::string> descriptors;
  std::size_t threads = 0;
};

// Lists the links under /proc/self/fd and the entries under /proc/self/task. The calling thread
// and the descriptor that reads the directory are in the result too, in each count alike, so only
// differences between two counts mean something.
ProcessResources processResources() {
  ProcessResources resources;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    // The overload with an error code gives an empty path instead of throwing when a descriptor is
    // closed between being listed and being read.
    resources.descriptors.push_back(std::filesystem::read_symlink(entry.path(), error).string());
  }
  // Sorted, so that two lists compare equal when the same things are open under other descriptor
  // numbers.
  std::sort(resources.descriptors.begin(), resources.descriptors.end());
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    ++resources.threads;
  }
  return resources;
}

int countLines(const vexlo_test::LogCapture& log, const std::string& text) {
  int count = 0;
  for (const auto& record : log.records()) {
    // A record counts once, however often the text occurs in it.
    count += record.message.find(text) != std::string::npos ? 1 : 0;
  }
  return count;
}

TEST(DestinationManagerTest, WithoutQueuesStaysUnavailableAndSilent) {
  ManualDeliveryClock clock;
  vexlo_test::LogCapture log;
  Vexlo::log::setLevels("9");
  Vexlo::EventCache cache(1);
  Announcements heard;
  DestinationManager manager(cache);
  manager.setAvailabilityCallback([&](DestinationManager::State state) { heard.add(state); });
  manager.start();
  // Three rounds in the log show that the manager was really at work, so the silence checked below
  // is not that of a manager that never got going.
  EXPECT_TRUE(heard.waitFor(clock, [&] { return countLines(log, "Checking Queues") >= 3; }));
  manager.stop();
  // Checked after the stop, so an announcement made while stopping would be caught as well.
  EXPECT_TRUE(heard.get().empty());
  EXPECT_EQ(manager.getState(), DestinationManager::ALL_UNAVAILABLE);
  EXPECT_EQ(countLines(log, " -> "), 0);  // no statistics line without a worker
  Vexlo::log::resetLevelsForTest();
}

TEST(DestinationManagerTest, DeliversAnnouncesChangesAndStartsAfreshEachRun) {
  ManualDeliveryClock clock;
  vexlo_test::LogCapture log;
  Vexlo::log::setLevels("9");
  auto sink = std::make_unique<vexlo_test::TcpLineSink>("127.0.0.1");
  const std::uint16_t port = sink->port();
  Vexlo::EventCache cache(1);
  Vexlo::QueueGroup group;
  cache.updateQueues(group, 1000, {tcpCollector(port)});
  Announcements heard;
  DestinationManager manager(cache);
  manager.setAvailabilityCallback([&](DestinationManager::State state) { heard.add(state); });
  // Pushed before the manager starts, so the first run begins with a backlog of ten.
  for (std::uint64_t n = 0; n < 10; ++n) {
    group.push(std::make_shared<vexlo_test::NumberedEvent>(n));
  }
  manager.start();
  ASSERT_TRUE(heard.waitFor(clock, [&] { return !heard.get().empty(); }));
  // Holds on to the destination beyond `stop`, so that its count and identity can be compared with
  // those of the second run.
  auto first_run = manager.getDestinations();
  ASSERT_EQ(first_run.size(), 1u);
  // All ten written (and counted) before the collector goes.
  ASSERT_TRUE(heard.waitFor(clock, [&] {
    return sink->lines().size() == 10 && first_run[0]->getStatistics().getReadingCount() == 10;
  }));
  EXPECT_EQ(sink->lines(), vexlo_test::numberLines(0, 10));
  EXPECT_EQ(first_run[0]->getDisplayName(), "127.0.0.1:" + std::to_string(port) + " (TCP)");
  EXPECT_TRUE(heard.waitFor(clock, [&] {
    return countLines(log, "-> 127.0.0.1:" + std::to_string(port) + ":TCP:Connected") > 0;
  }));

  sink->kill();
  ASSERT_TRUE(heard.waitFor(clock, [&] { return heard.get().size() == 2; }));
  // The new sink is built before the assignment destroys the old one, so the port has to be free
  // already; that is why the old sink is killed separately above. The same port is needed because
  // the queue's settings still point there.
  sink = std::make_unique<vexlo_test::TcpLineSink>("127.0.0.1", port);
  ASSERT_TRUE(heard.waitFor(clock, [&] { return heard.get().size() == 3; }));
  EXPECT_EQ(heard.get(), (std::vector<DestinationManager::State>{
                             DestinationManager::ANY_AVAILABLE, DestinationManager::ALL_UNAVAILABLE,
                             DestinationManager::ANY_AVAILABLE}));
  manager.stop();
  EXPECT_TRUE(manager.getDestinations().empty());
  EXPECT_EQ(manager.getState(), DestinationManager::ALL_UNAVAILABLE);

  // A new run: a new destination (statistics from zero) that announces itself again.
  manager.start();
  ASSERT_TRUE(heard.waitFor(clock, [&] { return heard.get().size() == 4; }));
  const auto second_run = manager.getDestinations();
  ASSERT_EQ(second_run.size(), 1u);
  // `first_run` still owns the old object here, so the new one cannot have been given the same
  // address by chance.
  EXPECT_NE(second_run[0].get(), first_run[0].get());
  EXPECT_EQ(second_run[0]->getStatistics().getReadingCount(), 0u);
  EXPECT_EQ(first_run[0]->getStatistics().getReadingCount(), 10u);
  // The page lets go of the first run's destination (and with it that run's loop and worker):
  // the second run's worker still hears every push.
  first_run.clear();
  for (std::uint64_t n = 10; n < 15; ++n) {
    group.push(std::make_shared<vexlo_test::NumberedEvent>(n));
  }
  // This sink was opened after the first ten were delivered to its predecessor, so exactly five
  // lines, 10 to 14, also show that the new run sent none of the earlier events again.
  ASSERT_TRUE(heard.waitFor(clock, [&] { return sink->lines().size() == 5; }));
  EXPECT_EQ(sink->lines(), vexlo_test::numberLines(10, 5));
  manager.stop();
  Vexlo::log::resetLevelsForTest();
}

TEST(DestinationManagerTest, DeliversToFileDestinations) {
  ManualDeliveryClock clock;
  vexlo_test::TempDir dir;
  Vexlo::DestinationSettings file;
  file.kind = 0;
  file.file.path = Vexlo::toWideString((dir.path() / "out.log").string());
  file.file.useUtc = true;
  Vexlo::EventCache cache(1);
  Vexlo::QueueGroup group;
  cache.updateQueues(group, 1000, {file});
  Announcements heard;
  DestinationManager manager(cache);
  manager.setAvailabilityCallback([&](DestinationManager::State state) { heard.add(state); });
  for (std::uint64_t n = 0; n < 3; ++n) {
    group.push(std::make_shared<vexlo_test::NumberedEvent>(n));
  }
  manager.start();
  // The date comes from the frozen clock, read as UTC so that the machine's time zone does not
  // matter. The clock starts at midnight, and even a wait that uses its full 60 seconds moves it
  // only some 50 minutes, so the name stays that of the same day.
  const std::filesystem::path written = dir.path() / "out_20260101.log";
  const auto content = [&] {
    // A file that does not exist yet reads as an empty string, so the condition is simply not met
    // until the destination has created it.
    std::ifstream in(written, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  // The events render as "0\n", "1\n" and "2\n"; in the file each line must end in "\r\n", in the
  // order of the pushes.
  EXPECT_TRUE(heard.waitFor(clock, [&] { return content() == "0\r\n1\r\n2\r\n"; }));
  // A wait of its own, so the test does not depend on whether the announcement or the written
  // lines come first.
  EXPECT_TRUE(heard.waitFor(clock, [&] { return !heard.get().empty(); }));
  EXPECT_EQ(heard.get().front(), DestinationManager::ANY_AVAILABLE);
  manager.stop();
}

TEST(DestinationManagerTest, BuildsTlsDestinationsButNoneWithAnUnreadableKey) {
  ManualDeliveryClock clock;
  vexlo_test::LogCapture log;
  // Plain TCP sinks are enough: the test looks at which destinations are built and how they are
  // named, not at a handshake or a delivery.
  vexlo_test::TcpLineSink sink("127.0.0.1");
  vexlo_test::TcpLineSink other("127.0.0.1");
  auto collector = [&](std::int32_t protocol, bool key_usable) {
    // The key is no part of a queue's name: the unreadable one goes to another port.
    Vexlo::DestinationSettings settings = tcpCollector(key_usable ? sink.port() : other.port());
    settings.network.protocol = protocol;
    settings.network.authKey = key_usable ? "a key" : "";
    settings.network.authKeyUsable = key_usable;
    return settings;
  };
  Vexlo::EventCache cache(1);
  Vexlo::QueueGroup group;
  cache.updateQueues(group, 1000,
                     {collector(Vexlo::TLS, true), collector(Vexlo::TLS_AUTH, true),
                      collector(Vexlo::TLS_AUTH, false)});
  // Not registered as a callback here; it only serves to move the clock while waiting.
  Announcements heard;
  DestinationManager manager(cache);
  manager.start();
  ASSERT_TRUE(heard.waitFor(clock, [&] { return manager.getDestinations().size() == 2; }));
  std::vector<std::string> names;
  for (const auto& destination : manager.getDestinations()) {
    names.push_back(destination->getDisplayName());
  }
  // Sorted because the order in which the manager lists its destinations is not under test.
  std::sort(names.begin(), names.end());
  const std::string target = "127.0.0.1:" + std::to_string(sink.port());
  EXPECT_EQ(names, (std::vector<std::string>{target + " (TLS TCP)", target + " (TLS_AUTH TCP)"}));
  // Three settings give two destinations and one log line, which is where the queue with the
  // unusable key shows up.
  EXPECT_TRUE(heard.waitFor(
      clock, [&] { return countLines(log, "its authentication key cannot be read") == 1; }));
  manager.stop();
}

// The service's restarts (console, settings change) stop and start the manager: a run's loop, with
// its descriptors and the resolver thread of its network destinations, goes by the next run.
TEST(DestinationManagerTest, RestartsLeaveNoDescriptorOrThreadBehind) {
  ManualDeliveryClock clock;
  vexlo_test::TempDir dir;
  // The collector lives in this same process, so its descriptors are counted too. Over UDP it
  // needs no accepted connection per run, which would blur the comparison.
  vexlo_test::UdpSink collector("127.0.0.1");
  Vexlo::DestinationSettings file;
  file.kind = 0;
  file.file.path = Vexlo::toWideString((dir.path() / "events.log").string());
  file.file.useUtc = true;
  Vexlo::DestinationSettings udp = tcpCollector(collector.port());
  udp.network.protocol = Vexlo::UDP;
  Vexlo::EventCache cache(1);
  Vexlo::QueueGroup group;
  cache.updateQueues(group, 1000, {file, udp});
  Announcements heard;
  DestinationManager manager(cache);
  const std::filesystem::path written = dir.path() / "events_20260101.log";
  // Each run delivers one event to both destinations before it is stopped.
  const auto run_once = [&](std::uint64_t number) {
    group.push(std::make_shared<vexlo_test::NumberedEvent>(number));
    manager.start();
    const bool delivered = heard.waitFor(clock, [&] {
      const std::string lines = vexlo_test::readTextFile(written);
      // File and collector both keep what earlier runs sent, so the numbers must be passed as 0,
      // 1, 2 and so on: run 3 waits for four datagrams and four lines. The comparison is exact, so
      // an event sent twice does not pass.
      return collector.datagrams().size() == number + 1 &&
             static_cast<std::uint64_t>(std::count(lines.begin(), lines.end(), '\n')) == number + 1;
    });
    // Stopped before the result is returned, so a run that timed out is ended as well.
    manager.stop();
    return delivered;
  };
  ASSERT_TRUE(run_once(0));
  // Taken after a complete run, so whatever the process opens once and then keeps is already in
  // the baseline.
  const ProcessResources after_first_run = processResources();
  // With twenty more runs, a single descriptor left behind by each would show up as twenty extra
  // entries.
  for (std::uint64_t number = 1; number <= 20; ++number) {
    ASSERT_TRUE(run_once(number)) << "run " << number;
  }
  // A thread joined a moment ago may still be listed (in either count): the check waits for it
  // to go, and the first count may hold one more.
  const auto nothing_grew = [&](const ProcessResources& now) {
    return now.descriptors == after_first_run.descriptors && now.threads <= after_first_run.threads;
  };
  // The result is not needed: the resources are read once more below, and those checks print what
  // differs if the wait ran out.
  vexlo_test::pollUntil([&] { return nothing_grew(processResources()); }, std::chrono::seconds(10));
  const ProcessResources after_all_runs = processResources();
  EXPECT_EQ(after_all_runs.descriptors, after_first_run.descriptors);
  EXPECT_LE(after_all_runs.threads, after_first_run.threads);
}

}  // namespace
