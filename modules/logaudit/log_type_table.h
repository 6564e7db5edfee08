// logaudit/log_type_table.h
//
// The log types a log directive can name, in the order the pages list them. Readers walk the
// rows from the first; number 12 ("CustomLog") stands for a layout the user names himself.
#pragma once

#include <cstdint>

#include "vexlo/vocabulary/log_audit.h"

namespace LogAudit {

// The one table of log types, kept with the other log-audit texts.
inline constexpr const auto& logTypeTable = Vexlo::logTypes;

// The number under which a directive keeps a layout name that is not in the table.
inline constexpr std::int32_t kCustomLogType = 12;

}  // namespace LogAudit
