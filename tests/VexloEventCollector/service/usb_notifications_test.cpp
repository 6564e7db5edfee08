// USB device notifications from uevents a test injects, over a sysfs folder the
// test makes: the records they leave in the USB message buffer, the device
// descriptions, the time text and the bounded wait on the USB mutex; and the
// whole road of a plugged device through the running service and its channel
// engine to a collector.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/algorithm/string/split.hpp>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "VexloEventCollector/configuration/registry_layers.h"
#include "VexloEventCollector/configuration/windows_agent_configuration.h"
#include "VexloEventCollector/eventlog/core08.h"
#include "VexloEventCollector/eventlog/msgcache.h"
#include "VexloEventCollector/service/vexlocore_service.h"
#include "oslayer/devices/device_notification.h"
#include "oslayer/eventlog/event_store.h"
#include "support/log_capture.h"
#include "support/registry_seed.h"
#include "support/scoped_time_zone.h"
#include "support/temp_state_root.h"
#include "vexlo/events/event_buffer.h"
#include "vexlo/vocabulary/service_host.h"
#include "vexloshared/vexlo/delivery/loopback_sinks.h"

namespace {

namespace fs = std::filesystem;
namespace dev = oslayer::devices;

const std::string kLocal = "SOFTWARE\\Quorvane\\VexloWEC";
// Its last component, 1-1, is also the name makeSysfs links under bus/usb/devices, so the uevent
// path and the folder must stay the same device.
const std::string kStick = "/devices/pci0000:00/usb1/1-1";
// Made of the attributes makeSysfs writes: idVendor 0781, idProduct 5567 and serial 4C530001. A
// change to one of them has to be made here too.
const std::string kStickId = "USB\\VID_0781&PID_5567\\4C530001";

// Messages a test hands to the watch, as the kernel would send them.
struct Feed {
  // Guards both the messages and the stopped flag; the condition variable is signalled after a
  // change to either.
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> messages;
  // Never goes back to false. Messages still queued when it is set are not delivered.
  bool stopped = false;

  // The lock is released before the notify, so a woken receiver does not at once block on a mutex
  // still held here.
  void push(std::string message) {
    {
      std::lock_guard lock(mutex);
      messages.push_back(std::move(message));
    }
    changed.notify_all();
  }
};

// Shares ownership of the feed with the test, so the test can still push after the service has
// stopped or dropped its source.
class FedUevents : public dev::UeventSource {
public:
  explicit FedUevents(std::shared_ptr<Feed> feed) : feed_(std::move(feed)) {}
  // Blocks until there is a message or a stop. False means stopped and nothing else, and a stop
  // wins over messages still in the queue.
  bool receive(std::string& message) override {
    std::unique_lock lock(feed_->mutex);
    // The predicate covers a message pushed before the wait began as well as spurious wakeups.
    feed_->changed.wait(lock, [this] { return feed_->stopped || !feed_->messages.empty(); });
    if (feed_->stopped) {
      return false;
    }
    // Moved out first, because pop_front destroys the element.
    message = std::move(feed_->messages.front());
    feed_->messages.pop_front();
    return true;
  }
  void stop() override {
    {
      // Set under the lock: otherwise a receiver that has just found the predicate false, but is
      // not yet asleep, could miss the notification and wait forever.
      std::lock_guard lock(feed_->mutex);
      feed_->stopped = true;
    }
    feed_->changed.notify_all();
  }

private:
  std::shared_ptr<Feed> feed_;
};

// Lays out a message as the kernel does: the header "add@/devices/...", then KEY=value texts, each
// part ended by a NUL. ACTION and DEVPATH repeat the header, so the two cannot disagree.
std::string uevent(const std::string& action, const std::string& devpath,
                   const std::vector<std::string>& values) {
  std::string message = action + "@" + devpath;
  // Pushed as a character, since appending the literal "\0" would add an empty C string.
  message.push_back('\0');
  for (const std::string& value :
       std::vector<std::string>{"ACTION=" + action, "DEVPATH=" + devpath}) {
    message += value;
    message.push_back('\0');
  }
  for (const std::string& value : values) {
    message += value;
    message.push_back('\0');
  }
  return message;
}

// The product text is vendor/product/release in hexadecimal without leading zeros, so vendor 0781
// is written "781".
std::string usbDevice(const std::string& action, const std::string& devpath,
                      const std::string& product) {
  return uevent(action, devpath, {"SUBSYSTEM=usb", "DEVTYPE=usb_device", "PRODUCT=" + product});
}

// The line end is what real sysfs attributes carry; a reader has to strip it before the values can
// match kStickId.
void writeAttribute(const fs::path& path, const std::string& text) {
  std::ofstream(path) << text << "\n";
}

// A sysfs folder with one USB stick (and its first interface) at kStick.
fs::path makeSysfs(const fs::path& root) {
  // kStick begins with a slash, and joining an absolute path would discard root. The leading "."
  // makes it relative.
  const fs::path device = root / ("." + kStick);
  // Creates the device folder as well, being the parent of the interface; an ofstream would not
  // create it.
  fs::create_directories(device / "1-1:1.0");
  writeAttribute(device / "idVendor", "0781");
  writeAttribute(device / "idProduct", "5567");
  writeAttribute(device / "serial", "4C530001");
  fs::create_directories(root / "bus" / "usb" / "devices");
  // As in a real sysfs, devices and interfaces are linked side by side. The interface entry has no
  // idVendor, so a lookup has to get past it.
  fs::create_directory_symlink(device, root / "bus" / "usb" / "devices" / "1-1");
  fs::create_directory_symlink(device / "1-1:1.0", root / "bus" / "usb" / "devices" / "1-1:1.0");
  return root;
}

// Empties the buffer, so a record is returned by one call only and a caller that waits for several
// must collect them. Without a buffer of this record type the result is empty.
std::vector<std::shared_ptr<_msgcache>> takeRecords() {
  auto* buffer = dynamic_cast<Vexlo::EventBuffer<_msgcache>*>(Vexlo::usbEventBuffer().get());
  if (buffer == nullptr) {
    return {};
  }
  // The service's watch thread may be adding a record at the same time, so takeAll is called with
  // the buffer's mutex held.
  std::lock_guard lock(buffer->mutex());
  return buffer->takeAll();
}

// Gives a text of 24 characters with a zero-padded day, such as "Tue Jan 05 13:04:05 2021".
std::string timeText(std::time_t at, bool utc) {
  std::tm parts{};
  utc ? ::gmtime_r(&at, &parts) : ::localtime_r(&at, &parts);
  char text[32] = {};
  std::strftime(text, sizeof(text), "%a %b %d %H:%M:%S %Y", &parts);
  return text;
}

// Prepares a service without starting it. Tests choose between Initialize, the whole ServiceMain
// loop, or direct calls to its methods, which need no uevents.
class UsbNotificationsTest : public testing::Test {
protected:
  UsbNotificationsTest() : sysfs_(makeSysfs(sysfs_dir_.path())) {
    // A destination makes the stored settings a layout the agent knows.
    vexlo_test::seedRegistry(kLocal, "Network", {{"Destination1Host", "127.0.0.1"}});
    vexlo_test::seedRegistryNumbers(kLocal, "Config", {{"EnableUSB", 1}});
    layers_.registerWith(configuration_);
    service_ = std::make_unique<CVexlocoreService>(configuration_);
    // The lambda holds its own copy of the shared pointer, so it does not depend on the fixture
    // when the service asks for a source later.
    service_->setDeviceSource([feed = feed_] { return std::make_unique<FedUevents>(feed); },
                              sysfs_);
  }

  // The event type goes in twice, inside the notification and as the argument, and the two are
  // kept equal here.
  std::string describe(const std::u16string& name, std::uint32_t event_type) {
    dev::DeviceNotification notification;
    notification.event_type = event_type;
    notification.name = name;
    return service_->describeDevice(notification, event_type);
  }

  // Declared first, so the temporary state is in place before the constructor seeds the registry,
  // and goes away after the service.
  vexlo_test::TempStateRoot root_;
  // Has to stay ahead of sysfs_, whose initialiser uses this folder's path.
  vexlo_test::TempDir sysfs_dir_;
  fs::path sysfs_;
  std::shared_ptr<Feed> feed_ = std::make_shared<Feed>();
  WindowsAgentConfiguration configuration_;
  RegistryLayers layers_;
  // Built on configuration_ and declared after it, so it is destroyed while the configuration
  // still exists.
  std::unique_ptr<CVexlocoreService> service_;
};

// Eight messages go in and three records must come out, in the order of the messages.
TEST_F(UsbNotificationsTest, ArrivalsAndRemovalsOfUsbDevicesBecomeRecords) {
  vexlo_test::LogCapture log;
  ASSERT_TRUE(service_->Initialize());
  feed_->push(usbDevice("add", kStick, "781/5567/100"));
  // One plug also raises events for the stick's interfaces. Only DEVTYPE=usb_device counts, or a
  // stick would give several records.
  feed_->push(uevent("add", kStick + "/1-1:1.0", {"SUBSYSTEM=usb", "DEVTYPE=usb_interface"}));
  // Concerns the right device, but is neither an arrival nor a removal.
  feed_->push(usbDevice("bind", kStick, "781/5567/100"));
  feed_->push(uevent("add", "/devices/virtual/block/loop9", {"SUBSYSTEM=block", "DEVTYPE=disk"}));
  feed_->push(std::string("no header at all"));
  // A PRODUCT without its slashes is skipped with a log line. The same device follows below with a
  // whole one, which shows the watch goes on after bad input.
  feed_->push(usbDevice("add", "/devices/pci0000:00/usb2/2-1", "781"));
  feed_->push(usbDevice("remove", kStick, "781/5567/100"));
  // Padded to four digits and upper-cased, 46d/c52b becomes VID_046D&PID_C52B. With no folder
  // there is no serial, so the path's last component, 2-1, takes its place.
  feed_->push(usbDevice("add", "/devices/pci0000:00/usb2/2-1", "46d/c52b/1200"));

  std::vector<std::shared_ptr<_msgcache>> records;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The third wanted record comes from the last message. A record wrongly made from an earlier
  // message would therefore sit among the first three and fail the comparisons below.
  while (records.size() < 3 && std::chrono::steady_clock::now() < deadline) {
    for (auto& record : takeRecords()) {
      records.push_back(record);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The lambda runs only when the assertion fails and then prints the captured log.
  ASSERT_EQ(records.size(), 3u) << [&] {
    std::string lines;
    for (const auto& record : log.records()) {
      lines += record.line + "\n";
    }
    return lines;
  }();
  const std::string prefix = "VEXLO EVENT: Received a device interface ";
  const std::vector<std::pair<std::int32_t, std::string>> expected = {
      {4230, prefix + "ARRIVAL notification for device: " + kStickId},
      {4231, prefix + "REMOVAL notification for device: " + kStickId},
      // Not in sysfs, so not among the present devices an arrival is looked up
      // in.
      {4230, prefix + "ARRIVAL notification for device: "
                      "<null>::USB\\VID_046D&PID_C52B\\2-1"},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    const _msgcache& record = *records[i];
    EXPECT_EQ(record.eventId, expected[i].first);
    EXPECT_EQ(record.message, expected[i].second);
    EXPECT_EQ(record.computer, u"unknown");
    EXPECT_EQ(record.logName, u"System");
    EXPECT_EQ(record.eventTypeBit, 2);
    EXPECT_EQ(record.eventType, "Information");
    EXPECT_EQ(record.user, "Unknown");
    EXPECT_EQ(record.source, "N/A");
    EXPECT_EQ(record.sidType, "N/A");
    EXPECT_EQ(record.category, "None");
    // Checks only the length of the format; the time itself has a test of its own.
    EXPECT_EQ(record.dateText.size(), 24u) << record.dateText;
  }
  EXPECT_TRUE(log.contains("Device message skipped: uevent without an ACTION@DEVPATH header"));
  EXPECT_TRUE(log.contains("Device message skipped: USB device uevent with a damaged PRODUCT"));

  // A stop ends the notifications before the service stops.
  service_->HandlerEx(CNTService::kStop, 0, nullptr);
  // The source is already stopped, so receive returns false without looking at this message.
  feed_->push(usbDevice("add", kStick, "781/5567/100"));
  EXPECT_TRUE(takeRecords().empty());
}

// The service runs as under the service manager, with the channel engine and a
// UDP destination on loopback; an objective of the System log wants both USB
// event ids. A plugged and unplugged stick reach the collector as two native
// lines with the record's fields.
TEST_F(UsbNotificationsTest, APluggedStickReachesTheCollectorThroughTheChannelEngine) {
  // Made before the settings are seeded, because the port it was given goes into Destination1Port.
  vexlo_test::UdpSink collector("127.0.0.1");
  vexlo_test::seedRegistryNumbers(kLocal, "Network",
                                  {{"Destination1Port", collector.port()},
                                   {"Destination1SocketType", 0}});
  // UseUTC is what allows the time field to be read back with timegm below.
  vexlo_test::seedRegistryNumbers(kLocal, "Config", {{"UseUTC", 1}, {"HeartBeat", 0}});
  vexlo_test::seedRegistry(kLocal, "Config", {{"CachePath", (root_.path() / "cache").string()}});
  fs::create_directories(root_.path() / "cache");
  // The fourth TAB-separated field lists the wanted event ids, 4230 for arrivals and 4231 for
  // removals.
  vexlo_test::seedRegistry(
      kLocal, "Objective",
      {{"Objective1", "0,4,4,4,0,1,0,0,0,0\t255\t16\t4230,4231\t**\t0\t*\t0\t0\t*\t0"}});
  service_->setEngineFactory(
      [](WindowsAgentConfiguration& settings, bool event_xml, Core::EventCallback callback) {
        return std::make_unique<Core08>(settings, event_xml, std::move(callback));
      });
  vexlo_test::LogCapture log;
  // ServiceMain returns only after the stop, so it needs a thread of its own.
  std::thread service_thread([this] { service_->ServiceMain(); });

  // Goes through all datagrams again on each call and keeps those with the USB text, cut to start
  // at the "System" field, so that fields[0] is the log name.
  const auto usb_lines = [&] {
    std::vector<std::vector<std::string>> found;
    for (const std::string& datagram : collector.datagrams()) {
      if (datagram.find("VEXLO EVENT") == std::string::npos) {
        continue;
      }
      std::vector<std::string> fields;
      // Empty fields are kept, so the positions and the count of 13 checked below hold.
      boost::algorithm::split(fields, datagram, [](char c) { return c == '\t'; });
      const auto log_name = std::find(fields.begin(), fields.end(), "System");
      // Without a "System" field this adds an empty vector. The line is then still counted and is
      // reported as "no System field".
      found.emplace_back(log_name, fields.end());
    }
    return found;
  };
  const auto waitFor = [](const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Asked once more after the loop, so a condition that turned true during the last sleep still
    // counts.
    return condition();
  };
  // Counts without taking: takeRecords would remove the very records the engine is to send.
  const auto waiting_records = [] {
    auto* buffer = dynamic_cast<Vexlo::EventBuffer<_msgcache>*>(Vexlo::usbEventBuffer().get());
    if (buffer == nullptr) {
      return std::size_t{0};
    }
    std::lock_guard lock(buffer->mutex());
    return buffer->events().size();
  };

  const std::time_t before = std::time(nullptr);
  feed_->push(usbDevice("add", kStick, "781/5567/100"));
  feed_->push(usbDevice("remove", kStick, "781/5567/100"));
  // The engine may already have taken one record when the other is added, so waiting and delivered
  // ones are added up. A record on its way between the two is in neither count, and polling
  // bridges that.
  EXPECT_TRUE(waitFor([&] { return waiting_records() + usb_lines().size() >= 2; }));
  // The engine takes device messages before each batch it reads from a channel.
  // A System record wakes it, as any logged activity would, rather than waiting
  // for its periodic read of a quiet channel.
  oslayer::Status status = 0;
  auto events = oslayer::eventlog::processEventStore(status);
  ASSERT_NE(events, nullptr) << status;
  oslayer::eventlog::EventRecord nudge;
  nudge.provider_name = "Road-Test";
  // Not among the objective's ids, and its text lacks "VEXLO EVENT", so usb_lines would not count
  // it in any case.
  nudge.event_id = 7;
  nudge.level = 4;
  nudge.time_created = oslayer::eventlog::fileTimeNow();
  nudge.computer = "wks1";
  std::vector<oslayer::eventlog::EventRecord> nudges = {nudge};
  EXPECT_EQ(events->append("System", nudges, oslayer::eventlog::RecordIds::Assign), 0u);
  // Kept in a variable rather than asserted here, so the stop and the join below also run after a
  // timeout.
  const bool arrived = waitFor([&] { return usb_lines().size() >= 2; });
  const std::time_t after = std::time(nullptr);

  service_->HandlerEx(CNTService::kStop, 0, nullptr);
  service_thread.join();
  ASSERT_TRUE(arrived) << [&] {
    std::string lines;
    for (const auto& record : log.records()) {
      lines += record.line + "\n";
    }
    return lines;
  }();

  // Read afresh after the stop: a line sent a second time while stopping would make the count 3.
  const auto lines = usb_lines();
  ASSERT_EQ(lines.size(), 2u);
  const std::string prefix = "VEXLO EVENT: Received a device interface ";
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"4230", prefix + "ARRIVAL notification for device: " + kStickId},
      {"4231", prefix + "REMOVAL notification for device: " + kStickId},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const std::vector<std::string>& fields = lines[i];
    SCOPED_TRACE(fields.empty() ? std::string("no System field") : fields.back());
    ASSERT_EQ(fields.size(), 13u);
    // The arrival carries 1 and the removal 2, so the nudge has not used up a number ahead of
    // them.
    EXPECT_EQ(fields[1], std::to_string(i + 1));  // the engine's event counter
    std::tm parts{};
    const char* end = ::strptime(fields[2].c_str(), "%a %b %d %H:%M:%S %Y", &parts);
    // strptime returns the first character it did not read; the end of the string there means the
    // whole field matched.
    ASSERT_TRUE(end != nullptr && *end == '\0') << fields[2];
    // Reads the parts as UTC whatever the host's zone, where mktime would shift them by the local
    // offset.
    const std::time_t at = ::timegm(&parts);  // Config/UseUTC
    // Both ends are inclusive because all three times are whole seconds.
    EXPECT_TRUE(at >= before && at <= after) << fields[2];
    EXPECT_EQ(fields[3], expected[i].first);
    EXPECT_EQ(fields[4], "N/A");
    EXPECT_EQ(fields[5], "Unknown");
    EXPECT_EQ(fields[6], "N/A");
    EXPECT_EQ(fields[7], "Information");
    EXPECT_EQ(fields[8], configuration_.getHostAddress());
    EXPECT_EQ(fields[9], "None");
    EXPECT_EQ(fields[11], expected[i].second);
  }
}

TEST_F(UsbNotificationsTest, DescriptionsNameTheDeviceOrSayWhyNot) {
  // The last part of a device name. Descriptions leave it out, along with the leading "\\?\", and
  // turn the remaining "#" into "\".
  const std::u16string usb_class = u"#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
  struct Case {
    std::u16string name;
    std::uint32_t event_type;
    std::string description;
  };
  // A present device is named by its own id, whatever the case of the name. An absent USB device
  // gets "<null>::", another enumerator "Unknown class: ", and a name with nothing after the
  // prefix "Unknown device: ". The last case is cut to 511 characters: 15 of "Unknown class: " and
  // 496 of the 600 letters.
  const std::vector<Case> cases = {
      {u"\\\\?\\usb#vid_0781&pid_5567#4c530001" + usb_class, dev::DBT_DEVICEARRIVAL, kStickId},
      {u"\\\\?\\USB#VID_0781&PID_5567#4C530001" + usb_class, dev::DBT_DEVICEREMOVECOMPLETE,
       kStickId},
      {u"\\\\?\\USB#VID_1234&PID_0001#X" + usb_class, dev::DBT_DEVICEARRIVAL,
       "<null>::USB\\VID_1234&PID_0001\\X"},
      {u"\\\\?\\HID#VID_1234&PID_0001#7&1&0" + usb_class, dev::DBT_DEVICEARRIVAL,
       "Unknown class: HID\\VID_1234&PID_0001\\7&1&0"},
      {u"\\\\?\\", dev::DBT_DEVICEARRIVAL, "Unknown device: \\\\?\\"},
      {u"\\\\?\\" + std::u16string(600, u'A'), dev::DBT_DEVICEARRIVAL,
       ("Unknown class: " + std::string(600, 'A')).substr(0, 511)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    EXPECT_EQ(describe(c.name, c.event_type), c.description);
  }
}

TEST_F(UsbNotificationsTest, TheTimeTextIsUtcWhenAskedAndLocalOtherwise) {
  // POSIX zones count the other way round, so this is UTC+11. The two texts are always eleven
  // hours apart and a mixed-up flag cannot pass.
  vexlo_test::ScopedTimeZone zone("<+11>-11");
  for (const bool utc : {true, false}) {
    SCOPED_TRACE(utc);
    const std::time_t before = std::time(nullptr);
    // Called directly, so the record is in the buffer on return and no polling is needed.
    service_->OnDeviceArrive(kStickId, utc);
    const std::time_t after = std::time(nullptr);
    const auto records = takeRecords();
    ASSERT_EQ(records.size(), 1u);
    const std::string& text = records.front()->dateText;
    // The second may change during the call, so the text of either end is accepted.
    EXPECT_TRUE(text == timeText(before, utc) || text == timeText(after, utc)) << text;
  }
}

TEST_F(UsbNotificationsTest, AMessageIsDroppedWhileTheEnginePassHoldsTheUsbMutex) {
  vexlo_test::LogCapture log;
  std::timed_mutex* usb_mutex = service_->usbMutex();
  ASSERT_NE(usb_mutex, nullptr);
  usb_mutex->lock();
  service_->OnDeviceRemove(kStickId, false);
  service_->OnDeviceArrive(kStickId, false);
  usb_mutex->unlock();
  EXPECT_TRUE(takeRecords().empty());
  // Each lost message is said, with its device.
  int dropped = 0;
  for (const auto& record : log.records()) {
    if (record.channel == "USB" && record.severity == Vexlo::log::warning &&
        record.message.find("message dropped (the USB lock was held for more than 500 ms): " +
                            kStickId) != std::string::npos) {
      ++dropped;
      EXPECT_TRUE(record.message.starts_with("USB: Device removal") ||
                  record.message.starts_with("USB: Device arrival"))
          << record.message;
    }
  }
  EXPECT_EQ(dropped, 2);
  // With the mutex free again the same call succeeds, and the count of one shows that the dropped
  // messages were not kept for later.
  service_->OnDeviceRemove(kStickId, false);
  EXPECT_EQ(takeRecords().size(), 1u);
}

}  // namespace
