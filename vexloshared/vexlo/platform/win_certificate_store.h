// vexlo/platform/win_certificate_store.h
//
// The certificate store of this machine: the personal store "MY" of the stand-in layer
// (oslayer/certstore), opened for the length of each operation and re-read every time.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "oslayer/certstore/certstore.h"
#include "vexlo/platform/certificate_store.h"

namespace Vexlo {

// Thread: any (see CertificateStore). Owns the platform store handle while an operation runs.
class WinCertificateStore final : public CertificateStore {
public:
  WinCertificateStore();
  ~WinCertificateStore() override;

  std::vector<CertificateInfo> loadCertificates() override;
  std::string createSelfSignedCertificate(const std::string& name) override;
  CertificateInfo findCertificateById(const std::string& thumbprint) override;
  CertificateInfo findCertificateByName(const std::string& name, const std::string& issuer,
                                        bool requireTimeValid) override;
  bool verifyCertificateChain(bool preverified, boost::asio::ssl::verify_context& context,
                              const std::string& host) override;
  void deleteCertificate(CertificateInfo info) override;

private:
  class Use;  // opens the store for one operation when it is closed, and closes it again

  bool isOpen() const { return store_ != nullptr; }
  // Throws CertificateStoreException("Unable to open certificate store" with its folder and why).
  void openStore();
  void closeStore() { store_.reset(); }
  // The open store's certificates; files that hold none are traced after `ignoring`. Throws
  // CertificateStoreException("Unable to read certificate store", folder, why) when it cannot be
  // listed.
  std::vector<oslayer::certstore::Certificate> listStore(std::string_view ignoring);

  oslayer::certstore::SystemStorePtr store_;  // null while closed; guarded by mutex_
};

// The thumbprint text of a platform certificate: its SHA-1 as 20 lower-case hex pairs joined by
// single blanks.
std::string certificateThumbprint(const oslayer::certstore::Certificate& certificate);

// The simple display name of the subject, at most 255 bytes; empty when it has none.
std::string certificateCommonName(const oslayer::certstore::Certificate& certificate);

// The certificate's private key as PKCS #1 PEM, or empty (after trace and debug records naming
// the certificate) when it has no key that can be exported. The text is a secret: never log it.
std::string certificatePrivateKeyPem(const oslayer::certstore::Certificate& certificate,
                                     const std::string& common_name, const std::string& thumbprint);

// `start` with the UTC calendar year increased by `years`, the time of day kept; 29 February
// becomes 28 February in a year that has none.
std::chrono::system_clock::time_point addUtcYears(std::chrono::system_clock::time_point start,
                                                  int years);

}  // namespace Vexlo
