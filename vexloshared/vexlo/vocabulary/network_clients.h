// vexlo/vocabulary/network_clients.h
//
// Process-wide objects that the outgoing network clients share: the TLS context of the event
// delivery's TLS destinations, the field separator of the authenticated-TLS exchange, and the
// holder that keeps libcurl globally initialised while the agent-manager client needs it.
//
// Both objects are built on first use, never during static initialisation, and their headers stay
// out of this one.
#pragma once

#include <memory>
#include <string_view>

namespace boost::asio::ssl {
class context;
}

namespace Vexlo {

// The TLS client context of every TLS destination: the version-flexible method with the library's
// and the system's defaults and nothing set on it (no certificate, key, trust store, verification
// mode or cipher list), so the system's protocol floor holds. Verification mode and callback go on
// each stream, never here, so destinations with different settings do not disturb each other.
// Streams may be created from it on any thread. Throws boost::system::system_error when OpenSSL
// cannot create it.
boost::asio::ssl::context& tlsClientContext();

// Placed between the parts of the authenticated-TLS exchange: one line feed.
inline constexpr std::string_view authTokenSeparator = "\n";

// While alive, keeps OpenSSL initialised and libcurl globally initialised; the last owner's release
// runs libcurl's global clean-up.
class CurlInitHolder;

// The live holder, or a new one when none is alive. Each agent-manager multi-transfer object keeps
// the one it gets for its lifetime. Safe to call from any thread.
std::shared_ptr<CurlInitHolder> curlInitHolder();

}  // namespace Vexlo
