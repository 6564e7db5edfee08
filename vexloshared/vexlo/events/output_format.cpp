/*
 * Converts the format choices of a destination between text, numbers and the values a layout
 * needs: keywords to layout codes, delimiter text to a kind or a custom string, and the whole
 * format to one description line. Constant tables drive these lookups, and some are indexed
 * directly by the number, so their order is part of the logic. setDelimiter writes the pair
 * delimiterKind and customDelimiter that getDelimiter later reads back.
 */
#include "vexlo/events/output_format.h"

#include <array>
#include <charconv>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace Vexlo {
namespace {

// Indexed by the OutputFormatType value, so the order must follow the enum: CEF is 3 and "CEF"
// stands at index 3.
constexpr std::array<std::string_view, 8> kTypeNames = {
    "VEXLO", "SYSLOG", "SYSLOG_ALT", "CEF", "LEEF", "SYSLOG_5424", "VEXLO_V2", "JSON"};

// The order in which `parseType` compares keywords.
constexpr std::array<std::pair<std::string_view, OutputFormatType>, 8> kParseOrder = {{
    {"VEXLO", VEXLO},
    {"VEXLO_V2", VEXLO_V2},
    {"SYSLOG", SYSLOG},
    {"SYSLOG_ALT", SYSLOG_ALT},
    {"CEF", CEF},
    {"LEEF", LEEF},
    {"SYSLOG_5424", SYSLOG_5424},
    {"JSON", JSON},
}};

// The position is the delimiterKind, so reordering changes what an already set kind means. A fifth
// entry would take index 4, which kCustomDelimiter uses for custom text.
constexpr std::array<std::string_view, 4> kNamedDelimiters = {"\t", ",", "|", " "};
constexpr std::int32_t kCustomDelimiter = 4;

// Folds only A to Z, so the result does not depend on the locale. Lengths must agree, so "SYSLOG"
// cannot match "SYSLOG_ALT" whichever is compared first.
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) {
      return false;
    }
  }
  return true;
}

// Built once on first use; function-local statics are initialised thread-safely.
const std::map<std::uint8_t, std::string>& facilityTable() {
  // 12 to 15 have no entry, so facilityName throws for them.
  static const std::map<std::uint8_t, std::string> table = {
      {0, "Kernel"},  {1, "User"},    {2, "Mail"},    {3, "Daemon"},  {4, "Auth"},
      {5, "Syslog"},  {6, "Lpr"},     {7, "News"},    {8, "UUCP"},    {9, "Cron"},
      {10, "Authpriv"}, {11, "Ftp"},  {16, "Local0"}, {17, "Local1"}, {18, "Local2"},
      {19, "Local3"}, {20, "Local4"}, {21, "Local5"}, {22, "Local6"}, {23, "Local7"}};
  return table;
}

const std::map<std::uint8_t, std::string>& severityTable() {
  static const std::map<std::uint8_t, std::string> table = {
      {0, "Emergency"}, {1, "Alert"},  {2, "Critical"},    {3, "Error"}, {4, "Warning"},
      {5, "Notice"},    {6, "Information"}, {7, "Debug"}, {8, "DYNAMIC"}};
  return table;
}

const std::string& facilityName(std::uint8_t facility) {
  const auto& table = facilityTable();
  auto found = table.find(facility);
  if (found == table.end()) {
    throw std::out_of_range("invalid map<K, T> key");
  }
  return found->second;
}

}  // namespace

std::string OutputFormat::typeName(std::int32_t code) {
  if (code < 1 || code > 7) {
    return std::string(kTypeNames[0]);
  }
  return std::string(kTypeNames[static_cast<std::size_t>(code)]);
}

OutputFormatType OutputFormat::parseType(const std::string& text) {
  for (const auto& [keyword, code] : kParseOrder) {
    if (equalsIgnoringAsciiCase(text, keyword)) {
      return code;
    }
  }
  throw std::out_of_range("Unknown Format String:" + text);
}

OutputFormatType OutputFormat::toType(std::int64_t value) {
  if (value < VEXLO || value > JSON) {
    return VEXLO;
  }
  return static_cast<OutputFormatType>(value);
}

std::string OutputFormat::getDelimiter() const {
  // Any kind outside 0 to 3, negative ones included, yields customDelimiter, which may be empty.
  if (delimiterKind >= 0 && delimiterKind < static_cast<std::int32_t>(kNamedDelimiters.size())) {
    return std::string(kNamedDelimiters[static_cast<std::size_t>(delimiterKind)]);
  }
  return customDelimiter;
}

namespace {

// The one character a backslash form stands for: "\t", "\xNN" or "\x0NN" (NN two hex digits, an
// ASCII character other than NUL); none for any other text.
std::optional<char> escapedCharacter(std::string_view text) {
  if (text == "\\t") {
    return '\t';
  }
  if (!text.starts_with("\\x") || (text.size() != 4 && text.size() != 5)) {
    return std::nullopt;
  }
  // For "\x009" this leaves "009"; the leading zero is required and dropped, and "09" parses to 9,
  // a TAB.
  std::string_view digits = text.substr(2);
  if (digits.size() == 3) {
    if (digits.front() != '0') {
      return std::nullopt;
    }
    digits.remove_prefix(1);
  }
  unsigned value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
  // from_chars stops at the first character that is not a hex digit without reporting an error, so
  // the end check is what rejects "\x4g".
  if (error != std::errc() || end != digits.data() + digits.size() || value == 0 || value > 0x7F) {
    return std::nullopt;
  }
  return static_cast<char>(value);
}

}  // namespace

void OutputFormat::setDelimiter(const std::string& text) {
  std::string delimiter = text;
  // Settings and forms carry TAB and space as escape texts because both vanish when trimmed, and
  // users write the forms they know from other tools.
  if (const auto character = escapedCharacter(text)) {
    delimiter = std::string(1, *character);
  }
  // Compared after decoding, so "\x2c" and "," both select kind 1. A match leaves customDelimiter
  // as it was, since getDelimiter does not read it for a named kind.
  for (std::size_t kind = 0; kind < kNamedDelimiters.size(); ++kind) {
    if (delimiter == kNamedDelimiters[kind]) {
      delimiterKind = static_cast<std::int32_t>(kind);
      return;
    }
  }
  delimiterKind = kCustomDelimiter;
  customDelimiter = delimiter;
}

std::string OutputFormat::toString() const {
  // A lambda, so the throwing lookup runs only for layouts that print a facility: CEF with
  // facility 12 still gets its description. SYSLOG with facility 4 gives
  // "SYSLOG::facility:4(Auth)", both colons included.
  auto facilityText = [this] {
    return ":facility:" + std::to_string(facility) + "(" + facilityName(facility) + ")";
  };
  auto headerText = [this](const std::string& headerVersion) {
    return "Version:(" + headerVersion + "):DeviceVendor:(" + vendor + "):DeviceProduct:(" +
           product + "):DeviceVersion:(" + version + "):";
  };
  switch (code) {
    case VEXLO:
      return "VEXLO:v" + std::to_string(nativeVersion);
    case VEXLO_V2:
      return "VEXLO_V2:v" + std::to_string(nativeVersion);
    case SYSLOG:
      return "SYSLOG:" + facilityText();
    case SYSLOG_ALT:
      return "SYSLOG_ALT:" + facilityText();
    case SYSLOG_5424:
      return "SYSLOG_5424:" + facilityText();
    case JSON:
      return "JSON:" + facilityText();
    case CEF:
      return "CEF:" + headerText(cefVersion);
    case LEEF:
      return "LEEF:" + headerText(leefVersion);
  }
  return {};
}

std::map<std::uint8_t, std::string> OutputFormat::facilityNames() { return facilityTable(); }

std::map<std::uint8_t, std::string> OutputFormat::severityNames() { return severityTable(); }

}  // namespace Vexlo
