// oslayer/host/host.h
//
// Facts of the machine the agent runs on, answered from the real Linux host: the computer's DNS
// name, the network adapters, accounts, file facts, the process list, the operating-system version
// and the system's message texts. Each operation keeps the shape, the status codes and the limits
// of the Windows call it stands in for, so the agent's code handles its results as it would there.
//
// Every function is re-entrant and may be called from any thread. Nothing here throws or logs, and
// nothing is cached: each call asks the system again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "oslayer/common/status.h"

namespace oslayer::host {

using oslayer::Status;  // the Windows error values of oslayer/common/status.h

// ---------------------------------------------------------------------------------------------
// Computer name

// The fully qualified DNS name of the machine, as the system spells it: the host name completed
// by the resolver's canonical name, or the host name alone when the resolver cannot complete it.
// ERROR_GEN_FAILURE when the host name itself cannot be read.
// The answer is kept for the process while the host name stays the same.
[[nodiscard]] Status computerNameDnsFullyQualified(std::string& name);

// The rule behind computerNameDnsFullyQualified: the resolver's `canonical` name for `host` is
// taken only when it is `host` itself or `host` followed by a domain ("web1" ->
// "web1.example.org"), compared without case, and its first label is not a loopback name. Anything
// else ("localhost" from the common hosts line "127.0.0.1 localhost web1", an alias, an empty text)
// gives `host`.
std::string fullyQualifiedComputerName(std::string_view host, std::string_view canonical);

// ---------------------------------------------------------------------------------------------
// Network adapters

// Adapter types, as the Windows adapter list numbers them.
inline constexpr std::uint32_t kAdapterTypeOther = 1;
inline constexpr std::uint32_t kAdapterTypeEthernet = 6;
inline constexpr std::uint32_t kAdapterTypePpp = 23;
inline constexpr std::uint32_t kAdapterTypeIeee80211 = 71;
inline constexpr std::uint32_t kAdapterTypeTunnel = 131;

// The room one adapter record takes in the caller's buffer, and the longest hardware address a
// record holds (longer addresses are cut, as the platform does).
inline constexpr std::uint32_t kAdapterRecordBytes = 704;
inline constexpr std::size_t kMaxAdapterAddressLength = 8;

struct AdapterIpAddress {
  std::string address;  // dotted decimal
  std::string mask;     // dotted decimal
};

struct AdapterInfo {
  std::string adapterName;    // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", stable for the interface
  std::string description;    // the interface name, with its driver when the system names one
  std::string interfaceName;  // the Linux interface name ("eth0")
  std::vector<std::uint8_t> address;  // hardware address, at most kMaxAdapterAddressLength bytes
  std::uint32_t index = 0;            // interface index
  std::uint32_t type = kAdapterTypeOther;
  // The hardware address is the device's own (sysfs addr_assign_type 0, or a link backed by a
  // device), not one drawn at random or set when a virtual link was made.
  bool permanentAddress = false;
  bool dhcpEnabled = false;  // an IPv4 address of the interface has a finite lease
  // IPv4 addresses in the system's order; an interface without one holds the single entry
  // "0.0.0.0", as an unconnected adapter does on the platform.
  std::vector<AdapterIpAddress> ipAddresses;
};

// Lists the network interfaces, each with its type: first those with a permanent hardware
// address, then the others (bridges, veth, ifb and other virtual links whose address may change
// at every boot), each group in index order (orderAdapters); the loopback interface is left out,
// as the platform's list leaves it out. The first adapter's address is the agent's identity.
// `buffer_bytes` is the room the caller offers: ERROR_BUFFER_OVERFLOW, with `buffer_bytes` set to
// the room needed and `adapters` empty, when the list does not fit in it at kAdapterRecordBytes per
// adapter; ERROR_NO_DATA when the system has no interface; another status when the list cannot be
// read.
[[nodiscard]] Status getAdaptersInfo(std::vector<AdapterInfo>& adapters,
                                     std::uint32_t& buffer_bytes);

// The order of getAdaptersInfo: adapters with a permanent address first, each group in index
// order.
void orderAdapters(std::vector<AdapterInfo>& adapters);

// ---------------------------------------------------------------------------------------------
// Accounts

// The account of the process's effective user.
[[nodiscard]] std::uint32_t processUserId();

// The account name of `uid` from the system's user database, and its domain: the short host name
// in upper case, as a local account's domain reads on the platform. Each capacity counts characters
// with the terminator, as the platform's buffers do: ERROR_INSUFFICIENT_BUFFER when a text does not fit;
// ERROR_NONE_MAPPED when the user database has no such account.
[[nodiscard]] Status lookupAccount(std::uint32_t uid, std::string& name, std::size_t name_capacity,
                                   std::string& domain, std::size_t domain_capacity);
// The same for group `gid` of the system's group database.
[[nodiscard]] Status lookupGroup(std::uint32_t gid, std::string& name, std::size_t name_capacity,
                                 std::string& domain, std::size_t domain_capacity);

// ---------------------------------------------------------------------------------------------
// Files

// File times in the platform's unit: 100-nanosecond intervals since 1601-01-01 UTC.
struct FileInformation {
  std::uint32_t attributes = 0;    // kFileAttribute... bits
  std::uint64_t creationTime = 0;  // birth time where the file system keeps it, else change time
  std::uint64_t lastAccessTime = 0;
  std::uint64_t lastWriteTime = 0;
  std::uint32_t volumeSerialNumber = 0;  // low 32 bits of the device number
  std::uint64_t fileSize = 0;
  std::uint32_t numberOfLinks = 0;
  std::uint64_t fileIndex = 0;  // inode number
  std::uint32_t ownerUid = 0;
};

// Attribute bits. A file nobody may write to is read-only; any other file is normal.
inline constexpr std::uint32_t kFileAttributeReadOnly = 0x1;
inline constexpr std::uint32_t kFileAttributeDirectory = 0x10;
inline constexpr std::uint32_t kFileAttributeNormal = 0x80;

// An open file, closed when the object goes.
class File {
public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool isOpen() const { return fd_ >= 0; }
  int descriptor() const { return fd_; }

private:
  friend Status openExistingFileForReading(const std::string& path, File& file);
  explicit File(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Opens an existing file for reading. A directory cannot be opened (ERROR_ACCESS_DENIED), as on the
// platform; ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND when it does not exist, ERROR_ACCESS_DENIED when reading is
// not allowed. Special files (devices, pipes, sockets) are opened for their facts only, so opening
// one never blocks or touches a device. Linux has no share modes: a file another process holds
// open for writing opens all the same.
[[nodiscard]] Status openExistingFileForReading(const std::string& path, File& file);

// The facts of an open file (statx).
[[nodiscard]] Status getFileInformationByHandle(const File& file, FileInformation& information);

// ---------------------------------------------------------------------------------------------
// Processes

struct ProcessEntry {
  std::uint32_t processId = 0;
  std::uint32_t parentProcessId = 0;
  // The process's name: its command name, completed from the executable or the first argument
  // when the kernel has cut it to 15 characters. Linux names carry no ".exe".
  std::string exeFile;
};

// Every process visible in /proc, in the order /proc lists them. Processes that end during the
// walk are left out. A status other than ERROR_SUCCESS when /proc cannot be read.
[[nodiscard]] Status snapshotProcesses(std::vector<ProcessEntry>& processes);

// ---------------------------------------------------------------------------------------------
// Operating-system version

inline constexpr std::uint8_t kProductTypeWorkstation = 1;
inline constexpr std::uint8_t kProductTypeServer = 3;

struct OsVersion {
  bool nameRead = false;      // an os-release file could be read
  std::string prettyName;     // PRETTY_NAME, else NAME, else "Linux"
  std::string variant;        // VARIANT ("Server Edition"), often empty
  std::string kernelRelease;  // uname -r
  std::string machine;        // uname -m
  // kProductTypeServer when the host settings file says "server = 1" (or true/yes), else
  // kProductTypeWorkstation: Linux has no edition that tells servers apart.
  std::uint8_t productType = kProductTypeWorkstation;
};

// Reads /etc/os-release (or, when that is missing, /usr/lib/os-release), the kernel's name and
// the server flag of the host settings file in the state directory. A status other than ERROR_SUCCESS
// when the kernel cannot be asked; a missing os-release file only leaves `nameRead` false.
[[nodiscard]] Status getVersion(OsVersion& version);

// ---------------------------------------------------------------------------------------------
// System message texts

// The system's message for an error code, line end included ("\r\n"), as the platform's message
// table words it. ERROR_MR_MID_NOT_FOUND for a code the table does not hold; ERROR_INSUFFICIENT_BUFFER when the
// text with its terminator needs more than `max_chars` characters.
[[nodiscard]] Status formatSystemMessage(Status code, std::string& text, std::size_t max_chars);

// ---------------------------------------------------------------------------------------------
// Environment strings

// ExpandEnvironmentStrings: every "%NAME%" whose variable the process environment holds becomes
// its value; an unknown name, an empty one ("%%") and a "%" without its closing one stay as
// written. Names compare exactly, as Linux environment names do. ERROR_INSUFFICIENT_BUFFER when
// the result with its terminator needs more than `max_chars` characters (`text` is left alone).
[[nodiscard]] Status expandEnvironmentStrings(std::string_view source, std::string& text,
                                              std::size_t max_chars);

}  // namespace oslayer::host
