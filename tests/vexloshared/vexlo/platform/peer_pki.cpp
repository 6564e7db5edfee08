#include "peer_pki.h"

#include <cstdio>
#include <stdexcept>

#include <openssl/pem.h>

#include "oslayer/state/state_dir.h"
#include "support/temp_state_root.h"
#include "vexlo/foundation/log.h"

namespace vexlo_test {
namespace fs = std::filesystem;

X509Ptr loadCertificate(const fs::path& pem) {
  FILE* file = std::fopen(pem.c_str(), "r");
  if (file == nullptr) {
    throw std::runtime_error("cannot open " + pem.string());
  }
  X509Ptr certificate(PEM_read_X509(file, nullptr, nullptr, nullptr));
  std::fclose(file);
  if (certificate == nullptr) {
    throw std::runtime_error("no certificate in " + pem.string());
  }
  return certificate;
}

void trustTestRoot() {
  const fs::path folder = oslayer::state::certStoreDir() / "Root";
  fs::create_directories(folder);
  fs::copy_file(peerCertificate("root"), folder / "test-root.pem",
                fs::copy_options::overwrite_existing);
}

PeerContext::PeerContext(const std::string& leaf, const std::vector<std::string>& presented) {
  init(loadCertificate(peerCertificate(leaf)), presented);
}

PeerContext::PeerContext(X509Ptr leaf) { init(std::move(leaf), {}); }

void PeerContext::init(X509Ptr leaf, const std::vector<std::string>& presented) {
  store_ = X509_STORE_new();
  chain_ = sk_X509_new_null();
  native_ = X509_STORE_CTX_new();
  X509* end_entity = leaf.release();
  sk_X509_push(chain_, end_entity);
  for (const std::string& name : presented) {
    sk_X509_push(chain_, loadCertificate(peerCertificate(name)).release());
  }
  if (X509_STORE_CTX_init(native_, store_, end_entity, chain_) != 1) {
    throw std::runtime_error("X509_STORE_CTX_init failed");
  }
  context_.emplace(native_);
}

PeerContext::~PeerContext() {
  context_.reset();
  X509_STORE_CTX_free(native_);
  sk_X509_pop_free(chain_, X509_free);
  X509_STORE_free(store_);
}

void StoreTest::SetUp() { Vexlo::log::setLevels("9"); }

void StoreTest::TearDown() { Vexlo::log::resetLevelsForTest(); }

}  // namespace vexlo_test
