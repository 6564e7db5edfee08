// Certificates as values: parsing, hashing, names and self-signed creation with OpenSSL.
#include <cctype>
#include <ctime>
#include <limits>
#include <optional>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include "oslayer/certstore/certstore.h"
#include "oslayer/certstore/linux/key_file.h"
#include "oslayer/certstore/linux/openssl_handles.h"

namespace oslayer::certstore {
namespace detail {

// Succeeds only when the whole vector is one certificate. The parser moves the cursor past what it
// consumed, so a 900-byte certificate followed by 2 stray bytes leaves it at 900 of 902 and gives
// null. The size check comes first because the length is passed as a long.
X509Ptr parseDer(const std::vector<std::uint8_t>& der) {
  if (der.empty() || der.size() > static_cast<std::size_t>(std::numeric_limits<long>::max())) {
    return nullptr;
  }
  const unsigned char* cursor = der.data();
  X509Ptr certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
  if (certificate == nullptr || cursor != der.data() + der.size()) {
    return nullptr;  // trailing bytes: not exactly one certificate
  }
  return certificate;
}

std::vector<std::uint8_t> toDer(X509* certificate) {
  unsigned char* buffer = nullptr;
  // With a null buffer OpenSSL allocates the output itself and leaves the pointer at its start.
  // The bytes are therefore copied into the vector and the buffer is freed here.
  const int length = i2d_X509(certificate, &buffer);
  if (length <= 0) {
    return {};
  }
  std::vector<std::uint8_t> der(buffer, buffer + length);
  OPENSSL_free(buffer);
  return der;
}

}  // namespace detail

namespace {

using detail::X509Ptr;

// Converts whatever ASN.1 string type the certificate uses into UTF-8. A negative length means the
// value could not be converted and gives nullopt, while a zero length is a valid, empty result.
std::optional<std::string> utf8Text(const ASN1_STRING* value) {
  unsigned char* text = nullptr;
  const int length = ASN1_STRING_to_UTF8(&text, value);
  if (length < 0) {
    return std::nullopt;
  }
  std::string result(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length));
  OPENSSL_free(text);
  return result;
}

// The first entry of `nid` in `name`, as UTF-8.
std::optional<std::string> firstEntry(const X509_NAME* name, int nid) {
  // Starting from -1 makes the search include entry 0. Any negative index means there is nothing
  // to return. The entry and its data still belong to the name, and utf8Text copies them.
  const int index = X509_NAME_get_index_by_NID(name, nid, -1);
  if (index < 0) {
    return std::nullopt;
  }
  return utf8Text(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
}

// Returns the first e-mail address among the subject-alternative names that converts to UTF-8;
// other kinds of names are skipped. The decoded list is a separate allocation owned here, so it is
// freed after the result has been copied out of it.
std::optional<std::string> firstAltEmail(X509* certificate) {
  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) {
    return std::nullopt;
  }
  std::optional<std::string> result;
  for (int i = 0; i < sk_GENERAL_NAME_num(names) && !result; ++i) {
    const GENERAL_NAME* entry = sk_GENERAL_NAME_value(names, i);
    if (entry->type == GEN_EMAIL) {
      result = utf8Text(entry->d.rfc822Name);
    }
  }
  GENERAL_NAMES_free(names);
  return result;
}

std::string trim(std::string_view text) {
  // The cast to unsigned char is needed because std::isspace is undefined for negative values,
  // which the bytes of non-ASCII UTF-8 text can be where char is signed.
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return std::string(text);
}

// The attribute an X.500 key names: the platform's short keys, or "OID." and a dotted number.
ASN1_OBJECT* attributeObject(std::string key) {
  for (char& c : key) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  static constexpr std::pair<std::string_view, int> kKeys[] = {
      {"CN", NID_commonName},
      {"L", NID_localityName},
      {"O", NID_organizationName},
      {"OU", NID_organizationalUnitName},
      {"C", NID_countryName},
      {"S", NID_stateOrProvinceName},
      {"ST", NID_stateOrProvinceName},
      {"STREET", NID_streetAddress},
      {"T", NID_title},
      {"G", NID_givenName},
      {"I", NID_initials},
      {"SN", NID_surname},
      {"DC", NID_domainComponent},
      {"E", NID_pkcs9_emailAddress},
  };
  for (const auto& [name, nid] : kKeys) {
    if (key == name) {
      // OBJ_nid2obj returns an object from OpenSSL's own table. OBJ_dup lets the caller free this
      // result in the same way as one made by OBJ_txt2obj below.
      return OBJ_nid2obj(nid) != nullptr ? OBJ_dup(OBJ_nid2obj(nid)) : nullptr;
    }
  }
  std::string_view dotted = key;
  if (dotted.substr(0, 4) == "OID.") {
    dotted.remove_prefix(4);
  }
  if (dotted.empty() || !std::isdigit(static_cast<unsigned char>(dotted.front()))) {
    return nullptr;
  }
  return OBJ_txt2obj(std::string(dotted).c_str(), 1);
}

struct Attribute {
  std::string key;
  std::string value;
  bool joins_previous = false;  // after "+": part of the same relative name
};

// Splits "K=V, K2="quoted, text"; K3=V3+K4=V4" into attributes.
std::optional<std::vector<Attribute>> parseX500(std::string_view text) {
  std::vector<Attribute> attributes;
  // Carried from one pass to the next: the separator that ends an attribute decides whether the
  // following one joins it. In "O=X+OU=Y" the "+" after X marks OU, not O.
  bool joins_previous = false;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t equals = text.find('=', at);
    if (equals == std::string_view::npos) {
      return std::nullopt;
    }
    // The key is everything up to the next "=", so a piece without its own "=" runs into the
    // following key: "A,B=C" gives the key "A,B", which attributeObject then rejects.
    Attribute attribute{trim(text.substr(at, equals - at)), {}, joins_previous};
    if (attribute.key.empty()) {
      return std::nullopt;
    }
    at = equals + 1;
    while (at < text.size() && text[at] == ' ') {
      ++at;
    }
    if (at < text.size() && text[at] == '"') {
      // Starts after the opening quote and copies text literally, so separators lose their meaning
      // inside quotes. A doubled quote adds one quote and goes on, and a single one ends the
      // value: "a ""b"", c" in quotes becomes a "b", c.
      for (++at;; ++at) {
        if (at >= text.size()) {
          return std::nullopt;  // no closing quote
        }
        if (text[at] == '"') {
          if (at + 1 < text.size() && text[at + 1] == '"') {
            attribute.value += '"';
            ++at;
            continue;
          }
          ++at;
          break;
        }
        attribute.value += text[at];
      }
      // Only white space may stand between the closing quote and the next separator or the end, so
      // CN="a" b is refused.
      while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) {
        ++at;
      }
      if (at < text.size() && text[at] != ',' && text[at] != ';' && text[at] != '+') {
        return std::nullopt;
      }
    } else {
      // An unquoted value runs to the next separator and is trimmed. It may contain "=", so
      // "CN=a=b" gives the value "a=b".
      const std::size_t end = text.find_first_of(",;+", at);
      attribute.value = trim(text.substr(at, end == std::string_view::npos ? end : end - at));
      at = end == std::string_view::npos ? text.size() : end;
    }
    joins_previous = at < text.size() && text[at] == '+';
    if (at < text.size()) {
      ++at;  // the separator
      if (at == text.size()) {
        return std::nullopt;  // a separator with nothing after it
      }
    }
    attributes.push_back(std::move(attribute));
  }
  return attributes;
}

using Asn1ObjectPtr =
    std::unique_ptr<ASN1_OBJECT, detail::OpenSslDeleter<ASN1_OBJECT, ASN1_OBJECT_free>>;
using Asn1IntegerPtr =
    std::unique_ptr<ASN1_INTEGER, detail::OpenSslDeleter<ASN1_INTEGER, ASN1_INTEGER_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, detail::OpenSslDeleter<BIGNUM, BN_free>>;

// Frees the objects as well as the stack, so an object must belong to the stack alone once it has
// been pushed.
void freeObjects(STACK_OF(ASN1_OBJECT) * objects) {
  sk_ASN1_OBJECT_pop_free(objects, ASN1_OBJECT_free);
}
using ObjectStackPtr = std::unique_ptr<STACK_OF(ASN1_OBJECT),
                                       detail::OpenSslDeleter<STACK_OF(ASN1_OBJECT), freeObjects>>;

// A positive random serial number of 16 bytes.
Status setRandomSerial(X509* certificate) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    return NTE_FAIL;
  }
  // The first byte always ends up between 0x01 and 0x7f: 0x80 becomes 0x01 and 0xfe becomes 0x7f.
  // A clear top bit avoids a leading zero byte in DER, and a set low bit keeps the number a full
  // 16 bytes long, leaving 126 random bits.
  bytes[0] &= 0x7f;
  bytes[0] |= 0x01;  // never zero, never negative
  BignumPtr number(BN_bin2bn(bytes, sizeof bytes, nullptr));
  if (number == nullptr) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  Asn1IntegerPtr serial(BN_to_ASN1_INTEGER(number.get(), nullptr));
  if (serial == nullptr || X509_set_serialNumber(certificate, serial.get()) != 1) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  return ERROR_SUCCESS;
}

Status addExtendedKeyUsage(X509* certificate, const std::vector<std::string>& purposes) {
  ObjectStackPtr usage(sk_ASN1_OBJECT_new_null());
  if (usage == nullptr) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  // Purposes must be dotted numbers; a single bad one fails the whole call. Each object stays with
  // its own pointer until the push succeeds, so a failed push neither leaks it nor frees it twice.
  for (const std::string& oid : purposes) {
    Asn1ObjectPtr object(OBJ_txt2obj(oid.c_str(), 1));
    if (object == nullptr) {
      return ERROR_INVALID_PARAMETER;
    }
    if (sk_ASN1_OBJECT_push(usage.get(), object.get()) == 0) {
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    object.release();  // owned by the stack now
  }
  // Adds the extension as non-critical (the 0). The stack is only encoded, not taken over, so it
  // is still freed here. The call must come before signing, as the signature covers the
  // extensions.
  if (X509_add1_ext_i2d(certificate, NID_ext_key_usage, usage.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return NTE_FAIL;
  }
  return ERROR_SUCCESS;
}

}  // namespace

// The certificate is reset before the input is read, so `der` must not point into that
// certificate's own bytes. The input is stored exactly as given, not re-encoded, which keeps its
// hash stable.
Status createCertificate(const std::uint8_t* der, std::size_t size, Certificate& certificate) {
  certificate = Certificate{};
  if (der == nullptr || size == 0) {
    return CRYPT_E_ASN1_BADTAG;
  }
  std::vector<std::uint8_t> bytes(der, der + size);
  if (detail::parseDer(bytes) == nullptr) {
    return CRYPT_E_ASN1_BADTAG;
  }
  certificate.der = std::move(bytes);
  return ERROR_SUCCESS;
}

// Covers only the DER bytes, so changing a property such as the friendly name leaves the hash the
// same.
std::array<std::uint8_t, 20> sha1Hash(const Certificate& certificate) {
  std::array<std::uint8_t, 20> hash{};
  unsigned int length = 0;
  EVP_Digest(certificate.der.data(), certificate.der.size(), hash.data(), &length, EVP_sha1(),
             nullptr);
  return hash;
}

Status simpleDisplayName(const Certificate& certificate, std::string& name) {
  name.clear();
  const X509Ptr parsed = detail::parseDer(certificate.der);
  if (parsed == nullptr) {
    return CRYPT_E_ASN1_BADTAG;
  }
  // The subject is borrowed from the parsed certificate and is valid only while that lives.
  const X509_NAME* subject = X509_get_subject_name(parsed.get());
  // The order of this list decides, not the order in the subject: "O=Example, OU=Web" gives "Web".
  // An attribute whose value cannot be converted is passed over for the next kind.
  for (const int nid :
       {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
    if (auto value = firstEntry(subject, nid)) {
      name = std::move(*value);
      return ERROR_SUCCESS;
    }
  }
  if (auto email = firstAltEmail(parsed.get())) {
    name = std::move(*email);
  }
  return ERROR_SUCCESS;
}

Status encodeX500Name(std::string_view text, std::vector<std::uint8_t>& der) {
  der.clear();
  const auto attributes = parseX500(text);
  if (!attributes) {
    return CRYPT_E_INVALID_X500_STRING;
  }
  detail::X509NamePtr name(X509_NAME_new());
  if (name == nullptr) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  // Entries are appended in the order of the text. An attribute after "+" goes into the previous
  // relative name (-1), any other starts a new one (0): "CN=Agent, O=Example+OU=Web" gives two
  // relative names, the second holding O and OU.
  for (const Attribute& attribute : *attributes) {
    Asn1ObjectPtr object(attributeObject(attribute.key));
    if (object == nullptr) {
      return CRYPT_E_INVALID_X500_STRING;
    }
    if (X509_NAME_add_entry_by_OBJ(name.get(), object.get(), MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(attribute.value.data()),
                                   static_cast<int>(attribute.value.size()), -1,
                                   attribute.joins_previous ? -1 : 0) != 1) {
      return CRYPT_E_INVALID_X500_STRING;  // e.g. a country that is not two letters
    }
  }
  unsigned char* buffer = nullptr;
  const int length = i2d_X509_NAME(name.get(), &buffer);
  if (length <= 0) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  der.assign(buffer, buffer + length);
  OPENSSL_free(buffer);
  return ERROR_SUCCESS;
}

// The algorithm, end time and name are checked before the key container is read, so a bad argument
// is reported first. The output is reset at the start and filled only after signing, so it holds
// no DER after a failure.
Status createSelfSignCertificate(const std::vector<std::uint8_t>& subject, const KeyContainer& key,
                                 std::string_view signature_algorithm,
                                 std::chrono::system_clock::time_point end_time,
                                 const std::vector<std::string>& extended_key_usage,
                                 Certificate& certificate) {
  certificate = Certificate{};
  const EVP_MD* digest = nullptr;
  if (signature_algorithm == kSha256WithRsa) {
    digest = EVP_sha256();
  } else if (signature_algorithm == kSha1WithRsa) {
    digest = EVP_sha1();
  } else {
    return NTE_BAD_ALGID;
  }
  const auto now = std::chrono::system_clock::now();
  if (end_time <= now) {
    return ERROR_INVALID_PARAMETER;
  }
  const unsigned char* cursor = subject.data();
  detail::X509NamePtr name(d2i_X509_NAME(nullptr, &cursor, static_cast<long>(subject.size())));
  if (name == nullptr || subject.empty()) {
    return ERROR_INVALID_PARAMETER;
  }
  detail::EvpPkeyPtr key_pair;
  if (const Status status = detail::loadKeyPair(key.name(), key_pair)) {
    return status;
  }
  X509Ptr created(X509_new());
  if (created == nullptr) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  if (const Status status = setRandomSerial(created.get())) {
    return status;
  }
  const std::time_t not_after = std::chrono::system_clock::to_time_t(end_time);
  // The version field counts from zero, so 2 means version 3, which extensions require. The same
  // name goes in as subject and issuer, and only the public half of the key pair is stored in the
  // certificate.
  if (X509_set_version(created.get(), 2) != 1 ||
      X509_set_subject_name(created.get(), name.get()) != 1 ||
      X509_set_issuer_name(created.get(), name.get()) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(created.get()), 0) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(created.get()), not_after) == nullptr ||
      X509_set_pubkey(created.get(), key_pair.get()) != 1) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  if (!extended_key_usage.empty()) {
    if (const Status status = addExtendedKeyUsage(created.get(), extended_key_usage)) {
      return status;
    }
  }
  // Signing comes last because the signature covers every field set above; a later change would
  // make it invalid. On success the call returns the signature's size, so zero or less means
  // failure.
  if (X509_sign(created.get(), key_pair.get(), digest) <= 0) {
    return NTE_FAIL;
  }
  certificate.der = detail::toDer(created.get());
  return certificate.der.empty() ? NTE_FAIL : ERROR_SUCCESS;
}

}  // namespace oslayer::certstore
