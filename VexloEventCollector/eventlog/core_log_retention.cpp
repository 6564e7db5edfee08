// Log retention: the engines keep the logs they serve overwriting their oldest
// records (unless Config/LeaveRetention says to leave that alone) and size them
// from the settings.
#include <memory>

#include "VexloEventCollector/configuration/windows_agent_configuration.h"
#include "VexloEventCollector/eventlog/core.h"
#include "VexloEventCollector/eventlog/detail/core_logging.h"
#include "VexloEventCollector/eventlog/detail/open_key.h"
#include "oslayer/registry/registry.h"
#include "vexlo/foundation/common.h"
#include "vexlo/platform/win_registry.h"
#include "vexlo/settings/settings_exception.h"
#include "vexlo/vocabulary/event_log.h"
#include "vexlo/vocabulary/settings_names.h"

namespace {

// Both paths end in a backslash because the log's name is appended to them as it stands.
constexpr const char *kEventLogKey =
    "SYSTEM\\CurrentControlSet\\Services\\EventLog\\";
constexpr const char *kChannelKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WINEVT\\Channels\\";
constexpr const char *kRetention = "Retention";
constexpr const char *kMaxSize = "MaxSize";

using core_registry::OpenKey;

} // namespace

// The result says whether the log has a registry key under one of the two paths: 1 when a key
// opened, 0 when neither did. A failed read or write of the value is logged and still gives 1. A
// nonzero leave_retention keeps the value as it is.
std::int32_t Core::checkEventLogKey(const std::u16string &name,
                                    std::int32_t leave_retention) {
  const std::string log = Vexlo::toNarrowString(name);
  std::unique_ptr<OpenKey> key = std::make_unique<OpenKey>(kEventLogKey + log);
  if (!key->isOpen()) {
    VEXLO_LOG(core_log::main(), trace)
        << "Cannot determine if log " << Vexlo::escapeControlCharacters(log)
        << " exists - checking Microsoft-Windows subscriptions";
    // A log without a key under the first path can still be registered as a channel, so that path
    // is tried before the log is given up.
    key = std::make_unique<OpenKey>(kChannelKey + log);
    if (!key->isOpen()) {
      VEXLO_LOG(core_log::main(), trace)
          << "Cannot determine if log " << Vexlo::escapeControlCharacters(log)
          << " exists - openkey failed";
      return 0;
    }
  }
  // Zero is the value that lets a log overwrite its oldest records, so with zero here there is
  // nothing to write below.
  std::uint32_t retention = 0;
  if (!key->readDword(kRetention, retention)) {
    VEXLO_LOG(core_log::main(), debug)
        << "Cannot check log retention settings - queryvalueex failed for log: "
        << Vexlo::escapeControlCharacters(log) << ":the value is not a DWORD";
  }
  VEXLO_LOG(core_log::main(), trace)
      << "Log retention settings are set to " << retention << "  for log "
      << Vexlo::escapeControlCharacters(log);
  if (leave_retention == 0 && retention != 0 &&
      !key->writeDword(kRetention, 0)) {
    VEXLO_LOG(core_log::main(), error)
        << "Cannot set log retention settings - regsetvalueex failed for log "
        << Vexlo::escapeControlCharacters(log)
        << ":the registry refused the value";
  }
  return 1;
}

// Unlike checkEventLogKey this looks under the EventLog path alone. A log whose key does not open,
// or whose value cannot be written, is logged and passed over, so the remaining logs still get
// their size.
void Core::setLogSizes() {
  std::uint32_t size_set = 0;
  std::uint32_t megabytes = 0;
  try {
    const std::string network(Vexlo::section::kNetwork);
    size_set = settings_.getIntLocked(
        network, std::string(Vexlo::event_log_key::kCacheSizeSet));
    megabytes = settings_.getIntLocked(
        network, std::string(Vexlo::event_log_key::kCacheSizeEventLog));
  } catch (const Vexlo::SettingsException &) {
    return;
  }
  // A zero in either setting means the sizes of the logs are left as they are.
  if (size_set == 0 || megabytes == 0) {
    return;
  }
  // The extra 64 bytes are the log file's header. The schema holds the size to
  // 1024 MB; a value past what the DWORD can hold is refused rather than
  // wrapped.
  const std::uint64_t wanted = std::uint64_t{megabytes} * 1048576u + 64u;
  // 4095 MB gives 4293918784 and still fits; 4096 MB gives 4294967360, past the limit of
  // 4294967295. The sum is made in 64 bits so that this test sees the true value.
  if (wanted > 0xFFFFFFFFu) {
    VEXLO_LOG(core_log::main(), error) << "Cannot set log sizes: " << megabytes
                                       << " MB is more than a log can hold";
    return;
  }
  const auto size = static_cast<std::uint32_t>(wanted);
  for (const std::u16string &name : log_names_) {
    const std::string log = Vexlo::toNarrowString(name);
    OpenKey key(kEventLogKey + log);
    if (!key.isOpen()) {
      VEXLO_LOG(core_log::main(), debug)
          << "Cannot determine if log " << Vexlo::escapeControlCharacters(log)
          << " exists - openkey failed";
      continue;
    }
    // The wanted size is at least 1048640 here (1 MB and the header), so a current size of 0
    // differs from it and leads to a write.
    std::uint32_t current = 0;
    if (!key.readDword(kMaxSize, current)) {
      VEXLO_LOG(core_log::main(), debug)
          << "Cannot check log size settings - queryvalueex failed for log "
          << Vexlo::escapeControlCharacters(log);
    }
    VEXLO_LOG(core_log::main(), debug)
        << "Log size settings are set to " << current << "for log "
        << Vexlo::escapeControlCharacters(log);
    if (current != size && !key.writeDword(kMaxSize, size)) {
      VEXLO_LOG(core_log::main(), debug)
          << "Cannot set log retention settings - regsetvalueex failed for log"
          << Vexlo::escapeControlCharacters(log);
    }
  }
}
