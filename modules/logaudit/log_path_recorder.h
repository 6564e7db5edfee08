// logaudit/log_path_recorder.h
//
// The recorder with which a log watch collects its initial file list: every regular file of a
// recorder pass, in walk order.
#pragma once

#include <vector>

#include "logaudit/file_system_entry.h"

namespace LogAudit {

class PathRecorder : public Vexlo::PathRecorder {
public:
  // Keeps the entry when it is a regular file (symbolic links followed); never stops the pass.
  bool record(const Vexlo::FileSystemEntry& entry) override;

  const std::vector<Vexlo::FileSystemEntry>& entries() const { return entries_; }

private:
  std::vector<Vexlo::FileSystemEntry> entries_;
};

}  // namespace LogAudit
