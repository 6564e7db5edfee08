// vexloreg: edits the stand-in registry of this system ($VEXLO_ROOT/registry.db).
#include <iostream>
#include <string>
#include <vector>

#include "oslayer/registry/registry.h"
#include "oslayer/state/state_dir.h"
#include "tools/vexloreg/commands.h"

// No arguments and a help flag both print the usage text to standard output without opening the
// store, but the empty command line returns kExitUsage, so a script that lost its arguments still
// sees a failure.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "-h" || args[0] == "--help") {
    std::cout << vexloreg::usageText();
    return args.empty() ? vexloreg::kExitUsage : vexloreg::kExitOk;
  }
  oslayer::Status status = oslayer::ERROR_SUCCESS;
  // The pointer keeps the registry open until runCommand, which gets only a reference, has
  // returned.
  const auto registry = oslayer::registry::openRegistry(oslayer::state::registryFile(), status);
  if (!registry) {
    std::cerr << "vexloreg: cannot open the registry store " << oslayer::state::registryFile()
              << ": " << vexloreg::describeStatus(status) << "\n";
    return vexloreg::kExitFailed;
  }
  return vexloreg::runCommand(*registry, args, std::cout, std::cerr);
}
