#include "vexlo/events/layout_text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "oslayer/common/utf.h"
#include "vexlo/events/event.h"
#include "vexlo/events/output_format.h"
#include "vexlo/foundation/character_boundary.h"
#include "vexlo/foundation/common.h"
#include "vexlo/foundation/log.h"

namespace Vexlo {
namespace {

// The letter of a byte written as backslash and letter; 'u' for \u00XX; 0 for the byte itself.
constexpr char escapeOf(unsigned char byte) {
  switch (byte) {
    case '\b':
      return 'b';
    case '\f':
      return 'f';
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\t':
      return 't';
    case '/':
    case '"':
    case '\\':
      return static_cast<char>(byte);
    default:
      return byte < 0x20 ? 'u' : 0;
  }
}

template <typename Number>
void appendNumber(std::string& out, Number value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// Position of the first "}}}" at or after `start` that is JSON structure, not part of a string
// value or key; npos when there is none.
std::size_t findClosingBraces(std::string_view text, std::size_t start) {
  bool inString = false;
  for (std::size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;  // the escaped character cannot end the string
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '}' && text.compare(i, 3, "}}}") == 0) {
      return i;
    }
  }
  return std::string_view::npos;
}

// True when every byte of `text` is below 0x80, tested eight bytes at a time.
bool isAscii(std::string_view text) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, sizeof word);
    if ((word & kHighBits) != 0) {
      return false;
    }
  }
  for (; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) >= 0x80) {
      return false;
    }
  }
  return true;
}

// RFC 5424 limits MSGID to 32 printable characters.
constexpr std::size_t kMaxMsgIdLength = 32;

}  // namespace

bool replacesDelimiter(std::string_view delimiter) {
  return !delimiter.empty() && delimiter != "\t" && delimiter != " ";
}

void appendFieldText(std::string& line, std::string_view text, std::string_view delimiter) {
  const std::size_t start = line.size();
  line += text;
  for (std::size_t i = start; i < line.size(); ++i) {
    if (line[i] == '\t' || line[i] == '\r' || line[i] == '\n') {
      line[i] = ' ';
    }
  }
  if (!replacesDelimiter(delimiter)) {
    return;
  }
  if (delimiter.size() == 1) {
    std::replace(line.begin() + static_cast<std::ptrdiff_t>(start), line.end(), delimiter[0], ' ');
    return;
  }
  // Each occurrence becomes one space. A delimiter that holds a space can form again around the
  // new one, so the search goes on from where such an occurrence could begin.
  const std::size_t reach = delimiter.size() - 1;
  for (std::size_t at = line.find(delimiter, start); at != std::string::npos;
       at = line.find(delimiter, at >= start + reach ? at - reach : start)) {
    line.replace(at, delimiter.size(), 1, ' ');
  }
  // The text's end followed by the delimiter must not hold an earlier delimiter: with "::", a
  // value ending in ":" would let a reader split one byte early, and a next value starting with
  // ":" would add a field. Such an end is dropped.
  for (;;) {
    const std::size_t tail = std::max(start, line.size() > reach ? line.size() - reach : 0);
    const std::string probe = line.substr(tail) + std::string(delimiter);
    const std::size_t first = probe.find(delimiter);
    if (first + delimiter.size() == probe.size()) {
      return;
    }
    line.resize(tail + first);
  }
}

void appendRfc3164Host(std::string& line, std::string_view host) {
  const auto letterOrDigit = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  const std::size_t start = line.size();
  line += host.substr(0, characterBoundary(host, kMaxRfc3164HostLength));
  for (std::size_t i = start; i < line.size(); ++i) {
    const char c = line[i];
    if (!letterOrDigit(c) && c != '.' && c != '_' && c != '-') {
      line[i] = '_';
    }
  }
  while (line.size() > start && !letterOrDigit(line.back())) {
    line.pop_back();
  }
  if (line.size() == start) {
    line += "unknown";
  }
}

void appendSyslogToken(std::string& line, std::string_view text, std::size_t maxLength) {
  const std::size_t start = line.size();
  line += text.substr(0, maxLength);
  for (std::size_t i = start; i < line.size(); ++i) {
    const auto byte = static_cast<unsigned char>(line[i]);
    if (byte < 33 || byte > 126) {
      line[i] = '_';
    }
  }
}

std::string finishJsonLine(std::string line, std::size_t bodyStart,
                           const OutputFormat& outputFormat) {
  Event::flattenLineBreaks(line);
  if (!outputFormat.checksum) {
    // Without its line end, and escaped as every outside text in the log is.
    VEXLO_LOG(log::general(), debug) << escapeControlCharacters(line);
    line += '\n';
    return line;
  }
  const std::size_t at = findClosingBraces(line, bodyStart);
  if (at != std::string::npos) {
    const DigestResult digest = sha3_512Hex(line);
    if (digest.ok) {
      line.insert(at, ",\"EventChecksum\": \"" + digest.hex + "\"");
    } else {
      VEXLO_LOG(log::general(), error) << "Unable to compute the event checksum, OpenSSL error "
                                       << digest.error << "; the line goes out without it";
    }
  }
  line += '\n';
  return line;
}

void appendSyslog5424Header(std::string& line, const OutputFormat& format, int pri,
                            std::int32_t criticality, std::string_view time, std::string_view host,
                            std::string_view msgid) {
  line += '<';
  appendNumber(line, pri);
  line += '>';
  line += format.syslogVersion;
  line += ' ';
  line += time;
  line += ' ';
  if (host.empty()) {
    line += '-';  // the nil value: an empty HOSTNAME would shift every later header field
  } else {
    appendSyslogToken(line, host);
  }
  line += ' ';
  appendSyslogToken(line, format.product);
  line += " - ";
  appendSyslogToken(line, msgid, kMaxMsgIdLength);
  line += " - ";
  appendNumber(line, criticality);
  line += format.getDelimiter();
}

void appendJsonString(std::string& out, std::string_view text) {
  // A table lookup per byte: most bytes pass as they are, and a switch per byte showed.
  static constexpr auto kEscapes = [] {
    std::array<char, 256> table{};
    for (std::size_t byte = 0; byte < table.size(); ++byte) {
      table[byte] = escapeOf(static_cast<unsigned char>(byte));
    }
    return table;
  }();
  // How many bytes each byte's escape adds. The text's escaped length is known first, so the
  // string grows once and is then written through a pointer: URLs and paths have a "/" every few
  // bytes, and an append with its capacity check per escape showed in the cost of every line.
  static constexpr auto kAdded = [] {
    std::array<std::uint8_t, 256> table{};
    for (std::size_t byte = 0; byte < table.size(); ++byte) {
      const char escape = kEscapes[byte];
      table[byte] = escape == 0 ? 0 : escape == 'u' ? 5 : 1;
    }
    return table;
  }();
  std::size_t added = 0;
  for (const char byte : text) {
    added += kAdded[static_cast<unsigned char>(byte)];
  }
  const std::size_t start = out.size();
  out.resize(start + text.size() + added + 2);
  char* next = out.data() + start;
  *next++ = '"';
  if (added == 0 && !text.empty()) {
    std::memcpy(next, text.data(), text.size());
    next += text.size();
  } else if (added != 0) {
    for (const char byte : text) {
      const char escape = kEscapes[static_cast<unsigned char>(byte)];
      if (escape == 0) {
        *next++ = byte;
        continue;
      }
      *next++ = '\\';
      *next++ = escape;
      if (escape == 'u') {
        constexpr std::string_view kHex = "0123456789ABCDEF";
        const auto value = static_cast<unsigned char>(byte);
        *next++ = '0';
        *next++ = '0';
        *next++ = kHex[value >> 4];
        *next++ = kHex[value & 0xF];
      }
    }
  }
  *next = '"';
}

std::string wellFormedUtf8(std::string text) {
  // Most log text is plain ASCII, which needs no decoding to be known well formed.
  if (isAscii(text) || oslayer::text::isValidUtf8(text)) {
    return text;
  }
  std::string repaired;
  repaired.reserve(text.size() + 16);
  oslayer::text::forEachCodePoint(
      text, [&repaired](char32_t code_point) { oslayer::text::appendUtf8(repaired, code_point); });
  return repaired;
}

}  // namespace Vexlo
