/*
 * Both public queries take their answer from reportedVersion, which uses the environment setting
 * when it parses in full and the built-in 10.0 otherwise, with nothing cached between calls.
 */
#include "oslayer/version/windows_version.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

#include "oslayer/common/status.h"

namespace oslayer::version {
namespace {

struct Version {
  std::uint32_t major = kMajorVersion;
  std::uint32_t minor = kMinorVersion;
};

// One decimal number of 1 to 3 digits, at most 255 (a byte of GetVersion's answer).
bool readPart(std::string_view text, std::uint32_t& value) {
  if (text.empty() || text.size() > 3) {
    return false;
  }
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing text: in "5.2.1" the minor part is "2.1", the parse stops at
  // its dot, and the whole setting is ignored.
  return error == std::errc() && end == text.data() + text.size() && value <= 255;
}

// Read at every call: the environment is the process's to change (tests do).
Version reportedVersion() {
  Version version;
  const char* setting = std::getenv(kVersionVariable);
  if (setting == nullptr) {
    return version;
  }
  const std::string_view text(setting);
  const std::size_t dot = text.find('.');
  // Parsed apart from the default, since readPart may fill major before minor fails: "6.x" must
  // give 10.0, not 6.0.
  Version wanted;
  if (dot == std::string_view::npos || !readPart(text.substr(0, dot), wanted.major) ||
      !readPart(text.substr(dot + 1), wanted.minor) || wanted.major == 0) {
    return version;
  }
  return wanted;
}

}  // namespace

std::uint32_t getVersion() {
  const Version version = reportedVersion();
  // For 5.2 this is 5 | (2 << 8) = 0x0205.
  return version.major | (version.minor << 8);
}

bool getVersionEx(OsVersionInfo& info) {
  // Checked before anything is written, so a refused structure stays as the caller left it.
  if (info.os_version_info_size != sizeof(OsVersionInfo)) {
    setLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  const Version version = reportedVersion();
  info.major_version = version.major;
  info.minor_version = version.minor;
  info.build_number = 0;
  info.platform_id = VER_PLATFORM_WIN32_NT;
  info.csd_version[0] = '\0';
  return true;
}

}  // namespace oslayer::version
