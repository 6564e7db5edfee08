// oslayer/devices/device_notification.h
//
// Device-interface notifications (RegisterDeviceNotification, the device events
// a service's control handler receives) and the device information sets of an
// enumerator (SetupAPI's SetupDiGetClassDevs, SetupDiEnumDeviceInfo,
// SetupDiGetDeviceInstanceId), for USB devices.
//
// The kernel announces every device that comes and goes with a uevent on its
// netlink socket; the uevents of whole USB devices (SUBSYSTEM=usb,
// DEVTYPE=usb_device) become notifications of the USB device interface class
// with the interface path the platform gives such a device:
//   \\?\USB#VID_0781&PID_5567#4C53#{a5dcbf10-6530-11d2-901f-00c04fb951ed}
// "add" an arrival, "remove" a completed removal; every other uevent is not a
// notification. The last part is the device's serial number from sysfs when it
// has a usable one (printable ASCII without "#", "\" or ",", at most 126
// characters), otherwise its kernel name ("1-1.2"), as the platform makes one
// up for a device without a serial. A removed device is no longer in sysfs: its
// name is the one remembered from its arrival or from the look at the devices
// present when the watch began.
//
// Disks, human interface devices and network adapters have their own interface
// classes on the platform; their notifications are not made here.
//
// Where the uevents come from is a UeventSource: the kernel's
// (openKernelUevents, accepting only messages the kernel sent) or one a test
// fills. Nothing here throws or logs; a message that cannot be read is handed
// to the watch's damaged-message callback.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "oslayer/common/status.h"

namespace oslayer::devices {

// Device types of a device event (DBT_DEVTYP_*).
inline constexpr std::uint32_t DBT_DEVTYP_OEM = 0;
inline constexpr std::uint32_t DBT_DEVTYP_VOLUME = 2;
inline constexpr std::uint32_t DBT_DEVTYP_PORT = 3;
inline constexpr std::uint32_t DBT_DEVTYP_DEVICEINTERFACE = 5;
inline constexpr std::uint32_t DBT_DEVTYP_HANDLE = 6;

// Event types of a device event (DBT_*).
inline constexpr std::uint32_t DBT_DEVICEARRIVAL = 0x8000;
inline constexpr std::uint32_t DBT_DEVICEQUERYREMOVE = 0x8001;
inline constexpr std::uint32_t DBT_DEVICEREMOVEPENDING = 0x8003;
inline constexpr std::uint32_t DBT_DEVICEREMOVECOMPLETE = 0x8004;

// The USB device interface class, as it ends an interface path.
inline constexpr std::string_view kUsbDeviceInterfaceClass =
    "{a5dcbf10-6530-11d2-901f-00c04fb951ed}";

// One device event: its event type and the device-interface data (device type
// and name).
struct DeviceNotification {
  std::uint32_t event_type = 0;
  std::uint32_t device_type = DBT_DEVTYP_DEVICEINTERFACE;
  std::u16string name;
};

// Where raw uevent messages ("add@/devices/...", then NUL-separated KEY=VALUE
// texts) come from.
class UeventSource {
public:
  virtual ~UeventSource() = default;
  // Blocks until a message arrives (true) or the source is stopped or broken
  // (false).
  virtual bool receive(std::string& message) = 0;
  // Makes a blocked and every later receive return false; callable from any
  // thread.
  virtual void stop() = 0;
};

// The kernel's uevents (a NETLINK_KOBJECT_UEVENT socket on the kernel's group).
// Null with the system's error when the socket cannot be opened.
[[nodiscard]] std::unique_ptr<UeventSource> openKernelUevents(Status& status);

// The watch behind the registrations: one thread reads the source and calls the
// handler for each notification, one at a time, until unregister. At the start
// it remembers the USB devices present in `sysfs_root` (normally "/sys").
class DeviceWatch {
public:
  using Handler = std::function<void(const DeviceNotification&)>;
  using DamagedHandler = std::function<void(std::string_view reason)>;

  DeviceWatch(std::unique_ptr<UeventSource> source, std::filesystem::path sysfs_root);
  ~DeviceWatch();  // unregisters
  DeviceWatch(const DeviceWatch&) = delete;
  DeviceWatch& operator=(const DeviceWatch&) = delete;

  // RegisterDeviceNotification: starts the thread. ERROR_INVALID_PARAMETER
  // without a source or handler, or when already registered.
  [[nodiscard]] Status registerNotifications(Handler handler, DamagedHandler damaged);
  // UnregisterDeviceNotification: stops the source and waits for the thread; no
  // handler call runs after it returns. ERROR_INVALID_HANDLE when not
  // registered. Not from inside the handler.
  Status unregisterNotifications();

private:
  struct State;
  std::unique_ptr<State> state_;
};

// SetupDiGetClassDevs for an enumerator over all setup classes, walked with
// SetupDiEnumDeviceInfo and SetupDiGetDeviceInstanceId: the instance
// identifiers of the set, such as "USB\VID_0781&PID_5567\4C53". With
// `present_only` the USB devices now in `sysfs_root`; without it also those
// that a watch of this process saw or remembered since it began.
// ERROR_INVALID_DATA for an enumerator other than "USB" (any case).
[[nodiscard]] Status getClassDevs(std::string_view enumerator, bool present_only,
                                  const std::filesystem::path& sysfs_root,
                                  std::vector<std::string>& instance_ids);

}  // namespace oslayer::devices
