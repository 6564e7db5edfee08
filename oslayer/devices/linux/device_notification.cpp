/*
 * Turns the kernel's uevents about USB devices into arrival and removal notifications, and lists
 * USB instance identifiers. registerNotifications stores the devices found in sysfs in a
 * process-wide table, then starts a thread that passes each message through parseUevent and
 * deviceOf, updates the table and calls the handler. The table is keyed by kernel device path and
 * shared, under its mutex, with getClassDevs; a removal leaves its entry in place, so departed
 * devices can still be named and listed. Shutdown runs through the source: stop makes receive
 * return false, the thread's loop ends, and only then can the join finish.
 */
#include "oslayer/devices/device_notification.h"

#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "oslayer/common/utf.h"

namespace oslayer::devices {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxSerial = 126;
constexpr std::size_t kMaxAttribute = 256;
// The kernel builds no uevent longer than this (UEVENT_BUFFER_SIZE); one twice
// as long is damaged.
constexpr std::size_t kMaxMessage = 4096;

// What names one USB device: its instance identifier and the path part of its
// interface name.
struct UsbDevice {
  std::string vendor;   // four upper-case hexadecimal digits
  std::string product;  // the same
  std::string unique;   // serial number or kernel name

  // Upper-cases the whole identifier, the serial included: a serial "4c53ab" is listed as
  // "4C53AB", while interfacePath keeps it as the device reports it.
  std::string instanceId() const {
    std::string id = "USB\\VID_" + vendor + "&PID_" + product + "\\" + unique;
    std::transform(id.begin(), id.end(), id.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return id;
  }
  // The parts are joined with "#", which is why usableSerial refuses a serial that contains one.
  std::string interfacePath() const {
    return "USB#VID_" + vendor + "&PID_" + product + "#" + unique + "#" +
           std::string(kUsbDeviceInterfaceClass);
  }
};

// Devices a watch of this process has seen (by kernel device path), for
// removals, which sysfs no longer describes, and for the sets that are not
// limited to present devices.
struct Remembered {
  std::mutex mutex;
  // Entries are added or overwritten but not erased; another device at the same path replaces the
  // earlier one.
  std::map<std::string, UsbDevice> by_path;
};

Remembered& remembered() {
  static Remembered devices;
  return devices;
}

void remember(const std::string& devpath, const UsbDevice& device) {
  std::lock_guard lock(remembered().mutex);
  remembered().by_path[devpath] = device;
}

// Returns a copy, so the caller holds nothing inside the map once the lock is released.
std::optional<UsbDevice> recall(const std::string& devpath) {
  std::lock_guard lock(remembered().mutex);
  const auto found = remembered().by_path.find(devpath);
  if (found == remembered().by_path.end()) {
    return std::nullopt;
  }
  return found->second;
}

// The first line of a small sysfs attribute, or nullopt.
std::optional<std::string> readAttribute(const fs::path& path) {
  std::ifstream in(path);
  if (!in) {
    return std::nullopt;
  }
  std::string line;
  // One byte more than the limit is asked for, so that too long a file can be told from one that
  // just fits: 256 bytes pass, 257 give nullopt.
  line.resize(kMaxAttribute + 1);
  in.read(line.data(), static_cast<std::streamsize>(line.size()));
  // A file shorter than the buffer ends the read early and sets the stream's fail state; gcount
  // still tells how much arrived. An empty file gives an empty string, not nullopt.
  line.resize(static_cast<std::size_t>(in.gcount()));
  if (line.size() > kMaxAttribute) {
    return std::nullopt;
  }
  if (const auto end = line.find('\n'); end != std::string::npos) {
    line.resize(end);
  }
  return line;
}

bool usableSerial(const std::string& serial) {
  if (serial.empty() || serial.size() > kMaxSerial) {
    return false;
  }
  // The lower bound also refuses the space and control characters. Bytes above 0x7F fail whether
  // char is signed (negative) or unsigned (too large).
  return std::all_of(serial.begin(), serial.end(), [](char c) {
    return c > 0x20 && c < 0x7F && c != '#' && c != '\\' && c != ',';
  });
}

// A hexadecimal number of at most four digits, as four upper-case digits.
std::optional<std::string> fourHex(std::string_view text) {
  if (text.empty() || text.size() > 4 || !std::all_of(text.begin(), text.end(), [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c));
      })) {
    return std::nullopt;
  }
  // Pads on the left: "781" becomes "0781". Five digits are refused above even when the first is a
  // zero, so the count here cannot go below zero.
  std::string out(4 - text.size(), '0');
  for (const char c : text) {
    out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return out;
}

// "/devices/pci0000:00/usb1/1-1/1-1.2" gives "1-1.2"; a path without a slash is returned whole.
std::string kernelName(const std::string& devpath) {
  const auto slash = devpath.rfind('/');
  return slash == std::string::npos ? devpath : devpath.substr(slash + 1);
}

// Falls back to the kernel name when the serial file is missing, unreadable or too long, as well
// as when its text is unusable.
std::string uniquePart(const fs::path& device_dir, const std::string& devpath) {
  const auto serial = readAttribute(device_dir / "serial");
  return serial && usableSerial(*serial) ? *serial : kernelName(devpath);
}

// The USB devices in sysfs now, by their kernel device path.
std::map<std::string, UsbDevice> presentDevices(const fs::path& sysfs_root) {
  std::map<std::string, UsbDevice> devices;
  std::error_code error;
  // The root is resolved because the entries below are resolved too; with a symbolic link left in
  // it, the relative paths made from them would not come out as kernel device paths.
  const fs::path root = fs::canonical(sysfs_root, error);
  if (error) {
    return devices;
  }
  const fs::path bus = root / "bus" / "usb" / "devices";
  for (fs::directory_iterator it(bus, error), end; !error && it != end; it.increment(error)) {
    // Entries of the bus directory are links into the device tree; the resolved target gives the
    // path that uevents use.
    const fs::path dir = fs::canonical(it->path(), error);
    if (error) {
      // The loop condition tests the same error variable, so without the clear one device
      // vanishing during the walk would end it for the rest.
      error.clear();
      continue;
    }
    const auto vendor = readAttribute(dir / "idVendor");
    const auto product = readAttribute(dir / "idProduct");
    if (!vendor || !product) {
      continue;  // an interface of a device, not a device
    }
    const auto vendor_hex = fourHex(*vendor);
    const auto product_hex = fourHex(*product);
    if (!vendor_hex || !product_hex) {
      continue;
    }
    // Builds the key in the form of a uevent's DEVPATH, so a later removal finds it: with root
    // "/sys", the directory "/sys/devices/pci0000:00/usb1/1-1" becomes
    // "/devices/pci0000:00/usb1/1-1".
    const std::string devpath = "/" + dir.lexically_relative(root).generic_string();
    devices[devpath] = UsbDevice{*vendor_hex, *product_hex, uniquePart(dir, devpath)};
  }
  return devices;
}

// --- The kernel's uevents

class KernelUevents : public UeventSource {
public:
  // Takes ownership of both descriptors; the destructor closes them.
  KernelUevents(int socket, int wake) : socket_(socket), wake_(wake) {}
  ~KernelUevents() override {
    ::close(socket_);
    ::close(wake_);
  }

  bool receive(std::string& message) override {
    std::array<char, kMaxMessage * 2> buffer{};
    while (true) {
      // Waits without a timeout on both descriptors, so stop can end a wait during which no uevent
      // comes.
      std::array<pollfd, 2> fds{pollfd{socket_, POLLIN, 0}, pollfd{wake_, POLLIN, 0}};
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) {
          continue;
        }
        return false;
      }
      // Checked before the socket, so a stop wins over messages still queued. The eventfd is not
      // read back and therefore stays readable, which makes later calls return false as well.
      if (fds[1].revents != 0) {
        return false;
      }
      sockaddr_nl sender{};
      iovec part{buffer.data(), buffer.size()};
      msghdr header{};
      header.msg_name = &sender;
      header.msg_namelen = sizeof(sender);
      header.msg_iov = &part;
      header.msg_iovlen = 1;
      // Does not block even if poll's report turns out to be stale: EAGAIN leads back to poll,
      // where stop can still wake the thread.
      const ssize_t size = ::recvmsg(socket_, &header, MSG_DONTWAIT);
      if (size < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == ENOBUFS) {
          continue;  // ENOBUFS: messages were lost to a full buffer; read on
        }
        return false;
      }
      // Only the kernel's own messages count: any process may send to the
      // socket.
      if (sender.nl_pid != 0 || (header.msg_flags & MSG_TRUNC) != 0) {
        // A message cut at the 8192-byte buffer is dropped here too, without a report; one of 4097
        // to 8192 bytes goes on and is refused by parseUevent.
        continue;
      }
      message.assign(buffer.data(), static_cast<std::size_t>(size));
      return true;
    }
  }

  void stop() override {
    // An eventfd takes writes of an 8-byte integer, which is added to its counter; any count above
    // zero makes it readable.
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof(one));
  }

private:
  int socket_;
  int wake_;
};

// --- Reading one message

struct Uevent {
  std::string action;
  std::map<std::string, std::string> values;
};

std::optional<Uevent> parseUevent(const std::string& message, std::string& reason) {
  if (message.size() > kMaxMessage) {
    reason = "uevent longer than " + std::to_string(kMaxMessage) + " bytes";
    return std::nullopt;
  }
  const auto header_end = message.find('\0');
  const std::string header = message.substr(0, header_end);
  const auto at = header.find('@');
  if (header_end == std::string::npos || at == std::string::npos || at == 0) {
    reason = "uevent without an ACTION@DEVPATH header";
    return std::nullopt;
  }
  Uevent event;
  std::size_t start = header_end + 1;
  while (start < message.size()) {
    auto end = message.find('\0', start);
    // The last field may lack its closing NUL; start then moves past the end and the loop stops.
    if (end == std::string::npos) {
      end = message.size();
    }
    const std::string_view field(message.data() + start, end - start);
    const auto equals = field.find('=');
    if (equals == std::string_view::npos || equals == 0) {
      if (!field.empty()) {
        reason = "uevent field without a name";
        return std::nullopt;
      }
    } else {
      // Splits at the first "=", so "A=b=c" stores "b=c" under "A". A repeated key keeps its last
      // value.
      event.values[std::string(field.substr(0, equals))] = std::string(field.substr(equals + 1));
    }
    start = end + 1;
  }
  const auto action = event.values.find("ACTION");
  // The header's action must agree with the ACTION field. Requiring DEVPATH here is what lets
  // deviceOf and the watch thread use at("DEVPATH") without it throwing.
  if (action == event.values.end() || action->second != header.substr(0, at) ||
      event.values.count("DEVPATH") == 0) {
    reason = "uevent without a matching ACTION and a DEVPATH";
    return std::nullopt;
  }
  event.action = action->second;
  return event;
}

// The device of an add or remove uevent of a USB device; nullopt (with
// `reason`) when its PRODUCT value is damaged.
std::optional<UsbDevice> deviceOf(const Uevent& event, const fs::path& sysfs_root,
                                  std::string& reason) {
  const std::string& devpath = event.values.at("DEVPATH");
  if (event.action == "remove") {
    // A removal takes the remembered device first, so its name matches the one given on arrival. A
    // device not in the table is named from PRODUCT below, normally with its kernel name, its
    // sysfs directory being gone.
    if (auto known = recall(devpath)) {
      return known;
    }
  }
  const auto product = event.values.find("PRODUCT");
  if (product == event.values.end()) {
    reason = "USB device uevent without PRODUCT";
    return std::nullopt;
  }
  // vendor/product/release, hexadecimal without leading zeros
  const std::string& text = product->second;
  const auto first = text.find('/');
  // For "781/5567/100" first is 3 and second is 8: the vendor is "781", padded to "0781", and the
  // model is the 8 - 3 - 1 = 4 characters from position 4, "5567". The release must be set off by
  // a slash but is not read.
  const auto second = first == std::string::npos ? first : text.find('/', first + 1);
  std::optional<std::string> vendor;
  std::optional<std::string> model;
  if (second != std::string::npos) {
    vendor = fourHex(std::string_view(text).substr(0, first));
    model = fourHex(std::string_view(text).substr(first + 1, second - first - 1));
  }
  if (!vendor || !model) {
    reason = "USB device uevent with a damaged PRODUCT value";
    return std::nullopt;
  }
  // A relative DEVPATH must not reach outside sysfs.
  const bool inside = !devpath.empty() && devpath.front() == '/' &&
                      devpath.find("/../") == std::string::npos && !devpath.ends_with("/..");
  // relative_path drops the leading slash; joining an absolute path would replace sysfs_root
  // instead of extending it.
  const fs::path dir = sysfs_root / fs::path(devpath).relative_path();
  return UsbDevice{*vendor, *model, inside ? uniquePart(dir, devpath) : kernelName(devpath)};
}

}  // namespace

std::unique_ptr<UeventSource> openKernelUevents(Status& status) {
  const int socket = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
  if (socket < 0) {
    status = static_cast<Status>(errno);
    return nullptr;
  }
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = 1;  // the kernel's group
  if (::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    // errno is saved before close, which may change it.
    status = static_cast<Status>(errno);
    ::close(socket);
    return nullptr;
  }
  // Starts at zero, so poll does not report it until stop writes.
  const int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    status = static_cast<Status>(errno);
    ::close(socket);
    return nullptr;
  }
  status = ERROR_SUCCESS;
  return std::make_unique<KernelUevents>(socket, wake);
}

struct DeviceWatch::State {
  std::unique_ptr<UeventSource> source;
  fs::path sysfs_root;
  std::thread thread;
  bool registered = false;
};

DeviceWatch::DeviceWatch(std::unique_ptr<UeventSource> source, fs::path sysfs_root)
    : state_(std::make_unique<State>()) {
  state_->source = std::move(source);
  state_->sysfs_root = std::move(sysfs_root);
}

// The thread works through a plain pointer to the state, so it must be joined before state_ is
// destroyed. The error for a watch that is not registered is ignored.
DeviceWatch::~DeviceWatch() { (void)unregisterNotifications(); }

Status DeviceWatch::registerNotifications(Handler handler, DamagedHandler damaged) {
  if (!state_->source || !handler || state_->registered) {
    return ERROR_INVALID_PARAMETER;
  }
  // Runs before the thread starts, so a removal handled first already finds its device. Devices
  // present now are only remembered; the handler is not called for them.
  for (const auto& [devpath, device] : presentDevices(state_->sysfs_root)) {
    remember(devpath, device);
  }
  state_->registered = true;
  state_->thread = std::thread(
      [state = state_.get(), handler = std::move(handler), damaged = std::move(damaged)] {
        std::string message;
        while (state->source->receive(message)) {
          std::string reason;
          const auto event = parseUevent(message, reason);
          if (!event) {
            if (damaged) {
              damaged(reason);
            }
            continue;
          }
          const auto subsystem = event->values.find("SUBSYSTEM");
          const auto type = event->values.find("DEVTYPE");
          // Filters out the uevents of a USB device's interfaces, which carry another DEVTYPE, and
          // actions such as "bind" or "change".
          if (subsystem == event->values.end() || subsystem->second != "usb" ||
              type == event->values.end() || type->second != "usb_device" ||
              (event->action != "add" && event->action != "remove")) {
            continue;
          }
          const auto device = deviceOf(*event, state->sysfs_root, reason);
          if (!device) {
            if (damaged) {
              damaged(reason);
            }
            continue;
          }
          // Done for removals too, so a device first met at its removal also enters the table.
          remember(event->values.at("DEVPATH"), *device);
          DeviceNotification notification;
          notification.event_type =
              event->action == "add" ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE;
          notification.device_type = DBT_DEVTYP_DEVICEINTERFACE;
          notification.name = text::utf8ToUtf16(std::string("\\\\?\\") + device->interfacePath());
          // Runs on the watch thread; the next message is not received until the handler returns.
          handler(notification);
        }
      });
  return ERROR_SUCCESS;
}

Status DeviceWatch::unregisterNotifications() {
  if (!state_->registered) {
    return ERROR_INVALID_HANDLE;
  }
  // Must come before the join, which would otherwise wait on a thread blocked in receive. If the
  // source broke earlier, the thread has already ended but still has to be joined.
  state_->source->stop();
  if (state_->thread.joinable()) {
    state_->thread.join();
  }
  state_->registered = false;
  return ERROR_SUCCESS;
}

Status getClassDevs(std::string_view enumerator, bool present_only, const fs::path& sysfs_root,
                    std::vector<std::string>& instance_ids) {
  if (enumerator.size() != 3 || std::toupper(static_cast<unsigned char>(enumerator[0])) != 'U' ||
      std::toupper(static_cast<unsigned char>(enumerator[1])) != 'S' ||
      std::toupper(static_cast<unsigned char>(enumerator[2])) != 'B') {
    return ERROR_INVALID_DATA;
  }
  // The set sorts the identifiers and merges equal ones, so a device both present and remembered
  // appears once.
  std::set<std::string> ids;
  for (const auto& [devpath, device] : presentDevices(sysfs_root)) {
    ids.insert(device.instanceId());
  }
  if (!present_only) {
    // Taken only after sysfs has been read, so a watch thread calling remember does not wait for
    // that walk.
    std::lock_guard lock(remembered().mutex);
    for (const auto& [devpath, device] : remembered().by_path) {
      ids.insert(device.instanceId());
    }
  }
  // Replaces what the caller's vector held; when the enumerator is refused, the vector is left as
  // it was.
  instance_ids.assign(ids.begin(), ids.end());
  return ERROR_SUCCESS;
}

}  // namespace oslayer::devices
