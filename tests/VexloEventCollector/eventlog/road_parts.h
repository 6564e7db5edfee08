// What the roads of both reading engines (channel_road.h, classic_road.h) share: the destination
// queue they fill and the way the service opens and closes an engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "vexlo/events/destination_settings.h"
#include "vexlo/events/event_cache.h"
#include "vexlo/events/queue.h"

namespace vexlo_test {

// A queue of `capacity` events for a collector on loopback that refuses events once full.
inline std::shared_ptr<Vexlo::Queue> refusingQueue(std::size_t capacity) {
  Vexlo::DestinationSettings destination;
  destination.network.host = "127.0.0.1";
  destination.network.port = 514;
  return std::make_shared<Vexlo::Queue>(std::make_shared<Vexlo::EventCache>(Vexlo::kRefuseWhenFull),
                                        Vexlo::kRefuseWhenFull, capacity, destination);
}

// Opens `engine` and starts its run pass as the service does.
template <class Engine>
std::int32_t openAsService(Engine& engine) {
  std::uint32_t application = 0;
  std::uint32_t system = 0;
  std::uint32_t security = 0;
  const std::int32_t result = engine.open(application, system, security);
  engine.setHostAddress("10.9.8.7");
  engine.setUseUtc(true);
  engine.setRunning(true);
  return result;
}

template <class Engine>
void closeAsService(Engine& engine) {
  engine.setRunning(false);
  engine.close();
}

}  // namespace vexlo_test
