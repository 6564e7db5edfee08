// The certificate stores as folders of files. An entry reads:
//   FriendlyName: Quorvane Certificate
//   EnhancedKeyUsage: 1.3.6.1.5.5.7.3.1
//   KeyContainer: Quorvane
//   -----BEGIN CERTIFICATE-----
//   ...
// so `openssl x509 -in <entry>` reads it as it is. Entries the store adds are named by a growing
// number ("00000001.crt"), which keeps them in the order they were added; files placed there by
// hand (PEM or DER) are entries too, without properties.
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>

#include <openssl/pem.h>

#include "oslayer/certstore/certstore.h"
#include "oslayer/certstore/linux/files.h"
#include "oslayer/state/state_dir.h"
#include "oslayer/certstore/linux/openssl_handles.h"

namespace oslayer::certstore {
namespace {
namespace fs = std::filesystem;

constexpr std::size_t kMaxEntryBytes = 1024 * 1024;
constexpr std::string_view kBeginCertificate = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kFriendlyName = "FriendlyName";
constexpr std::string_view kEnhancedKeyUsage = "EnhancedKeyUsage";
constexpr std::string_view kKeyContainer = "KeyContainer";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kEntrySuffix = ".crt";
// Names are padded to this width so that byte order matches number order: unpadded, "10.crt" would
// sort before "9.crt".
constexpr std::size_t kEntryDigits = 8;
constexpr int kMaxNameAttempts = 64;

// Values are stored one per line, so a line break inside one would end it early and let the rest
// be read as another property.
bool isOneLine(std::string_view text) {
  return text.find_first_of("\r\n") == std::string_view::npos;
}

// The number of an entry the store named, or 0 for any other file name.
unsigned long entryNumber(std::string_view name) {
  // "00000012.crt" is 8 + 4 = 12 characters long and gives 12. A name of another length or suffix
  // gives 0, so it does not move the numbering in addNew.
  if (name.size() != kEntryDigits + kEntrySuffix.size() || !name.ends_with(kEntrySuffix)) {
    return 0;
  }
  unsigned long number = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + kEntryDigits, number);
  // The end check rejects a partial number: for "0000001a.crt" parsing stops at the "a" and the
  // result is 0.
  return error == std::errc() && end == name.data() + kEntryDigits ? number : 0;
}

std::string entryName(unsigned long number) {
  std::string digits = std::to_string(number);
  if (digits.size() < kEntryDigits) {
    digits.insert(0, kEntryDigits - digits.size(), '0');
  }
  return digits + std::string(kEntrySuffix);
}

// Adds to what the certificate already holds: a repeated EnhancedKeyUsage line appends another
// value, whereas a repeated FriendlyName or KeyContainer overwrites the earlier one. Lines with an
// unknown key are ignored.
void readProperties(std::string_view header, Certificate& certificate) {
  // An entry written by hand may start with the byte order mark an editor put there; it must not
  // hide the first property.
  if (header.starts_with(kByteOrderMark)) {
    header.remove_prefix(kByteOrderMark.size());
  }
  while (!header.empty()) {
    const std::size_t end = header.find('\n');
    std::string_view line = header.substr(0, end);
    header.remove_prefix(end == std::string_view::npos ? header.size() : end + 1);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    // The split is at the first ": ", so "FriendlyName: Test: A" keeps "Test: A" as its value.
    const std::size_t colon = line.find(": ");
    if (colon == std::string_view::npos) {
      continue;  // text other tools put before a PEM block
    }
    const std::string_view key = line.substr(0, colon);
    const std::string value(line.substr(colon + 2));
    if (key == kFriendlyName) {
      certificate.friendly_name = value;
    } else if (key == kEnhancedKeyUsage) {
      certificate.enhanced_key_usage.push_back(value);
    } else if (key == kKeyContainer) {
      certificate.key_container = value;
    }
  }
}

// The certificate of an entry's text: its properties, then PEM; or the whole text as DER.
Status parseEntry(const std::string& content, Certificate& certificate) {
  const std::size_t begin = content.find(kBeginCertificate);
  if (begin == std::string::npos) {
    const std::vector<std::uint8_t> der(content.begin(), content.end());
    if (detail::parseDer(der) == nullptr) {
      return CRYPT_E_ASN1_BADTAG;
    }
    certificate.der = der;
    return ERROR_SUCCESS;
  }
  readProperties(std::string_view(content).substr(0, begin), certificate);
  // The BIO reads from content without copying it, so content has to stay unchanged until the
  // parse is over.
  detail::BioPtr source(
      BIO_new_mem_buf(content.data() + begin, static_cast<int>(content.size() - begin)));
  if (source == nullptr) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  detail::X509Ptr parsed(PEM_read_bio_X509(source.get(), nullptr, nullptr, nullptr));
  if (parsed == nullptr) {
    return CRYPT_E_ASN1_BADTAG;
  }
  // The parsed certificate is encoded again, so a PEM entry can be compared with others by its DER
  // bytes whatever its line wrapping.
  certificate.der = detail::toDer(parsed.get());
  return certificate.der.empty() ? CRYPT_E_ASN1_BADTAG : ERROR_SUCCESS;
}

void appendProperty(std::string& content, std::string_view key, std::string_view value) {
  content.append(key).append(": ").append(value).append("\n");
}

// Builds the text parseEntry reads back: property lines first, the PEM block after them. A later
// check can fail with content partly filled, so use it only on success.
Status formatEntry(const Certificate& certificate, std::string& content) {
  content.clear();
  if (!isOneLine(certificate.friendly_name) || !isOneLine(certificate.key_container)) {
    return ERROR_INVALID_PARAMETER;
  }
  const detail::X509Ptr parsed = detail::parseDer(certificate.der);
  if (parsed == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  if (!certificate.friendly_name.empty()) {
    appendProperty(content, kFriendlyName, certificate.friendly_name);
  }
  for (const std::string& oid : certificate.enhanced_key_usage) {
    if (oid.empty() || !isOneLine(oid)) {
      return ERROR_INVALID_PARAMETER;
    }
    appendProperty(content, kEnhancedKeyUsage, oid);
  }
  if (!certificate.key_container.empty()) {
    appendProperty(content, kKeyContainer, certificate.key_container);
  }
  detail::BioPtr sink(BIO_new(BIO_s_mem()));
  if (sink == nullptr || PEM_write_bio_X509(sink.get(), parsed.get()) != 1) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  char* data = nullptr;
  const long length = BIO_get_mem_data(sink.get(), &data);
  if (length <= 0 || data == nullptr) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  content.append(data, static_cast<std::size_t>(length));
  return ERROR_SUCCESS;
}

// One store over one folder. It keeps no list in memory: enumerate and add read the folder afresh,
// so changes made by other processes are seen at the next call.
class FileStore final : public SystemStore {
public:
  explicit FileStore(fs::path folder) : folder_(std::move(folder)) {}

  Status enumerate(std::vector<Certificate>& certificates,
                   std::vector<UnreadableEntry>& unreadable) const override {
    certificates.clear();
    unreadable.clear();
    std::vector<std::string> names;
    if (const Status status = detail::listFiles(folder_, names)) {
      return status;
    }
    for (std::string& name : names) {
      Certificate certificate;
      const Status status = readEntry(name, certificate);
      if (status == ERROR_FILE_NOT_FOUND) {
        continue;  // removed since the folder was listed
      }
      if (status != ERROR_SUCCESS) {
        unreadable.push_back({std::move(name), status});
        continue;
      }
      certificates.push_back(std::move(certificate));
    }
    return ERROR_SUCCESS;
  }

  // A certificate whose DER bytes are already stored keeps its entry name and gets its properties
  // replaced by the new ones; otherwise addNew picks a name. Formatting comes first, so an invalid
  // certificate is refused before the folder is touched. certificate.entry is set on success.
  Status add(Certificate& certificate) override {
    std::string content;
    if (const Status status = formatEntry(certificate, content)) {
      return status;
    }
    std::vector<Certificate> present;
    std::vector<UnreadableEntry> unreadable;
    if (const Status status = enumerate(present, unreadable)) {
      return status;
    }
    for (const Certificate& other : present) {
      if (other.der == certificate.der) {
        // An entry placed by hand as a link to a certificate file is updated where it points.
        if (const Status status =
                detail::replaceFile(folder_ / other.entry, content, files::Links::Follow)) {
          return status;
        }
        certificate.entry = other.entry;
        return ERROR_SUCCESS;
      }
    }
    return addNew(content, present, unreadable, certificate);
  }

  Status remove(const Certificate& certificate) override {
    // The name is joined to the folder below, so an empty name, one with a slash or one starting
    // with a dot (such as "..") is refused before it can reach anything but a listed kind of
    // entry.
    if (certificate.entry.empty() || certificate.entry.front() == '.' ||
        certificate.entry.find('/') != std::string::npos) {
      return CRYPT_E_NOT_FOUND;
    }
    Certificate stored;
    const Status status = readEntry(certificate.entry, stored);
    // The stored DER must match, because the name may now belong to a different certificate.
    // Another read error, such as CRYPT_E_ASN1_BADTAG, falls through to the unlink, so an
    // unreadable entry can be removed by its name.
    if (status == ERROR_FILE_NOT_FOUND ||
        (status == ERROR_SUCCESS && stored.der != certificate.der)) {
      return CRYPT_E_NOT_FOUND;
    }
    if (::unlink((folder_ / certificate.entry).c_str()) != 0) {
      return errno == ENOENT ? CRYPT_E_NOT_FOUND : statusFromErrno(errno);
    }
    return ERROR_SUCCESS;
  }

private:
  Status readEntry(const std::string& name, Certificate& certificate) const {
    std::string content;
    if (const Status status = detail::readFile(folder_ / name, kMaxEntryBytes, content)) {
      return status;
    }
    if (const Status status = parseEntry(content, certificate)) {
      return status;
    }
    certificate.entry = name;
    return ERROR_SUCCESS;
  }

  // Links a new file under the next free number, so that no other writer's entry is replaced.
  Status addNew(const std::string& content, const std::vector<Certificate>& present,
                const std::vector<UnreadableEntry>& unreadable, Certificate& certificate) {
    unsigned long last = 0;
    for (const Certificate& other : present) {
      last = std::max(last, entryNumber(other.entry));
    }
    // Unreadable entries hold numbers too: with 00000003.crt readable and 00000007.crt unreadable,
    // last is 7 and the first name tried is 00000008.crt.
    for (const UnreadableEntry& other : unreadable) {
      last = std::max(last, entryNumber(other.entry));
    }
    // The text is complete on disk before it gets an entry name, so a concurrent reader does not
    // meet half an entry. It lies in the same folder because a hard link cannot cross file
    // systems.
    fs::path temporary;
    if (const Status status = detail::writeTemporaryFile(folder_, content, temporary)) {
      return status;
    }
    Status status = ERROR_GEN_FAILURE;
    for (int attempt = 1; attempt <= kMaxNameAttempts; ++attempt) {
      const std::string name = entryName(last + static_cast<unsigned long>(attempt));
      // link fails with EEXIST when the name exists, where rename would overwrite it. A writer
      // that took the number first costs one attempt; after 64 taken names the result stays
      // ERROR_GEN_FAILURE.
      if (::link(temporary.c_str(), (folder_ / name).c_str()) == 0) {
        certificate.entry = name;
        status = ERROR_SUCCESS;
        break;
      }
      if (errno != EEXIST) {
        status = statusFromErrno(errno);
        break;
      }
    }
    ::unlink(temporary.c_str());
    return status;
  }

  fs::path folder_;
};

// The size test comes first because std::equal is given no end for b. The casts are needed as
// tolower is undefined for a negative char.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

Status openSystemStore(std::string_view name, SystemStorePtr& store) {
  store.reset();
  std::string_view folder_name;
  // The folder takes the constant's spelling and not the caller's, so a name in different letter
  // case opens the same folder.
  for (const std::string_view known : {kPersonalStore, kRootStore}) {
    if (equalsIgnoringCase(name, known)) {
      folder_name = known;
    }
  }
  if (folder_name.empty()) {
    return ERROR_INVALID_PARAMETER;
  }
  fs::path folder;
  if (const Status status = detail::ensureStoreFolder(folder_name, folder)) {
    return status;
  }
  store = std::make_unique<FileStore>(std::move(folder));
  return ERROR_SUCCESS;
}

// Joins the name as given: it creates nothing and does no case matching, so pass the store's
// constant to get the folder openSystemStore uses.
fs::path systemStoreLocation(std::string_view name) { return state::certStoreDir() / fs::path(name); }

}  // namespace oslayer::certstore
