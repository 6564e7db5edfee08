// vexlo/pages/agent_service_view.h
//
// What the console's pages ask of the agent service that runs them. The service of the program
// implements it; the console's tests run the pages over a fake.
//
// Thread: page builds call it from every web-server thread at once.
#pragma once

#include <memory>

namespace Vexlo {

class DestinationManager;  // vexlo/delivery/destination_manager.h
class Event;               // vexlo/events/event.h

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
};

}  // namespace Vexlo
