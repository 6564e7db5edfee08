// logaudit/watch.h
//
// `LogAudit::Watch` is the running form of one log directive. It keeps the directive's file list
// up to date as the listener of a file-system observer (whose passes the driver's monitor runs),
// and on each poll reads what was appended to the picked files: at most 64 KiB per file and poll,
// cut into event texts by a record matcher, run through the module's filters, and handed to the
// driver's event callback. A read position only moves past text the callback took; a refused
// match is offered again, first, on the next poll of that file.
//
// Thread: poll and everything it calls run on the driver's polling thread; listener calls come from
// the monitor's thread; the two texts may be read from any thread. setup, setFilters and close
// belong to the driver's calls (never during a poll of the same watch).
#pragma once

#include <atomic>
#include <boost/logic/tribool.hpp>
#include <boost/regex_fwd.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "logaudit/file_system_entry.h"

namespace Vexlo {
class FileSystemFilter;
class FileSystemObserver;
}  // namespace Vexlo

namespace LogAudit {

class Filter;
class WatchDirective;
class WatchErrors;
class WatchFiles;
class WatchMatch;
class WatchPath;

class Watch : public Vexlo::FileSystemListener, public std::enable_shared_from_this<Watch> {
 public:
  // The driver's answer for the kept texts of a match: true all queued, false some still wait in
  // the match, indeterminate all queued and a queue is now full.
  using EventCallback = std::function<boost::logic::tribool(const std::shared_ptr<WatchMatch>&)>;

  // Largest count of bytes read from one file in one poll.
  static constexpr std::size_t kReadCap = 65536;

  Watch(std::shared_ptr<WatchFiles> files, EventCallback callback, std::size_t size_limit,
        bool past_changes);
  ~Watch() override;
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // Builds the file filter, separator and observer of `directive` and fills the file list with
  // the files it selects now (each to be read from its current end, unless the list already knew
  // it). False, after logging why, when an expression does not compile or the first pass fails.
  bool setup(std::shared_ptr<const WatchDirective> directive);
  void setFilters(std::vector<std::shared_ptr<Filter>> filters);
  // Reads every picked file once. True when some file has more to read at once.
  bool poll();
  // The time the polls spent reading files (not looking at them) since the last call.
  std::chrono::steady_clock::duration takeReadingTime() { return std::exchange(reading_, {}); }

  std::shared_ptr<Vexlo::FileSystemObserver> getObserver() const { return observer_; }
  std::shared_ptr<WatchFiles> getWatchFiles() const { return files_; }
  std::shared_ptr<const WatchDirective> getDirective() const { return directive_; }
  std::string getMatchingFilesText() const;
  std::string getErrorsText() const;
  std::vector<std::string> getMatchingFileList() const;
  std::vector<std::string> getErrorList() const;
  // Leaves the observer's listeners and drops the observer and the file list.
  void close();

  // Vexlo::FileSystemListener
  void onScanBegin(Vexlo::FileSystemObserver& observer) override;
  void onScanEnd(Vexlo::FileSystemObserver& observer) override;
  void onFileAdded(const Vexlo::FileSystemEntry& entry) override;
  void onFileRemoved(const Vexlo::FileSystemEntry& entry) override;
  void onError(const std::filesystem::path& path, const std::error_code& error) override;

 private:
  bool readFile(const std::shared_ptr<WatchPath>& file);
  // The read of readFile once the file is open; true when the file has more to read at once.
  bool readOpenFile(const std::shared_ptr<WatchPath>& file, int descriptor);
  // Reads from the file's position (moved to 0 when the file is now shorter) up to the cap into
  // `text`; returns the count of file bytes it covers. `more` is set when the cap cut the read.
  std::size_t readNewData(int descriptor, WatchPath& file, std::string& text, bool& more);
  // Drops lines of `file` that begin with "#" (unless the directive keeps them, or the file's
  // encoding is a wide one), a line that began in an earlier read included.
  void stripComments(WatchPath& file, std::string& text);
  std::shared_ptr<WatchMatch> makeMatch(const std::shared_ptr<WatchPath>& file) const;
  // A read the driver took in part: moves the file's position past the records it took.
  static void moveOverHanded(WatchPath& file, WatchMatch& match);

  std::shared_ptr<const WatchDirective> directive_;
  std::vector<std::shared_ptr<Filter>> filters_;
  std::shared_ptr<Vexlo::FileSystemFilter> file_filter_;
  std::unique_ptr<boost::regex> separator_;
  std::size_t size_limit_;
  bool past_changes_;
  std::shared_ptr<Vexlo::FileSystemObserver> observer_;
  // Feeds a log line only; the monitor thread clears it while the polling thread counts.
  std::atomic<std::size_t> change_counter_{0};
  std::shared_ptr<WatchFiles> files_;
  std::shared_ptr<WatchErrors> errors_;
  EventCallback callback_;
  // Matches the driver has not fully taken, by file; polling thread only.
  std::map<std::shared_ptr<WatchPath>, std::shared_ptr<WatchMatch>> pending_;
  std::chrono::steady_clock::duration reading_{};  // polling thread only
};

}  // namespace LogAudit
