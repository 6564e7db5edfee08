/*
 * Converts raw answers of the host layer into the facts the program reports: adapters, MAC texts,
 * the operating-system line and a process ID. Only readAdapterList fetches anything; the
 * converters are handed the status of a query together with its data and decide what a failure
 * means, be it an exception, an empty list, a fixed text or a marker value. The MAC and IP
 * conversions share one adapter filter, so both speak of the same kinds of adapter.
 */
#include "vexlo/platform/detail/host_facts.h"

#include <cstdio>
#include <locale>
#include <stdexcept>

#include <boost/asio/ip/address_v4.hpp>

#include "vexlo/platform/system.h"

namespace Vexlo::detail {
namespace {

namespace host = oslayer::host;

constexpr std::string_view kMacIndeterminate = "MAC Addresses Indeterminate";
constexpr std::string_view kOsQueryFailed = "Unable to query operating system details";
// No separator follows it: the edition comes right after.
constexpr std::string_view kOsNameUnreadable = "Cannot Read Linux version from /etc/os-release";
// Distinct from the 0 that findProcess gives for "no match", so callers must tell both values
// apart from a real ID.
constexpr std::uint32_t kProcessListFailed = 0xFFFFFFFFu;
constexpr int kAdapterListAttempts = 3;

bool isExcludedAddress(std::string_view text) {
  for (std::string_view prefix : kAdapterAddressPrefixes) {
    if (text.substr(0, prefix.size()) == prefix) {
      return true;
    }
  }
  return false;
}

// The separator is part of the result, so an architecture not listed here, such as "aarch64", adds
// nothing to the line.
std::string_view bitness(std::string_view machine) {
  if (machine == "x86_64") {
    return ", 64-bit";
  }
  if (machine == "i386" || machine == "i486" || machine == "i586" || machine == "i686") {
    return ", 32-bit";
  }
  return {};
}

}  // namespace

host::Status readAdapterList(std::vector<host::AdapterInfo>& adapters, std::uint32_t first_bytes) {
  std::uint32_t buffer_bytes = first_bytes;
  // Starting with the overflow status makes the loop run at least once. Any other status ends it,
  // and a third overflow is returned as it is, which the converters treat as a failure.
  host::Status status = oslayer::ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < kAdapterListAttempts && status == oslayer::ERROR_BUFFER_OVERFLOW;
       ++attempt) {
    status = host::getAdaptersInfo(adapters, buffer_bytes);
  }
  return status;
}

bool isConsideredAdapter(const host::AdapterInfo& adapter) {
  return adapter.type == host::kAdapterTypeEthernet || adapter.type == host::kAdapterTypeIeee80211;
}

std::string macText(const std::vector<std::uint8_t>& address) {
  std::string text;
  for (std::size_t i = 0; i < address.size(); ++i) {
    // Holds the longest piece: a dash, two digits and the terminator. The bytes 00 and 1A give
    // "00" and then "-1A".
    char pair[4];
    std::snprintf(pair, sizeof(pair), i == 0 ? "%02X" : "-%02X", address[i]);
    text += pair;
  }
  return text;
}

std::vector<std::string> macAddressesFrom(host::Status status,
                                          const std::vector<host::AdapterInfo>& adapters) {
  // Only a list that is empty as a whole throws; one with nothing but other adapter types gives an
  // empty result.
  if (status != oslayer::ERROR_SUCCESS || adapters.empty()) {
    throw std::runtime_error(std::string(kMacIndeterminate));
  }
  std::vector<std::string> texts;
  for (const host::AdapterInfo& adapter : adapters) {
    if (isConsideredAdapter(adapter)) {
      texts.push_back(macText(adapter.address));
    }
  }
  return texts;
}

std::vector<NetworkAdapter> networkAdaptersFrom(host::Status status,
                                                const std::vector<host::AdapterInfo>& adapters,
                                                bool all_addresses) {
  std::vector<NetworkAdapter> result;
  if (status != oslayer::ERROR_SUCCESS) {
    return result;
  }
  for (const host::AdapterInfo& info : adapters) {
    if (!isConsideredAdapter(info)) {
      continue;
    }
    NetworkAdapter adapter;
    adapter.name = info.adapterName;
    adapter.description = info.description;
    adapter.dhcpEnabled = info.dhcpEnabled;
    for (const host::AdapterIpAddress& entry : info.ipAddresses) {
      if (!isExcludedAddress(entry.address)) {
        adapter.addresses.emplace_back(boost::asio::ip::make_address_v4(entry.address));
      }
      if (!all_addresses) {
        break;  // the first entry decides, kept or not
      }
    }
    if (!adapter.addresses.empty()) {
      result.push_back(std::move(adapter));
    }
  }
  return result;
}

// The result points into `adapters`, so it is valid only while that vector lives and is not
// changed.
const NetworkAdapter* firstAdapterWithAddress(const std::vector<NetworkAdapter>& adapters,
                                              bool static_only) {
  for (const NetworkAdapter& adapter : adapters) {
    if (adapter.addresses.empty()) {
      continue;
    }
    if (!static_only || adapter.dhcpEnabled == false) {
      return &adapter;
    }
  }
  return nullptr;
}

std::string osNameFrom(host::Status status, const host::OsVersion& version) {
  if (status != oslayer::ERROR_SUCCESS) {
    return std::string(kOsQueryFailed);
  }
  // With the name "Debian", edition "Server", release "6.1" and machine "x86_64" the line reads
  // "Debian : Server (build 6.1), 64-bit".
  std::string line;
  if (version.nameRead) {
    line = version.prettyName + " : ";
  } else {
    line = kOsNameUnreadable;
  }
  line += version.variant;
  line += " (build " + version.kernelRelease + ")";
  line += bitness(version.machine);
  return line;
}

std::uint32_t findProcess(host::Status status, const std::vector<host::ProcessEntry>& processes,
                          std::string_view name, std::uint32_t own_pid) {
  if (status != oslayer::ERROR_SUCCESS) {
    return kProcessListFailed;
  }
  const std::string bare = toLowerText(name);
  // The suffix is added to the wanted name, not cut from the candidate: "agent" matches both
  // "agent" and "agent.exe", while "agent.exe" does not match a process called "agent".
  const std::string with_suffix = bare + ".exe";
  for (const host::ProcessEntry& process : processes) {
    if (process.processId == own_pid) {
      continue;
    }
    const std::string candidate = toLowerText(process.exeFile);
    // Without the check for an empty `bare`, an empty name would match any process whose file name
    // is empty.
    if (candidate == with_suffix || (!bare.empty() && candidate == bare)) {
      return process.processId;
    }
  }
  return 0;
}

std::string toLowerText(std::string_view text) {
  // Copies the global locale once, so the whole text is converted by the same rules even if
  // another thread replaces the global one meanwhile.
  const std::locale locale;
  std::string lower(text);
  for (char& c : lower) {
    c = std::tolower(c, locale);
  }
  return lower;
}

}  // namespace Vexlo::detail
