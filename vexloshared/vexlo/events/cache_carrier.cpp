#include "vexlo/events/cache_carrier.h"

#include "vexlo/events/heartbeat_event.h"

namespace Vexlo {

std::shared_ptr<Event> makeCacheCarrier(const std::string& hostAddress,
                                        const std::string& shortName, const std::string& version,
                                        const std::string& text) {
  return std::make_shared<HeartBeatEvent>(hostAddress, "HeartBeat", shortName, version, text);
}

}  // namespace Vexlo
