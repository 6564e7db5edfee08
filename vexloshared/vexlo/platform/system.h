// vexlo/platform/system.h
//
// Host facts: every question the agent asks about the machine it runs on (its DNS name, network
// adapters and addresses, the operating system, the process's account, the program and
// application-data directories, file facts, other processes). One process-wide instance answers
// them; it keeps no state, so every call asks the system again, and any thread may call it.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "vexlo/foundation/file_info.h"
#include "vexlo/foundation/network_adapter.h"

namespace Vexlo {

class CertificateStore;  // vexlo/platform/certificate_store.h

// Adapter addresses whose text starts with one of these are never reported.
inline constexpr std::array<std::string_view, 3> kAdapterAddressPrefixes = {"127", "169",
                                                                            "0.0.0.0"};

// The fully qualified host name's fallback when the system cannot name the machine.
inline constexpr std::string_view kFallbackHostName = "localhost.localdomain";

class System {
public:
  // The one process-wide instance, built on the first call and destroyed at exit; never null.
  static System* instance();

  // The fully qualified DNS name in lower case; kFallbackHostName when it cannot be read.
  virtual std::string getFullHostName() = 0;
  // The hardware addresses of the Ethernet and wireless adapters in adapter order, as upper-case
  // hex pairs joined by "-" (duplicates kept). Throws std::runtime_error("MAC Addresses
  // Indeterminate") when the adapter list cannot be read or is empty.
  virtual std::vector<std::string> getMacAddresses() = 0;
  // The addresses of getNetworkAdapters(all_addresses), adapter by adapter.
  virtual std::vector<boost::asio::ip::address> getIpAddresses(bool all_addresses) = 0;
  // The Ethernet and wireless adapters that have a reportable IPv4 address. Without
  // `all_addresses` only each adapter's first address is looked at. Empty when the list cannot
  // be read.
  virtual std::vector<NetworkAdapter> getNetworkAdapters(bool all_addresses) = 0;
  // True when the host settings declare this machine a server.
  virtual bool isServer() = 0;
  // One line naming the operating system, its edition, kernel release and bitness.
  virtual std::string getOsName() = 0;
  // "DOMAIN\\account" of the process's effective user; "UNKNOWN" when it cannot be named.
  virtual std::string getProcessUser() = 0;
  // The agent's program directory: a folder of the state directory, never empty. Asking does not
  // create it; whoever writes there does (oslayer::state::ensureDirectory).
  virtual std::filesystem::path getModuleDirectory() = 0;
  // The agent's application-data directory, likewise.
  virtual std::filesystem::path getAppDataPath() = 0;
  // The process-wide certificate store of the machine, built on the first call (from any thread)
  // and destroyed at exit.
  virtual CertificateStore& getCertificateStore() = 0;
  // Fills `info` with the facts of the file at `path`. False, leaving `info` untouched, when the
  // file cannot be opened for reading (a directory never can) or its facts cannot be read. The
  // owner is left as it was when the account cannot be named.
  virtual bool getFileInfo(const std::u16string& path, FileInfo& info) = 0;
  virtual ~System() = default;
  // The ID of another process named `name` (compared without case, with or without ".exe"); 0
  // when there is none, 4294967295 when the process list cannot be read.
  virtual std::uint32_t isProcessRunning(const std::string& name) = 0;

  // Built on getNetworkAdapters(true), adapters in the system's order.
  bool hasIpAddress();
  // The first address of the first adapter that has one; empty when there is none.
  std::string getFirstIpAddress();
  std::string getFirstIpAdapterName();
  // The same among the adapters whose address does not come from DHCP.
  std::string getFirstStaticIpAddress();
  std::string getFirstStaticIpAdapterName();

private:
  // The first address (or the name) of the first adapter with an address, and DHCP off with
  // `static_only`; empty when there is none.
  std::string firstAdapterFact(bool static_only, bool address);
};

// The host facts of the real machine.
class WinSystem : public System {
public:
  std::string getFullHostName() override;
  std::vector<std::string> getMacAddresses() override;
  std::vector<boost::asio::ip::address> getIpAddresses(bool all_addresses) override;
  std::vector<NetworkAdapter> getNetworkAdapters(bool all_addresses) override;
  bool isServer() override;
  std::string getOsName() override;
  std::string getProcessUser() override;
  std::filesystem::path getModuleDirectory() override;
  std::filesystem::path getAppDataPath() override;
  CertificateStore& getCertificateStore() override;
  bool getFileInfo(const std::u16string& path, FileInfo& info) override;
  std::uint32_t isProcessRunning(const std::string& name) override;
};

// The instance's full host name, unchanged.
std::string getFullHostName();

// The system's message for a platform error code, line end included; empty when there is none.
std::string systemErrorText(std::uint32_t code);

}  // namespace Vexlo
