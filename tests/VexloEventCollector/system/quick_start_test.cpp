// The README's quick start, followed as a reader follows it: its rsyslog lines run a private
// rsyslogd, its .reg snippet is imported with vexloreg, its shell lines run as written. Only what
// a test must not touch is swapped: the collector's port 514 and the console's port 6169 become
// free loopback ports, the system folders /var/log/... become folders of the test, `build/` is
// this build, and `./scripts/run` (which would install and build first) starts the built agent as
// the script does: seeding scripts/seed.reg when nothing is configured, then `vexlowec -c`.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/polling.h"
#include "support/rsyslog_daemon.h"
#include "support/temp_state_root.h"
#include "support/test_paths.h"

namespace {

namespace fs = std::filesystem;
using vexlo_test::builtProgram;

const fs::path kSourceRoot = fs::path(VEXLO_SAMPLE_DATA_DIR).parent_path().parent_path();

struct Block {
  std::string language;
  std::string text;
};

// The fenced blocks of the README's "Quick start" section, in order.
std::vector<Block> quickStartBlocks() {
  std::ifstream in(kSourceRoot / "README.md");
  std::vector<Block> blocks;
  bool in_section = false;
  std::optional<Block> open;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("## ")) {
      in_section = line == "## Quick start";
    } else if (in_section && line.starts_with("```")) {
      if (open) {
        blocks.push_back(*open);
        open.reset();
      } else {
        open = Block{line.substr(3), ""};
      }
    } else if (open) {
      open->text += line + "\n";
    }
  }
  return blocks;
}

std::string replaceAll(std::string text, const std::map<std::string, std::string>& swaps) {
  for (const auto& [from, to] : swaps) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  }
  return text;
}

std::string hexDword(int value) {
  std::ostringstream out;
  out << std::hex;
  out.width(8);
  out.fill('0');
  out << value;
  return out.str();
}

class QuickStartTest : public testing::Test {
 protected:
  void SetUp() override {
    rsyslogd_ = vexlo_test::findRsyslogd();
    if (!rsyslogd_) {
      GTEST_SKIP() << "rsyslogd is not installed (scripts/setup installs it)";
    }
    fs::create_directories(folder() / "log");
    collector_port_ = vexlo_test::freeLoopbackPort();
    swaps_ = {{"port=\"514\"", "port=\"" + std::to_string(collector_port_) + "\""},
              {"dword:00000202", "dword:" + hexDword(collector_port_)},
              {"/var/log/", (folder() / "log").string() + "/"},
              {"build/", (fs::path(VEXLO_BINARY_DIR) / "").string()}};
  }

  void TearDown() override { stopAgent(); }

  fs::path folder() const { return root_.path(); }

  // A shell line as written, from the checkout, with the swaps.
  void runLine(const std::string& line) {
    const auto result = vexlo_test::runCommand(
        {"bash", "-c", "cd '" + kSourceRoot.string() + "' && " + replaceAll(line, swaps_)});
    ASSERT_TRUE(result.has_value());
    ASSERT_EQ(result->exitCode, 0) << line << ": " << result->errorOutput;
  }

  // What scripts/run does once the tree is built.
  void scriptsRun() {
    stopAgent();
    const auto configured = vexlo_test::runCommand(
        {builtProgram("tools/vexloreg/vexloreg"), "query",
         "HKLM\\SOFTWARE\\Quorvane\\VexloWEC\\Network"});
    if (!configured || configured->exitCode != 0) {
      runLine("build/tools/vexloreg/vexloreg import scripts/seed.reg");
    }
    // The console's port of the quick start, 6169, is the default; a test takes a free one.
    console_port_ = vexlo_test::freeLoopbackPort();
    runLine("build/tools/vexloreg/vexloreg add 'HKLM\\SOFTWARE\\Quorvane\\VexloWEC\\Remote' -v "
            "WebPort -t REG_DWORD -d " + std::to_string(console_port_));
    agent_ = std::make_unique<vexlo_test::ChildProcess>(
        std::vector<std::string>{builtProgram("VexloEventCollector/vexlowec"), "-c"},
        folder() / "agent.log");
    // On a first start only records written after the event logs were opened are read.
    ASSERT_TRUE(vexlo_test::pollUntil(
        [&] { return agentLog().find("Event logs this host does not have, not read") != std::string::npos; },
        std::chrono::seconds(120)))
        << agentLog();
  }

  void stopAgent() {
    if (agent_) {
      agent_->stop(SIGINT);  // Ctrl-C
      agent_.reset();
    }
  }

  std::string agentLog() const { return vexlo_test::readTextFile(folder() / "agent.log"); }

  void runShellBlock(const std::string& text) {
    // A block that starts the agent again is run with the agent stopped, as the README says.
    if (text.find("./scripts/run") != std::string::npos) {
      stopAgent();
    }
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      line = line.substr(0, line.find("  #"));
      if (line == "./scripts/run") {
        scriptsRun();
      } else if (line.starts_with("tail -f ")) {
        continue;  // the reader watches; the test polls the file below
      } else if (!line.empty()) {
        runLine(line);
      }
      if (HasFatalFailure()) {
        return;
      }
    }
  }

  // The README's rsyslog lines as the whole configuration of a private rsyslogd.
  void startCollector(const std::string& lines) {
    std::ofstream(folder() / "rsyslog.conf")
        << "global(workDirectory=\"" << folder().string() << "\")\n"
        << replaceAll(lines, swaps_);
    collector_ = std::make_unique<vexlo_test::ChildProcess>(
        std::vector<std::string>{*rsyslogd_, "-n", "-f", (folder() / "rsyslog.conf").string(),
                                 "-i", (folder() / "rsyslogd.pid").string()},
        folder() / "rsyslogd.out");
    // As a reader's `systemctl restart` returns once rsyslog listens.
    ASSERT_TRUE(vexlo_test::pollUntil([&] {
      const auto probe = vexlo_test::runCommand(
          {"bash", "-c", "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(collector_port_)});
      return probe && probe->exitCode == 0;
    })) << vexlo_test::readTextFile(folder() / "rsyslogd.out");
  }

  vexlo_test::TempStateRoot root_;
  std::optional<std::string> rsyslogd_;
  std::map<std::string, std::string> swaps_;
  std::unique_ptr<vexlo_test::ChildProcess> collector_;
  std::unique_ptr<vexlo_test::ChildProcess> agent_;
  int collector_port_ = 0;
  int console_port_ = 0;
};

TEST_F(QuickStartTest, ReachesACollectorAndTheConsole) {
  const std::vector<Block> blocks = quickStartBlocks();
  ASSERT_GE(blocks.size(), 5u) << "the quick start's blocks were not found";
  for (const Block& block : blocks) {
    if (block.language == "rsyslog") {
      startCollector(block.text);
    } else if (block.language == "reg") {
      // The reader saves it as quickstart.reg in the checkout; the test keeps it in its folder.
      std::ofstream(folder() / "quickstart.reg") << replaceAll(block.text, swaps_);
      swaps_["quickstart.reg"] = (folder() / "quickstart.reg").string();
    } else if (block.language == "sh") {
      runShellBlock(block.text);
    }
    ASSERT_FALSE(HasFatalFailure());
  }

  // The agent says where it delivers.
  EXPECT_NE(agentLog().find("Destination 127.0.0.1:" + std::to_string(collector_port_) +
                            " over TCP, format SYSLOG_5424"),
            std::string::npos)
      << agentLog();
  const fs::path received = folder() / "log" / "vexlo.log";
  EXPECT_TRUE(vexlo_test::pollUntil(
      [&] { return vexlo_test::readTextFile(received).find("4624") != std::string::npos; },
      std::chrono::seconds(120)))
      << "no logon record at the collector:\n" << vexlo_test::readTextFile(received) << agentLog();
  EXPECT_TRUE(vexlo_test::pollUntil(
      [&] {
        return vexlo_test::readTextFile(received).find("hello from myapp") != std::string::npos;
      },
      std::chrono::seconds(120)))
      << "no log line at the collector:\n" << vexlo_test::readTextFile(received) << agentLog();

  // A line longer than the collector's default record (8 KiB), such as a long request a web log
  // holds, arrives as one record: cut there, its rest would be read as a record of its own.
  const std::string long_line =
      "long-line-start GET /" + std::string(12000, 'a') + " long-line-end";
  std::ofstream(folder() / "log" / "myapp" / "app.log", std::ios::app) << long_line << "\n";
  ASSERT_TRUE(vexlo_test::pollUntil(
      [&] {
        return vexlo_test::readTextFile(received).find("long-line-end") != std::string::npos;
      },
      std::chrono::seconds(120)))
      << "the long line did not arrive:\n" << vexlo_test::readTextFile(received).substr(0, 4096);
  std::istringstream records(vexlo_test::readTextFile(received));
  std::vector<std::string> holding;  // the records that hold a part of the long line
  for (std::string record; std::getline(records, record);) {
    if (record.find("long-line") != std::string::npos ||
        record.find("aaaaaaaaaa") != std::string::npos) {
      holding.push_back(record);
    }
  }
  ASSERT_EQ(holding.size(), 1u) << "the long line arrived as " << holding.size() << " records";
  EXPECT_NE(holding[0].find(long_line), std::string::npos);

  // The console answers on loopback without a password: its login page.
  const auto page = vexlo_test::runCommand(
      {"curl", "-sk", "-o", "/dev/null", "-w", "%{http_code}",
       "https://127.0.0.1:" + std::to_string(console_port_) + "/"});
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->output, "200") << agentLog();

  // What the agent told the reader names no source file of its own or of a library.
  for (const char* source : {".cpp", ".hpp", "/usr/include/"}) {
    EXPECT_EQ(agentLog().find(source), std::string::npos) << source << " in:\n" << agentLog();
  }
}

}  // namespace
