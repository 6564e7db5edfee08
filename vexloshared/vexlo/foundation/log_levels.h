// vexlo/foundation/log_levels.h
//
// The check of a level setting a user types (the -d option), kept apart from log.h, which nearly
// every file includes. The setting is applied with log::setLevels.
#pragma once

#include <string>

namespace Vexlo::log {

// Whether `level_text` is a whole level setting: a number, one lower-case level name, or
// channel:level pairs separated by commas, each level a name.
bool isValidLevels(const std::string& level_text);

}  // namespace Vexlo::log
