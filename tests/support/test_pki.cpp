#include "support/test_pki.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace vexlo_test {
namespace fs = std::filesystem;
namespace {

void writeText(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::trunc);
  out << text;
  if (!out) {
    throw std::runtime_error("cannot write " + file.string());
  }
}

std::string readText(const fs::path& file) {
  std::ifstream in(file);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

int runProgram(const std::vector<std::string>& argv, const fs::path& log) {
  std::vector<char*> args;
  for (const std::string& arg : argv) {
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  const int error = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    return -1;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return -1;
    }
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TestPki::TestPki(fs::path folder) : folder_(std::move(folder)), log_(folder_ / "openssl.log") {}

fs::path TestPki::certificate(const std::string& name) const { return folder_ / (name + ".pem"); }
fs::path TestPki::key(const std::string& name) const { return folder_ / (name + ".key"); }

void TestPki::run(const std::vector<std::string>& argv) {
  fs::remove(log_);
  if (runProgram(argv, log_) != 0) {
    throw std::runtime_error(argv[0] + " " + argv[1] + " failed: " + readText(log_));
  }
}

fs::path TestPki::authorityConfig(const std::string& name) {
  const fs::path records = folder_ / (name + ".ca");
  const fs::path config = records / "ca.cnf";
  if (fs::exists(config)) {
    return config;
  }
  fs::create_directories(records / "issued");
  writeText(records / "index.txt", "");
  writeText(records / "serial", "1000\n");
  writeText(config,
            "[ ca ]\ndefault_ca = authority\n[ authority ]\n"
            "database = " +
                (records / "index.txt").string() + "\n" +
                "new_certs_dir = " + (records / "issued").string() + "\n" +
                "serial = " + (records / "serial").string() + "\n" +
                "default_md = sha256\npolicy = any\nunique_subject = no\n"
                "default_crl_days = 30\n[ any ]\ncommonName = supplied\n");
  return config;
}

fs::path TestPki::writeExtensions(const std::string& name, const std::string& lines) {
  const fs::path file = folder_ / (name + ".ext");
  writeText(file, "[ ext ]\n" + lines);
  return file;
}

fs::path TestPki::issue(const std::string& name, const std::string& common_name,
                        const std::string& issuer, const Validity& validity,
                        const std::string& extensions) {
  const fs::path request = folder_ / (name + ".csr");
  run({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
       "-keyout", key(name).string(), "-out", request.string(), "-subj", "/CN=" + common_name});
  std::vector<std::string> argv = {"openssl", "ca", "-batch", "-notext"};
  if (issuer.empty()) {
    argv.insert(argv.end(), {"-selfsign", "-config", authorityConfig(name).string(), "-keyfile",
                             key(name).string()});
  } else {
    argv.insert(argv.end(), {"-config", authorityConfig(issuer).string(), "-cert",
                             certificate(issuer).string(), "-keyfile", key(issuer).string()});
  }
  argv.insert(argv.end(), {"-in", request.string(), "-out", certificate(name).string(),
                           "-startdate", validity.start, "-enddate", validity.end, "-extfile",
                           writeExtensions(name, extensions).string(), "-extensions", "ext"});
  run(argv);
  return certificate(name);
}

fs::path TestPki::makeRoot(const std::string& name, const std::string& common_name) {
  run({"openssl",
       "req",
       "-x509",
       "-newkey",
       "ec",
       "-pkeyopt",
       "ec_paramgen_curve:P-256",
       "-nodes",
       "-keyout",
       key(name).string(),
       "-out",
       certificate(name).string(),
       "-subj",
       "/CN=" + common_name,
       "-days",
       "3650",
       "-addext",
       "basicConstraints=critical,CA:TRUE",
       "-addext",
       "keyUsage=critical,keyCertSign,cRLSign"});
  return certificate(name);
}

fs::path TestPki::makeIntermediate(const std::string& name, const std::string& common_name,
                                   const std::string& issuer) {
  return issue(name, common_name, issuer, Validity{},
               "basicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign,cRLSign\n");
}

fs::path TestPki::makeLeaf(const std::string& name, const Leaf& leaf) {
  std::string extensions = "basicConstraints = CA:FALSE\n";
  if (!leaf.alt_names.empty()) {
    extensions += "subjectAltName = " + leaf.alt_names + "\n";
  }
  if (!leaf.usage.empty()) {
    extensions += "extendedKeyUsage = " + leaf.usage + "\n";
  }
  return issue(name, leaf.common_name, leaf.issuer, leaf.validity, extensions);
}

void TestPki::revoke(const std::string& name, const std::string& issuer) {
  run({"openssl", "ca", "-config", authorityConfig(issuer).string(), "-cert",
       certificate(issuer).string(), "-keyfile", key(issuer).string(), "-revoke",
       certificate(name).string()});
}

fs::path TestPki::makeCrl(const std::string& issuer) {
  const fs::path crl = folder_ / (issuer + ".crl");
  run({"openssl", "ca", "-gencrl", "-config", authorityConfig(issuer).string(), "-cert",
       certificate(issuer).string(), "-keyfile", key(issuer).string(), "-out", crl.string()});
  return crl;
}

}  // namespace vexlo_test
