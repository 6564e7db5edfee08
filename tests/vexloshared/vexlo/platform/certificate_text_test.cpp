// Certificate texts and the host-name match, over certificates made with the openssl command.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "peer_pki.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/temp_state_root.h"
#include "support/test_pki.h"
#include "vexlo/foundation/log.h"
#include "vexlo/platform/certificate_store.h"
#include "vexlo/platform/certificate_text.h"

namespace {

using vexlo_test::loadCertificate;
using vexlo_test::peerCertificate;
using vexlo_test::PeerContext;
using vexlo_test::peerCrl;
using vexlo_test::peerKey;

struct EvpPkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

std::string readText(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class CertificateText : public testing::Test {
protected:
  void SetUp() override { Vexlo::log::setLevels("9"); }
  void TearDown() override { Vexlo::log::resetLevelsForTest(); }
  vexlo_test::LogCapture capture_;
};

TEST(StripLeadingCn, RemovesOnlyAnExactLeadingCommonNameTag) {
  const std::pair<std::string, std::string> cases[] = {
      {"/CN=Root/O=Org", "Root/O=Org"},
      {"/C=US/CN=Root", "/C=US/CN=Root"},
      {"/CN=", ""},
      {"/CN", "/CN"},
      {"", ""},
      {"/cn=Root", "/cn=Root"},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    std::string text = input;
    Vexlo::stripLeadingCn(text);
    EXPECT_EQ(text, expected);
  }
}

TEST_F(CertificateText, DescribesACertificate) {
  const auto leaf = loadCertificate(peerCertificate("leaf"));
  EXPECT_EQ(Vexlo::x509ToPem(leaf.get()), readText(peerCertificate("leaf")));
  EXPECT_EQ(Vexlo::issuerText(leaf.get()), "Test Intermediate");
  EXPECT_EQ(Vexlo::publicKeyText(leaf.get()), "") << "an elliptic-curve key has no text";

  vexlo_test::TempDir folder;
  vexlo_test::TestPki pki(folder.path());
  pki.makeRoot("org_root", "Root/O=Org");
  EXPECT_EQ(Vexlo::issuerText(loadCertificate(pki.certificate("org_root")).get()), "Root/O=Org");
}

TEST_F(CertificateText, GivesTheRsaModulusAsOpenSslPrintsIt) {
  vexlo_test::TempDir folder;
  const auto pem = folder.path() / "rsa.pem";
  const auto key = folder.path() / "rsa.key";
  const auto made = vexlo_test::runCommand({"openssl", "req", "-x509", "-newkey", "rsa:2048",
                                            "-nodes", "-keyout", key.string(), "-out", pem.string(),
                                            "-subj", "/CN=rsa", "-days", "1"});
  ASSERT_TRUE(made && made->exitCode == 0);
  std::string expected =
      vexlo_test::commandOutput({"openssl", "x509", "-noout", "-modulus", "-in", pem.string()});
  ASSERT_TRUE(expected.starts_with("Modulus=")) << expected;
  EXPECT_EQ(Vexlo::publicKeyText(loadCertificate(pem).get()), expected.substr(8));
}

TEST_F(CertificateText, TellsWhetherNowLiesInTheValidity) {
  EXPECT_TRUE(Vexlo::isTimeValid(loadCertificate(peerCertificate("leaf")).get()));
  EXPECT_FALSE(Vexlo::isTimeValid(loadCertificate(peerCertificate("expired")).get()));
  EXPECT_FALSE(Vexlo::isTimeValid(loadCertificate(peerCertificate("future")).get()));
}

TEST_F(CertificateText, WritesRsaKeysAsPkcs1AndNothingElse) {
  EvpPkeyPtr rsa(EVP_RSA_gen(2048));
  ASSERT_NE(rsa, nullptr);
  const std::string pem = convertRSAtoPEM(rsa.get());
  EXPECT_TRUE(pem.starts_with("-----BEGIN RSA PRIVATE KEY-----\n")) << "PKCS #1, unencrypted";
  BIO* source = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EvpPkeyPtr read(PEM_read_bio_PrivateKey(source, nullptr, nullptr, nullptr));
  BIO_free(source);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(EVP_PKEY_eq(read.get(), rsa.get()), 1);
  EXPECT_FALSE(capture_.contains("PRIVATE KEY")) << "the key is never logged";

  EXPECT_EQ(convertRSAtoPEM(nullptr), "");
  EvpPkeyPtr ec(EVP_EC_gen("P-256"));
  EXPECT_EQ(convertRSAtoPEM(ec.get()), "");
  EXPECT_TRUE(capture_.contains("convertRSAtoPEM : provided RSA is invalid"));
}

TEST_F(CertificateText, MatchesTheHostAgainstTheEndEntitysNames) {
  struct Case {
    const char* certificate;
    const char* host;
    bool matches;
  };
  const Case cases[] = {
      {"leaf", "collector.test", true},
      {"leaf", "Collector.TEST", true},
      {"leaf", "127.0.0.1", true},
      {"leaf", "other.test", false},
      {"cn_only", "collector.example", true},
      {"cn_address", "10.0.0.5", true},  // no alternative name matches: the common name does
      {"v4", "10.0.0.5", true},
      {"v4", "10.0.0.6", false},
      {"v6_mapped", "127.0.0.1", false},  // an IPv4 host never matches a 16-byte entry
      {"v6", "::1", true},
      {"v6", "0:0:0:0:0:0:0:1", true},
      {"broadcast", "255.255.255.255", true},
      {"wild", "a.wild.test", false},  // names are whole, without wildcard rules
      {"wild", "*.wild.test", true},
      {"policy_only", "collector.test", true},  // the common name, as the names do not match
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.certificate) + " " + c.host);
    PeerContext context(c.certificate, {"inter"});
    EXPECT_EQ(match_pattern(context.get(), c.host), c.matches);
  }
}

TEST_F(CertificateText, LogsACommonNameThatDoesNotMatch) {
  PeerContext context("v6_mapped", {"inter"});
  EXPECT_FALSE(match_pattern(context.get(), "127.0.0.1"));
  EXPECT_TRUE(capture_.contains(
      "match_pattern failed to verify certificate. Certificate common name:  ip-leaf : Given "
      "Host 127.0.0.1"));
}

TEST_F(CertificateText, JudgesTheEndEntityWhateverCertificateIsCurrent) {
  PeerContext context("leaf", {"inter"});
  X509_STORE_CTX_set_current_cert(
      context.native(), sk_X509_value(X509_STORE_CTX_get0_untrusted(context.native()), 1));
  EXPECT_TRUE(match_pattern(context.get(), "collector.test"));
  EXPECT_FALSE(match_pattern(context.get(), "Test Intermediate"));
}

// A certificate whose DNS name hides a zero byte: cut there it would read as collector.test.
vexlo_test::X509Ptr certificateWithZeroInName() {
  vexlo_test::X509Ptr certificate(X509_new());
  EvpPkeyPtr key(EVP_EC_gen("P-256"));
  X509_NAME* subject = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("zero"), -1, -1, 0);
  X509_set_issuer_name(certificate.get(), subject);
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3600);
  X509_set_pubkey(certificate.get(), key.get());
  GENERAL_NAMES* names = GENERAL_NAMES_new();
  GENERAL_NAME* name = GENERAL_NAME_new();
  ASN1_IA5STRING* text = ASN1_IA5STRING_new();
  static constexpr char kHidden[] = "collector.test\0.evil.test";
  ASN1_STRING_set(text, kHidden, sizeof kHidden - 1);
  GENERAL_NAME_set0_value(name, GEN_DNS, text);
  sk_GENERAL_NAME_push(names, name);
  X509_add1_ext_i2d(certificate.get(), NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT);
  GENERAL_NAMES_free(names);
  X509_sign(certificate.get(), key.get(), EVP_sha256());
  return certificate;
}

TEST_F(CertificateText, NeverMatchesANameWithAZeroByte) {
  PeerContext context(certificateWithZeroInName());
  EXPECT_FALSE(match_pattern(context.get(), "collector.test"));
}

}  // namespace
