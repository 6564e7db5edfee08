// tools/vexloreg/reg_file.h
//
// The Windows registry export text format ("Windows Registry Editor Version 5.00"): reading it
// into a list of changes and writing a key tree in it. Files are UTF-16LE with a byte-order mark
// (as Windows writes them) or UTF-8 (with or without the mark); lines end in CR LF when written
// and in CR LF or LF when read.
//
// Values are written as Windows writes them: "name"="text" for a REG_SZ that is plain text with
// one terminator, dword:xxxxxxxx for a four-byte REG_DWORD, hex: for REG_BINARY and hex(t): for
// every other type and every value that does not fit those forms, bytes wrapped at 80 columns.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "oslayer/registry/registry.h"

namespace vexloreg {

inline constexpr std::string_view kRegHeader = "Windows Registry Editor Version 5.00";

// Bad input, with the line it was found on (1 for the first line).
class RegFileError : public std::runtime_error {
public:
  RegFileError(std::size_t line, const std::string& message)
      : std::runtime_error("line " + std::to_string(line) + ": " + message), line_(line) {}
  std::size_t line() const { return line_; }

private:
  std::size_t line_;
};

enum class Encoding { Utf16Le, Utf8 };

// One change a file asks for. `key` is the full path from the root's name as written.
struct RegChange {
  enum class Kind { CreateKey, DeleteKey, SetValue, DeleteValue };
  Kind kind;
  std::size_t line;
  std::string key;
  std::string value_name;  // SetValue, DeleteValue; empty for the default value "@"
  oslayer::registry::ValueType type = oslayer::registry::REG_NONE;
  std::string data;  // SetValue: the bytes as stored (string data UTF-16LE)
};

// The file's text as UTF-8. Throws RegFileError for an encoding error, and at line 1 for a file
// in the older REGEDIT4 format, whose text is in a code page the file does not name.
std::string decodeRegFile(std::string_view bytes);

// The changes a file's text asks for, in file order. Throws RegFileError on the first bad line.
std::vector<RegChange> parseRegText(std::string_view text);

struct RegValue {
  std::string name;
  oslayer::registry::ValueType type;
  std::string data;  // as stored
};
struct RegKey {
  std::string path;  // full path from the root's name
  std::vector<RegValue> values;
};

// The text of a file holding `keys` in the given order. Throws std::invalid_argument for a name
// the format cannot hold (one with a line break).
std::string formatRegText(const std::vector<RegKey>& keys);

std::string encodeRegFile(std::string_view text, Encoding encoding);

// `bytes` for a message: printable ASCII as it is, "\\" and every other byte as \xHH, so that a
// byte no text holds is shown rather than replaced.
std::string shownBytes(std::string_view bytes);

}  // namespace vexloreg
