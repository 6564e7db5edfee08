// vexlo/events/cache_carrier.h
//
// An event read back from a cache file is not rebuilt as the kind it was: its stored text becomes
// the message of a heartbeat event of the kind "HeartBeat" (the carrier), delivered in the
// destination's format like any heartbeat.
#pragma once

#include <memory>
#include <string>

namespace Vexlo {

class Event;  // vexlo/events/event.h

std::shared_ptr<Event> makeCacheCarrier(const std::string& hostAddress,
                                        const std::string& shortName, const std::string& version,
                                        const std::string& text);

}  // namespace Vexlo
