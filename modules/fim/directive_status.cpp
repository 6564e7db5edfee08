/*
 * Works out the texts and checks that the directive lists show for one directive. scanCells asks
 * the caller's status source for a ScanInfo and turns it into the two scan cells, with
 * localTimeText converting the times. The two existence checks query the registry or the file
 * system afresh at each call, and pathStatusHtml turns their answer into a cell.
 */
#include "fim/directive_status.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <filesystem>
#include <system_error>

#include "fim/schedule.h"
#include "vexlo/foundation/log.h"
#include "vexlo/platform/win_registry.h"
#include "vexlo/settings/path_validators.h"

namespace FIM {
namespace {

namespace registry = oslayer::registry;

// An ordinary duration or time: neither "not-a-date-time" nor an infinity.
bool ordinary(const boost::posix_time::time_duration& duration) { return !duration.is_special(); }
bool ordinary(const boost::posix_time::ptime& time) { return !time.is_special(); }

}  // namespace

// Special values return first, as they are no point in time to which an offset could belong. With
// an offset of one hour, 2024-Mar-05 23:30:00 becomes "2024-Mar-06 00:30:00".
std::string localTimeText(const boost::posix_time::ptime& utc_time) {
  if (!ordinary(utc_time)) {
    return boost::posix_time::to_simple_string(utc_time);
  }
  return boost::posix_time::to_simple_string(utc_time + Vexlo::localOffset(utc_time));
}

ScanCells scanCells(const ScanDirective& directive, const ScanStatusSource* status,
                    const boost::posix_time::ptime& utc_now, const std::string& unit) {
  ScanCells cells;
  // Both the pointer and the function behind it are tested, because calling an empty std::function
  // throws.
  if (directive.getState() == Vexlo::EntityState::Active && status != nullptr && *status) {
    ScanInfo info;
    (*status)(directive.getUuid(), info);
    // An ordinary total time is the sign that there is a last scan to show; otherwise the cell
    // keeps its "-".
    if (ordinary(info.totaltime)) {
      cells.last_scan = localTimeText(info.starttime) + ", " + std::to_string(info.size) +
                        unit + ", Time: " + boost::posix_time::to_simple_string(info.totaltime);
    }
    // Running and paused are tested before the next time, so they hide any scheduled one. A scan
    // begun at 10:00:00 and viewed at 10:02:30 reads "Scanning (Time: 00:02:30)".
    if (info.status == 1) {
      cells.next_scan = "Scanning (Time: " +
                        boost::posix_time::to_simple_string(utc_now - info.running_scan_start) +
                        ")";
    } else if (info.status == 2) {
      cells.next_scan = "Paused - maximum scan limit reached";
    } else if (!ordinary(info.next_scan)) {
      cells.next_scan = "Not Scheduled";
    } else {
      cells.next_scan = "Scheduled: " + localTimeText(info.next_scan);
    }
  } else if (directive.getState() == Vexlo::EntityState::New) {
    cells.next_scan = "Restart to Activate";
  }
  return cells;
}

std::string rootKeyText(registry::KeyHandle root) {
  // The wrapper names every unknown handle after the local machine; a list must not claim a root
  // the directive does not have.
  for (const auto known :
       {registry::HKEY_CLASSES_ROOT, registry::HKEY_CURRENT_USER, registry::HKEY_LOCAL_MACHINE,
        registry::HKEY_USERS, registry::HKEY_CURRENT_CONFIG}) {
    if (root == known) {
      return Vexlo::WinRegistry::rootKeyName(root);
    }
  }
  return {};
}

bool registryKeyExists(const RegistryScanDirective& directive) {
  std::string root;
  std::string key_path;
  std::string last_name;
  Vexlo::RegistryPathValidator::splitRootKey(
      rootKeyText(directive.getRootKey()) + "\\" + directive.getBaseKey(), root, key_path,
      last_name);
  // Without this case a key directly below the root would get a leading backslash, "\SOFTWARE"
  // instead of "SOFTWARE".
  const std::string key = key_path.empty() ? last_name : key_path + "\\" + last_name;
  return Vexlo::WinRegistry(directive.getRootKey(), key).hasSubKey("");
}

bool baseDirectoryExists(const FileScanDirective& directive) {
  std::error_code failure;
  const std::filesystem::path base(directive.getBaseDirectory());
  const bool exists = std::filesystem::exists(base, failure);
  // A path that is simply absent sets no error, so it returns false below without a log entry.
  if (failure) {
    VEXLO_LOG(Vexlo::log::general(), warning)
        << "Cannot tell whether the base directory "
        << Vexlo::escapeControlCharacters(base.string()) << " of scan directive "
        << Vexlo::escapeControlCharacters(directive.getUuid()) << " exists: " << failure.message();
    return false;
  }
  return exists;
}

// The markup is fixed and carries no directive text, so the lists insert it unescaped.
std::string pathStatusHtml(bool exists, bool registry_key) {
  if (exists) {
    return "<span class='success'>OK</span>";
  }
  // The registry list has always written its warning with a blank inside the span.
  return registry_key ? "<span class='warning'> Path does not exist</span>"
                      : "<span class='warning'>Path does not exist</span>";
}

}  // namespace FIM
