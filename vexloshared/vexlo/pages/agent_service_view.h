// vexlo/pages/agent_service_view.h
//
// What the console's pages ask of the agent service that runs them. The service of the program
// implements it; the console's tests run the pages over a fake.
//
// Thread: page builds call it from every web-server thread at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace Vexlo {

class DestinationManager;  // vexlo/delivery/destination_manager.h
class Event;               // vexlo/events/event.h

// One entry of the service's recent log lists as the debug-log page shows it.
struct DebugLogMessage {
  std::string message;
  std::string level;      // upper-case severity name
  std::string time_text;  // the time the service kept with the record
};

class AgentServiceView {
 public:
  virtual ~AgentServiceView() = default;

  // The delivery side whose statistics the pages show; lives as long as the service.
  virtual DestinationManager& getDestinationManager() = 0;
  // Reports the outcome of the last event-log open (log and console banner).
  virtual void subscribeCores() = 0;
  // The heartbeat or agent message queued last; none before the first (or with no service
  // behind the view).
  virtual std::shared_ptr<Event> lastHeartBeat() { return nullptr; }

  // --- The timed debug log: every record into `file` for `minutes`, then back to the configured
  // level. False with `error` set when the file cannot be opened or a capture runs.
  virtual bool startDebugLog(const std::filesystem::path& file, std::uint32_t minutes,
                             std::string& error) = 0;
  virtual void stopDebugLog() = 0;
  // True while a capture runs, with the seconds it has left.
  virtual bool debugLogRemaining(std::int64_t& seconds) = 0;
  // The recent log messages and critical errors, oldest first.
  virtual void debugLogState(std::vector<DebugLogMessage>& messages,
                             std::vector<DebugLogMessage>& errors) = 0;
};

}  // namespace Vexlo
