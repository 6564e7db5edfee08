// The adapter list from the kernel's routing netlink: links (index, type, name, hardware address)
// and their IPv4 addresses with the flags that tell a leased address from a fixed one. Sysfs adds
// what netlink does not say: whether an Ethernet-type link is wireless, and its driver.
#include <arpa/inet.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "oslayer/host/host.h"
#include "oslayer/host/linux/errno_status.h"

namespace oslayer::host {
namespace {

namespace fs = std::filesystem;

// One link from an RTM_NEWLINK message; getAdaptersInfo joins it to its addresses through index.
// address holds the raw hardware bytes and stays empty when the message carries no IFLA_ADDRESS.
struct Link {
  std::uint32_t index = 0;
  std::uint16_t arpType = 0;
  std::string name;
  std::vector<std::uint8_t> address;
};

// One IPv4 address as dotted text. index names the link it belongs to, and a link may have several
// of these or none. dynamic ends up as the adapter's dhcpEnabled.
struct Address {
  std::uint32_t index = 0;
  std::string address;
  std::string mask;
  bool dynamic = false;
};

// A dump that changed while the kernel sent it is asked for again, a few times at most.
constexpr int kDumpAttempts = 4;
// A datagram that does not fit is cut by the kernel, and dump then fails with ENOBUFS.
constexpr std::size_t kReceiveBytes = 64 * 1024;

// Owns the descriptor, so copying is deleted: two owners would close the same number twice. The
// constructor does not report failure; the caller tests fd() for a negative value and reads errno
// before any other call can change it.
class NetlinkSocket {
public:
  NetlinkSocket() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {}
  ~NetlinkSocket() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  NetlinkSocket(const NetlinkSocket&) = delete;
  NetlinkSocket& operator=(const NetlinkSocket&) = delete;
  int fd() const { return fd_; }

private:
  int fd_;
};

// interrupted means that the dump was read to its end but the kernel marked it as inconsistent, so
// dumpAll starts over. failed comes with an errno value in dump's error argument.
enum class DumpResult { done, interrupted, failed };

// Sends one dump request of `type` for `family` and hands each reply message to `on_message`.
// Messages are checked against their announced lengths before anything reads them.
DumpResult dump(int fd, std::uint16_t type, unsigned char family, std::uint32_t sequence,
                const std::function<void(const nlmsghdr&)>& on_message, int& error) {
  struct {
    nlmsghdr header;
    ifaddrmsg body;  // ifinfomsg starts with the same family byte; the rest stays zero
  } request{};
  // The length covers the header and the body: 16 + 8 = 24 bytes. The same number is the byte
  // count given to sendto.
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(request.body));
  request.header.nlmsg_type = type;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = sequence;
  request.body.ifa_family = family;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof(kernel)) < 0) {
    error = errno;
    return DumpResult::failed;
  }
  std::vector<char> buffer(kReceiveBytes);
  bool interrupted = false;
  for (;;) {
    // recvmsg is used because it also gives the sender's address and the MSG_TRUNC flag, and both
    // are tested below.
    sockaddr_nl from{};
    iovec io{buffer.data(), buffer.size()};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof(from);
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    const ssize_t received = ::recvmsg(fd, &message, 0);
    if (received < 0) {
      if (errno == EINTR) {
        continue;
      }
      error = errno;
      return DumpResult::failed;
    }
    // A cut datagram has lost messages, so the list would have gaps. The call itself succeeded and
    // errno says nothing here, hence the fixed error value.
    if ((message.msg_flags & MSG_TRUNC) != 0 || received == 0) {
      error = ENOBUFS;
      return DumpResult::failed;
    }
    if (from.nl_pid != 0) {
      continue;  // not from the kernel
    }
    // One datagram can hold several messages and one dump can span several datagrams. NLMSG_NEXT
    // lowers remaining as it steps; when it runs out, the outer loop receives again until
    // NLMSG_DONE or an error.
    int remaining = static_cast<int>(received);
    for (auto* header = reinterpret_cast<const nlmsghdr*>(buffer.data());
         NLMSG_OK(header, remaining); header = NLMSG_NEXT(header, remaining)) {
      // Replies to another request on this socket are passed over; dumpAll gives each dump its own
      // number.
      if (header->nlmsg_seq != sequence) {
        continue;
      }
      // Tested before NLMSG_DONE because the closing message can carry the flag too. Reading goes
      // on after it is seen, so that the rest of this dump is not left queued in front of the next
      // one.
      if ((header->nlmsg_flags & NLM_F_DUMP_INTR) != 0) {
        interrupted = true;
      }
      if (header->nlmsg_type == NLMSG_DONE) {
        return interrupted ? DumpResult::interrupted : DumpResult::done;
      }
      if (header->nlmsg_type == NLMSG_ERROR) {
        error = EPROTO;
        // The kernel sends a negative errno, so -1 becomes 1 (EPERM). A message too short to hold
        // nlmsgerr, or one whose code is not negative, is reported as EPROTO.
        if (header->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
          const auto* failure = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
          error = failure->error < 0 ? -failure->error : EPROTO;
        }
        return DumpResult::failed;
      }
      on_message(*header);
    }
  }
}

// The payload may end with a null or fill its whole length without one; strnlen stops at whichever
// comes first.
std::string attributeText(const rtattr& attribute) {
  const auto* data = static_cast<const char*>(RTA_DATA(&attribute));
  const std::size_t size = RTA_PAYLOAD(&attribute);
  return std::string(data, ::strnlen(data, size));
}

// Callback for the RTM_GETLINK dump. The length test must come before the cast, since it proves
// that a whole ifinfomsg is present.
void readLink(const nlmsghdr& header, std::vector<Link>& links) {
  if (header.nlmsg_type != RTM_NEWLINK || header.nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) {
    return;
  }
  const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(&header));
  Link link;
  link.index = static_cast<std::uint32_t>(info->ifi_index);
  link.arpType = info->ifi_type;
  // Bytes left for attributes after the fixed part. RTA_NEXT lowers it, and RTA_OK ends the loop
  // at an attribute that claims more than remains.
  int length = static_cast<int>(IFLA_PAYLOAD(&header));
  for (auto* attribute = IFLA_RTA(info); RTA_OK(attribute, length);
       attribute = RTA_NEXT(attribute, length)) {
    if (attribute->rta_type == IFLA_IFNAME) {
      link.name = attributeText(*attribute);
    } else if (attribute->rta_type == IFLA_ADDRESS) {
      const auto* bytes = static_cast<const std::uint8_t*>(RTA_DATA(attribute));
      link.address.assign(bytes, bytes + RTA_PAYLOAD(attribute));
    }
  }
  // Loopback and nameless links are dropped here, so a machine with nothing else yields an empty
  // list and getAdaptersInfo answers ERROR_NO_DATA.
  if (!link.name.empty() && link.arpType != ARPHRD_LOOPBACK) {
    links.push_back(std::move(link));
  }
}

// Takes the value in network byte order, as netlink delivers it and as in_addr wants it, so no
// swap is made.
std::string ipv4Text(std::uint32_t network_order) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr address{network_order};
  ::inet_ntop(AF_INET, &address, text, sizeof(text));
  return text;
}

void readAddress(const nlmsghdr& header, std::vector<Address>& addresses) {
  if (header.nlmsg_type != RTM_NEWADDR || header.nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) {
    return;
  }
  const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(&header));
  if (info->ifa_family != AF_INET || info->ifa_prefixlen > 32) {
    return;
  }
  // The header field has only 8 bits. When the message has an IFA_FLAGS attribute, its 32-bit
  // value replaces this one.
  std::uint32_t flags = info->ifa_flags;
  std::uint32_t local = 0;
  std::uint32_t peer = 0;
  bool has_local = false;
  bool has_peer = false;
  // An address counts as dynamic when it lacks IFA_F_PERMANENT or when its valid lifetime is
  // limited; 0xFFFFFFFF stands for a lifetime without end.
  bool finite_lifetime = false;
  int length = static_cast<int>(IFA_PAYLOAD(&header));
  for (auto* attribute = IFA_RTA(info); RTA_OK(attribute, length);
       attribute = RTA_NEXT(attribute, length)) {
    const std::size_t size = RTA_PAYLOAD(attribute);
    if (attribute->rta_type == IFA_LOCAL && size == sizeof(local)) {
      std::memcpy(&local, RTA_DATA(attribute), sizeof(local));
      has_local = true;
    } else if (attribute->rta_type == IFA_ADDRESS && size == sizeof(peer)) {
      std::memcpy(&peer, RTA_DATA(attribute), sizeof(peer));
      has_peer = true;
    } else if (attribute->rta_type == IFA_FLAGS && size == sizeof(flags)) {
      std::memcpy(&flags, RTA_DATA(attribute), sizeof(flags));
    } else if (attribute->rta_type == IFA_CACHEINFO && size >= sizeof(ifa_cacheinfo)) {
      ifa_cacheinfo cache{};
      std::memcpy(&cache, RTA_DATA(attribute), sizeof(cache));
      finite_lifetime = cache.ifa_valid != 0xFFFFFFFFu;
    }
  }
  if (!has_local && !has_peer) {
    return;
  }
  // A prefix of 24 gives ~0 << 8 = 0xFFFFFF00, which is 255.255.255.0. Prefix 0 is handled apart
  // because shifting a 32-bit value by 32 is undefined.
  const std::uint32_t mask =
      info->ifa_prefixlen == 0 ? 0 : htonl(~std::uint32_t{0} << (32 - info->ifa_prefixlen));
  // On a point-to-point link IFA_ADDRESS is the peer; IFA_LOCAL is always our own address.
  addresses.push_back({info->ifa_index, ipv4Text(has_local ? local : peer), ipv4Text(mask),
                       (flags & IFA_F_PERMANENT) == 0 || finite_lifetime});
}

// Fills both lists over one socket. If either dump was interrupted, both are repeated, so the
// links and addresses returned come from the same pass. Both lists are cleared first, or a retry
// would add every record twice. When all attempts are interrupted the result is ERROR_GEN_FAILURE
// and the lists hold leftovers that must not be used.
Status dumpAll(std::vector<Link>& links, std::vector<Address>& addresses) {
  NetlinkSocket socket;
  if (socket.fd() < 0) {
    return detail::statusFromErrno(errno);
  }
  std::uint32_t sequence = 1;
  int error = 0;
  for (int attempt = 0; attempt < kDumpAttempts; ++attempt) {
    links.clear();
    addresses.clear();
    const DumpResult link_result = dump(
        socket.fd(), RTM_GETLINK, AF_UNSPEC, sequence++,
        [&](const nlmsghdr& header) { readLink(header, links); }, error);
    if (link_result == DumpResult::failed) {
      return detail::statusFromErrno(error);
    }
    const DumpResult address_result = dump(
        socket.fd(), RTM_GETADDR, AF_INET, sequence++,
        [&](const nlmsghdr& header) { readAddress(header, addresses); }, error);
    if (address_result == DumpResult::failed) {
      return detail::statusFromErrno(error);
    }
    if (link_result == DumpResult::done && address_result == DumpResult::done) {
      return ERROR_SUCCESS;
    }
  }
  return ERROR_GEN_FAILURE;
}

// Interface names come from the kernel, but they go into a path: refuse anything that could
// leave /sys/class/net.
bool safeInterfaceName(const std::string& name) {
  // IFNAMSIZ counts the terminating null, so a name has at most 15 characters.
  return !name.empty() && name.size() < IFNAMSIZ && name != "." && name != ".." &&
         name.find('/') == std::string::npos;
}

// Either sysfs entry is enough. Lookup errors count as absent, so the link is then taken for
// wired. The name goes into a path and must have passed safeInterfaceName.
bool isWireless(const std::string& name) {
  std::error_code ignored;
  const fs::path sys = fs::path("/sys/class/net") / name;
  return fs::exists(sys / "wireless", ignored) || fs::exists(sys / "phy80211", ignored);
}

// A device's own address: addr_assign_type 0 (NET_ADDR_PERM), or a link backed by a device.
// Virtual links (ifb, veth, bridges, dummies) report a random, stolen or set address.
bool hasPermanentAddress(const std::string& name) {
  const fs::path sys = fs::path("/sys/class/net") / name;
  std::error_code ignored;
  if (fs::exists(sys / "device", ignored)) {
    return true;
  }
  std::ifstream file(sys / "addr_assign_type");
  char first = '\0';
  // Accepts exactly "0", with or without a newline after it; "01" is refused by the second
  // character. A file that cannot be opened fails the first get and gives false.
  return file.get(first) && first == '0' && (file.get(first) ? first == '\n' : true);
}

// The driver entry is a symbolic link whose last path component is the driver's name: a target
// ending in "drivers/e1000e" gives "e1000e". Links without a device entry give an empty string.
std::string driverName(const std::string& name) {
  std::error_code error;
  const fs::path target =
      fs::read_symlink(fs::path("/sys/class/net") / name / "device" / "driver", error);
  return error ? std::string() : target.filename().string();
}

// Wireless links can report ARPHRD_ETHER as well, so sysfs decides between the two. The name is
// checked first because isWireless builds a path from it; a refused name counts as Ethernet.
std::uint32_t adapterType(const Link& link) {
  switch (link.arpType) {
    case ARPHRD_ETHER:
      return safeInterfaceName(link.name) && isWireless(link.name) ? kAdapterTypeIeee80211
                                                                   : kAdapterTypeEthernet;
    case ARPHRD_PPP:
      return kAdapterTypePpp;
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case ARPHRD_IP6GRE:
    case ARPHRD_NONE:
      return kAdapterTypeTunnel;
    default:
      return kAdapterTypeOther;
  }
}

// Keeps the text before the first whitespace, which drops the trailing newline. If the file is
// missing the result is empty, and adapterGuid then depends on the interface name alone.
std::string machineId() {
  std::ifstream file("/etc/machine-id");
  std::array<char, 64> buffer{};
  file.read(buffer.data(), buffer.size());
  std::string id(buffer.data(),
                 static_cast<std::size_t>(std::max<std::streamsize>(file.gcount(), 0)));
  id.erase(std::find_if(id.begin(), id.end(), [](unsigned char c) { return std::isspace(c); }),
           id.end());
  return id;
}

// A name-based (SHA-1) UUID of the machine and the interface name: the same interface keeps its
// name across runs, and two machines' "eth0" differ.
std::string adapterGuid(const std::string& machine, const std::string& interface_name) {
  // This value is part of the hash input: changing any byte changes the GUID of every adapter.
  static const boost::uuids::uuid kNamespace = {0x56, 0x27, 0x4d, 0x25, 0xff, 0xdd, 0x4e, 0x85,
                                                0xb2, 0x94, 0x1f, 0xfb, 0x48, 0x8c, 0x32, 0xf1};
  boost::uuids::name_generator_sha1 generate(kNamespace);
  std::string text = boost::uuids::to_string(generate(machine + "/" + interface_name));
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return "{" + text + "}";
}

}  // namespace

// buffer_bytes is the caller's capacity on entry. It is rewritten only with ERROR_BUFFER_OVERFLOW,
// when it becomes the size needed, so the caller can enlarge its buffer and call again. On every
// error adapters is left empty.
Status getAdaptersInfo(std::vector<AdapterInfo>& adapters, std::uint32_t& buffer_bytes) {
  adapters.clear();
  std::vector<Link> links;
  std::vector<Address> addresses;
  if (const Status status = dumpAll(links, addresses); status != ERROR_SUCCESS) {
    return status;
  }
  if (links.empty()) {
    return ERROR_NO_DATA;
  }
  // Computed in 64 bits so that the product is not cut before the comparison. Only links count
  // towards the size, however many addresses each has.
  const std::uint64_t needed = std::uint64_t{kAdapterRecordBytes} * links.size();
  if (needed > buffer_bytes) {
    buffer_bytes = needed > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(needed);
    return ERROR_BUFFER_OVERFLOW;
  }
  // Holds pointers into addresses, which must not grow or be reordered while this map is in use.
  std::map<std::uint32_t, std::vector<const Address*>> by_index;
  for (const Address& address : addresses) {
    by_index[address.index].push_back(&address);
  }
  const std::string machine = machineId();
  adapters.reserve(links.size());
  for (Link& link : links) {
    AdapterInfo adapter;
    adapter.interfaceName = link.name;
    adapter.adapterName = adapterGuid(machine, link.name);
    adapter.description = link.name;
    if (safeInterfaceName(link.name)) {
      if (const std::string driver = driverName(link.name); !driver.empty()) {
        adapter.description += " (" + driver + ")";
      }
    }
    adapter.index = link.index;
    adapter.type = adapterType(link);
    adapter.permanentAddress = safeInterfaceName(link.name) && hasPermanentAddress(link.name);
    if (link.address.size() > kMaxAdapterAddressLength) {
      link.address.resize(kMaxAdapterAddressLength);
    }
    adapter.address = std::move(link.address);
    // Indexing creates an empty list for a link without addresses. One dynamic address is enough
    // to set dhcpEnabled for the whole adapter.
    for (const Address* address : by_index[link.index]) {
      adapter.ipAddresses.push_back({address->address, address->mask});
      adapter.dhcpEnabled = adapter.dhcpEnabled || address->dynamic;
    }
    // A link without an IPv4 address gets one all-zero entry, so each adapter returned has at
    // least one.
    if (adapter.ipAddresses.empty()) {
      adapter.ipAddresses.push_back({"0.0.0.0", "0.0.0.0"});
    }
    adapters.push_back(std::move(adapter));
  }
  orderAdapters(adapters);
  return ERROR_SUCCESS;
}

// Adapters with a permanent address come first, and within each group the lower index wins. With a
// virtual link at index 1 and hardware at 2 and 3, the order is 2, 3, 1.
void orderAdapters(std::vector<AdapterInfo>& adapters) {
  std::sort(adapters.begin(), adapters.end(), [](const AdapterInfo& a, const AdapterInfo& b) {
    if (a.permanentAddress != b.permanentAddress) {
      return a.permanentAddress;
    }
    return a.index < b.index;
  });
}

}  // namespace oslayer::host
