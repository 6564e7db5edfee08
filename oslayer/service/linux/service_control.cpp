/*
 * Manages services as systemd unit files, reports this process's state to the service manager, and
 * holds named locks as files. Installing and removing go through unitFile() for the path and
 * serviceExists() for the check, then change the file and pass the news to systemctl, whose result
 * does not affect the returned status. Status reports depend only on the notification socket named
 * in the environment, not on any unit file. NamedMutex is the one part that keeps state between
 * calls: an open descriptor that carries the lock.
 */
#include "oslayer/service/service_control.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>
#include <vector>

#include "oslayer/common/errno_status.h"
#include "oslayer/process/process.h"
#include "oslayer/state/state_dir.h"

namespace oslayer::service {
namespace {

std::string lowerCase(std::string text) {
  // tolower() is undefined for negative values, so each byte is taken as unsigned char first.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Unit files are read line by line, so a break inside a value would start a new directive of its
// own.
bool hasLineBreak(const std::string& text) {
  return text.find_first_of("\r\n") != std::string::npos;
}

// systemd is told only about units in its own folder, and only where it runs.
void tellSystemd(const std::vector<std::string>& arguments) {
  const char* folder = std::getenv(kUnitDirVariable);
  // Any non-empty override keeps systemctl from being called, even one that names the default
  // folder.
  if ((folder != nullptr && *folder != '\0') || !std::filesystem::exists("/run/systemd/system")) {
    return;
  }
  for (const char* systemctl : {"/usr/bin/systemctl", "/bin/systemctl"}) {
    if (std::filesystem::exists(systemctl)) {
      std::vector<std::string> argv{systemctl};
      argv.insert(argv.end(), arguments.begin(), arguments.end());
      std::uint32_t exit_code = 0;
      (void)process::runProcess(argv, exit_code);
      // Only the first systemctl found is run; its exit code is dropped.
      return;
    }
  }
}

// An Environment= line that gives the service the state directory of the process installing it:
// its stores live there, so a unit without it would read another one. The path is made absolute
// (the service starts in /) and quoted as systemd reads it: backslash and double quote escaped,
// "%" doubled so that it is no specifier. Empty when VEXLO_ROOT is not set; false for a path
// holding a line break, which would end the line.
bool stateRootEnvironment(std::string& line) {
  line.clear();
  const char* value = std::getenv(state::kRootVariable);
  if (value == nullptr || *value == '\0') {
    return true;
  }
  if (hasLineBreak(value)) {
    return false;
  }
  std::error_code error;
  std::filesystem::path root = std::filesystem::absolute(value, error);
  if (error) {
    root = value;
  }
  line = "Environment=\"";
  line += state::kRootVariable;
  line += '=';
  // Normalising resolves "." and ".." by text alone, without asking the disk. A root of
  // /srv/./a"b%c comes out as /srv/a\"b%%c.
  for (const char c : root.lexically_normal().string()) {
    if (c == '\\' || c == '"') {
      line += '\\';
    } else if (c == '%') {
      line += '%';
    }
    line += c;
  }
  line += "\"\n";
  return true;
}

}  // namespace

std::filesystem::path unitDirectory() {
  const char* folder = std::getenv(kUnitDirVariable);
  return (folder != nullptr && *folder != '\0') ? std::filesystem::path(folder)
                                                : std::filesystem::path(kDefaultUnitDir);
}

// With the default folder, "MyAgent" gives /etc/systemd/system/myagent.service, so names differing
// only in case share one unit.
std::filesystem::path unitFile(const std::string& name) {
  return unitDirectory() / (lowerCase(name) + ".service");
}

// The error_code overload does not throw on a failed lookup; such a failure counts as not
// installed.
bool serviceExists(const std::string& name) {
  std::error_code error;
  return std::filesystem::is_regular_file(unitFile(name), error);
}

Status createService(const std::string& name, const std::string& display_name,
                     const std::filesystem::path& program) {
  // All input is checked before anything is written, so a refused call leaves the unit folder
  // untouched.
  if (name.empty() || hasLineBreak(name) || hasLineBreak(display_name) || !program.is_absolute() ||
      hasLineBreak(program.string())) {
    return ERROR_INVALID_PARAMETER;
  }
  std::string environment;
  if (!stateRootEnvironment(environment)) {
    return ERROR_INVALID_PARAMETER;
  }
  if (serviceExists(name)) {
    return ERROR_SERVICE_EXISTS;
  }
  const std::filesystem::path target = unitFile(name);
  // The temporary file sits beside its target, so the rename stays within one file system and
  // replaces the name in one step; a half-written unit never appears under the final name.
  const std::filesystem::path temporary = target.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    if (!out) {
      return ERROR_ACCESS_DENIED;
    }
    out << "[Unit]\n"
        << "Description=" << display_name << "\n"
        << "Wants=network-online.target\n"
        << "After=network-online.target\n\n"
        << "[Service]\n"
        << "Type=notify\n"
        << environment << "ExecStart=" << program.string() << "\n"
        << "KillSignal=SIGTERM\n"
        // systemd's default of 1,024 descriptors would halve the console's connection caps.
        << "LimitNOFILE=16384\n"
        << "TimeoutStopSec=90\n\n"
        << "[Install]\n"
        << "WantedBy=multi-user.target\n";
    // Writes are buffered, so a full disk may show only at the flush; the stream must be tested
    // after it and before the rename.
    out.flush();
    if (!out) {
      out.close();
      std::filesystem::remove(temporary);
      return ERROR_DISK_FULL;
    }
  }
  if (std::rename(temporary.c_str(), target.c_str()) != 0) {
    // The error is taken before remove(), which could overwrite errno.
    const Status status = statusFromErrno(errno);
    std::filesystem::remove(temporary);
    return status;
  }
  // The reload comes first so that systemd has read the new unit before it is enabled.
  tellSystemd({"daemon-reload"});
  tellSystemd({"enable", target.filename().string()});
  return ERROR_SUCCESS;
}

Status deleteService(const std::string& name) {
  if (!serviceExists(name)) {
    return ERROR_SERVICE_DOES_NOT_EXIST;
  }
  const std::filesystem::path target = unitFile(name);
  // Disabling happens while the unit file still exists; the reload follows the unlink so that
  // systemd forgets the unit.
  tellSystemd({"disable", target.filename().string()});
  if (::unlink(target.c_str()) != 0) {
    return statusFromErrno(errno);
  }
  tellSystemd({"daemon-reload"});
  return ERROR_SUCCESS;
}

Status queryServiceStartName(const std::string& name, std::string& account) {
  if (!serviceExists(name)) {
    return ERROR_SERVICE_DOES_NOT_EXIST;
  }
  std::ifstream in(unitFile(name));
  if (!in) {
    return statusFromErrno(errno);
  }
  std::string found = "LocalSystem";
  bool in_service = false;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.front() == '[') {
      // Each section header switches this on or off, so a "User=" line in another section is
      // ignored. In [Service], "User=svc" yields "svc", and a later such line replaces an earlier
      // one.
      in_service = line == "[Service]";
    } else if (in_service && line.rfind("User=", 0) == 0 && line.size() > 5) {
      found = line.substr(5);
    }
  }
  account = found;
  return ERROR_SUCCESS;
}

bool startedByServiceManager() {
  const char* socket_path = std::getenv(kNotifySocketVariable);
  return socket_path != nullptr && *socket_path != '\0';
}

// Builds one datagram of newline-separated assignments. Running adds READY=1 and stop pending adds
// STOPPING=1; other states send the STATUS line alone.
Status reportStatus(std::uint32_t state, const std::string& text) {
  const char* socket_path = std::getenv(kNotifySocketVariable);
  if (socket_path == nullptr || *socket_path == '\0') {
    return ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t length = std::strlen(socket_path);
  // The path must leave at least one byte free: the copy below brings no terminator, and the
  // zeroed address supplies it.
  if (length >= sizeof(address.sun_path)) {
    return ERROR_INVALID_PARAMETER;
  }
  std::memcpy(address.sun_path, socket_path, length);
  if (address.sun_path[0] == '@') {
    address.sun_path[0] = '\0';  // an abstract socket
  }
  std::string message;
  if (state == kServiceRunning) {
    message += "READY=1\n";
  } else if (state == kServiceStopPending) {
    message += "STOPPING=1\n";
  }
  std::string status_line = text;
  // A newline in the text would end the STATUS assignment and let the rest be read as another one.
  std::replace(status_line.begin(), status_line.end(), '\n', ' ');
  message += "STATUS=" + status_line + "\n";

  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return statusFromErrno(errno);
  }
  // The length counts just the bytes of the name. In an abstract address every counted byte
  // belongs to the name, so passing the whole structure's size would address a different socket.
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  const ssize_t sent = ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&address), size);
  // errno is read before close(), which may change it.
  const Status status = sent < 0 ? statusFromErrno(errno) : ERROR_SUCCESS;
  ::close(fd);
  return status;
}

NamedMutex::~NamedMutex() { close(); }

Status NamedMutex::create(const std::string& name) {
  // A lock held from an earlier create() is given up first, even if this call then fails.
  close();
  std::string base = name;
  for (const char* prefix : {"Global\\", "Local\\"}) {
    if (base.rfind(prefix, 0) == 0) {
      base = base.substr(std::strlen(prefix));
    }
  }
  // Without separators the name cannot lead out of the run folder.
  if (base.empty() || base.find_first_of("/\\") != std::string::npos) {
    return ERROR_INVALID_PARAMETER;
  }
  const std::filesystem::path folder = state::runtimeDir();
  if (const std::error_code error = state::ensureDirectory(folder)) {
    return statusFromErrno(error.value());
  }
  const std::filesystem::path file = folder / (base + ".lock");
  // O_CLOEXEC keeps programs started later from inheriting the descriptor, which would hold the
  // lock beyond this process's own use.
  fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) {
    return statusFromErrno(errno);
  }
  // flock belongs to the open file, not the process, so a second NamedMutex of the same name in
  // this process also gets ERROR_ALREADY_EXISTS. The descriptor stays open on failure, so isOpen()
  // alone does not prove ownership.
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    return errno == EWOULDBLOCK ? ERROR_ALREADY_EXISTS : statusFromErrno(errno);
  }
  return ERROR_SUCCESS;
}

void NamedMutex::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Resetting the descriptor lets close() be called repeatedly, as the destructor does after an
    // explicit close. The lock file itself stays on disk.
    fd_ = -1;
  }
}

}  // namespace oslayer::service
