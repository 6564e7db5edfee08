// vexlo/pages/detail/network_page_values.h
//
// What the destinations page shows about where a value comes from. A numbered
// destination key that the settings do not hold (an older layout may lack a
// row's delimiter) counts as a default of the local layer, so that such a row
// shows and edits instead of failing the page. And how the page's record of
// what it showed keeps the stored keys it never shows.
#pragma once

#include <string>
#include <string_view>

namespace Vexlo {

class AgentSettings;  // vexlo/settings/agent_settings.h

namespace network_page {

// The record of what the page showed (ShownValues) keeps each network row's stored key under the
// name of the row's key field, and marks a stored key that could not be deciphered under that
// name with this suffix.
inline constexpr char kUnreadableKeySuffix[] = "_UNREADABLE";

// Whether a read-only (policy or remote) layer supplies section/key.
bool isPolicyValue(AgentSettings& settings, std::string_view section, const std::string& key);
// The code of the layer that supplies section/key ("Remote", "SGP", "AGP",
// "LR", "D").
std::string originOf(AgentSettings& settings, std::string_view section, const std::string& key);

}  // namespace network_page
}  // namespace Vexlo
