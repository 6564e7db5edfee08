// The chain engine over OpenSSL's verifier. A fresh trust store is built for every chain (system
// CA bundle, Root store, CRL folder), so changes to those files count at once and nothing is shared
// between threads. The verifier is told to go on past each problem, so that, as the platform's
// engine does, one judgement reports every problem of the chain as trust bits.
#include <arpa/inet.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "oslayer/certstore/certstore.h"
#include "oslayer/certstore/linux/files.h"
#include "oslayer/certstore/linux/openssl_handles.h"
#include "oslayer/state/state_dir.h"

namespace oslayer::certstore {
namespace {
namespace fs = std::filesystem;

constexpr std::string_view kCrlFolder = "CRL";
// A bundle of every public CA takes about 200 KB.
constexpr std::size_t kMaxRootFileBytes = 16 * 1024 * 1024;

void freeCertificates(STACK_OF(X509) * certificates) { sk_X509_pop_free(certificates, X509_free); }
using X509StackPtr =
    std::unique_ptr<STACK_OF(X509), detail::OpenSslDeleter<STACK_OF(X509), freeCertificates>>;

// The trust bits of a verification error; 0 for errors that mean the chain could not be judged.
std::uint32_t trustBits(int error) {
  switch (error) {
    case X509_V_ERR_OUT_OF_MEM:
    case X509_V_ERR_INVALID_CALL:
    case X509_V_ERR_STORE_LOOKUP:
    case X509_V_ERR_UNSPECIFIED:
      return 0;
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
      return CERT_TRUST_IS_NOT_TIME_VALID;
    case X509_V_ERR_CERT_REVOKED:
      return CERT_TRUST_IS_REVOKED;
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
    case X509_V_ERR_UNSUPPORTED_SIGNATURE_ALGORITHM:
    case X509_V_ERR_SIGNATURE_ALGORITHM_MISMATCH:
    case X509_V_ERR_SIGNATURE_ALGORITHM_INCONSISTENCY:
    case X509_V_ERR_CA_MD_TOO_WEAK:
    case X509_V_ERR_EE_KEY_TOO_SMALL:
    case X509_V_ERR_CA_KEY_TOO_SMALL:
      return CERT_TRUST_IS_NOT_SIGNATURE_VALID;
    case X509_V_ERR_INVALID_PURPOSE:
    case X509_V_ERR_KEYUSAGE_NO_CERTSIGN:
    case X509_V_ERR_KEYUSAGE_NO_DIGITAL_SIGNATURE:
      return CERT_TRUST_IS_NOT_VALID_FOR_USAGE;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
      return CERT_TRUST_IS_UNTRUSTED_ROOT;
    case X509_V_ERR_UNABLE_TO_GET_CRL:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE:
    case X509_V_ERR_CRL_SIGNATURE_FAILURE:
    case X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD:
    case X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD:
    case X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER:
    case X509_V_ERR_KEYUSAGE_NO_CRL_SIGN:
    case X509_V_ERR_UNHANDLED_CRITICAL_CRL_EXTENSION:
    case X509_V_ERR_DIFFERENT_CRL_SCOPE:
    case X509_V_ERR_CRL_PATH_VALIDATION_ERROR:
      return CERT_TRUST_REVOCATION_STATUS_UNKNOWN;
    case X509_V_ERR_CRL_NOT_YET_VALID:
    case X509_V_ERR_CRL_HAS_EXPIRED:
      return CERT_TRUST_IS_OFFLINE_REVOCATION;
    case X509_V_ERR_PATH_LOOP:
      return CERT_TRUST_IS_CYCLIC;
    case X509_V_ERR_INVALID_POLICY_EXTENSION:
      return CERT_TRUST_INVALID_POLICY_CONSTRAINTS;
    case X509_V_ERR_NO_EXPLICIT_POLICY:
      return CERT_TRUST_NO_ISSUANCE_CHAIN_POLICY;
    case X509_V_ERR_CERT_CHAIN_TOO_LONG:
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
    case X509_V_ERR_INVALID_NON_CA:
    case X509_V_ERR_PROXY_PATH_LENGTH_EXCEEDED:
      return CERT_TRUST_INVALID_BASIC_CONSTRAINTS;
    case X509_V_ERR_SUBTREE_MINMAX:
    case X509_V_ERR_UNSUPPORTED_CONSTRAINT_TYPE:
    case X509_V_ERR_UNSUPPORTED_CONSTRAINT_SYNTAX:
    case X509_V_ERR_UNSUPPORTED_NAME_SYNTAX:
      return CERT_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT;
    case X509_V_ERR_PERMITTED_VIOLATION:
      return CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT;
    case X509_V_ERR_EXCLUDED_VIOLATION:
      return CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_SUBJECT_ISSUER_MISMATCH:
    case X509_V_ERR_AKID_SKID_MISMATCH:
    case X509_V_ERR_AKID_ISSUER_SERIAL_MISMATCH:
      return CERT_TRUST_IS_PARTIAL_CHAIN;
    case X509_V_ERR_CERT_REJECTED:
      return CERT_TRUST_IS_EXPLICIT_DISTRUST;
    case X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION:
      return CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT;
    default:
      return CERT_TRUST_INVALID_EXTENSION;  // every other problem still rejects the chain
  }
}

struct Judgement {
  std::uint32_t bits = 0;
  int fatal_error = X509_V_OK;
};

// Whether the certificate the error is about is the chain's self-signed root.
bool errorIsAtRoot(X509_STORE_CTX* context) {
  const STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(context);
  X509* current = X509_STORE_CTX_get_current_cert(context);
  return chain != nullptr && current != nullptr &&
         X509_STORE_CTX_get_error_depth(context) == sk_X509_num(chain) - 1 &&
         X509_self_signed(current, 0) == 1;
}

int collectProblem(int ok, X509_STORE_CTX* context) {
  auto* judgement = static_cast<Judgement*>(X509_STORE_CTX_get_app_data(context));
  if (ok == 1) {
    return 1;
  }
  const int error = X509_STORE_CTX_get_error(context);
  if (error == X509_V_ERR_UNABLE_TO_GET_CRL && errorIsAtRoot(context)) {
    return 1;  // revocation is checked for every certificate but the root
  }
  const std::uint32_t bits = trustBits(error);
  if (bits == 0) {
    judgement->fatal_error = error;
    return 0;
  }
  judgement->bits |= bits;
  return 1;
}

// The labels of the PEM blocks a Root file may hold; anything else (a key) is not read.
bool isTrustBlock(std::string_view block) {
  for (const std::string_view label :
       {"-----BEGIN CERTIFICATE-----", "-----BEGIN TRUSTED CERTIFICATE-----",
        "-----BEGIN X509 CERTIFICATE-----", "-----BEGIN X509 CRL-----"}) {
    if (block.starts_with(label)) {
      return true;
    }
  }
  return false;
}

// Adds the certificates and lists of a PEM file's blocks, each read on its own: a bundle made by
// joining files can hold a damaged block, or two blocks on one line where a file had no last line
// end, and read as one such a file adds nothing at all.
void addPemBlocks(X509_STORE* store, std::string_view content) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  for (std::size_t at = content.find(kBegin); at != std::string_view::npos;) {
    const std::size_t next = content.find(kBegin, at + kBegin.size());
    const std::string_view block = content.substr(at, next - at);
    at = next;
    if (!isTrustBlock(block)) {
      continue;
    }
    detail::BioPtr source(BIO_new_mem_buf(block.data(), static_cast<int>(block.size())));
    STACK_OF(X509_INFO)* items =
        source ? PEM_X509_INFO_read_bio(source.get(), nullptr, nullptr, nullptr) : nullptr;
    if (items == nullptr) {
      continue;  // damaged: not trusted
    }
    for (int i = 0; i < sk_X509_INFO_num(items); ++i) {
      const X509_INFO* item = sk_X509_INFO_value(items, i);
      if (item->x509 != nullptr) {
        X509_STORE_add_cert(store, item->x509);  // the store takes its own reference
      }
      if (item->crl != nullptr) {
        X509_STORE_add_crl(store, item->crl);
      }
    }
    sk_X509_INFO_pop_free(items, X509_INFO_free);
  }
}

// Loads every certificate (and revocation list) of the Root store's files.
void loadRootStore(X509_STORE* store) {
  const fs::path folder = state::certStoreDir() / fs::path(kRootStore);
  std::vector<std::string> names;
  if (detail::listFiles(folder, names) != ERROR_SUCCESS) {
    return;  // no trusted roots of our own: the system's still count
  }
  X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_file());
  if (lookup == nullptr) {
    return;
  }
  for (const std::string& name : names) {
    const fs::path file = folder / name;
    std::string content;
    if (detail::readFile(file, kMaxRootFileBytes, content) != ERROR_SUCCESS) {
      continue;
    }
    if (content.find("-----BEGIN ") != std::string::npos) {
      addPemBlocks(store, content);
    } else {
      X509_load_cert_file(lookup, file.c_str(), X509_FILETYPE_ASN1);  // a damaged file adds none
    }
  }
}

void freeCrl(X509_CRL* crl) { X509_CRL_free(crl); }
using X509CrlPtr = std::unique_ptr<X509_CRL, detail::OpenSslDeleter<X509_CRL, freeCrl>>;

// What the CRL folder gave: whether it holds any file at all, and the files that cannot serve.
struct RevocationLists {
  bool present = false;
  std::vector<std::string> problems;  // "<file>: unreadable" or "<file>: expired"
};

// The lists of one file, PEM (one or more) or DER; none when the file is damaged or not a list.
std::vector<X509CrlPtr> readCrlFile(const std::string& file) {
  std::vector<X509CrlPtr> lists;
  detail::BioPtr bio(BIO_new_file(file.c_str(), "rb"));
  if (bio == nullptr) {
    return lists;
  }
  while (X509_CRL* crl = PEM_read_bio_X509_CRL(bio.get(), nullptr, nullptr, nullptr)) {
    lists.emplace_back(crl);
  }
  if (lists.empty() && BIO_reset(bio.get()) == 0) {
    if (X509_CRL* crl = d2i_X509_CRL_bio(bio.get(), nullptr)) {
      lists.emplace_back(crl);
    }
  }
  return lists;
}

// Loads the revocation lists of the CRL folder. Any file there turns revocation checking on: a
// list that cannot be read or has expired must refuse peers, not switch the check off.
RevocationLists loadRevocationLists(X509_STORE* store) {
  RevocationLists result;
  const fs::path folder = state::certStoreDir() / fs::path(kCrlFolder);
  std::vector<std::string> names;
  if (detail::listFiles(folder, names) != ERROR_SUCCESS || names.empty()) {
    return result;
  }
  result.present = true;
  for (const std::string& name : names) {
    const std::string file = (folder / name).string();
    const std::vector<X509CrlPtr> lists = readCrlFile(file);
    if (lists.empty()) {
      result.problems.push_back(file + ": unreadable");
      continue;
    }
    bool expired = false;
    for (const X509CrlPtr& crl : lists) {
      const ASN1_TIME* next_update = X509_CRL_get0_nextUpdate(crl.get());
      expired = expired || (next_update != nullptr && X509_cmp_current_time(next_update) < 0);
      X509_STORE_add_crl(store, crl.get());  // the store takes its own reference
    }
    if (expired) {
      result.problems.push_back(file + ": expired");
    }
  }
  return result;
}

Status fatalStatus(int error) {
  return error == X509_V_ERR_OUT_OF_MEM ? ERROR_NOT_ENOUGH_MEMORY : NTE_FAIL;
}

// The policy error of a chain that carries error bits, most fundamental first.
std::uint32_t policyErrorOf(std::uint32_t bits) {
  static constexpr std::pair<std::uint32_t, std::uint32_t> kOrder[] = {
      {CERT_TRUST_IS_NOT_SIGNATURE_VALID, TRUST_E_CERT_SIGNATURE},
      {CERT_TRUST_IS_REVOKED, CERT_E_REVOKED},
      {CERT_TRUST_IS_UNTRUSTED_ROOT, CERT_E_UNTRUSTEDROOT},
      {CERT_TRUST_IS_PARTIAL_CHAIN, CERT_E_CHAINING},
      {CERT_TRUST_IS_NOT_TIME_VALID, CERT_E_EXPIRED},
      {CERT_TRUST_IS_NOT_VALID_FOR_USAGE, CERT_E_WRONG_USAGE},
      {CERT_TRUST_INVALID_BASIC_CONSTRAINTS, TRUST_E_BASIC_CONSTRAINTS},
      {CERT_TRUST_REVOCATION_STATUS_UNKNOWN, CRYPT_E_NO_REVOCATION_CHECK},
      {CERT_TRUST_IS_OFFLINE_REVOCATION, CRYPT_E_REVOCATION_OFFLINE},
  };
  for (const auto& [bit, error] : kOrder) {
    if ((bits & bit) != 0) {
      return error;
    }
  }
  return TRUST_E_FAIL;
}

bool isAddress(const std::string& name) {
  unsigned char bytes[16];
  return ::inet_pton(AF_INET6, name.c_str(), bytes) == 1 ||
         ::inet_pton(AF_INET, name.c_str(), bytes) == 1;
}

}  // namespace

Status getServerCertificateChain(const Certificate& end_entity,
                                 const std::vector<Certificate>& additional, std::uint32_t flags,
                                 Chain& chain) {
  chain = Chain{};
  const detail::X509Ptr leaf = detail::parseDer(end_entity.der);
  if (leaf == nullptr) {
    return CRYPT_E_ASN1_BADTAG;
  }
  X509StackPtr untrusted(sk_X509_new_null());
  detail::X509StorePtr store(X509_STORE_new());
  detail::X509StoreCtxPtr context(X509_STORE_CTX_new());
  if (untrusted == nullptr || store == nullptr || context == nullptr) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  for (const Certificate& candidate : additional) {
    detail::X509Ptr parsed = detail::parseDer(candidate.der);
    if (parsed != nullptr && sk_X509_push(untrusted.get(), parsed.get()) > 0) {
      parsed.release();  // owned by the stack now
    }
  }
  X509_STORE_set_default_paths(store.get());  // the system's CA bundle; missing files add none
  loadRootStore(store.get());
  RevocationLists revocation;
  if ((flags & CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT) != 0) {
    revocation = loadRevocationLists(store.get());
  }
  const bool check_revocation = revocation.present;
  ERR_clear_error();  // files that could not be loaded are simply not trusted

  if (X509_STORE_CTX_init(context.get(), store.get(), leaf.get(), untrusted.get()) != 1) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  Judgement judgement;
  X509_STORE_CTX_set_app_data(context.get(), &judgement);
  X509_STORE_CTX_set_verify_cb(context.get(), collectProblem);
  X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_SSL_SERVER);
  if (check_revocation) {
    X509_STORE_CTX_set_flags(context.get(), X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
  }
  const int verified = X509_verify_cert(context.get());
  ERR_clear_error();
  if (judgement.fatal_error != X509_V_OK) {
    return fatalStatus(judgement.fatal_error);
  }
  if (verified != 1 && judgement.bits == 0) {
    return fatalStatus(X509_STORE_CTX_get_error(context.get()));
  }

  for (const std::string& problem : revocation.problems) {
    judgement.bits |= problem.ends_with(": expired") ? CERT_TRUST_IS_OFFLINE_REVOCATION
                                                     : CERT_TRUST_REVOCATION_STATUS_UNKNOWN;
  }
  chain.error_status = judgement.bits;
  chain.revocation_problems = std::move(revocation.problems);
  if (X509_self_signed(leaf.get(), 0) == 1) {
    chain.info_status |= CERT_TRUST_IS_SELF_SIGNED;
  }
  if ((judgement.bits & (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN)) == 0) {
    chain.info_status |= CERT_TRUST_HAS_PREFERRED_ISSUER;  // it ends in a trusted root
  }
  const STACK_OF(X509)* built = X509_STORE_CTX_get0_chain(context.get());
  for (int i = 0; built != nullptr && i < sk_X509_num(built); ++i) {
    chain.certificates.push_back(detail::toDer(sk_X509_value(built, i)));
  }
  if (chain.certificates.empty()) {
    chain.certificates.push_back(end_entity.der);
  }
  return ERROR_SUCCESS;
}

Status verifySslServerPolicy(const Chain& chain, std::string_view server_name,
                             std::uint32_t& policy_error) {
  policy_error = 0;
  if (chain.certificates.empty() || server_name.find('\0') != std::string_view::npos) {
    return ERROR_INVALID_PARAMETER;
  }
  const detail::X509Ptr leaf = detail::parseDer(chain.certificates.front());
  if (leaf == nullptr) {
    return CRYPT_E_ASN1_BADTAG;
  }
  if (chain.error_status != 0) {
    policy_error = policyErrorOf(chain.error_status);
    return ERROR_SUCCESS;
  }
  if (server_name.empty()) {
    return ERROR_SUCCESS;
  }
  const std::string name(server_name);
  int matched = 0;
  if (isAddress(name)) {
    matched = X509_check_ip_asc(leaf.get(), name.c_str(), 0);
  }
  if (matched != 1) {
    // A name given as an address also matches a DNS name or common name spelled that way.
    matched = X509_check_host(leaf.get(), name.data(), name.size(),
                              X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr);
  }
  ERR_clear_error();
  if (matched < 0) {
    return matched == -2 ? ERROR_INVALID_PARAMETER : NTE_FAIL;
  }
  if (matched == 0) {
    policy_error = CERT_E_CN_NO_MATCH;
  }
  return ERROR_SUCCESS;
}

}  // namespace oslayer::certstore
