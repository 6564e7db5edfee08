// vexlo/platform/certificate_info.h
//
// What the agent knows of one certificate of the machine's personal store, and the exception of
// every certificate-store operation that raises. Plain values: include this, not the store, where
// only the records are needed (pages, settings).
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace Vexlo {

struct CertificateInfo {
  std::string thumbprint;      // SHA-1: 20 lower-case hex pairs separated by single blanks
  std::string commonName;      // the subject's simple display name
  std::string certificatePem;  // the certificate in PEM form
  std::string privateKeyPem;   // PKCS #1 PEM, unencrypted; empty when the key cannot be had
  std::string publicKey;       // publicKeyText()
  std::string issuer;          // issuerText()
  bool timeValid = false;      // isTimeValid()
};

// Whether two thumbprint texts name the same certificate: the same hex digits, whatever their case
// and whether blanks, colons or nothing part the bytes.
bool sameThumbprint(std::string_view a, std::string_view b);

class CertificateStoreException : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

}  // namespace Vexlo
