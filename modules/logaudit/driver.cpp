#include "logaudit/driver.h"

#include <boost/thread/lock_guard.hpp>

#include <algorithm>
#include <system_error>

#include "logaudit/configuration.h"
#include "logaudit/file_system_observer.h"
#include "logaudit/filter.h"
#include "logaudit/log_event.h"
#include "logaudit/watch.h"
#include "logaudit/watch_directive.h"
#include "logaudit/watch_files.h"
#include "logaudit/watch_match.h"
#include "oslayer/state/state_dir.h"
#include "vexlo/events/wake_batch.h"
#include "vexlo/foundation/log.h"

namespace LogAudit {

namespace {

constexpr std::int32_t kIisLogType = 5;
constexpr std::int32_t kJournalLogType = 14;
// The agent's event size limit, for a configuration that has not been loaded from the settings
// (no limit there would make every character an event).
constexpr std::size_t kDefaultSizeLimit = 16384;

}  // namespace

Driver::Driver(std::shared_ptr<Configuration> configuration)
    : configuration_(std::move(configuration)), store_(oslayer::state::logPositionsDir()) {}

Driver::~Driver() { removeWatches(); }

void Driver::start() {
  {
    boost::lock_guard<Configuration> guard(*configuration_);
    host_address_ = configuration_->getHostAddress();
    createWatches();
  }
  Vexlo::FileSystemMonitor::start();
  // Folders of an earlier run's watches would only wake the thread for nothing.
  notice_.clear();
  running_ = true;
  thread_ = std::thread([this] { pollThread(); });
}

void Driver::createWatches() {
  for (const auto& directive : configuration_->getWatchDirectives()) {
    if (directive->getState() == Vexlo::EntityState::Off) {
      continue;
    }
    if (directive->getLogType().first == kIisLogType && configuration_->isIisLogFlush()) {
      iis_flush_ = true;
    }
    createWatch(directive);
  }
  saved_.clear();
}

void Driver::createWatch(const std::shared_ptr<WatchDirective>& directive) {
  const std::string& uuid = directive->getUuid();
  const bool polled = directive->getState() == Vexlo::EntityState::Active;
  std::shared_ptr<Watch> old_polled;
  {
    std::lock_guard lock(polled_mutex_);
    if (const auto found = polled_.find(uuid); found != polled_.end()) {
      old_polled = found->second;
    }
  }
  // The file list, and with it every read position and carried tail: the one kept at the last
  // stop, or the running watch's when an active directive's watch is replaced.
  std::shared_ptr<WatchFiles> files;
  bool fresh = false;
  if (const auto saved = saved_.find(uuid); saved != saved_.end()) {
    files = saved->second;
  } else if (polled && old_polled) {
    files = old_polled->getWatchFiles();
  } else {
    files = std::make_shared<WatchFiles>();
    fresh = true;
  }
  files->setDirective(directive);
  if (renamed_grace_) {
    files->setRenamedGraceForTest(*renamed_grace_);
  }
  auto watch = std::make_shared<Watch>(
      files, [this](const std::shared_ptr<WatchMatch>& match) { return queueEvents(match); },
      configuration_->getSizeLimit() > 0 ? static_cast<std::size_t>(configuration_->getSizeLimit())
                                         : kDefaultSizeLimit,
      configuration_->isFileCheckPast());
  if (!watch->setup(directive)) {
    VEXLO_LOG(Vexlo::log::general(), error) << "Failed to create watch";
    return;
  }
  if (fresh && polled) {
    // The first watch of this directive in this process: continue where the last run of the
    // agent stopped, if it kept positions for it.
    if (const auto stored = store_.load(uuid)) {
      PositionStore::restore(*stored, *files);
    }
  }
  watch->setFilters(configuration_->getFilters());
  addObserver(watch->getObserver());

  const auto old = all_.find(uuid);
  const bool replace_polled = polled && old_polled;
  if (old != all_.end() && (replace_polled || old->second != old_polled)) {
    // The older watch would otherwise keep its observer running beside the new one.
    removeObserver(old->second->getObserver());
  }
  {
    std::lock_guard lock(polled_mutex_);
    if (old != all_.end() && old->second != old_polled) {
      old->second->close();
    }
    if (replace_polled) {
      removeObserver(old_polled->getObserver());
      old_polled->close();
    }
    if (polled) {
      polled_[uuid] = watch;
    }
  }
  all_[uuid] = watch;
}

std::string Driver::getMatchingFiles(const WatchDirective& directive) const {
  const auto found = all_.find(directive.getUuid());
  return found == all_.end() ? std::string() : found->second->getMatchingFilesText();
}

std::string Driver::getWatchErrors(const WatchDirective& directive) const {
  const auto found = all_.find(directive.getUuid());
  return found == all_.end() ? std::string() : found->second->getErrorsText();
}

std::vector<std::string> Driver::getMatchingFileList(const WatchDirective& directive) const {
  const auto found = all_.find(directive.getUuid());
  return found == all_.end() ? std::vector<std::string>() : found->second->getMatchingFileList();
}

std::vector<std::string> Driver::getWatchErrorList(const WatchDirective& directive) const {
  const auto found = all_.find(directive.getUuid());
  return found == all_.end() ? std::vector<std::string>() : found->second->getErrorList();
}

boost::logic::tribool Driver::queueEvents(const std::shared_ptr<WatchMatch>& match) {
  if (!match || !event_callback_) {
    // Nothing can take the texts yet: they wait in the match.
    return false;
  }
  const auto& file = match->getWatchPath();
  const std::string path = file ? file->path().string() : std::string();
  const WatchDirective::Pair log_type =
      match->getDirective() ? match->getDirective()->getLogType() : WatchDirective::Pair{0, ""};
  // Delivery hears of the lines of one read once, when they are all queued; nothing here waits
  // for room (a refusal returns, and the poll thread waits after the scope has closed).
  Vexlo::WakeBatch wakes;
  while (const KeptText* kept = match->frontKept()) {
    // The text moves into its event; a refused event gives a copy back, since whoever refused it
    // may still hold it.
    std::string& text = match->textAt(kept->first);
    const auto& criticalities = kept->second->getCriticalities();
    std::shared_ptr<Event> event;
    if (log_type.first == kJournalLogType) {
      event = std::make_shared<NCR::Event>(path, std::move(text), criticalities, host_address_);
    } else {
      event = std::make_shared<Event>(WatchDirective::logTypeName(log_type), path, std::move(text),
                                      criticalities, host_address_);
    }
    const boost::logic::tribool taken = event_callback_(event);
    if (!taken) {
      text = event->getText();
      queue_full_ = true;
      waits_for_room_ = true;
      return false;
    }
    if (file) {
      // The file's position and tail still stand before this match's text.
      file->addUnsent(event);
    }
    match->popKept();
    if (boost::logic::indeterminate(taken)) {
      queue_full_ = true;
      waits_for_room_ = true;
      return match->hasKept() ? boost::logic::tribool(false) : boost::logic::indeterminate;
    }
  }
  return true;
}

void Driver::roomAgain() {
  if (waits_for_room_.exchange(false)) {
    notice_.wake();
  }
}

std::chrono::milliseconds Driver::saveInterval(std::size_t bytes) {
  return std::max(kSaveInterval,
                  std::chrono::milliseconds(static_cast<std::int64_t>(bytes * 1000 /
                                                                      kSaveBytesPerSecond)));
}

void Driver::pollThread() {
  while (running_) {
    const auto began = std::chrono::steady_clock::now();
    bool again = false;
    queue_full_ = false;
    waits_for_room_ = false;
    const bool active = active_;
    last_poll_ = {};
    if (active) {
      if (iis_flush_ && log_flush_) {
        log_flush_();
      }
      std::lock_guard lock(polled_mutex_);
      std::chrono::steady_clock::duration reading{};
      for (const auto& [uuid, watch] : polled_) {
        if (watch->poll()) {
          again = true;
        }
        reading += watch->takeReadingTime();
      }
      const auto now = std::chrono::steady_clock::now();
      // The looking at files, not the reading of a busy one nor the save's disk.
      last_poll_ = now - began - reading;
      // A rotation is saved at once: positions saved before it would not find the files after it.
      std::uint64_t changes = 0;
      for (const auto& [uuid, watch] : polled_) {
        if (const auto files = watch->getWatchFiles()) {
          changes += files->changes();
        }
      }
      if (now - last_save_ >= saveInterval(store_.writtenBytes()) || changes != saved_changes_) {
        savePositionsLocked();
        last_save_ = now;
        saved_changes_ = changes;
      }
      if (!again && !queue_full_) {
        watchFoldersLocked();
      }
    } else {
      // The rotator goes on while nothing is read: what it renames and then deletes is read
      // through the descriptors held here once the reading resumes.
      std::lock_guard lock(polled_mutex_);
      for (const auto& [uuid, watch] : polled_) {
        if (const auto files = watch->getWatchFiles()) {
          files->holdOpen();
        }
      }
    }
    if (!again && running_) {
      if (queue_full_) {
        // More text would only be refused: wait for room, not for changes.
        notice_.wait(full_queue_wait_, false);
      } else {
        // The second is the bound: a change the notice cannot see (a folder it could not watch)
        // is read on the next pass all the same.
        const auto woken = notice_.wait(kIdleWait, active);
        if (woken == oslayer::files::ChangeNotice::Woken::Change && last_poll_ >= kPollRestFrom &&
            running_) {
          // A stop still ends the rest at once.
          notice_.wait(
              std::chrono::duration_cast<std::chrono::milliseconds>(last_poll_ * kPollRest), false);
        }
      }
    }
  }
}

void Driver::watchFoldersLocked() {
  for (const auto& [uuid, watch] : polled_) {
    if (const auto directive = watch->getDirective()) {
      notice_.watchFolder(directive->getBaseDirectory());
    }
    if (const auto files = watch->getWatchFiles()) {
      for (const auto& folder : files->folders()) {
        notice_.watchFolder(folder);
      }
    }
  }
}

void Driver::savePositionsLocked() {
  for (const auto& [uuid, watch] : polled_) {
    if (const auto files = watch->getWatchFiles()) {
      store_.save(uuid, *files);
    }
  }
}

void Driver::stop() {
  running_ = false;
  notice_.wake();
  Vexlo::FileSystemMonitor::stop();
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    }
    thread_.join();
  }
  removeWatches();
}

void Driver::storePositions() {
  for (const auto& [uuid, files] : saved_) {
    if (files) {
      store_.save(uuid, *files);
    }
  }
}

void Driver::removeWatches() {
  // The configuration's mutex first, then the polled map's, as in start and createWatch.
  boost::lock_guard<Configuration> guard(*configuration_);
  std::lock_guard lock(polled_mutex_);
  for (const auto* watches : {&all_, &polled_}) {
    for (const auto& [uuid, watch] : *watches) {
      if (const auto observer = watch->getObserver()) {
        removeObserver(observer);
      }
    }
  }
  for (const auto& [uuid, watch] : polled_) {
    // A directive that left the configuration loses its positions.
    if (configuration_->getWatchDirectiveCopy(uuid)) {
      saved_[uuid] = watch->getWatchFiles();
      if (const auto files = watch->getWatchFiles()) {
        store_.save(uuid, *files);
      }
    }
    watch->close();
  }
  polled_.clear();
  for (const auto& [uuid, watch] : all_) {
    watch->close();
  }
  all_.clear();
  iis_flush_ = false;
}

}  // namespace LogAudit
