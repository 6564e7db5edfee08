// fim/command.h
//
// Command is a job a scheduler starts at the times its schedule gives: the
// scheduler asks canStartScan first and calls start only when it agrees; cancel
// ends whatever the job is doing when the scheduler stops. Commands due at the
// same time start in ascending priority.
//
// Thread: the scheduler's thread calls canStartScan and start; cancel comes
// from the thread that stops the scheduler.
#pragma once

#include <memory>

namespace Vexlo {

class Command {
public:
  Command() = default;
  virtual ~Command() = default;
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // Returns at once; the job runs elsewhere. Throws when it cannot be started.
  virtual void start() = 0;
  virtual void cancel() = 0;
  virtual bool canStartScan() = 0;

  int priority = 2;
};

using CommandPtr = std::shared_ptr<Command>;

}  // namespace Vexlo
