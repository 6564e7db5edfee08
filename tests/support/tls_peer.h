// tests/support/tls_peer.h
//
// A TLS server for tests: `openssl s_server` on 127.0.0.1, its port chosen by the system,
// answering every connection until the object goes: as a web server, or as a collector that
// prints what it receives.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "support/child_process.h"
#include "support/temp_state_root.h"

namespace vexlo_test {

class OpenSslServer {
public:
  // Serves `certificate` with `key`, sending the certificates of `chain` after it (none when
  // empty). With `printReceived` it answers nothing and prints what each connection sends, one
  // connection at a time; otherwise it answers HTTP requests. Waits up to 30 seconds for the
  // server to listen; throws std::runtime_error with its output when it does not.
  OpenSslServer(const std::filesystem::path& certificate, const std::filesystem::path& key,
                const std::filesystem::path& chain = {}, bool printReceived = false);

  unsigned short port() const { return port_; }
  // Everything the server printed so far: its own notes and, with `printReceived`, the data.
  std::string output() const;

private:
  TempDir folder_;                        // the server's output
  std::unique_ptr<ChildProcess> server_;  // stopped when the object goes
  unsigned short port_ = 0;
};

}  // namespace vexlo_test
