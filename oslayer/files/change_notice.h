// oslayer/files/change_notice.h
//
// The stand-in for change notifications on folders (FindFirstChangeNotification for file names,
// sizes and last writes, FindNextChangeNotification, FindCloseChangeNotification) waited for
// together with an event another thread sets (WaitForMultipleObjects), over inotify and an
// eventfd. Each watched folder is watched alone, not its subfolders. Without inotify (the watch
// limit, an old kernel) a wait only ends on its time-out or the event, so callers keep their own
// cadence as the bound.
//
// Thread: wake may be called from any thread; the rest from the one waiting thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <set>
#include <string>

namespace oslayer::files {

class ChangeNotice {
public:
  enum class Woken { Timeout, Change, Wake };

  ChangeNotice();
  ~ChangeNotice();
  ChangeNotice(const ChangeNotice&) = delete;
  ChangeNotice& operator=(const ChangeNotice&) = delete;

  // Starts watching `folder` for files written, created, deleted or renamed in it; a folder
  // already watched is left as it is. False when it cannot be watched.
  bool watchFolder(const std::filesystem::path& folder);
  // Stops watching every folder.
  void clear();
  // Ends the current wait, or the next one, at once.
  void wake();
  // Waits for a change in a watched folder (only with `changes`), a wake, or `timeout`. The
  // changes and wakes that came before the call count and are used up by it.
  Woken wait(std::chrono::milliseconds timeout, bool changes);

private:
  int inotify_ = -1;
  int event_ = -1;
  std::set<std::string> folders_;
};

}  // namespace oslayer::files
