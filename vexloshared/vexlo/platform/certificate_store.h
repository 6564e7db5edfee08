// vexlo/platform/certificate_store.h
//
// The agent's view of the machine's personal certificate store, and the check of a TLS peer's
// certificate. One process-wide instance (Vexlo::System::getCertificateStore) serves the web
// console, STRICT TLS destinations and the agent-manager client.
//
// This is the one header that brings in Asio's SSL verification context; include
// "vexlo/platform/certificate_info.h" where only the records are needed.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/ssl/verify_context.hpp>

#include "vexlo/platform/certificate_info.h"

namespace Vexlo {

// Thread: any. The store operations are serialised by `mutex_`; a find operation holds it only
// while it lists. verifyCertificateChain takes no lock and keeps no state, so TLS connections on
// several threads verify at once.
class CertificateStore {
public:
  CertificateStore() = default;
  virtual ~CertificateStore() = default;
  CertificateStore(const CertificateStore&) = delete;
  CertificateStore& operator=(const CertificateStore&) = delete;

  // Every readable certificate of the store, in the store's order. Throws
  // CertificateStoreException when the store cannot be opened.
  virtual std::vector<CertificateInfo> loadCertificates() = 0;

  // Creates a certificate for "CN=" + name, signed with the key pair of the machine's agent key
  // container (made once, then reused), adds it to the store and returns its thumbprint.
  // Throws CertificateStoreException with the step that failed.
  virtual std::string createSelfSignedCertificate(const std::string& name) = 0;

  // The first certificate whose thumbprint has the hex digits of `thumbprint`, whatever their case
  // and whether blanks, colons or nothing part the bytes. Throws CertificateStoreException
  // ("Certificate Not Found: " and the thumbprint and store searched).
  virtual CertificateInfo findCertificateById(const std::string& thumbprint) = 0;

  // The first certificate named `name`, issued by `issuer` unless that is empty, and time-valid
  // when `requireTimeValid`. Throws CertificateStoreException("Certificate Not Found").
  virtual CertificateInfo findCertificateByName(const std::string& name, const std::string& issuer,
                                                bool requireTimeValid) = 0;

  // The TLS verify callback's decision for the peer of `context` when `host` was expected: the
  // end-entity certificate must name the host, chain to a trusted root for server
  // authentication and pass the SSL policy. `preverified` is not consulted. Never throws; every
  // rejection is logged on "Cert".
  virtual bool verifyCertificateChain(bool preverified, boost::asio::ssl::verify_context& context,
                                      const std::string& host) = 0;

  virtual std::string defaultText() { return {}; }
  virtual bool defaultFlag() { return false; }
  virtual std::u16string defaultWideText() { return {}; }

  // Deletes the first certificate whose thumbprint equals the record's. No match is no error.
  virtual void deleteCertificate(CertificateInfo info) = 0;

protected:
  std::mutex mutex_;  // serialises the operations that touch the platform store
};

}  // namespace Vexlo

// Whether the end-entity certificate of `context` names `host`: an address host against the
// certificate's IP-address entries, any other host against its DNS names (whole, ignoring case,
// no wildcards), else against its last common name. A common name that does not match is logged.
bool match_pattern(boost::asio::ssl::verify_context& context, const std::string& host);
