/*
 * Pins the text a DestinationSettings record gives of itself and the two SHA-1 ids made from it.
 * describeTarget() writes the shorter text, describe() adds the rate limits, and getId() hashes
 * the longer one while getCacheId() hashes the shorter. A rate limit change therefore gives a new
 * id but the same cache id, while a field left out of both texts changes neither. The last test
 * covers the conversions between text and the protocol and verification mode constants.
 */
#include "vexlo/events/destination_settings.h"

#include <stdexcept>
#include <system_error>

#include <gtest/gtest.h>

#include "vexlo/foundation/common.h"

namespace Vexlo {
namespace {

DestinationSettings udpCollector() {
  DestinationSettings settings;
  settings.network.host = "10.1.2.3";
  settings.network.port = 6161;
  return settings;
}

TEST(DestinationSettingsTest, DescribesAFreshRecord) {
  DestinationSettings settings;
  EXPECT_EQ(settings.describe(), "Network::0:UDP:VEXLO:v0:RateLimits()");
  EXPECT_EQ(settings.getId(), sha1Hex(std::string_view("Network::0:UDP:VEXLO:v0:RateLimits()")));
  EXPECT_EQ(settings.getCacheId(), sha1Hex(std::string_view("Network::0:UDP:VEXLO:v0")));
}

TEST(DestinationSettingsTest, DescribesEachProtocolAndFile) {
  auto settings = udpCollector();
  EXPECT_EQ(settings.describeTarget(), "Network:10.1.2.3:6161:UDP:VEXLO:v0");
  settings.network.protocol = TLS;
  // The mode enters the text under TLS only: it is still STRICT when the protocol becomes TLS_AUTH
  // below, and the text no longer shows it.
  settings.network.verificationMode = STRICT;
  EXPECT_EQ(settings.describeTarget(), "Network:10.1.2.3:6161:TLS:STRICT:VEXLO:v0");
  settings.network.protocol = TLS_AUTH;
  EXPECT_EQ(settings.describeTarget(), "Network:10.1.2.3:6161:TLS_AUTH:VEXLO:v0");
  // Kind 0 selects the file form; the network fields stay filled in but drop out of the text.
  settings.kind = 0;
  settings.file.path = u"/var/log/év.log";
  EXPECT_EQ(settings.describeTarget(), "File:/var/log/év.log:VEXLO:v0");
  settings.file.path = u"/x";
  // The UTF-16 path is written as UTF-8, and half a surrogate pair has no UTF-8 form, so the call
  // throws instead of giving a damaged text.
  settings.file.path.push_back(char16_t{0xD800});  // a lone surrogate
  EXPECT_THROW(settings.describeTarget(), std::system_error);
}

TEST(DestinationSettingsTest, RateLimitsTextOnlyWhenEnabled) {
  RateLimits limits;
  limits.limit = 500;
  EXPECT_EQ(limits.toString(), "RateLimits()");
  limits.enabled = true;
  limits.notifyEnabled = true;
  limits.notifyMsgFrequency = 60;
  EXPECT_EQ(limits.toString(), "RateLimits(EPS(limit:500,notifyEnabled:1,notifyMsgFrequency:60))");
}

TEST(DestinationSettingsTest, IdentitiesFollowOnlyTheDescribedFields) {
  const auto base = udpCollector();
  // Applies one change to a copy of base and tells whether getId() and getCacheId() moved, in that
  // order.
  auto differs = [&](auto change) {
    auto other = base;
    change(other);
    return std::pair{other.getId() != base.getId(), other.getCacheId() != base.getCacheId()};
  };
  using Diff = std::pair<bool, bool>;
  EXPECT_EQ(differs([](auto& s) { s.network.authKey = "secret"; }), Diff(false, false));
  EXPECT_EQ(differs([](auto& s) { s.file.maxFileSizeMb = 1; s.file.useUtc = true; }), Diff(false, false));
  EXPECT_EQ(differs([](auto& s) { s.rateLimits.enabled = true; }), Diff(true, false));
  // The limits are disabled in base, so their text stays "RateLimits()" whatever the limit is.
  EXPECT_EQ(differs([](auto& s) { s.rateLimits.limit = 5; }), Diff(false, false));
  EXPECT_EQ(differs([](auto& s) { s.network.host = "10.1.2.4"; }), Diff(true, true));
  auto tls = base;
  tls.network.protocol = TLS;
  auto tls_strict = tls;
  tls_strict.network.verificationMode = STRICT;
  EXPECT_NE(tls.getId(), tls_strict.getId());
  auto auth = base;
  auth.network.protocol = TLS_AUTH;
  auto auth_strict = auth;
  auth_strict.network.verificationMode = STRICT;
  EXPECT_EQ(auth.getId(), auth_strict.getId());
  auto upper = base;
  upper.network.host = "Collector";
  auto lower = base;
  lower.network.host = "collector";
  EXPECT_NE(upper.getId(), lower.getId());
}

TEST(DestinationSettingsTest, ParsesAndNamesProtocolsAndModes) {
  EXPECT_EQ(destinationProtocolFromText("ssl"), TLS);
  EXPECT_EQ(destinationProtocolFromText("Ssl"), TLS);
  EXPECT_EQ(destinationProtocolFromText("TLS"), TLS);
  EXPECT_EQ(destinationProtocolFromText("tls_auth"), TLS_AUTH);
  EXPECT_EQ(destinationProtocolFromText("tcp"), TCP);
  EXPECT_EQ(destinationProtocolFromText("Udp"), UDP);
  // Nothing is trimmed, so a leading space makes the name unknown, and the message repeats the
  // input as given.
  for (const std::string text : {" TCP", ""}) {
    try {
      destinationProtocolFromText(text);
      FAIL() << text;
    } catch (const std::out_of_range& error) {
      EXPECT_EQ(std::string(error.what()), "Protocol Unknown: " + text);
    }
  }
  // Turning a number into a name falls back to a fixed name, whereas parsing an unknown text
  // throws.
  EXPECT_EQ(destinationProtocolName(7), "UDP");
  EXPECT_EQ(verificationModeName(5), "STRICT");
  EXPECT_EQ(verificationModeFromText("strict"), STRICT);
  EXPECT_EQ(verificationModeFromText("Any"), ANY);
  EXPECT_THROW(verificationModeFromText("none"), std::out_of_range);
}

}  // namespace
}  // namespace Vexlo
