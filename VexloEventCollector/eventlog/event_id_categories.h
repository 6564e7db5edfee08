// VexloEventCollector/eventlog/event_id_categories.h
//
// The fixed event-id vocabulary of the two event-log engines: the twelve
// audit-area tests and the named categories an objective may use instead of
// ids. The classic engine reads logs of the older id scheme (512 and up), the
// channel engine the newer one (4608 and up); each installs its own set.
// Everything here is a constant table; no state, no failure.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

// The audit areas, in the order of the engine's category tests.
enum class EventArea : int {
  PrivilegeUse,
  Process,
  System,
  LogonLogoff,
  AccountLogon,
  AccountManagement,
  ObjectAccess,
  FilteringPlatform,
  PolicyChange,
  DirectoryServiceAccess,
  Usb,
  OtherObjectAccess,
};

// Which id scheme a table belongs to.
enum class EventIdScheme { Classic, Channel };

// One named category: its name as objectives write it, its ids in stored order,
// and those ids joined by "," (the older stored form of an objective, read back
// as the name).
struct NamedEventIdCategory {
  std::string_view name;
  std::span<const std::int32_t> ids;
  std::string_view idListText;
};

// The any-id marker of objectives; every area test answers true for it.
inline constexpr std::int32_t kAnyEventId = -99;

// Whether `id` belongs to `area` in `scheme` (inclusive ranges and single ids,
// plus kAnyEventId).
bool isEventInArea(EventIdScheme scheme, EventArea area, std::int32_t id);

// The named categories of a scheme in installation order (ten for Channel, nine
// for Classic).
std::span<const NamedEventIdCategory>
namedEventIdCategories(EventIdScheme scheme);
