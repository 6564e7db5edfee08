// The TLS peer check: the host-name match on the end-entity certificate, then the platform's
// chain engine and SSL policy, each rejection logged with the platform's words for it.
#include "vexlo/platform/certificate_chain.h"

#include <cstring>
#include <locale>
#include <sstream>
#include <string_view>
#include <utility>

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <boost/asio/ip/address.hpp>

#include "vexlo/foundation/common.h"
#include "vexlo/platform/certificate_store.h"
#include "vexlo/platform/detail/cert_log.h"
#include "vexlo/platform/win_certificate_store.h"

namespace Vexlo {
namespace {

namespace cs = oslayer::certstore;

// Decides whether a TLS peer is accepted, with OpenSSL reading the presented certificates and the
// platform judging them. WinCertificateStore::verifyCertificateChain runs the steps in order:
// match_pattern for the host name, conversion of the end-entity certificate and the presented
// issuers through DER, chain building, then the SSL server policy. A failure in one of these
// checks ends the call with false, so the platform is asked only about a peer whose name already
// matched. The status functions share one table lookup, which falls back to this hex form for
// codes without a row.
std::string hexText(std::string_view prefix, std::uint32_t value) {
  std::ostringstream text;
  text << prefix << std::hex << value;
  return text.str();
}

// Compares the whole value with each key, not bit by bit, so a combination of flags finds no row.
// For chain error status 0x41 neither the 0x1 nor the 0x40 row is taken, and the result is the
// fallback prefix followed by 41.
template <std::size_t N>
std::string lookUp(const std::pair<std::uint32_t, const char*> (&table)[N], std::uint32_t value,
                   std::string_view otherwise) {
  for (const auto& [key, text] : table) {
    if (key == value) {
      return text;
    }
  }
  return hexText(otherwise, value);
}

// Whole text, ignoring case letter by letter in the process's global locale.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  // Equal lengths let one index run over both texts below, and they rule out a match on a mere
  // prefix.
  if (a.size() != b.size()) {
    return false;
  }
  const std::locale locale;
  const auto& ctype = std::use_facet<std::ctype<char>>(locale);
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ctype.tolower(a[i]) != ctype.tolower(b[i])) {
      return false;
    }
  }
  return true;
}

// A name of the certificate as text. A name with a zero byte in it is no name at all: cut at the
// zero it would read as a shorter name than the one the issuer signed.
std::string nameText(const unsigned char* data, int length) {
  // An empty result is the sign for no usable name, here and for a name with a zero byte;
  // altNameMatches and match_pattern both refuse to match on it.
  if (data == nullptr || length <= 0) {
    return {};
  }
  const std::string_view text(reinterpret_cast<const char*>(data),
                              static_cast<std::size_t>(length));
  return text.find('\0') == std::string_view::npos ? std::string(text) : std::string();
}

// The address bytes are in network order, as a certificate's IP entry holds them. IPv4 fills the
// first four and leaves the rest zero, so is_v6 must be consulted for how many count. With
// is_address false the other members carry no meaning.
struct HostAddress {
  bool is_address = false;
  bool is_v6 = false;
  unsigned char bytes[16] = {};
};

// The host read as the I/O library reads addresses: IPv6 first, then dotted IPv4.
HostAddress parseHost(const std::string& host) {
  HostAddress parsed;
  boost::system::error_code error;
  const auto v6 = boost::asio::ip::make_address_v6(host, error);
  if (!error) {
    const auto bytes = v6.to_bytes();
    std::memcpy(parsed.bytes, bytes.data(), bytes.size());
    parsed.is_address = parsed.is_v6 = true;
    return parsed;
  }
  const auto v4 = boost::asio::ip::make_address_v4(host, error);
  if (!error) {
    const auto bytes = v4.to_bytes();
    std::memcpy(parsed.bytes, bytes.data(), bytes.size());
    parsed.is_address = true;
  }
  return parsed;
}

// The kind of entry must suit the kind of host: DNS entries count only for a host that is no
// address, IP entries only for one that is. Other kinds, such as e-mail or URI names, never match.
// A malformed entry is just no match, so the caller goes on to the next one.
bool altNameMatches(const GENERAL_NAME* entry, const HostAddress& address,
                    const std::string& host) {
  if (entry->type == GEN_DNS && !address.is_address) {
    const ASN1_IA5STRING* name = entry->d.dNSName;
    if (name == nullptr || ASN1_STRING_type(name) != V_ASN1_IA5STRING) {
      return false;
    }
    const std::string text = nameText(ASN1_STRING_get0_data(name), ASN1_STRING_length(name));
    // The emptiness test comes first because an empty text would otherwise equal an empty host.
    return !text.empty() && equalsIgnoringCase(text, host);
  }
  if (entry->type == GEN_IPADD && address.is_address) {
    const ASN1_OCTET_STRING* ip = entry->d.iPAddress;
    if (ip == nullptr || ASN1_STRING_type(ip) != V_ASN1_OCTET_STRING ||
        ASN1_STRING_get0_data(ip) == nullptr) {
      return false;
    }
    // The exact length is required before the bytes are compared. An IPv4 host thus cannot match
    // the first four bytes of a 16-byte entry, and memcmp never reads past a shorter one.
    const int size = address.is_v6 ? 16 : 4;
    return ASN1_STRING_length(ip) == size && std::memcmp(ASN1_STRING_get0_data(ip), address.bytes,
                                                         static_cast<std::size_t>(size)) == 0;
  }
  return false;
}

// Serves as the deleter of the unique_ptr in match_pattern, whose deleter type is a plain function
// pointer returning void.
void freeNames(GENERAL_NAMES* names) { GENERAL_NAMES_free(names); }

// The subject's last common name as text; nothing when there is none or it cannot be read.
std::optional<std::string> lastCommonName(const X509* certificate) {
  const X509_NAME* subject = X509_get_subject_name(certificate);
  int last = -1;
  // Each search resumes after the index found before, starting from -1, and a negative result ends
  // the loop. Common names at positions 2 and 4 set last to 2, then to 4.
  for (int at = -1; (at = X509_NAME_get_index_by_NID(subject, NID_commonName, at)) >= 0;) {
    last = at;
  }
  if (last < 0) {
    return std::nullopt;
  }
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, last));
  // ASN1_STRING_to_UTF8 allocates this buffer, so each way out below has to free it. It stays null
  // when there is no data, and OPENSSL_free accepts null.
  unsigned char* utf8 = nullptr;
  const int length = data != nullptr ? ASN1_STRING_to_UTF8(&utf8, data) : -1;
  if (length <= 0) {
    OPENSSL_free(utf8);
    return std::nullopt;
  }
  // A common name with a zero byte comes back as an empty string rather than nullopt, which is why
  // match_pattern tests for both.
  std::string text = nameText(utf8, length);
  OPENSSL_free(utf8);
  return text;
}

}  // namespace

// DER is the common form between the two libraries: OpenSSL encodes the certificate and the
// platform reads the same bytes back. Because der starts as null, i2d_X509 allocates the buffer
// itself, and the caller has to release it.
std::optional<cs::Certificate> toWindowsCertificate(const x509_st* certificate) {
  unsigned char* der = nullptr;
  const int length = i2d_X509(certificate, &der);
  if (length < 0) {
    VEXLO_LOG(detail::certLog(), error) << "Insufficent Memory, or invalid certificate";
    return std::nullopt;
  }
  cs::Certificate converted;
  const cs::Status status = cs::createCertificate(der, static_cast<std::size_t>(length), converted);
  // Freed before the status is looked at, so that the failure return and the normal one both leave
  // nothing behind.
  OPENSSL_free(der);
  if (status != oslayer::ERROR_SUCCESS) {
    VEXLO_LOG(detail::certLog(), error) << "Unable to create Windows Certificate from X509";
    return std::nullopt;
  }
  return converted;
}

// The keys are single flag bits apart from the zero row, while the status can carry several at
// once. verifyCertificateChain calls this only for a non-zero status, so the zero row is not
// reached from there.
std::string chainErrorStatusText(std::uint32_t status) {
  static constexpr std::pair<std::uint32_t, const char*> kTexts[] = {
      {0x0, "CERT_TRUST_NO_ERROR : No error found for this certificate or chain.\n"},
      {0x1,
       "CERT_TRUST_IS_NOT_TIME_VALID: This certificate or one of the certificates in the "
       "certificate chain is not time-valid."},
      {0x4,
       "CERT_TRUST_IS_REVOKED : Trust for this certificate or one of the certificates in the "
       "certificate chain has been revoked."},
      {0x8,
       "CERT_TRUST_IS_NOT_SIGNATURE_VALID : The certificate or one of the certificates in the "
       "certificate chain does not have a valid signature."},
      {0x10,
       "CERT_TRUST_IS_NOT_VALID_FOR_USAGE : The certificate or certificate chain is not valid in "
       "its proposed usage."},
      {0x20,
       "CERT_TRUST_IS_UNTRUSTED_ROOT : The certificate or certificate chain is based on an "
       "untrusted root."},
      {0x40,
       "CERT_TRUST_REVOCATION_STATUS_UNKNOWN : The revocation status of the certificate or one "
       "of the certificates in the certificate chain is unknown."},
      {0x80,
       "CERT_TRUST_IS_CYCLIC : One of the certificates in the chain was issued by a "
       "certification authority that the original certificate had certified."},
      {0x100,
       "CERT_TRUST_INVALID_EXTENSION : One of the certificates has an extension that is not "
       "valid."},
      {0x200,
       "CERT_TRUST_INVALID_POLICY_CONSTRAINTS : The certificate or one of the certificates in "
       "the certificate chain has a policy constraints extension, and one of the issued "
       "certificates has a disallowed policy mapping extension or does not have a required "
       "issuance policies extension."},
      {0x400,
       "CERT_TRUST_INVALID_BASIC_CONSTRAINTS : The certificate or one of the certificates in the "
       "certificate chain has a basic constraints extension, and either the certificate cannot "
       "be used to issue other certificates, or the chain path length has been exceeded."},
      {0x800,
       "CERT_TRUST_INVALID_NAME_CONSTRAINTS : The certificate or one of the certificates in the "
       "certificate chain has a name constraints extension that is not valid."},
      {0x1000,
       "CERT_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT : The certificate or one of the "
       "certificates in the certificate chain has a name constraints extension that contains "
       "unsupported fields."},
      {0x2000,
       "CERT_TRUST_HAS_NOT_DEFINED_NAME_CONSTRAINT : The certificate or one of the certificates "
       "in the certificate chain has a name constraints extension and a name constraint is "
       "missing for one of the name choices in the end certificate."},
      {0x4000,
       "CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT : The certificate or one of the "
       "certificates in the certificate chain has a name constraints extension, and there is "
       "not a permitted name constraint for one of the name choices in the end certificate."},
      {0x8000,
       "CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT : The certificate or one of the certificates in "
       "the certificate chain has a name constraints extension, and one of the name choices in "
       "the end certificate is explicitly excluded."},
      {0x10000, "CERT_TRUST_IS_PARTIAL_CHAIN : The certificate chain is not complete."},
      {0x20000,
       "CERT_TRUST_CTL_IS_NOT_TIME_VALID : A CTL used to create this chain was not time-valid."},
      {0x40000,
       "CERT_TRUST_CTL_IS_NOT_SIGNATURE_VALID : A CTL used to create this chain did not have a "
       "valid signature."},
      {0x80000,
       "CERT_TRUST_CTL_IS_NOT_VALID_FOR_USAGE : A CTL used to create this chain is not valid for "
       "this usage."},
      {0x1000000,
       "CERT_TRUST_IS_OFFLINE_REVOCATION : The revocation status of the certificate or one of "
       "the certificates in the certificate chain is either offline or stale."},
      {0x2000000,
       "CERT_TRUST_NO_ISSUANCE_CHAIN_POLICY : The end certificate does not have any resultant "
       "issuance policies, and one of the issuing certification authority certificates has a "
       "policy constraints extension requiring it."},
      {0x4000000, "CERT_TRUST_IS_EXPLICIT_DISTRUST : The certificate is explicitly distrusted."},
      {0x8000000,
       "CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT : The certificate does not support a critical "
       "extension."},
  };
  return lookUp(kTexts, status, "Certificate chain trust status error : x");
}

// Information bits describe how the chain was put together and do not decide anything;
// verifyCertificateChain only adds them to the log record of a chain refused for its error status.
// Two bits such as 0x102 have no row and end the text with x102.
std::string chainInfoStatusText(std::uint32_t status) {
  static constexpr std::pair<std::uint32_t, const char*> kTexts[] = {
      {0x0, "No information status reported."},
      {0x1,
       "CERT_TRUST_HAS_EXACT_MATCH_ISSUER : An exact match issuer certificate has been found for "
       "this certificate."},
      {0x2,
       "CERT_TRUST_HAS_KEY_MATCH_ISSUER : A key match issuer certificate has been found for this "
       "certificate."},
      {0x4,
       "CERT_TRUST_HAS_NAME_MATCH_ISSUER : A name match issuer certificate has been found for "
       "this certificate."},
      {0x8, "CERT_TRUST_IS_SELF_SIGNED : This certificate is self-signed."},
      {0x100,
       "CERT_TRUST_HAS_PREFERRED_ISSUER : The certificate or chain has a preferred issuer. This "
       "status code applies to certificates and chains."},
      {0x200,
       "CERT_TRUST_HAS_ISSUANCE_CHAIN_POLICY : An issuance chain policy exists. This status code "
       "applies to certificates and chains."},
      {0x400,
       "CERT_TRUST_HAS_VALID_NAME_CONSTRAINTS : A valid name constraints for all namespaces, "
       "including UPN. This status code applies to certificates and chains."},
      {0x800,
       "CERT_TRUST_IS_PEER_TRUSTED : This certificate is peer trusted. This status code applies "
       "to certificates only."},
      {0x1000,
       "CERT_TRUST_HAS_CRL_VALIDITY_EXTENDED : This certificate's certificate revocation list "
       "(CRL) validity has been extended. This status code applies to certificates only."},
      {0x2000,
       "CERT_TRUST_IS_FROM_EXCLUSIVE_TRUST_STORE : The certificate was found in either a store "
       "pointed to by the ExclusiveRoot orhExclusiveTrustedPeople member of the "
       "CERT_CHAIN_ENGINE_CONFIG structure."},
      {0x10000, "The certificate chain created is a complex chain."},
  };
  return lookUp(kTexts, status, "certificate chain info status error : x");
}

// These keys are complete 32-bit error codes, not flags, so one code names one reason. There is no
// row for zero, as verifyCertificateChain asks only after a policy error. A code without a row,
// say 0x800B0101, is shown as x800b0101.
std::string policyStatusText(std::uint32_t status) {
  static constexpr std::pair<std::uint32_t, const char*> kTexts[] = {
      {0x800B0103,
       "A certificate that can only be used as an end-entity is being used as a CA or vice "
       "versa"},
      {0x800B0106,
       "The certificate is being used for a purpose other than the purposes specified by its "
       "CA."},
      {0x800B0109,
       "A certification chain processed correctly but terminated in a root certificate that is "
       "not trusted by the trust provider."},
      {0x800B010F, "The certificate's CN name does not match the passed value"},
  };
  return lookUp(kTexts, status, "verify status error : x");
}

// Every path but the last returns false, so a step that cannot be carried out rejects the peer
// just as a negative verdict does. A new check has to keep to that and stand before the final
// trace record.
bool WinCertificateStore::verifyCertificateChain(bool /*preverified*/,
                                                 boost::asio::ssl::verify_context& context,
                                                 const std::string& host) {
  if (!match_pattern(context, host)) {
    return false;
  }
  X509_STORE_CTX* native = context.native_handle();
  // This is the peer's own certificate, not the one at the callback's current depth, so a call
  // made for an issuer in the chain judges the same certificate as a call made for the peer.
  const X509* end_entity = X509_STORE_CTX_get0_cert(native);
  if (end_entity == nullptr) {
    return false;
  }
  const std::optional<cs::Certificate> certificate = toWindowsCertificate(end_entity);
  if (!certificate) {
    return false;
  }
  // The issuers the peer presented help to build the chain; they are never trusted themselves.
  std::vector<cs::Certificate> presented;
  // These are the certificates the peer sent, and the list can be null, hence the test in the loop
  // condition.
  const STACK_OF(X509)* peer_chain = X509_STORE_CTX_get0_untrusted(native);
  for (int i = 0; peer_chain != nullptr && i < sk_X509_num(peer_chain); ++i) {
    unsigned char* der = nullptr;
    const int length = i2d_X509(sk_X509_value(peer_chain, i), &der);
    cs::Certificate issuer;
    // An issuer that cannot be converted is left out instead of ending the check; if the chain
    // needed it, the platform's verdict on the chain tells. The buffer is released on each turn,
    // whether or not the conversion worked.
    if (length > 0 && cs::createCertificate(der, static_cast<std::size_t>(length), issuer) ==
                          oslayer::ERROR_SUCCESS) {
      presented.push_back(std::move(issuer));
    }
    OPENSSL_free(der);
  }

  cs::Chain chain;
  // The flags ask for revocation checks on the chain without its root, and for URL retrieval from
  // the cache only. The returned status tells just whether a chain could be built; what is wrong
  // with that chain is in error_status, tested further down.
  const cs::Status built = cs::getServerCertificateChain(
      *certificate, presented,
      cs::CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT | cs::CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL,
      chain);
  if (built != oslayer::ERROR_SUCCESS) {
    VEXLO_LOG(detail::certLog(), error)
        << "Failed constructing a certificate chain for validation for : " << host
        << " : Error Code : " << built;
    return false;
  }
  for (const std::string& problem : chain.revocation_problems) {
    VEXLO_LOG(detail::certLog(), error) << "Revocation list cannot be used, refusing " << host
                                        << " : " << escapeControlCharacters(problem);
  }
  // Any set bit rejects the peer, including an unknown revocation status (0x40) or one that is
  // offline or stale (0x1000000).
  if (chain.error_status != 0) {
    VEXLO_LOG(detail::certLog(), error)
        << "Rejecting Certificate - Unable to build trust path for : " << host
        << " : Chain Status: " << chainErrorStatusText(chain.error_status)
        << " : Chain Info: " << chainInfoStatusText(chain.info_status);
    return false;
  }
  std::uint32_t policy_error = 0;
  // Two results come back: the return value says whether the policy check could be run, and
  // policy_error holds its verdict. Both have to be zero for the peer to pass, so neither test can
  // stand in for the other.
  if (cs::verifySslServerPolicy(chain, host, policy_error) != oslayer::ERROR_SUCCESS) {
    VEXLO_LOG(detail::certLog(), error)
        << "Failed verifying certificate chain against requested policy for : " << host;
    return false;
  }
  if (policy_error != 0) {
    VEXLO_LOG(detail::certLog(), error)
        << "Rejecting Certificate for " << host
        << " - Policy Verification Failed: " << policyStatusText(policy_error);
    return false;
  }
  VEXLO_LOG(detail::certLog(), trace) << "Accepting Certificate for " << host;
  return true;
}

}  // namespace Vexlo

// Tries the alternative names first and stops at the first match; only when none fits does the
// common name decide. It lies outside the Vexlo namespace, which is why the helpers above are
// called with their qualified names.
bool match_pattern(boost::asio::ssl::verify_context& context, const std::string& host) {
  using Vexlo::detail::certLog;
  const Vexlo::HostAddress address = Vexlo::parseHost(host);
  const X509* certificate = X509_STORE_CTX_get0_cert(context.native_handle());
  if (certificate == nullptr) {
    return false;
  }
  // X509_get_ext_d2i hands over a newly decoded list that the caller owns, and the unique_ptr
  // frees it on every return. It is null when the certificate has no such extension or it cannot
  // be decoded; the loop is then skipped.
  const std::unique_ptr<GENERAL_NAMES, void (*)(GENERAL_NAMES*)> names(
      static_cast<GENERAL_NAMES*>(
          X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr)),
      Vexlo::freeNames);
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names.get()); ++i) {
    if (Vexlo::altNameMatches(sk_GENERAL_NAME_value(names.get(), i), address, host)) {
      return true;
    }
  }
  const std::optional<std::string> common_name = Vexlo::lastCommonName(certificate);
  if (!common_name || common_name->empty()) {
    return false;
  }
  if (Vexlo::equalsIgnoringCase(*common_name, host)) {
    return true;
  }
  // The common name is text chosen by the peer, so its control characters are escaped before it
  // goes into the log, where a line break could pass for a record of its own.
  VEXLO_LOG(certLog(), error)
      << "match_pattern failed to verify certificate. Certificate common name:  "
      << Vexlo::escapeControlCharacters(*common_name) << " : Given Host " << host;
  return false;
}
