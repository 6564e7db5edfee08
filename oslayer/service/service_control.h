// oslayer/service/service_control.h
//
// The stand-in for the service control manager and the named mutexes the service host uses:
// - a service is a systemd unit file (Type=notify) in the unit folder: $VEXLO_UNIT_DIR when set
//   (tests always set their own), otherwise /etc/systemd/system. Installing writes the file
//   atomically; removing deletes it. Only with the default folder, and only where systemd runs,
//   is systemd itself told (daemon-reload, enable/disable), through argument vectors;
// - "started by the service manager" means NOTIFY_SOCKET is set, and status reports are
//   notification datagrams to that socket (READY=1, STOPPING=1, STATUS=...);
// - a named mutex is an exclusive flock on a file in the state directory's run/ folder, which the
//   kernel releases when the process ends, so no stale lock outlives a crash.
//
// Safe from any thread. Nothing here throws or logs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "oslayer/common/status.h"

namespace oslayer::service {

inline constexpr const char* kUnitDirVariable = "VEXLO_UNIT_DIR";
inline constexpr const char* kDefaultUnitDir = "/etc/systemd/system";
inline constexpr const char* kNotifySocketVariable = "NOTIFY_SOCKET";

// Service states, as the service status record carries them.
inline constexpr std::uint32_t kServiceStopped = 1;
inline constexpr std::uint32_t kServiceStartPending = 2;
inline constexpr std::uint32_t kServiceStopPending = 3;
inline constexpr std::uint32_t kServiceRunning = 4;

inline constexpr Status ERROR_SERVICE_DOES_NOT_EXIST = 1060;
inline constexpr Status ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
inline constexpr Status ERROR_SERVICE_EXISTS = 1073;

std::filesystem::path unitDirectory();
// <unit folder>/<name in lower case>.service
std::filesystem::path unitFile(const std::string& name);

// Whether a unit of that name (compared without case) is installed.
bool serviceExists(const std::string& name);
// Writes the unit that runs `program` (an absolute path, no arguments), with this process's
// state directory in its environment when VEXLO_ROOT is set. ERROR_SERVICE_EXISTS when it exists;
// ERROR_INVALID_PARAMETER for a relative path or a name, path or state directory holding a line
// break; the file system's error otherwise.
[[nodiscard]] Status createService(const std::string& name, const std::string& display_name,
                                   const std::filesystem::path& program);
// ERROR_SERVICE_DOES_NOT_EXIST when there is no such unit.
[[nodiscard]] Status deleteService(const std::string& name);

// QueryServiceConfig's start account: the unit's "User=" of its [Service] section, or
// "LocalSystem" (root) when it names none. ERROR_SERVICE_DOES_NOT_EXIST when there is no such
// unit; the file system's error when it cannot be read.
[[nodiscard]] Status queryServiceStartName(const std::string& name, std::string& account);

// True when this process was started by the service manager.
bool startedByServiceManager();
// Reports `state` with `text` as the status line. ERROR_FAILED_SERVICE_CONTROLLER_CONNECT when
// the process was not started by the service manager.
[[nodiscard]] Status reportStatus(std::uint32_t state, const std::string& text);

// An owned named mutex; closing the handle releases it.
class NamedMutex {
public:
  NamedMutex() = default;
  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // Creates or opens the mutex "Global\<name>" (the prefix is dropped) and tries to own it.
  // ERROR_ALREADY_EXISTS when another process owns it (the handle stays open, not owning);
  // the file system's error when the lock file cannot be made.
  [[nodiscard]] Status create(const std::string& name);
  void close();
  bool isOpen() const { return fd_ >= 0; }

private:
  int fd_ = -1;
};

}  // namespace oslayer::service
