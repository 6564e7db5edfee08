// vexlo/remote/signature_verifier.h
//
// SignatureVerifier checks the verification code of release metadata: the
// Base64 form of an RSA block (PKCS#1 v1.5, block type 1) around the bare
// 20-byte SHA-1 digest of the verification constant followed by the signed
// text, made with the publisher's private key. No digest algorithm identifier
// is inside the block, so a standard RSA-SHA1 signature does not pass.
//
// Thread: a verifier is made for one check and used by one thread.
#pragma once

#include <string>
#include <string_view>

typedef struct evp_pkey_st EVP_PKEY;

namespace Vexlo {

class SignatureVerifier {
public:
  // Loads the key at once: std::runtime_error "Failed to read key" or "Failed
  // to load public key" when `pem` is no RSA public key in SubjectPublicKeyInfo
  // PEM form.
  explicit SignatureVerifier(std::string pem);
  ~SignatureVerifier();
  SignatureVerifier(const SignatureVerifier&) = delete;
  SignatureVerifier& operator=(const SignatureVerifier&) = delete;

  // (Re)loads the key from the held PEM text; fails as the constructor.
  void loadPublicKey();
  // The data inside the PKCS#1 v1.5 block `input`; std::runtime_error "Failed
  // to verify input:" with the library's text when the block is not one the key
  // made.
  std::string publicDecrypt(std::string_view input) const;

  // SHA-1 of the constant followed by the content, as 20 raw bytes.
  static std::string verificationDigest(std::string_view content, std::string_view constant);
  // Returns when `code` is the verification code of `content`; throws
  // std::runtime_error with the Base64 decoder's text, "Failed to verify
  // input:...", "Invalid Verfication-Code - Incorrect Size:<code>" or
  // "Verification Code does not match - Corrupt or invalid file" otherwise.
  static void verify(const std::string& content, const std::string& code,
                     const SignatureVerifier& verifier, std::string_view constant);

private:
  EVP_PKEY* key_ = nullptr;
  std::string pem_;
};

}  // namespace Vexlo
