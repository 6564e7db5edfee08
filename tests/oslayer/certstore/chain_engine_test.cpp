// The chain engine and the SSL policy against a small PKI made with the openssl command.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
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

// A bundle as users make them, by joining PEM files: one of them without its last line end runs
// its END line into the next BEGIN, a block damaged in copying, a block cut short. Each costs its
// own certificate alone; the root in the same file is still trusted.
TEST_F(ChainEngine, TrustsEveryGoodCertificateOfABundleWithABadBlock) {
  const auto text = [](const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const std::string root = text(vexlo_test::peerCertificate("root"));
  const std::string other = text(vexlo_test::peerCertificate("rogue_root"));
  const std::string no_line_end = other.substr(0, other.find_last_not_of('\n') + 1);
  std::string damaged = other;
  damaged[damaged.find('\n') + 10] = '!';
  const std::string cut_short = other.substr(0, other.find("-----END"));
  const struct {
    const char* name;
    std::string bundle;
  } cases[] = {
      {"RunTogether", no_line_end + root},
      {"DamagedBlockFirst", damaged + root},
      {"DamagedBlockLast", root + damaged},
      {"CutShortBlockFirst", cut_short + root},
      {"TextBetweenBlocks", "Our roots\n" + other + "\nsubject=CN = Test Root\n" + root},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vexlo_test::TempStateRoot state;
    const fs::path folder = oslayer::state::certStoreDir() / "Root";
    fs::create_directories(folder);
    std::ofstream(folder / "bundle.pem", std::ios::binary) << c.bundle;
    const cs::Chain chain = build("leaf", {"inter"});
    EXPECT_EQ(chain.error_status, 0u);
    EXPECT_EQ(chain.certificates.size(), 3u);
    EXPECT_TRUE(!chain.certificates.empty() &&
                chain.certificates.back() == load(vexlo_test::peerCertificate("root")).der);
  }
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

// A revocation list of `issuer` (its name, signed with its key) valid from `from_days` to
// `until_days` from now, as PEM.
std::string crlOf(const std::string& issuer, long from_days, long until_days) {
  FILE* cert_file = std::fopen(vexlo_test::peerCertificate(issuer).c_str(), "r");
  FILE* key_file = std::fopen(vexlo_test::peerKey(issuer).c_str(), "r");
  if (cert_file == nullptr || key_file == nullptr) {
    ADD_FAILURE() << "no certificate or key of " << issuer;
    return {};
  }
  X509* certificate = PEM_read_X509(cert_file, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_PrivateKey(key_file, nullptr, nullptr, nullptr);
  std::fclose(cert_file);
  std::fclose(key_file);
  X509_CRL* crl = X509_CRL_new();
  ASN1_TIME* last = X509_gmtime_adj(nullptr, from_days * 86400);
  ASN1_TIME* next = X509_gmtime_adj(nullptr, until_days * 86400);
  X509_CRL_set_version(crl, 1);
  X509_CRL_set_issuer_name(crl, X509_get_subject_name(certificate));
  X509_CRL_set1_lastUpdate(crl, last);
  X509_CRL_set1_nextUpdate(crl, next);
  X509_CRL_sign(crl, key, EVP_sha256());
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_X509_CRL(out, crl);
  char* data = nullptr;
  const long size = BIO_get_mem_data(out, &data);
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(out);
  ASN1_TIME_free(last);
  ASN1_TIME_free(next);
  X509_CRL_free(crl);
  EVP_PKEY_free(key);
  X509_free(certificate);
  return pem;
}

std::string fileText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Any file in the CRL folder turns revocation checking on: a list that cannot be read, has
// expired, or comes from a CA outside the chain refuses the chain instead of switching the
// check off, and the stand-in names the files that refused it.
TEST_F(ChainEngine, RevocationFailsClosedOnListsThatCannotServe) {
  const std::string good_inter = fileText(vexlo_test::peerCrl("inter"));
  const std::string good_root = fileText(vexlo_test::peerCrl("root"));
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // name, content
    std::uint32_t bits;
    std::string problem;
  } cases[] = {
      {"Truncated",
       {{"inter.crl", good_inter.substr(0, good_inter.size() / 2)}},
       cs::CERT_TRUST_REVOCATION_STATUS_UNKNOWN,
       "inter.crl: unreadable"},
      {"TruncatedBesideGoodLists",
       {{"inter.crl", good_inter}, {"root.crl", good_root}, {"broken.crl", "-----BEGIN X509"}},
       cs::CERT_TRUST_REVOCATION_STATUS_UNKNOWN,
       "broken.crl: unreadable"},
      {"Stale",
       {{"inter.crl", crlOf("inter", -30, -1)}, {"root.crl", good_root}},
       cs::CERT_TRUST_IS_OFFLINE_REVOCATION,
       "inter.crl: expired"},
      {"UnrelatedCa",
       {{"rogue.crl", crlOf("rogue_root", -1, 30)}},
       cs::CERT_TRUST_REVOCATION_STATUS_UNKNOWN,
       ""},
  };
  trustRoot();
  const fs::path folder = oslayer::state::certStoreDir() / "CRL";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    fs::create_directories(folder);
    for (const auto& [name, content] : c.files) {
      std::ofstream(folder / name, std::ios::binary) << content;
    }
    const cs::Chain chain = build("leaf", {"inter"});
    EXPECT_NE(chain.error_status & c.bits, 0u) << chain.error_status;
    if (c.problem.empty()) {
      EXPECT_TRUE(chain.revocation_problems.empty());
    } else {
      ASSERT_EQ(chain.revocation_problems.size(), 1u);
      EXPECT_EQ(chain.revocation_problems[0], (folder / c.problem).string());
    }
    std::uint32_t policy_error = 0;
    ASSERT_EQ(cs::verifySslServerPolicy(chain, "collector.test", policy_error),
              oslayer::ERROR_SUCCESS);
    EXPECT_NE(policy_error, 0u);
  }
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
