// A console listener for load runs (scripts/bench-console): serves a trivial page on 127.0.0.1 with
// a certificate from the certificate store of $VEXLO_ROOT, prints its port on standard output, and
// runs until standard input closes.
#include <iostream>
#include <string>
#include <thread>

#include "vexlo/platform/win_certificate_store.h"
#include "vexlo/web/reply.h"
#include "vexlo/web/request.h"
#include "vexlo/web/request_handler.h"
#include "vexlo/web/web_server.h"

namespace {

class StatusHandler : public http::server::request_handler {
public:
  void handle_request(const http::server::request& req, http::server::reply& rep) override {
    onRequest(req);
    rep.setContentType("text/plain");
    rep.content = "ok";
  }
  void onRequest(const http::server::request&) override {}
};

}  // namespace

int main() {
  Vexlo::WinCertificateStore store;
  const Vexlo::CertificateInfo certificate =
      store.findCertificateById(store.createSelfSignedCertificate("Vexlo Agent"));
  StatusHandler handler;
  Vexlo::WebServer server("0", handler, 0, "127.0.0.1", "Web");
  server.useCertificate(certificate.certificatePem);
  server.usePrivateKey(certificate.privateKeyPem);
  server.start();
  while (server.boundPort() == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::cout << server.boundPort() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server.stop();
  return 0;
}
