/*
 * Turns OpenSSL certificates and keys into text. The two PEM writers share one helper, which runs
 * a write callback against a memory BIO, copies the bytes out, frees the BIO and logs failures;
 * the other functions read single fields straight from the certificate. What a get0 call returns
 * still belongs to the certificate, while what OpenSSL allocates for the caller is freed here
 * before returning.
 */
#include "vexlo/platform/certificate_text.h"

#include <string_view>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/buffer.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "vexlo/platform/detail/cert_log.h"

namespace Vexlo {
namespace detail {

log::Logger& certLog() {
  static log::Logger logger = log::makeLogger("Cert");
  return logger;
}

}  // namespace detail

namespace {

struct PemMessages {
  std::string_view write_failed;
  std::string_view no_memory;
};

// Writes one object through `write` into a memory buffer and returns the buffer's text. The
// earliest error code of the thread is taken right after the write and after reading the buffer.
template <typename Write>
std::string pemText(BIO* buffer, Write write, const PemMessages& messages) {
  // BIO_new failed in the caller. The thread's error queue is read before it is cleared, because
  // clearing first would drop the reason for that failure.
  if (buffer == nullptr) {
    VEXLO_LOG(detail::certLog(), error) << messages.write_failed << ERR_get_error();
    return {};
  }
  ERR_clear_error();  // the codes read below are this write's
  const int written = write(buffer);
  // ERR_get_error removes the entry it returns, so the second read below gives the next code, or 0
  // when nothing else was queued.
  const unsigned long write_code = ERR_get_error();
  std::string text;
  if (written != 1) {
    VEXLO_LOG(detail::certLog(), error) << messages.write_failed << write_code;
  } else {
    BUF_MEM* memory = nullptr;
    BIO_get_mem_ptr(buffer, &memory);
    const unsigned long read_code = ERR_get_error();
    if (memory != nullptr && memory->data != nullptr && memory->length != 0) {
      // The bytes still belong to the BIO and carry no terminator, so they are copied by length,
      // and before BIO_free releases them.
      text.assign(memory->data, memory->length);
    } else {
      VEXLO_LOG(detail::certLog(), error) << messages.no_memory << read_code;
    }
  }
  BIO_free(buffer);
  return text;
}

}  // namespace

std::string x509ToPem(const x509_st* certificate) {
  return pemText(BIO_new(BIO_s_mem()),
                 [certificate](BIO* buffer) { return PEM_write_bio_X509(buffer, certificate); },
                 {"Failed to convert X509 to PEM: ", "BIO_get_mem_ptr failed, error "});
}

std::string publicKeyText(const x509_st* certificate) {
  const EVP_PKEY* key = X509_get0_pubkey(certificate);
  if (key == nullptr) {
    return {};
  }
  const char* parameter = nullptr;
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
      parameter = OSSL_PKEY_PARAM_RSA_N;
      break;
    case EVP_PKEY_DSA:
      parameter = OSSL_PKEY_PARAM_PUB_KEY;
      break;
    default:
      return {};
  }
  BIGNUM* number = nullptr;
  if (EVP_PKEY_get_bn_param(key, parameter, &number) != 1 || number == nullptr) {
    // Keeps this lookup's errors from showing up in a later ERR_get_error on the same thread.
    ERR_clear_error();
    return {};
  }
  std::string text;
  if (char* hex = BN_bn2hex(number)) {
    text = hex;
    // BN_bn2hex allocates with OpenSSL's allocator, so its result must go back through
    // OPENSSL_free, not free or delete.
    OPENSSL_free(hex);
  }
  BN_free(number);
  return text;
}

std::string issuerText(const x509_st* certificate) {
  char buffer[256];
  const char* line = X509_NAME_oneline(X509_get_issuer_name(certificate), buffer, sizeof buffer);
  std::string text = line != nullptr ? line : "";
  stripLeadingCn(text);
  return text;
}

void stripLeadingCn(std::string& text) {
  // Only the start counts: "/CN=Alpha" becomes "Alpha", but "/C=US/CN=Alpha" stays whole.
  if (text.starts_with("/CN=")) {
    text.erase(0, 4);
  }
}

bool isTimeValid(const x509_st* certificate) {
  // X509_cmp_current_time returns 0 for a time it cannot interpret, which fails either strict
  // comparison, so such a certificate counts as not valid.
  return X509_cmp_current_time(X509_get0_notBefore(certificate)) < 0 &&
         X509_cmp_current_time(X509_get0_notAfter(certificate)) > 0;
}

}  // namespace Vexlo

std::string convertRSAtoPEM(const evp_pkey_st* key) {
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    VEXLO_LOG(Vexlo::detail::certLog(), error) << "convertRSAtoPEM : provided RSA is invalid";
    return {};
  }
  // Secure memory: the buffer is wiped when freed.
  return Vexlo::pemText(BIO_new(BIO_s_secmem()),
                        [key](BIO* buffer) {
                          // The traditional writer is what gives the PKCS #1 form;
                          // PEM_write_bio_PrivateKey would write PKCS #8 ("BEGIN PRIVATE KEY").
                          // The null cipher leaves the text unencrypted.
                          return PEM_write_bio_PrivateKey_traditional(buffer, key, nullptr, nullptr,
                                                                      0, nullptr, nullptr);
                        },
                        {"convertRSAtoPEM : Failed to convert RSA* to PEM: ",
                         "convertRSAtoPEM : BIO_get_mem_ptr failed, error "});
}
