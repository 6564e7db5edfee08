// tests/vexloshared/vexlo/platform/peer_pki.h
//
// The certificates the platform tests draw from (made once per test process with the openssl
// command) and a TLS verification context over a peer's chain, as the TLS client hands it to
// its verify callback: no trust store, the peer's certificates as the untrusted chain.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <boost/asio/ssl/verify_context.hpp>

#include "support/log_capture.h"
#include "support/temp_state_root.h"
#include "support/test_pki.h"
#include "vexlo/platform/win_certificate_store.h"

namespace vexlo_test {

struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr loadCertificate(const std::filesystem::path& pem);

// Copies the test root into the store's trusted roots of the current state root.
void trustTestRoot();

class PeerContext {
public:
  // `leaf` and then `presented`, each a name of peerCertificate(), or a certificate object.
  PeerContext(const std::string& leaf, const std::vector<std::string>& presented = {});
  explicit PeerContext(X509Ptr leaf);
  ~PeerContext();
  PeerContext(const PeerContext&) = delete;
  PeerContext& operator=(const PeerContext&) = delete;

  boost::asio::ssl::verify_context& get() { return *context_; }
  X509_STORE_CTX* native() { return native_; }

private:
  void init(X509Ptr leaf, const std::vector<std::string>& presented);

  X509_STORE* store_ = nullptr;
  STACK_OF(X509) * chain_ = nullptr;
  X509_STORE_CTX* native_ = nullptr;
  std::optional<boost::asio::ssl::verify_context> context_;
};

// A test of the store in its own state root, every log record captured.
class StoreTest : public testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;

  TempStateRoot state_;
  LogCapture capture_;
  Vexlo::WinCertificateStore store_;
};

}  // namespace vexlo_test
