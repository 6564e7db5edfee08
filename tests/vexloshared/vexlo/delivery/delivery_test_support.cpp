/*
 * Drives the delivery code from the test's own thread. The helpers turn an io_context by hand,
 * against the frozen delivery clock or against real time, and the pipeline joins a queue, a worker
 * and a destination on one such loop. Numbered events go in through the queue, and its status
 * callback records the numbers reported as delivered. The fake destination settles a transfer's
 * outcome at once but posts the completion, so a test hears of it only by turning the loop.
 */
#include "delivery_test_support.h"

#include <stdexcept>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "vexlo/delivery/delivery_timer.h"
#include "vexlo/events/event_cache.h"
#include "support/polling.h"

namespace vexlo_test {

ManualDeliveryClock::ManualDeliveryClock() {
  // 2026-01-01T00:00:00Z, a whole second, so the countdowns read whole numbers.
  Vexlo::DeliveryClock::setForTest(
      Vexlo::DeliveryClock::time_point(std::chrono::seconds(1767225600)));
}

// Runs on the early return of a failed ASSERT too, so the next test does not start with a frozen
// clock.
ManualDeliveryClock::~ManualDeliveryClock() {
  Vexlo::DeliveryClock::setForTest(std::nullopt);
}

void ManualDeliveryClock::advance(std::chrono::microseconds step) {
  Vexlo::DeliveryClock::advanceForTest(step);
}

// Drains before each look at the condition, so handlers posted by the other thread have run by the
// time it is judged.
bool drainUntil(boost::asio::io_context& io, const std::function<bool()>& condition) {
  return pollUntil(
      [&] {
        drain(io);
        return condition();
      },
      std::chrono::seconds(60), std::chrono::milliseconds(1));
}

void drain(boost::asio::io_context& io) {
  // The loop looks at its timers only when the earliest one is due by the system's timer, which
  // knows nothing of a manual clock. A timer due now makes it look at all of them at once; the
  // loop is settled when a pass runs that timer and nothing else.
  for (;;) {
    // A loop that ran out of work stays stopped; without this, run_one would return 0 at once and
    // the wait for the nudge would spin forever.
    io.restart();
    Vexlo::DeliveryTimer nudge(io);
    nudge.expires_at(Vexlo::DeliveryTimerClock::now());
    bool nudged = false;
    nudge.async_wait([&nudged](const boost::system::error_code&) { nudged = true; });
    std::size_t ran = 0;
    while (!nudged) {
      ran += io.run_one();
    }
    ran += io.poll();
    // The nudge itself counts as one. If it wakes two due timers, `ran` is 3 and another pass
    // follows, since those handlers may have started more work; a pass with `ran` 1 found nothing
    // else.
    if (ran == 1) {
      return;
    }
  }
}

bool runUntil(boost::asio::io_context& io, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    io.restart();
    // Waits 10 ms at most, so a condition that another thread fulfils is noticed even when this
    // loop has nothing to run.
    io.run_one_for(std::chrono::milliseconds(10));
  }
  return done();
}

FakeDestination::FakeDestination(boost::asio::io_context& io, std::size_t maxBatch)
    : Vexlo::Destination(io), maxBatch(maxBatch) {}

std::string FakeDestination::getStatusText() const {
  return available ? "fake:Available:1" : "fake:Available:0";
}

std::string FakeDestination::getStatusHtml() const {
  return available ? "<span class='success'>Connected</span>"
                   : "<span class='error'>Send Failed</span>";
}

void FakeDestination::send(std::string text, Completion completion) {
  std::vector<std::string> texts;
  texts.push_back(std::move(text));
  transfer(std::move(texts), std::move(completion));
}

// Cuts `joined` back into its events: "1\n22\n" with sizes {2, 3} gives "1\n" and "22\n". Sizes
// that do not add up to exactly the joined length throw, before anything is counted as a transfer.
void FakeDestination::sendBatch(std::string& joined, const std::vector<std::size_t>& sizes,
                                Completion completion) {
  if (sizes.size() > maxBatch) {
    throw std::logic_error("batch larger than offered");
  }
  std::vector<std::string> texts;
  std::string_view rest = joined;
  for (std::size_t size : sizes) {
    if (size > rest.size()) {
      throw std::logic_error("batch shorter than its sizes");
    }
    texts.emplace_back(rest.substr(0, size));
    rest.remove_prefix(size);
  }
  if (!rest.empty()) {
    throw std::logic_error("batch longer than its sizes");
  }
  transfer(std::move(texts), std::move(completion));
}

void FakeDestination::transfer(std::vector<std::string> texts, Completion completion) {
  if (!available) {
    throw std::logic_error("send while unavailable");
  }
  ++transfers;
  boost::system::error_code result;
  // Asked once per transfer, so a batch is accepted whole or not at all.
  if (fails && fails()) {
    ++failedTransfers;
    result = boost::asio::error::connection_reset;
    available = false;
    if (recoverByItself) {
      boost::asio::post(ioContext(), guard([this] { becomeAvailable(); }));
    }
  } else {
    for (std::string& text : texts) {
      // Counted before the move below, which takes the text's contents away.
      getStatistics().update(static_cast<std::uint32_t>(text.size()));
      accepted.push_back(std::move(text));
    }
  }
  // Keeps its own copy of the result, so a held completion still reports how its transfer ended,
  // whatever happened since.
  auto complete = [completion = std::move(completion), result] { completion(result); };
  if (holdCompletions) {
    held_.push_back(std::move(complete));
    return;
  }
  boost::asio::post(ioContext(), std::move(complete));
}

void FakeDestination::completeHeld() {
  // Cleared first, so transfers started by these completions are completed in the usual way.
  holdCompletions = false;
  for (auto& complete : held_) {
    boost::asio::post(ioContext(), std::move(complete));
  }
  held_.clear();
}

void FakeDestination::becomeAvailable() {
  available = true;
  postReady();
}

std::string NumberedEvent::formatVexlo(const Vexlo::OutputFormat&) {
  if (unrenderable) {
    throw std::runtime_error("unrenderable on purpose");
  }
  return std::to_string(number) + padding + "\n";
}

bool pushNumbered(Vexlo::Queue& queue, std::uint64_t number, bool unrenderable,
                  std::string padding) {
  auto event = std::make_shared<NumberedEvent>(number, unrenderable);
  event->padding = std::move(padding);
  return queue.push(queue.getCache()->createNode(event, queue.full())) !=
         Vexlo::QueuePushResult::NotQueued;
}

// `io` is the first member: it exists when `make` receives it and is destroyed after the worker,
// destination and queue that use it.
Pipeline::Pipeline(const MakeDestination& make, const Vexlo::DestinationSettings& settings)
    : destination(make(io)) {
  queue =
      std::make_shared<Vexlo::Queue>(std::make_shared<Vexlo::EventCache>(1), 1, 100000, settings);
  queue->setStatusCallback([this](const std::shared_ptr<Vexlo::Event>& event,
                                  const std::shared_ptr<Vexlo::Queue>&, Vexlo::EventStatus status) {
    if (status == Vexlo::EventStatus::Delivered) {
      auto* numbered = dynamic_cast<NumberedEvent*>(event.get());
      // An event of another type is recorded as 0, so the size of `delivered` still counts every
      // delivery.
      delivered.push_back(numbered ? numbered->number : 0);
    }
  });
  worker = std::make_shared<Vexlo::DestinationWorker>(io, queue, destination,
                                                      [](const std::shared_ptr<Vexlo::Event>&) {});
  worker->start();
}

Pipeline::~Pipeline() {
  worker->stop();
}

std::vector<std::string> numberLines(std::uint64_t first, std::uint64_t count) {
  std::vector<std::string> lines;
  for (std::uint64_t n = first; n < first + count; ++n) {
    lines.push_back(std::to_string(n));
  }
  return lines;
}

}  // namespace vexlo_test
