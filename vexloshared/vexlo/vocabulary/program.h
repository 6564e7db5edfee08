// vexlo/vocabulary/program.h
//
// The constants that belong to the program as a whole: the defaults that the agent-wide settings
// schema takes from named constants, the section-number table, the selectable log levels, the
// product's display name, the placeholders of integrity records and the source name of USB events.
//
// Texts are compile-time constants. The tables and the program directory are built by one function
// each on first use, so they are complete whenever they are read, even from another translation
// unit's static initialiser; after that they never change and are read without locks.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace Vexlo {

// Defaults of the agent-wide settings schema, in definition order.
namespace defaults {
// Config/HeartBeatOutputPath: the agent's program directory; Config/CachePath: the state
// directory's cache folder. Computed once. The program directory is empty when the host facts
// cannot name it; the schema then falls back to a default of its own.
const std::string& heartBeatOutputPath();
const std::string& cachePath();

inline constexpr std::string_view kClientname = "";
inline constexpr std::string_view kDelimiter = "\t";  // one TAB
inline constexpr std::string_view kEventSourceId = "";
inline constexpr std::string_view kEventSourceIdText = "";
inline constexpr std::string_view kRestrictIP = "127.0.0.1";
inline constexpr std::string_view kAccessKeyAuth = "";
inline constexpr std::string_view kAgentLockEndTime = "";
inline constexpr std::string_view kWebCertID = "";
// "ANY" accepts any peer certificate; deployments with self-signed peers rely on this default.
inline constexpr std::string_view kDestinationCertPreference = "ANY";
inline constexpr std::string_view kDestinationCertPreferenceVAM = "ANY";
inline constexpr std::string_view kVAMServerIP = "";  // VAM1IP, agent-manager server 1
inline constexpr std::string_view kVAMCToken = "";
inline constexpr std::string_view kAgentID = "";
inline constexpr std::string_view kConfigGroupID = "";
inline constexpr std::string_view kConfigGroupName = "";
inline constexpr std::string_view kMasterConfigID = "";
// One constant for State/MasterConfigName, LastMasterConfigCheckTime and LastMasterConfigApplyTime.
inline constexpr std::string_view kMasterConfigText = "";
inline constexpr std::string_view kMasterConfigError = "Master config not applied";
inline constexpr std::string_view kMasterConfigVersion = "0.0.0";
}  // namespace defaults

// Section name to section number, 1..15. Built from fifteen pairs where the thirteenth repeats
// `Remote` and is not inserted again: 14 entries, `Remote` is 9 and nothing is 13.
const std::map<std::string, std::uint8_t, std::less<>>& sectionNumbers();

// The number a validation message carries for a section.
inline constexpr std::uint8_t kUnknownSectionNumber = 16;

// The number of `section` in sectionNumbers(), compared byte by byte; kUnknownSectionNumber for
// any other name.
std::uint8_t sectionNumber(std::string_view section);

// The selectable levels of Config/AgentLog: 1 "Error", 2 "Warning", 3 "Info", 8 "Debug",
// 9 "Trace". The numbers are level specifications of the diagnostic log.
const std::map<int, std::string_view>& logLevelNames();

// What the Windows agent configuration returns as the product's display name.
inline constexpr std::string_view kProductDisplayName =
    "Vexlo Enterprise Agent with Windows Event Collection";

// Initial texts of a new file or registry integrity record. "System" as an owner means "not
// determined": a differing owner does not count as a modification when either side is "System".
inline constexpr std::string_view kUnknownPlaceholder = "Unknown";
inline constexpr std::string_view kSystemOwnerPlaceholder = "System";

// Source name of USB device arrival and removal events.
inline constexpr std::string_view kUsbEventSourceName = "Vexlo USB";

}  // namespace Vexlo
