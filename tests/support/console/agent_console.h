// tests/support/console/agent_console.h
//
// The console of the real agent program: `vexlowec -c` started in the test's state root with a
// free console port, asked with curl (one cookie jar per console) on loopback. The test makes its
// TempStateRoot and seeds any further settings first; the console seeds one destination and the
// console port itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace vexlo_test {

class AgentConsole {
 public:
  // Starts `program` (the agent) logging at `levels` (its "-d" argument) and waits until its
  // console answers; `ready` is false when it did not within the deadline (the agent's log says
  // why).
  AgentConsole(const std::string& program, const std::filesystem::path& state_root,
               const std::string& levels = "info");
  ~AgentConsole();
  AgentConsole(const AgentConsole&) = delete;
  AgentConsole& operator=(const AgentConsole&) = delete;

  bool ready() const { return ready_; }
  // "https://127.0.0.1:PORT"
  const std::string& url() const { return url_; }
  std::uint16_t port() const { return port_; }
  // The agent's process id.
  pid_t pid() const { return agent_->pid(); }
  // The agent's standard output and error so far.
  std::string log() const;

  // curl with this console's cookie jar, not checking the console's own certificate.
  std::vector<std::string> curl(std::vector<std::string> arguments) const;
  // The HTTP status of a GET ("000" when nothing answered) and the body of a GET.
  std::string status(const std::string& path) const;
  std::string page(const std::string& path) const;

  // Polls `condition` under a generous deadline.
  static bool waitFor(const std::function<bool()>& condition);
  // A loopback port no one listens on right now.
  static std::uint16_t freePort();

 private:
  std::filesystem::path state_root_;
  std::uint16_t port_ = 0;
  std::string url_;
  std::filesystem::path log_;
  std::unique_ptr<ChildProcess> agent_;
  bool ready_ = false;
};

// How often `needle` occurs in `text`.
std::size_t occurrences(const std::string& text, const std::string& needle);

}  // namespace vexlo_test
