// The chain engine and the SSL policy against a small PKI made with the openssl command.
#include <cstdio>
#include <memory>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "oslayer/certstore/certstore.h"
#include "oslayer/state/state_dir.h"
#include "support/temp_state_root.h"
#include "support/test_pki.h"

namespace {

namespace cs = oslayer::certstore;
namespace fs = std::filesystem;

cs::Certificate load(const fs::path& pem) {
  cs::Certificate certificate;
  FILE* file = std::fopen(pem.c_str(), "r");
  if (file == nullptr) {
    ADD_FAILURE() << "cannot open " << pem;
    return certificate;
  }
  X509* parsed = PEM_read_X509(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  unsigned char* der = nullptr;
  const int length = i2d_X509(parsed, &der);
  X509_free(parsed);
  if (length > 0) {
    certificate.der.assign(der, der + length);
    OPENSSL_free(der);
  }
  return certificate;
}

class ChainEngine : public testing::Test {
protected:
  static void trustRoot() {
    fs::create_directories(oslayer::state::certStoreDir() / "Root");
    fs::copy_file(vexlo_test::peerCertificate("root"),
                  oslayer::state::certStoreDir() / "Root" / "test-root.pem",
                  fs::copy_options::overwrite_existing);
  }
  static void configureCrls(const std::vector<std::string>& issuers) {
    const fs::path folder = oslayer::state::certStoreDir() / "CRL";
    fs::create_directories(folder);
    for (const std::string& issuer : issuers) {
      fs::copy_file(vexlo_test::peerCrl(issuer), folder / (issuer + ".crl"));
    }
  }
  static cs::Chain build(const std::string& leaf, const std::vector<std::string>& presented) {
    std::vector<cs::Certificate> additional;
    for (const std::string& name : presented) {
      additional.push_back(load(vexlo_test::peerCertificate(name)));
    }
    cs::Chain chain;
    EXPECT_EQ(cs::getServerCertificateChain(load(vexlo_test::peerCertificate(leaf)), additional,
                                            cs::CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT |
                                                cs::CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL,
                                            chain),
              oslayer::ERROR_SUCCESS);
    return chain;
  }

  vexlo_test::TempStateRoot state_;
};

TEST_F(ChainEngine, JudgesEachChainByItsTrustBits) {
  struct Case {
    const char* name;
    const char* leaf;
    std::vector<std::string> presented;
    bool root_trusted;
    std::uint32_t error_status;
    std::uint32_t info_status;
  };
  const Case cases[] = {
      {"LeafAndIntermediateToTrustedRoot",
       "leaf",
       {"inter"},
       true,
       0,
       cs::CERT_TRUST_HAS_PREFERRED_ISSUER},
      {"IssuedByTrustedRootDirectly", "direct", {}, true, 0, cs::CERT_TRUST_HAS_PREFERRED_ISSUER},
      {"IntermediateNotPresented", "leaf", {}, true, cs::CERT_TRUST_IS_PARTIAL_CHAIN, 0},
      {"RootNotTrusted", "leaf", {"inter"}, false, cs::CERT_TRUST_IS_PARTIAL_CHAIN, 0},
      {"PresentedRootIsNotTrusted",
       "leaf",
       {"inter", "root"},
       false,
       cs::CERT_TRUST_IS_UNTRUSTED_ROOT,
       0},
      {"Expired",
       "expired",
       {"inter"},
       true,
       cs::CERT_TRUST_IS_NOT_TIME_VALID,
       cs::CERT_TRUST_HAS_PREFERRED_ISSUER},
      {"NotYetValid",
       "future",
       {"inter"},
       true,
       cs::CERT_TRUST_IS_NOT_TIME_VALID,
       cs::CERT_TRUST_HAS_PREFERRED_ISSUER},
      {"ClientUsageOnly",
       "client",
       {"inter"},
       true,
       cs::CERT_TRUST_IS_NOT_VALID_FOR_USAGE,
       cs::CERT_TRUST_HAS_PREFERRED_ISSUER},
      {"SelfSigned",
       "self",
       {},
       true,
       cs::CERT_TRUST_IS_UNTRUSTED_ROOT,
       cs::CERT_TRUST_IS_SELF_SIGNED},
      {"SelfSignedAndExpired",
       "self_expired",
       {},
       true,
       cs::CERT_TRUST_IS_UNTRUSTED_ROOT | cs::CERT_TRUST_IS_NOT_TIME_VALID,
       cs::CERT_TRUST_IS_SELF_SIGNED},
      {"RootOfSameNameButOtherKey",
       "rogue",
       {"rogue_root"},
       true,
       cs::CERT_TRUST_IS_UNTRUSTED_ROOT,
       0},
      {"RevokedWithoutRevocationLists",
       "revoked",
       {"inter"},
       true,
       0,
       cs::CERT_TRUST_HAS_PREFERRED_ISSUER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexlo_test::TempStateRoot state;  // its own trusted roots
    if (c.root_trusted) {
      trustRoot();
    }
    const cs::Chain chain = build(c.leaf, c.presented);
    EXPECT_EQ(chain.error_status, c.error_status);
    EXPECT_EQ(chain.info_status, c.info_status);
    ASSERT_FALSE(chain.certificates.empty());
    EXPECT_EQ(chain.certificates.front(), load(vexlo_test::peerCertificate(c.leaf)).der);
  }
}

TEST_F(ChainEngine, TrustsRootsPlacedAsDer) {
  const fs::path folder = oslayer::state::certStoreDir() / "Root";
  fs::create_directories(folder);
  const cs::Certificate root = load(vexlo_test::peerCertificate("root"));
  FILE* file = std::fopen((folder / "root.cer").c_str(), "wb");
  ASSERT_NE(file, nullptr);
  std::fwrite(root.der.data(), 1, root.der.size(), file);
  std::fclose(file);
  const cs::Chain chain = build("leaf", {"inter"});
  EXPECT_EQ(chain.error_status, 0u);
  ASSERT_EQ(chain.certificates.size(), 3u);
  EXPECT_EQ(chain.certificates.back(), root.der);
}

TEST_F(ChainEngine, TrustsRootsAddedToTheRootStore) {
  cs::SystemStorePtr roots;
  ASSERT_EQ(cs::openSystemStore(cs::kRootStore, roots), oslayer::ERROR_SUCCESS);
  cs::Certificate root = load(vexlo_test::peerCertificate("root"));
  root.friendly_name = "Test Root";
  ASSERT_EQ(roots->add(root), oslayer::ERROR_SUCCESS);
  EXPECT_EQ(build("leaf", {"inter"}).error_status, 0u);
}

TEST_F(ChainEngine, ChecksRevocationOnlyWhenListsAreConfigured) {
  trustRoot();
  configureCrls({"inter", "root"});
  EXPECT_EQ(build("revoked", {"inter"}).error_status, cs::CERT_TRUST_IS_REVOKED);
  EXPECT_EQ(build("leaf", {"inter"}).error_status, 0u) << "the root itself needs no list";
}

TEST_F(ChainEngine, ReportsUnknownRevocationWhenAnIssuersListIsMissing) {
  trustRoot();
  configureCrls({"inter"});  // nothing from the root about the intermediate
  EXPECT_EQ(build("leaf", {"inter"}).error_status, cs::CERT_TRUST_REVOCATION_STATUS_UNKNOWN);
}

TEST_F(ChainEngine, RefusesWhatIsNoCertificate) {
  cs::Certificate garbage;
  garbage.der = {0x30, 0x03, 0x02, 0x01, 0x01};
  cs::Chain chain;
  EXPECT_EQ(cs::getServerCertificateChain(garbage, {}, 0, chain), oslayer::CRYPT_E_ASN1_BADTAG);
}

TEST_F(ChainEngine, PolicyMatchesTheServerNameOnTheEndEntity) {
  trustRoot();
  struct Case {
    const char* leaf;
    const char* server;
    std::uint32_t policy_error;
  };
  const Case cases[] = {
      {"leaf", "collector.test", 0},
      {"leaf", "COLLECTOR.Test", 0},
      {"leaf", "127.0.0.1", 0},
      {"leaf", "other.test", cs::CERT_E_CN_NO_MATCH},
      {"leaf", "10.0.0.1", cs::CERT_E_CN_NO_MATCH},
      {"leaf", "Test Intermediate", cs::CERT_E_CN_NO_MATCH},
      {"wild", "a.wild.test", 0},
      {"wild", "b.a.wild.test", cs::CERT_E_CN_NO_MATCH},
      {"cn_only", "collector.example", 0},  // no DNS names: the common name counts
      {"policy_only", "collector.test", cs::CERT_E_CN_NO_MATCH},  // DNS names: it does not
      {"v6", "::1", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.leaf) + " " + c.server);
    const cs::Chain chain = build(c.leaf, {"inter"});
    ASSERT_EQ(chain.error_status, 0u);
    std::uint32_t policy_error = 1;
    ASSERT_EQ(cs::verifySslServerPolicy(chain, c.server, policy_error), oslayer::ERROR_SUCCESS);
    EXPECT_EQ(policy_error, c.policy_error);
  }
}

TEST_F(ChainEngine, PolicyFailsEveryChainWithErrorBits) {
  trustRoot();
  struct Case {
    const char* leaf;
    std::vector<std::string> presented;
    std::uint32_t policy_error;
  };
  const Case cases[] = {
      {"expired", {"inter"}, cs::CERT_E_EXPIRED},
      {"self", {}, cs::CERT_E_UNTRUSTEDROOT},
      {"leaf", {}, cs::CERT_E_CHAINING},
      {"client", {"inter"}, cs::CERT_E_WRONG_USAGE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.leaf);
    std::uint32_t policy_error = 0;
    ASSERT_EQ(cs::verifySslServerPolicy(build(c.leaf, c.presented), "collector.test", policy_error),
              oslayer::ERROR_SUCCESS);
    EXPECT_EQ(policy_error, c.policy_error);
  }
}

TEST_F(ChainEngine, PolicyCannotRunWithoutAChainOrWithAMalformedName) {
  std::uint32_t policy_error = 0;
  EXPECT_EQ(cs::verifySslServerPolicy(cs::Chain{}, "collector.test", policy_error),
            oslayer::ERROR_INVALID_PARAMETER);
  trustRoot();
  EXPECT_EQ(cs::verifySslServerPolicy(build("leaf", {"inter"}),
                                      std::string_view("collector.test\0.evil", 20), policy_error),
            oslayer::ERROR_INVALID_PARAMETER);
}

}  // namespace
