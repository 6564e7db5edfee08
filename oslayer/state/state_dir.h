// oslayer/state/state_dir.h
//
// The one place that names the state directory and every file and folder in it. All emulated and
// persistent state of the stand-in layer and of the agent lives below this root:
//   $VEXLO_ROOT when set (tests always set their own), otherwise /var/lib/vexlowec.
// The root is read from the environment on every call, so a test can point it elsewhere.
#pragma once

#include <filesystem>
#include <system_error>

namespace oslayer::state {

inline constexpr const char* kRootVariable = "VEXLO_ROOT";
inline constexpr const char* kDefaultRoot = "/var/lib/vexlowec";

std::filesystem::path root();

// Files and folders inside the root. Each is fixed here and listed in the README.
std::filesystem::path registryFile();     // registry.db        emulated registry
std::filesystem::path eventLogFile();     // eventlog.db        emulated event-log channels
std::filesystem::path securityFile();     // security.db        SACLs and audit policy
std::filesystem::path certStoreDir();     // certstore/         personal certificate store
std::filesystem::path programDir();       // program/           the agent's program directory
std::filesystem::path appDataDir();       // appdata/           application data (integrity databases)
std::filesystem::path cacheDir();         // cache/             event cache files
std::filesystem::path logDir();           // log/               debug and output logs
std::filesystem::path runtimeDir();       // run/               named-mutex lock files
std::filesystem::path tempDir();          // tmp/               the agent's temporary files (upgrades)
std::filesystem::path hostSettingsFile(); // host.conf          stand-in host settings (server flag)
std::filesystem::path directoryFile();    // directory.conf     the emulated domain directory (none: no domain)
std::filesystem::path logPositionsDir();  // logpositions/      read positions of the log-file watches
std::filesystem::path systemRootDir();    // windows/           the system folder (-s, -r)

// Creates `dir` and its missing parents, each new one with `mode`; an existing directory is left
// as it is. Returns the error that stopped it, or an empty error code.
std::error_code ensureDirectory(const std::filesystem::path& dir, unsigned mode = 0700);

// Takes from `path` (a file or folder) every right of others than its owner, as the agent made it
// and as a copy or a chmod by hand may have widened it. An empty error code when it is private
// already or absent; otherwise the error that stopped it.
std::error_code narrowToOwner(const std::filesystem::path& path);

// Creates the root (mode 0700) when missing.
std::error_code ensureRoot();

// Creates the root when missing and checks that this process may read, write and enter it. The
// system's own error when it may not (ENOTDIR for a file in the way, EROFS for a read-only file
// system, EACCES); an empty error code when the root is usable.
std::error_code ensureUsableRoot();

}  // namespace oslayer::state
