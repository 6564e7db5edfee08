// vexloevt: writes and reads the stand-in event logs of this system ($VEXLO_ROOT/eventlog.db).
#include <iostream>
#include <string>
#include <vector>

#include "oslayer/eventlog/event_store.h"
#include "oslayer/state/state_dir.h"
#include "tools/vexloevt/commands.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "-h" || args[0] == "--help") {
    std::cout << vexloevt::usageText();
    return args.empty() ? vexloevt::kExitUsage : vexloevt::kExitOk;
  }
  oslayer::Status status = oslayer::ERROR_SUCCESS;
  const auto store = oslayer::eventlog::processEventStore(status);
  if (!store) {
    std::cerr << "vexloevt: cannot open the event-log store " << oslayer::state::eventLogFile()
              << ": " << vexloevt::describeStatus(status) << "\n";
    return vexloevt::kExitFailed;
  }
  const int exit_code = vexloevt::runCommand(*store, args, std::cout, std::cerr);
  // The store stays open for the whole process; emptying its write-ahead log before leaving keeps
  // the log from growing across many short runs.
  if (!vexloevt::onlyReads(args[0])) {
    (void)store->checkpoint();
  }
  return exit_code;
}
