// logaudit/driver.h
//
// `LogAudit::Driver` runs the log-file module: at start one watch per log directive that is not
// off, the watches' observer passes on its file-system monitor (every 5 seconds), and a polling
// thread that asks every active directive's watch to read new text while the module is active.
// Between passes the polling thread waits at most a second; a change in a folder of a watched file
// (a write, a new name) ends the wait at once, so appended text is read as it comes.
// Each text a filter kept becomes a `LogAudit::Event` (a `LogAudit::NCR::Event` for ATM journals)
// handed to the service's event callback; a refused text stays with its watch and is offered
// again, so nothing is lost while the queues are full. The stored read position of a file passes
// a text only once its event is sent (Vexlo::Event::isSent: delivered by every destination, in a
// cache file, or dropped). At stop the file lists with their read positions are kept for the next
// start of the same directives.
//
// Thread: start, stop, pause, resume and the pages' calls come from outside, one at a time (the
// module's mutex). The polling thread calls the watches and the event callback. pause and resume
// only switch a flag.
#pragma once

#include <atomic>
#include <chrono>
#include <boost/logic/tribool.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "logaudit/file_system_monitor.h"
#include "logaudit/position_store.h"
#include "oslayer/files/change_notice.h"

namespace Vexlo {
class Event;
}

namespace LogAudit {

class Configuration;
class Watch;
class WatchDirective;
class WatchFiles;
class WatchMatch;

class Driver : public Vexlo::FileSystemMonitor {
 public:
  // The service's answer for one event: false not queued, true queued, indeterminate queued and
  // a queue is now full.
  using EventCallback = std::function<boost::logic::tribool(const std::shared_ptr<Vexlo::Event>&)>;
  // What makes a web server write its buffered log lines before a pass.
  using LogFlush = std::function<void()>;

  static constexpr std::chrono::milliseconds kIdleWait{1000};
  // The longest wait after a poll the service's full queue cut short. The delivery side says when
  // a queue has room again (roomAgain), which ends the wait at once; this bound only serves queues
  // that say nothing (file destinations) and a notice that came just before the wait began.
  static constexpr std::chrono::milliseconds kFullQueueWait{10};
  // How often the delivered read positions are written to the state directory while reading.
  static constexpr std::chrono::milliseconds kSaveInterval{1000};
  // A positions file is written whole: a watch of thousands of files (a 2.5 MB file for 20,000)
  // saves less often than kSaveInterval, so that while one of them grows the agent writes about
  // this much a second, not its whole list each second. A kill repeats at most what was read since
  // the last save; a rotation is saved at once all the same.
  static constexpr std::size_t kSaveBytesPerSecond = 128 * 1024;
  // After a change wakes it, the polling thread rests this many times what its last poll spent
  // looking at files (not reading them) before it polls again, when that was kPollRestFrom or
  // more: a poll looks at every file of every watch, and a log written all the time in a folder
  // of thousands would otherwise have it poll back to back on a whole core. Looking at a few files
  // is far shorter, so a busy log among them is read as soon as it grows, however long its reads.
  static constexpr int kPollRest = 3;
  static constexpr std::chrono::milliseconds kPollRestFrom{5};
  // The wait between saves for positions files of `bytes` in all.
  static std::chrono::milliseconds saveInterval(std::size_t bytes);

  explicit Driver(std::shared_ptr<Configuration> configuration);
  // The driver must have been stopped.
  ~Driver() override;

  void setEventCallback(EventCallback callback) { event_callback_ = std::move(callback); }
  // Run once per polling pass while a web-server log directive exists and the setting asks for a
  // flush. There is no such buffer to flush here unless a hook is given.
  void setLogFlush(LogFlush flush) { log_flush_ = std::move(flush); }

  // Creates the watches and starts the monitor and the polling thread; reading waits for resume.
  // Throws std::system_error when a thread cannot be created.
  void start();
  // Ends the polling thread, closes the watches and keeps their file lists. Called on the polling
  // thread itself it throws std::system_error (resource_deadlock_would_occur).
  void stop();
  // After the service's final stop wrote the unsent events to the cache files (the driver
  // stopped): stores the read positions again, now past the text of the events the cache files
  // hold, so that the next start does not read it a second time.
  void storePositions();
  // The configuration the driver works from (the pages edit the same object).
  const std::shared_ptr<Configuration>& getConfiguration() const { return configuration_; }
  // Started: start succeeded and stop has not run. Active: events are being produced (off while
  // the module is paused, for example because no destination takes events).
  bool isStarted() const { return running_; }
  bool isActive() const { return active_; }

  // Previous active value.
  bool resume() { return active_.exchange(true); }
  bool pause() { return active_.exchange(false); }

  // The watch of one directive (also for a directive being edited, which is not read).
  void createWatch(const std::shared_ptr<WatchDirective>& directive);
  std::string getMatchingFiles(const WatchDirective& directive) const;
  std::string getWatchErrors(const WatchDirective& directive) const;
  // The same as lists: the matched file paths, and each reader error as "path: message". Empty
  // when the driver has no watch for the directive's uuid.
  std::vector<std::string> getMatchingFileList(const WatchDirective& directive) const;
  std::vector<std::string> getWatchErrorList(const WatchDirective& directive) const;
  // Turns the kept texts of `match` into events, oldest first, until the callback refuses one.
  boost::logic::tribool queueEvents(const std::shared_ptr<WatchMatch>& match);

  // True while the polling thread holds texts back because the service's queue was full.
  bool waitsForRoom() const { return waits_for_room_.load(std::memory_order_relaxed); }
  // Called by the delivery side (any thread) when a queue this module filled has room again: the
  // polling thread reads on at once. Cheap when nothing waits, so it may be called per event.
  void roomAgain();
  // The bound of the full-queue wait (kFullQueueWait); tests lengthen it to see roomAgain work.
  void setFullQueueWaitForTest(std::chrono::milliseconds wait) { full_queue_wait_ = wait; }
  // How long the watches made from now on follow a renamed file after it last grew
  // (WatchFiles::kRenamedGrace unless set).
  void setRenamedGraceForTest(std::chrono::steady_clock::duration grace) { renamed_grace_ = grace; }

 private:
  void createWatches();
  void removeWatches();
  void pollThread();
  // Writes the delivered positions of every polled watch; the caller holds polled_mutex_.
  void savePositionsLocked();
  // Has the change notice watch the folders of every polled watch (its base folder and the
  // folders of its files); the caller holds polled_mutex_.
  void watchFoldersLocked();

  std::shared_ptr<Configuration> configuration_;
  EventCallback event_callback_;
  LogFlush log_flush_;
  std::atomic<bool> running_{false};
  std::atomic<bool> active_{false};
  std::atomic<bool> iis_flush_{false};
  std::string host_address_;  // written at start, before the polling thread exists
  std::thread thread_;
  // The polling thread's wait between passes: ended by changes in the watched folders, by
  // roomAgain and by stop. Only the polling thread waits and changes the folders.
  oslayer::files::ChangeNotice notice_;
  std::atomic<bool> waits_for_room_{false};
  std::chrono::milliseconds full_queue_wait_ = kFullQueueWait;  // set before start
  std::optional<std::chrono::steady_clock::duration> renamed_grace_;  // set before start
  // Guards `polled_`: the polling thread walks it while a page may add a watch.
  mutable std::mutex polled_mutex_;
  std::map<std::string, std::shared_ptr<Watch>> polled_;      // guarded by polled_mutex_
  std::map<std::string, std::shared_ptr<Watch>> all_;         // outside calls only
  std::map<std::string, std::shared_ptr<WatchFiles>> saved_;  // outside calls only
  PositionStore store_;
  std::chrono::steady_clock::time_point last_save_;  // polling thread only
  std::uint64_t saved_changes_ = 0;                  // polling thread only
  std::chrono::steady_clock::duration last_poll_{};  // polling thread only: its last look
  bool queue_full_ = false;                          // polling thread only
};

}  // namespace LogAudit
