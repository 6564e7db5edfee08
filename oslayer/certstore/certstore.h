// oslayer/certstore/certstore.h
//
// The machine's certificate stores, its RSA key containers and the chain engine that judges a
// server's certificate. Everything lives in the folder oslayer::state::certStoreDir():
//   MY/     the personal store: one file per certificate, its properties as "Name: value" lines
//           followed by the certificate in PEM form
//   Root/   trusted root certificates: any PEM or DER certificate files placed there
//   CRL/    revocation lists, PEM or DER; revocation is checked only when this folder holds any
//   keys/   key containers: one file per container holding its RSA key pair in PEM form
// Folders are created mode 0700 and files 0600. Every call re-reads the files (nothing is cached),
// so another process's changes are seen at once; each change of a file is a write and rename.
// Calls are safe from any thread. Nothing here throws or logs: the caller decides what a failure
// means, from the status codes of the platform calls this stands in for.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "oslayer/common/status.h"

namespace oslayer::certstore {

// Statuses are the Windows values of oslayer/common/status.h. Besides the file-system ones, the
// store returns: NTE_BAD_DATA (a damaged key file), NTE_BAD_ALGID, NTE_NO_KEY (an empty container),
// NTE_EXISTS, NTE_BAD_PUBLIC_KEY (a container whose key is another certificate's), NTE_BAD_KEYSET
// (no such container), NTE_FAIL (the crypto library failed), CRYPT_E_NOT_FOUND,
// CRYPT_E_NO_KEY_PROPERTY (a certificate without a container), CRYPT_E_INVALID_X500_STRING and
// CRYPT_E_ASN1_BADTAG (not one DER-encoded certificate).
using oslayer::Status;

// The personal store and the trusted roots.
inline constexpr std::string_view kPersonalStore = "MY";
inline constexpr std::string_view kRootStore = "Root";

// A certificate with the properties kept beside it in a store.
struct Certificate {
  std::vector<std::uint8_t> der;                // the X.509 certificate, DER
  std::string friendly_name;                    // UTF-8, one line; empty when not set
  std::vector<std::string> enhanced_key_usage;  // purpose OIDs of the property, in order
  std::string key_container;                    // the container of its private key; empty: none
  std::string entry;                            // its file in the store; empty until added
};

// A store's file that holds no readable certificate.
struct UnreadableEntry {
  std::string entry;
  Status status = ERROR_SUCCESS;
};

// Wraps DER bytes as a certificate without properties. CRYPT_E_ASN1_BADTAG when `der` is not
// exactly one DER-encoded X.509 certificate.
[[nodiscard]] Status createCertificate(const std::uint8_t* der, std::size_t size,
                                       Certificate& certificate);

// The SHA-1 hash of the DER bytes (the certificate's hash property).
std::array<std::uint8_t, 20> sha1Hash(const Certificate& certificate);

// The subject's simple display name in UTF-8: its first common name, else its first
// organisational unit, organisation or e-mail address, else an e-mail address of the
// subject-alternative names; empty when it has none. CRYPT_E_ASN1_BADTAG when the DER cannot be
// parsed.
[[nodiscard]] Status simpleDisplayName(const Certificate& certificate, std::string& name);

// One named certificate store. Thread: any; each call stands alone.
class SystemStore {
public:
  virtual ~SystemStore() = default;

  // Every certificate now in the store, in the store's stable order (ascending file names).
  // Files that hold no readable certificate go to `unreadable` instead. ERROR_SUCCESS, or the
  // reason the folder itself cannot be read.
  [[nodiscard]] virtual Status enumerate(std::vector<Certificate>& certificates,
                                         std::vector<UnreadableEntry>& unreadable) const = 0;

  // Adds the certificate with its properties and sets its `entry`. One with the same hash
  // already in the store is replaced in its place. ERROR_INVALID_PARAMETER when a property holds a
  // line break or the DER is no certificate; a file-system status when it cannot be written.
  [[nodiscard]] virtual Status add(Certificate& certificate) = 0;

  // Removes the certificate's entry. CRYPT_E_NOT_FOUND when the entry is gone or now holds another
  // certificate. Key containers are left alone.
  [[nodiscard]] virtual Status remove(const Certificate& certificate) = 0;
};
using SystemStorePtr = std::unique_ptr<SystemStore>;

// Opens kPersonalStore or kRootStore (names compare without case), creating its folder when
// missing. ERROR_INVALID_PARAMETER for another name; a file-system status when the folder cannot be
// made.
[[nodiscard]] Status openSystemStore(std::string_view name, SystemStorePtr& store);
// The folder that holds a system store's certificates, for messages that must name it.
std::filesystem::path systemStoreLocation(std::string_view name);

// A key container of the machine. Its name is 1 to 255 printable characters, without "/" or "\"
// and not starting with ".". Thread: any; the object only names the container.
class KeyContainer {
public:
  // The existing container: NTE_BAD_KEYSET when there is none, ERROR_INVALID_PARAMETER for a bad
  // name.
  [[nodiscard]] static Status open(std::string_view name, std::unique_ptr<KeyContainer>& container);
  // A new, empty container: NTE_EXISTS when it is already there.
  [[nodiscard]] static Status create(std::string_view name,
                                     std::unique_ptr<KeyContainer>& container);

  const std::string& name() const { return name_; }
  // The file that holds the container's key pair, for messages that must name it.
  static std::filesystem::path location(std::string_view name);

  // ERROR_SUCCESS when the container holds a key pair, NTE_NO_KEY when it is empty, NTE_BAD_DATA
  // when its file is damaged or its key is under a pass phrase (never asked for).
  [[nodiscard]] Status hasKeyPair() const;
  // Generates an exportable RSA key pair of `bits` bits, replacing the one held.
  [[nodiscard]] Status generateKeyPair(unsigned bits);
  // The private key as a PKCS #1 RSAPrivateKey in DER. NTE_NO_KEY when the container is empty.
  // The bytes are a secret: the caller wipes them.
  [[nodiscard]] Status exportPrivateKey(std::vector<std::uint8_t>& pkcs1_der) const;

private:
  explicit KeyContainer(std::string name) : name_(std::move(name)) {}
  std::string name_;
};
using KeyContainerPtr = std::unique_ptr<KeyContainer>;

// The container of the certificate's private key, after checking that its key pair is the
// certificate's. CRYPT_E_NO_KEY_PROPERTY when the certificate names none, NTE_BAD_KEYSET when the
// container is gone, NTE_NO_KEY when it is empty, NTE_BAD_PUBLIC_KEY when its key belongs to
// another certificate.
[[nodiscard]] Status acquireCertificatePrivateKey(const Certificate& certificate,
                                                  KeyContainerPtr& container);

// Encodes an X.500 name text ("CN=Agent, O=Example"; relative names separated by "," or ";",
// values optionally in double quotes with "" for a quote) as a DER Name.
// CRYPT_E_INVALID_X500_STRING when the text cannot be parsed.
[[nodiscard]] Status encodeX500Name(std::string_view text, std::vector<std::uint8_t>& der);

// Signature algorithms a self-signed certificate can use.
inline constexpr std::string_view kSha256WithRsa = "1.2.840.113549.1.1.11";
inline constexpr std::string_view kSha1WithRsa = "1.2.840.113549.1.1.5";

// Creates a version-3 certificate whose subject and issuer are `subject` (a DER Name), signed with
// the key pair of `key`, valid from now to `end_time`, with a random serial number. When
// `extended_key_usage` is not empty it becomes the certificate's extended-key-usage extension.
// The result has no properties. NTE_NO_KEY when the container is empty, NTE_BAD_ALGID for another
// algorithm, ERROR_INVALID_PARAMETER when the end lies before now or the name cannot be read.
[[nodiscard]] Status createSelfSignCertificate(const std::vector<std::uint8_t>& subject,
                                               const KeyContainer& key,
                                               std::string_view signature_algorithm,
                                               std::chrono::system_clock::time_point end_time,
                                               const std::vector<std::string>& extended_key_usage,
                                               Certificate& certificate);

// Trust error bits of a chain.
inline constexpr std::uint32_t CERT_TRUST_IS_NOT_TIME_VALID = 0x1;
inline constexpr std::uint32_t CERT_TRUST_IS_REVOKED = 0x4;
inline constexpr std::uint32_t CERT_TRUST_IS_NOT_SIGNATURE_VALID = 0x8;
inline constexpr std::uint32_t CERT_TRUST_IS_NOT_VALID_FOR_USAGE = 0x10;
inline constexpr std::uint32_t CERT_TRUST_IS_UNTRUSTED_ROOT = 0x20;
inline constexpr std::uint32_t CERT_TRUST_REVOCATION_STATUS_UNKNOWN = 0x40;
inline constexpr std::uint32_t CERT_TRUST_IS_CYCLIC = 0x80;
inline constexpr std::uint32_t CERT_TRUST_INVALID_EXTENSION = 0x100;
inline constexpr std::uint32_t CERT_TRUST_INVALID_POLICY_CONSTRAINTS = 0x200;
inline constexpr std::uint32_t CERT_TRUST_INVALID_BASIC_CONSTRAINTS = 0x400;
inline constexpr std::uint32_t CERT_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT = 0x1000;
inline constexpr std::uint32_t CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT = 0x4000;
inline constexpr std::uint32_t CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT = 0x8000;
inline constexpr std::uint32_t CERT_TRUST_IS_PARTIAL_CHAIN = 0x10000;
inline constexpr std::uint32_t CERT_TRUST_IS_OFFLINE_REVOCATION = 0x1000000;
inline constexpr std::uint32_t CERT_TRUST_NO_ISSUANCE_CHAIN_POLICY = 0x2000000;
inline constexpr std::uint32_t CERT_TRUST_IS_EXPLICIT_DISTRUST = 0x4000000;
inline constexpr std::uint32_t CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT = 0x8000000;
// Trust information bits of a chain.
inline constexpr std::uint32_t CERT_TRUST_IS_SELF_SIGNED = 0x8;
inline constexpr std::uint32_t CERT_TRUST_HAS_PREFERRED_ISSUER = 0x100;

// Chain flags. Revocation is checked, for every certificate but the root, when the CRL folder
// holds any file; a file there that is no readable list, or a list past its next update, refuses
// every chain (fail closed). No URL is ever fetched, so the cache-only flag changes nothing.
inline constexpr std::uint32_t CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL = 0x4;
inline constexpr std::uint32_t CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT = 0x40000000;

struct Chain {
  std::uint32_t error_status = 0;  // CERT_TRUST_... error bits of every certificate, or-ed
  std::uint32_t info_status = 0;   // CERT_TRUST_IS_SELF_SIGNED, CERT_TRUST_HAS_PREFERRED_ISSUER
  std::vector<std::vector<std::uint8_t>> certificates;  // DER, end entity first, root last
  // Files of the CRL folder that refused the chain: "<path>: unreadable" (with
  // CERT_TRUST_REVOCATION_STATUS_UNKNOWN) or "<path>: expired" (CERT_TRUST_IS_OFFLINE_REVOCATION).
  std::vector<std::string> revocation_problems;
};

// Builds and verifies the chain of `end_entity` at the current time for server authentication
// (any of 1.3.6.1.5.5.7.3.1, 1.3.6.1.4.1.311.10.3.3, 2.16.840.1.113730.4.1). Issuers are looked
// for in `additional` (never trusted themselves), then among the trust anchors: the system's CA
// bundle and the Root store. Every problem found sets its bit in `error_status`; ERROR_SUCCESS then
// still means only that the chain could be judged. CRYPT_E_ASN1_BADTAG when `end_entity` cannot be
// parsed, ERROR_NOT_ENOUGH_MEMORY or NTE_FAIL when the judgement itself failed.
[[nodiscard]] Status getServerCertificateChain(const Certificate& end_entity,
                                               const std::vector<Certificate>& additional,
                                               std::uint32_t flags, Chain& chain);

// SSL policy errors.
inline constexpr std::uint32_t CERT_E_EXPIRED = 0x800B0101;
inline constexpr std::uint32_t CERT_E_UNTRUSTEDROOT = 0x800B0109;
inline constexpr std::uint32_t CERT_E_CHAINING = 0x800B010A;
inline constexpr std::uint32_t TRUST_E_FAIL = 0x800B010B;
inline constexpr std::uint32_t CERT_E_REVOKED = 0x800B010C;
inline constexpr std::uint32_t CERT_E_CN_NO_MATCH = 0x800B010F;
inline constexpr std::uint32_t CERT_E_WRONG_USAGE = 0x800B0110;
inline constexpr std::uint32_t TRUST_E_CERT_SIGNATURE = 0x80096004;
inline constexpr std::uint32_t TRUST_E_BASIC_CONSTRAINTS = 0x80096019;
inline constexpr std::uint32_t CRYPT_E_NO_REVOCATION_CHECK = 0x80092012;
inline constexpr std::uint32_t CRYPT_E_REVOCATION_OFFLINE = 0x80092013;

// Checks a built chain against the SSL policy for a server: the chain must carry no error bit, and
// `server_name` (a DNS name, or an IPv4/IPv6 address) must be one of the end-entity certificate's
// names: its subject-alternative DNS names (a wildcard standing for one whole left-most label) or
// IP addresses, or its common name when it has no DNS names. An empty name is not checked.
// `policy_error` is 0 or the first error found. ERROR_INVALID_PARAMETER when the chain is empty or
// the name is malformed, CRYPT_E_ASN1_BADTAG when the certificate cannot be parsed: the check did
// not run.
[[nodiscard]] Status verifySslServerPolicy(const Chain& chain, std::string_view server_name,
                                           std::uint32_t& policy_error);

}  // namespace oslayer::certstore
