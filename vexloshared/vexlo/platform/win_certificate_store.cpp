/*
 * Works on the certificates of the personal store: lists them with their PEM texts and private
 * keys, finds one by thumbprint or name, creates a self-signed one and deletes one. Listing,
 * creating and deleting take the mutex first and then hold the store open through a scope object
 * for as long as they need it. The searches take no lock themselves but run over the list that
 * loadCertificates returns. Creation goes from key container to key pair, subject, signed
 * certificate and store entry, each step needing the one before. Store failures are thrown as
 * CertificateStoreException, while a missing private key merely leaves a field empty.
 */
#include "vexlo/platform/win_certificate_store.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "oslayer/version/windows_version.h"
#include "vexlo/foundation/character_boundary.h"
#include "vexlo/foundation/common.h"
#include "vexlo/platform/certificate_text.h"
#include "vexlo/platform/detail/cert_log.h"
#include "vexlo/platform/system.h"

namespace Vexlo {
namespace {

namespace cs = oslayer::certstore;
using detail::certLog;

// One fixed container serves every certificate made here, so later certificates reuse the key pair
// it already holds.
constexpr const char* kKeyContainerName = "Quorvane";
constexpr const char* kFriendlyName = "Quorvane Certificate";
constexpr const char* kServerAuthentication = "1.3.6.1.5.5.7.3.1";
constexpr unsigned kKeyBits = 2048;
constexpr int kValidityYears = 5;
constexpr std::size_t kMaxCommonNameBytes = 255;

// SHA-256 unless the system may be one that cannot check it (major version 5 or lower, or a
// version that cannot be read).
std::string_view signatureAlgorithm() {
  oslayer::version::OsVersionInfo version;
  return oslayer::version::getVersionEx(version) && version.major_version > 5 ? cs::kSha256WithRsa
                                                                              : cs::kSha1WithRsa;
}

struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};

// d2i_X509 advances the pointer it is given, hence the local cursor. It returns null for bytes it
// cannot decode, so the result must be tested before use.
std::unique_ptr<X509, X509Free> parse(const cs::Certificate& certificate) {
  const unsigned char* cursor = certificate.der.data();
  return std::unique_ptr<X509, X509Free>(
      d2i_X509(nullptr, &cursor, static_cast<long>(certificate.der.size())));
}

}  // namespace

// Keeps the store open for one scope and closes it only if this object opened it: inside a scope
// where the store is already open, `opened_` is false and the destructor leaves it alone. It takes
// no lock, so `mutex_` must be held for its whole life.
class WinCertificateStore::Use {
public:
  // isOpen() has to be read before openStore() runs, since afterwards it could no longer tell who
  // opened the store. If openStore() throws, the destructor does not run and nothing is closed.
  explicit Use(WinCertificateStore& store) : store_(store), opened_(!store.isOpen()) {
    store_.openStore();
  }
  ~Use() {
    if (opened_) {
      store_.closeStore();
    }
  }
  // A copy would carry the same `opened_` and close the store a second time.
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

private:
  WinCertificateStore& store_;
  bool opened_;
};

// Gives lower-case pairs split by single spaces: the bytes 0A and FF become "0a ff", and the 20
// bytes of a SHA-1 hash become 59 characters. deleteCertificate compares this exact form, so
// changing it also changes which texts match there.
std::string certificateThumbprint(const cs::Certificate& certificate) {
  const auto hash = cs::sha1Hash(certificate);
  std::string text;
  text.reserve(hash.size() * 3);
  for (const std::uint8_t byte : hash) {
    char pair[4];
    std::snprintf(pair, sizeof pair, "%02x", byte);
    if (!text.empty()) {
      text += ' ';
    }
    text += pair;
  }
  return text;
}

// The system's text of a status without its line end; the number when it has none.
std::string reasonText(cs::Status status) {
  std::string text = systemErrorText(status);
  // "Access denied.\r\n" becomes "Access denied."; a text made only of such characters ends up
  // empty and is replaced by the number, such as "error 5".
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text.empty() ? "error " + std::to_string(status) : text;
}

// "<what> <the store's folder>: <the system's reason>".
std::string storeFailure(const std::string& what, cs::Status status) {
  return what + " " + cs::systemStoreLocation(cs::kPersonalStore).string() + ": " +
         reasonText(status);
}

// "<what> <the container's key file>: <the system's reason>".
std::string keyFailure(const std::string& what, cs::Status status) {
  return what + " " + cs::KeyContainer::location(kKeyContainerName).string() + ": " +
         reasonText(status);
}

std::string certificateCommonName(const cs::Certificate& certificate) {
  std::string name;
  if (cs::simpleDisplayName(certificate, name) != oslayer::ERROR_SUCCESS) {
    return {};
  }
  // The limit counts bytes, and byte 255 may lie inside a multi-byte character, so the cut is
  // taken from characterBoundary instead of being made at 255 outright.
  name.resize(Vexlo::characterBoundary(name, kMaxCommonNameBytes));
  return name;
}

// Goes from the certificate to its key container, exports the key as DER, parses that and writes
// it as PEM. Any step that fails gives an empty text instead of an exception, because a
// certificate without a usable key must not stop loadCertificates from listing the rest.
std::string certificatePrivateKeyPem(const cs::Certificate& certificate,
                                     const std::string& common_name,
                                     const std::string& thumbprint) {
  // A name in a certificate can contain line breaks; escaping them keeps each log entry on one
  // line.
  const std::string names =
      " : common name " + escapeControlCharacters(common_name) + " : thumbprint " + thumbprint;
  cs::KeyContainerPtr container;
  const cs::Status acquired = cs::acquireCertificatePrivateKey(certificate, container);
  if (acquired != oslayer::ERROR_SUCCESS) {
    const std::string message = systemErrorText(acquired);
    if (acquired == oslayer::CRYPT_E_NO_KEY_PROPERTY) {
      VEXLO_LOG(certLog(), trace) << "Private Key Not Present" << names;
    } else {
      VEXLO_LOG(certLog(), trace) << "Unable to retrieve private key : error code " << message
                                  << " :  common name " << escapeControlCharacters(common_name)
                                  << " : thumbprint " << thumbprint;
    }
    VEXLO_LOG(certLog(), debug) << "Certificate does not have private key:" << message
                                << " :  common name " << escapeControlCharacters(common_name)
                                << " : thumbprint " << thumbprint;
    return {};
  }
  VEXLO_LOG(certLog(), trace) << "Certificate has a private key" << names;
  if (container->hasKeyPair() != oslayer::ERROR_SUCCESS) {
    VEXLO_LOG(certLog(), trace) << "The certificate private key cannot be acquired" << names;
    return {};
  }
  std::vector<std::uint8_t> der;
  if (container->exportPrivateKey(der) != oslayer::ERROR_SUCCESS) {
    VEXLO_LOG(certLog(), debug) << "Failed to export HCRYPTKEY privateKey" << names;
    return {};
  }
  // d2i_PrivateKey moves this pointer forward, while der.data() keeps the start for the wipe
  // below.
  const unsigned char* cursor = der.data();
  EVP_PKEY* key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &cursor, static_cast<long>(der.size()));
  // These bytes are the bare private key, so they are wiped as soon as the parse has read them and
  // before the vector releases its memory. OPENSSL_cleanse is used because a plain memset on
  // memory about to be freed may be optimised away.
  OPENSSL_cleanse(der.data(), der.size());
  std::string pem = convertRSAtoPEM(key);  // a null key is logged there
  // EVP_PKEY_free accepts null, so a failed parse needs no branch of its own.
  EVP_PKEY_free(key);
  return pem;
}

// Splits `start` into its UTC day and the time within that day, moves only the year and puts the
// time back. Adding a fixed number of days instead would drift with leap years: 10 March 2024
// 15:30 plus 5 years is 10 March 2029 15:30.
std::chrono::system_clock::time_point addUtcYears(std::chrono::system_clock::time_point start,
                                                  int years) {
  using namespace std::chrono;
  const sys_days day = floor<days>(start);
  year_month_day date{day};
  date += std::chrono::years{years};
  if (!date.ok()) {
    // 29 February 2024 plus 5 years is no real date and becomes 28 February 2029.
    date = date.year() / date.month() / last;  // 29 February in a common year
  }
  return sys_days{date} + (start - day);
}

WinCertificateStore::WinCertificateStore() = default;

WinCertificateStore::~WinCertificateStore() {
  std::lock_guard lock(mutex_);
  closeStore();
}

// Does nothing when the store is already open, which lets the scope object call it
// unconditionally. It takes no lock, so the caller must hold `mutex_`.
void WinCertificateStore::openStore() {
  if (isOpen()) {
    return;
  }
  // The status serves as the condition: success is 0, so the branch is entered for error codes
  // only.
  if (const cs::Status status = cs::openSystemStore(cs::kPersonalStore, store_)) {
    throw CertificateStoreException(storeFailure("Unable to open certificate store", status));
  }
}

// Needs an open store, because it uses `store_` directly; callers create the scope object first. A
// single unreadable entry is logged and left out, whereas a failed enumeration throws. `ignoring`
// is just the beginning of the log line and filters nothing.
std::vector<cs::Certificate> WinCertificateStore::listStore(std::string_view ignoring) {
  std::vector<cs::Certificate> certificates;
  std::vector<cs::UnreadableEntry> unreadable;
  if (const cs::Status status = store_->enumerate(certificates, unreadable)) {
    throw CertificateStoreException(storeFailure("Unable to read certificate store", status));
  }
  for (const cs::UnreadableEntry& entry : unreadable) {
    VEXLO_LOG(certLog(), trace) << ignoring << "Unable to read certificate file " << entry.entry
                                << " : error code " << entry.status;
  }
  return certificates;
}

std::vector<CertificateInfo> WinCertificateStore::loadCertificates() {
  std::lock_guard lock(mutex_);
  VEXLO_LOG(certLog(), trace) << "Enumerating Certificates";
  std::vector<CertificateInfo> result;
  // Declared after the lock, so it is destroyed first: the store is closed again before another
  // thread can get the mutex.
  Use use(*this);
  for (const cs::Certificate& certificate :
       listStore("Failed loading Certificate, ignoring it: ")) {
    CertificateInfo info;
    info.commonName = certificateCommonName(certificate);
    info.thumbprint = certificateThumbprint(certificate);
    // A certificate that does not parse stays in the list with its name and thumbprint; the fields
    // set here keep their initial values.
    if (const auto parsed = parse(certificate)) {
      info.certificatePem = x509ToPem(parsed.get());
      info.publicKey = publicKeyText(parsed.get());
      info.issuer = issuerText(parsed.get());
      info.timeValid = isTimeValid(parsed.get());
    }
    VEXLO_LOG(certLog(), trace) << "Loaded Certificate: CN: "
                                << escapeControlCharacters(info.commonName)
                                << " Thumbprint: " << info.thumbprint;
    // Comes after the name and thumbprint are set, as both go into the log lines about the key.
    info.privateKeyPem = certificatePrivateKeyPem(certificate, info.commonName, info.thumbprint);
    result.push_back(std::move(info));
  }
  return result;
}

// Ignores case, spaces and colons, so "AB:CD 12" equals "abcd12". Other separators, such as
// dashes, count as differences.
bool sameThumbprint(std::string_view a, std::string_view b) {
  const auto digits = [](std::string_view text) {
    std::string kept;
    for (const char c : text) {
      if (c != ' ' && c != ':') {
        // The cast is needed because std::tolower is undefined for negative values, which a plain
        // char can hold.
        kept += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
    }
    return kept;
  };
  return digits(a) == digits(b);
}

CertificateInfo WinCertificateStore::findCertificateById(const std::string& thumbprint) {
  std::string shown = thumbprint;
  // Changes only the copy for the log; the search below compares the text as it was passed in.
  std::replace(shown.begin(), shown.end(), ':', ' ');
  VEXLO_LOG(certLog(), trace) << "Searching for Certificate with id of:" << shown;
  for (CertificateInfo& info : loadCertificates()) {
    if (sameThumbprint(info.thumbprint, thumbprint)) {
      // `info` is a reference into the temporary list, so without std::move the whole record,
      // private key included, would be copied.
      return std::move(info);
    }
  }
  throw CertificateStoreException("Certificate Not Found: no certificate with the thumbprint '" +
                                  escapeControlCharacters(thumbprint) + "' in " +
                                  cs::systemStoreLocation(cs::kPersonalStore).string());
}

// Names and issuers must match exactly, including case. The issuer is compared with the form
// issuerText gives, without a leading "/CN="; an empty one accepts every issuer. When several
// certificates fit, the first in store order is returned.
CertificateInfo WinCertificateStore::findCertificateByName(const std::string& name,
                                                           const std::string& issuer,
                                                           bool requireTimeValid) {
  VEXLO_LOG(certLog(), trace) << "Searching for Certificate with name of:" << name;
  for (CertificateInfo& info : loadCertificates()) {
    if (info.commonName == name && (issuer.empty() || info.issuer == issuer) &&
        (!requireTimeValid || info.timeValid)) {
      return std::move(info);
    }
  }
  throw CertificateStoreException("Certificate Not Found");
}

std::string WinCertificateStore::createSelfSignedCertificate(const std::string& name) {
  // Held for the whole method, so two threads using this object cannot both find the container
  // missing or empty and generate a pair each.
  std::lock_guard lock(mutex_);
  VEXLO_LOG(certLog(), trace) << "Generating Self Signed Certificate called " << name;

  cs::KeyContainerPtr container;
  cs::Status status = cs::KeyContainer::open(kKeyContainerName, container);
  bool generate = false;
  if (status != oslayer::ERROR_SUCCESS) {
    // A container that is not there yet is made; one that is there but cannot be opened is named
    // with both reasons.
    const std::string not_opened =
        status == oslayer::NTE_BAD_KEYSET ? std::string()
                                          : keyFailure("Cannot open the key container", status) +
                                                "; ";
    // Replaces `status`, which is why the text about the failed opening is built beforehand.
    status = cs::KeyContainer::create(kKeyContainerName, container);
    if (status != oslayer::ERROR_SUCCESS) {
      throw CertificateStoreException(not_opened +
                                      keyFailure("Cannot create the key container", status));
    }
    generate = true;
  } else if (container->hasKeyPair() == oslayer::NTE_NO_KEY) {
    generate = true;  // left empty by a generation that failed: the container must get a pair
  }
  // A pair that already exists is kept: earlier certificates refer to the same container, and a
  // new pair would no longer fit them.
  if (generate) {
    if (const cs::Status generated = container->generateKeyPair(kKeyBits)) {
      throw CertificateStoreException(
          keyFailure("Cannot store a new key pair for the certificate in", generated));
    }
  }

  std::vector<std::uint8_t> subject;
  if (cs::encodeX500Name("CN=" + name, subject) != oslayer::ERROR_SUCCESS) {
    throw CertificateStoreException("Unable to determine length to encode self signed subjectname");
  }
  cs::Certificate created;
  status =
      cs::createSelfSignCertificate(subject, *container, signatureAlgorithm(),
                                    addUtcYears(std::chrono::system_clock::now(), kValidityYears),
                                    {kServerAuthentication}, created);
  if (status != oslayer::ERROR_SUCCESS) {
    throw CertificateStoreException("Failed to create self signed certificate : error code " +
                                    std::to_string(status));
  }
  // These go into the store along with the certificate, so they must be set before add(). The
  // container name records where the matching private key is kept.
  created.friendly_name = kFriendlyName;
  created.enhanced_key_usage = {kServerAuthentication};
  created.key_container = kKeyContainerName;

  std::string thumbprint;
  {
    // The store is opened only now, so a failure in the steps above never touches it. The inner
    // scope closes it before the status is checked and an exception possibly thrown.
    Use use(*this);
    thumbprint = certificateThumbprint(created);
    status = store_->add(created);
  }
  // A failure here leaves the key container and its pair in place, and the next call picks them up
  // again.
  if (status != oslayer::ERROR_SUCCESS) {
    throw CertificateStoreException(storeFailure("Cannot add the certificate to the store", status));
  }
  return thumbprint;
}

void WinCertificateStore::deleteCertificate(CertificateInfo info) {
  std::lock_guard lock(mutex_);
  Use use(*this);
  // The loop runs over a separate list of certificates, so removing one from the store does not
  // disturb it.
  for (const cs::Certificate& certificate :
       listStore("Failed reading Certificate, ignoring it: ")) {
    // Only the thumbprint of `info` matters, and unlike in findCertificateById the text must match
    // exactly: "ab cd" is found where "AB:CD" is not. When nothing matches, the method returns
    // without an exception or a log entry.
    if (certificateThumbprint(certificate) != info.thumbprint) {
      continue;
    }
    const cs::Status status = store_->remove(certificate);
    if (status == oslayer::ERROR_SUCCESS) {
      VEXLO_LOG(certLog(), info) << "The certificate has been deleted. Continue. \n";
      return;
    }
    // A failed removal is only logged, so the caller is not told; the loop goes on to any further
    // entry with the same thumbprint.
    VEXLO_LOG(certLog(), error) << "The deletion of the certificate failed. " << status;
  }
}

}  // namespace Vexlo
