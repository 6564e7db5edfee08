// Host facts of the real machine, compared with what the system's own tools say.
#include "vexlo/platform/system.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/regex.hpp>

#include "oslayer/host/host.h"
#include "oslayer/state/state_dir.h"
#include "support/child_process.h"
#include "support/net_interfaces.h"
#include "support/temp_state_root.h"

namespace {

namespace fs = std::filesystem;
using Vexlo::System;

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), ::tolower);
  return text;
}

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), ::toupper);
  return text;
}

std::string machineDomain() {
  char name[HOST_NAME_MAX + 1] = {};
  ::gethostname(name, sizeof(name) - 1);
  std::string text = name;
  return upper(text.substr(0, text.find('.')));
}

bool isExcluded(const std::string& address) {
  return address.rfind("127", 0) == 0 || address.rfind("169", 0) == 0 ||
         address.rfind("0.0.0.0", 0) == 0;
}

TEST(HostFacts, TheInstanceIsOneObject) {
  System* first = System::instance();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, System::instance());
  EXPECT_NE(dynamic_cast<Vexlo::WinSystem*>(first), nullptr);
}

TEST(HostFacts, FullHostNameIsTheCompletedHostNameInLowerCase) {
  const std::string expected = oslayer::host::fullyQualifiedComputerName(
      vexlo_test::commandOutput({"hostname"}), vexlo_test::commandOutput({"hostname", "-f"}));
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(System::instance()->getFullHostName(), lower(expected));
  EXPECT_EQ(Vexlo::getFullHostName(), lower(expected));
}

TEST(HostFacts, MacAddressesAreTheEthernetTypeInterfacesOfSysfs) {
  std::vector<std::string> expected;
  for (const auto& interface : vexlo_test::sysNetInterfaces()) {
    if (interface.type == 1) {  // ARPHRD_ETHER: wired, wireless and virtual Ethernet
      std::string text = upper(interface.address);
      std::replace(text.begin(), text.end(), ':', '-');
      expected.push_back(text);
    }
  }
  if (expected.empty()) {
    EXPECT_THROW(System::instance()->getMacAddresses(), std::runtime_error);
  } else {
    EXPECT_EQ(System::instance()->getMacAddresses(), expected);
  }
}

TEST(HostFacts, AdaptersHoldTheReportableAddressesOfEthernetInterfaces) {
  const auto by_index = vexlo_test::ipv4AddressesByIndex();
  const boost::regex guid(R"(\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\})");
  // What the adapter list must hold, in interface order.
  std::vector<std::vector<std::string>> expected;
  for (const auto& interface : vexlo_test::sysNetInterfaces()) {
    const auto found = by_index.find(interface.index);
    if (interface.type != 1 || found == by_index.end()) {
      continue;
    }
    std::vector<std::string> kept;
    for (const auto& address : found->second.addresses) {
      if (!isExcluded(address)) {
        kept.push_back(address);
      }
    }
    if (!kept.empty()) {
      expected.push_back(kept);
    }
  }
  const auto adapters = System::instance()->getNetworkAdapters(true);
  std::vector<std::vector<std::string>> got;
  std::vector<std::string> flat;
  for (const auto& adapter : adapters) {
    EXPECT_TRUE(boost::regex_match(adapter.name, guid)) << adapter.name;
    EXPECT_FALSE(adapter.description.empty());
    EXPECT_FALSE(boost::logic::indeterminate(adapter.dhcpEnabled));
    got.emplace_back();
    for (const auto& address : adapter.addresses) {
      got.back().push_back(address.to_string());
      flat.push_back(address.to_string());
    }
  }
  EXPECT_EQ(got, expected);

  std::vector<std::string> listed;
  for (const auto& address : System::instance()->getIpAddresses(true)) {
    listed.push_back(address.to_string());
  }
  EXPECT_EQ(listed, flat);
  EXPECT_EQ(System::instance()->hasIpAddress(), !flat.empty());
  EXPECT_EQ(System::instance()->getFirstIpAddress(), flat.empty() ? "" : flat.front());
  EXPECT_EQ(System::instance()->getFirstIpAdapterName(), adapters.empty() ? "" : adapters[0].name);
}

TEST(HostFacts, ProcessUserIsTheMachineAndTheAccount) {
  EXPECT_EQ(System::instance()->getProcessUser(),
            machineDomain() + "\\" + vexlo_test::commandOutput({"id", "-un"}));
}

TEST(HostFacts, DirectoriesAreFoldersOfTheStateDirectory) {
  vexlo_test::TempStateRoot state;
  EXPECT_EQ(System::instance()->getModuleDirectory(), state.path() / "program");
  EXPECT_EQ(System::instance()->getAppDataPath(), state.path() / "appdata");
}

TEST(HostFacts, OsNameNamesTheDistributionAndKernel) {
  vexlo_test::TempStateRoot state;
  const std::string line = System::instance()->getOsName();
  const std::string machine = vexlo_test::commandOutput({"uname", "-m"});
  const std::string suffix = machine == "x86_64" ? ", 64-bit" : "";
  const std::string ending = " (build " + vexlo_test::commandOutput({"uname", "-r"}) + ")" + suffix;
  ASSERT_GE(line.size(), ending.size()) << line;
  EXPECT_EQ(line.substr(line.size() - ending.size()), ending) << line;
  if (fs::exists("/etc/os-release")) {
    EXPECT_NE(line.find(" : "), std::string::npos) << line;
  }
}

TEST(HostFacts, TheServerFlagIsAHostSetting) {
  vexlo_test::TempStateRoot state;
  EXPECT_FALSE(System::instance()->isServer());
  std::ofstream(oslayer::state::hostSettingsFile()) << "server = 1\n";
  EXPECT_TRUE(System::instance()->isServer());
}

TEST(HostFacts, FileInfoOfATemporaryFile) {
  vexlo_test::TempDir dir;
  const fs::path path = dir.path() / "fichier-\xC3\xA9t\xC3\xA9.txt";  // a non-ASCII name
  std::ofstream(path) << "twelve bytes";
  const timespec times[2] = {{1600000000, 0}, {1700000000, 0}};  // access, write
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  struct stat expected {};
  ASSERT_EQ(::stat(path.c_str(), &expected), 0);

  Vexlo::FileInfo info;
  ASSERT_TRUE(System::instance()->getFileInfo(u"" + path.u16string(), info));
  EXPECT_EQ(info.fileIndex, expected.st_ino);
  EXPECT_EQ(info.volumeSerial, static_cast<std::uint32_t>(expected.st_dev));
  EXPECT_EQ(info.size, 12u);
  EXPECT_EQ(info.lastAccessTime, 1600000000);
  EXPECT_EQ(info.lastWriteTime, 1700000000);
  EXPECT_LE(info.creationTime, expected.st_ctim.tv_sec);
  EXPECT_GT(info.creationTime, 0);
  EXPECT_EQ(info.attributes, 0x80u);
  const passwd* owner = ::getpwuid(expected.st_uid);
  ASSERT_NE(owner, nullptr);
  EXPECT_EQ(info.owner, machineDomain() + "\\" + owner->pw_name);

  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  ASSERT_TRUE(System::instance()->getFileInfo(path.u16string(), info));
  EXPECT_EQ(info.attributes, 0x1u);
}

TEST(HostFacts, FileInfoOfADirectoryOrAMissingFileIsFalse) {
  vexlo_test::TempDir dir;
  Vexlo::FileInfo info;
  info.size = 7;
  info.owner = "kept";
  EXPECT_FALSE(System::instance()->getFileInfo(dir.path().u16string(), info));
  EXPECT_FALSE(System::instance()->getFileInfo((dir.path() / "missing").u16string(), info));
  EXPECT_EQ(info.size, 7u);
  EXPECT_EQ(info.owner, "kept");
}

TEST(HostFacts, IsProcessRunningFindsASpawnedSleep) {
  // A name of its own, so no other sleep on the machine can answer; started through a link, the
  // process is the real sleep program.
  vexlo_test::TempDir dir;
  const std::string name = "vexlo-sleep-" + std::to_string(::getpid());
  fs::create_symlink(fs::exists("/usr/bin/sleep") ? "/usr/bin/sleep" : "/bin/sleep",
                     dir.path() / name);
  EXPECT_EQ(System::instance()->isProcessRunning(name), 0u);
  vexlo_test::ChildProcess child({(dir.path() / name).string(), "300"});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::uint32_t found = 0;
  while (found == 0 && std::chrono::steady_clock::now() < deadline) {
    found = System::instance()->isProcessRunning(upper(name));
    if (found == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  EXPECT_EQ(found, static_cast<std::uint32_t>(child.pid()));
}

TEST(HostFacts, SystemErrorTextGivesTheMessageOrNothing) {
  EXPECT_EQ(Vexlo::systemErrorText(0), "The operation completed successfully.\r\n");
  EXPECT_EQ(Vexlo::systemErrorText(5), "Access is denied.\r\n");
  EXPECT_EQ(Vexlo::systemErrorText(259), "No more data is available.\r\n");
  EXPECT_EQ(Vexlo::systemErrorText(4), "");
  EXPECT_EQ(Vexlo::systemErrorText(0x80090016u), "Keyset does not exist\r\n");
  EXPECT_EQ(Vexlo::systemErrorText(0x8009FFFFu), "");
}

}  // namespace
