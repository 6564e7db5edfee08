// tests/vexloshared/vexlo/delivery/delivery_test_support.h
//
// What the delivery tests share: a frozen delivery clock, a loop runner, a destination fake whose
// transfers succeed or fail as the test says, and numbered events.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/property_tree/ptree.hpp>

#include "vexlo/delivery/delivery_clock.h"
#include "vexlo/delivery/destination.h"
#include "vexlo/delivery/destination_worker.h"
#include "vexlo/delivery/network_destination.h"
#include "vexlo/events/event.h"
#include "vexlo/events/queue.h"

namespace vexlo_test {

// Freezes the delivery clock at a fixed instant for the life of the object.
class ManualDeliveryClock {
public:
  ManualDeliveryClock();
  ~ManualDeliveryClock();
  ManualDeliveryClock(const ManualDeliveryClock&) = delete;
  ManualDeliveryClock& operator=(const ManualDeliveryClock&) = delete;

  void advance(std::chrono::microseconds step);
};

// Runs every handler that is ready now, timers due by the delivery clock included, repeatedly,
// until none is left.
void drain(boost::asio::io_context& io);
// Drains the loop until `condition` holds, for a step that ends on a thread of its own (a worker
// writing its queue to the cache file); whether it held within a generous limit.
bool drainUntil(boost::asio::io_context& io, const std::function<bool()>& condition);
// Runs handlers until `done` holds or a generous deadline passes; returns `done()`.
bool runUntil(boost::asio::io_context& io, const std::function<bool()>& done);

// A destination whose transfers end as `fails` decides (success when it is empty). A failed
// transfer makes it unavailable; it recovers by itself on a later turn of the loop and posts its
// ready callback, as a real destination reconnects.
class FakeDestination : public Vexlo::Destination {
public:
  explicit FakeDestination(boost::asio::io_context& io, std::size_t maxBatch = 1);

  bool isAvailable() const override { return available; }
  std::string getStatusText() const override;
  std::string getDisplayName() const override { return "fake"; }
  std::string getStatusHtml() const override;
  void send(std::string text, Completion completion) override;
  std::size_t maxBatchEvents() const override { return maxBatch; }
  void sendBatch(std::string& joined, const std::vector<std::size_t>& sizes,
                 Completion completion) override;

  // Becomes available and posts the ready callback.
  void becomeAvailable();

  bool available = true;
  bool recoverByItself = true;
  std::size_t maxBatch;
  std::function<bool()> fails;
  std::vector<std::string> accepted;  // texts of successful transfers, in order
  // While set, a transfer's completion is kept instead of posted, as for bytes still on the way;
  // `completeHeld` posts the kept ones.
  bool holdCompletions = false;
  void completeHeld();
  std::size_t transfers = 0;
  std::size_t failedTransfers = 0;

private:
  void transfer(std::vector<std::string> texts, Completion completion);
  std::vector<std::function<void()>> held_;
};

// An event whose every layout renders "<number><padding>\n"; `unrenderable` makes it fail instead.
class NumberedEvent : public Vexlo::Event {
public:
  explicit NumberedEvent(std::uint64_t number, bool unrenderable = false)
      : Vexlo::Event("Test", "host"), number(number), unrenderable(unrenderable) {}

  boost::property_tree::ptree toPropertyTree() override { return {}; }
  std::string serialize() override { return std::to_string(number); }

  const std::uint64_t number;
  const bool unrenderable;
  std::string padding;

protected:
  void writeFields(std::ostream& out, const std::string&) override { out << number; }
  void writeCefExtension(std::ostream&) override {}
  void writeLeefAttributes(std::ostream&) override {}
  std::string formatVexlo(const Vexlo::OutputFormat&) override;
};

// Pushes a NumberedEvent into `queue`; false when the queue refused it.
bool pushNumbered(Vexlo::Queue& queue, std::uint64_t number, bool unrenderable = false,
                  std::string padding = {});

// Queue (events rendered with `settings`' format), worker and one network destination on a loop
// the test runs on its own thread; the numbers of the delivered NumberedEvents in `delivered`.
struct Pipeline {
  using MakeDestination =
      std::function<std::shared_ptr<Vexlo::NetworkDestination>(boost::asio::io_context&)>;

  explicit Pipeline(const MakeDestination& make,
                    const Vexlo::DestinationSettings& settings = Vexlo::DestinationSettings());
  ~Pipeline();

  boost::asio::io_context io;
  std::shared_ptr<Vexlo::Queue> queue;
  std::shared_ptr<Vexlo::NetworkDestination> destination;
  std::shared_ptr<Vexlo::DestinationWorker> worker;
  std::vector<std::uint64_t> delivered;
};

// "first" .. "first+count-1": the lines a collector should have received.
std::vector<std::string> numberLines(std::uint64_t first, std::uint64_t count);

}  // namespace vexlo_test
