/*
 * Answers questions about the machine by asking the host layer on each call and passing status and
 * data on to the detail functions, which hold most of the rules. The base class builds its
 * convenience getters on the virtual adapter and address queries, so another implementation gets
 * them without extra code. Function-local statics hold the one instance and its certificate store.
 * Most failures come back as a fallback text, an empty value or false, but the adapter conversions
 * can throw.
 */
#include "vexlo/platform/system.h"

#include <unistd.h>

#include "oslayer/host/host.h"
#include "oslayer/state/state_dir.h"
#include "vexlo/foundation/common.h"
#include "vexlo/platform/detail/host_facts.h"
#include "vexlo/platform/win_certificate_store.h"

namespace Vexlo {
namespace {

namespace host = oslayer::host;

constexpr std::size_t kAccountNameChars = 260;
constexpr std::size_t kSystemMessageChars = 255;
constexpr std::string_view kUnknownUser = "UNKNOWN";

}  // namespace

System* System::instance() {
  // Initialisation of a local static is thread-safe, so several threads may make the first call at
  // once.
  static WinSystem system;
  return &system;
}

bool System::hasIpAddress() { return !getIpAddresses(true).empty(); }

std::string System::getFirstIpAddress() { return firstAdapterFact(false, true); }

std::string System::getFirstIpAdapterName() { return firstAdapterFact(false, false); }

std::string System::getFirstStaticIpAddress() { return firstAdapterFact(true, true); }

std::string System::getFirstStaticIpAdapterName() { return firstAdapterFact(true, false); }

std::string System::firstAdapterFact(bool static_only, bool address) {
  // Asking for all addresses lets an adapter count through a later entry when its first one is
  // excluded. The list is local, so the chosen fact is returned as a copy and the pointer into the
  // list must not leave this method.
  const auto adapters = getNetworkAdapters(true);
  const NetworkAdapter* adapter = detail::firstAdapterWithAddress(adapters, static_only);
  if (adapter == nullptr) {
    return {};
  }
  // front() needs a non-empty list, which holds because firstAdapterWithAddress skips adapters
  // without addresses.
  return address ? adapter->addresses.front().to_string() : adapter->name;
}

std::string WinSystem::getFullHostName() {
  std::string name;
  // A successful call that yields an empty name takes the fallback too, so the result is never
  // empty.
  if (host::computerNameDnsFullyQualified(name) != oslayer::ERROR_SUCCESS || name.empty()) {
    return std::string(kFallbackHostName);
  }
  return detail::toLowerText(name);
}

std::vector<std::string> WinSystem::getMacAddresses() {
  std::vector<host::AdapterInfo> adapters;
  const host::Status status = detail::readAdapterList(adapters, detail::kAdapterListBytes);
  return detail::macAddressesFrom(status, adapters);
}

std::vector<boost::asio::ip::address> WinSystem::getIpAddresses(bool all_addresses) {
  std::vector<boost::asio::ip::address> addresses;
  for (NetworkAdapter& adapter : getNetworkAdapters(all_addresses)) {
    addresses.insert(addresses.end(), adapter.addresses.begin(), adapter.addresses.end());
  }
  return addresses;
}

std::vector<NetworkAdapter> WinSystem::getNetworkAdapters(bool all_addresses) {
  std::vector<host::AdapterInfo> adapters;
  const host::Status status = detail::readAdapterList(adapters, detail::kAdapterListBytes);
  return detail::networkAdaptersFrom(status, adapters, all_addresses);
}

bool WinSystem::isServer() {
  host::OsVersion version;
  // The product type is looked at only after a successful query; false therefore also covers a
  // version that could not be read.
  return host::getVersion(version) == oslayer::ERROR_SUCCESS &&
         version.productType == host::kProductTypeServer;
}

std::string WinSystem::getOsName() {
  host::OsVersion version;
  const host::Status status = host::getVersion(version);
  return detail::osNameFrom(status, version);
}

std::string WinSystem::getProcessUser() {
  std::string name;
  std::string domain;
  if (host::lookupAccount(host::processUserId(), name, kAccountNameChars, domain,
                          kAccountNameChars) != oslayer::ERROR_SUCCESS) {
    return std::string(kUnknownUser);
  }
  return domain + "\\" + name;
}

std::filesystem::path WinSystem::getModuleDirectory() { return oslayer::state::programDir(); }

std::filesystem::path WinSystem::getAppDataPath() { return oslayer::state::appDataDir(); }

CertificateStore& WinSystem::getCertificateStore() {
  // When the store is reached through instance(), it is built after the system object and so
  // destroyed before it.
  static WinCertificateStore store;
  return store;
}

bool WinSystem::getFileInfo(const std::u16string& path, FileInfo& info) {
  host::File file;
  host::FileInformation facts;
  // The facts are asked for only once the file is open. Up to the return below just locals are
  // written, which keeps `info` untouched on failure.
  if (host::openExistingFileForReading(toNarrowString(path), file) != oslayer::ERROR_SUCCESS ||
      host::getFileInformationByHandle(file, facts) != oslayer::ERROR_SUCCESS) {
    return false;
  }
  constexpr std::uint64_t kTicksPerSecond = 10000000;
  constexpr std::int64_t kSecondsFrom1601To1970 = 11644473600;
  // Turns 100-nanosecond ticks since 1601 into whole seconds since 1970. 116444736000000000 ticks
  // are 11644473600 seconds and give 0; a tick count of 0 gives -11644473600. The cast to a signed
  // type must come before the subtraction, or times before 1970 would wrap around to huge values.
  // Fractions of a second are dropped.
  const auto seconds = [](std::uint64_t file_time) {
    return static_cast<std::int64_t>(file_time / kTicksPerSecond) - kSecondsFrom1601To1970;
  };
  info.fileIndex = facts.fileIndex;
  info.volumeSerial = facts.volumeSerialNumber;
  info.attributes = facts.attributes;
  info.size = facts.fileSize;
  info.lastAccessTime = seconds(facts.lastAccessTime);
  info.lastWriteTime = seconds(facts.lastWriteTime);
  info.creationTime = seconds(facts.creationTime);
  std::string name;
  std::string domain;
  // An owner that cannot be named is no failure of the call: the other facts are already filled in
  // and true is returned.
  if (host::lookupAccount(facts.ownerUid, name, kAccountNameChars, domain, kAccountNameChars) ==
      oslayer::ERROR_SUCCESS) {
    info.owner = domain + "\\" + name;
  }
  return true;
}

std::uint32_t WinSystem::isProcessRunning(const std::string& name) {
  std::vector<host::ProcessEntry> processes;
  const host::Status status = host::snapshotProcesses(processes);
  // The own process ID is passed along so that the program does not find itself when asked for its
  // own name.
  return detail::findProcess(status, processes, name, static_cast<std::uint32_t>(::getpid()));
}

std::string getFullHostName() { return System::instance()->getFullHostName(); }

std::string systemErrorText(std::uint32_t code) {
  std::string text;
  // The failure path returns a fresh empty string, whatever the call may have left in `text`.
  if (host::formatSystemMessage(code, text, kSystemMessageChars) != oslayer::ERROR_SUCCESS) {
    return {};
  }
  return text;
}

}  // namespace Vexlo
