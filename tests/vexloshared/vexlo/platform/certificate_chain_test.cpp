// The TLS peer check against certificates made with the openssl command: in a verification
// context built here, and in real handshakes with openssl s_server on loopback.
#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "oslayer/state/state_dir.h"
#include "peer_pki.h"
#include "support/log_capture.h"
#include "support/temp_state_root.h"
#include "support/tls_peer.h"
#include "vexlo/foundation/log.h"
#include "vexlo/platform/certificate_chain.h"
#include "vexlo/platform/win_certificate_store.h"

namespace {

using vexlo_test::peerCertificate;
using vexlo_test::PeerContext;
using vexlo_test::peerCrl;
using vexlo_test::peerKey;
namespace fs = std::filesystem;

constexpr const char* kUntrustedRoot =
    "CERT_TRUST_IS_UNTRUSTED_ROOT : The certificate or certificate chain is based on an "
    "untrusted root.";
constexpr const char* kNotTimeValid =
    "CERT_TRUST_IS_NOT_TIME_VALID: This certificate or one of the certificates in the "
    "certificate chain is not time-valid.";

TEST(ChainStatusText, NamesSingleValuesAndGivesOthersInHex) {
  EXPECT_EQ(Vexlo::chainErrorStatusText(0),
            "CERT_TRUST_NO_ERROR : No error found for this certificate or chain.\n");
  EXPECT_EQ(Vexlo::chainErrorStatusText(0x20), kUntrustedRoot);
  EXPECT_EQ(Vexlo::chainErrorStatusText(0x21), "Certificate chain trust status error : x21");
  EXPECT_EQ(Vexlo::chainErrorStatusText(0x10000),
            "CERT_TRUST_IS_PARTIAL_CHAIN : The certificate chain is not complete.");
  EXPECT_EQ(Vexlo::chainInfoStatusText(0), "No information status reported.");
  EXPECT_EQ(Vexlo::chainInfoStatusText(0x8),
            "CERT_TRUST_IS_SELF_SIGNED : This certificate is self-signed.");
  EXPECT_EQ(Vexlo::chainInfoStatusText(0x108), "certificate chain info status error : x108");
  EXPECT_EQ(Vexlo::policyStatusText(0x800B010F),
            "The certificate's CN name does not match the passed value");
  EXPECT_EQ(Vexlo::policyStatusText(0x800B0101), "verify status error : x800b0101");
}

using ChainVerification = vexlo_test::StoreTest;

TEST_F(ChainVerification, AcceptsOnlyTheRightNameOnATrustedChain) {
  struct Case {
    const char* name;
    const char* leaf;
    std::vector<std::string> presented;
    const char* host;
    bool accepted;
    std::string logged;
  };
  const std::string trust_path =
      "Rejecting Certificate - Unable to build trust path for : collector.test : Chain Status: ";
  const Case cases[] = {
      {"LeafAndIntermediate",
       "leaf",
       {"inter"},
       "collector.test",
       true,
       "Accepting Certificate for collector.test"},
      {"AddressInAlternativeNames",
       "leaf",
       {"inter"},
       "127.0.0.1",
       true,
       "Accepting Certificate for 127.0.0.1"},
      {"Expired",
       "expired",
       {"inter"},
       "collector.test",
       false,
       trust_path + kNotTimeValid + " : Chain Info: CERT_TRUST_HAS_PREFERRED_ISSUER"},
      {"WrongHost",
       "leaf",
       {"inter"},
       "other.test",
       false,
       "match_pattern failed to verify certificate. Certificate common name:  collector.test : "
       "Given Host other.test"},
      {"UntrustedSelfSigned",
       "self",
       {},
       "collector.test",
       false,
       trust_path + kUntrustedRoot +
           " : Chain Info: CERT_TRUST_IS_SELF_SIGNED : This certificate is self-signed."},
      {"AddressAgainstOtherAddress",
       "v6_mapped",
       {"inter"},
       "127.0.0.1",
       false,
       "match_pattern failed to verify certificate. Certificate common name:  ip-leaf : Given "
       "Host 127.0.0.1"},
      {"RightNameUntrustedRoot",
       "rogue",
       {"rogue_root"},
       "collector.test",
       false,
       trust_path + kUntrustedRoot},
      {"RightNameUnknownIssuer",
       "leaf",
       {},
       "collector.test",
       false,
       trust_path + "CERT_TRUST_IS_PARTIAL_CHAIN : The certificate chain is not complete."},
      {"NameOnlyInCommonName",
       "policy_only",
       {"inter"},
       "collector.test",
       false,
       "Rejecting Certificate for collector.test - Policy Verification Failed: The "
       "certificate's CN name does not match the passed value"},
  };
  vexlo_test::trustTestRoot();
  for (const Case& c : cases) {
    for (const bool preverified : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (preverified ? " preverified" : ""));
      capture_.clear();
      PeerContext context(c.leaf, c.presented);
      EXPECT_EQ(store_.verifyCertificateChain(preverified, context.get(), c.host), c.accepted);
      EXPECT_TRUE(capture_.contains(c.logged)) << c.logged;
      if (!c.accepted) {
        EXPECT_FALSE(capture_.contains("Accepting Certificate"));
      }
    }
  }
}

TEST_F(ChainVerification, RejectsNothingForRevocationUntilListsAreConfigured) {
  vexlo_test::trustTestRoot();
  {
    PeerContext context("revoked", {"inter"});
    EXPECT_TRUE(store_.verifyCertificateChain(false, context.get(), "collector.test"));
  }
  const fs::path lists = oslayer::state::certStoreDir() / "CRL";
  fs::create_directories(lists);
  fs::copy_file(peerCrl("inter"), lists / "inter.crl");
  fs::copy_file(peerCrl("root"), lists / "root.crl");
  PeerContext context("revoked", {"inter"});
  EXPECT_FALSE(store_.verifyCertificateChain(false, context.get(), "collector.test"));
  EXPECT_TRUE(capture_.contains(
      "Chain Status: CERT_TRUST_IS_REVOKED : Trust for this certificate or one of the "
      "certificates in the certificate chain has been revoked."));
}

// The result of one TLS handshake whose verify callback asks the store, as the delivery and
// agent-manager clients do with their shared context that has no trust store of its own.
struct Handshake {
  bool succeeded = false;
  std::vector<int> depths;  // of each callback
};

Handshake handshake(Vexlo::CertificateStore& store, unsigned short port, const std::string& host) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  asio::ssl::stream<asio::ip::tcp::socket> stream(io, tls);
  Handshake result;
  stream.set_verify_mode(asio::ssl::verify_peer);
  stream.set_verify_callback([&](bool preverified, asio::ssl::verify_context& context) {
    result.depths.push_back(X509_STORE_CTX_get_error_depth(context.native_handle()));
    return store.verifyCertificateChain(preverified, context, host);
  });
  stream.lowest_layer().connect({asio::ip::make_address("127.0.0.1"), port});
  stream.async_handshake(asio::ssl::stream_base::client,
                         [&](const boost::system::error_code& e) { result.succeeded = !e; });
  io.run_for(std::chrono::seconds(30));
  return result;
}

TEST_F(ChainVerification, HandshakeWithLeafAndIntermediateSucceeds) {
  vexlo_test::trustTestRoot();
  vexlo_test::OpenSslServer server(peerCertificate("leaf"), peerKey("leaf"),
                                   peerCertificate("inter"));
  const Handshake result = handshake(store_, server.port(), "collector.test");
  EXPECT_TRUE(result.succeeded);
  EXPECT_GE(result.depths.size(), 2u) << "the callback runs for each certificate of the chain";
}

TEST_F(ChainVerification, HandshakeWithRightNameButUntrustedChainFails) {
  vexlo_test::trustTestRoot();
  vexlo_test::OpenSslServer server(peerCertificate("rogue"), peerKey("rogue"),
                                   peerCertificate("rogue_root"));
  EXPECT_FALSE(handshake(store_, server.port(), "collector.test").succeeded);
  EXPECT_TRUE(capture_.contains(kUntrustedRoot));
}

TEST_F(ChainVerification, HandshakeWithExpiredLeafFails) {
  vexlo_test::trustTestRoot();
  vexlo_test::OpenSslServer server(peerCertificate("expired"), peerKey("expired"),
                                   peerCertificate("inter"));
  EXPECT_FALSE(handshake(store_, server.port(), "collector.test").succeeded);
  EXPECT_TRUE(capture_.contains(kNotTimeValid));
}

}  // namespace
