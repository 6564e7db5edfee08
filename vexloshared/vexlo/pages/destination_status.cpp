// vexlo/pages/destination_status.cpp
//
// The block of destination states and the last heartbeat shown above the latest events.
#include <memory>
#include <string>
#include <vector>

#include "vexlo/delivery/destination.h"
#include "vexlo/delivery/destination_manager.h"
#include "vexlo/events/event.h"
#include "vexlo/foundation/common.h"
#include "vexlo/pages/agent_service_view.h"
#include "vexlo/pages/agent_web_site.h"
#include "vexlo/settings/agent_settings.h"
#include "vexlo/vocabulary/settings_names.h"
#include "vexlo/web/template.h"

namespace Vexlo {
namespace {

constexpr char kDestinationStatus[] =
    "<h3>Destinations</h3>\n"
    "<table class=\"destinations-status\">\n"
    "<thead><tr><th>Destination</th><th>Status</th><th>Average Per Second</th></tr></thead>\n"
    "<tbody>@@@DESTINATIONS@@@</tbody>\n"
    "</table>\n"
    "<h3>Last Heartbeat Sent</h3>\n"
    "<p>@@@HEARTBEAT@@@</p>\n";

}  // namespace

std::string AgentWebSite::renderDestinationStatus() {
  const std::vector<std::shared_ptr<Destination>> destinations =
      destination_manager_->getDestinations();
  std::string rows;
  if (destinations.empty()) {
    rows = "<td colspan='3'>No destinations are defined.</td>";
  }
  for (const auto& destination : destinations) {
    const DestinationStatistics::Snapshot figures = destination->getStatistics().snapshot();
    // The display name comes escaped from the destination (a host or a file path, outside text);
    // the status is markup the destination builds itself.
    rows += "<tr><td>" + destination->getDisplayName() + "</td><td>" +
            destination->getStatusHtml() + "</td><td>" + htmlEscape(formatByteSize(figures.rate)) +
            ", " + std::to_string(figures.events_per_second) + "EPS</td></tr>";
  }

  std::string heartbeat;
  if (settings_->getIntLocked(std::string(section::kConfig), std::string(config_key::kHeartBeat)) ==
      0) {
    heartbeat = "Heartbeats are disabled";
  } else if (const std::shared_ptr<Event> last = service_->lastHeartBeat()) {
    heartbeat = htmlEscapeWithApostrophe(last->getTimeString(" "));
  } else {
    heartbeat = "No heartbeat has been sent as yet";
  }

  Template block(kDestinationStatus);
  block.set("DESTINATIONS", rows, Template::kOneRendering);
  block.set("HEARTBEAT", heartbeat, Template::kOneRendering);
  return block.render();
}

}  // namespace Vexlo
