#include "oslayer/eventlog/linux/store_watcher.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace oslayer::eventlog {
namespace {

constexpr std::string_view kNotifySuffix = ".notify";

class Watcher {
public:
  static Watcher& instance() {
    static auto* watcher = new Watcher;  // never destroyed: its thread runs until exit
    return *watcher;
  }

  void add(const std::filesystem::path& notify_file, const std::shared_ptr<StoreCheck>& check) {
    {
      std::lock_guard lock(mutex_);
      std::erase_if(checks_, [](const auto& weak) { return weak.expired(); });
      checks_.push_back(check);
      const std::string dir = notify_file.parent_path().string();
      // Watch the folder, not the file: the file may not exist yet, and writers replace it. A
      // folder whose watch could not be added (the watch limit) is tried again by the next caller.
      if (inotify_fd_ >= 0 && !watched_.contains(dir) &&
          inotify_add_watch(inotify_fd_, dir.c_str(),
                            IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO | IN_ATTRIB) >= 0) {
        watched_.insert(dir);
      }
    }
    std::call_once(started_, [this] { std::thread([this] { run(); }).detach(); });
  }

private:
  Watcher() : inotify_fd_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {}

  void run() {
    if (inotify_fd_ < 0) {
      return;  // no notices: readers still see records on their next read
    }
    alignas(inotify_event) char buffer[4096];
    while (true) {
      pollfd fd{inotify_fd_, POLLIN, 0};
      if (::poll(&fd, 1, -1) < 0) {
        continue;
      }
      bool changed = false;
      while (true) {
        const ssize_t length = ::read(inotify_fd_, buffer, sizeof(buffer));
        if (length <= 0) {
          break;
        }
        for (ssize_t offset = 0; offset < length;) {
          const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
          if ((event->mask & IN_Q_OVERFLOW) != 0 ||
              (event->len > 0 && std::string_view(event->name).ends_with(kNotifySuffix))) {
            changed = true;
          }
          offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
      }
      if (changed) {
        runChecks();
      }
    }
  }

  void runChecks() {
    std::vector<std::shared_ptr<StoreCheck>> live;
    {
      std::lock_guard lock(mutex_);
      for (const auto& weak : checks_) {
        if (auto check = weak.lock()) {
          live.push_back(std::move(check));
        }
      }
    }
    for (const auto& check : live) {
      (*check)();
    }
  }

  const int inotify_fd_;
  std::once_flag started_;
  std::mutex mutex_;
  std::vector<std::weak_ptr<StoreCheck>> checks_;  // guarded by mutex_
  std::set<std::string> watched_;                  // guarded by mutex_
};

}  // namespace

void watchStore(const std::filesystem::path& notify_file,
                const std::shared_ptr<StoreCheck>& check) {
  Watcher::instance().add(notify_file, check);
}

}  // namespace oslayer::eventlog
