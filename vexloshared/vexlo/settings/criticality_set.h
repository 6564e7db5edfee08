// vexlo/settings/criticality_set.h
//
// The criticality of an objective, access policy or monitoring directive, once per output family:
// native level 0-4, three syslog severities 0-7 (RFC 3164, the RFC 5424-compatible variant,
// RFC 5424), CEF 0-10, LEEF 1-10, then four reserved values. Held as texts, read from and written
// as the comma-separated form the registry values, policies and web forms use.
//
// A plain value: copied with the records that hold it; no locks, no shared state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class CriticalitySet {
public:
  static constexpr std::size_t kCount = 10;
  // How many values an event carries (native, three syslog, CEF, LEEF).
  static constexpr std::size_t kUsed = 6;

  // The keys of the JSON form of objectives, in value order.
  static constexpr std::array<std::string_view, kCount> kJsonKeys = {
      "criticality.vexlo_alert_level",
      "criticality.syslog3164_alert_level",
      "criticality.syslogAlt_alert_level",
      "criticality.syslog5424_alert_level",
      "criticality.cef_alert_level",
      "criticality.leef_alert_level",
      "criticality.reserve1",
      "criticality.reserve2",
      "criticality.reserve3",
      "criticality.reserve4"};

  // The defaults 0,4,4,4,0,1,0,0,0,0.
  CriticalitySet();

  // All ten texts empty.
  void clear();

  // The fields of a text form: cut at ",", empty pieces dropped, each trimmed, then padded with
  // empty texts to at least ten.
  static std::vector<std::string> split(const std::string& text);

  // Replaces the values by the checked values of the text form. A field its scale refuses is
  // replaced silently (see the .cpp); `syslog_default` stands for a refused syslog field unless it
  // is empty or "8" (the dynamic-severity keyword). Never fails.
  void parse(const std::string& text, const std::string& syslog_default);

  // Stores values 0-5 as integers into `block`, in order. A value that does not convert is logged
  // and ends the conversion: the values before it are stored, the rest of `block` is untouched.
  static void toNumbers(std::span<std::int32_t, kUsed> block, const CriticalitySet& set);

  // The text form: the ten values joined by ",".
  std::string toString() const;

  const std::string& operator[](std::size_t index) const { return values_[index]; }
  std::string& operator[](std::size_t index) { return values_[index]; }

  bool operator==(const CriticalitySet&) const = default;

private:
  std::array<std::string, kCount> values_;
};

// One field each: the trimmed text when its scale accepts it, else the family's replacement.
// `native` is the already checked native value.
std::string validateNativeCriticality(const std::string& text);
std::string validateSyslogCriticality(const std::string& text, const std::string& native,
                                      const std::string& syslog_default);
std::string validateCefCriticality(const std::string& text, const std::string& native);
std::string validateLeefCriticality(const std::string& text, const std::string& native);

// The display name of a native level: -1 "IGNORED", 0 "CLEAR", 1 "INFO", 2 "WARNING",
// 3 "PRIORITY", 4 "CRITICAL"; any other number "CLEAR".
std::string criticalityToText(int level);
