// The real agent's console when the process has no descriptor left for a new connection: it closes
// a connection still waiting for its request to make room, so the owner does not wait behind the
// flood; it does not spin; it says so once, and serves as before once descriptors are free.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "support/child_process.h"
#include "support/console/agent_console.h"
#include "support/polling.h"
#include "support/temp_state_root.h"
#include "support/test_paths.h"

namespace {

using boost::asio::ip::tcp;
using vexlo_test::AgentConsole;

std::string program() { return VEXLO_BINARY_DIR + "/VexloEventCollector/vexlowec"; }

// User and system CPU time the process has used, in clock ticks.
std::uint64_t cpuTicks(pid_t pid) {
  const std::string stat = vexlo_test::readTextFile("/proc/" + std::to_string(pid) + "/stat");
  // The fields after the command name, which is in parentheses and may hold blanks: the state is
  // the first of them, user and system time the 12th and 13th.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string skipped;
  for (int i = 0; i < 11; ++i) {
    fields >> skipped;
  }
  std::uint64_t user = 0;
  std::uint64_t system = 0;
  fields >> user >> system;
  return user + system;
}

std::size_t openDescriptors(pid_t pid) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    ++count;
  }
  return count;
}

TEST(ConsoleAgentDescriptors, OutOfDescriptorsTheConsoleMakesRoomForTheOwnerAndSaysSoOnce) {
  vexlo_test::TempStateRoot root;
  AgentConsole console(program(), root.path());
  ASSERT_TRUE(console.ready()) << console.log();
  const pid_t agent = console.pid();

  // A descriptor limit a few connections above what the agent holds at rest. The console's caps
  // come from the limit it started with, so it is the process that runs out, not the table.
  rlimit files{};
  ASSERT_EQ(::prlimit(agent, RLIMIT_NOFILE, nullptr, &files), 0);
  files.rlim_cur = openDescriptors(agent) + 12;
  ASSERT_EQ(::prlimit(agent, RLIMIT_NOFILE, &files, nullptr), 0);

  // Far more connections than descriptors are left; the system completes them and queues the
  // rest for the agent to accept.
  boost::asio::io_context io;
  const tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), console.port());
  std::vector<std::unique_ptr<tcp::socket>> waiting;
  for (int address = 2; address < 6; ++address) {
    for (int i = 0; i < 50; ++i) {
      auto socket = std::make_unique<tcp::socket>(io);
      socket->open(tcp::v4());
      socket->bind(
          tcp::endpoint(boost::asio::ip::make_address("127.0.0." + std::to_string(address)), 0));
      socket->connect(endpoint);
      waiting.push_back(std::move(socket));
    }
  }
  ASSERT_TRUE(vexlo_test::pollUntil([&] { return openDescriptors(agent) >= files.rlim_cur; }))
      << openDescriptors(agent) << " descriptors open of " << files.rlim_cur << "\n"
      << console.log();
  const std::string shortage = "The console cannot accept connections: Too many open files";
  EXPECT_TRUE(vexlo_test::pollUntil([&] {
    return console.log().find(shortage) != std::string::npos;
  })) << console.log();

  // The owner comes after the whole flood, with descriptors still short: a connection of the
  // flood makes room for it. Before, it waited until the flood's request deadlines had freed
  // descriptors for everything queued before it.
  const auto asked = std::chrono::steady_clock::now();
  const auto owner = vexlo_test::runCommand({"curl", "-sk", "--max-time", "20", "-o", "/dev/null",
                                             "-w", "%{http_code}", console.url() + "/status"});
  std::cout << "the owner's request ended after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - asked)
                   .count()
            << " ms\n";
  ASSERT_TRUE(owner.has_value());
  EXPECT_EQ(owner->output, "200") << console.log();

  // Out of descriptors with connections queued, the agent must not spin on its listening socket:
  // over a few seconds it uses a small part of one core (spinning, it used all of one). The share
  // is generous for a loaded machine.
  const std::uint64_t ticks_before = cpuTicks(agent);
  const auto began = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(5));  // the window its CPU time is taken over
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  const double cpu_seconds = static_cast<double>(cpuTicks(agent) - ticks_before) /
                             static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::cout << "out of descriptors: " << cpu_seconds << " s of CPU in " << seconds << " s\n";
  EXPECT_LT(cpu_seconds / seconds, 0.25);
  // One shortage, said once, however long it lasts: the flood's request deadlines (5 s) passed
  // meanwhile.
  EXPECT_EQ(vexlo_test::occurrences(console.log(), shortage), 1U) << console.log();
  EXPECT_EQ(vexlo_test::occurrences(console.log(), "The console accepts connections again"), 0U)
      << console.log();

  // The clients give up; their connections end and the agent has descriptors again.
  waiting.clear();
  EXPECT_TRUE(vexlo_test::pollUntil([&] { return console.status("/status") == "200"; }))
      << console.log();
  EXPECT_NE(console.log().find("The console accepts connections again"), std::string::npos);
}

}  // namespace
