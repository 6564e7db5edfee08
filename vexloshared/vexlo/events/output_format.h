// vexlo/events/output_format.h
//
// How events are rendered for one destination: which of the eight line layouts, the syslog
// facility, the field delimiter, whether the checksum field is added, and the CEF/LEEF header texts.
// A plain value copied with its destination. The description (`toString`) names queues and cache
// files on disk, so its text must never change.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace Vexlo {

enum OutputFormatType : std::int32_t {
  VEXLO = 0,
  SYSLOG = 1,
  SYSLOG_ALT = 2,
  CEF = 3,
  LEEF = 4,
  SYSLOG_5424 = 5,
  VEXLO_V2 = 6,
  JSON = 7,
};

class OutputFormat {
public:
  OutputFormat() = default;

  // Keyword of `code`; a code outside 1-7 gives "VEXLO".
  static std::string typeName(std::int32_t code);
  // Keyword compared without case; anything else throws std::out_of_range
  // "Unknown Format String:<text>".
  static OutputFormatType parseType(const std::string& text);
  // The integer when it is 0-7, else VEXLO.
  static OutputFormatType toType(std::int64_t value);

  std::string getDelimiter() const;
  // A whole text "\t", "\xNN" or "\x0NN" (NN two hex digits of an ASCII character: "\x009" TAB,
  // "\x20" space) stands for that one character; a named delimiter's text selects its kind; any
  // other text, the empty text included, becomes the custom delimiter.
  void setDelimiter(const std::string& text);

  // The description used inside a destination's description. Throws std::out_of_range for a
  // facility outside the facility table.
  std::string toString() const;

  // Copies of the shared tables (built once, thread-safe).
  static std::map<std::uint8_t, std::string> facilityNames();
  static std::map<std::uint8_t, std::string> severityNames();

  OutputFormatType code = VEXLO;
  std::string vendor = "Quorvane";
  std::string product;
  std::string version;
  std::uint8_t nativeVersion = 0;
  std::uint8_t facility = 0;
  std::string syslogVersion = "1";
  bool tagTerminator = false;
  std::string cefVersion = "0";
  std::string leefVersion = "1.0";
  std::int32_t delimiterKind = 0;
  std::string customDelimiter;
  bool checksum = false;
};

}  // namespace Vexlo
