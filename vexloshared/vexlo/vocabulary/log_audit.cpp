// vexlo/vocabulary/log_audit.cpp
#include "vexlo/vocabulary/log_audit.h"

#include <algorithm>

namespace Vexlo {

// Finds a log type by number or name with a linear scan of the table, and hands out the parsers'
// field separators, one shared static object per function.
const LogType* findLogType(std::int32_t number) {
  auto found = std::find_if(logTypes.begin(), logTypes.end(),
                            [number](const LogType& type) { return type.number == number; });
  // Points into the constexpr table itself, so the result stays valid for the whole run and must
  // not be freed.
  return found == logTypes.end() ? nullptr : &*found;
}

const LogType* findLogType(std::string_view name) {
  auto found = std::find_if(logTypes.begin(), logTypes.end(),
                            [name](const LogType& type) { return type.name == name; });
  return found == logTypes.end() ? nullptr : &*found;
}

const boost::char_separator<char>& tabFields() {
  static const boost::char_separator<char> separator("\t");
  return separator;
}

const boost::char_separator<char>& spaceFields() {
  static const boost::char_separator<char> separator(" ");
  return separator;
}

// For "a", two spaces and "b" this gives three fields, the middle one empty, where spaceFields
// gives two.
const boost::char_separator<char>& spaceFieldsKeepEmpty() {
  static const boost::char_separator<char> separator(" ", "", boost::keep_empty_tokens);
  return separator;
}

const boost::char_separator<char>& commaFieldsKeepEmpty() {
  static const boost::char_separator<char> separator(",", "", boost::keep_empty_tokens);
  return separator;
}

}  // namespace Vexlo
