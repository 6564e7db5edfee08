// vexlo/settings/detail/secret_names.h
//
// The names of the settings values that are secrets in whatever tree they are found: the agent
// key, the console password record, every authentication key (VAM<n>AuthKey,
// Destination<n>TLSAuthKey) and the token the agent manager issued (its URLs take it as the
// agent's credential). Dumps and log lines show kRedactedValue in their place.
#pragma once

#include <string_view>

#include "vexlo/vocabulary/settings_names.h"

namespace Vexlo::detail {

inline bool isSecretValueName(std::string_view key) {
  return key == config_key::kAgentKey || key == remote_key::kAccessKeyAuth ||
         key == state_key::kVAMCToken ||
         key.ends_with(vam_key::kAuthKeySuffix);  // also Network's TLSAuthKey
}

}  // namespace Vexlo::detail
