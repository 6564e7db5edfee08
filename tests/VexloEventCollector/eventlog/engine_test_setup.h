// The set-up both reading engines' tests start from: the objective seeded in the agent's
// settings and the event store of the test's state directory.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "oslayer/eventlog/event_store.h"
#include "support/registry_seed.h"

namespace vexlo_test {

inline constexpr const char* kAgentKey = "SOFTWARE\\Quorvane\\VexloWEC";
// Every id, type and log; a criticality block of defaults.
inline constexpr const char* kEverything = "0,4,4,4,0,1,0,0,0,0\t255\t511\t*\t**\t0\t*\t0\t0\t*\t0";

// A destination on loopback and `objective` as the only objective.
inline void seedObjective(const std::string& objective) {
  seedRegistry(kAgentKey, "Network", {{"Destination1Host", "127.0.0.1"}});
  seedRegistry(kAgentKey, "Objective", {{"Objective1", objective}});
}

// The event store of the test's state directory; null, failing the test, when it cannot open.
inline std::shared_ptr<oslayer::eventlog::EventStore> store() {
  oslayer::Status status = 0;
  auto events = oslayer::eventlog::processEventStore(status);
  EXPECT_NE(events, nullptr) << status;
  return events;
}

}  // namespace vexlo_test
