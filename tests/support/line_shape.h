// tests/support/line_shape.h
//
// How a collector sees a rendered line: its syslog header tokens, its fields, its CEF extension keys
// or LEEF attribute keys, parsed strictly by each layout's public convention. The kind tests render
// one event with plain texts and the same event with hostile texts (TAB, CR, LF, "|", "=", "\",
// blanks, ill-formed UTF-8 in every text) and expect both lines to have the same shape: nothing in
// a value may add a field, a key, a header token or a line.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vexlo_test {

// TAB, CR, LF, "|", "=", "\", blanks (one and two), and two ill-formed UTF-8 sequences.
inline const std::string kHostileText = "x\ty\rz\nw|v=u\\t s  r\xC3(q\xFFp";

struct LineShape {
  std::vector<std::string> header;  // syslog header tokens; empty for the native layouts
  std::size_t fields = 0;           // delimited fields
  std::vector<std::string> keys;    // CEF extension keys, LEEF attribute keys
};

// Parses `line` (with its line end) of format `code` (0-7, no tag terminator) whose fields are
// separated by `delimiter`. Each violation of the layout's convention is a test failure naming
// it: more than one line, a header token outside printable US-ASCII, an RFC 3164 host (also the
// host of the CEF and LEEF prefix) that RFC 3164 parsers would not read as a host, a CEF header of
// other than seven fields, a CEF or LEEF escape, key or attribute that the conventions do not allow
// (every TAB-separated LEEF piece is one key=value), ill-formed UTF-8 in CEF, LEEF or a JSON body,
// a JSON body that does not parse.
LineShape parseLineShape(int code, const std::string& line, const std::string& delimiter = "\t");

// Parses both lines and expects the hostile one to have the plain one's shape, except that the
// host header token is `hostToken` (when not empty) in the RFC 5424 header.
void expectSameShape(int code, const std::string& plainLine, const std::string& hostileLine,
                     const std::string& hostToken, const std::string& delimiter = "\t");

// `text` as a syslog header token: every byte outside 33-126 as "_".
std::string syslogToken(const std::string& text);

// The delimiters the kind tests render with: TAB, the named ones a reader could split values
// at, and a custom one that overlaps itself.
inline const std::vector<std::string> kDelimiters = {"\t", "|", ",", "::"};

// A hostile text that also holds `delimiter`, and begins and ends with its first byte (so that a
// value next to the delimiter could join it into an earlier one).
std::string hostileTextFor(const std::string& delimiter);

}  // namespace vexlo_test
