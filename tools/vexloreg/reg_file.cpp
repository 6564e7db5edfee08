#include "tools/vexloreg/reg_file.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "oslayer/common/hex.h"
#include "oslayer/common/utf.h"

namespace vexloreg {
namespace {

using oslayer::registry::ValueType;
namespace reg = oslayer::registry;
namespace text = oslayer::text;

// A hex list line ends, with a backslash, after the byte that takes it to this column or past it:
// continuation lines (two blanks, then 25 bytes) end exactly there, and the first line, which
// starts after the value's name, always holds at least one byte, as the platform's exports do.
constexpr std::size_t kHexLineColumns = 77;
constexpr std::string_view kLineEnd = "\r\n";

std::size_t lineOfOffset(std::string_view text, std::size_t offset) {
  return 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + offset, '\n'));
}

std::string_view trim(std::string_view line) {
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    line.remove_prefix(1);
  }
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) {
    line.remove_suffix(1);
  }
  return line;
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// 1 to `max_digits` hex digits, nothing else.
std::optional<std::uint32_t> parseHex(std::string_view digits, std::size_t max_digits) {
  if (digits.empty() || digits.size() > max_digits) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  for (char c : digits) {
    const int digit = oslayer::hexDigitValue(c);
    if (digit < 0) {
      return std::nullopt;
    }
    value = (value << 4) | static_cast<std::uint32_t>(digit);
  }
  return value;
}

// The registry editor's older export format writes its text, and string data given as bytes, in
// the code page of the machine that wrote it, which the file does not name.
constexpr std::string_view kRegedit4Header = "REGEDIT4";

// Refuses a file in the older format at its first line, before any of its text is read as UTF-8.
void refuseRegedit4(std::string_view text) {
  std::string_view first_line = text.substr(0, text.find('\n'));
  if (!first_line.empty() && first_line.back() == '\r') {
    first_line.remove_suffix(1);
  }
  if (trim(first_line) == kRegedit4Header) {
    throw RegFileError(1, "REGEDIT4 files (the older format, text in an ANSI code page) are not "
                          "read; export the key again as \"Registration Files (*.reg)\", whose "
                          "first line is \"" + std::string(kRegHeader) + "\"");
  }
}

std::string stringData(std::string_view utf8) {
  return text::toUtf16LeBytes(text::utf8ToUtf16(utf8)) + std::string(2, '\0');
}

// The lines of a file with their numbers.
class Lines {
public:
  explicit Lines(std::string_view text) : text_(text) {}

  // The next line without its end, or false at the end of the text.
  bool next(std::string_view& line) {
    if (pos_ >= text_.size() && number_ > 0) {
      return false;  // an empty text still has its one (empty) line
    }
    const std::size_t end = text_.find('\n', pos_);
    line = text_.substr(pos_, end == std::string_view::npos ? std::string_view::npos : end - pos_);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    ++number_;
    pos_ = end == std::string_view::npos ? text_.size() : end + 1;
    return true;
  }
  std::size_t number() const { return number_; }

private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t number_ = 0;
};

// Reads a quoted text with the escapes \\ and \" from the start of `rest`, leaving `rest` after
// the closing quote.
std::string parseQuoted(std::string_view& rest, std::size_t line) {
  std::string value;
  std::size_t i = 1;  // past the opening quote
  while (true) {
    if (i >= rest.size()) {
      throw RegFileError(line, "a quoted text is not closed");
    }
    const char c = rest[i];
    if (c == '"') {
      rest.remove_prefix(i + 1);
      return value;
    }
    if (c == '\\') {
      if (i + 1 >= rest.size() || (rest[i + 1] != '\\' && rest[i + 1] != '"')) {
        throw RegFileError(line, "a backslash in a quoted text must be followed by \\ or \"");
      }
      value.push_back(rest[i + 1]);
      i += 2;
      continue;
    }
    value.push_back(c);
    ++i;
  }
}

// A hex byte list that may go on over lines ending in a backslash.
std::string parseHexList(std::string_view first, std::size_t first_line, Lines& lines) {
  std::string bytes;
  std::string_view segment = first;
  std::size_t line = first_line;
  while (true) {
    segment = trim(segment);
    const bool continued = !segment.empty() && segment.back() == '\\';
    if (continued) {
      segment.remove_suffix(1);
    }
    std::size_t start = 0;
    while (start <= segment.size()) {
      const std::size_t comma = segment.find(',', start);
      const std::string_view token = trim(segment.substr(
          start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
      const bool last_in_segment = comma == std::string_view::npos;
      if (token.empty()) {
        // Allowed only as the end of a segment after a comma (or an empty list).
        if (!last_in_segment || (!continued && start != 0)) {
          throw RegFileError(line, "empty entry in a hex list");
        }
      } else {
        const auto value = parseHex(token, 2);
        if (!value) {
          throw RegFileError(line, "\"" + std::string(token) + "\" is not a hex byte");
        }
        bytes.push_back(static_cast<char>(*value));
      }
      if (last_in_segment) {
        break;
      }
      start = comma + 1;
    }
    if (!continued) {
      return bytes;
    }
    if (!lines.next(segment)) {
      throw RegFileError(line, "a hex list continues past the end of the file");
    }
    line = lines.number();
  }
}

// String data given as bytes (hex(1), hex(2), hex(7)) is UTF-16LE: half a unit or a lone
// surrogate would be stored as U+FFFD, as ill-formed text would.
void checkStringData(const RegChange& change, std::size_t line) {
  if (change.type != reg::REG_SZ && change.type != reg::REG_EXPAND_SZ &&
      change.type != reg::REG_MULTI_SZ) {
    return;
  }
  const std::string name = "\"" + change.value_name + "\"";
  if (change.data.size() % 2 != 0) {
    throw RegFileError(line, "string data of " + name +
                                 " ends in half a UTF-16 unit (an odd number of bytes)");
  }
  bool valid = true;
  (void)text::utf16ToUtf8(text::fromUtf16LeBytes(change.data), &valid);
  if (!valid) {
    throw RegFileError(line, "ill-formed UTF-16 text in the string data of " + name);
  }
}

void parseValueLine(std::string_view line_text, const std::string& key, Lines& lines,
                    std::vector<RegChange>& changes) {
  const std::size_t line = lines.number();
  RegChange change{RegChange::Kind::SetValue, line, key, {}, reg::REG_NONE, {}};
  std::string_view rest = line_text;
  if (rest.front() == '@') {
    rest.remove_prefix(1);
  } else {
    change.value_name = parseQuoted(rest, line);
  }
  rest = trim(rest);
  if (rest.empty() || rest.front() != '=') {
    throw RegFileError(line, "expected = after the value name");
  }
  rest = trim(rest.substr(1));
  if (rest == "-") {
    change.kind = RegChange::Kind::DeleteValue;
  } else if (!rest.empty() && rest.front() == '"') {
    const std::string value = parseQuoted(rest, line);
    if (!trim(rest).empty()) {
      throw RegFileError(line, "text after the closing quote");
    }
    change.type = reg::REG_SZ;
    change.data = stringData(value);
  } else if (startsWith(rest, "dword:")) {
    const auto value = parseHex(rest.substr(6), 8);
    if (!value) {
      throw RegFileError(line, "dword: must be followed by 1 to 8 hex digits");
    }
    change.type = reg::REG_DWORD;
    for (int shift = 0; shift < 32; shift += 8) {
      change.data.push_back(static_cast<char>((*value >> shift) & 0xFF));
    }
  } else if (startsWith(rest, "hex:")) {
    change.type = reg::REG_BINARY;
    change.data = parseHexList(rest.substr(4), line, lines);
  } else if (startsWith(rest, "hex(")) {
    const std::size_t close = rest.find("):");
    const auto type =
        close == std::string_view::npos ? std::nullopt : parseHex(rest.substr(4, close - 4), 8);
    if (!type) {
      throw RegFileError(line, "hex( must be followed by a hex type number and \"):\"");
    }
    change.type = *type;
    change.data = parseHexList(rest.substr(close + 2), line, lines);
    checkStringData(change, line);
  } else {
    throw RegFileError(line,
                       "unrecognised value data (expected \"text\", dword:, hex: or hex(t):)");
  }
  changes.push_back(std::move(change));
}

// A REG_SZ written as "text": UTF-16 without a zero before its one terminator and without line
// breaks, which the quoted form cannot hold.
std::optional<std::string> plainText(const RegValue& value) {
  if (value.type != reg::REG_SZ || value.data.size() < 2 || value.data.size() % 2 != 0) {
    return std::nullopt;
  }
  std::u16string units = text::fromUtf16LeBytes(value.data);
  if (units.back() != 0) {
    return std::nullopt;
  }
  units.pop_back();
  if (units.find_first_of(std::u16string_view(u"\0\r\n", 3)) != std::u16string::npos) {
    return std::nullopt;
  }
  bool valid = true;
  std::string utf8 = text::utf16ToUtf8(units, &valid);
  if (!valid) {
    return std::nullopt;
  }
  return utf8;
}

std::string quotedText(std::string_view raw) {
  std::string out = "\"";
  for (char c : raw) {
    if (c == '\\' || c == '"') {
      out.push_back('\\');
    }
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

void checkWritable(std::string_view name, std::string_view what) {
  if (name.find_first_of("\r\n") != std::string_view::npos) {
    throw std::invalid_argument(std::string(what) + " \"" + std::string(name) +
                                "\" holds a line break, which the file format cannot hold");
  }
}

void appendHexList(std::string& out, std::string line, std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Columns count UTF-16 units, as the file holds its text and the platform's exports count:
  // a name beyond ASCII takes fewer columns than it has UTF-8 bytes.
  std::size_t column = text::utf16Length(line);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    line.push_back(kDigits[byte >> 4]);
    line.push_back(kDigits[byte & 0xF]);
    if (i + 1 == bytes.size()) {
      break;
    }
    line.push_back(',');
    column += 3;
    if (column >= kHexLineColumns) {
      out += line;
      out += "\\";
      out += kLineEnd;
      line = "  ";
      column = line.size();
    }
  }
  out += line;
  out += kLineEnd;
}

std::string typeTag(ValueType type) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string digits;
  do {
    digits.insert(digits.begin(), kDigits[type & 0xF]);
    type >>= 4;
  } while (type != 0);
  return "hex(" + digits + "):";
}

}  // namespace

std::string decodeRegFile(std::string_view bytes) {
  std::string utf8;
  if (startsWith(bytes, "\xFF\xFE")) {
    bytes.remove_prefix(2);
    const std::u16string units = text::fromUtf16LeBytes(bytes);
    std::size_t line = 1;
    for (std::size_t i = 0; i < units.size(); ++i) {
      const char16_t unit = units[i];
      if (unit == u'\n') {
        ++line;
      } else if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units.size() &&
                 units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
        ++i;
      } else if (unit >= 0xD800 && unit <= 0xDFFF) {
        std::size_t begin = i;
        while (begin > 0 && units[begin - 1] != u'\n') {
          --begin;
        }
        std::size_t end = i;
        while (end < units.size() && units[end] != u'\n' && units[end] != u'\r') {
          ++end;
        }
        // The surrogate shows as the replacement character's bytes; the line names the value.
        throw RegFileError(line, "ill-formed UTF-16 text in " +
                                     shownBytes(text::utf16ToUtf8(
                                         std::u16string_view(units).substr(begin, end - begin))));
      }
    }
    if (bytes.size() % 2 != 0) {
      throw RegFileError(line, "the file ends in half a UTF-16 unit");
    }
    utf8 = text::utf16ToUtf8(units);
  } else if (startsWith(bytes, "\xFE\xFF")) {
    throw RegFileError(1, "UTF-16 big-endian files are not supported; use UTF-16LE or UTF-8");
  } else {
    const bool marked = startsWith(bytes, "\xEF\xBB\xBF");
    if (marked) {
      bytes.remove_prefix(3);
    }
    refuseRegedit4(bytes);
    if (!marked && bytes.size() >= 2 && bytes[0] != '\0' && bytes[1] == '\0') {
      // "W\0i\0..." is UTF-16LE whose byte-order mark is missing, not text with a zero in it.
      throw RegFileError(1,
                         "the file is UTF-16 without a byte-order mark; add one (FF FE) or "
                         "save it as UTF-8");
    }
    utf8 = std::string(bytes);
    std::size_t pos = 0;
    while (pos < utf8.size()) {
      const std::size_t start = pos;
      bool ok = true;
      text::detail::decodeUtf8(utf8, pos, ok);
      if (!ok) {
        // The whole line, its bytes shown, names the value (or key) the bad text belongs to.
        const std::size_t begin = utf8.rfind('\n', start) == std::string::npos
                                      ? 0
                                      : utf8.rfind('\n', start) + 1;
        std::size_t end = utf8.find('\n', start);
        end = end == std::string::npos ? utf8.size() : end;
        if (end > begin && utf8[end - 1] == '\r') {
          --end;
        }
        throw RegFileError(lineOfOffset(utf8, start),
                           "ill-formed UTF-8 text in " + shownBytes(utf8.substr(begin, end - begin)));
      }
    }
  }
  if (const std::size_t zero = utf8.find('\0'); zero != std::string::npos) {
    throw RegFileError(lineOfOffset(utf8, zero), "a zero character in the text");
  }
  return utf8;
}

std::vector<RegChange> parseRegText(std::string_view file_text) {
  Lines lines(file_text);
  std::string_view line;
  if (!lines.next(line) || trim(line) != kRegHeader) {
    throw RegFileError(1, "the first line must be \"" + std::string(kRegHeader) + "\"");
  }
  std::vector<RegChange> changes;
  std::optional<std::string> key;  // the key that value lines belong to
  while (lines.next(line)) {
    const std::string_view content = trim(line);
    const std::size_t number = lines.number();
    if (content.empty() || content.front() == ';') {
      continue;
    }
    if (content.front() == '[') {
      if (content.back() != ']' || content.size() < 3) {
        throw RegFileError(number, "a key line must be [path] or [-path]");
      }
      std::string_view path = content.substr(1, content.size() - 2);
      const bool remove = path.front() == '-';
      if (remove) {
        path.remove_prefix(1);
      }
      if (path.empty()) {
        throw RegFileError(number, "empty key path");
      }
      changes.push_back({remove ? RegChange::Kind::DeleteKey : RegChange::Kind::CreateKey,
                         number,
                         std::string(path),
                         {},
                         reg::REG_NONE,
                         {}});
      key = remove ? std::nullopt : std::optional<std::string>(path);
      continue;
    }
    if (content.front() == '"' || content.front() == '@') {
      if (!key) {
        throw RegFileError(number, "a value line must follow a [key] line");
      }
      parseValueLine(content, *key, lines, changes);
      continue;
    }
    throw RegFileError(number, "unrecognised line (expected [key], \"name\"=data, @=data or ;)");
  }
  return changes;
}

std::string formatRegText(const std::vector<RegKey>& keys) {
  std::string out(kRegHeader);
  out += kLineEnd;
  out += kLineEnd;
  for (const auto& key : keys) {
    checkWritable(key.path, "key");
    out += "[" + key.path + "]";
    out += kLineEnd;
    for (const auto& value : key.values) {
      checkWritable(value.name, "value name");
      const std::string prefix = (value.name.empty() ? "@" : quotedText(value.name)) + "=";
      if (const auto plain = plainText(value)) {
        out += prefix + quotedText(*plain);
        out += kLineEnd;
      } else if (value.type == reg::REG_DWORD && value.data.size() == 4) {
        static constexpr char kDigits[] = "0123456789abcdef";
        std::string digits;
        for (int i = 3; i >= 0; --i) {
          const auto byte = static_cast<unsigned char>(value.data[static_cast<std::size_t>(i)]);
          digits.push_back(kDigits[byte >> 4]);
          digits.push_back(kDigits[byte & 0xF]);
        }
        out += prefix + "dword:" + digits;
        out += kLineEnd;
      } else {
        appendHexList(out, prefix + (value.type == reg::REG_BINARY ? "hex:" : typeTag(value.type)),
                      value.data);
      }
    }
    out += kLineEnd;
  }
  return out;
}

std::string encodeRegFile(std::string_view utf8, Encoding encoding) {
  if (encoding == Encoding::Utf8) {
    return std::string(utf8);
  }
  return "\xFF\xFE" + text::toUtf16LeBytes(text::utf8ToUtf16(utf8));
}

std::string shownBytes(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && c != '\\') {
      out.push_back(c);
    } else {
      out += "\\x";
      out.push_back(kDigits[byte >> 4]);
      out.push_back(kDigits[byte & 0xF]);
    }
  }
  return out;
}

}  // namespace vexloreg
