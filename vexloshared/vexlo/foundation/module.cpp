/*
 * Drives a group of modules through start, pause, resume and stop, one after another in registry
 * order. Each group call locks a module, checks its loaded flag, and runs the operation through
 * one guard that turns an exception into a log line and a false result. Only loading and unloading
 * change the flag, and only on success.
 */
#include "vexlo/foundation/module.h"

#include <exception>

#include "vexlo/foundation/log.h"

namespace Vexlo {
namespace {

// Runs `operation` of one module, logging what it throws with the module's name. True when it
// completed.
bool runGuarded(const std::string& name, const char* what, const Loadable::Operation& operation) {
  try {
    // An unbound operation counts as completed, so a module without a start still becomes loaded.
    if (operation) {
      operation();
    }
    return true;
  } catch (const std::exception& error) {
    VEXLO_LOG(log::general(), error)
        << "Module '" << name << "' failed to " << what << ": " << error.what();
  } catch (...) {
    VEXLO_LOG(log::general(), error) << "Module '" << name << "' failed to " << what;
  }
  return false;
}

}  // namespace

void Loadable::loadAll(Registry& modules) {
  for (auto& [name, module] : modules) {
    std::lock_guard lock(module->mutex_);
    if (module->loaded_) {
      continue;
    }
    if (runGuarded(name, "start", module->start)) {
      module->loaded_ = true;
      VEXLO_LOG(log::general(), info) << "Module '" << name << "' has been loaded";
    }
  }
}

void Loadable::unloadAll(Registry& modules) {
  for (auto& [name, module] : modules) {
    std::lock_guard lock(module->mutex_);
    if (!module->loaded_) {
      continue;
    }
    // A failed pause skips stop. If only stop fails, the next unload runs pause again first.
    if (runGuarded(name, "pause", module->pause) && runGuarded(name, "stop", module->stop)) {
      module->loaded_ = false;
    }
  }
}

void Loadable::pauseAll(Registry& modules) {
  for (auto& [name, module] : modules) {
    std::lock_guard lock(module->mutex_);
    if (module->loaded_) {
      runGuarded(name, "pause", module->pause);
    }
  }
}

void Loadable::resumeAll(Registry& modules) {
  for (auto& [name, module] : modules) {
    std::lock_guard lock(module->mutex_);
    if (module->loaded_) {
      runGuarded(name, "resume", module->resume);
    }
  }
}

bool Loadable::isLoaded() {
  std::lock_guard lock(mutex_);
  return loaded_;
}

}  // namespace Vexlo
