// vexlo/platform/windows_version.h
//
// The probe that chooses between the code paths for old and current Windows systems.
#pragma once

namespace Vexlo {

// True for the NT family with a major version above 4 (always, on this system's reported 10.0);
// false for the 9x family and when the version record cannot be allocated.
bool isWindowsNT5OrLater();
// True for the NT family with a major version above 5: the systems with event-log channels. The
// stand-in reports 10.0 unless told otherwise (oslayer/version).
bool isWindowsNT6OrLater();

}  // namespace Vexlo
