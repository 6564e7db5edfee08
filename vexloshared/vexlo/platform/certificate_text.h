// vexlo/platform/certificate_text.h
//
// Texts of OpenSSL key and certificate objects for the certificate records. The objects stay the
// caller's; nothing here keeps state or throws. Failures give an empty text (or false) and are
// logged on "Cert".
#pragma once

#include <string>

struct evp_pkey_st;  // EVP_PKEY
struct x509_st;      // X509

// The RSA private key as unencrypted PKCS #1 PEM ("BEGIN RSA PRIVATE KEY"); empty for a null or
// non-RSA key. The text is a secret: never log it.
std::string convertRSAtoPEM(const evp_pkey_st* key);

namespace Vexlo {

std::string x509ToPem(const x509_st* certificate);

// The RSA modulus or DSA public value in upper-case hex (as OpenSSL prints big numbers); empty
// for other key types.
std::string publicKeyText(const x509_st* certificate);

// OpenSSL's one-line issuer name (at most 255 characters) without a leading "/CN=".
std::string issuerText(const x509_st* certificate);

// Removes the first four characters when they are exactly "/CN=".
void stripLeadingCn(std::string& text);

// Whether notBefore lies before now and notAfter after it.
bool isTimeValid(const x509_st* certificate);

}  // namespace Vexlo
