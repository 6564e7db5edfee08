// oslayer/certstore/linux/openssl_handles.h
//
// Owning handles for the OpenSSL objects the certificate store works with, and the parsing of DER
// certificates. Internal to oslayer/certstore/linux.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace oslayer::certstore::detail {

template <typename T, void (*Free)(T*)>
struct OpenSslDeleter {
  void operator()(T* object) const { Free(object); }
};

using X509Ptr = std::unique_ptr<X509, OpenSslDeleter<X509, X509_free>>;
using X509NamePtr = std::unique_ptr<X509_NAME, OpenSslDeleter<X509_NAME, X509_NAME_free>>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, OpenSslDeleter<EVP_PKEY, EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, OpenSslDeleter<BIO, BIO_free_all>>;
using X509StorePtr = std::unique_ptr<X509_STORE, OpenSslDeleter<X509_STORE, X509_STORE_free>>;
using X509StoreCtxPtr =
    std::unique_ptr<X509_STORE_CTX, OpenSslDeleter<X509_STORE_CTX, X509_STORE_CTX_free>>;

// The certificate in `der`, which must be exactly one DER certificate; null otherwise.
X509Ptr parseDer(const std::vector<std::uint8_t>& der);

// The DER encoding of `certificate`; empty when it cannot be encoded.
std::vector<std::uint8_t> toDer(X509* certificate);

}  // namespace oslayer::certstore::detail
