// fim/directive_status.h
//
// What the console's scan directive lists show about one directive beside its settings: the last
// scan (when, how many entries, how long), the next scan or why there is none, whether the key or
// the base directory it starts from can be seen, and the name of its registry root. The list pages
// put these texts into their rows; the pages escape the scan texts, the status cells are markup
// of their own.
//
// Thread: any; nothing here keeps state. The scan status is asked through a callback the caller
// supplies (the module's driver under the module's lock, or a test's).
#pragma once

#include <boost/date_time/posix_time/ptime.hpp>
#include <functional>
#include <string>

#include "fim/scan_directive.h"
#include "fim/store.h"

namespace FIM {

// Fills the scan status of the directive with this uuid; fields it cannot fill keep the values
// given. The driver's getScanStatus, or a test's stand-in.
using ScanStatusSource = std::function<void(const std::string& uuid, ScanInfo& info)>;

// The two scan cells of a list row, unescaped.
struct ScanCells {
  std::string last_scan = "-";
  std::string next_scan = "Disabled";
};

// The scan cells of `directive`: "-" and "Disabled" unless it is active and `status` (the
// module's driver) is there, or it is new ("Restart to Activate"). `unit` follows the size of the
// last scan (" Files", " Key/Value(s)"). Times are shown in local time, the running scan's age
// from `utc_now`. Throws std::runtime_error when a time cannot be converted to local time.
ScanCells scanCells(const ScanDirective& directive, const ScanStatusSource* status,
                    const boost::posix_time::ptime& utc_now, const std::string& unit);

// A time point in the simple form ("2024-Mar-05 00:00:02", microseconds only when not zero) after
// adding the local offset in force at that time; the special values as their names.
std::string localTimeText(const boost::posix_time::ptime& utc_time);

// The name of one of the five registry roots ("HKEY_LOCAL_MACHINE", ...); empty for any other
// handle.
std::string rootKeyText(oslayer::registry::KeyHandle root);

// Whether the key a registry directive starts from (its root and base key) can be opened.
bool registryKeyExists(const RegistryScanDirective& directive);

// Whether anything exists at the base directory of a file directive. A question the file system
// cannot answer (no permission on a folder above it, a loop of links) counts as not there and is
// logged, so one unreadable path never hides the list.
bool baseDirectoryExists(const FileScanDirective& directive);

// The status cell of a registry key or a file path: "OK", or the warning that it does not exist.
std::string pathStatusHtml(bool exists, bool registry_key);

}  // namespace FIM
