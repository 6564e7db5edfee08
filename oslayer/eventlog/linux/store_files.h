// oslayer/eventlog/linux/store_files.h
//
// The change-notice file beside the store: writers rewrite it after every committed change, and
// watchers (in any process) wait on it with inotify instead of polling the store.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace oslayer::eventlog {

// "<store>.notify", beside the store file.
std::filesystem::path notifyFileOf(const std::filesystem::path& store_file);

// Rewrites the file (mode 0600), which wakes every watcher. Failures are ignored: watchers
// also look at the store when they start and after every read.
void touchNotifyFile(const std::filesystem::path& notify_file);

// Channel and publisher names compare in this form: Basic Latin letters lower-cased.
std::string foldName(std::string_view name);
// foldName(a) == foldName(b), without making either.
bool sameFoldedName(std::string_view a, std::string_view b);

}  // namespace oslayer::eventlog
