#include "support/tls_peer.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vexlo_test {
namespace {

std::string readText(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

OpenSslServer::OpenSslServer(const std::filesystem::path& certificate,
                             const std::filesystem::path& key, const std::filesystem::path& chain,
                             bool printReceived) {
  // -www keeps serving after each connection and never reads standard input. Without it the
  // server prints what it receives and would end at the end of its input, which is therefore
  // held open.
  std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert",
                                   certificate.string(), "-key", key.string()};
  if (!printReceived) {
    argv.push_back("-www");
  }
  if (!chain.empty()) {
    argv.insert(argv.end(), {"-cert_chain", chain.string()});
  }
  const std::filesystem::path output = folder_.path() / "s_server.out";
  server_ = std::make_unique<ChildProcess>(argv, output, printReceived);
  // The server names its port in the line "ACCEPT 127.0.0.1:<port>".
  const std::string marker = "ACCEPT 127.0.0.1:";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string text;
  while (std::chrono::steady_clock::now() < deadline) {
    text = readText(output);
    const std::size_t at = text.find(marker);
    if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
      port_ = static_cast<unsigned short>(std::stoul(text.substr(at + marker.size())));
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("openssl s_server did not listen: " + text);
}

std::string OpenSslServer::output() const {
  return readText(folder_.path() / "s_server.out");
}

}  // namespace vexlo_test
