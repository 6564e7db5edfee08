// Push and take-out throughput of one destination queue and of a group of four queues, in the
// single-threaded pattern of an event source and a delivery worker taking turns in batches.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "vexlo/events/event_cache.h"
#include "vexlo/events/queue_group.h"
#include "vexloshared/vexlo/events/test_event.h"

namespace {

using namespace Vexlo;

constexpr std::size_t kCapacity = 500000;  // the default cache size of one destination

std::vector<DestinationSettings> collectors(int count) {
  std::vector<DestinationSettings> destinations;
  for (int i = 0; i < count; ++i) {
    DestinationSettings settings;
    settings.network.host = "collector";
    settings.network.port = static_cast<std::uint16_t>(6161 + i);
    destinations.push_back(settings);
  }
  return destinations;
}

// Pushes a batch of events through a group of `queues` destinations, then drains every queue the
// way a delivery worker does (front, then erase of that event).
void pushAndDrain(benchmark::State& state, int queues) {
  const auto batch = static_cast<int>(state.range(0));
  EventCache registry(kRefuseWhenFull);
  QueueGroup group;
  registry.updateQueues(group, kCapacity, collectors(queues));
  std::vector<std::shared_ptr<Event>> events;
  for (int i = 0; i < batch; ++i) {
    events.push_back(vexlo_test::textEvent("event"));
  }
  const auto entries = registry.getQueues();
  for (auto _ : state) {
    for (const auto& event : events) {
      benchmark::DoNotOptimize(group.push(event));
    }
    for (const auto& [name, entry] : entries) {
      while (auto event = entry.queue->front()) {
        entry.queue->erase(event);
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * batch);
  state.counters["queues"] = queues;
}

void BM_OneQueuePushPop(benchmark::State& state) { pushAndDrain(state, 1); }
void BM_GroupOfFourPushPop(benchmark::State& state) { pushAndDrain(state, 4); }

BENCHMARK(BM_OneQueuePushPop)->Arg(1)->Arg(1000);
BENCHMARK(BM_GroupOfFourPushPop)->Arg(1)->Arg(1000);

}  // namespace
