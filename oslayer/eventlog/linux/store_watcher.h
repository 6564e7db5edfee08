// oslayer/eventlog/linux/store_watcher.h
//
// Internal to oslayer/eventlog: one thread per process that waits (inotify) on the change-notice
// files of event-log stores (store_files.h) and, after every change by any process, runs the
// checks registered for that store. Readers that must learn of new records (change
// notifications, subscriptions) register a check that looks at the store and sets their signal.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

namespace oslayer::eventlog {

using StoreCheck = std::function<void()>;

// Runs `*check` on the watcher thread after each change of `notify_file`, for as long as the
// caller keeps `check` alive (the watcher holds it weakly). The check must not block for long:
// every store of the process shares the thread.
void watchStore(const std::filesystem::path& notify_file, const std::shared_ptr<StoreCheck>& check);

}  // namespace oslayer::eventlog
