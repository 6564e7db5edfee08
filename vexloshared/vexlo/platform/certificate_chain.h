// vexlo/platform/certificate_chain.h
//
// The pieces of the TLS peer check (CertificateStore::verifyCertificateChain): the conversion of
// an OpenSSL certificate to the platform's, and the words for the platform's chain and policy
// status codes that rejections are logged with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "oslayer/certstore/certstore.h"

struct x509_st;  // X509

namespace Vexlo {

// The platform certificate of the same DER bytes; nothing (after a "Cert" error record) when the
// certificate cannot be encoded or read back.
std::optional<oslayer::certstore::Certificate> toWindowsCertificate(const x509_st* certificate);

// Texts of one status value; a value with several bits set, or an unknown one, is given in hex.
std::string chainErrorStatusText(std::uint32_t status);
std::string chainInfoStatusText(std::uint32_t status);
std::string policyStatusText(std::uint32_t status);

}  // namespace Vexlo
