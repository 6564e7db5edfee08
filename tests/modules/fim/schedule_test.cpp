/*
 * Checks how schedule text becomes run times: a cron line is parsed into a format that finds the
 * next allowed local time, and a schedule wraps that search between a UTC start and a UTC result.
 * The tables of run times put a time zone in force first, because the conversion depends on it,
 * while the plain format tests need none. The rest pins the text side: which lines are refused and
 * with what message, and that a schedule written as text reads back to the same text.
 */
#include "fim/schedule.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include "support/scoped_time_zone.h"

namespace {

using boost::posix_time::ptime;
using boost::posix_time::time_from_string;

// Central European time with its daylight-saving rule, spelled out so no zone database is needed.
constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";

struct MatchCase {
  std::string name;
  std::string line;
  std::string from;      // local time
  std::string expected;  // local time
};

// A start that itself matches is not returned: `0 * * * *` from 10:00:00 gives 11:00:00, and from
// 10:00:30 it gives 11:00:00 as well, since results lie on whole minutes.
TEST(CronFormat, NextMatchIsTheFirstAllowedLocalTimeStrictlyAfterTheStart) {
  const std::vector<MatchCase> cases = {
      {"HourlyOnTheHour", "0 * * * *", "2026-05-04 10:00:00", "2026-05-04 11:00:00"},
      {"HourlyWithinTheMinute", "0 * * * *", "2026-05-04 10:00:30", "2026-05-04 11:00:00"},
      {"MidnightIntoNewYear", "0 0 * * *", "2025-12-31 23:59:00", "2026-01-01 00:00:00"},
      {"SkipsMonthsWithout31st", "0 0 31 * *", "2026-04-15 12:00:00", "2026-05-31 00:00:00"},
      {"LeapDayOnly", "0 0 29 2 *", "2025-03-01 00:00:00", "2028-02-29 00:00:00"},
      {"MondayFromSaturday", "0 9 * * 1", "2026-05-09 10:00:00", "2026-05-11 09:00:00"},
      {"MondayLaterSameDay", "0 9 * * 1", "2026-05-11 08:00:00", "2026-05-11 09:00:00"},
      {"MondayAcrossNewYear", "0 9 * * 1", "2022-01-01 10:00:00", "2022-01-03 09:00:00"},
      {"WeekdayStartsAtItsFirstTime", "*/15 * * * 1-5", "2026-05-10 10:30:00",
       "2026-05-11 00:00:00"},
      {"WeekdayRangeFromSaturday", "0 9 * * 1-5", "2026-05-09 10:00:00", "2026-05-11 09:00:00"},
      {"EveryQuarterHour", "*/15 * * * *", "2026-05-04 10:07:00", "2026-05-04 10:15:00"},
      {"MinuteRangeWrapsToNextHour", "5-10 * * * *", "2026-05-04 10:11:00",
       "2026-05-04 11:05:00"},
      {"HourRangeWrapsToNextDay", "0 9-17 * * *", "2026-05-04 18:00:00", "2026-05-05 09:00:00"},
      {"MonthStep", "0 0 1 */3 *", "2026-05-04 00:00:00", "2026-07-01 00:00:00"},
      {"MissingFieldsUnrestricted", "0 0", "2026-05-04 12:00:00", "2026-05-05 00:00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Vexlo::cron::format format;
    format.parse(c.line);
    EXPECT_EQ(format.nextMatch(time_from_string(c.from)), time_from_string(c.expected));
  }
}

struct RunCase {
  std::string name;
  std::string schedule;
  std::string utc_now;
  std::string expected_utc;
};

// The argument and the result are UTC while the match is sought in local time. At 12:00 UTC on 1
// July Berlin shows 14:00, the next local midnight is 00:00 on 2 July, and the summer offset of
// two hours puts it at 22:00 UTC on 1 July; in January the offset is one hour, hence 23:00.
TEST(Schedule, NextRunTimeSearchesLocalTimeAndConvertsWithTheOffsetInForceAtTheRun) {
  vexlo_test::ScopedTimeZone zone(kBerlin);
  const std::vector<RunCase> cases = {
      {"WinterMidnight", "@midnight", "2026-01-10 12:00:00", "2026-01-10 23:00:00"},
      {"SummerMidnight", "@midnight", "2026-07-01 12:00:00", "2026-07-01 22:00:00"},
      {"HourlyFromLocalTime", "@hourly", "2026-07-01 12:34:56.789", "2026-07-01 13:00:00"},
      // The clocks go forward at 02:00 on 29 March: 03:00 local is 01:00 UTC, whatever the
      // offset of the evening before (+1).
      {"IntoDaylightSaving", "CRON(0 3 * * *)", "2026-03-28 12:00:00", "2026-03-29 01:00:00"},
      // The clocks go back at 03:00 on 25 October: 04:00 local is 03:00 UTC.
      {"OutOfDaylightSaving", "CRON(0 4 * * *)", "2026-10-24 12:00:00", "2026-10-25 03:00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto schedule = FIM::makeSchedule(c.schedule);
    EXPECT_EQ(schedule->nextRunTime(time_from_string(c.utc_now)),
              time_from_string(c.expected_utc));
  }
}

struct RunsCase {
  std::string name;
  std::string zone;  // POSIX zone text
  std::string schedule;
  std::string utc_from;
  std::string utc_until;
  std::vector<std::string> expected_utc;  // every run in between, as the scheduler asks
};

// The runs a scheduler makes: each next run time asked at the run before it.
std::vector<std::string> runsBetween(const Vexlo::basic_schedule& schedule, const ptime& from,
                                     const ptime& until) {
  std::vector<std::string> runs;
  // Each search starts at the previous run, which works only because a match lies strictly after
  // its start. The end is exclusive, and the cap of 100 ends the loop should a schedule return the
  // same time again, so the test fails by comparison instead of hanging.
  for (ptime at = schedule.nextRunTime(from); at < until && runs.size() < 100;
       at = schedule.nextRunTime(at)) {
    runs.push_back(boost::posix_time::to_simple_string(at));
  }
  return runs;
}

TEST(Schedule, EachLocalRunTimeRunsOnceAcrossAChangeOfTheClocks) {
  constexpr const char* kNewYork = "EST5EDT,M3.2.0,M11.1.0";
  // Half an hour forward at 02:00 on the first Sunday of October, back at 02:00 in April.
  constexpr const char* kLordHowe = "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0";
  // For a line with a fixed hour, a repeated local time counts at its first passing: in New York
  // 01:30 on 1 November comes at 05:30 and at 06:30 UTC, and only 05:30 is expected. Lord Howe
  // reaches midnight at 13:30 UTC while +10:30 holds, and at 13:00 UTC once +11 does.
  const std::vector<RunsCase> cases = {
      // Clocks back at 03:00 CEST on 25 October: the nightly scan runs at 00:00 CET on the 26th,
      // not at 23:00 on the 25th and again an hour later.
      {"MidnightOutOfDaylightSaving", kBerlin, "@midnight", "2026-10-24 21:00:00",
       "2026-10-27 00:00:00",
       {"2026-Oct-24 22:00:00", "2026-Oct-25 23:00:00", "2026-Oct-26 23:00:00"}},
      {"MidnightIntoDaylightSaving", kBerlin, "@midnight", "2026-03-28 12:00:00",
       "2026-03-31 00:00:00",
       {"2026-Mar-28 23:00:00", "2026-Mar-29 22:00:00", "2026-Mar-30 22:00:00"}},
      {"NightlyOutOfDaylightSaving", kNewYork, "CRON(30 1 * * *)", "2026-10-31 00:00:00",
       "2026-11-03 12:00:00",
       {"2026-Oct-31 05:30:00", "2026-Nov-01 05:30:00", "2026-Nov-02 06:30:00",
        "2026-Nov-03 06:30:00"}},
      {"MidnightHalfAnHourForward", kLordHowe, "@midnight", "2026-10-02 12:00:00",
       "2026-10-05 12:00:00",
       {"2026-Oct-02 13:30:00", "2026-Oct-03 13:30:00", "2026-Oct-04 13:00:00"}},
      {"MidnightHalfAnHourBack", kLordHowe, "@midnight", "2026-04-03 12:00:00",
       "2026-04-06 12:00:00",
       {"2026-Apr-03 13:00:00", "2026-Apr-04 13:00:00", "2026-Apr-05 13:30:00"}},
      // Every local hour still runs, the repeated one included.
      {"HourlyOutOfDaylightSaving", kBerlin, "@hourly", "2026-10-24 22:30:00",
       "2026-10-25 03:30:00",
       {"2026-Oct-24 23:00:00", "2026-Oct-25 00:00:00", "2026-Oct-25 01:00:00",
        "2026-Oct-25 02:00:00", "2026-Oct-25 03:00:00"}},
      // 02:30 does not exist on 29 March: that run comes after the gap, once.
      {"SkippedLocalTime", kBerlin, "CRON(30 2 * * *)", "2026-03-27 12:00:00",
       "2026-03-30 12:00:00",
       {"2026-Mar-28 01:30:00", "2026-Mar-29 01:30:00", "2026-Mar-30 00:30:00"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vexlo_test::ScopedTimeZone zone(c.zone);
    const auto schedule = FIM::makeSchedule(c.schedule);
    EXPECT_EQ(runsBetween(*schedule, time_from_string(c.utc_from), time_from_string(c.utc_until)),
              c.expected_utc);
  }
}

TEST(Schedule, NextRunTimeFromTheSystemClockIsInTheFutureAtAWholeMinute) {
  // Read before the schedule reads the clock itself: a run after that later reading is then also
  // after this one.
  const auto before = boost::posix_time::microsec_clock::universal_time();
  const ptime next = FIM::hourly_schedule().nextRunTime();
  EXPECT_GT(next, before);
  EXPECT_LE(next - before, boost::posix_time::hours(1));
  EXPECT_EQ(next.time_of_day().seconds(), 0);
  EXPECT_EQ(next.time_of_day().fractional_seconds(), 0);
}

TEST(CronFormat, LinesAreWrittenBackInTheirShortestForm) {
  // A lone step gains its star, `+3` loses its sign and absent fields are filled with `*`, while
  // `5/10` keeps the start its step counts from.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"*/15 9-17 * * 1-5", "*/15 9-17 * * 1-5"},
      {"5/10 * * * *", "5/10 * * * *"},
      {"30-59 * * * *", "30-59 * * * *"},
      {"1-5/2 * * * *", "1-5/2 * * * *"},
      {"/20 +3 * * *", "*/20 3 * * *"},
      {"0 0", "0 0 * * *"},
  };
  for (const auto& [line, written] : cases) {
    SCOPED_TRACE(line);
    Vexlo::cron::format format;
    format.parse(line);
    EXPECT_EQ(format.toText(), written);
  }
}

struct RefusalCase {
  std::string line;
  std::string reason;  // "Not A Number Error" for a field that is no number
};

// The same refusal is seen through two entries. The validator throws a ValidationException that
// wraps the reason and repeats the line, while makeSchedule throws a schedule_error whose text is
// the bare reason.
TEST(ScheduleValidator, RefusesImpossibleLinesWithTheParsersReason) {
  // A restricted month counts as a date, so `0 0 * 6 1` conflicts with its weekday. Weekdays end
  // at 6, so 7 does not pass for Sunday. `5-5` is refused because the upper end must be strictly
  // greater. For `30-31` in February the message names 30, the first day. 99999999999, too large
  // for 32 bits, is reported as no number and not as out of range.
  const std::vector<RefusalCase> cases = {
      {"0 0 1 * 1", "Restricting both date and day of week is not supported"},
      {"0 0 * * * 2027",
       "More than five fields (minute, hour, day of month, month, day of week)"},
      {"0 0 * 6 1", "Restricting both date and day of week is not supported"},
      {"0 0 31 4 *", "Invalid combination of Day of Month (31) and Month (4)"},
      {"0 0 30 2 *", "Invalid combination of Day of Month (30) and Month (2)"},
      {"0 0 30-31 2 *", "Invalid combination of Day of Month (30) and Month (2)"},
      {"60 * * * *", "Value out of range"},
      {"0 0 * * 7", "Value out of range"},
      {"10-5 * * * *", "Invalid Range. Upper limit must be greater than lower."},
      {"5-5 * * * *", "Invalid Range. Upper limit must be greater than lower."},
      {"70-80 * * * *", "Lower restriction out of range"},
      {"50-70 * * * *", "Upper restriction out of range"},
      {"0 24/2 * * *", "Lower restriction out of range"},
      {"*/0 * * * *", "Step out of range"},
      {"*/-1 * * * *", "Step out of range"},
      {"0  0 * * *", "Not A Number Error"},
      {"", "Not A Number Error"},
      {"0 0 * JAN *", "Not A Number Error"},
      {"1,2 * * * *", "Not A Number Error"},
      {"*/5/2 * * * *", "Not A Number Error"},
      {"99999999999 * * * *", "Not A Number Error"},
      {"@HOURLY", "Not A Number Error"},
      {"CRON(0 0 * * *)", "Not A Number Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    FIM::ScheduleValidator validator;
    validator.setText(c.line);
    try {
      validator.validate();
      ADD_FAILURE() << "accepted";
    } catch (const Vexlo::ValidationException& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid CRON format (" + c.reason + "): " + c.line);
    }
    // The validator refuses the wrapped form `CRON(...)`, which makeSchedule accepts, so that line
    // must not reach the second check.
    if (c.reason != "Not A Number Error" && c.line.find("CRON") == std::string::npos) {
      try {
        FIM::makeSchedule(c.line);
        ADD_FAILURE() << "schedule built";
      } catch (const Vexlo::schedule_error& e) {
        EXPECT_EQ(std::string(e.what()), c.reason);
      }
    }
  }
  for (const std::string accepted : {"@hourly", "@midnight", "*/5 0-6 * * 0"}) {
    FIM::ScheduleValidator validator;
    validator.setText(accepted);
    EXPECT_NO_THROW(validator.validate()) << accepted;
  }
}

struct TextCase {
  std::string text;
  std::optional<std::string> written;  // empty: makeSchedule refuses the text
};

TEST(Schedule, DirectiveTextsRoundTrip) {
  const std::vector<TextCase> cases = {
      {"@hourly", "@hourly"},
      {"@midnight", "@midnight"},
      {"CRON(*/15 9-17 * * 1-5)", "CRON(*/15 9-17 * * 1-5)"},
      {"CRON(0 0 1 1 *)trailing", "CRON(0 0 1 1 *)"},
      {"*/5 * * * *", "CRON(*/5 * * * *)"},
      {"CRON 0 0 * * *", std::nullopt},
      {"XCRON(0 0 * * *)", std::nullopt},
      {"CRON(61 * * * *)", std::nullopt},
      {"CRON(0 0 31 9 *)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (!c.written) {
      EXPECT_THROW(FIM::makeSchedule(c.text), Vexlo::schedule_error);
      continue;
    }
    const auto schedule = FIM::makeSchedule(c.text);
    EXPECT_EQ(FIM::scheduleToText(*schedule), *c.written);
    // Written text has to be a fixed point: read and written once more, it stays the same.
    EXPECT_EQ(FIM::scheduleToText(*FIM::makeSchedule(*c.written)), *c.written);
  }
  // The loop has already required this text to throw, so only the message is left to compare;
  // without that case, a call that did not throw would pass here unnoticed.
  try {
    FIM::makeSchedule("CRON 0 0 * * *");
  } catch (const Vexlo::schedule_error& e) {
    EXPECT_STREQ(e.what(), "invalid CRON schedule format");
  }
}

TEST(Schedule, NamedSchedulesWriteTheirNameAlsoSeenAsAFormat) {
  const Vexlo::midnight_schedule midnight;
  const FIM::hourly_schedule hourly;
  // The objects are viewed through their base to show that toText still gives the name, not the
  // cron fields they hold underneath: midnight keeps an ordinary hour field, fixed at 0.
  const Vexlo::cron::format& midnight_format = midnight;
  const Vexlo::cron::format& hourly_format = hourly;
  EXPECT_EQ(midnight_format.toText(), "@midnight");
  EXPECT_EQ(hourly_format.toText(), "@hourly");
  EXPECT_EQ(midnight.field(Vexlo::cron::format::kHour).current, 0);
  EXPECT_EQ(midnight.field(Vexlo::cron::format::kHour).fixed, 1);
}

}  // namespace
