/*
 * Gathers the machine's network interfaces from two separate sources that share the interface
 * index as their key. One function walks /sys/class/net and reads one-line attribute files; the
 * other runs `ip` through runCommand and parses its text. Neither keeps state, so each call shows
 * the machine as it is at that moment.
 */
#include "support/net_interfaces.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/child_process.h"

namespace vexlo_test {
namespace {

namespace fs = std::filesystem;

// A missing or unreadable file gives an empty string; std::stoul and std::stoi then throw on it,
// while a text field just stays empty.
std::string firstLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

std::vector<SysNetInterface> sysNetInterfaces() {
  std::vector<SysNetInterface> interfaces;
  for (const auto& entry : fs::directory_iterator("/sys/class/net")) {
    SysNetInterface interface;
    interface.name = entry.path().filename().string();
    interface.index = static_cast<std::uint32_t>(std::stoul(firstLine(entry.path() / "ifindex")));
    interface.type = std::stoi(firstLine(entry.path() / "type"));
    interface.wireless =
        fs::exists(entry.path() / "wireless") || fs::exists(entry.path() / "phy80211");
    interface.address = firstLine(entry.path() / "address");
    interface.permanentAddress = fs::exists(entry.path() / "device") ||
                                 (fs::exists(entry.path() / "addr_assign_type") &&
                                  firstLine(entry.path() / "addr_assign_type") == "0");
    interfaces.push_back(interface);
  }
  // Example: index 1 without a permanent address, 2 and 3 with one, come out as 2, 3, 1.
  std::sort(interfaces.begin(), interfaces.end(), [](const auto& a, const auto& b) {
    if (a.permanentAddress != b.permanentAddress) {
      return a.permanentAddress;
    }
    return a.index < b.index;
  });
  return interfaces;
}

std::map<std::uint32_t, InterfaceIpv4> ipv4AddressesByIndex() {
  const auto result = runCommand({"ip", "-o", "-4", "addr", "show"});
  if (!result || result->exitCode != 0) {
    throw std::runtime_error("ip -o -4 addr show failed");
  }
  // "4: eth0    inet 192.0.2.2/24 brd 192.0.2.255 scope global dynamic eth0\ ..."
  std::map<std::uint32_t, InterfaceIpv4> by_index;
  std::istringstream lines(result->output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string index;
    std::string word;
    words >> index;
    // std::stoul stops at the colon, so "4:" gives 4. An interface listed on two lines finds its
    // first entry again and collects both addresses.
    auto& entry = by_index[static_cast<std::uint32_t>(std::stoul(index))];
    while (words >> word) {
      if (word == "inet" && words >> word) {
        entry.addresses.push_back(word.substr(0, word.find('/')));
      } else if (word == "dynamic") {
        entry.dynamic = true;
      }
    }
  }
  return by_index;
}

}  // namespace vexlo_test
