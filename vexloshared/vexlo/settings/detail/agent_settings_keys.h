// vexlo/settings/detail/agent_settings_keys.h
//
// Names the agent-wide settings files share beyond the vocabulary: the origin name of a default,
// and the first server's value names.
#pragma once

#include <string>
#include <string_view>

#include "vexlo/vocabulary/settings_names.h"

namespace Vexlo::agent_settings_keys {

// What Settings::getSource reports for a value no layer holds.
inline constexpr std::string_view kDefaultLayerName = "D";

// The one agent-manager server the settings read.
inline constexpr std::string_view kVAM1IP = "VAM1IP";
inline constexpr std::string_view kVAM1Port = "VAM1Port";
inline constexpr std::string_view kVAM1AuthKey = "VAM1AuthKey";

// A name as the store's operations take it.
inline std::string name(std::string_view text) { return std::string(text); }

}  // namespace Vexlo::agent_settings_keys
