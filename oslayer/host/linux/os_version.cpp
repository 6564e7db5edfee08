// The operating-system version from the kernel (uname) and the distribution's os-release file,
// with the server flag that the host settings file of the state directory holds.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <map>
#include <string>
#include <string_view>

#include "oslayer/host/host.h"
#include "oslayer/host/linux/errno_status.h"
#include "oslayer/state/state_dir.h"

namespace oslayer::host {
namespace {

constexpr std::size_t kMaxSettingsBytes = 64 * 1024;
constexpr const char* kOsReleaseFiles[] = {"/etc/os-release", "/usr/lib/os-release"};

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return text;
}

// The first kMaxSettingsBytes of a regular file. Anyone who can write the state directory could
// put a FIFO or a device there: it is opened without blocking and refused, so it cannot hang the
// caller. False when the file cannot be opened or is not a regular file.
bool readRegularFile(const std::string& path, std::string& content) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  struct stat facts {};
  bool ok = ::fstat(fd, &facts) == 0 && S_ISREG(facts.st_mode);
  content.clear();
  char buffer[4096];
  while (ok && content.size() < kMaxSettingsBytes) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (content.size() > kMaxSettingsBytes) {
    content.resize(kMaxSettingsBytes);
  }
  return ok;
}

// Reads "KEY=VALUE" lines from the first kMaxSettingsBytes of a regular file; blank lines,
// comments and lines without "=" are skipped. False when the file cannot be read.
bool readAssignments(const std::string& path, std::map<std::string, std::string>& values) {
  std::string content;
  if (!readRegularFile(path, content)) {
    return false;
  }
  std::string_view rest = content;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const std::string_view text = trim(line);
    const std::size_t equals = text.find('=');
    if (text.empty() || text.front() == '#' || equals == std::string_view::npos) {
      continue;
    }
    values[std::string(trim(text.substr(0, equals)))] = std::string(trim(text.substr(equals + 1)));
  }
  return true;
}

// An os-release value: quoted with " or ', where a backslash inside double quotes keeps the
// next character; unquoted values stand as they are.
std::string unquote(std::string_view value) {
  if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
    return std::string(value.substr(1, value.size() - 2));
  }
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') {
    return std::string(value);
  }
  value = value.substr(1, value.size() - 2);
  std::string text;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      ++i;
    }
    text += value[i];
  }
  return text;
}

bool isTrue(std::string value) {
  for (char& c : value) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return value == "1" || value == "true" || value == "yes" || value == "on";
}

}  // namespace

Status getVersion(OsVersion& version) {
  utsname kernel{};
  if (::uname(&kernel) != 0) {
    return detail::statusFromErrno(errno);
  }
  version = OsVersion();
  version.kernelRelease = kernel.release;
  version.machine = kernel.machine;
  for (const char* path : kOsReleaseFiles) {
    std::map<std::string, std::string> release;
    if (!readAssignments(path, release)) {
      continue;
    }
    version.nameRead = true;
    if (const std::string pretty = unquote(release["PRETTY_NAME"]); !pretty.empty()) {
      version.prettyName = pretty;
    } else if (const std::string name = unquote(release["NAME"]); !name.empty()) {
      version.prettyName = name;
    } else {
      version.prettyName = "Linux";  // the default os-release gives both
    }
    version.variant = unquote(release["VARIANT"]);
    break;
  }
  std::map<std::string, std::string> settings;
  if (readAssignments(state::hostSettingsFile().string(), settings) && isTrue(settings["server"])) {
    version.productType = kProductTypeServer;
  }
  return ERROR_SUCCESS;
}

}  // namespace oslayer::host
