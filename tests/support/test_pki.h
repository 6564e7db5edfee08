// tests/support/test_pki.h
//
// A small public-key infrastructure made at test time with the `openssl` command: certificate
// authorities, server certificates, revocations and revocation lists, in a folder the test owns.
// Every certificate is "<name>.pem" with its key "<name>.key" (P-256, fast to make); nothing is
// committed. Each failing command throws std::runtime_error with the tool's output.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vexlo_test {

class TestPki {
public:
  // Times as the openssl command takes them: "YYYYMMDDHHMMSSZ".
  struct Validity {
    std::string start = "20200101000000Z";
    std::string end = "20991231235959Z";
  };

  struct Leaf {
    std::string common_name;
    std::string alt_names;  // "DNS:a.test,IP:127.0.0.1"; empty: no extension
    std::string issuer;     // a CA's name; empty: self-signed
    Validity validity;
    std::string usage = "serverAuth";  // extended key usage; empty: no extension
  };

  explicit TestPki(std::filesystem::path folder);

  // A self-signed certificate authority.
  std::filesystem::path makeRoot(const std::string& name, const std::string& common_name);
  // A certificate authority issued by the authority `issuer`.
  std::filesystem::path makeIntermediate(const std::string& name, const std::string& common_name,
                                         const std::string& issuer);
  std::filesystem::path makeLeaf(const std::string& name, const Leaf& leaf);
  // Marks `name` revoked in the records of its issuer `issuer`.
  void revoke(const std::string& name, const std::string& issuer);
  // The current revocation list of `issuer`, "<issuer>.crl" in PEM.
  std::filesystem::path makeCrl(const std::string& issuer);

  std::filesystem::path certificate(const std::string& name) const;
  std::filesystem::path key(const std::string& name) const;
  const std::filesystem::path& folder() const { return folder_; }

private:
  void run(const std::vector<std::string>& argv);
  // The folder of an authority's records and its `openssl ca` configuration.
  std::filesystem::path authorityConfig(const std::string& name);
  std::filesystem::path writeExtensions(const std::string& name, const std::string& lines);
  std::filesystem::path issue(const std::string& name, const std::string& common_name,
                              const std::string& issuer, const Validity& validity,
                              const std::string& extensions);

  std::filesystem::path folder_;
};

// The certificates of test peers by name, each made (with its issuers) on first use, in a
// temporary folder of the test process. Not thread-safe: call from the test's thread.
//   root "Test Root", inter "Test Intermediate" (issued by root), rogue_root (another "Test
//   Root"); issued by inter for "collector.test" with alternative names DNS:collector.test,
//   IP:127.0.0.1: leaf, expired, future, revoked, client (client authentication only); direct
//   (issued by root, same names); self and self_expired (self-signed, same names); rogue (issued
//   by rogue_root, same names); for host matching, issued by inter: policy_only (CN collector.test,
//   DNS:other.test), cn_only (CN COLLECTOR.EXAMPLE, no alternative names), cn_address (CN
//   10.0.0.5, DNS:other.example), v4 (IP:10.0.0.5), v6_mapped (CN ip-leaf, IP:::ffff:127.0.0.1),
//   v6 (IP:::1), wild (DNS:*.wild.test), broadcast (IP:255.255.255.255); vexlo_expired (CN Vexlo
//   Agent, expired).
std::filesystem::path peerCertificate(const std::string& name);
std::filesystem::path peerKey(const std::string& name);
// The revocation list of root or inter, "revoked" revoked by inter.
std::filesystem::path peerCrl(const std::string& issuer);

}  // namespace vexlo_test
