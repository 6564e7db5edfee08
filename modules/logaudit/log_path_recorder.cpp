/*
 * Filters offered entries down to regular files; one whose check fails is dropped without a
 * report.
 */
#include "logaudit/log_path_recorder.h"

#include <filesystem>
#include <system_error>

namespace LogAudit {

bool PathRecorder::record(const Vexlo::FileSystemEntry& entry) {
  std::error_code error;
  if (std::filesystem::is_regular_file(entry.path, error)) {
    entries_.push_back(entry);
  }
  return true;
}

}  // namespace LogAudit
