// logaudit/sibling_agent_detector.h
//
// Tells whether the maker's separate log-file agent is installed on this machine, as seen from a
// process that is not that agent itself: its settings key exists in the registry. The pages warn
// of duplicated log events with it, and the service imports its settings once.
//
// Thread: one thread at a time; the registry is read afresh on every call.
#pragma once

#include <memory>
#include <string>

namespace Vexlo {

class WinRegistry;

class SiblingAgentDetector {
 public:
  // The executable name of the sibling agent, compared without case.
  static constexpr const char* kSiblingExecutable = "Lumbra.exe";

  // Looks at this process's own executable (/proc/self/exe); a path that cannot be read counts
  // as not the sibling.
  SiblingAgentDetector();
  // The same for an executable path given by the caller.
  explicit SiblingAgentDetector(const std::string& executable_path);
  ~SiblingAgentDetector();
  SiblingAgentDetector(const SiblingAgentDetector&) = delete;
  SiblingAgentDetector& operator=(const SiblingAgentDetector&) = delete;

  // False when this process is the sibling; otherwise whether its key can be opened.
  bool isInstalled() const;

 private:
  std::unique_ptr<WinRegistry> sibling_key_;
  bool running_as_sibling_ = false;
};

}  // namespace Vexlo
