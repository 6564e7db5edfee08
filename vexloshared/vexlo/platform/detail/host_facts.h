// vexlo/platform/detail/host_facts.h
//
// The rules that turn the stand-in layer's answers into host facts, apart from the calls that
// fetch them, so that every rule can be checked with answers the real machine does not give.
// Only the platform library and its tests include this.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "oslayer/host/host.h"
#include "vexlo/foundation/network_adapter.h"

namespace Vexlo::detail {

// The room the adapter list is first asked into: 32 adapter records.
inline constexpr std::uint32_t kAdapterListBytes = 22528;

// Reads the adapter list into `first_bytes` of room; a list that does not fit is read again into
// the room the system asks for (a few times, should it keep growing meanwhile).
oslayer::host::Status readAdapterList(std::vector<oslayer::host::AdapterInfo>& adapters,
                                      std::uint32_t first_bytes);

// Only Ethernet and wireless adapters are reported.
bool isConsideredAdapter(const oslayer::host::AdapterInfo& adapter);

// "00-1A-2B-3C-4D-5E"; an empty address gives an empty text.
std::string macText(const std::vector<std::uint8_t>& address);

// The MAC texts of the considered adapters. Throws std::runtime_error("MAC Addresses
// Indeterminate") when `status` is a failure or the list is empty.
std::vector<std::string> macAddressesFrom(oslayer::host::Status status,
                                          const std::vector<oslayer::host::AdapterInfo>& adapters);

// The considered adapters with their reportable addresses (no excluded prefix); without
// `all_addresses` only the first address of each is looked at. Adapters left without an address
// are dropped; a failed `status` gives an empty list. Throws boost::system::system_error for an
// address text that is not dotted IPv4.
std::vector<NetworkAdapter> networkAdaptersFrom(
    oslayer::host::Status status, const std::vector<oslayer::host::AdapterInfo>& adapters,
    bool all_addresses);

// The first adapter with an address (and, with `static_only`, DHCP off); null when none.
const NetworkAdapter* firstAdapterWithAddress(const std::vector<NetworkAdapter>& adapters,
                                              bool static_only);

// The operating-system line: the distribution's name, " : ", its edition, " (build ", the kernel
// release, ")", and ", 64-bit" or ", 32-bit" by architecture.
std::string osNameFrom(oslayer::host::Status status, const oslayer::host::OsVersion& version);

// The ID of the first process other than `own_pid` named `name` (with or without ".exe",
// compared in lower case); 0 when none; 4294967295 when `status` is a failure.
std::uint32_t findProcess(oslayer::host::Status status,
                          const std::vector<oslayer::host::ProcessEntry>& processes,
                          std::string_view name, std::uint32_t own_pid);

// Lower case through the process's global locale, one character at a time.
std::string toLowerText(std::string_view text);

}  // namespace Vexlo::detail
