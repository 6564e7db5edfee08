/*
 * Recovers the content of an RSA block with a public key and compares it with a freshly computed
 * SHA-1 digest. The constructor parses the PEM text into key_, which the object owns and
 * publicDecrypt uses. verify ties the steps together: it decodes the code, recovers the block,
 * checks the size, then computes and compares the digest. Failures leave as std::runtime_error.
 */
#include "vexlo/remote/signature_verifier.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>
#include <stdexcept>

#include "vexlo/foundation/common.h"

namespace Vexlo {
namespace {

// The length of a SHA-1 digest in bytes.
constexpr std::size_t kDigestSize = 20;

std::string lastErrorText() {
  // ERR_error_string_n cuts the text to the buffer and ends it with a null. The rest of the
  // thread's error queue is cleared so that old entries do not show up in a later message.
  char text[256] = {};
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  ERR_clear_error();
  return text;
}

}  // namespace

SignatureVerifier::SignatureVerifier(std::string pem) : pem_(std::move(pem)) { loadPublicKey(); }

SignatureVerifier::~SignatureVerifier() { EVP_PKEY_free(key_); }

void SignatureVerifier::loadPublicKey() {
  // The BIO reads pem_ in place without copying it, so pem_ must stay unchanged until the key is
  // parsed.
  std::unique_ptr<BIO, decltype(&BIO_free)> buffer(
      BIO_new_mem_buf(pem_.data(), static_cast<int>(pem_.size())), &BIO_free);
  if (!buffer) {
    throw std::runtime_error("Failed to read key");
  }
  EVP_PKEY* key = PEM_read_bio_PUBKEY(buffer.get(), nullptr, nullptr, nullptr);
  // PEM_read_bio_PUBKEY accepts other key kinds too, so the RSA type is checked here.
  // EVP_PKEY_free takes a null pointer, which lets both cases share the cleanup.
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    EVP_PKEY_free(key);
    ERR_clear_error();
    throw std::runtime_error("Failed to load public key");
  }
  // The old key is released only once the new one is loaded, so a failed reload leaves key_
  // usable.
  EVP_PKEY_free(key_);
  key_ = key;
}

std::string SignatureVerifier::publicDecrypt(std::string_view input) const {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
      EVP_PKEY_CTX_new(key_, nullptr), &EVP_PKEY_CTX_free);
  // The key size in bytes is the upper bound for recovered data: 256 for a 2048-bit key. The call
  // then sets length to the real count, and the string is cut to it.
  std::string output(static_cast<std::size_t>(EVP_PKEY_get_size(key_)), '\0');
  std::size_t length = output.size();
  // Without a signature digest the recovered data is the block's whole content,
  // as the raw public decryption gives it.
  if (!context || EVP_PKEY_verify_recover_init(context.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) <= 0 ||
      EVP_PKEY_verify_recover(context.get(), reinterpret_cast<unsigned char*>(output.data()),
                              &length, reinterpret_cast<const unsigned char*>(input.data()),
                              input.size()) <= 0) {
    throw std::runtime_error("Failed to verify input:" + lastErrorText());
  }
  output.resize(length);
  return output;
}

std::string SignatureVerifier::verificationDigest(std::string_view content,
                                                  std::string_view constant) {
  std::string data;
  data.reserve(constant.size() + content.size());
  data.append(constant).append(content);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha1(), nullptr) != 1) {
    throw std::runtime_error("Failed to verify input:" + lastErrorText());
  }
  return std::string(reinterpret_cast<const char*>(digest), length);
}

void SignatureVerifier::verify(const std::string& content, const std::string& code,
                               const SignatureVerifier& verifier, std::string_view constant) {
  std::string block;
  try {
    block = base64Decode(code);
  } catch (const Base64Error& error) {
    throw std::runtime_error(error.what());
  }
  const std::string recovered = verifier.publicDecrypt(block);
  // The size is checked before the comparison, which reads kDigestSize bytes from both strings.
  if (recovered.size() != kDigestSize) {
    throw std::runtime_error("Invalid Verfication-Code - Incorrect Size:" + code);
  }
  const std::string expected = verificationDigest(content, constant);
  // CRYPTO_memcmp takes the same time wherever the bytes differ.
  if (CRYPTO_memcmp(recovered.data(), expected.data(), kDigestSize) != 0) {
    throw std::runtime_error("Verification Code does not match - Corrupt or invalid file");
  }
}

}  // namespace Vexlo
