/*
 * Turns message templates into text in single left-to-right passes. One function resolves "%"
 * escapes and numbered inserts, the other swaps "%%<number>" references for looked-up messages.
 * Both append to a fresh string and never rescan what they inserted, so a "%" inside an insert or
 * a looked-up message stays literal.
 */
#include "oslayer/eventlog/message_text.h"

#include <charconv>

namespace oslayer::eventlog {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

ExpandResult expandMessage(std::string_view message, const std::vector<std::string>& inserts) {
  // The views borrow from `inserts`, which outlives the call; the result owns its text.
  const std::vector<std::string_view> views(inserts.begin(), inserts.end());
  return expandMessage(message, views);
}

ExpandResult expandMessage(std::string_view message, std::span<const std::string_view> inserts) {
  ExpandResult result;
  std::string& out = result.text;
  // Room for the text with every insert once, the usual case, so that it is not grown piecewise.
  std::size_t room = message.size();
  for (const std::string_view insert : inserts) {
    room += insert.size();
  }
  out.reserve(room);
  std::size_t pos = 0;
  while (pos < message.size()) {
    // The text up to the next "%" goes over as it is.
    const std::size_t percent = message.find('%', pos);
    if (percent != pos) {
      const std::size_t end = percent == std::string_view::npos ? message.size() : percent;
      out.append(message.substr(pos, end - pos));
      pos = end;
      continue;
    }
    // A lone "%" at the end is kept, and the check keeps message[pos + 1] in range.
    if (pos + 1 == message.size()) {
      out += '%';
      ++pos;
      continue;
    }
    const char next = message[pos + 1];
    if (isDigit(next)) {
      // At most two digits: %1 to %99.
      std::size_t end = pos + 1;
      // "%123" is insert 12 followed by the text "3"; "%05" is insert 5.
      while (end < message.size() && end < pos + 3 && isDigit(message[end])) {
        ++end;
      }
      unsigned number = 0;
      std::from_chars(message.data() + pos + 1, message.data() + end, number);
      if (number == 0) {
        return result;  // %0: the message ends here, without a line break
      }
      std::size_t after = end;
      // In "%1!s!" `after` moves from 2 to 5, past the format. Without a closing "!" it stays at 2
      // and the "!" is copied as text.
      if (after < message.size() && message[after] == '!') {
        const auto close = message.find('!', after + 1);
        if (close != std::string_view::npos) {
          after = close + 1;
        }
      }
      if (number <= inserts.size()) {
        out += inserts[number - 1];
      } else {
        // Copies the format too: "%7!d!" with two inserts stays whole.
        out.append(message.substr(pos, after - pos));
        result.unresolved = true;
      }
      pos = after;
      continue;
    }
    switch (next) {
      case 'n':
        out += "\r\n";
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'b':
        out += ' ';
        break;
      default:
        out += next;  // "%%", "%.", "%!", "% " and any other character stand for themselves
    }
    pos += 2;
  }
  return result;
}

std::string replaceParameterReferences(
    std::string_view text, const std::function<std::optional<std::string>(std::uint32_t)>& lookup) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    // On "%%%5" the first "%" is copied alone, then "%%5" matches one position later.
    if (text.compare(pos, 2, "%%") == 0 && pos + 2 < text.size() && isDigit(text[pos + 2])) {
      std::size_t end = pos + 2;
      // Ten digits at most, enough for the largest 32-bit number, 4294967295; an eleventh stays as
      // text.
      while (end < text.size() && end < pos + 12 && isDigit(text[end])) {
        ++end;
      }
      std::uint32_t number = 0;
      const auto [ptr, ec] = std::from_chars(text.data() + pos + 2, text.data() + end, number);
      // A number such as 4294967296 overflows, so `lookup` is not called and the reference is
      // copied as written.
      if (ec == std::errc() && ptr == text.data() + end) {
        if (auto message = lookup(number)) {
          while (!message->empty() && (message->back() == '\n' || message->back() == '\r')) {
            message->pop_back();
          }
          out += *message;
          pos = end;
          continue;
        }
      }
      out.append(text.substr(pos, end - pos));
      pos = end;
      continue;
    }
    out += text[pos];
    ++pos;
  }
  return out;
}

}  // namespace oslayer::eventlog
