// vexlo/events/destination_settings.h
//
// The record of one place events are delivered to (a network collector or a local file), and the
// two identities derived from its description: the queue name (SHA-1 of the full description, rate
// limits included) and the cache name (SHA-1 of the description without the rate limits). Those
// texts name queues and cache files of existing installations, so every byte of them is fixed.
#pragma once

#include <cstdint>
#include <string>

#include "vexlo/events/output_format.h"

struct RateLimits {
  bool enabled = false;
  std::uint32_t limit = 1000000;
  bool notifyEnabled = false;
  std::uint32_t notifyMsgFrequency = 1;

  // "RateLimits()" when disabled, whatever the other fields hold.
  std::string toString() const;
  bool isEnabled() const { return enabled; }
  std::uint32_t getLimit() const { return limit; }
};

namespace Vexlo {

enum DestinationProtocol : std::int32_t { UDP = 0, TCP = 1, TLS = 2, TLS_AUTH = 3 };
enum VerificationMode : std::int32_t { ANY = 0, STRICT = 1 };

struct NetworkDestinationSettings {
  std::int32_t protocol = UDP;
  std::int32_t verificationMode = ANY;
  std::string host;
  std::uint16_t port = 0;
  // Held deciphered in memory; never part of any text form.
  std::string authKey;
  // False when the stored key could not be deciphered: the destination is misconfigured and must
  // not authenticate (with an empty or any other key) until a key is set again.
  bool authKeyUsable = true;

  // host:port:PROTOCOL, plus ":" and the verification word for TLS only.
  std::string toString() const;
};

struct FileDestinationSettings {
  std::u16string path;
  bool periodSuffix = true;
  bool useUtc = false;
  std::int32_t maxFileSizeMb = 2048;
};

struct DestinationSettings {
  std::int32_t kind = 1;  // 1 network, 0 file
  NetworkDestinationSettings network;
  FileDestinationSettings file;
  OutputFormat format;
  RateLimits rateLimits;

  // "Network:<network>:<format>" or "File:<path>:<format>". Throws std::system_error when the
  // path holds a character UTF-8 cannot carry (a lone surrogate), and std::out_of_range from the
  // output format's description.
  std::string describeTarget() const;
  // describeTarget() + ":" + rateLimits.toString().
  std::string describe() const;
  // Queue name: 40 lower-case hex digits of SHA-1 over describe().
  std::string getId() const;
  // Cache name: 40 lower-case hex digits of SHA-1 over describeTarget() without the agent's own
  // version (the CEF and LEEF headers carry it): an upgrade finds the file its predecessor wrote.
  std::string getCacheId() const;
  // The cache name as earlier runs gave it, over describeTarget() whole; getCacheId() but for CEF
  // and LEEF.
  std::string getVersionedCacheId() const;
};

struct VAMServer {
  NetworkDestinationSettings network;
  std::string authKey;
};

// 1 "TCP", 2 "TLS", 3 "TLS_AUTH", anything else "UDP".
std::string destinationProtocolName(std::int32_t protocol);
// Whole text without case: "SSL"/"TLS" 2, "TLS_AUTH" 3, "TCP" 1, "UDP" 0; anything else throws
// std::out_of_range "Protocol Unknown: <text>".
DestinationProtocol destinationProtocolFromText(const std::string& text);
// 0 "ANY", anything else "STRICT".
std::string verificationModeName(std::int32_t mode);
// "STRICT" 1, "ANY" 0 without case; else std::out_of_range "VerificationMode Unknown: <text>".
VerificationMode verificationModeFromText(const std::string& text);

}  // namespace Vexlo
