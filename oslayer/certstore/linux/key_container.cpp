// Key containers: one file per container in keys/, empty until a key pair is generated, then the
// pair as an unencrypted PKCS #8 PEM text. The files are mode 0600 in a 0700 folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "oslayer/certstore/certstore.h"
#include "oslayer/certstore/linux/files.h"
#include "oslayer/certstore/linux/key_file.h"
#include "oslayer/certstore/linux/openssl_handles.h"
#include "oslayer/state/state_dir.h"

namespace oslayer::certstore {
namespace {
namespace fs = std::filesystem;

constexpr std::string_view kKeyFolder = "keys";
constexpr std::size_t kMaxNameBytes = 255;
constexpr std::size_t kMaxKeyFileBytes = 64 * 1024;
constexpr unsigned kMinKeyBits = 1024;
constexpr unsigned kMaxKeyBits = 16384;

// Wipes the text it guards when it goes: it holds key material.
class WipeOnExit {
public:
  explicit WipeOnExit(std::string& text) : text_(text) {}
  ~WipeOnExit() { OPENSSL_cleanse(text_.data(), text_.size()); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
  std::string& text_;
};

bool validName(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes || name.front() == '.') {
    return false;
  }
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f || c == '/' || c == '\\') {
      return false;
    }
  }
  return true;
}

fs::path keyFile(std::string_view name) {
  return state::certStoreDir() / fs::path(kKeyFolder) / (std::string(name) + ".key");
}

Status containerExists(std::string_view name) {
  struct stat info {};
  if (::stat(keyFile(name).c_str(), &info) != 0) {
    return errno == ENOENT ? NTE_BAD_KEYSET : statusFromErrno(errno);
  }
  return S_ISREG(info.st_mode) ? ERROR_SUCCESS : NTE_BAD_DATA;
}

// A key under a pass phrase is no key the store can use: nobody is asked for the phrase (OpenSSL's
// own fallback prompts on the terminal and would hold the agent there, or stop it in the
// background).
int refusePassPhrase(char* /*buffer*/, int /*size*/, int /*writing*/, void* /*context*/) {
  return -1;
}

}  // namespace

namespace detail {

Status loadKeyPair(const std::string& container, EvpPkeyPtr& key) {
  key.reset();
  // The key is a secret: the file and its folder go back to the modes they were made with before
  // it is read, as the settings store does.
  (void)state::narrowToOwner(keyFile(container).parent_path());
  (void)state::narrowToOwner(keyFile(container));
  std::string pem;
  WipeOnExit wipe(pem);
  const Status status = readFile(keyFile(container), kMaxKeyFileBytes, pem);
  if (status == ERROR_FILE_NOT_FOUND) {
    return NTE_BAD_KEYSET;
  }
  if (status != ERROR_SUCCESS) {
    return status;
  }
  if (pem.empty()) {
    return NTE_NO_KEY;
  }
  BioPtr source(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (source == nullptr) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  key.reset(PEM_read_bio_PrivateKey(source.get(), nullptr, refusePassPhrase, nullptr));
  if (key == nullptr || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    key.reset();
    return NTE_BAD_DATA;
  }
  return ERROR_SUCCESS;
}

}  // namespace detail

fs::path KeyContainer::location(std::string_view name) { return keyFile(name); }

Status KeyContainer::open(std::string_view name, std::unique_ptr<KeyContainer>& container) {
  container.reset();
  if (!validName(name)) {
    return ERROR_INVALID_PARAMETER;
  }
  if (const Status status = containerExists(name)) {
    return status;
  }
  container.reset(new KeyContainer(std::string(name)));
  return ERROR_SUCCESS;
}

Status KeyContainer::create(std::string_view name, std::unique_ptr<KeyContainer>& container) {
  container.reset();
  if (!validName(name)) {
    return ERROR_INVALID_PARAMETER;
  }
  fs::path folder;
  if (const Status status = detail::ensureStoreFolder(kKeyFolder, folder)) {
    return status;
  }
  const int fd = ::open(keyFile(name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    return errno == EEXIST ? NTE_EXISTS : statusFromErrno(errno);
  }
  ::close(fd);
  container.reset(new KeyContainer(std::string(name)));
  return ERROR_SUCCESS;
}

Status KeyContainer::hasKeyPair() const {
  detail::EvpPkeyPtr key;
  return detail::loadKeyPair(name_, key);
}

Status KeyContainer::generateKeyPair(unsigned bits) {
  if (bits < kMinKeyBits || bits > kMaxKeyBits) {
    return ERROR_INVALID_PARAMETER;
  }
  if (const Status status = containerExists(name_)) {
    return status;
  }
  detail::EvpPkeyPtr key(EVP_RSA_gen(bits));
  if (key == nullptr) {
    return NTE_FAIL;
  }
  detail::BioPtr sink(BIO_new(BIO_s_secmem()));
  if (sink == nullptr ||
      PEM_write_bio_PrivateKey(sink.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return NTE_FAIL;
  }
  char* data = nullptr;
  const long length = BIO_get_mem_data(sink.get(), &data);
  if (length <= 0 || data == nullptr) {
    return NTE_FAIL;
  }
  std::string pem(data, static_cast<std::size_t>(length));
  WipeOnExit wipe(pem);
  // A private key never follows a link out of the store.
  return detail::replaceFile(keyFile(name_), pem, files::Links::Refuse);
}

Status KeyContainer::exportPrivateKey(std::vector<std::uint8_t>& pkcs1_der) const {
  pkcs1_der.clear();
  detail::EvpPkeyPtr key;
  if (const Status status = detail::loadKeyPair(name_, key)) {
    return status;
  }
  // For an RSA key the type-specific encoding is PKCS #1 RSAPrivateKey.
  unsigned char* buffer = nullptr;
  const int length = i2d_PrivateKey(key.get(), &buffer);
  if (length <= 0) {
    return NTE_FAIL;
  }
  pkcs1_der.assign(buffer, buffer + length);
  OPENSSL_clear_free(buffer, static_cast<std::size_t>(length));
  return ERROR_SUCCESS;
}

Status acquireCertificatePrivateKey(const Certificate& certificate, KeyContainerPtr& container) {
  container.reset();
  if (certificate.key_container.empty()) {
    return CRYPT_E_NO_KEY_PROPERTY;
  }
  KeyContainerPtr opened;
  if (const Status status = KeyContainer::open(certificate.key_container, opened)) {
    return status;
  }
  detail::EvpPkeyPtr key;
  if (const Status status = detail::loadKeyPair(opened->name(), key)) {
    return status;
  }
  const detail::X509Ptr parsed = detail::parseDer(certificate.der);
  if (parsed == nullptr) {
    return CRYPT_E_ASN1_BADTAG;
  }
  if (EVP_PKEY_eq(X509_get0_pubkey(parsed.get()), key.get()) != 1) {
    return NTE_BAD_PUBLIC_KEY;
  }
  container = std::move(opened);
  return ERROR_SUCCESS;
}

}  // namespace oslayer::certstore
