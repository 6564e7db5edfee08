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

TEST(Schedule, NextRunTimeSearchesLocalTimeAndConvertsWithTheOffsetInForceNow) {
  vexlo_test::ScopedTimeZone zone(kBerlin);
  const std::vector<RunCase> cases = {
      {"WinterMidnight", "@midnight", "2026-01-10 12:00:00", "2026-01-10 23:00:00"},
      {"SummerMidnight", "@midnight", "2026-07-01 12:00:00", "2026-07-01 22:00:00"},
      {"HourlyFromLocalTime", "@hourly", "2026-07-01 12:34:56.789", "2026-07-01 13:00:00"},
      // The clocks go forward at 02:00 on 29 March: 03:00 local is 01:00 UTC, but the offset of
      // the evening before (+1) is used.
      {"IntoDaylightSaving", "CRON(0 3 * * *)", "2026-03-28 12:00:00", "2026-03-29 02:00:00"},
      // The clocks go back at 03:00 on 25 October: the offset of the day before (+2) is used.
      {"OutOfDaylightSaving", "CRON(0 4 * * *)", "2026-10-24 12:00:00", "2026-10-25 02:00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto schedule = FIM::makeSchedule(c.schedule);
    EXPECT_EQ(schedule->nextRunTime(time_from_string(c.utc_now)),
              time_from_string(c.expected_utc));
  }
}

TEST(Schedule, NextRunTimeFromTheSystemClockIsInTheFutureAtAWholeMinute) {
  const auto before = boost::posix_time::microsec_clock::universal_time();
  const ptime next = FIM::hourly_schedule().nextRunTime();
  EXPECT_GT(next, before);
  EXPECT_LE(next - before, boost::posix_time::hours(1));
  EXPECT_EQ(next.time_of_day().seconds(), 0);
  EXPECT_EQ(next.time_of_day().fractional_seconds(), 0);
}

TEST(CronFormat, LinesAreWrittenBackInTheirShortestForm) {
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

TEST(ScheduleValidator, RefusesImpossibleLinesWithTheParsersReason) {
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
    EXPECT_EQ(FIM::scheduleToText(*FIM::makeSchedule(*c.written)), *c.written);
  }
  try {
    FIM::makeSchedule("CRON 0 0 * * *");
  } catch (const Vexlo::schedule_error& e) {
    EXPECT_STREQ(e.what(), "invalid CRON schedule format");
  }
}

TEST(Schedule, NamedSchedulesWriteTheirNameAlsoSeenAsAFormat) {
  const Vexlo::midnight_schedule midnight;
  const FIM::hourly_schedule hourly;
  const Vexlo::cron::format& midnight_format = midnight;
  const Vexlo::cron::format& hourly_format = hourly;
  EXPECT_EQ(midnight_format.toText(), "@midnight");
  EXPECT_EQ(hourly_format.toText(), "@hourly");
  EXPECT_EQ(midnight.field(Vexlo::cron::format::kHour).current, 0);
  EXPECT_EQ(midnight.field(Vexlo::cron::format::kHour).fixed, 1);
}

}  // namespace
