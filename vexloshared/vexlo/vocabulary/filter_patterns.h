// vexlo/vocabulary/filter_patterns.h
//
// The rules that directory and file filters of log watches and scan directives must satisfy, and
// the file filter a watch takes when it is left empty.
//
// A file filter is acceptable when it matches fileFilterCharsPattern(), matches
// fileFilterPercentPattern() and does not match fileFilterStarRunPattern(), each matched against
// the whole value with boost::match_any, tried in that order. The compiled patterns are built on
// first use and only read afterwards, so any thread may match with them.
#pragma once

#include <string_view>

#include <boost/regex_fwd.hpp>

namespace Vexlo {

// None of < > : " \ / | =
inline constexpr std::string_view kFileFilterCharsPatternText = R"re(^[^<>:"\\/\|=]*$)re";
// At most one percent sign.
inline constexpr std::string_view kFileFilterPercentPatternText = R"re(^[^\%]*[\%]?[^\%]*$)re";
// The asterisks form exactly one run, two or more long.
inline constexpr std::string_view kFileFilterStarRunPatternText = R"re(^[^\*]*[\*]{2,}[^\*]*$)re";

const boost::regex& fileFilterCharsPattern();
const boost::regex& fileFilterPercentPattern();
const boost::regex& fileFilterStarRunPattern();

// Characters a directory filter must not hold. Drive colons, separators and wildcards are allowed.
inline constexpr std::string_view dirFilterForbiddenChars = "?<>|\"=";

// The file filter of a watch whose filters name no file.
inline constexpr std::string_view defaultFileFilter = "*%*.*";

}  // namespace Vexlo
