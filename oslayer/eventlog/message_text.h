// oslayer/eventlog/message_text.h
//
// Expansion of message-table templates, as the platform's message formatting does it: %1 to %99
// are inserts (an optional "!format!" after the number is accepted; the insert is used as text),
// %0 ends the message, %n is a line break (CR LF), %r a carriage return, %t a tab, %b a blank,
// and "%%", "%.", "%!" and "% " stand for the character after "%". An insert number beyond the
// inserts given stays in the text as written and is reported, never read past the inserts.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace oslayer::eventlog {

struct ExpandResult {
  std::string text;
  bool unresolved = false;  // some insert number had no insert
};

ExpandResult expandMessage(std::string_view message, std::span<const std::string_view> inserts);
ExpandResult expandMessage(std::string_view message, const std::vector<std::string>& inserts);

// Replaces every "%%<number>" in `text` by what `lookup` gives for that number (the parameter
// messages of a source); a number without a message stays as written. A message's trailing
// line breaks are dropped.
std::string replaceParameterReferences(
    std::string_view text, const std::function<std::optional<std::string>(std::uint32_t)>& lookup);

}  // namespace oslayer::eventlog
