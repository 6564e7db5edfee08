#include "fim/cron.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/lexical_cast.hpp>

namespace Vexlo::cron {
namespace {

constexpr std::string_view kValueOutOfRange = "Value out of range";
constexpr std::string_view kLowerOutOfRange = "Lower restriction out of range";
constexpr std::string_view kUpperOutOfRange = "Upper restriction out of range";
constexpr std::string_view kStepOutOfRange = "Step out of range";
constexpr std::string_view kInvalidRange = "Invalid Range. Upper limit must be greater than lower.";
constexpr std::string_view kTooManyFields =
    "More than five fields (minute, hour, day of month, month, day of week)";
constexpr std::string_view kDateAndWeekday =
    "Restricting both date and day of week is not supported";

// Guards the search against a fault of its own: every accepted line matches within eight years
// (29 February can be eight years away around a century).
constexpr int kSearchYears = 8;

[[noreturn]] void refuse(std::string_view message) {
  throw std::out_of_range(std::string(message));
}

// Decimal with an optional sign; anything else throws boost::bad_lexical_cast.
std::int32_t number(const std::string& text) { return boost::lexical_cast<std::int32_t>(text); }

bool inBounds(const range& field, std::int32_t value) {
  return value >= field.minimum && value <= field.maximum;
}

// "a-b", split at the first "-".
void applyRange(range& field, const std::string& text) {
  const auto dash = text.find('-');
  const std::int32_t lower = number(text.substr(0, dash));
  const std::int32_t upper = number(text.substr(dash + 1));
  if (lower >= upper) {
    refuse(kInvalidRange);
  }
  if (!inBounds(field, lower)) {
    refuse(kLowerOutOfRange);
  }
  field.lower_restriction = lower;
  field.current = lower;
  if (!inBounds(field, upper)) {
    refuse(kUpperOutOfRange);
  }
  field.upper_restriction = upper;
}

void parseField(range& field, const std::string& text) {
  if (text == "*") {
    return;
  }
  if (const auto slash = text.find('/'); slash != std::string::npos) {
    const std::string restriction = text.substr(0, slash);
    if (restriction.find('-') != std::string::npos) {
      applyRange(field, restriction);
    } else if (!restriction.empty() && restriction != "*") {
      const std::int32_t lower = number(restriction);
      if (!inBounds(field, lower)) {
        refuse(kLowerOutOfRange);
      }
      field.lower_restriction = lower;
      field.current = lower;
    }
    const std::int32_t step = number(text.substr(slash + 1));
    // A step below 1 would make the search stand still or walk backwards.
    if (step < 1) {
      refuse(kStepOutOfRange);
    }
    field.step = step;
    return;
  }
  if (text.find('-') != std::string::npos) {
    applyRange(field, text);
    return;
  }
  const std::int32_t value = number(text);
  if (!inBounds(field, value)) {
    refuse(kValueOutOfRange);
  }
  field.fixed = 1;
  field.current = value;
}

std::string fieldText(const range& field) {
  if (field.fixed != 0) {
    return std::to_string(field.current);
  }
  std::string text;
  if (field.lower_restriction > field.minimum || field.upper_restriction < field.maximum) {
    text = std::to_string(field.lower_restriction);
    if (field.upper_restriction < field.maximum || field.step == 1) {
      text += "-" + std::to_string(field.upper_restriction);
    }
  } else {
    text = "*";
  }
  if (field.step > 1) {
    text += "/" + std::to_string(field.step);
  }
  return text;
}

bool restricted(const range& field) {
  return field.fixed != 0 || field.lower_restriction > field.minimum ||
         field.upper_restriction < field.maximum || field.step > 1;
}

// Moves the field to the allowed value nearest the target (the smallest not below it, else the
// largest below it); true when the field does not stand on the target afterwards.
bool seek(range& field, std::int32_t target) {
  if (field.fixed != 0) {
    return target != field.current;
  }
  const std::int32_t clamped =
      std::clamp(target, field.lower_restriction, field.upper_restriction);
  const std::int32_t offset = clamped - field.lower_restriction;
  std::int32_t value =
      field.lower_restriction + (offset + field.step - 1) / field.step * field.step;
  if (value > field.upper_restriction) {
    value = field.lower_restriction + offset / field.step * field.step;
  }
  field.current = value;
  return value != target;
}

// Advances the field by its step; true (and back at the start) when it passed its last value.
bool advance(range& field) {
  if (field.fixed != 0 || field.current + field.step > field.upper_restriction) {
    field.fillDefault();
    return true;
  }
  field.current += field.step;
  return false;
}

}  // namespace

format::format()
    : fields_{range(0, 59), range(0, 23), range(1, 31), range(1, 12), range(0, 6)} {}

void format::parse(const std::string& line) {
  std::vector<std::string> texts;
  boost::split(texts, line, boost::is_any_of(" "));
  texts.resize(std::max<std::size_t>(texts.size(), kFields), "*");
  for (std::size_t i = 0; i < kFields; ++i) {
    parseField(fields_[i], texts[i]);
  }
  if (texts.size() > kFields) {
    // A sixth field (seconds or a year, in other cron dialects) would be dropped unseen.
    refuse(kTooManyFields);
  }
  if (texts[kDayOfWeek] != "*" && (texts[kDayOfMonth] != "*" || texts[kMonth] != "*")) {
    refuse(kDateAndWeekday);
  }
  const std::int32_t day = fields_[kDayOfMonth].current;
  const std::int32_t month = fields_[kMonth].current;
  if ((day == 31 && (month == 4 || month == 6 || month == 9 || month == 11)) ||
      (day >= 30 && month == 2)) {
    refuse("Invalid combination of Day of Month (" + std::to_string(day) + ") and Month (" +
           std::to_string(month) + ")");
  }
}

std::string format::toText() const {
  std::string line;
  for (std::size_t i = 0; i < kFields; ++i) {
    if (i > 0) {
      line += ' ';
    }
    line += fieldText(fields_[i]);
  }
  return line;
}

boost::posix_time::ptime format::nextMatch(const boost::posix_time::ptime& local_time) const {
  namespace bg = boost::gregorian;
  using boost::posix_time::hours;
  using boost::posix_time::minutes;
  using boost::posix_time::ptime;

  auto fields = fields_;
  range& minute = fields[kMinute];
  range& hour = fields[kHour];
  range& day = fields[kDayOfMonth];
  range& month = fields[kMonth];
  range& weekday = fields[kDayOfWeek];
  const bool by_weekday = restricted(weekday);

  const bg::date start = local_time.date();
  const auto time_of_day = local_time.time_of_day();
  int year = start.year();

  auto resetClock = [&] {
    hour.fillDefault();
    minute.fillDefault();
  };
  // Puts the date fields on `date`; the year follows it either way, so a weekday that lies in the
  // previous year is searched from there and never composed into the current year.
  auto setDate = [&](const bg::date& date) {
    day.current = date.day();
    month.current = date.month();
    year = date.year();
  };

  seek(minute, static_cast<std::int32_t>(time_of_day.minutes()));
  if (seek(hour, static_cast<std::int32_t>(time_of_day.hours()))) {
    minute.fillDefault();
  }
  if (!by_weekday) {
    const bool day_moved = seek(day, start.day());
    if (seek(month, start.month())) {
      day.fillDefault();
      resetClock();
    } else if (day_moved) {
      resetClock();
    }
  } else {
    const int start_weekday = start.day_of_week().as_number();
    // A later weekday starts at its first allowed time, not at the clock time of the start.
    if (seek(weekday, start_weekday)) {
      resetClock();
    }
    setDate(start + bg::days(weekday.current - start_weekday));
  }

  for (;;) {
    if (year > start.year() + kSearchYears) {
      refuse("No matching time");
    }
    if (day.current <=
        bg::gregorian_calendar::end_of_month_day(static_cast<unsigned short>(year),
                                                 static_cast<unsigned short>(month.current))) {
      const ptime composed(bg::date(static_cast<unsigned short>(year),
                                    static_cast<unsigned short>(month.current),
                                    static_cast<unsigned short>(day.current)),
                           hours(hour.current) + minutes(minute.current));
      if (composed > local_time) {
        return composed;
      }
    }
    if (!advance(minute) || !advance(hour)) {
      continue;
    }
    if (!by_weekday) {
      if (advance(day) && advance(month)) {
        ++year;
        for (range& field : fields) {
          field.fillDefault();
        }
      }
      continue;
    }
    const bg::date current(static_cast<unsigned short>(year),
                           static_cast<unsigned short>(month.current),
                           static_cast<unsigned short>(day.current));
    const bool carried = advance(weekday);
    int difference = weekday.current - current.day_of_week().as_number();
    if (carried && difference <= 0) {
      difference += 7;
    }
    setDate(current + bg::days(difference));
  }
}

}  // namespace Vexlo::cron
