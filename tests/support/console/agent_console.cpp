// tests/support/console/agent_console.cpp
#include "support/console/agent_console.h"

#include "support/console/in_process_console.h"
#include "support/polling.h"
#include "support/registry_seed.h"

namespace vexlo_test {

// The port is picked in the initializer list because the seeded settings and the URL both need it.
// The settings are written before the agent is started, so that it finds them at its start.
AgentConsole::AgentConsole(const std::string& program, const std::filesystem::path& state_root,
                           const std::string& levels)
    : state_root_(state_root), port_(freePort()) {
  seedRegistry(kLocalSettingsKey, "Network", {{"Destination1Host", "127.0.0.1"}});
  seedRegistryNumbers(kLocalSettingsKey, "Remote", {{"Allow", 1}, {"WebPort", port_}});
  url_ = "https://127.0.0.1:" + std::to_string(port_);
  log_ = state_root_ / "agent.log";
  // With a log file given, the agent's output and errors both land there and its input is empty.
  agent_ =
      std::make_unique<ChildProcess>(std::vector<std::string>{program, "-c", "-d", levels}, log_);
  // A console with a password answers a redirect to its log-in page.
  ready_ = waitFor([&] { return status("/status") != "000"; });
}

// Destroying agent_ kills the program if it is still running and reaps it.
AgentConsole::~AgentConsole() = default;

std::string AgentConsole::log() const { return readTextFile(log_); }

std::vector<std::string> AgentConsole::curl(std::vector<std::string> arguments) const {
  const std::string jar = (state_root_ / "cookies").string();
  // The same file is read for cookies (-b) and written afterwards (-c), so a session carries over
  // from one curl process to the next.
  arguments.insert(arguments.begin(), {"curl", "-sk", "-c", jar, "-b", jar});
  return arguments;
}

std::string AgentConsole::status(const std::string& path) const {
  // curl exits non-zero when nothing answers; its "000" is then lost with the output.
  const std::string code =
      commandOutput(curl({"-o", "/dev/null", "-w", "%{http_code}", url_ + path}));
  return code.empty() ? "000" : code;
}

std::string AgentConsole::page(const std::string& path) const {
  return commandOutput(curl({url_ + path}));
}

bool AgentConsole::waitFor(const std::function<bool()>& condition) { return pollUntil(condition); }

std::uint16_t AgentConsole::freePort() { return freeLoopbackPort(); }

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t found = 0;
  // The search resumes one character after each match, so overlapping matches count: "aa" occurs
  // twice in "aaa".
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++found;
  }
  return found;
}

}  // namespace vexlo_test
