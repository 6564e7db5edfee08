// VexloEventCollector/eventlog/detail/position_names.h
//
// The Status value names under which the reading engines keep each log's
// position. A custom log's name is made from its own, so two logs can come out
// alike ("Fwd" and ForwardedEvents' "LOG_TYPE_FWD", "Foo Bar" and "Foo_Bar"):
// sharing one value, each would overwrite the other's position and one of them
// would read its log again from the start at the next open. Shared by the
// engine's files only.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "VexloEventCollector/eventlog/detail/core_logging.h"
#include "vexlo/foundation/common.h"

namespace core_positions {

inline char16_t upperCase(char16_t c) {
  return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - u'a' + u'A') : c;
}

// "LOG_TYPE_" and the log's name, each blank as "_" and each other character
// upper-cased.
inline std::u16string derivedName(std::u16string_view log_name) {
  std::u16string result = u"LOG_TYPE_";
  for (const char16_t c : log_name) {
    result += c == u' ' ? u'_' : upperCase(c);
  }
  return result;
}

// Hands out the value names of one open, fixed logs first, then the custom
// ones in the order the engine lists them.
class PositionNames {
public:
  // `wanted` unless an earlier log holds it (the registry compares value names
  // without case). Then a name of the log's own, the same at every open:
  // `wanted`, a blank and the log's name in parentheses. It is free: a made
  // name has no blank, and no two logs are named alike but for case. A WARNING
  // names both logs.
  std::u16string take(std::u16string_view log_name, std::u16string_view wanted) {
    const auto holder = std::find_if(held_.begin(), held_.end(), [&](const Held &held) {
      return sameName(held.valueName, wanted);
    });
    if (holder == held_.end()) {
      held_.push_back({std::u16string(wanted), std::u16string(log_name)});
      return std::u16string(wanted);
    }
    std::u16string own = std::u16string(wanted) + u" (" + std::u16string(log_name) + u")";
    VEXLO_LOG(core_log::main(), warning)
        << "Event log '" << printable(log_name) << "' keeps its position under '"
        << printable(own) << "': '" << printable(wanted) << "' is the position of '"
        << printable(holder->logName) << "'";
    held_.push_back({own, std::u16string(log_name)});
    return own;
  }

private:
  struct Held {
    std::u16string valueName;
    std::u16string logName;
  };

  static bool sameName(std::u16string_view a, std::u16string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](char16_t x, char16_t y) { return upperCase(x) == upperCase(y); });
  }
  static std::string printable(std::u16string_view text) {
    return Vexlo::escapeControlCharacters(Vexlo::toNarrowString(text));
  }

  std::vector<Held> held_;
};

}  // namespace core_positions
