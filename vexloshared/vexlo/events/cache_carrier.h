// vexlo/events/cache_carrier.h
//
// The events read back from cache files. A cache record (vexlo/events/cached_event.h) comes back as
// the event it was saved from. Any other text, which earlier versions wrote and the legacy file
// holds, becomes the message of a heartbeat event of the kind "HeartBeat" (the carrier), delivered
// in the destination's format like any heartbeat.
#pragma once

#include <memory>
#include <string>

namespace Vexlo {

class Event;  // vexlo/events/event.h

std::shared_ptr<Event> makeCacheCarrier(const std::string& hostAddress,
                                        const std::string& shortName, const std::string& version,
                                        const std::string& text);

// The event of a queue cache file's text: the record's event, or the carrier of a plain text.
// Null, with the reason in `error`, for a damaged record.
std::shared_ptr<Event> restoreCachedEvent(const std::string& hostAddress,
                                          const std::string& shortName, const std::string& version,
                                          const std::string& text, std::string& error);

}  // namespace Vexlo
