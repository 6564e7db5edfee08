// vexlo/vocabulary/integrity.h
//
// The words of the file and registry integrity monitoring modules: their sections, directive
// prefixes and data directories, and the texts of the scan-directive expressions with the meaning
// of every group. The module names themselves are in settings_names.h (module_name::kFIM, kRIM).
//
// All are compile-time texts. Users compile the expression they need (Perl syntax, case-sensitive)
// and match it against the whole directive: the ten-criticality form first, then the
// one-criticality form; when both fail, the failure of the second is the one reported.
#pragma once

#include <string_view>

namespace Vexlo::integrity {

inline constexpr std::string_view kFileSection = "FIM";
inline constexpr std::string_view kFileDirectivePrefix = "FIM";  // FIM<n> in section FIM
inline constexpr std::string_view kFileDataDirectory = "fim";    // below the application data
inline constexpr std::string_view kRegistrySection = "RIM";
inline constexpr std::string_view kRegistryDirectivePrefix = "RIM";
inline constexpr std::string_view kRegistryDataDirectory = "rim";

// File directive groups: 1 type, 2 alg, 3 criticality, 4 schedule, 5 dirfilter, 6 filefilter,
// 7 exclusions, 8 features, 9 state, 10 uuid.
inline constexpr std::string_view kFileDirectivePattern =
    R"re(^type=(.*),alg=(\d+),criticality=(\d+),schedule=(.*),dirfilter="(.*)",filefilter="(.*)",exclusions="(.*)",features=(\d+),state=(\d+),uuid=(\S+)$)re";
inline constexpr std::string_view kFileDirectiveTenCriticalitiesPattern =
    R"re(^type=(.*),alg=(\d+),criticality=(\d+,\d+,\d+,\d+,\d+,\d+,\d+,\d+,\d+,\d+),schedule=(.*),dirfilter="(.*)",filefilter="(.*)",exclusions="(.*)",features=(\d+),state=(\d+),uuid=(\S+)$)re";

// Registry directive groups: 1 type, 2 alg, 3 criticality, 4 schedule, 5 regrootkey,
// 6 pathfilter, 7 inclusions, 8 exclusions, 9 features, 10 state, 11 uuid.
inline constexpr std::string_view kRegistryDirectivePattern =
    R"re(^type=(.*),alg=(\d+),criticality=(\d+),schedule=(.*),regrootkey="(.*)",pathfilter="(.*)",inclusions="(.*)",exclusions="(.*)",features=(\d+),state=(\d+),uuid=(\S+)$)re";
inline constexpr std::string_view kRegistryDirectiveTenCriticalitiesPattern =
    R"re(^type=(.*),alg=(\d+),criticality=(\d+,\d+,\d+,\d+,\d+,\d+,\d+,\d+,\d+,\d+),schedule=(.*),regrootkey="(.*)",pathfilter="(.*)",inclusions="(.*)",exclusions="(.*)",features=(\d+),state=(\d+),uuid=(\S+)$)re";

// Group 1: the text between "type=" and the last ",alg" (greedy); the modules convert it to an
// integer.
inline constexpr std::string_view kDirectiveTypePattern = R"re(^type=(.*),alg.*$)re";

}  // namespace Vexlo::integrity
