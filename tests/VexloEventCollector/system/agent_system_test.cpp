// The agent as users run it: the real vexlowec in the console, configured with vexloreg from a
// .reg file beside the test, records written into the event logs with vexloevt (other processes),
// and a private rsyslog on loopback as the collector, whose parse of every line is checked.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <iomanip>
#include <locale>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "numbered_records.h"
#include "support/agent_log_lines.h"
#include "support/child_process.h"
#include "support/polling.h"
#include "support/rsyslog_daemon.h"
#include "support/temp_state_root.h"
#include "support/test_paths.h"
#include "vexlo/foundation/common.h"

namespace {

namespace fs = std::filesystem;
using vexlo_test::builtProgram;
using vexlo_test::RsyslogDaemon;

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) {
    parts.push_back(part);
  }
  return parts;
}

// "2019-03-18T22:15:36.0363760Z" as the agent writes a record's time in UTC:
// "Mon Mar 18 22:15:36 2019".
std::string agentDate(const std::string& stored) {
  std::tm parts{};
  std::istringstream in(stored);
  in.imbue(std::locale::classic());
  in >> std::get_time(&parts, "%Y-%m-%dT%H:%M:%S");
  const std::time_t seconds = timegm(&parts);
  gmtime_r(&seconds, &parts);
  std::ostringstream out;
  out.imbue(std::locale::classic());
  out << std::put_time(&parts, "%a %b %d %H:%M:%S %Y");
  return out.str();
}

// The extension of a CEF line read as a CEF consumer reads it: the seven header fields end at
// unescaped "|"; a key is the word before an unescaped "="; its value runs to the space before the
// next key, and "\\", "\=", "\n" and "\r" in it stand for "\", "=", a line feed and a carriage
// return. Empty when the line has no CEF header.
std::map<std::string, std::string> cefExtension(const std::string& line) {
  std::size_t start = line.find("CEF:");
  if (start == std::string::npos) {
    return {};
  }
  int bars = 0;
  for (; start < line.size() && bars < 7; ++start) {
    if (line[start] == '\\') {
      ++start;
    } else if (line[start] == '|') {
      ++bars;
    }
  }
  const std::string extension = line.substr(start);
  std::vector<std::size_t> equals;
  for (std::size_t i = 0; i < extension.size(); ++i) {
    if (extension[i] == '\\') {
      ++i;
    } else if (extension[i] == '=') {
      equals.push_back(i);
    }
  }
  const auto key_start = [&](std::size_t equal) {
    const std::size_t space = extension.rfind(' ', equal);
    return space == std::string::npos ? 0 : space + 1;
  };
  std::map<std::string, std::string> values;
  for (std::size_t k = 0; k < equals.size(); ++k) {
    const std::size_t begin = key_start(equals[k]);
    const std::size_t end = k + 1 < equals.size() ? key_start(equals[k + 1]) - 1 : extension.size();
    std::string value;
    for (std::size_t i = equals[k] + 1; i < end; ++i) {
      if (extension[i] == '\\' && i + 1 < end) {
        const char next = extension[++i];
        value += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
      } else {
        value += extension[i];
      }
    }
    values[extension.substr(begin, equals[k] - begin)] = value;
  }
  return values;
}

// What identifies a record at the collector: log, event id, time text and computer.
using Identity = std::tuple<std::string, std::string, std::string, std::string>;

// The identity of an agent line's message, when it is a record the test wrote. The agent's own
// entries in the Application log are left out: the one its stop writes is read like any other
// record, before the stop or at the next start, whichever comes first.
std::optional<Identity> identityOf(const std::string& message) {
  const std::vector<std::string> fields = split(message, '\t');
  for (const char* log : {"Security", "System", "Application"}) {
    const auto at = std::find(fields.begin(), fields.end(), log);
    if (at != fields.end() && fields.end() - at > 8) {
      if (at[4] == "VEXLOWEC") {
        return std::nullopt;
      }
      return Identity{*at, at[3], at[2], at[8]};
    }
  }
  return std::nullopt;
}

class AgentSystemTest : public testing::Test {
 protected:
  void SetUp() override {
    const auto program = vexlo_test::findRsyslogd();
    if (!program) {
      GTEST_SKIP() << "rsyslogd is not installed (scripts/setup installs it)";
    }
    collector_.emplace(*program, folder_.path());
    ASSERT_TRUE(collector_->waitUntilReady()) << "rsyslogd did not come up";
  }

  static void run(const std::vector<std::string>& argv) {
    const auto result = vexlo_test::runCommand(argv);
    ASSERT_TRUE(result.has_value()) << argv[0] << " did not start";
    ASSERT_EQ(result->exitCode, 0) << argv[0] << ": " << result->errorOutput;
  }

  // The .reg file beside the test, then the port of its first `destinations` destinations: the
  // collector's TCP port.
  void configure(const std::string& reg_file, int destinations = 1) {
    run({builtProgram("tools/vexloreg/vexloreg"), "import",
         (fs::path(VEXLO_TEST_DATA_DIR) / reg_file).string()});
    for (int n = 1; n <= destinations; ++n) {
      run({builtProgram("tools/vexloreg/vexloreg"), "add",
           "HKLM\\SOFTWARE\\Quorvane\\VexloWEC\\Network", "-v",
           "Destination" + std::to_string(n) + "Port", "-t", "REG_DWORD", "-d",
           std::to_string(collector_->tcpPort())});
    }
  }

  // Starts `vexlowec -c` and waits until it reads Security, System and Application: on a first
  // start the channel engine reads only records written after that (the classic engine reads a
  // log from its oldest record and says less, so its start is the line that names it). With
  // `clock_file`, the agent's wall clock runs ahead of the real one by the offset that file holds
  // (see moveAgentClock).
  void startAgent(const std::optional<fs::path>& clock_file = std::nullopt,
                  const std::string& levels = "") {
    const fs::path log = folder_.path() / "agent.log";
    std::vector<std::string> argv{builtProgram("VexloEventCollector/vexlowec"), "-c"};
    if (!levels.empty()) {
      argv.insert(argv.end(), {"-d", levels});
    }
    if (clock_file) {
      const auto library = fakeClockLibrary();
      ASSERT_TRUE(library.has_value()) << "libfaketime is not installed (scripts/setup installs it)";
      // Only the wall clock moves: waits and timeouts keep real time.
      argv.insert(argv.begin(), {"env", "LD_PRELOAD=" + library->string(),
                                 "FAKETIME_TIMESTAMP_FILE=" + clock_file->string(),
                                 "FAKETIME_DONT_FAKE_MONOTONIC=1", "FAKETIME_CACHE_DURATION=1"});
      moveAgentClock(*clock_file, 0);
    }
    agent_.emplace(argv, log);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(log);
      const std::string text((std::istreambuf_iterator<char>(in)), {});
      // The logs the stand-in lacks are reported after the three it has were subscribed.
      if (text.find(classic_engine_ ? "VEXLO is Running (03 Core)" : "Event logs this host does not have, not read") !=
          std::string::npos) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    FAIL() << "the agent did not open the event logs";
  }

  // The library that runs a program's wall clock at an offset read from a file.
  static std::optional<fs::path> fakeClockLibrary() {
    for (const char* folder : {"/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/usr/lib"}) {
      const fs::path library = fs::path(folder) / "faketime" / "libfaketimeMT.so.1";
      if (fs::exists(library)) {
        return library;
      }
    }
    return std::nullopt;
  }

  // Sets the agent's wall clock `seconds` ahead of the real one, behind it when negative (read
  // within a second).
  static void moveAgentClock(const fs::path& clock_file, int seconds) {
    std::ofstream(clock_file) << (seconds < 0 ? "" : "+") << seconds << "\n";
  }

  // Runs vexloreg with `arguments` on the agent's key `key` (such as "Network").
  void agentKey(const std::string& command, const std::string& key,
                const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{builtProgram("tools/vexloreg/vexloreg"), command,
                                  "HKLM\\SOFTWARE\\Quorvane\\VexloWEC\\" + key};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    run(argv);
  }

  // The type and data of one stored value as vexloreg shows them ("REG_DWORD    0x5"); empty when
  // it cannot be read.
  static std::string storedValue(const std::string& key, const std::string& name) {
    const auto result = vexlo_test::runCommand({builtProgram("tools/vexloreg/vexloreg"), "query",
                                                "HKLM\\SOFTWARE\\Quorvane\\VexloWEC\\" + key,
                                                "-v", name});
    if (!result || result->exitCode != 0) {
      return {};
    }
    const std::string marker = "    " + name + "    ";
    const std::size_t at = result->output.find(marker);
    if (at == std::string::npos) {
      return {};
    }
    const std::size_t start = at + marker.size();
    return result->output.substr(start, result->output.find('\n', start) - start);
  }

  // How often the agent's output holds `text` so far.
  std::size_t agentLogCount(const std::string& text) const {
    std::ifstream in(folder_.path() / "agent.log");
    const std::string log((std::istreambuf_iterator<char>(in)), {});
    std::size_t count = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
      ++count;
    }
    return count;
  }

  // Polls until the agent's output holds `text` `count` times (two minutes at most).
  bool waitForAgentLogCount(const std::string& text, std::size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (agentLogCount(text) < count) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
  }

  // The event-log records the collector parsed so far, with their identities.
  std::vector<std::pair<Identity, RsyslogDaemon::Record>> received() const {
    std::vector<std::pair<Identity, RsyslogDaemon::Record>> records;
    for (auto& record : collector_->records()) {
      if (const auto identity = identityOf(record["msg"])) {
        records.emplace_back(*identity, std::move(record));
      }
    }
    return records;
  }

  // Polls until at least `count` records arrived (two minutes at most).
  std::vector<std::pair<Identity, RsyslogDaemon::Record>> waitForRecords(std::size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    auto records = received();
    while (records.size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      records = received();
    }
    return records;
  }

  // The numbers of the "Record N" lines the collector wrote so far, in arrival order (read from
  // its output as text: tens of thousands of lines are polled).
  std::vector<std::uint64_t> numbersReceived() const { return numbersIn(folder_.path()); }

  // The same for the collector writing into `folder`.
  static std::vector<std::uint64_t> numbersIn(const fs::path& folder) {
    std::vector<std::uint64_t> numbers;
    std::ifstream in(folder / "parsed.log");
    for (std::string line; std::getline(in, line);) {
      const std::size_t at = line.find("Record ");
      if (at == std::string::npos || line.back() != '}') {
        continue;  // not a numbered record, or a line still being written
      }
      numbers.push_back(std::strtoull(line.c_str() + at + 7, nullptr, 10));
    }
    return numbers;
  }

  // Polls until every number from 1 to `total` arrived (three minutes at most).
  bool waitForNumbers(std::uint64_t total) const { return waitForNumbersIn(folder_.path(), total); }

  // The same for the collector writing into `folder`.
  static bool waitForNumbersIn(const fs::path& folder, std::uint64_t total) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    std::vector<bool> seen(total + 1, false);
    std::uint64_t distinct = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const std::uint64_t n : numbersIn(folder)) {
        if (n >= 1 && n <= total && !seen[n]) {
          seen[n] = true;
          ++distinct;
        }
      }
      if (distinct == total) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }

  // Polls until the agent's output holds `text` (two minutes at most).
  bool waitForAgentLog(const std::string& text) const { return waitForAgentLogCount(text, 1); }

  // Writes records numbered `first` to `last` into Security with one vexloevt run.
  void writeNumbered(std::uint64_t first, std::uint64_t last) {
    const fs::path file = folder_.path() / ("records-" + std::to_string(first) + ".xml");
    vexlo_test::writeNumberedRecordsXml(file, first, last);
    run({builtProgram("tools/vexloevt/vexloevt"), "import-xml", "Security", file.string()});
  }

  // The first Security record after the position the agent stored (the channel engine stores the
  // bookmark of the last record it is done with, the classic engine the number of the next one);
  // 1 when there is none.
  std::uint64_t firstRecordAfterStoredPosition() const {
    const auto result = vexlo_test::runCommand({builtProgram("tools/vexloreg/vexloreg"), "query",
                                                "HKLM\\SOFTWARE\\Quorvane\\VexloWEC\\Status", "-v",
                                                "LOG_TYPE_SECURITY"});
    if (!result || result->exitCode != 0) {
      return 1;
    }
    const std::string& text = result->output;
    if (classic_engine_) {
      const std::size_t at = text.find("0x");
      return at == std::string::npos ? 1 : std::max<std::uint64_t>(
                                               1, std::strtoull(text.c_str() + at, nullptr, 16));
    }
    const std::size_t at = text.find("RecordId='");
    return at == std::string::npos ? 1 : std::strtoull(text.c_str() + at + 10, nullptr, 10) + 1;
  }

  // A numbered run of `total` records while the agent runs, stopped with `signal` once part of
  // them arrived and started again: every number arrives; the numbers that arrive twice are
  // returned with the first record after the stored position at the stop.
  void numberedRunAcrossAStop(int signal, std::uint64_t total, std::vector<std::uint64_t>& repeated,
                              std::uint64_t& first_unsaved) {
    configure("agent.reg");
    run({builtProgram("tools/vexloevt/vexloevt"), "import-messages",
         (fs::path(VEXLO_TEST_DATA_DIR) / "numbered-messages.json").string()});
    if (classic_engine_) {
      // The classic engine finds a record's message through its source's registration.
      run({builtProgram("tools/vexloevt/vexloevt"), "register-source", "Security", "Numbered-Test",
           "numbered.dll"});
      // Without a stored position it starts after the newest record present when it opens the
      // log, which can come after the line the start waits for: from the first record, the run
      // is read whole whenever the log was opened.
      run({builtProgram("tools/vexloreg/vexloreg"), "add",
           "HKLM\\SOFTWARE\\Quorvane\\VexloWEC\\Status", "-v", "LOG_TYPE_SECURITY", "-t",
           "REG_DWORD", "-d", "1"});
    }
    // The first half goes out at a twentieth of the run a second: the stop comes once the agent
    // has read a quarter of the run, so the half has some five seconds left to send. At full
    // pace the agent read and sent the half within half a second of the read count passing the
    // quarter, and a test held back that long on a loaded machine stopped an agent that had
    // nothing left on its way.
    const std::uint64_t pace = total / 20;
    agentKey("add", "Network",
             {"-v", "RateLimit", "-t", "REG_DWORD", "-d", std::to_string(pace)});
    // The engine's detailed lines say of each record it read and handed over: a count the agent
    // itself has read, not what rsyslog wrote down seconds later.
    const std::string read_mark = classic_engine_ ? "PELR Len:" : "Event Matched an audit policy";
    ASSERT_NO_FATAL_FAILURE(startAgent(std::nullopt, "Main:debug"));
    const std::uint64_t half = total / 2;
    ASSERT_NO_FATAL_FAILURE(writeNumbered(1, half));
    ASSERT_TRUE(vexlo_test::pollUntil([&] { return agentLogCount(read_mark) >= half / 2; },
                                      std::chrono::minutes(3)))
        << "the agent did not read the first records";
    agent_->stop(signal);
    // What the agent had sent at the stop, once rsyslog wrote it all down: the stop came while
    // records of the first half were still on their way.
    std::size_t sent = numbersReceived().size();
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
         std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::seconds(2));  // rsyslog writes in batches
      const std::size_t now = numbersReceived().size();
      if (now == sent) {
        break;
      }
      sent = now;
    }
    ASSERT_LT(sent, half) << "the agent had sent every record written before the stop";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    first_unsaved = firstRecordAfterStoredPosition();
    // Written while the agent is down: read after the stored position at the next start, which
    // sends at the default pace again.
    ASSERT_NO_FATAL_FAILURE(writeNumbered(half + 1, total));
    agentKey("add", "Network", {"-v", "RateLimit", "-t", "REG_DWORD", "-d", "1000000"});
    ASSERT_NO_FATAL_FAILURE(startAgent());

    std::vector<std::uint64_t> numbers = numbersReceived();
    std::vector<bool> seen(total + 1, false);
    std::size_t distinct = 0;
    while (std::chrono::steady_clock::now() < deadline + std::chrono::minutes(2)) {
      numbers = numbersReceived();
      std::fill(seen.begin(), seen.end(), false);
      distinct = 0;
      for (const std::uint64_t n : numbers) {
        if (n >= 1 && n <= total && !seen[n]) {
          seen[n] = true;
          ++distinct;
        }
      }
      if (distinct == total) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    EXPECT_EQ(agent_->stop(SIGTERM), 0);
    numbers = numbersReceived();
    ASSERT_EQ(distinct, total) << "records were lost";
    std::vector<std::size_t> count(total + 1, 0);
    for (const std::uint64_t n : numbers) {
      ASSERT_TRUE(n >= 1 && n <= total) << n;
      if (++count[n] == 2) {
        repeated.push_back(n);
      }
    }
  }

  // True once a record whose message holds `text` has reached the collector, polled for `limit`.
  bool waitForMessage(const std::string& text,
                      std::chrono::minutes limit = std::chrono::minutes(2)) const {
    const auto arrived = [&] {
      for (const auto& record : collector_->records()) {
        if (record.at("msg").find(text) != std::string::npos) {
          return true;
        }
      }
      return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!arrived() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return arrived();
  }

  // Writes one record into ForwardedEvents as Windows Event Collection would, from the machine
  // `computer`, with `data` as its event data.
  void forward(const std::string& computer, const std::string& data) {
    const fs::path file = folder_.path() / ("forwarded-" + std::to_string(++forwarded_) + ".xml");
    std::ofstream(file)
        << "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System>"
           "<Provider Name='Forwarded-Test'/><EventID>4624</EventID><Level>0</Level>"
           "<Keywords>0x8020000000000000</Keywords>"
           "<TimeCreated SystemTime='2026-01-02T03:04:05.000000000Z'/>"
           "<EventRecordID>1</EventRecordID><Channel>Security</Channel><Computer>"
        // Escaped, as in any event document: a "<" in the name would make it ill-formed.
        << Vexlo::htmlEscape(computer) << "</Computer></System><EventData>" << data
        << "</EventData></Event>\n";
    run({builtProgram("tools/vexloevt/vexloevt"), "import-xml", "ForwardedEvents", file.string()});
  }

  // The agent subscribes the forwarded channel just after the start the tests wait for: probes
  // from "probe.example" go in until one arrives.
  void waitForTheForwardedChannel() {
    const auto arrived = [this] {
      for (const auto& record : collector_->records()) {
        if (record.at("host") == "probe.example") {
          return true;
        }
      }
      return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!arrived() && std::chrono::steady_clock::now() < deadline) {
      ASSERT_NO_FATAL_FAILURE(forward("probe.example", "<Data Name='Probe'>1</Data>"));
      const auto probe_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      while (!arrived() && std::chrono::steady_clock::now() < probe_deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    ASSERT_TRUE(arrived()) << "the forwarded channel delivers nothing";
  }

  // The agent reads through the classic engine (it reports an older system).
  bool classic_engine_ = false;
  int forwarded_ = 0;  // records forward() wrote
  vexlo_test::TempStateRoot root_;
  vexlo_test::TempDir folder_;
  std::optional<RsyslogDaemon> collector_;
  std::optional<vexlo_test::ChildProcess> agent_;
};

// The three sample files imported while the agent runs: every record an objective wants arrives
// once, as rsyslog parses RFC 5424, with the event id, time and computer the stand-in holds.
TEST_F(AgentSystemTest, SampleRecordsArriveOnceWithTheirFields) {
  configure("agent.reg");
  ASSERT_NO_FATAL_FAILURE(startAgent());

  struct Sample {
    const char* log;
    const char* file;
    std::vector<std::string> wanted_ids;  // empty: every id
  };
  const std::vector<Sample> samples = {
      {"Security", "security-logon-process.evtx", {"4624"}},
      {"System", "system-service-install.evtx", {"7045"}},
      {"Application", "application-failed-logon.evtx", {}},
  };
  std::vector<Identity> expected;
  std::size_t unwanted = 0;
  for (const Sample& sample : samples) {
    run({builtProgram("tools/vexloevt/vexloevt"), "import-evtx", sample.log,
         (fs::path(VEXLO_SAMPLE_DATA_DIR) / "evtx" / sample.file).string()});
    const auto listed =
        vexlo_test::runCommand({builtProgram("tools/vexloevt/vexloevt"), "list", sample.log});
    ASSERT_TRUE(listed && listed->exitCode == 0);
    // id, time, event id, provider, computer
    for (const std::string& line : split(listed->output, '\n')) {
      const std::vector<std::string> fields = split(line, '\t');
      ASSERT_EQ(fields.size(), 5u) << line;
      const auto& ids = sample.wanted_ids;
      if (ids.empty() || std::find(ids.begin(), ids.end(), fields[2]) != ids.end()) {
        expected.emplace_back(sample.log, fields[2], agentDate(fields[1]), fields[4]);
      } else {
        ++unwanted;
      }
    }
  }
  ASSERT_GT(unwanted, 0u);  // the objectives leave some out

  ASSERT_EQ(waitForRecords(expected.size()).size(), expected.size());
  // A stop sends what is left; nothing may come twice.
  EXPECT_EQ(agent_->stop(SIGTERM), 0);
  const auto records = received();
  std::vector<Identity> identities;
  for (const auto& [identity, record] : records) {
    identities.push_back(identity);
    EXPECT_EQ(record.at("msgid"), "MSWinEventLog") << record.at("msg");
    EXPECT_FALSE(record.at("host").empty()) << record.at("msg");
  }
  std::sort(identities.begin(), identities.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(identities, expected);
}

// A forwarded record keeps the name of the machine that wrote it as the line's host. Written after
// the agent started, with a computer name that holds a whole forged syslog header and data that
// holds TABs: rsyslog reads the host as one sanitised token, the agent's APP-NAME and the record's
// MSGID, and the data's TABs add no field.
TEST_F(AgentSystemTest, AForwardedRecordsHostileComputerForgesNoHeaderField) {
  configure("forwarded.reg");
  run({builtProgram("tools/vexloevt/vexloevt"), "create-channel", "ForwardedEvents",
       "--channel-only"});
  ASSERT_NO_FATAL_FAILURE(startAgent());
  ASSERT_NO_FATAL_FAILURE(waitForTheForwardedChannel());

  const std::string computer = "WS01 <13>Jan 31 10:00:01 forged evil: injected";
  ASSERT_NO_FATAL_FAILURE(forward(computer, "<Data Name='TargetUserName'>alice\tx\ty</Data>"));
  const std::string host = "WS01_<13>Jan_31_10:00:01_forged_evil:_injected";
  const auto records = collector_->waitFor(host, 1);
  EXPECT_EQ(agent_->stop(SIGTERM), 0);
  ASSERT_EQ(records.size(), 1u);
  const auto& record = records.front();
  EXPECT_EQ(record.at("app"), "Vexlo_Enterprise_Agent_with_Windows_Event_Collection");
  EXPECT_EQ(record.at("procid"), "-");
  EXPECT_EQ(record.at("msgid"), "MSWinEventLog");
  // Criticality, then the thirteen fields: the data's TABs are spaces there.
  const std::vector<std::string> fields = split(record.at("msg"), '\t');
  ASSERT_EQ(fields.size(), 14u) << record.at("msg");
  EXPECT_EQ(fields[9], computer);
  EXPECT_NE(fields[12].find("TargetUserName=alice x y"), std::string::npos) << fields[12];
  for (const auto& other : collector_->records()) {
    EXPECT_NE(other.at("host"), "WS01");
  }
}

// Forwarded records from machines whose names an RFC 3164 parser would not read as a host, sent
// in both RFC 3164 layouts and in CEF and LEEF (whose prefix rsyslog reads as an RFC 3164 header)
// at once: rsyslog reads the host the agent wrote, the agent's tag as the program, and as process
// id none, or the criticality the alternative layout puts in brackets. "sshd[4242]:" used to
// arrive as program "sshd" and process id 4242 from host "localhost" (in CEF and LEEF until
// later), "WS01:" as the tag, and an empty name as an empty tag.
TEST_F(AgentSystemTest, AForwardedComputerIsReadAsTheHostInEveryRfc3164Header) {
  configure("forwarded-3164.reg", 4);
  run({builtProgram("tools/vexloevt/vexloevt"), "create-channel", "ForwardedEvents",
       "--channel-only"});
  ASSERT_NO_FATAL_FAILURE(startAgent());
  ASSERT_NO_FATAL_FAILURE(waitForTheForwardedChannel());

  struct Case {
    std::string computer;
    std::string host;
  };
  const std::vector<Case> cases = {
      {"sshd[4242]:", "sshd_4242"},
      {"WS01:", "WS01"},
      {"", "unknown"},
      {"Z\xC3\xBCrich-\xC3\x98", "Z__rich"},
      {"WS01 <13>Jan 31 10:00:01 forged evil: injected",
       "WS01__13_Jan_31_10_00_01_forged_evil__injected"},
      // A record keeps 99 bytes of its computer's name (the header's own cut at 255 bytes is
      // for hosts from elsewhere).
      {std::string(300, 'n'), std::string(99, 'n')},
      {"ws01." + std::string(595, 'x'), "ws01." + std::string(94, 'x')},
  };
  // Program and process id by the tag rsyslog read: the two RFC 3164 layouts, CEF and LEEF.
  const std::map<std::string, std::pair<std::string, std::string>> expected = {
      {"MSWinEventLog", {"MSWinEventLog", "-"}},
      {"MSWinEventLog[4]:", {"MSWinEventLog", "4"}},
      {"CEF:", {"CEF", "-"}},
      {"LEEF:", {"LEEF", "-"}},
  };
  const auto marker = [](std::size_t i) { return "VexloCase" + std::to_string(i) + "."; };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ASSERT_NO_FATAL_FAILURE(
        forward(cases[i].computer, "<Data Name='Case'>" + marker(i) + "</Data>"));
  }
  // The records of each case, in both layouts, as rsyslog parsed them.
  const auto arrivedOf = [&](std::size_t i) {
    std::vector<RsyslogDaemon::Record> found;
    for (auto& record : collector_->records()) {
      if (record.at("msg").find(marker(i)) != std::string::npos) {
        found.push_back(std::move(record));
      }
    }
    return found;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  const auto allArrived = [&] {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      if (arrivedOf(i).size() < expected.size()) {
        return false;
      }
    }
    return true;
  };
  while (!allArrived() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(agent_->stop(SIGTERM), 0);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("computer \"" + cases[i].computer + "\"");
    const auto records = arrivedOf(i);
    EXPECT_EQ(records.size(), expected.size()) << "each layout once";
    std::map<std::string, std::pair<std::string, std::string>> read_by_tag;
    for (const auto& record : records) {
      read_by_tag[record.at("tag")] = {record.at("program"), record.at("procid")};
      EXPECT_EQ(record.at("host"), cases[i].host) << record.at("raw");
    }
    EXPECT_EQ(read_by_tag, expected);
  }
}

// A record whose provider name holds a line feed, from a provider without publisher metadata: the
// agent names the provider in its log with the line feed escaped, and every line of its log starts
// with the usual prefix. The warnings about the provider used to write the name as it was, so the
// text after the line feed stood as a line of its own.
TEST_F(AgentSystemTest, AProviderNameWithALineFeedForgesNoLineOfTheAgentsLog) {
  configure("agent.reg");
  ASSERT_NO_FATAL_FAILURE(startAgent());
  const fs::path file = folder_.path() / "line-feed-provider.xml";
  std::ofstream(file)
      << "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System>"
         "<Provider Name='Forged-Provider&#10;forged: the agent stopped'/><EventID>1000</EventID>"
         "<Level>4</Level><Keywords>0x80000000000000</Keywords>"
         "<TimeCreated SystemTime='2026-01-02T03:04:05.000000000Z'/>"
         "<EventRecordID>1</EventRecordID><Channel>Application</Channel>"
         "<Computer>app01.example</Computer></System><EventData>"
         "<Data Name='Detail'>line-feed-provider</Data></EventData></Event>\n";
  run({builtProgram("tools/vexloevt/vexloevt"), "import-xml", "Application", file.string()});
  ASSERT_TRUE(waitForMessage("line-feed-provider")) << "the record did not arrive";
  // The engine counts records without publisher metadata per provider and names them at its close.
  EXPECT_EQ(agent_->stop(SIGTERM), 0);

  std::ifstream in(folder_.path() / "agent.log");
  const std::regex prefix(
      R"(\[[^\]]+\]\[\d{4}-[A-Z][a-z]{2}-\d{2} [\d:.]+\]\[[^\]]*\]\[[a-z]+\] .*)");
  std::size_t lines = 0;
  std::size_t named = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    EXPECT_TRUE(std::regex_match(line, prefix)) << "line " << lines + 1 << ": " << line;
    if (line.find("provider [Forged-Provider\\x0Aforged: the agent stopped] found no publisher "
                  "metadata") != std::string::npos) {
      ++named;
    }
  }
  EXPECT_GT(lines, 0u);
  EXPECT_EQ(named, 1u) << "the close names the provider once";
}

// A record whose message passes the 1 MiB limit, from a channel whose name holds a line feed and
// a whole forged log prefix: the warning about the cut names the channel with the line feed
// escaped, and every line of the agent's log is its own. The warning used to write the name as
// it was, so the forged entry stood as a line of its own.
TEST_F(AgentSystemTest, AChannelNameWithALineFeedForgesNoLineOfTheAgentsLog) {
  configure("agent.reg");
  // A record is at most 1 MiB: its message passes the limit by repeating a long insert.
  const fs::path messages = folder_.path() / "repeat-messages.json";
  std::ofstream(messages)
      << R"({"messageFiles": [{"path": "repeat.dll", "locale": 1033, "messages": )"
      << R"({"1000": "%1 %1 %1 %1 %1 %1"}}], "publishers": [{"name": "Long-Provider", )"
      << R"("messageFile": "repeat.dll"}]})";
  run({builtProgram("tools/vexloevt/vexloevt"), "import-messages", messages.string()});
  ASSERT_NO_FATAL_FAILURE(startAgent());
  const std::string forged = "[VexloWEC 5.0][2026-Jan-01 00:00:00.000000][Main][error] forged";
  const fs::path file = folder_.path() / "line-feed-channel.xml";
  std::ofstream(file)
      << "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System>"
         "<Provider Name='Long-Provider'/><EventID>1000</EventID>"
         "<Level>4</Level><Keywords>0x80000000000000</Keywords>"
         "<TimeCreated SystemTime='2026-01-02T03:04:05.000000000Z'/>"
         "<EventRecordID>1</EventRecordID><Channel>Application&#10;"
      << forged << "</Channel><Computer>app01.example</Computer></System><EventData>"
      << "<Data Name='Payload'>" << std::string(200 * 1024, 'p')
      << "</Data></EventData></Event>\n";
  run({builtProgram("tools/vexloevt/vexloevt"), "import-xml", "Application", file.string()});
  ASSERT_TRUE(waitForAgentLog("bytes: cut at 1048576 bytes")) << "the long record was not read";
  EXPECT_EQ(agent_->stop(SIGTERM), 0);

  std::ifstream in(folder_.path() / "agent.log");
  const std::string log((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(vexlo_test::linesNotTheAgents(log, forged), std::vector<std::string>{});
  EXPECT_EQ(agentLogCount(" of Application\\x0A" + forged + " is "), 1u)
      << "the cut names the channel, escaped";
}

// The runs across a stop, through each engine.
class AgentAcrossAStopTest : public AgentSystemTest, public testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    classic_engine_ = GetParam();
    if (classic_engine_) {
      ::setenv(kVersionVariable, "5.2", 1);  // the agent and the tools inherit it
    }
    AgentSystemTest::SetUp();
  }
  void TearDown() override { ::unsetenv(kVersionVariable); }

  // The classic engine reads a backlog written while it was stopped only at its next forced
  // read, so its run is shorter.
  std::uint64_t total() const { return classic_engine_ ? 10000 : 50000; }

  static constexpr const char* kVersionVariable = "VEXLO_WINDOWS_VERSION";
};

// Killed in the middle of a numbered run and started again: nothing is lost, and what comes
// twice lies after the position the agent had stored (the Security log is fresh, so the record
// ids are the numbers).
TEST_P(AgentAcrossAStopTest, AKilledAgentLosesNothingAndRepeatsOnlyAfterItsStoredPosition) {
  std::vector<std::uint64_t> repeated;
  std::uint64_t first_unsaved = 0;
  numberedRunAcrossAStop(SIGKILL, total(), repeated, first_unsaved);
  for (const std::uint64_t n : repeated) {
    EXPECT_GE(n, first_unsaved) << "record " << n << " came twice";
  }
}

// Stopped with SIGTERM: what was not sent waits in the cache files and the stored position moves
// past it, so nothing comes twice.
TEST_P(AgentAcrossAStopTest, AStoppedAgentLosesNothingAndRepeatsNothing) {
  std::vector<std::uint64_t> repeated;
  std::uint64_t first_unsaved = 0;
  numberedRunAcrossAStop(SIGTERM, total(), repeated, first_unsaved);
  EXPECT_TRUE(repeated.empty()) << repeated.size() << " records came twice, the first "
                                << repeated.front() << "; first record after the stored "
                                << "position at the stop " << first_unsaved;
}

INSTANTIATE_TEST_SUITE_P(Engines, AgentAcrossAStopTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "Classic" : "Channel";
                         });

// A first configuration as scripts/run seeds it (pointed at the collector), a first start ended
// before any record came (a clean stop, or a kill), then records imported while the agent is down,
// and a start: every logon of the import arrives, once. The first start stored where it began.
class FirstStartTest : public AgentSystemTest,
                       public testing::WithParamInterface<std::tuple<bool, int>> {
 protected:
  void SetUp() override {
    classic_engine_ = std::get<0>(GetParam());
    if (classic_engine_) {
      ::setenv(kVersionVariable, "5.2", 1);  // the agent and the tools inherit it
    }
    AgentSystemTest::SetUp();
  }
  void TearDown() override { ::unsetenv(kVersionVariable); }
  static constexpr const char* kVersionVariable = "VEXLO_WINDOWS_VERSION";
};

TEST_P(FirstStartTest, RecordsImportedAfterTheFirstStartEndedArrive) {
  run({builtProgram("tools/vexloreg/vexloreg"), "import",
       (fs::path(VEXLO_SOURCE_DIR) / "scripts" / "seed.reg").string()});
  for (const auto& [name, value] : std::vector<std::pair<std::string, int>>{
           {"Destination1Port", collector_->tcpPort()},
           {"Destination1SocketType", 1},
           {"Destination1Format", 5}}) {
    agentKey("add", "Network", {"-v", name, "-t", "REG_DWORD", "-d", std::to_string(value)});
  }
  agentKey("add", "Config", {"-v", "UseUTC", "-t", "REG_DWORD", "-d", "1"});
  ASSERT_NO_FATAL_FAILURE(startAgent());
  ASSERT_TRUE(waitForAgentLog("Channel Security: first start, reading records after record "));
  agent_->stop(std::get<1>(GetParam()));

  run({builtProgram("tools/vexloevt/vexloevt"), "import-evtx", "Security",
       (fs::path(VEXLO_SAMPLE_DATA_DIR) / "evtx" / "security-logon-process.evtx").string()});
  const auto listed =
      vexlo_test::runCommand({builtProgram("tools/vexloevt/vexloevt"), "list", "Security"});
  ASSERT_TRUE(listed && listed->exitCode == 0);
  std::vector<Identity> expected;
  for (const std::string& line : split(listed->output, '\n')) {
    const std::vector<std::string> fields = split(line, '\t');  // id, time, event id, provider, computer
    ASSERT_EQ(fields.size(), 5u) << line;
    if (fields[2] == "4624") {
      expected.emplace_back("Security", fields[2], agentDate(fields[1]), fields[4]);
    }
  }
  ASSERT_FALSE(expected.empty());

  ASSERT_NO_FATAL_FAILURE(startAgent());
  const auto records = waitForRecords(expected.size());
  EXPECT_EQ(agent_->stop(SIGTERM), 0);
  std::vector<Identity> identities;
  for (const auto& [identity, record] : received()) {
    identities.push_back(identity);
  }
  std::sort(identities.begin(), identities.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(identities, expected) << records.size() << " of " << expected.size() << " arrived";
}

INSTANTIATE_TEST_SUITE_P(EnginesAndStops, FirstStartTest,
                         testing::Combine(testing::Values(false, true),
                                          testing::Values(SIGTERM, SIGKILL)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "Classic" : "Channel") +
                                  (std::get<1>(info.param) == SIGKILL ? "Killed" : "Stopped");
                         });

// The collector stopped and started again on its ports while records are written: the agent
// reports that it cannot reach it, keeps the records, and once the collector is back delivers
// every one.
TEST_F(AgentSystemTest, ACollectorOutageLosesNothing) {
  configure("agent.reg");
  run({builtProgram("tools/vexloevt/vexloevt"), "import-messages",
       (fs::path(VEXLO_TEST_DATA_DIR) / "numbered-messages.json").string()});
  ASSERT_NO_FATAL_FAILURE(startAgent());
  constexpr std::uint64_t kBefore = 200;
  constexpr std::uint64_t kDuring = 300;
  ASSERT_NO_FATAL_FAILURE(writeNumbered(1, kBefore));
  ASSERT_TRUE(waitForNumbers(kBefore)) << "the first records did not arrive";

  collector_->stop();
  ASSERT_NO_FATAL_FAILURE(writeNumbered(kBefore + 1, kBefore + kDuring));
  // The agent tried to connect while the collector was down, and says so, with the reason.
  const std::string target = "127.0.0.1:" + std::to_string(collector_->tcpPort());
  ASSERT_TRUE(waitForAgentLog("Handle connect failed " + target + ": Connection refused"));
  collector_->start();
  ASSERT_TRUE(collector_->waitUntilReady()) << "rsyslogd did not come back";

  ASSERT_TRUE(waitForNumbers(kBefore + kDuring)) << "records were lost";
  EXPECT_EQ(agent_->stop(SIGTERM), 0);
  std::vector<std::size_t> count(kBefore + kDuring + 1, 0);
  for (const std::uint64_t n : numbersReceived()) {
    ASSERT_TRUE(n >= 1 && n <= kBefore + kDuring) << n;
    EXPECT_EQ(++count[n], 1u) << "record " << n << " came twice";
  }
}

// The wall clock set back while a collector is down, as a time server corrects a clock that ran an
// hour ahead: the agent's retries wait for elapsed time, so it reaches the collector as soon as it
// is back, not an hour later, and sends what came meanwhile.
TEST_F(AgentSystemTest, ACollectorIsReachedAgainAfterTheClockWentBack) {
  configure("agent.reg");
  run({builtProgram("tools/vexloevt/vexloevt"), "import-messages",
       (fs::path(VEXLO_TEST_DATA_DIR) / "numbered-messages.json").string()});
  const fs::path clock_file = folder_.path() / "clock";
  ASSERT_NO_FATAL_FAILURE(startAgent(clock_file));
  ASSERT_NO_FATAL_FAILURE(writeNumbered(1, 10));
  ASSERT_TRUE(waitForNumbers(10)) << "the first records did not arrive";

  collector_->stop();
  ASSERT_NO_FATAL_FAILURE(writeNumbered(11, 20));
  const std::string refused =
      "Handle connect failed 127.0.0.1:" + std::to_string(collector_->tcpPort());
  ASSERT_TRUE(waitForAgentLog(refused));
  moveAgentClock(clock_file, -3600);
  // Two more tries: at least one was waiting when the clock went back.
  ASSERT_TRUE(waitForAgentLogCount(refused, agentLogCount(refused) + 2))
      << "the agent stopped trying to reach the collector";
  collector_->start();
  ASSERT_TRUE(collector_->waitUntilReady()) << "rsyslogd did not come back";
  EXPECT_TRUE(waitForNumbers(20)) << "the records written meanwhile did not arrive";
  EXPECT_EQ(agent_->stop(SIGTERM), 0);
}

// Two destinations, each to its own collector: both collectors are up and reading, so a queue that
// holds its window holds the engine back instead of losing the event, and every collector gets
// every record of every burst, once.
class TwoCollectorsTest : public AgentSystemTest {
 protected:
  void SetUp() override {
    AgentSystemTest::SetUp();
    if (IsSkipped()) {
      return;
    }
    fs::create_directories(second_folder_);
    second_.emplace(*vexlo_test::findRsyslogd(), second_folder_);
    ASSERT_TRUE(second_->waitUntilReady()) << "the second rsyslogd did not come up";
    configure("two-collectors.reg");
    run({builtProgram("tools/vexloreg/vexloreg"), "add",
         "HKLM\\SOFTWARE\\Quorvane\\VexloWEC\\Network", "-v", "Destination2Port", "-t",
         "REG_DWORD", "-d", std::to_string(second_->tcpPort())});
    run({builtProgram("tools/vexloevt/vexloevt"), "import-messages",
         (fs::path(VEXLO_TEST_DATA_DIR) / "numbered-messages.json").string()});
    ASSERT_NO_FATAL_FAILURE(startAgent());
  }

  // Each number from 1 to `total` exactly once at the collector writing into `folder`.
  static void expectEachOnce(const fs::path& folder, std::uint64_t total) {
    std::vector<std::size_t> count(total + 1, 0);
    for (const std::uint64_t n : numbersIn(folder)) {
      ASSERT_TRUE(n >= 1 && n <= total) << n;
      EXPECT_EQ(++count[n], 1u) << "record " << n << " came twice to " << folder;
    }
    const auto missing = std::count(count.begin() + 1, count.end(), 0);
    EXPECT_EQ(missing, 0) << missing << " records never reached " << folder;
  }

  std::string agentLog() const {
    std::ifstream in(folder_.path() / "agent.log");
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  fs::path second_folder_ = folder_.path() / "second";
  std::optional<RsyslogDaemon> second_;
};

TEST_F(TwoCollectorsTest, EveryCollectorGetsEveryRecordOfEveryBurst) {
  constexpr std::uint64_t kBurst = 4000;
  for (std::uint64_t round = 0; round < 3; ++round) {
    SCOPED_TRACE("burst " + std::to_string(round + 1));
    ASSERT_NO_FATAL_FAILURE(writeNumbered(round * kBurst + 1, (round + 1) * kBurst));
    EXPECT_TRUE(waitForNumbersIn(folder_.path(), (round + 1) * kBurst));
    EXPECT_TRUE(waitForNumbersIn(second_folder_, (round + 1) * kBurst));
  }
  EXPECT_EQ(agent_->stop(SIGTERM), 0);
  expectEachOnce(folder_.path(), 3 * kBurst);
  expectEachOnce(second_folder_, 3 * kBurst);
  EXPECT_EQ(agentLog().find("is full while its destination is not delivering"),
            std::string::npos);
}

// One collector stopped for longer than its queue's memory holds: the other still gets every
// record as it comes, and the stopped one's records wait on disk instead of being dropped, so
// it gets every one of them once it is back.
TEST_F(TwoCollectorsTest, AStoppedCollectorNeitherStopsTheOtherNorLosesItsRecords) {
  constexpr std::uint64_t kDuring = 15000;
  constexpr std::uint64_t kAfter = 100;
  second_->stop();
  ASSERT_NO_FATAL_FAILURE(writeNumbered(1, kDuring));
  ASSERT_TRUE(waitForNumbersIn(folder_.path(), kDuring)) << "the running collector was held back";

  second_->start();
  ASSERT_TRUE(second_->waitUntilReady()) << "the second rsyslogd did not come back";
  ASSERT_NO_FATAL_FAILURE(writeNumbered(kDuring + 1, kDuring + kAfter));
  ASSERT_TRUE(waitForNumbersIn(folder_.path(), kDuring + kAfter));
  EXPECT_TRUE(waitForNumbersIn(second_folder_, kDuring + kAfter));
  EXPECT_EQ(agent_->stop(SIGTERM), 0);
  expectEachOnce(folder_.path(), kDuring + kAfter);
  const std::string log = agentLog();
  EXPECT_EQ(log.find("events were dropped for destination"), std::string::npos);
  EXPECT_EQ(log.find("is full while its destination is not delivering"), std::string::npos);
}

// A FIFO that nothing reads under the file destination's dated name: the agent never waits on it,
// names it in an ERROR and writes to the next numbered name instead; the TCP destination beside it
// delivers every record and a stop ends within the five-second give-up (with room for a loaded
// machine).
TEST_F(AgentSystemTest, AFifoAtTheFileDestinationsNameHoldsNothingBack) {
  configure("agent.reg");
  const fs::path file = folder_.path() / "events.log";
  run({builtProgram("tools/vexloreg/vexloreg"), "add", "HKLM\\SOFTWARE\\Quorvane\\VexloWEC\\Network",
       "-v", "FileOutput1FileName", "-t", "REG_SZ", "-d", file.string()});
  char today[16];
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);  // the settings ask for UTC
  std::strftime(today, sizeof today, "%Y%m%d", &parts);
  const fs::path fifo = folder_.path() / ("events_" + std::string(today) + ".log");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  run({builtProgram("tools/vexloevt/vexloevt"), "import-messages",
       (fs::path(VEXLO_TEST_DATA_DIR) / "numbered-messages.json").string()});
  ASSERT_NO_FATAL_FAILURE(startAgent());
  constexpr std::uint64_t kTotal = 5000;
  ASSERT_NO_FATAL_FAILURE(writeNumbered(1, kTotal));
  EXPECT_TRUE(waitForNumbers(kTotal)) << "the TCP destination did not get every record";
  EXPECT_TRUE(waitForAgentLog(fifo.string() + " is not a regular file"));

  auto stopped = std::async(std::launch::async, [&] { return agent_->stop(SIGTERM); });
  if (stopped.wait_for(std::chrono::seconds(15)) != std::future_status::ready) {
    ::kill(agent_->pid(), SIGKILL);
    FAIL() << "the stop did not end";
  }
  EXPECT_EQ(stopped.get(), 0);
}

// A damaged .evtx and a record with hostile text (quotes, '=', '|', a line end followed by a
// forged syslog header, a tab, non-ASCII) pass through a running agent: the record arrives once at
// each destination, RFC 5424, RFC 3164, CEF and JSON, with its text whole as each format's reader
// takes it back (rsyslog's parse, the CEF escapes, jq), and no second record is forged.
TEST_F(AgentSystemTest, ADamagedFileAndHostileTextPassThroughIntact) {
  configure("hostile.reg", 4);
  run({builtProgram("tools/vexloevt/vexloevt"), "import-messages",
       (fs::path(VEXLO_TEST_DATA_DIR) / "hostile-messages.json").string()});
  ASSERT_NO_FATAL_FAILURE(startAgent());

  const std::string hostile =
      "al\"ice='x'|y=z\n<13>Jan 31 10:00:01 forgedhost sshd: accepted "
      "root\t\xC3\xBC\xC3\xB1\xE2\x82\xAC";
  run({builtProgram("tools/vexloevt/vexloevt"), "write", "Security", "--provider", "Hostile-Test",
       "--event-id", "4624", "--level", "0", "--keywords", "0x8020000000000000", "--data",
       "TargetUserName=" + hostile});
  // The message as the engine keeps it, a tab being a space there.
  std::string text = "Text: " + hostile + " end";
  std::replace(text.begin(), text.end(), '\t', ' ');

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  std::vector<RsyslogDaemon::Record> hostile_records;
  while (hostile_records.size() < 4 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    hostile_records.clear();
    for (const auto& record : collector_->records()) {
      if (record.at("raw").find("forgedhost") != std::string::npos) {
        hostile_records.push_back(record);
      }
    }
  }
  // Then the Security sample with its middle third overwritten, once the hostile record is
  // through (its hundreds of readable records would compete with it for the queues), and a record
  // after it: its arrival shows the agent read past the damage.
  const fs::path damaged = folder_.path() / "damaged.evtx";
  fs::copy_file(fs::path(VEXLO_SAMPLE_DATA_DIR) / "evtx" / "security-logon-process.evtx", damaged);
  {
    std::fstream file(damaged, std::ios::in | std::ios::out | std::ios::binary);
    const auto size = static_cast<std::streamoff>(fs::file_size(damaged));
    file.seekp(size / 3);
    file << std::string(static_cast<std::size_t>(size / 3), '\xA5');
  }
  const auto imported = vexlo_test::runCommand(
      {builtProgram("tools/vexloevt/vexloevt"), "import-evtx", "Security", damaged.string()});
  ASSERT_TRUE(imported.has_value());
  EXPECT_EQ(imported->signal, 0) << imported->errorOutput;
  run({builtProgram("tools/vexloevt/vexloevt"), "write", "Security", "--provider", "Hostile-Test",
       "--event-id", "4624", "--level", "0", "--keywords", "0x8020000000000000", "--data",
       "TargetUserName=after-damage"});
  EXPECT_TRUE(waitForMessage("Text: after-damage end", std::chrono::minutes(3)))
      << "nothing after the damaged file arrived";
  EXPECT_EQ(::kill(agent_->pid(), 0), 0) << "the agent is gone";
  EXPECT_EQ(agent_->stop(SIGTERM), 0);
  ASSERT_EQ(hostile_records.size(), 4u);
  int cef = 0;
  int json = 0;
  for (const auto& record : hostile_records) {
    const std::string& message = record.at("msg");
    const std::string& raw = record.at("raw");
    if (raw.find("CEF:") != std::string::npos) {
      ++cef;
      // The "=" and line end of the text are escaped: no key is forged, and the value reads back
      // whole.
      const auto values = cefExtension(raw);
      std::vector<std::string> keys;
      for (const auto& [key, value] : values) {
        keys.push_back(key);
      }
      EXPECT_EQ(keys, (std::vector<std::string>{"act", "cat", "deviceProcessName", "duid",
                                                "dvchost", "msg", "outcome", "sourceServiceName",
                                                "start", "suser"}))
          << raw;
      EXPECT_NE(values.count("msg") ? values.at("msg").find(text) : std::string::npos,
                std::string::npos)
          << raw;
    } else if (message.find("\t{") != std::string::npos) {
      ++json;
      // jq reads the body after the header fields, and one of its strings holds the text whole:
      // the record's data, or its message when the body is built from the fields.
      const fs::path body = folder_.path() / "body.json";
      std::ofstream(body) << message.substr(message.find("\t{") + 1);
      const auto parsed = vexlo_test::runCommand(
          {"jq", "-r", "[.. | strings | select(contains(\"forgedhost\"))] | .[0]", body.string()});
      ASSERT_TRUE(parsed.has_value()) << "jq did not start (scripts/setup installs it)";
      EXPECT_EQ(parsed->exitCode, 0) << parsed->errorOutput << message;
      EXPECT_TRUE(parsed->output == hostile + "\n" || parsed->output == text + "\n")
          << parsed->output << message;
    } else {
      EXPECT_NE(message.find("al\"ice='x'|y=z"), std::string::npos) << message;
      EXPECT_NE(message.find("accepted root"), std::string::npos) << message;
      EXPECT_NE(message.find("\xC3\xBC\xC3\xB1\xE2\x82\xAC end"), std::string::npos) << message;
    }
  }
  EXPECT_EQ(cef, 1);
  EXPECT_EQ(json, 1);
  for (const auto& record : collector_->records()) {
    EXPECT_NE(record.at("host"), "forgedhost") << record.at("msg");
  }
}

// A service installed on another machine with an encoded PowerShell command line, as attack tools
// install them, read from that machine's log without its publisher's messages here: the record's
// event data, 20,000 bytes as "Name=value" pairs, arrives whole at the collector as its message.
TEST_F(AgentSystemTest, TwentyThousandBytesOfEventDataArriveWhole) {
  configure("agent.reg");
  ASSERT_NO_FATAL_FAILURE(startAgent());
  std::string script;
  for (int i = 0; script.size() < 12000; ++i) {
    script += "$s" + std::to_string(i) +
              "=New-Object IO.MemoryStream(,[Convert]::FromBase64String('H4sIAAAAAAAEAL1X'));"
              "IEX (New-Object IO.StreamReader(New-Object IO.Compression.GzipStream($s" +
              std::to_string(i) + ",[IO.Compression.CompressionMode]::Decompress))).ReadToEnd();\n";
  }
  std::string utf16;
  for (const char c : script) {
    utf16 += c;
    utf16 += '\0';
  }
  const std::string head = "ServiceName=WinUpdSvc ImagePath=";
  const std::string tail =
      " ServiceType=user mode service StartType=demand start AccountName=LocalSystem";
  std::string image =
      "%COMSPEC% /b /c start /b /min powershell.exe -nop -w hidden -noni -enc " +
      Vexlo::base64Encode(utf16);
  ASSERT_GT(head.size() + image.size() + tail.size(), 20000u);
  image.resize(20000 - head.size() - tail.size());
  const std::string data = head + image + tail;
  run({builtProgram("tools/vexloevt/vexloevt"), "write", "System", "--provider",
       "Service Control Manager", "--event-id", "7045", "--level", "4", "--keywords",
       "0x8080000000000000", "--data", "ServiceName=WinUpdSvc", "--data", "ImagePath=" + image,
       "--data", "ServiceType=user mode service", "--data", "StartType=demand start", "--data",
       "AccountName=LocalSystem"});

  const auto records = waitForRecords(1);
  EXPECT_EQ(agent_->stop(SIGTERM), 0);
  ASSERT_EQ(records.size(), 1u);
  // Criticality, then the thirteen fields; the message is the twelfth.
  const std::vector<std::string> fields = split(records.front().second.at("msg"), '\t');
  ASSERT_EQ(fields.size(), 14u);
  EXPECT_EQ(fields[12].size(), data.size());
  EXPECT_EQ(fields[12], data);
}

// Over UDP, the default protocol, a record of 70,000 bytes cannot go in one datagram: the agent
// drops it for that collector, names it in its log by the start of its line (log, the engine's
// event number, time, event id) and counts it on the statistics page; the record after it
// arrives. The drop used to be logged with its size alone and counted nowhere.
TEST_F(AgentSystemTest, ARecordTooLargeForADatagramIsCountedAndNamed) {
  configure("agent.reg");
  const std::uint16_t console_port = vexlo_test::freeLoopbackPort();
  agentKey("add", "Network",
           {"-v", "Destination1SocketType", "-t", "REG_DWORD", "-d", "0"});
  agentKey("add", "Network",
           {"-v", "Destination1Port", "-t", "REG_DWORD", "-d",
            std::to_string(collector_->udpPort())});
  agentKey("add", "Remote", {"-v", "Allow", "-t", "REG_DWORD", "-d", "1"});
  agentKey("add", "Remote",
           {"-v", "WebPort", "-t", "REG_DWORD", "-d", std::to_string(console_port)});
  ASSERT_NO_FATAL_FAILURE(startAgent());
  const auto write = [&](const std::string& image) {
    run({builtProgram("tools/vexloevt/vexloevt"), "write", "System", "--provider",
         "Service Control Manager", "--event-id", "7045", "--level", "4", "--keywords",
         "0x8080000000000000", "--data", "ServiceName=WinUpdSvc", "--data",
         "ImagePath=" + image});
  };
  write(std::string(70000, 'i'));
  write("C:\\Windows\\after.exe");

  const auto records = waitForRecords(1);
  ASSERT_EQ(records.size(), 1u);
  const std::string after = records.front().second.at("msg");
  EXPECT_NE(after.find("after.exe"), std::string::npos) << "the small record came first";
  ASSERT_TRUE(waitForAgentLog("does not fit in one datagram"));
  std::ifstream in(folder_.path() / "agent.log");
  std::string drop;
  for (std::string line; std::getline(in, line);) {
    if (line.find("does not fit in one datagram") != std::string::npos) {
      drop = line;
    }
  }
  // The start of the dropped line, escaped: log, event number, time, event id.
  std::smatch named;
  ASSERT_TRUE(std::regex_search(
      drop, named,
      std::regex(R"(to 127\.0\.0\.1:\d+, dropped: .*System\\x09(\d+)\\x09.*\\x097045\\x09)")))
      << drop;
  EXPECT_EQ(after.find("System\t" + named[1].str() + "\t"), std::string::npos)
      << "the drop names the small record";
  EXPECT_EQ(agentLogCount(std::string(200, 'i')), 0u) << "more than the line's start was logged";

  const auto page = vexlo_test::runCommand(
      {"curl", "-sk", "https://127.0.0.1:" + std::to_string(console_port) + "/stats"});
  EXPECT_EQ(agent_->stop(SIGTERM), 0);
  ASSERT_TRUE(page.has_value());
  EXPECT_NE(page->output.find("<tr><td>Events Dropped As Too Large To Send</td><td>1</td></tr>"),
            std::string::npos)
      << page->output;
}

// The agent reading through the classic engine (it reports an older system).
class ClassicEngineTest : public AgentSystemTest {
 protected:
  void SetUp() override {
    classic_engine_ = true;
    ::setenv(kVersionVariable, "5.2", 1);  // the agent and the tools inherit it
    AgentSystemTest::SetUp();
  }
  void TearDown() override { ::unsetenv(kVersionVariable); }
  static constexpr const char* kVersionVariable = "VEXLO_WINDOWS_VERSION";
};

// A record whose message (its insertion string, the source having no message file) is 20,000
// bytes arrives whole through the classic engine, as through the channel engine above. The
// classic engine used to stop at 16,383 bytes without a word.
TEST_F(ClassicEngineTest, ATwentyThousandByteMessageArrivesWhole) {
  configure("agent.reg");
  // Without a stored position the engine starts after the newest record present when it opens
  // the log, which can come after the line the start waits for: from the first record, the
  // record is read whenever the log was opened.
  agentKey("add", "Status", {"-v", "LOG_TYPE_SYSTEM", "-t", "REG_DWORD", "-d", "1"});
  ASSERT_NO_FATAL_FAILURE(startAgent());
  std::string text = "Classic-long ";
  while (text.size() < 20000) {
    text += "sc.exe create WinUpdSvc binPath= \xE2\x82\xAC " + std::to_string(text.size()) + "; ";
  }
  text.resize(20000);
  while ((static_cast<unsigned char>(text.back()) & 0xC0) == 0x80 ||
         static_cast<unsigned char>(text.back()) >= 0xC0) {
    text.back() = '.';  // no half character at the end
  }
  run({builtProgram("tools/vexloevt/vexloevt"), "write", "System", "--provider", "Classic-Test",
       "--event-id", "7045", "--level", "4", "--keywords", "0x8080000000000000", "--data",
       "Command=" + text});

  ASSERT_TRUE(waitForMessage("Classic-long ")) << "the record did not arrive";
  EXPECT_EQ(agent_->stop(SIGTERM), 0);
  std::size_t found = 0;
  for (const auto& record : collector_->records()) {
    if (record.at("msg").find("Classic-long ") == std::string::npos) {
      continue;
    }
    ++found;
    // Criticality, then the thirteen fields; the message is the twelfth.
    const std::vector<std::string> fields = split(record.at("msg"), '\t');
    ASSERT_EQ(fields.size(), 14u);
    EXPECT_EQ(fields[12].size(), text.size());
    EXPECT_EQ(fields[12], text);
  }
  EXPECT_EQ(found, 1u);
}

// Values written with vexloreg while the agent runs are as written after its stop: the agent
// saves only what it changed itself. Stopped with SIGTERM, or with SIGINT after a pass ended
// (a changed setting restarts the agent's work, and that pass end saves too) and more was
// written.
class OutsideEditTest : public AgentSystemTest, public testing::WithParamInterface<int> {};

TEST_P(OutsideEditTest, SurvivesTheStop) {
  const int signal = GetParam();
  configure("outside-edits.reg");
  const fs::path clock_file = folder_.path() / "clock";
  ASSERT_NO_FATAL_FAILURE(startAgent(clock_file));
  agentKey("add", "Config", {"-v", "HeartBeat", "-t", "REG_DWORD", "-d", "5"});
  if (signal == SIGINT) {
    // Past the check interval: the agent finds the change, ends its pass and starts the next.
    moveAgentClock(clock_file, 3600);
    ASSERT_TRUE(waitForAgentLog("Agent Internal Reset"));
    ASSERT_TRUE(waitForAgentLogCount("Service started", 2));
  }
  agentKey("add", "Network", {"-v", "Destination1Port", "-t", "REG_DWORD", "-d", "7777"});
  agentKey("add", "Objective",
           {"-v", "Objective2", "-d", "0,4,4,4,0,1,0,0,0,0\t255\t16\t7045\t**\t0\t*\t0\t0\t*\t0\t0"});
  EXPECT_EQ(agent_->stop(signal), 0);

  EXPECT_EQ(storedValue("Config", "HeartBeat"), "REG_DWORD    0x5");
  EXPECT_EQ(storedValue("Network", "Destination1Port"), "REG_DWORD    0x1e61");
  EXPECT_EQ(storedValue("Objective", "Objective2"),
            "REG_SZ    0,4,4,4,0,1,0,0,0,0\t255\t16\t7045\t**\t0\t*\t0\t0\t*\t0\t0");
  EXPECT_EQ(storedValue("Objective", "Objective1"),
            "REG_SZ    0,4,4,4,0,1,0,0,0,0\t255\t32\t4624\t**\t0\t*\t0\t0\t*\t0\t0");
}

INSTANTIATE_TEST_SUITE_P(Signals, OutsideEditTest, testing::Values(SIGTERM, SIGINT),
                         [](const testing::TestParamInfo<int>& info) {
                           return std::string(info.param == SIGTERM ? "Term" : "InterruptAfterAPassEnd");
                         });

// A stored port the agent refuses is named in a warning, the agent runs with the default port,
// and its stop leaves the stored value as the user wrote it.
TEST_F(AgentSystemTest, ARefusedStoredValueIsNamedAndKept) {
  configure("outside-edits.reg");
  agentKey("add", "Network", {"-v", "Destination1Port", "-t", "REG_DWORD", "-d", "70000"});
  ASSERT_NO_FATAL_FAILURE(startAgent());
  EXPECT_TRUE(waitForAgentLog("Setting Network/Destination1Port refused"));
  EXPECT_EQ(agent_->stop(SIGTERM), 0);
  EXPECT_EQ(storedValue("Network", "Destination1Port"), "REG_DWORD    0x11170");
}

// A new destination port written while the agent runs is reached once the check interval has
// passed, without a restart: the agent's wall clock is moved past Network/CheckTime.
TEST_F(AgentSystemTest, ARunningAgentReachesANewPortWithinTheCheckTime) {
  configure("outside-edits.reg");
  // Its message file gives the records a text that holds their data.
  run({builtProgram("tools/vexloevt/vexloevt"), "import-messages",
       (fs::path(VEXLO_TEST_DATA_DIR) / "hostile-messages.json").string()});
  fs::create_directories(folder_.path() / "second");
  RsyslogDaemon second(*vexlo_test::findRsyslogd(), folder_.path() / "second");
  ASSERT_TRUE(second.waitUntilReady()) << "the second rsyslogd did not come up";
  const fs::path clock_file = folder_.path() / "clock";
  ASSERT_NO_FATAL_FAILURE(startAgent(clock_file));
  const auto write_logon = [&](const std::string& user) {
    run({builtProgram("tools/vexloevt/vexloevt"), "write", "Security", "--provider", "Hostile-Test",
         "--event-id", "4624", "--level", "0", "--keywords", "0x8020000000000000", "--data",
         "TargetUserName=" + user});
  };
  const auto arrived = [](const RsyslogDaemon& collector, const std::string& user) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& record : collector.records()) {
        if (record.at("msg").find("Text: " + user + " end") != std::string::npos) {
          return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  };
  write_logon("before-the-change");
  ASSERT_TRUE(arrived(*collector_, "before-the-change"));

  agentKey("add", "Network",
           {"-v", "Destination1Port", "-t", "REG_DWORD", "-d", std::to_string(second.tcpPort())});
  moveAgentClock(clock_file, 601);
  ASSERT_TRUE(waitForAgentLog("Agent Internal Reset"));
  write_logon("after-the-change");
  EXPECT_TRUE(arrived(second, "after-the-change")) << "the new port was not reached";
  EXPECT_EQ(agent_->stop(SIGTERM), 0);
  EXPECT_EQ(storedValue("Network", "Destination1Port"),
            "REG_DWORD    0x" + [&] {
              std::ostringstream hex;
              hex << std::hex << second.tcpPort();
              return hex.str();
            }());
}

}  // namespace
