// vexlo/property_tree/ini_parser.h
//
// The agent's own INI reader, used for release metadata files. It reads the property tree's INI
// format (sections in square brackets, "key = value" lines, ";" and "#" comment lines) and adds
// two things: keys and values may be written between double quotes, and an unquoted value ending
// with a backslash goes on with the next line.
//
// Pure and re-entrant; nothing is logged.
#pragma once

#include <iosfwd>

#include <boost/property_tree/ptree_fwd.hpp>

namespace Vexlo::property_tree {

// Parses the whole stream. On success the result replaces `tree` whole; on failure `tree` is left
// as it was and boost::property_tree::ini_parser::ini_parser_error is thrown, its text
// "<unspecified file>(<line>): <message>".
void read_ini(std::istream& stream, boost::property_tree::ptree& tree);

}  // namespace Vexlo::property_tree
