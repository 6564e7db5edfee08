/*
 * Turns a destination record into a fixed text and hashes that text into the names of its queue
 * and cache file, and reads protocol and verification words back into their enum values. The text
 * is built in layers: the network or path part, then the format, then the rate limits. The ids are
 * recomputed from the current members on each call, so a change to any layer's wording renames
 * what is built on it.
 */
#include "vexlo/events/destination_settings.h"

#include <cerrno>
#include <locale>
#include <stdexcept>
#include <system_error>

#include "vexlo/foundation/common.h"

namespace Vexlo {
namespace {

// Case is folded with the process's global locale, one character at a time.
bool equalsIgnoringCase(const std::string& a, const char* b) {
  const std::string other(b);
  // Whole words must match: "TLS" against "TLS_AUTH" stops here, 3 characters against 8.
  if (a.size() != other.size()) {
    return false;
  }
  const std::locale locale;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::toupper(a[i], locale) != std::toupper(other[i], locale)) {
      return false;
    }
  }
  return true;
}

// File paths are UTF-8 here; a lone surrogate has no UTF-8 form, and a description that silently
// dropped it would name another destination's queue.
std::string pathText(const std::u16string& path) {
  for (std::size_t i = 0; i < path.size(); ++i) {
    const char16_t unit = path[i];
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 1 < path.size() && path[i + 1] >= 0xDC00 && path[i + 1] <= 0xDFFF) {
        // Steps over the low half of a valid pair such as D83D DE00; otherwise the next turn would
        // take DE00 for a lone surrogate and throw.
        ++i;
        continue;
      }
      throw std::system_error(EILSEQ, std::generic_category(), "file destination path");
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      throw std::system_error(EILSEQ, std::generic_category(), "file destination path");
    }
  }
  return toNarrowString(path);
}

}  // namespace

std::string destinationProtocolName(std::int32_t protocol) {
  switch (protocol) {
    case TCP:
      return "TCP";
    case TLS:
      return "TLS";
    case TLS_AUTH:
      return "TLS_AUTH";
    default:
      // An unlisted number such as 7 reads as "UDP", so it yields the same description and ids as
      // 0.
      return "UDP";
  }
}

DestinationProtocol destinationProtocolFromText(const std::string& text) {
  if (equalsIgnoringCase(text, "SSL") || equalsIgnoringCase(text, "TLS")) {
    return TLS;
  }
  if (equalsIgnoringCase(text, "TLS_AUTH")) {
    return TLS_AUTH;
  }
  if (equalsIgnoringCase(text, "TCP")) {
    return TCP;
  }
  if (equalsIgnoringCase(text, "UDP")) {
    return UDP;
  }
  throw std::out_of_range("Protocol Unknown: " + text);
}

std::string verificationModeName(std::int32_t mode) { return mode == ANY ? "ANY" : "STRICT"; }

VerificationMode verificationModeFromText(const std::string& text) {
  if (equalsIgnoringCase(text, "STRICT")) {
    return STRICT;
  }
  if (equalsIgnoringCase(text, "ANY")) {
    return ANY;
  }
  throw std::out_of_range("VerificationMode Unknown: " + text);
}

std::string NetworkDestinationSettings::toString() const {
  std::string text = host + ":" + std::to_string(port) + ":" + destinationProtocolName(protocol);
  // With TLS_AUTH the mode stays out of the text, so two such destinations differing only in
  // verificationMode share their ids.
  if (protocol == TLS) {
    text += ":" + verificationModeName(verificationMode);
  }
  return text;
}

std::string DestinationSettings::describeTarget() const {
  // Only the chosen side is rendered: a malformed file path cannot make a network destination
  // throw.
  std::string text =
      kind != 0 ? "Network:" + network.toString() : "File:" + pathText(file.path);
  return text + ":" + format.toString();
}

std::string DestinationSettings::describe() const {
  return describeTarget() + ":" + rateLimits.toString();
}

std::string DestinationSettings::getId() const { return sha1Hex(describe()); }

std::string DestinationSettings::getCacheId() const {
  // Works on a copy, so this record keeps its version.
  DestinationSettings unversioned = *this;
  unversioned.format.version.clear();
  return sha1Hex(unversioned.describeTarget());
}

std::string DestinationSettings::getVersionedCacheId() const { return sha1Hex(describeTarget()); }

}  // namespace Vexlo

std::string RateLimits::toString() const {
  std::string text = "RateLimits(";
  if (enabled) {
    text += "EPS(limit:" + std::to_string(limit) + ",notifyEnabled:" + (notifyEnabled ? "1" : "0") +
            ",notifyMsgFrequency:" + std::to_string(notifyMsgFrequency) + ")";
  }
  // Closes the outer bracket in both cases: limit 500 with notices on every 10 gives
  // "RateLimits(EPS(limit:500,notifyEnabled:1,notifyMsgFrequency:10))".
  return text + ")";
}
