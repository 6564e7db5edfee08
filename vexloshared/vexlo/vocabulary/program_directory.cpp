// vexlo/vocabulary/program_directory.cpp
//
// The defaults that follow the agent's program directory.
#include "vexlo/vocabulary/program.h"

#include "vexlo/platform/system.h"

namespace Vexlo::defaults {
namespace {

// Paths are POSIX byte strings here, so the directory needs no code-page conversion.
const std::string& programDirectory() {
  static const std::string directory = System::instance()->getModuleDirectory().string();
  return directory;
}

}  // namespace

const std::string& heartBeatOutputPath() { return programDirectory(); }

const std::string& cachePath() { return programDirectory(); }

}  // namespace Vexlo::defaults
