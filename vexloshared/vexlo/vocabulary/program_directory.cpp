// vexlo/vocabulary/program_directory.cpp
//
// The defaults that follow the agent's program directory and the state directory.
#include "vexlo/vocabulary/program.h"

#include "oslayer/state/state_dir.h"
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

// Unsent events are kept with the rest of the agent's state, in its cache folder.
const std::string& cachePath() {
  static const std::string directory = oslayer::state::cacheDir().string();
  return directory;
}

}  // namespace Vexlo::defaults
