// The console's certificate: the one Certificate/WebCertID names in any form the setting takes,
// else the self-signed one, with a WebCertID the user wrote kept as stored.
#include "VexloEventCollector/service/console_certificate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "VexloEventCollector/configuration/registry_layers.h"
#include "VexloEventCollector/configuration/windows_agent_configuration.h"
#include "support/log_capture.h"
#include "support/registry_seed.h"
#include "support/temp_state_root.h"
#include "vexlo/platform/win_certificate_store.h"

namespace {

const std::string kLocal = "SOFTWARE\\Quorvane\\VexloWEC";

// Turns a thumbprint such as "ab cd 12" into "ABCD12", the other spelling a user may store. The
// lambda takes unsigned char because toupper is undefined for negative values.
std::string upperContiguous(std::string thumbprint) {
  std::erase(thumbprint, ' ');
  std::transform(thumbprint.begin(), thumbprint.end(), thumbprint.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return thumbprint;
}

TEST(ConsoleCertificate, ServesTheNamedOneElseTheSelfSignedOneKeepingWhatTheUserWrote) {
  // One stored setting and what must follow from it. A null stored_after means the stored text
  // must remain exactly as it was.
  struct Case {
    const char* name;
    std::string stored;       // WebCertID as stored; "<other>" for the other certificate's id
    bool serves_other;        // the named certificate is served
    const char* warning;      // in the WARNING that names the stored id; none when empty
    const char* stored_after; // "<self>" the self-signed one's thumbprint
  };
  // Only the empty setting is filled in with the self-signed certificate's thumbprint. A value
  // that is wrong or names nothing stays as the user wrote it.
  const Case cases[] = {
      {"names no certificate", std::string(40, 'a'), false, "Certificate Not Found", nullptr},
      {"not a thumbprint (refused)", "my-console-cert", false, "", nullptr},
      {"40 contiguous upper-case digits", "<other>", true, "", nullptr},
      {"empty", "", false, "", "<self>"},
  };
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    vexlo_test::TempStateRoot root;
    Vexlo::WinCertificateStore store;
    const std::string other = store.createSelfSignedCertificate("console.example");
    // The other certificate's id exists only once the store has created it, so the table holds a
    // placeholder that is replaced here.
    const std::string stored =
        test_case.stored == "<other>" ? upperContiguous(other) : test_case.stored;
    vexlo_test::seedRegistry(kLocal, "Network", {{"Destination1Host", "127.0.0.1"}});
    vexlo_test::seedRegistry(kLocal, "Certificate", {{"WebCertID", stored}});
    WindowsAgentConfiguration configuration;
    RegistryLayers layers;
    layers.registerWith(configuration);
    ASSERT_TRUE(configuration.load(0));
    // Capturing starts after the configuration is loaded, so only messages from choosing the
    // certificate count.
    vexlo_test::LogCapture log;

    const Vexlo::CertificateInfo chosen = Vexlo::chooseConsoleCertificate(configuration, store);
    EXPECT_FALSE(chosen.privateKeyPem.empty());
    if (test_case.serves_other) {
      EXPECT_EQ(chosen.thumbprint, other);
    } else {
      EXPECT_EQ(chosen.commonName, "Vexlo Agent");
    }
    // Searching for an empty warning text matches every message. For those cases, any WARNING that
    // names the stored id therefore sets the flag and fails the check below.
    bool warned = false;
    for (const auto& record : log.records()) {
      warned |= record.severity == Vexlo::log::warning &&
                record.message.find("Certificate/WebCertID '" + stored + "'") != std::string::npos &&
                record.message.find(test_case.warning) != std::string::npos;
    }
    EXPECT_EQ(warned, std::string(test_case.warning) != "") << "a WARNING naming " << stored;
    // When the setting was empty, the thumbprint of the served certificate is expected in the
    // registry.
    const std::string expected_after =
        test_case.stored_after == nullptr ? stored : chosen.thumbprint;
    EXPECT_EQ(vexlo_test::storedRegistryText(kLocal, "Certificate", "WebCertID"), expected_after);
  }
}

}  // namespace
