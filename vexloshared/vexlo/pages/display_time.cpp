// vexlo/pages/display_time.cpp
//
// The time texts the console's pages show, honouring Config/UseUTC.
#include <cstdio>
#include <ctime>
#include <iomanip>
#include <locale>
#include <sstream>
#include <stdexcept>

#include "vexlo/foundation/log.h"
#include "vexlo/pages/agent_web_site.h"
#include "vexlo/settings/agent_settings.h"
#include "vexlo/settings/settings_exception.h"
#include "vexlo/vocabulary/settings_names.h"

namespace Vexlo {

// Builds the time texts for the pages, each shaped by the UseUTC setting. When it is on, the text
// gets a suffix such as "UTC+05:30": an offset of 19800 seconds is 330 minutes, shown as 5 hours
// and 30. The suffix is the machine's own zone offset at the moment of the call, not one derived
// from the time shown. Texts passed in are never shifted between zones; only currentTimeText picks
// UTC or local time itself.
std::string utcOffsetText() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  if (gmtime_r(&now, &utc) == nullptr) {
    throw std::runtime_error("could not convert calendar time to UTC time");
  }
  if (now < 0) {
    throw std::runtime_error("Cannot convert dates prior to Jan 1, 1970");
  }
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr) {
    throw std::runtime_error("could not convert calendar time to local time");
  }
  // The local broken-down time read as if it were UTC, less the instant itself.
  const long offset = static_cast<long>(timegm(&local) - now);
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  char text[48];  // wide enough for any two longs, so no text can be cut
  std::snprintf(text, sizeof(text), "UTC%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60,
                minutes % 60);
  return text;
}

// A setting that cannot be read counts as on and is logged only at debug level, so a page still
// gets its time. Exceptions other than SettingsException pass through.
bool AgentWebSite::useUtc() {
  try {
    return settings_->getIntLocked(std::string(section::kConfig),
                                   std::string(config_key::kUseUTC)) != 0;
  } catch (const SettingsException& failure) {
    VEXLO_LOG(log::general(), debug) << "Error getting UTC data." << failure.what();
    return true;
  }
}

std::string AgentWebSite::formatTime(const std::string& text) {
  return useUtc() ? text + " " + utcOffsetText() : text;
}

std::string AgentWebSite::formatTimeWithZone(const std::string& input_format,
                                             const std::string& output_format,
                                             const std::string& text) {
  const bool utc = useUtc();
  std::tm parts{};
  std::istringstream in(text);
  // The classic locale keeps month and day names in English, whatever locale the process runs in.
  in.imbue(std::locale::classic());
  in >> std::get_time(&parts, input_format.c_str());
  std::string shown = "not-a-date-time";
  // fail() is the right test, since reading up to the end of the text sets only the end-of-file
  // flag. Text that does not match gives "not-a-date-time", which still gets the suffix when
  // UseUTC is on.
  if (!in.fail()) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << std::put_time(&parts, output_format.c_str());
    shown = out.str();
  }
  return utc ? shown + " " + utcOffsetText() : shown;
}

std::string AgentWebSite::currentTimeText(std::chrono::system_clock::time_point utc_time) {
  // Read once, so that the choice of clock and the suffix cannot disagree if the setting changes
  // meanwhile.
  const bool utc = useUtc();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(utc_time);
  std::tm parts{};
  if (utc) {
    if (gmtime_r(&seconds, &parts) == nullptr) {
      throw std::runtime_error("could not convert calendar time to UTC time");
    }
  } else if (seconds < 0) {
    throw std::runtime_error("Cannot convert dates prior to Jan 1, 1970");
  } else if (localtime_r(&seconds, &parts) == nullptr) {
    throw std::runtime_error("could not convert calendar time to local time");
  }
  std::ostringstream out;
  out.imbue(std::locale::classic());
  // Gives for example "Tue, 2024-Mar-05 14:07:09".
  out << std::put_time(&parts, "%a, %Y-%b-%d %H:%M:%S") << ' ';
  if (utc) {
    out << utcOffsetText();
  }
  return out.str();
}

}  // namespace Vexlo
