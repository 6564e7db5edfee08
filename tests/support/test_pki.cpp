/*
 * Makes certificates, keys and revocation lists by running the openssl command line, and keeps a
 * table of named peer certificates that are created on first request. Each peer function goes
 * through ensure(), which makes the issuers first, then the certificate, and remembers the name
 * for the rest of the process. Issuing, revoking and listing share an authority's record folder,
 * so a revocation shows up in the next list made for that authority. File names derive from the
 * certificate's name alone, so an issuer is found again by its name.
 */
#include "support/test_pki.h"

#include <fstream>
#include <set>
#include <stdexcept>

#include "support/child_process.h"
#include "support/temp_state_root.h"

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

}  // namespace

TestPki::TestPki(fs::path folder) : folder_(std::move(folder)) {}

fs::path TestPki::certificate(const std::string& name) const { return folder_ / (name + ".pem"); }
fs::path TestPki::key(const std::string& name) const { return folder_ / (name + ".key"); }

// The error message reads the first two elements, so argv needs a program and a subcommand, giving
// for example "openssl ca failed: " and then the tool's output.
void TestPki::run(const std::vector<std::string>& argv) {
  const auto result = runCommand(argv);
  if (!result || result->exitCode != 0) {
    throw std::runtime_error(argv[0] + " " + argv[1] + " failed: " +
                             (result ? result->output + result->errorOutput : "not started"));
  }
}

// Creates the records on first use and returns the same configuration afterwards. A self-signed
// certificate gets a record folder under its own name, since it acts as its own authority.
fs::path TestPki::authorityConfig(const std::string& name) {
  const fs::path records = folder_ / (name + ".ca");
  const fs::path config = records / "ca.cnf";
  // The configuration is written last, so its presence means the index and serial files were set
  // up before it. Recreating them would empty the index and lose the issued and revoked entries.
  if (fs::exists(config)) {
    return config;
  }
  fs::create_directories(records / "issued");
  writeText(records / "index.txt", "");
  writeText(records / "serial", "1000\n");
  // unique_subject = no lets one authority issue several certificates for the same subject, as
  // inter does for "collector.test". The policy asks only for a common name, which is all the
  // requests carry.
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

// Makes a new key and request, then has the issuer sign it. `openssl ca` takes explicit start and
// end dates, which allows certificates already expired or not yet valid, and it records each one
// in the issuer's index. A named issuer must already have its certificate and key in the folder.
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

// Signs directly with `req -x509`, so no authority records exist until this root first issues,
// revokes or lists something.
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

// Changes only the issuer's index; a list written earlier stays as it was until makeCrl runs
// again.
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

namespace {

// One row of the peer table. An empty issuer means self-signed, and {} for the validity takes the
// defaults of Validity, 2020 to 2099.
struct LeafSpec {
  const char* name;
  const char* common_name;
  const char* alt_names;
  const char* issuer;
  TestPki::Validity validity;
  const char* usage = "serverAuth";
};

constexpr const char* kNames = "DNS:collector.test,IP:127.0.0.1";
const TestPki::Validity kPast{"20200101000000Z", "20210101000000Z"};

const LeafSpec* findLeaf(const std::string& name) {
  static const LeafSpec kLeaves[] = {
      {"leaf", "collector.test", kNames, "inter", {}},
      {"direct", "collector.test", kNames, "root", {}},
      {"expired", "collector.test", kNames, "inter", kPast},
      {"future", "collector.test", kNames, "inter", {"20980101000000Z", "20990101000000Z"}},
      {"revoked", "collector.test", kNames, "inter", {}},
      {"self", "collector.test", kNames, "", {}},
      {"self_expired", "collector.test", kNames, "", kPast},
      {"rogue", "collector.test", kNames, "rogue_root", {}},
      {"policy_only", "collector.test", "DNS:other.test", "inter", {}},
      {"cn_only", "COLLECTOR.EXAMPLE", "", "inter", {}},
      {"cn_address", "10.0.0.5", "DNS:other.example", "inter", {}},
      {"v4", "v4-leaf", "IP:10.0.0.5", "inter", {}},
      {"v6_mapped", "ip-leaf", "IP:::ffff:127.0.0.1", "inter", {}},
      {"v6", "v6-leaf", "IP:::1", "inter", {}},
      {"wild", "wild-leaf", "DNS:*.wild.test", "inter", {}},
      {"broadcast", "broadcast-leaf", "IP:255.255.255.255", "inter", {}},
      {"vexlo_expired", "Vexlo Agent", "", "inter", kPast},
      {"client", "collector.test", kNames, "inter", {}, "clientAuth"},
  };
  for (const LeafSpec& leaf : kLeaves) {
    if (name == leaf.name) {
      return &leaf;
    }
  }
  return nullptr;
}

// Tests run one thread each; the set says what this process has made so far.
TestPki& ensure(const std::string& name) {
  // The folder is declared before pki, which takes its path, and so outlives it at exit.
  static TempDir folder;
  static TestPki pki(folder.path());
  static std::set<std::string> made;
  // The empty name is the issuer of self-signed peers: nothing needs making, and the recursion
  // ends here.
  if (name.empty() || made.contains(name)) {
    return pki;
  }
  // Both roots get the same common name but different keys, so a chain to the wrong one matches by
  // name and fails on the signature.
  if (name == "root" || name == "rogue_root") {
    pki.makeRoot(name, "Test Root");
  } else if (name == "inter") {
    ensure("root");
    pki.makeIntermediate("inter", "Test Intermediate", "root");
  } else if (const LeafSpec* leaf = findLeaf(name)) {
    // Asking for "leaf" makes root, then inter, then leaf, because signing needs the issuer's
    // files.
    ensure(leaf->issuer);
    pki.makeLeaf(name, {.common_name = leaf->common_name,
                        .alt_names = leaf->alt_names,
                        .issuer = leaf->issuer,
                        .validity = leaf->validity,
                        .usage = leaf->usage});
  } else {
    throw std::runtime_error("no test certificate " + name);
  }
  // Recorded only after success, so a name whose creation threw is tried again on the next call.
  made.insert(name);
  return pki;
}

}  // namespace

fs::path peerCertificate(const std::string& name) { return ensure(name).certificate(name); }

fs::path peerKey(const std::string& name) { return ensure(name).key(name); }

fs::path peerCrl(const std::string& issuer) {
  TestPki& pki = ensure(issuer);
  if (issuer == "inter") {
    ensure("revoked");
    // openssl refuses to revoke a certificate twice, which would make run() throw, so the
    // revocation happens once per process while the list is made anew on each call.
    static bool revoked = false;
    if (!revoked) {
      pki.revoke("revoked", "inter");
      revoked = true;
    }
  }
  return pki.makeCrl(issuer);
}

}  // namespace vexlo_test
