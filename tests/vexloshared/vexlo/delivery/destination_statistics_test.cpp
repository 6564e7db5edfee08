#include "vexlo/delivery/destination_statistics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "delivery_test_support.h"

namespace {

using std::chrono::seconds;
using Vexlo::DestinationStatistics;
using vexlo_test::ManualDeliveryClock;

// One smoothing step: `events` events of `bytes` each, then the next one-second tick.
void step(ManualDeliveryClock& clock, DestinationStatistics& statistics, int events,
          std::uint32_t bytes) {
  for (int i = 0; i < events; ++i) {
    statistics.update(bytes);
  }
  clock.advance(seconds(1));
  statistics.update(0);
}

TEST(DestinationStatisticsTest, StartsFromZero) {
  ManualDeliveryClock clock;
  DestinationStatistics statistics;
  EXPECT_EQ(statistics.getRate(), 0);
  EXPECT_EQ(statistics.getEventsPerSecond(), 0u);
  EXPECT_EQ(statistics.getMean(), 0);
  EXPECT_EQ(statistics.getMeanIfAny(), 0);
  EXPECT_EQ(statistics.getReadingCount(), 0u);
  EXPECT_EQ(statistics.getTotal(), 0);
  EXPECT_EQ(statistics.getCount(), 0u);
  EXPECT_EQ(statistics.getAverage(), 0);
  EXPECT_EQ(statistics.getHistory(), (std::vector<double>{0, 0}));
  EXPECT_EQ(statistics.getPeriodSeconds(), 300u);
  EXPECT_EQ(statistics.getStartTime(), Vexlo::DeliveryClock::now());
}

TEST(DestinationStatisticsTest, CountsEventsAndBytes) {
  ManualDeliveryClock clock;
  DestinationStatistics statistics;
  for (std::uint32_t bytes : {100u, 200u, 300u}) {
    statistics.update(bytes);
  }
  statistics.update(0);  // a tick counts nothing
  EXPECT_EQ(statistics.getMean(), 600);
  EXPECT_EQ(statistics.getReadingCount(), 3u);
  EXPECT_EQ(statistics.getMeanIfAny(), 200);
  EXPECT_EQ(statistics.getTotal(), 600);
  EXPECT_EQ(statistics.getCount(), 3u);
  EXPECT_EQ(statistics.getAverage(), 200);
  EXPECT_EQ(statistics.getHistory(), (std::vector<double>{0, 600}));
}

struct SmoothingCase {
  const char* name;
  int eventsPerStep;
  std::vector<std::uint32_t> expectedFirst;  // figures after the first steps
  std::uint32_t settlesAt;                   // after many steps
};

TEST(DestinationStatisticsTest, EventsPerSecondMovesInWholeSteps) {
  const std::vector<SmoothingCase> cases = {
      {"TenPerSecond", 10, {0, 0, 0, 0}, 0},
      {"HundredPerSecond", 100, {5, 9, 13, 17, 21, 24}, 81},
  };
  for (const SmoothingCase& c : cases) {
    SCOPED_TRACE(c.name);
    ManualDeliveryClock clock;
    DestinationStatistics statistics;
    std::vector<std::uint32_t> first;
    for (std::size_t i = 0; i < c.expectedFirst.size(); ++i) {
      step(clock, statistics, c.eventsPerStep, 1);
      first.push_back(statistics.getEventsPerSecond());
    }
    EXPECT_EQ(first, c.expectedFirst);
    for (int i = 0; i < 300; ++i) {
      step(clock, statistics, c.eventsPerStep, 1);
    }
    EXPECT_EQ(statistics.getEventsPerSecond(), c.settlesAt);
  }
}

TEST(DestinationStatisticsTest, RateFollowsBytesWithFactorOneTwentieth) {
  ManualDeliveryClock clock;
  DestinationStatistics statistics;
  step(clock, statistics, 1, 1000);
  EXPECT_DOUBLE_EQ(statistics.getRate(), 50);
  step(clock, statistics, 1, 1000);
  EXPECT_DOUBLE_EQ(statistics.getRate(), 97.5);
  // Two seconds without a tick weigh the next step twice.
  statistics.update(1000);
  clock.advance(seconds(2));
  statistics.update(0);
  EXPECT_DOUBLE_EQ(statistics.getRate(), 97.5 + (1000 - 97.5) * 2 / 20);
}

TEST(DestinationStatisticsTest, LongPauseZeroesFiguresButKeepsCountedEvents) {
  ManualDeliveryClock clock;
  DestinationStatistics statistics;
  for (int i = 0; i < 3; ++i) {
    step(clock, statistics, 100, 10);
  }
  ASSERT_GT(statistics.getEventsPerSecond(), 0u);
  for (int i = 0; i < 100; ++i) {
    statistics.update(10);
  }
  clock.advance(seconds(6));
  statistics.update(0);
  EXPECT_EQ(statistics.getRate(), 0);
  EXPECT_EQ(statistics.getEventsPerSecond(), 0u);
  clock.advance(seconds(1));
  statistics.update(0);  // the 100 events counted before the pause enter this step
  EXPECT_EQ(statistics.getEventsPerSecond(), 5u);
  EXPECT_DOUBLE_EQ(statistics.getRate(), 50);
}

TEST(DestinationStatisticsTest, ClosesOnePeriodPerUpdate) {
  ManualDeliveryClock clock;
  DestinationStatistics statistics;
  statistics.update(600);
  clock.advance(seconds(300));
  statistics.update(0);  // exactly at the end: the period is still open
  EXPECT_EQ(statistics.getHistory(), (std::vector<double>{0, 600}));
  clock.advance(seconds(1));
  statistics.update(50);
  EXPECT_EQ(statistics.getHistory(), (std::vector<double>{0, 600, 50}));
  EXPECT_EQ(statistics.getCount(), 2u);
  // After a pause of three periods the next updates close the missed ones one by one.
  clock.advance(seconds(900));
  statistics.update(0);
  statistics.update(0);
  EXPECT_EQ(statistics.getHistory(), (std::vector<double>{0, 600, 50, 0, 0}));
  EXPECT_EQ(statistics.getTotal(), 650);
}

TEST(DestinationStatisticsTest, HistoryKeepsTwentyFourHours) {
  ManualDeliveryClock clock;
  DestinationStatistics statistics;
  for (std::uint32_t period = 1; period <= 289; ++period) {
    statistics.update(period);  // one event of `period` bytes in each period
    clock.advance(seconds(300));
    clock.advance(std::chrono::microseconds(1));
    statistics.update(0);
  }
  const std::vector<double> history = statistics.getHistory();
  ASSERT_EQ(history.size(), 289u);  // 288 closed periods and the current one
  EXPECT_EQ(history.front(), 2);    // the initial entry and the first period have left
  EXPECT_EQ(history[287], 289);
  EXPECT_EQ(history.back(), 0);
  EXPECT_EQ(statistics.getCount(), 288u);
  EXPECT_EQ(statistics.getReadingCount(), 289u);

  // The snapshot holds the same figures, and the history starts where its oldest period ended.
  const DestinationStatistics::Snapshot figures = statistics.snapshot();
  EXPECT_EQ(figures.history, history);
  EXPECT_EQ(figures.history_start, statistics.getStartTime() + seconds(600));
  EXPECT_EQ(figures.daily_events, 288u);
  EXPECT_EQ(figures.daily_bytes, statistics.getTotal());
  EXPECT_EQ(figures.daily_average, statistics.getAverage());
  EXPECT_EQ(figures.events, 289u);
  EXPECT_EQ(figures.bytes, statistics.getMean());
  EXPECT_EQ(figures.mean_bytes, statistics.getMeanIfAny());
  EXPECT_EQ(figures.start_time, statistics.getStartTime());
}

TEST(DestinationStatisticsTest, SnapshotsReadWhileTheDeliveryThreadCounts) {
  ManualDeliveryClock clock;
  DestinationStatistics statistics;
  std::atomic<bool> done{false};
  std::atomic<bool> consistent{true};
  std::vector<std::thread> readers;
  for (int reader = 0; reader < 8; ++reader) {
    readers.emplace_back([&] {
      while (!done) {
        // One snapshot holds figures that belong together: the history is a day at most and its
        // sum is the daily total.
        const DestinationStatistics::Snapshot figures = statistics.snapshot();
        double sum = 0;
        for (const double bytes : figures.history) {
          sum += bytes;
        }
        if (figures.history.size() > DestinationStatistics::kHistoryPeriods + 1 ||
            sum != figures.daily_bytes || figures.events < figures.daily_events) {
          consistent = false;
        }
      }
    });
  }
  // The delivery thread: events, ticks and closed periods, rotating the rings past a day.
  std::thread delivery([&] {
    for (int period = 0; period < 400; ++period) {
      for (int event = 0; event < 20; ++event) {
        statistics.update(100);
      }
      clock.advance(seconds(DestinationStatistics::kPeriodSeconds + 1));
      statistics.update(0);
    }
  });
  delivery.join();
  done = true;
  for (std::thread& reader : readers) {
    reader.join();
  }
  EXPECT_TRUE(consistent);
  EXPECT_EQ(statistics.snapshot().events, 8000u);
}

}  // namespace
