// The personal store, key containers and self-signed certificates, run in a fresh state root.
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <memory>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ui.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "oslayer/certstore/certstore.h"
#include "oslayer/state/state_dir.h"
#include "support/temp_state_root.h"

namespace {

namespace cs = oslayer::certstore;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr parse(const std::vector<std::uint8_t>& der) {
  const unsigned char* cursor = der.data();
  return X509Ptr(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
}

unsigned fileMode(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

// A container named `name` with a fresh key pair, and a certificate for it.
cs::Certificate makeSelfSigned(const std::string& name, const std::string& subject) {
  cs::KeyContainerPtr container;
  if (cs::KeyContainer::open(name, container) != oslayer::ERROR_SUCCESS) {
    EXPECT_EQ(cs::KeyContainer::create(name, container), oslayer::ERROR_SUCCESS);
    EXPECT_EQ(container->generateKeyPair(2048), oslayer::ERROR_SUCCESS);
  }
  std::vector<std::uint8_t> encoded;
  EXPECT_EQ(cs::encodeX500Name(subject, encoded), oslayer::ERROR_SUCCESS);
  cs::Certificate certificate;
  EXPECT_EQ(cs::createSelfSignCertificate(encoded, *container, cs::kSha256WithRsa,
                                          std::chrono::system_clock::now() + 24h,
                                          {"1.3.6.1.5.5.7.3.1"}, certificate),
            oslayer::ERROR_SUCCESS);
  certificate.key_container = name;
  return certificate;
}

TEST(KeyContainer, IsCreatedOnceAndKeepsItsKeyPair) {
  vexlo_test::TempStateRoot state;
  cs::KeyContainerPtr container;
  EXPECT_EQ(cs::KeyContainer::open("Quorvane", container), oslayer::NTE_BAD_KEYSET);
  ASSERT_EQ(cs::KeyContainer::create("Quorvane", container), oslayer::ERROR_SUCCESS);
  EXPECT_EQ(container->hasKeyPair(), oslayer::NTE_NO_KEY);
  std::vector<std::uint8_t> exported;
  EXPECT_EQ(container->exportPrivateKey(exported), oslayer::NTE_NO_KEY);
  ASSERT_EQ(container->generateKeyPair(2048), oslayer::ERROR_SUCCESS);

  cs::KeyContainerPtr again;
  EXPECT_EQ(cs::KeyContainer::create("Quorvane", again), oslayer::NTE_EXISTS);
  ASSERT_EQ(cs::KeyContainer::open("Quorvane", again), oslayer::ERROR_SUCCESS);
  EXPECT_EQ(again->hasKeyPair(), oslayer::ERROR_SUCCESS);
  ASSERT_EQ(again->exportPrivateKey(exported), oslayer::ERROR_SUCCESS);
  const unsigned char* cursor = exported.data();
  EVP_PKEY* key =
      d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &cursor, static_cast<long>(exported.size()));
  ASSERT_NE(key, nullptr) << "PKCS #1 RSAPrivateKey";
  EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
  EVP_PKEY_free(key);

  const fs::path folder = oslayer::state::certStoreDir();
  EXPECT_EQ(fileMode(folder), 0700u);
  EXPECT_EQ(fileMode(folder / "keys"), 0700u);
  EXPECT_EQ(fileMode(folder / "keys" / "Quorvane.key"), 0600u);
}

// An administrator's copy or chmod may leave the key file readable by every local account: using
// the key narrows it, and its folder, back to the owner, as they were made.
TEST(KeyContainer, AKeyOthersCanReadIsNarrowedToItsOwnerWhenUsed) {
  vexlo_test::TempStateRoot state;
  cs::KeyContainerPtr container;
  ASSERT_EQ(cs::KeyContainer::create("Quorvane", container), oslayer::ERROR_SUCCESS);
  ASSERT_EQ(container->generateKeyPair(2048), oslayer::ERROR_SUCCESS);
  const fs::path folder = oslayer::state::certStoreDir() / "keys";
  const fs::path file = folder / "Quorvane.key";
  fs::permissions(file, fs::perms(0644));
  fs::permissions(folder, fs::perms(0755));

  cs::KeyContainerPtr again;
  ASSERT_EQ(cs::KeyContainer::open("Quorvane", again), oslayer::ERROR_SUCCESS);
  EXPECT_EQ(again->hasKeyPair(), oslayer::ERROR_SUCCESS);
  EXPECT_EQ(fileMode(file), 0600u);
  EXPECT_EQ(fileMode(folder), 0700u);
}

TEST(KeyContainer, RefusesNamesThatAreNotOneFileName) {
  vexlo_test::TempStateRoot state;
  for (const std::string& name : std::vector<std::string>{"", "a/b", "a\\b", ".hidden", "..",
                                                          "line\nbreak", std::string(256, 'k')}) {
    SCOPED_TRACE(name);
    cs::KeyContainerPtr container;
    EXPECT_EQ(cs::KeyContainer::create(name, container), oslayer::ERROR_INVALID_PARAMETER);
    EXPECT_EQ(cs::KeyContainer::open(name, container), oslayer::ERROR_INVALID_PARAMETER);
  }
}

TEST(KeyContainer, DamagedKeyFileIsBadDataNotAKey) {
  vexlo_test::TempStateRoot state;
  cs::KeyContainerPtr container;
  ASSERT_EQ(cs::KeyContainer::create("Broken", container), oslayer::ERROR_SUCCESS);
  std::ofstream(oslayer::state::certStoreDir() / "keys" / "Broken.key")
      << "-----BEGIN PRIVATE KEY-----\nnot base64\n-----END PRIVATE KEY-----\n";
  EXPECT_EQ(container->hasKeyPair(), oslayer::NTE_BAD_DATA);
}

// Stands in for the person at the terminal while it lives: every pass phrase OpenSSL asks for is
// counted and answered.
class PassPhraseTyped {
public:
  explicit PassPhraseTyped(std::string phrase) : method_(UI_create_method("typed")) {
    phrase_ = std::move(phrase);
    asked_ = 0;
    UI_method_set_reader(method_, [](UI* ui, UI_STRING* prompt) {
      ++asked_;
      return UI_set_result(ui, prompt, phrase_.c_str()) == 0 ? 1 : 0;
    });
    UI_set_default_method(method_);
  }
  ~PassPhraseTyped() {
    UI_set_default_method(UI_OpenSSL());
    UI_destroy_method(method_);
  }
  PassPhraseTyped(const PassPhraseTyped&) = delete;
  PassPhraseTyped& operator=(const PassPhraseTyped&) = delete;
  int asked() const { return asked_; }

private:
  static inline std::string phrase_;
  static inline int asked_ = 0;
  UI_METHOD* method_;
};

TEST(KeyContainer, KeyUnderAPassPhraseIsRefusedWithoutAsking) {
  struct Case {
    const char* name;
    bool pkcs8;
  };
  for (const Case& c : {Case{"EncryptedPkcs8", true}, Case{"EncryptedTraditional", false}}) {
    SCOPED_TRACE(c.name);
    vexlo_test::TempStateRoot state;
    cs::KeyContainerPtr container;
    ASSERT_EQ(cs::KeyContainer::create("Placed", container), oslayer::ERROR_SUCCESS);
    EVP_PKEY* key = EVP_RSA_gen(2048);
    ASSERT_NE(key, nullptr);
    BIO* text = BIO_new(BIO_s_mem());
    static const char kPhrase[] = "correct horse";
    const int written =
        c.pkcs8 ? PEM_write_bio_PKCS8PrivateKey(text, key, EVP_aes_256_cbc(), nullptr, 0,
                                                nullptr, const_cast<char*>(kPhrase))
                : PEM_write_bio_PrivateKey_traditional(text, key, EVP_aes_128_cbc(), nullptr, 0,
                                                       nullptr, const_cast<char*>(kPhrase));
    EVP_PKEY_free(key);
    ASSERT_EQ(written, 1);
    char* data = nullptr;
    const long length = BIO_get_mem_data(text, &data);
    std::ofstream(oslayer::state::certStoreDir() / "keys" / "Placed.key")
        << std::string(data, static_cast<std::size_t>(length));
    BIO_free(text);

    PassPhraseTyped typed(kPhrase);
    EXPECT_EQ(container->hasKeyPair(), oslayer::NTE_BAD_DATA);
    std::vector<std::uint8_t> exported;
    EXPECT_EQ(container->exportPrivateKey(exported), oslayer::NTE_BAD_DATA);
    EXPECT_EQ(typed.asked(), 0) << "the agent waited at the terminal for a pass phrase";
  }
}

TEST(X500Name, EncodesThePlatformsTextForms) {
  struct Case {
    const char* text;
    cs::Status status;
    const char* one_line;  // X509_NAME_oneline of the result
  };
  const Case cases[] = {
      {"CN=Vexlo Agent", oslayer::ERROR_SUCCESS, "/CN=Vexlo Agent"},
      {"cn = Vexlo Agent , O=Example; C=DE", oslayer::ERROR_SUCCESS,
       "/CN=Vexlo Agent/O=Example/C=DE"},
      {"CN=\"Agent, \"\"One\"\"\"", oslayer::ERROR_SUCCESS, "/CN=Agent, \"One\""},
      {"CN=a+OU=b", oslayer::ERROR_SUCCESS, "/CN=a+OU=b"},
      {"OID.2.5.4.3=Dotted", oslayer::ERROR_SUCCESS, "/CN=Dotted"},
      {"CN=Agent, ", oslayer::CRYPT_E_INVALID_X500_STRING, nullptr},
      {"Vexlo Agent", oslayer::CRYPT_E_INVALID_X500_STRING, nullptr},
      {"XX=unknown", oslayer::CRYPT_E_INVALID_X500_STRING, nullptr},
      {"CN=\"open", oslayer::CRYPT_E_INVALID_X500_STRING, nullptr},
      {"C=Germany", oslayer::CRYPT_E_INVALID_X500_STRING, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::uint8_t> der;
    ASSERT_EQ(cs::encodeX500Name(c.text, der), c.status);
    if (c.one_line == nullptr) {
      continue;
    }
    const unsigned char* cursor = der.data();
    X509_NAME* name = d2i_X509_NAME(nullptr, &cursor, static_cast<long>(der.size()));
    ASSERT_NE(name, nullptr);
    char text[256];
    EXPECT_STREQ(X509_NAME_oneline(name, text, sizeof text), c.one_line);
    X509_NAME_free(name);
  }
}

TEST(SelfSignCertificate, IsSignedWithTheContainersKey) {
  vexlo_test::TempStateRoot state;
  cs::Certificate certificate = makeSelfSigned("Quorvane", "CN=Vexlo Agent");
  const X509Ptr parsed = parse(certificate.der);
  ASSERT_NE(parsed, nullptr);
  EXPECT_EQ(X509_get_signature_nid(parsed.get()), NID_sha256WithRSAEncryption);
  EXPECT_EQ(X509_verify(parsed.get(), X509_get0_pubkey(parsed.get())), 1);
  EXPECT_EQ(X509_get_extended_key_usage(parsed.get()), static_cast<std::uint32_t>(XKU_SSL_SERVER));
  EXPECT_EQ(X509_cmp_current_time(X509_get0_notBefore(parsed.get())), -1);
  std::string name;
  ASSERT_EQ(cs::simpleDisplayName(certificate, name), oslayer::ERROR_SUCCESS);
  EXPECT_EQ(name, "Vexlo Agent");

  cs::KeyContainerPtr key;
  EXPECT_EQ(cs::acquireCertificatePrivateKey(certificate, key), oslayer::ERROR_SUCCESS);
  EXPECT_EQ(key->name(), "Quorvane");
  cs::Certificate other_key = makeSelfSigned("Other", "CN=Other");
  other_key.key_container = "Quorvane";
  EXPECT_EQ(cs::acquireCertificatePrivateKey(other_key, key), oslayer::NTE_BAD_PUBLIC_KEY);
  other_key.key_container.clear();
  EXPECT_EQ(cs::acquireCertificatePrivateKey(other_key, key), oslayer::CRYPT_E_NO_KEY_PROPERTY);
  other_key.key_container = "Gone";
  EXPECT_EQ(cs::acquireCertificatePrivateKey(other_key, key), oslayer::NTE_BAD_KEYSET);
}

TEST(SelfSignCertificate, RefusesWhatItCannotSign) {
  vexlo_test::TempStateRoot state;
  cs::KeyContainerPtr empty;
  ASSERT_EQ(cs::KeyContainer::create("Empty", empty), oslayer::ERROR_SUCCESS);
  std::vector<std::uint8_t> subject;
  ASSERT_EQ(cs::encodeX500Name("CN=x", subject), oslayer::ERROR_SUCCESS);
  const auto tomorrow = std::chrono::system_clock::now() + 24h;
  cs::Certificate certificate;
  EXPECT_EQ(
      cs::createSelfSignCertificate(subject, *empty, cs::kSha256WithRsa, tomorrow, {}, certificate),
      oslayer::NTE_NO_KEY);
  ASSERT_EQ(empty->generateKeyPair(1024), oslayer::ERROR_SUCCESS);
  EXPECT_EQ(cs::createSelfSignCertificate(subject, *empty, "1.2.840.10045.4.3.2", tomorrow, {},
                                          certificate),
            oslayer::NTE_BAD_ALGID);
  EXPECT_EQ(cs::createSelfSignCertificate(subject, *empty, cs::kSha256WithRsa,
                                          std::chrono::system_clock::now() - 1h, {}, certificate),
            oslayer::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(
      cs::createSelfSignCertificate(subject, *empty, cs::kSha1WithRsa, tomorrow, {}, certificate),
      oslayer::ERROR_SUCCESS);
  EXPECT_EQ(X509_get_signature_nid(parse(certificate.der).get()), NID_sha1WithRSAEncryption);
}

TEST(SystemStore, KeepsCertificatesWithPropertiesInTheOrderAdded) {
  vexlo_test::TempStateRoot state;
  cs::SystemStorePtr store;
  ASSERT_EQ(cs::openSystemStore("my", store), oslayer::ERROR_SUCCESS) << "store names ignore case";
  cs::Certificate first = makeSelfSigned("Quorvane", "CN=Zulu");
  first.friendly_name = "Quorvane Certificate";
  first.enhanced_key_usage = {"1.3.6.1.5.5.7.3.1"};
  cs::Certificate second = makeSelfSigned("Quorvane", "CN=Alpha");
  ASSERT_EQ(store->add(first), oslayer::ERROR_SUCCESS);
  ASSERT_EQ(store->add(second), oslayer::ERROR_SUCCESS);

  std::vector<cs::Certificate> listed;
  std::vector<cs::UnreadableEntry> unreadable;
  ASSERT_EQ(store->enumerate(listed, unreadable), oslayer::ERROR_SUCCESS);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_TRUE(unreadable.empty());
  EXPECT_EQ(listed[0].der, first.der);
  EXPECT_EQ(listed[0].friendly_name, "Quorvane Certificate");
  EXPECT_EQ(listed[0].enhanced_key_usage, first.enhanced_key_usage);
  EXPECT_EQ(listed[0].key_container, "Quorvane");
  EXPECT_EQ(listed[1].der, second.der);

  // Adding the same certificate again replaces it where it stands.
  first.friendly_name = "Renamed";
  ASSERT_EQ(store->add(first), oslayer::ERROR_SUCCESS);
  ASSERT_EQ(store->enumerate(listed, unreadable), oslayer::ERROR_SUCCESS);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].friendly_name, "Renamed");

  const fs::path folder = oslayer::state::certStoreDir() / "MY";
  EXPECT_EQ(fileMode(folder), 0700u);
  EXPECT_EQ(fileMode(folder / listed[0].entry), 0600u);
  EXPECT_EQ(fileMode(folder / listed[1].entry), 0600u);
}

TEST(SystemStore, RemovesOnlyTheEntryGiven) {
  vexlo_test::TempStateRoot state;
  cs::SystemStorePtr store;
  ASSERT_EQ(cs::openSystemStore(cs::kPersonalStore, store), oslayer::ERROR_SUCCESS);
  cs::Certificate first = makeSelfSigned("Quorvane", "CN=One");
  cs::Certificate second = makeSelfSigned("Quorvane", "CN=Two");
  ASSERT_EQ(store->add(first), oslayer::ERROR_SUCCESS);
  ASSERT_EQ(store->add(second), oslayer::ERROR_SUCCESS);

  ASSERT_EQ(store->remove(first), oslayer::ERROR_SUCCESS);
  EXPECT_EQ(store->remove(first), oslayer::CRYPT_E_NOT_FOUND);
  cs::Certificate impostor = second;
  impostor.der = first.der;
  EXPECT_EQ(store->remove(impostor), oslayer::CRYPT_E_NOT_FOUND)
      << "the entry holds another certificate";

  std::vector<cs::Certificate> listed;
  std::vector<cs::UnreadableEntry> unreadable;
  ASSERT_EQ(store->enumerate(listed, unreadable), oslayer::ERROR_SUCCESS);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].der, second.der);
  cs::KeyContainerPtr container;
  EXPECT_EQ(cs::KeyContainer::open("Quorvane", container), oslayer::ERROR_SUCCESS)
      << "removing a certificate keeps its key";
}

TEST(SystemStore, ListsDamagedFilesApartAndReadsPlacedOnes) {
  vexlo_test::TempStateRoot state;
  cs::SystemStorePtr store;
  ASSERT_EQ(cs::openSystemStore(cs::kPersonalStore, store), oslayer::ERROR_SUCCESS);
  cs::Certificate placed = makeSelfSigned("Quorvane", "CN=Placed");
  const fs::path folder = oslayer::state::certStoreDir() / "MY";
  std::ofstream(folder / "placed.der", std::ios::binary)
      .write(reinterpret_cast<const char*>(placed.der.data()),
             static_cast<std::streamsize>(placed.der.size()));
  std::ofstream(folder / "broken.pem") << "-----BEGIN CERTIFICATE-----\nAAAA\n";
  std::ofstream(folder / "huge.pem") << std::string(2 * 1024 * 1024, 'x');
  std::ofstream(folder / ".hidden") << "ignored";

  std::vector<cs::Certificate> listed;
  std::vector<cs::UnreadableEntry> unreadable;
  ASSERT_EQ(store->enumerate(listed, unreadable), oslayer::ERROR_SUCCESS);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].der, placed.der);
  EXPECT_EQ(listed[0].entry, "placed.der");
  EXPECT_TRUE(listed[0].key_container.empty());
  ASSERT_EQ(unreadable.size(), 2u);
  EXPECT_EQ(unreadable[0].entry, "broken.pem");
  EXPECT_EQ(unreadable[0].status, oslayer::CRYPT_E_ASN1_BADTAG);
  EXPECT_EQ(unreadable[1].entry, "huge.pem");
  EXPECT_EQ(unreadable[1].status, oslayer::NTE_BAD_DATA);
}

TEST(SystemStore, ReadsThePropertiesOfAnEntryWrittenByHand) {
  vexlo_test::TempStateRoot state;
  cs::SystemStorePtr store;
  ASSERT_EQ(cs::openSystemStore(cs::kPersonalStore, store), oslayer::ERROR_SUCCESS);
  cs::Certificate certificate = makeSelfSigned("Own", "CN=agent.example.org");
  ASSERT_EQ(store->add(certificate), oslayer::ERROR_SUCCESS);
  const fs::path folder = oslayer::state::certStoreDir() / "MY";
  std::ifstream written(folder / certificate.entry);
  const std::string pem((std::istreambuf_iterator<char>(written)),
                        std::istreambuf_iterator<char>());
  fs::remove(folder / certificate.entry);

  // As editors save it: with Windows line ends, with a UTF-8 byte order mark, or both.
  struct Case {
    const char* name;
    std::string header;
  };
  const Case cases[] = {
      {"LineFeeds", "KeyContainer: Own\nFriendlyName: Own\n"},
      {"CarriageReturns", "KeyContainer: Own\r\nFriendlyName: Own\r\n"},
      {"ByteOrderMark", "\xEF\xBB\xBF" "KeyContainer: Own\nFriendlyName: Own\n"},
      {"ByteOrderMarkAndCarriageReturns",
       "\xEF\xBB\xBF" "KeyContainer: Own\r\nFriendlyName: Own\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(folder / "own.crt", std::ios::binary | std::ios::trunc)
        << c.header << pem.substr(pem.find("-----BEGIN"));
    std::vector<cs::Certificate> listed;
    std::vector<cs::UnreadableEntry> unreadable;
    ASSERT_EQ(store->enumerate(listed, unreadable), oslayer::ERROR_SUCCESS);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].der, certificate.der);
    EXPECT_EQ(listed[0].friendly_name, "Own");
    EXPECT_EQ(listed[0].key_container, "Own");
    cs::KeyContainerPtr key;
    EXPECT_EQ(cs::acquireCertificatePrivateKey(listed[0], key), oslayer::ERROR_SUCCESS);
  }
}

TEST(SystemStore, RefusesPropertiesThatWouldBreakTheEntry) {
  vexlo_test::TempStateRoot state;
  cs::SystemStorePtr store;
  ASSERT_EQ(cs::openSystemStore(cs::kPersonalStore, store), oslayer::ERROR_SUCCESS);
  cs::Certificate certificate = makeSelfSigned("Quorvane", "CN=Lines");
  certificate.friendly_name = "two\nKeyContainer: Other";
  EXPECT_EQ(store->add(certificate), oslayer::ERROR_INVALID_PARAMETER);
  certificate.friendly_name.clear();
  certificate.der.pop_back();
  EXPECT_EQ(store->add(certificate), oslayer::ERROR_INVALID_PARAMETER);
  cs::SystemStorePtr other;
  EXPECT_EQ(cs::openSystemStore("CA", other), oslayer::ERROR_INVALID_PARAMETER);
}

TEST(Certificate, WrapsOnlyOneWholeDerCertificate) {
  vexlo_test::TempStateRoot state;
  const cs::Certificate made = makeSelfSigned("Quorvane", "CN=Whole");
  cs::Certificate wrapped;
  EXPECT_EQ(cs::createCertificate(made.der.data(), made.der.size(), wrapped),
            oslayer::ERROR_SUCCESS);
  EXPECT_EQ(wrapped.der, made.der);
  std::vector<std::uint8_t> trailing = made.der;
  trailing.push_back(0);
  EXPECT_EQ(cs::createCertificate(trailing.data(), trailing.size(), wrapped),
            oslayer::CRYPT_E_ASN1_BADTAG);
  EXPECT_EQ(cs::createCertificate(made.der.data(), made.der.size() - 1, wrapped),
            oslayer::CRYPT_E_ASN1_BADTAG);
  EXPECT_EQ(cs::createCertificate(nullptr, 0, wrapped), oslayer::CRYPT_E_ASN1_BADTAG);
}

}  // namespace
