// The machine's personal store through Vexlo::WinCertificateStore, in a fresh state root.
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "oslayer/certstore/certstore.h"
#include "oslayer/state/state_dir.h"
#include "peer_pki.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/temp_state_root.h"
#include "support/test_pki.h"
#include "vexlo/foundation/log.h"
#include "vexlo/platform/system.h"
#include "vexlo/platform/win_certificate_store.h"

namespace {

namespace fs = std::filesystem;
using Vexlo::CertificateInfo;
using Vexlo::CertificateStoreException;
using vexlo_test::peerCertificate;
using vexlo_test::peerCrl;
using vexlo_test::peerKey;

constexpr const char* kAgentName = "Vexlo Agent";

std::string readText(const fs::path& file) {
  std::ifstream in(file);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

unsigned fileMode(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

vexlo_test::X509Ptr parsePem(const std::string& pem) {
  BIO* source = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  vexlo_test::X509Ptr certificate(PEM_read_bio_X509(source, nullptr, nullptr, nullptr));
  BIO_free(source);
  return certificate;
}

// Places a copy of a file in the personal store's folder under `entry`.
void place(const fs::path& file, const std::string& entry) {
  const fs::path folder = oslayer::state::certStoreDir() / "MY";
  fs::create_directories(folder);
  fs::copy_file(file, folder / entry, fs::copy_options::overwrite_existing);
}

std::string expectThrows(const std::function<void()>& operation) {
  try {
    operation();
  } catch (const CertificateStoreException& e) {
    return e.what();
  }
  ADD_FAILURE() << "no CertificateStoreException";
  return {};
}

using CertificateStoreTest = vexlo_test::StoreTest;

TEST_F(CertificateStoreTest, AgentCertificateMadeTwiceReusesOneKey) {
  const std::string first = store_.createSelfSignedCertificate(kAgentName);
  const std::string second = store_.createSelfSignedCertificate(kAgentName);
  EXPECT_NE(first, second);
  const std::vector<CertificateInfo> listed = store_.loadCertificates();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].thumbprint, first);
  EXPECT_EQ(listed[1].thumbprint, second);
  EXPECT_EQ(listed[0].publicKey.size(), 512u) << "a 2048-bit modulus";
  EXPECT_EQ(listed[0].publicKey, listed[1].publicKey) << "one key pair";
  EXPECT_EQ(listed[0].privateKeyPem, listed[1].privateKeyPem);
  for (const CertificateInfo& info : listed) {
    EXPECT_EQ(info.commonName, kAgentName);
    EXPECT_EQ(info.issuer, kAgentName);
    EXPECT_TRUE(info.timeValid);
    EXPECT_TRUE(info.privateKeyPem.starts_with("-----BEGIN RSA PRIVATE KEY-----\n"));
    const auto certificate = parsePem(info.certificatePem);
    ASSERT_NE(certificate, nullptr);
    BIO* source =
        BIO_new_mem_buf(info.privateKeyPem.data(), static_cast<int>(info.privateKeyPem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(source, nullptr, nullptr, nullptr);
    BIO_free(source);
    EXPECT_EQ(X509_check_private_key(certificate.get(), key), 1);
    EVP_PKEY_free(key);
  }
  for (const auto& record : capture_.records()) {
    EXPECT_EQ(record.message.find("PRIVATE KEY"), std::string::npos) << record.message;
  }
}

TEST_F(CertificateStoreTest, AgentCertificateReadsAsOpenSslExpects) {
  const std::string thumbprint = store_.createSelfSignedCertificate(kAgentName);
  const CertificateInfo info = store_.findCertificateById(thumbprint);
  vexlo_test::TempDir folder;
  const fs::path pem = folder.path() / "agent.pem";
  std::ofstream(pem) << info.certificatePem;
  const std::string dump = vexlo_test::commandOutput(
      {"openssl", "x509", "-noout", "-text", "-fingerprint", "-sha1", "-in", pem.string()});
  for (const char* expected :
       {"Subject: CN = Vexlo Agent", "Issuer: CN = Vexlo Agent", "Public-Key: (2048 bit)",
        "Signature Algorithm: sha256WithRSAEncryption", "X509v3 Extended Key Usage",
        "TLS Web Server Authentication"}) {
    EXPECT_NE(dump.find(expected), std::string::npos) << expected << "\n" << dump;
  }
  // "sha1 Fingerprint=AA:BB:..." is the thumbprint in upper case with colons.
  const std::string marker = "Fingerprint=";
  ASSERT_NE(dump.find(marker), std::string::npos) << dump;
  std::string fingerprint = dump.substr(dump.find(marker) + marker.size(), 59);
  for (char& c : fingerprint) {
    c = c == ':' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  EXPECT_EQ(fingerprint, thumbprint);

  const auto certificate = parsePem(info.certificatePem);
  int days = 0;
  int seconds = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(certificate.get()),
                           X509_get0_notAfter(certificate.get())),
            1);
  EXPECT_GE(days, 5 * 365);
  EXPECT_LE(days, 5 * 365 + 2);

  const fs::path root = oslayer::state::certStoreDir();
  EXPECT_EQ(fileMode(root), 0700u);
  EXPECT_EQ(fileMode(root / "MY"), 0700u);
  EXPECT_EQ(fileMode(root / "keys"), 0700u);
  EXPECT_EQ(fileMode(root / "keys" / "Quorvane.key"), 0600u);
  for (const auto& entry : fs::directory_iterator(root / "MY")) {
    EXPECT_EQ(fileMode(entry.path()), 0600u) << entry.path();
    EXPECT_NE(readText(entry.path()).find("FriendlyName: Quorvane Certificate\n"),
              std::string::npos);
  }
}

// The forms the console setting takes: the bytes apart by blanks or colons or side by side, in
// either case.
TEST_F(CertificateStoreTest, FindsByThumbprintWrittenAnyWayTheSettingTakes) {
  const std::string thumbprint = store_.createSelfSignedCertificate(kAgentName);
  ASSERT_EQ(thumbprint.size(), 59u);
  std::string colons = thumbprint;
  std::replace(colons.begin(), colons.end(), ' ', ':');
  std::string upper = thumbprint;
  for (char& c : upper) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  std::string contiguous = upper;
  std::erase(contiguous, ' ');
  for (const std::string& id : {thumbprint, colons, upper, contiguous}) {
    EXPECT_EQ(store_.findCertificateById(id).thumbprint, thumbprint) << id;
  }
  EXPECT_TRUE(capture_.contains("Searching for Certificate with id of:" + thumbprint));
  const fs::path store_folder = oslayer::state::certStoreDir() / "MY";
  for (const std::string& absent : {std::string(), std::string(40, 'a'), thumbprint + " 00"}) {
    EXPECT_EQ(expectThrows([&] { store_.findCertificateById(absent); }),
              "Certificate Not Found: no certificate with the thumbprint '" + absent + "' in " +
                  store_folder.string());
  }
}

TEST_F(CertificateStoreTest, FindsTheFirstByNameIssuerAndValidity) {
  place(peerCertificate("vexlo_expired"), "00000000-expired.pem");
  const std::string created = store_.createSelfSignedCertificate(kAgentName);
  store_.createSelfSignedCertificate(kAgentName);

  const CertificateInfo first = store_.findCertificateByName(kAgentName, "", false);
  EXPECT_FALSE(first.timeValid) << "the placed, expired one comes first";
  EXPECT_EQ(first.issuer, "Test Intermediate");
  EXPECT_TRUE(first.privateKeyPem.empty());
  EXPECT_EQ(store_.findCertificateByName(kAgentName, "", true).thumbprint, created);
  EXPECT_EQ(store_.findCertificateByName(kAgentName, kAgentName, false).thumbprint, created);
  EXPECT_EQ(expectThrows([&] { store_.findCertificateByName(kAgentName, "Other", false); }),
            "Certificate Not Found");
  EXPECT_EQ(expectThrows([&] { store_.findCertificateByName("vexlo agent", "", false); }),
            "Certificate Not Found");
}

TEST_F(CertificateStoreTest, DeletesOnlyTheFirstMatch) {
  const std::string thumbprint = store_.createSelfSignedCertificate(kAgentName);
  const std::string other = store_.createSelfSignedCertificate(kAgentName);
  const fs::path folder = oslayer::state::certStoreDir() / "MY";
  place(folder / "00000001.crt", "copy.pem");  // the same certificate twice
  ASSERT_EQ(store_.loadCertificates().size(), 3u);

  store_.deleteCertificate(store_.findCertificateById(thumbprint));
  EXPECT_TRUE(capture_.contains("The certificate has been deleted. Continue. \n"));
  std::vector<CertificateInfo> listed = store_.loadCertificates();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].thumbprint, other);
  EXPECT_EQ(listed[1].thumbprint, thumbprint);

  CertificateInfo absent;
  absent.thumbprint = std::string(59, 'x');
  store_.deleteCertificate(absent);
  EXPECT_EQ(store_.loadCertificates().size(), 2u);
}

TEST_F(CertificateStoreTest, ListsCertificatesWithoutKeysAndSkipsDamagedFiles) {
  place(peerCertificate("leaf"), "placed.pem");
  const fs::path folder = oslayer::state::certStoreDir() / "MY";
  std::ofstream(folder / "damaged.pem") << "-----BEGIN CERTIFICATE-----\nAAAA\n";
  const std::vector<CertificateInfo> listed = store_.loadCertificates();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].commonName, "collector.test");
  EXPECT_EQ(listed[0].issuer, "Test Intermediate");
  EXPECT_TRUE(listed[0].timeValid);
  EXPECT_EQ(listed[0].publicKey, "") << "an elliptic-curve key";
  EXPECT_EQ(listed[0].privateKeyPem, "");
  EXPECT_EQ(listed[0].certificatePem, readText(peerCertificate("leaf")));
  EXPECT_TRUE(capture_.contains("Failed loading Certificate, ignoring it: "));
  EXPECT_TRUE(capture_.contains("Private Key Not Present : common name collector.test"));
}

TEST_F(CertificateStoreTest, GivesAnEmptyContainerAKeyPair) {
  oslayer::certstore::KeyContainerPtr container;
  ASSERT_EQ(oslayer::certstore::KeyContainer::create("Quorvane", container),
            oslayer::ERROR_SUCCESS);
  const std::string thumbprint = store_.createSelfSignedCertificate(kAgentName);
  EXPECT_FALSE(store_.findCertificateById(thumbprint).privateKeyPem.empty());
}

// Store errors name what could not be used and the system's reason.
TEST_F(CertificateStoreTest, NamesTheKeyContainerThatCannotBeMade) {
  // A file where the container folder belongs: the container can be neither opened nor made.
  fs::create_directories(oslayer::state::certStoreDir());
  std::ofstream(oslayer::state::certStoreDir() / "keys") << "in the way";
  const std::string message = expectThrows([&] { store_.createSelfSignedCertificate(kAgentName); });
  const std::string key_file = (oslayer::state::certStoreDir() / "keys" / "Quorvane.key").string();
  EXPECT_TRUE(std::regex_match(message, std::regex("Cannot open the key container " + key_file +
                                                   ": [A-Z][^;\n]+; Cannot create the key "
                                                   "container " + key_file + ": [A-Z][^;\n]+")))
      << message;
}

TEST_F(CertificateStoreTest, ReportsAStoreThatCannotBeOpened) {
  std::ofstream(state_.path() / "certstore") << "in the way";
  for (const auto& operation : std::vector<std::function<void()>>{
           [&] { store_.loadCertificates(); },
           [&] { store_.deleteCertificate({}); },
           [&] { store_.findCertificateById(std::string(59, 'a')); },
       }) {
    const std::string message = expectThrows(operation);
    EXPECT_TRUE(std::regex_match(message,
                                 std::regex("Unable to open certificate store " +
                                            (state_.path() / "certstore" / "MY").string() +
                                            ": [A-Z][^\n]+")))
        << message;
  }
}

TEST(SystemCertificateStore, IsOneStoreForTheProcess) {
  vexlo_test::TempStateRoot state;
  Vexlo::CertificateStore& store = Vexlo::System::instance()->getCertificateStore();
  EXPECT_EQ(&store, &Vexlo::System::instance()->getCertificateStore());
  EXPECT_NE(dynamic_cast<Vexlo::WinCertificateStore*>(&store), nullptr);
  const std::string thumbprint = store.createSelfSignedCertificate(kAgentName);
  EXPECT_EQ(store.findCertificateByName(kAgentName, kAgentName, true).thumbprint, thumbprint);
}

TEST(AddUtcYears, KeepsTheDayAndTimeButLeapDays) {
  using namespace std::chrono;
  const auto at = [](year_month_day date, hours hour) { return sys_days{date} + hour; };
  struct Case {
    system_clock::time_point start;
    int years;
    system_clock::time_point expected;
  };
  const Case cases[] = {
      {at(2023y / June / 15, 10h), 5, at(2028y / June / 15, 10h)},
      {at(2024y / February / 29, 23h), 5, at(2029y / February / 28, 23h)},
      {at(2020y / February / 29, 1h), 4, at(2024y / February / 29, 1h)},
      {at(2026y / December / 31, 0h), 5, at(2031y / December / 31, 0h)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Vexlo::addUtcYears(c.start, c.years), c.expected);
  }
}

}  // namespace
