// vexlo/settings/settings_helpers.h
//
// Small helpers the settings and the events share: numbered key names, the list form of a version
// range in the agent identity tree, and whole seconds since the Unix epoch. None keeps state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <boost/property_tree/ptree_fwd.hpp>

#include "vexlo/foundation/version.h"

namespace boost::posix_time {
class ptime;
}

namespace Vexlo {

// Lowest and highest version of a supported range.
using VersionRange = std::pair<Version, Version>;

// prefix + number in decimal + suffix: ("Destination", 1, "Host") gives "Destination1Host".
std::string indexedKeyName(std::string_view prefix, std::uint32_t number, std::string_view suffix);

// A tree of two unnamed children (a list in JSON): the lowest version's text, then the highest's.
boost::property_tree::ptree versionRangeToTree(const VersionRange& range);

// Whole seconds from 1970-01-01 00:00:00 to `time`, truncated toward zero. No time-zone
// conversion: the time point is taken as it is.
std::int64_t toEpochSeconds(const boost::posix_time::ptime& time);

}  // namespace Vexlo
