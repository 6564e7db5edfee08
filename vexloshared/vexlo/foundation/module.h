// vexlo/foundation/module.h
//
// The monitoring modules as the agent service drives them. A module (`Module<Driver>`) wraps one
// driver (the log-file driver, the file or registry integrity driver) behind four operations held
// as function objects, so the service starts, stops, pauses and resumes every module alike and a
// module added later plugs in without a change to the service. The service keeps its modules in a
// registry ordered by name and works on them as a group.
//
// Thread: the group operations run on the service thread (load, unload) and the delivery thread
// (pause, resume); each module's mutex keeps them from interleaving on one module. There is no
// lock across modules.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace Vexlo {

class Loadable {
public:
  using Operation = std::function<void()>;
  // Module name to module; iteration (and so every group operation) runs in byte-wise name order.
  using Registry = std::map<std::string, std::shared_ptr<Loadable>>;

  Loadable() = default;
  virtual ~Loadable() = default;
  Loadable(const Loadable&) = delete;
  Loadable& operator=(const Loadable&) = delete;

  // Starts every module that is not loaded and logs "Module '<name>' has been loaded". A module
  // whose start throws is logged at ERROR with its name and stays unloaded; the modules after it
  // are still started, so one broken module never keeps the others or the service down.
  static void loadAll(Registry& modules);
  // Pauses, then stops every loaded module. A module whose pause or stop throws is logged and
  // stays loaded; the others are still stopped.
  static void unloadAll(Registry& modules);
  // Pause or resume every loaded module; unloaded ones are skipped. Failures are logged per module.
  static void pauseAll(Registry& modules);
  static void resumeAll(Registry& modules);

  bool isLoaded();

  // Empty until the module binds them; an empty operation does nothing.
  Operation start;
  Operation stop;
  Operation resume;
  Operation pause;

protected:
  std::mutex mutex_;
  bool loaded_ = false;  // guarded by mutex_
};

// A module over its driver. `Driver` offers start, stop (joins its threads), resume and pause.
template <class Driver>
class Module : public Loadable {
public:
  explicit Module(std::shared_ptr<Driver> driver) : driver_(std::move(driver)) {
    Driver* target = driver_.get();
    start = [target] { target->start(); };
    stop = [target] { target->stop(); };
    resume = [target] { target->resume(); };
    pause = [target] { target->pause(); };
  }
  ~Module() override {
    // The operations point into the driver; drop them before it goes.
    start = stop = resume = pause = nullptr;
    driver_.reset();
  }

  const std::shared_ptr<Driver>& driver() const { return driver_; }

  // Runs `use` with the driver under the module's lock, or with null while the module is not
  // loaded (a driver that is stopped, or not yet started, counts as absent). Callers hold a
  // configuration's lock, which a module's start and stop take inside this one: so this lock is
  // only tried, and a module that is being started or stopped right now also counts as absent.
  template <class Use>
  decltype(auto) withDriver(Use&& use) {
    std::unique_lock lock(mutex_, std::try_to_lock);
    return use(lock.owns_lock() && loaded_ ? driver_.get() : static_cast<Driver*>(nullptr));
  }

private:
  std::shared_ptr<Driver> driver_;
};

}  // namespace Vexlo
