// vexlo/pages/detail/network_page_values.h
//
// What the destinations page shows about where a value comes from. A numbered
// destination key that the settings do not hold (an older layout may lack a
// row's delimiter) counts as a default of the local layer, so that such a row
// shows and edits instead of failing the page.
#pragma once

#include <string>
#include <string_view>

namespace Vexlo {

class AgentSettings;  // vexlo/settings/agent_settings.h

namespace network_page {

// Whether a read-only (policy or remote) layer supplies section/key.
bool isPolicyValue(AgentSettings& settings, std::string_view section, const std::string& key);
// The code of the layer that supplies section/key ("Remote", "SGP", "AGP",
// "LR", "D").
std::string originOf(AgentSettings& settings, std::string_view section, const std::string& key);

}  // namespace network_page
}  // namespace Vexlo
