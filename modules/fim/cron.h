// fim/cron.h
//
// A parsed five-field cron line (minute, hour, day of month, month, day of week) and the search
// for the next local time it allows. The syntax is deliberately small: "*", a number, "a-b",
// "a-b/s", "n/s", "*/s" and "/s"; no lists, names or the "?", "L", "W", "#" extensions.
//
// A plain value: no locks; a format is filled once by parse and then only read, so one format
// may be searched from several threads (the search works on a copy of the fields).
#pragma once

#include <array>
#include <cstddef>
#include <string>

#include <boost/date_time/posix_time/ptime.hpp>

#include "vexlo/settings/validators.h"

namespace Vexlo::cron {

// One field: fixed flag, current value, bounds, step and the restriction lower..upper.
using range = RangeRestriction;

class format {
public:
  static constexpr std::size_t kFields = 5;
  enum Field : std::size_t { kMinute = 0, kHour, kDayOfMonth, kMonth, kDayOfWeek };

  // Every field unrestricted.
  format();
  virtual ~format() = default;
  format(const format&) = default;
  format& operator=(const format&) = default;

  // Fills the fields from a cron line (on a fresh format). Throws std::out_of_range with one of
  // the fixed messages ("Value out of range", "Step out of range", ...) for a value the field
  // does not allow or a combination that can never match, and boost::bad_lexical_cast for a field
  // that is not a number.
  virtual void parse(const std::string& line);
  // The cron line written back from the fields.
  virtual std::string toText() const;

  // The first local time strictly after `local_time` that the fields allow, at a whole minute.
  // Throws std::out_of_range only if no time matches within the next eight years, which no line
  // that parse accepted can cause.
  boost::posix_time::ptime nextMatch(const boost::posix_time::ptime& local_time) const;

  const range& field(Field which) const { return fields_[which]; }

private:
  std::array<range, kFields> fields_;
};

}  // namespace Vexlo::cron
