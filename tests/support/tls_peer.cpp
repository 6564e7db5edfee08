#include "support/tls_peer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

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
                             const std::filesystem::path& key, const std::filesystem::path& chain) {
  // -www keeps serving after each connection and never reads standard input.
  std::vector<std::string> argv = {
      "openssl", "s_server",           "-www", "-accept",   "127.0.0.1:0",
      "-cert",   certificate.string(), "-key", key.string()};
  if (!chain.empty()) {
    argv.insert(argv.end(), {"-cert_chain", chain.string()});
  }
  std::vector<char*> args;
  for (std::string& arg : argv) {
    args.push_back(arg.data());
  }
  args.push_back(nullptr);
  const std::filesystem::path output = folder_.path() / "s_server.out";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const int error = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start openssl s_server");
  }
  // The server names its port in the line "ACCEPT 127.0.0.1:<port>".
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  const std::string marker = "ACCEPT 127.0.0.1:";
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string text = readText(output);
    const std::size_t at = text.find(marker);
    if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
      port_ = static_cast<unsigned short>(std::stoul(text.substr(at + marker.size())));
      return;
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("openssl s_server ended: " + text);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string text = readText(output);
  stop();
  throw std::runtime_error("openssl s_server did not listen: " + text);
}

OpenSslServer::~OpenSslServer() { stop(); }

void OpenSslServer::stop() {
  if (pid_ <= 0) {
    return;
  }
  ::kill(pid_, SIGTERM);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

}  // namespace vexlo_test
