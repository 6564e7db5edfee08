// USB device notifications: each arrival and removal of a USB device becomes
// one record of the System log (its own event identifier and message), kept in
// memory in the USB message buffer, a ring of 100, until the event-log
// engine's next pass matches it against the objectives and queues it. It is
// never written to the event-log store.
#include <cctype>
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "VexloEventCollector/eventlog/msgcache.h"
#include "VexloEventCollector/service/nt_service.h"
#include "oslayer/devices/device_notification.h"
#include "vexlo/events/event_buffer.h"
#include "vexlo/foundation/character_boundary.h"
#include "vexlo/foundation/common.h"
#include "vexlo/foundation/log.h"
#include "vexlo/vocabulary/service_host.h"

namespace {

// Turns device notifications into event records and puts them into the shared USB buffer.
// handleDeviceEvent lets only device interfaces through, describeDevice finds a text for the
// device, and OnDeviceArrive or OnDeviceRemove pass it to onDeviceMessage, which fills the record
// and stores it. Two locks guard the store and are taken in a fixed order: the USB mutex with a
// time limit, then the buffer's own mutex. A device that cannot be identified is still reported,
// with a text that says which step failed.
constexpr std::size_t kDescriptionCapacity = 512;  // terminator included
constexpr std::size_t kEnumeratorLength = 63;
constexpr std::size_t kInstanceIdCapacity = 260;  // terminator included
constexpr std::chrono::milliseconds kUsbMutexWait{500};
constexpr std::int32_t kArrivalEventId = 4230;
constexpr std::int32_t kRemovalEventId = 4231;
constexpr std::int32_t kInformationTypeBit = 2;
// Used only as the code shown in a trace line.
constexpr oslayer::Status kInsufficientBuffer = 122;

// Built at the first call, so it does not depend on the order in which global objects are
// initialised.
Vexlo::log::Logger& usbLog() {
  static Vexlo::log::Logger logger = Vexlo::log::makeLogger("USB");
  return logger;
}

Vexlo::log::Logger& serviceLog() {
  static Vexlo::log::Logger logger = Vexlo::log::makeLogger("Service");
  return logger;
}

// Leaves one place for the terminator, so at most 511 are kept, and the cut does not split a
// character.
std::string description(const std::string& text) {
  return Vexlo::cutAtCharacterBoundary(text, kDescriptionCapacity - 1);
}

// The device instance identifier of an interface path: upper case, the last "#"
// ends it and each earlier one separates its parts, so
// "USB#VID_0781&PID_5567#4C53#{...}" gives "USB\VID_0781&PID_5567\4C53".
std::string instanceIdOf(const std::string& path) {
  std::string id = path;
  bool end_found = false;
  // Walks from the end, so the first "#" met is the last one in the path. Shortening the text
  // there is harmless to the loop, as the remaining indexes are all smaller. A path without "#" is
  // only put in upper case.
  for (std::size_t i = id.size(); i-- > 0;) {
    // The cast to unsigned char is required: toupper is undefined for negative values, which bytes
    // above 127 can be where char is signed.
    id[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(id[i])));
    if (id[i] == '#') {
      if (!end_found) {
        id.resize(i);
        end_found = true;
      } else {
        id[i] = '\\';
      }
    }
  }
  return id;
}

}  // namespace

void CNTService::handleDeviceEvent(const oslayer::devices::DeviceNotification& device,
                                   std::uint32_t event_type) {
  switch (device.device_type) {
    case oslayer::devices::DBT_DEVTYP_OEM:
      VEXLO_LOG(serviceLog(), trace) << "DBT_DEVTYP_OEM";
      return;
    case oslayer::devices::DBT_DEVTYP_VOLUME:
      VEXLO_LOG(serviceLog(), trace) << "DBT_DEVTYP_VOLUME";
      return;
    case oslayer::devices::DBT_DEVTYP_PORT:
      VEXLO_LOG(serviceLog(), trace) << "DBT_DEVTYP_PORT";
      return;
    case oslayer::devices::DBT_DEVTYP_HANDLE:
      VEXLO_LOG(serviceLog(), trace) << "DBT_DEVTYP_HANDLE";
      return;
    case oslayer::devices::DBT_DEVTYP_DEVICEINTERFACE:
      break;
    default:
      return;
  }
  const std::string text = describeDevice(device, event_type);
  if (text.empty()) {
    return;
  }
  // Other events of an interface are described but leave no record.
  if (event_type == oslayer::devices::DBT_DEVICEARRIVAL) {
    OnDeviceArrive(text, useUtc());
  } else if (event_type == oslayer::devices::DBT_DEVICEREMOVECOMPLETE) {
    OnDeviceRemove(text, useUtc());
  }
}

std::string CNTService::describeDevice(const oslayer::devices::DeviceNotification& device,
                                       std::uint32_t event_type) {
  const std::string name = Vexlo::toNarrowString(device.name);
  // The first four characters are a prefix, such as "\\?\", that is not part of the identifier. A
  // name with nothing after them is reported whole.
  if (device.name.size() <= 4) {
    VEXLO_LOG(usbLog(), debug) << "Invalid device name - could not extract device ID. device: "
                               << Vexlo::escapeControlCharacters(name);
    return description("Unknown device: " + name);
  }
  const std::string path = Vexlo::cutAtCharacterBoundary(
      Vexlo::toNarrowString(device.name.substr(4)), kDescriptionCapacity - 1);
  VEXLO_LOG(usbLog(), trace) << "PRE dev name: " << Vexlo::escapeControlCharacters(path);

  const std::string id = instanceIdOf(path);
  // Takes the part before the first backslash, "USB" from "USB\VID_0781&PID_5567\4C53". Without a
  // backslash, find gives the largest size value, and the minimum limits the text to 63
  // characters.
  const std::string enumerator = id.substr(0, std::min(id.find('\\'), kEnumeratorLength));
  VEXLO_LOG(usbLog(), trace) << "dev ID: " << Vexlo::escapeControlCharacters(id)
                             << ", dev class: " << Vexlo::escapeControlCharacters(enumerator);

  std::vector<std::string> set;
  // On removal the device is already gone, so the listing must not be limited to devices that are
  // present.
  const bool present_only = event_type == oslayer::devices::DBT_DEVICEARRIVAL;
  if (oslayer::devices::getClassDevs(enumerator, present_only, sysfs_root_, set) !=
      oslayer::ERROR_SUCCESS) {
    VEXLO_LOG(usbLog(), trace) << "Error grabbing class information";
    return description("Unknown class: " + id);
  }
  for (const std::string& instance : set) {
    // The longest identifier accepted has 259 characters. The first longer one ends the search,
    // even if a later entry would match.
    if (instance.size() >= kInstanceIdCapacity) {
      VEXLO_LOG(usbLog(), trace) << "Error in SetupDiGetDeviceInstanceId(): "
                                 << kInsufficientBuffer;
      return description("Unknown instance: " + id);
    }
    VEXLO_LOG(usbLog(), debug) << "Found device: " << Vexlo::escapeControlCharacters(instance)
                               << " || " << Vexlo::escapeControlCharacters(id);
    // The comparison is case-sensitive and the identifier was put in upper case, so a listed
    // instance matches only if it is in upper case too.
    if (instance.compare(0, kDescriptionCapacity, id, 0, kDescriptionCapacity) == 0) {
      return description(instance);
    }
  }
  // The listing worked but does not contain the device; the prefix marks an identifier taken from
  // the path alone.
  return description("<null>::" + id);
}

void CNTService::OnDeviceArrive(const std::string& description, bool utc) {
  VEXLO_LOG(serviceLog(), trace) << "CNTService::OnDeviceArrive("
                                 << Vexlo::escapeControlCharacters(description) << ")";
  onDeviceMessage(true, description, utc);
}

void CNTService::OnDeviceRemove(const std::string& description, bool utc) {
  VEXLO_LOG(serviceLog(), trace) << "CNTService::OnDeviceRemove("
                                 << Vexlo::escapeControlCharacters(description) << ")";
  onDeviceMessage(false, description, utc);
}

// The record is completed before any lock is taken, so the USB mutex is held just for the store.
// If the time cannot be broken down or the lock is not obtained, the function returns without
// storing anything.
void CNTService::onDeviceMessage(bool arrival, const std::string& description, bool utc) {
  auto record = std::make_shared<_msgcache>();
  // This is the time of handling; the notification's own data is not consulted for it.
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  if ((utc ? ::gmtime_r(&now, &parts) : ::localtime_r(&now, &parts)) == nullptr) {
    VEXLO_LOG(usbLog(), trace) << "USB: time error";
    return;
  }
  char date[_msgcache::kDateCapacity] = {};
  // Gives text such as "Thu Mar 07 14:05:09 2024". It names no time zone, so the utc flag alone
  // decides how it is to be read.
  std::strftime(date, sizeof(date), "%a %b %d %H:%M:%S %Y", &parts);

  // No event-log entry stands behind this record, so the fields a real one would supply get fixed
  // texts.
  record->computer = u"unknown";
  record->dateText = date;
  record->eventId = arrival ? kArrivalEventId : kRemovalEventId;
  record->eventTypeBit = kInformationTypeBit;
  record->eventType = "Information";
  record->user = "Unknown";
  record->logName = u"System";
  record->source = "N/A";
  record->sidType = "N/A";
  record->category = "None";
  std::string message = "VEXLO EVENT: Received a device interface ";
  message += arrival ? "ARRIVAL" : "REMOVAL";
  message += " notification for device: ";
  message += description;
  record->message = Vexlo::cutAtCharacterBoundary(message, record->messageCapacity - 1);

  std::timed_mutex* usb_mutex = usbMutex();
  // Bounded, so that a long engine pass never holds up the device events for
  // more than this; a message that cannot wait is lost, and said so.
  if (usb_mutex == nullptr || !usb_mutex->try_lock_for(kUsbMutexWait)) {
    VEXLO_LOG(usbLog(), warning)
        << "USB: Device " << (arrival ? "arrival" : "removal") << " message dropped ("
        << (usb_mutex == nullptr ? "no USB lock"
                                 : "the USB lock was held for more than " +
                                       std::to_string(kUsbMutexWait.count()) + " ms")
        << "): " << description;
    return;
  }
  if (arrival) {
    VEXLO_LOG(usbLog(), trace) << "USB: Device arrival message added and waiting:"
                               << Vexlo::escapeControlCharacters(description);
  } else {
    VEXLO_LOG(usbLog(), trace) << "USB: Device removal message added and waiting"
                               << Vexlo::escapeControlCharacters(description);
  }
  // The cast gives null when there is no buffer or it holds another type; the record is then
  // released when the function returns.
  if (auto* buffer = dynamic_cast<Vexlo::EventBuffer<_msgcache>*>(Vexlo::usbEventBuffer().get())) {
    // The buffer's own lock is taken inside the USB mutex and released first. Code that needs both
    // should keep this order, or two threads could block each other.
    std::lock_guard lock(buffer->mutex());
    buffer->push(record);
  }
  // Released by hand, so a return added between the successful wait and this line would have to
  // unlock first.
  usb_mutex->unlock();
}
