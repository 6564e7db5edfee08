#include "fim/schedule.h"

#include <ctime>
#include <stdexcept>
#include <vector>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/lexical_cast.hpp>

namespace Vexlo {

std::string basic_cron_schedule::toText() const { return cron::format::toText(); }

void basic_cron_schedule::setCronLine(const std::string& line) {
  cron::format parsed;
  try {
    parsed.cron::format::parse(line);
  } catch (const std::out_of_range& e) {
    throw schedule_error(e.what());
  } catch (const boost::bad_lexical_cast& e) {
    throw schedule_error(e.what());
  }
  static_cast<cron::format&>(*this) = parsed;
}

boost::posix_time::ptime basic_cron_schedule::nextRunTime() const {
  return nextRunTime(boost::posix_time::microsec_clock::universal_time());
}

boost::posix_time::ptime basic_cron_schedule::nextRunTime(
    const boost::posix_time::ptime& utc_now) const {
  const boost::posix_time::time_duration offset_now = localOffset(utc_now);
  const boost::posix_time::ptime local_now = utc_now + offset_now;
  boost::posix_time::ptime match = nextMatch(local_now);
  while (match <= local_now) {
    match = nextMatch(match);
  }
  // Converted with the offset of now, a match beyond a change of the clocks would move by the
  // change: a nightly run an hour early, and then due again at its own time. The run is the first
  // moment after now at which the local time is the match, or another time of the line (an hourly
  // line still runs in the hour the clocks repeat). A match the clocks skip runs as with the
  // offset of now, once, after the gap.
  const boost::posix_time::ptime with_offset_now = match - offset_now;
  const auto shows = [this](const boost::posix_time::ptime& local) {
    return nextMatch(local - boost::posix_time::minutes(1)) == local;
  };
  const bool offset_now_fits =
      with_offset_now > utc_now && shows(with_offset_now + localOffset(with_offset_now));
  const boost::posix_time::ptime at_match = match - localOffset(with_offset_now);
  const bool at_match_fits = at_match > utc_now && at_match + localOffset(at_match) == match;
  if (at_match_fits && (!offset_now_fits || at_match < with_offset_now)) {
    return at_match;
  }
  return with_offset_now;
}

midnight_schedule::midnight_schedule() { setCronLine("0 0 * * *"); }

boost::posix_time::time_duration localOffset(const boost::posix_time::ptime& utc_time) {
  const std::time_t seconds = boost::posix_time::to_time_t(utc_time);
  std::tm utc{};
  std::tm local{};
  if (::gmtime_r(&seconds, &utc) == nullptr || ::localtime_r(&seconds, &local) == nullptr) {
    throw std::runtime_error("could not convert UTC to local time");
  }
  return boost::posix_time::ptime_from_tm(local) - boost::posix_time::ptime_from_tm(utc);
}

}  // namespace Vexlo

namespace FIM {

hourly_schedule::hourly_schedule() { setCronLine("0 * * * *"); }

midnight_schedule::midnight_schedule() { setCronLine("0 0 * * *"); }

custom_schedule::custom_schedule(const std::string& line) { setCronLine(line); }

Vexlo::SchedulePtr makeSchedule(const std::string& text) {
  if (text == "@hourly") {
    return std::make_shared<hourly_schedule>();
  }
  if (text == "@midnight") {
    return std::make_shared<midnight_schedule>();
  }
  if (text.find("CRON") != std::string::npos) {
    std::vector<std::string> pieces;
    boost::split(pieces, text, boost::is_any_of("()"));
    if (pieces.size() < 2 || pieces[0] != "CRON") {
      throw Vexlo::schedule_error("invalid CRON schedule format");
    }
    return std::make_shared<custom_schedule>(pieces[1]);
  }
  return std::make_shared<custom_schedule>(text);
}

std::string scheduleToText(const Vexlo::basic_schedule& schedule) {
  if (const auto* custom = dynamic_cast<const custom_schedule*>(&schedule)) {
    return "CRON(" + custom->toText() + ")";
  }
  return schedule.toText();
}

void ScheduleValidator::validate() {
  if (value_ == "@hourly" || value_ == "@midnight") {
    return;
  }
  try {
    Vexlo::cron::format().parse(value_);
  } catch (const std::out_of_range& e) {
    throw Vexlo::ValidationException("Invalid CRON format (" + std::string(e.what()) +
                                     "): " + value_);
  } catch (const boost::bad_lexical_cast&) {
    throw Vexlo::ValidationException("Invalid CRON format (Not A Number Error): " + value_);
  }
}

}  // namespace FIM
