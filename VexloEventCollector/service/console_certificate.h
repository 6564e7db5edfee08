// VexloEventCollector/service/console_certificate.h
//
// The certificate the web console serves: the one Certificate/WebCertID names, else the agent's
// self-signed "Vexlo Agent" certificate (made when the store has none). A WebCertID that names no
// certificate of the store, or that the load refused, stays stored as the user wrote it (the user
// may still add the certificate or mend the value) and is named in a WARNING with the reason; only
// an empty WebCertID is set to the self-signed certificate's thumbprint.
//
// Thread: the service thread, at the console's start.
#pragma once

#include "vexlo/platform/certificate_info.h"

namespace Vexlo {

class AgentSettings;     // vexlo/settings/agent_settings.h
class CertificateStore;  // vexlo/platform/certificate_store.h

// The console's certificate with its private key. Throws std::runtime_error when no certificate
// with a key can be found or made, CertificateStoreException when the store cannot be read.
CertificateInfo chooseConsoleCertificate(AgentSettings& settings, CertificateStore& store);

}  // namespace Vexlo
