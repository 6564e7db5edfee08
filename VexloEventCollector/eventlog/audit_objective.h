// VexloEventCollector/eventlog/audit_objective.h
//
// An objective in its two shapes. `AuditObjective` is one objective as the
// registry text form holds it: the engine's loader reads each objective into
// one, and the objective pages fill and read such records through the same
// reader and writer. `ObjectiveNode` is one entry of the engine's match list:
// loading turns each objective (and each file or registry access policy) into
// one entry per event-id range, with its match texts turned into patterns
// compiled once.
//
// Both are plain values owned by their users; one thread at a time.
#pragma once

#include <array>
#include <boost/regex_fwd.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "VexloEventCollector/eventlog/objective_pattern.h"
#include "vexlo/settings/criticality_set.h"

// Event-type bits of objectives and records.
namespace event_type_bit {
inline constexpr std::int32_t kWarn = 1;
inline constexpr std::int32_t kInfo = 2;
inline constexpr std::int32_t kError = 4;
inline constexpr std::int32_t kFailure = 8;
inline constexpr std::int32_t kSuccess = 16;
inline constexpr std::int32_t kCritical = 32;
inline constexpr std::int32_t kVerbose = 64;
inline constexpr std::int32_t kActivityTracing = 128;
inline constexpr std::int32_t kAll = 255;
} // namespace event_type_bit

// Log bits of objectives and of the logs or channels records come from.
namespace log_type_bit {
inline constexpr std::int32_t kDfsReplication = 1;
inline constexpr std::int32_t kDnsServer = 2;
inline constexpr std::int32_t kDirectoryService = 4;
inline constexpr std::int32_t kApplication = 8;
inline constexpr std::int32_t kSystem = 16;
inline constexpr std::int32_t kSecurity = 32;
inline constexpr std::int32_t kCustom = 64;
inline constexpr std::int32_t kFileReplication = 128;
inline constexpr std::int32_t kForwarded = 256;
inline constexpr std::int32_t kAll = 511;
} // namespace log_type_bit

class AuditObjective {
public:
  // Capacities of the texts, terminator included (the stored form cuts at one
  // less).
  static constexpr std::size_t kNamesCapacity = 256;
  static constexpr std::size_t kEventIdCapacity = 256;
  static constexpr std::size_t kUserCapacity = 256;
  static constexpr std::size_t kGeneralCapacity = 512;
  static constexpr std::size_t kSourceCapacity = 512;
  static constexpr std::size_t kModeCapacity = 10;

  // Criticality defaults, every text empty, every number 0.
  AuditObjective() = default;

  CriticalitySet criticality;
  std::string eventTypeNames; // e.g. "Success,Failure"
  std::string
      logTypeNames; // "Sec,Sys" after a read; the pages may put full names
  std::string eventIdDisplay; // a category name when the stored list is exactly
                              // its id list
  std::string userMatch;
  std::string generalMatch; // without the stars the stored form puts around it
  std::string sourceMatch;
  std::string userMatchMode;    // "Include" or "Exclude"
  std::string eventIdMatchMode; // "Include" or "Exclude"
  std::string generalMatchMode; // "Include" or "Exclude"
  std::string generalRegexMode; // "Regex" or empty
  std::string sourceMatchMode;  // "Include" or "Exclude"
  std::int32_t eventTypeMask = 0;
  std::int32_t logTypeMask = 0;
  std::int32_t userExclude = 0;
  std::int32_t eventIdExclude = 0;
  std::int32_t generalRegex = 0;
  std::int32_t generalExclude = 0;
  std::int32_t sourceExclude = 0;
  std::string
      eventIdList; // as stored: ids, "[low-high]" ranges, category names or "*"
};

// What a stored advanced (JSON) objective may hold; its reader refuses more.
struct AdvancedObjectiveLimits {
  static constexpr std::size_t kEvents = 150;
  static constexpr std::size_t kEventsLength = 38400; // as a comma list
  // The general term, without the two stars of its stored form.
  static constexpr std::size_t kGeneralLength = 512;
  // The bytes of a list's items, the commas between them not counted.
  static constexpr std::size_t kListLength = 256;
};

struct ObjectiveNode {
  std::int32_t low = 0; // -99: every event id (`high` is then ignored)
  std::int32_t high = 0;
  std::array<std::int32_t, 6> criticalities = {0, 4, 4, 4, 0, 1};
  std::int32_t excludeflag = 0;    // the user match excludes
  std::int32_t generalExclude = 0; // the general match excludes
  std::int32_t excludeidflag = 0;  // the entry excludes the events it selects
  std::int32_t generalRegex = 0;   // the general match is `compiledGeneral`
  std::shared_ptr<const boost::regex> compiledGeneral; // may be empty
  std::int32_t eventTypeMask = 0;
  std::int32_t logTypeMask = 0;
  std::string userPattern; // with userIsList, expressions joined by ","
  std::int32_t userIsList = 0;
  std::string generalPattern;
  std::string sourcePattern; // expressions joined by ","
  std::int32_t sourceExclude = 0;
  std::int32_t objectiveNumber = 0;
  bool userAny = false;
  bool generalAny = false;
  bool sourceAny = false;
  ObjectiveNode *next = nullptr;

  // The patterns above, compiled when the entry was added: one per list item.
  std::vector<ObjectivePattern> userExpressions;
  ObjectivePattern generalExpression;
  std::vector<ObjectivePattern> sourceExpressions;
};
