// fim/schedule.h
//
// When a scan directive runs: a cron line held in parsed form that answers the next run time.
// Directive texts write a schedule as "@hourly", "@midnight" or "CRON(" cron line ")"; the web
// console checks a bare cron line with ScheduleValidator.
//
// Run times are searched in local wall-clock time and handed out in UTC, converted with the
// offset in force at the run: across a change to or from daylight saving time a run keeps the
// wall-clock time the line names, once. A time the clocks skip runs once, after the gap.
//
// Schedules are immutable after construction and shared by pointer between a directive, its
// copies and the scheduler; nextRunTime may run on any thread.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include <boost/date_time/posix_time/ptime.hpp>

#include "fim/cron.h"
#include "vexlo/settings/validators.h"

namespace Vexlo {

// Building a schedule failed; what() is the parser's message.
class schedule_error : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

class basic_schedule {
public:
  virtual ~basic_schedule() = default;
  // The schedule as written in a directive ("@hourly", or the cron line of a custom schedule).
  virtual std::string toText() const = 0;
  // Throws schedule_error with the parser's message.
  virtual void setCronLine(const std::string& line) = 0;
  // The next run time after the system clock's now, in UTC, at a whole local minute.
  virtual boost::posix_time::ptime nextRunTime() const = 0;
  // The same from a given UTC time (the clock a test drives). Throws std::runtime_error when the
  // C runtime cannot convert the time.
  virtual boost::posix_time::ptime nextRunTime(const boost::posix_time::ptime& utc_now) const = 0;
};

using SchedulePtr = std::shared_ptr<basic_schedule>;

// A schedule computed from a cron line in local time.
class basic_cron_schedule : public basic_schedule, public cron::format {
public:
  std::string toText() const override;
  void setCronLine(const std::string& line) override;
  boost::posix_time::ptime nextRunTime() const override;
  boost::posix_time::ptime nextRunTime(const boost::posix_time::ptime& utc_now) const override;

  // Seen as a format, parsing sets the schedule's line.
  void parse(const std::string& line) override { setCronLine(line); }
};

// The default schedule of a new directive: "0 0 * * *", written "@midnight".
class midnight_schedule : public basic_cron_schedule {
public:
  midnight_schedule();
  std::string toText() const override { return "@midnight"; }
};

// The local time offset from UTC in force at `utc_time` (whole seconds). Throws std::runtime_error
// when the C runtime cannot convert the time.
boost::posix_time::time_duration localOffset(const boost::posix_time::ptime& utc_time);

}  // namespace Vexlo

namespace FIM {

class hourly_schedule : public Vexlo::basic_cron_schedule {
public:
  hourly_schedule();
  std::string toText() const override { return "@hourly"; }
};

class midnight_schedule : public Vexlo::basic_cron_schedule {
public:
  midnight_schedule();
  std::string toText() const override { return "@midnight"; }
};

// Any cron line; its text is the line.
class custom_schedule : public Vexlo::basic_cron_schedule {
public:
  explicit custom_schedule(const std::string& line);
};

// "@hourly", "@midnight", a text holding "CRON" as "CRON(" line ")", or a bare cron line.
// Throws Vexlo::schedule_error ("invalid CRON schedule format" for a CRON text without its
// parentheses, else the parser's message).
Vexlo::SchedulePtr makeSchedule(const std::string& text);

// The directive text: "CRON(" line ")" for a custom schedule, else the schedule's own text.
std::string scheduleToText(const Vexlo::basic_schedule& schedule);

// Checks a schedule entered in the web console: "@hourly", "@midnight" or a bare cron line.
// Throws ValidationException "Invalid CRON format (<reason>): <value>".
class ScheduleValidator : public Vexlo::Validatable {
public:
  void validate() override;
};

}  // namespace FIM
