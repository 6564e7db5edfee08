/*
 * Turns cached text back into an event, telling a record from plain text by its first character.
 */
#include "vexlo/events/cache_carrier.h"

#include "vexlo/events/cached_event.h"
#include "vexlo/events/heartbeat_event.h"

namespace Vexlo {

std::shared_ptr<Event> makeCacheCarrier(const std::string& hostAddress,
                                        const std::string& shortName, const std::string& version,
                                        const std::string& text) {
  return std::make_shared<HeartBeatEvent>(hostAddress, "HeartBeat", shortName, version, text);
}

std::shared_ptr<Event> restoreCachedEvent(const std::string& hostAddress,
                                          const std::string& shortName, const std::string& version,
                                          const std::string& text, std::string& error) {
  // Emptiness is tested first because `front()` needs a character; empty text becomes a carrier,
  // and that path leaves `error` untouched.
  if (!text.empty() && text.front() == kCacheRecordMark) {
    return readCacheRecord(text, error);
  }
  return makeCacheCarrier(hostAddress, shortName, version, text);
}

}  // namespace Vexlo
