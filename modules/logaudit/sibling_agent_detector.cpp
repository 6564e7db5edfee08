/*
 * Reports whether the sibling agent is set up here by asking for its registry key; the constructor
 * decides once, from the executable's file name, whether this process is the sibling, which makes
 * isInstalled answer false without touching the registry.
 */
#include "logaudit/sibling_agent_detector.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>

#include "vexlo/platform/win_registry.h"
#include "vexlo/vocabulary/settings_names.h"

namespace Vexlo {

namespace {

std::string ownExecutable() {
  std::error_code error;
  const auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : path.string();
}

// The file name after the last "/" or "\".
bool isSiblingExecutable(const std::string& path) {
  // Either separator counts, so "C:\x\lumbra.EXE" gives "lumbra.EXE", which matches.
  const auto slash = path.find_last_of("/\\");
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string sibling = SiblingAgentDetector::kSiblingExecutable;
  // Sizes go first: std::equal would otherwise read past the end of the shorter sibling name.
  return name.size() == sibling.size() &&
         std::equal(name.begin(), name.end(), sibling.begin(), [](char a, char b) {
           return std::toupper(static_cast<unsigned char>(a)) ==
                  std::toupper(static_cast<unsigned char>(b));
         });
}

}  // namespace

SiblingAgentDetector::SiblingAgentDetector() : SiblingAgentDetector(ownExecutable()) {}

SiblingAgentDetector::SiblingAgentDetector(const std::string& executable_path)
    : sibling_key_(std::make_unique<WinRegistry>(oslayer::registry::HKEY_LOCAL_MACHINE,
                                                 std::string(registry_key::kLumbra))),
      running_as_sibling_(isSiblingExecutable(executable_path)) {}

// Defined here because unique_ptr needs the complete WinRegistry, which the header only declares.
SiblingAgentDetector::~SiblingAgentDetector() = default;

bool SiblingAgentDetector::isInstalled() const {
  return !running_as_sibling_ && sibling_key_->hasSubKey("");
}

}  // namespace Vexlo
