// VexloEventCollector/service/console_certificate.cpp
#include "VexloEventCollector/service/console_certificate.h"

#include <stdexcept>
#include <string>

#include "vexlo/foundation/log.h"
#include "vexlo/platform/certificate_store.h"
#include "vexlo/settings/agent_settings.h"
#include "vexlo/vocabulary/settings_names.h"

namespace Vexlo {
namespace {

// The self-signed certificate the console serves when none is chosen.
constexpr char kConsoleCertificateName[] = "Vexlo Agent";

}  // namespace

// The steps run in order: the stored ID, then the console's own certificate by name or newly made,
// then a check that the result has a private key. Each step leaves its result in `chosen`, so the
// key check covers whichever way the certificate came.
CertificateInfo chooseConsoleCertificate(AgentSettings& settings, CertificateStore& store) {
  const std::string section(section::kCertificate);
  const std::string key(certificate_key::kWebCertID);
  // Saves right after setting, so that the next start can find the same certificate by its ID
  // instead of going through the fallback again.
  const auto storeId = [&](const std::string& id) {
    settings.setStringLocked(section, key, id);
    settings.save();
  };
  const std::string id = settings.getStringLocked(section, key);
  // A value the user wrote is theirs to mend: only an empty one is filled in.
  const bool user_value = !id.empty() || settings.wasRefusedLocked(section, key);
  CertificateInfo chosen;
  bool found = false;
  if (!id.empty()) {
    try {
      chosen = store.findCertificateById(id);
      // Reached only when the lookup did not throw; a throw leaves `found` false, and the fallback
      // below fills `chosen`.
      found = true;
    } catch (const CertificateStoreException& failure) {
      VEXLO_LOG(log::general(), warning)
          << "Certificate/WebCertID '" << id << "' cannot be used (" << failure.what()
          << "): the Remote Web Console serves the self-signed certificate \""
          << kConsoleCertificateName << "\"; the stored value stays unchanged";
    }
  }
  if (!found) {
    try {
      // Looked up before anything is made, so that restarts reuse one certificate instead of
      // adding another each time. The store reports a missing one by throwing.
      chosen = store.findCertificateByName(kConsoleCertificateName, kConsoleCertificateName, false);
    } catch (const CertificateStoreException&) {
      const std::string created = store.createSelfSignedCertificate(kConsoleCertificateName);
      chosen = store.findCertificateById(created);
      VEXLO_LOG(log::general(), info)
          << "Generated new self signed host certificate with ID: '" << created << "'";
    }
    // With an empty, unrefused WebCertID the thumbprint is stored, and the next start takes the
    // first branch; an unknown ID such as "ab12" skips this.
    if (!user_value) {
      storeId(chosen.thumbprint);
    }
  }
  if (chosen.privateKeyPem.empty()) {
    VEXLO_LOG(log::general(), info)
        << "Private key for Remote Web Console Certificate specified cannot be found. "
           "Generating new self signed certificate.";
    std::string created;
    try {
      created = store.createSelfSignedCertificate(kConsoleCertificateName);
    } catch (const CertificateStoreException& failure) {
      VEXLO_LOG(log::general(), error) << "Certificate creation exception: " << failure.what();
      throw std::runtime_error(
          "Failed to generate new self-signed certificate or insufficent privilege, unable to "
          "start webserver");
    }
    storeId(created);
    // Creation returns only an ID, so the certificate and its key are read back from the store.
    chosen = store.findCertificateById(created);
  }
  return chosen;
}

}  // namespace Vexlo
