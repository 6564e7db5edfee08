#include "fim/driver.h"

#include <algorithm>
#include <boost/thread/lock_guard.hpp>
#include <ctime>
#include <exception>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <utility>

#include "fim/file_system_scan.h"
#include "fim/integrity_event.h"
#include "fim/registry_scan.h"
#include "vexlo/foundation/common.h"
#include "vexlo/foundation/log.h"

namespace FIM {

namespace fs = std::filesystem;

namespace {

// What a store file has beside it: SQLite's companions (a journal left by a
// crash must stay beside its store, or the store is damaged when next opened),
// what the directive covered when its baseline began, and a damaged store set
// aside: the first one found, and the latest of any found after it.
constexpr const char* kCoverageSuffix = ".covers";
constexpr const char* kProgressSuffix = ".handed";
constexpr const char* kDamagedSuffix = ".damaged";
constexpr const char* kLaterDamagedSuffix = ".damaged.last";
// The directives whose store was made, one uuid a line: a store that is gone with its coverage
// record, or with its whole folder, is then still known as lost, not taken for a new directive's.
// Kept beside the store folder ("<folder>.baselines"); earlier versions kept it inside.
constexpr const char* kBaselinesSuffix = ".baselines";
constexpr const char* kBaselinesFile = "baselines";
const char* const kJournalSuffixes[] = {"-journal", "-wal", "-shm"};
const char* const kCompanionSuffixes[] = {"-journal",       "-wal",          "-shm",
                                          kCoverageSuffix,  kProgressSuffix, kDamagedSuffix,
                                          kLaterDamagedSuffix};

std::string readText(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Written beside and renamed over the old text, so a crash leaves one or the other.
bool writeText(const fs::path& path, const std::string& text) {
  const fs::path written = path.string() + ".new";
  {
    std::ofstream file(written, std::ios::binary | std::ios::trunc);
    file << text;
    file.flush();
    if (!file) {
      return false;
    }
  }
  std::error_code error;
  fs::rename(written, path, error);
  return !error;
}

std::set<std::string> readLines(const fs::path& path) {
  std::set<std::string> lines;
  std::ifstream file(path, std::ios::binary);
  for (std::string line; std::getline(file, line);) {
    if (!line.empty()) {
      lines.insert(line);
    }
  }
  return lines;
}

bool belongsToKnownStore(const std::string& name, const std::vector<std::string>& known) {
  if (name == kBaselinesFile) {
    return true;
  }
  for (const auto& uuid : known) {
    if (name == uuid) {
      return true;
    }
    for (const char* suffix : kCompanionSuffixes) {
      if (name == uuid + suffix) {
        return true;
      }
    }
  }
  return false;
}

std::string quoted(const fs::path& path) {
  std::string text = "\"";
  for (const char c : path.string()) {
    text += c;
    if (c == '\\') {
      text += '\\';
    }
  }
  return text + "\"";
}

// Why a store file that was made cannot be opened as one: "missing", "empty", or nothing.
std::string lostReason(const fs::path& store) {
  std::error_code error;
  const auto status = fs::status(store, error);
  if (status.type() == fs::file_type::not_found) {
    return "missing";
  }
  if (!error && fs::is_regular_file(status) && fs::file_size(store, error) == 0 && !error) {
    return "empty";
  }
  return {};
}

void removeJournals(const fs::path& store) {
  std::error_code error;
  for (const char* suffix : kJournalSuffixes) {
    fs::remove(store.string() + suffix, error);
  }
}

void joinUnlessSelf(std::thread& thread) {
  if (!thread.joinable()) {
    return;
  }
  if (thread.get_id() == std::this_thread::get_id()) {
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
  }
  thread.join();
}

}  // namespace

Driver::Driver(std::shared_ptr<Configuration> configuration, EventCallback callback,
               std::chrono::microseconds pass_interval)
    : configuration_(std::move(configuration)),
      callback_(std::move(callback)),
      pass_interval_(pass_interval) {}

Driver::~Driver() {
  // The host stops a driver before letting it go. A scheduler thread still here runs on this
  // object's scheduler, so it is stopped and waited for (it ends at once); the driver thread
  // holds the driver itself, so only that thread can be here, and it lets itself go.
  if (scheduler_thread_.joinable()) {
    scheduler_.stop();
    if (scheduler_thread_.get_id() == std::this_thread::get_id()) {
      scheduler_thread_.detach();
    } else {
      scheduler_thread_.join();
    }
  }
  if (driver_thread_.joinable()) {
    driver_thread_.detach();
  }
}

bool Driver::start() {
  const bool started = integrityStart();
  if (started) {
    started_ = true;
  }
  return started;
}

void Driver::stop() {
  // A scheduler whose loop never ran must not be told to stop: its loop would then end at once
  // when the next start runs it.
  if (scheduler_thread_.joinable()) {
    scheduler_.stop();
  }
  {
    ConfigurationLock lock(*configuration_);
    for (const auto& [uuid, scanner] : scanners_) {
      scanner->join();
    }
    scanners_.clear();
    executor_ids_.clear();
    // Their scans stay uncommitted, and the next start offers their changes again, unless the
    // service's final stop writes every one of their waiting events to a cache file.
    stopped_ = std::move(handed_);
    handed_.clear();
    unmovable_.clear();
    std::lock_guard errors_lock(errors_mutex_);
    errors_.clear();
  }
  joinUnlessSelf(scheduler_thread_);
  started_ = false;
}

void Driver::resume() {
  active_ = true;
  { ConfigurationLock lock(*configuration_); }
  auto self = shared_from_this();
  joinUnlessSelf(driver_thread_);  // a paused thread has already ended
  driver_thread_ = std::thread([self] { self->driverThread(); });
}

void Driver::pause() {
  {
    std::lock_guard lock(wake_mutex_);
    active_ = false;
  }
  wake_.notify_all();
  joinUnlessSelf(driver_thread_);
}

void Driver::commitCachedScans() {
  for (auto& [uuid, scans] : stopped_) {
    std::shared_ptr<Store> store;
    commitDelivered(uuid, scans, [&](std::int64_t scan_id) {
      if (!store) {
        store = openStore((store_directory_ / uuid).string());
      }
      Vexlo::VexloSQLitePtr connection;
      {
        boost::lock_guard<Store> guard(*store);
        connection = store->connect();
      }
      if (!connection) {
        VEXLO_LOG(Vexlo::log::general(), error)
            << "Failed to commit scan " << scan_id << " of directive " << uuid
            << " whose changes wait in the cache files: its store cannot be opened; they will be "
               "reported again";
        return false;
      }
      bool committed = false;
      {
        const ConnectionLock lock(connection->mutex());
        committed = store->commitBaseline(lock, *connection, scan_id);
      }
      connection->close();
      if (!committed) {
        VEXLO_LOG(Vexlo::log::general(), error)
            << "Failed to commit scan " << scan_id << " of directive " << uuid
            << " whose changes wait in the cache files; they will be reported again";
      }
      return committed;
    });
    recordProgress(uuid, scans, false);
  }
  stopped_.clear();
}

bool Driver::integrityStart() {
  // Scans still waiting from an earlier pass of this process are offered again, from where their
  // progress files say.
  stopped_.clear();
  resumed_.clear();
  {
    ConfigurationLock lock(*configuration_);
    store_directory_ = configuration_->getStoreDirectory();
    std::error_code error;
    if (!fs::exists(store_directory_, error)) {
      fs::create_directories(store_directory_, error);
      if (error) {
        const std::string text = "Failed to create store directory: " + store_directory_.string() +
                                 " : " + error.message();
        {
          std::lock_guard errors_lock(errors_mutex_);
          errors_.push_back(text);
        }
        VEXLO_LOG(Vexlo::log::general(), error) << text;
        return false;
      }
    }
    host_address_ = configuration_->getHostAddress();
    std::vector<std::string> known;
    loadDirectives(lock, known);
    if (configuration_->holdsEveryDirective()) {
      removeStaleFiles(known);
      recordBaselines(known);
    } else {
      // Which stores are stale cannot be told from settings that were not read.
      VEXLO_LOG(Vexlo::log::general(), warning)
          << "The settings were not read whole: the integrity stores in "
          << quoted(store_directory_) << " are kept as they are";
    }
  }
  scheduler_thread_ = std::thread([this] { scheduler_.run(); });
  return true;
}

void Driver::loadDirectives(const ConfigurationLock& lock, std::vector<std::string>& known) {
  executor_ids_.clear();
  // A directive whose text was refused is not scanned, but it is still in the settings: its
  // store, coverage record and baseline wait for the text to be put right, so that the scans go
  // on from that baseline and what changed meanwhile is reported as changed, not as new.
  for (auto& uuid : configuration_->getRefusedUuids()) {
    known.push_back(std::move(uuid));
  }
  for (const auto& directive : configuration_->getScanDirectives()) {
    known.push_back(directive->getUuid());
    noticeSetAside(directive->getUuid());
    if (directive->getState() != Vexlo::EntityState::Off) {
      const Coverage coverage = prepareStore(*directive);
      readProgress(directive->getUuid(), coverage != Coverage::Recorded);
      addScanDirective(lock, directive);
      completeCoverage(*directive, coverage);
    }
  }
  for (const auto& [uuid, scanner] : scanners_) {
    setAsideIfDamaged(uuid, *scanner);
  }
}

Driver::Coverage Driver::prepareStore(const ScanDirective& directive) {
  const std::string& uuid = directive.getUuid();
  const fs::path store = store_directory_ / uuid;
  const fs::path covers = store.string() + kCoverageSuffix;
  std::error_code error;
  if (!fs::exists(covers, error)) {
    // A store removed with its record is lost all the same when it was made once.
    if (const std::string reason = lostReason(store);
        !reason.empty() && recordedBaselines().count(uuid) != 0) {
      storeLost(uuid, reason, nullptr);
    }
    // A new directive, or a store older than the record: what it covered is not known, so it
    // stays.
    return Coverage::Recorded;
  }
  // The record is written once the store was made: without the store, its baseline is lost.
  if (const std::string reason = lostReason(store); !reason.empty()) {
    storeLost(uuid, reason, nullptr);
    return Coverage::Recorded;
  }
  const std::string coverage = directive.coverage();
  const std::string recorded = readText(covers);
  if (recorded.empty()) {
    // Emptied by a power loss before its text reached the disk, or unreadable: it tells nothing
    // of what the baseline covered, which stays, as with a store older than the record.
    VEXLO_LOG(Vexlo::log::general(), warning)
        << "The coverage record " << covers.string() << " of scan directive " << uuid
        << " is empty or cannot be read: its baseline is kept and the record written again";
    return Coverage::Recorded;
  }
  if (recorded == coverage) {
    return Coverage::Kept;
  }
  const auto escaped = [](const std::string& text) {
    return Vexlo::escapeControlCharacters(text.substr(std::min<std::size_t>(1, text.size())));
  };
  const auto before = directive.withCoverage(recorded);
  if (before && before->walkStart() == directive.walkStart()) {
    VEXLO_LOG(Vexlo::log::general(), info)
        << "The scan directive " << uuid << " now covers " << escaped(coverage) << " instead of "
        << escaped(recorded) << ": its baseline keeps what it still covers";
    return Coverage::Narrowed;
  }
  VEXLO_LOG(Vexlo::log::general(), warning)
      << "The scan directive " << uuid << " now covers " << escaped(coverage) << " instead of "
      << escaped(recorded) << ": a new baseline starts";
  fs::remove(store, error);
  removeJournals(store);
  return Coverage::Recorded;
}

void Driver::completeCoverage(const ScanDirective& directive, Coverage coverage) {
  const auto scanner = getScanner(directive.getUuid());
  if (coverage == Coverage::Kept || !scanner) {
    return;  // without a scanner no store was made: the record waits for one
  }
  const std::string& uuid = directive.getUuid();
  const fs::path store = store_directory_ / uuid;
  if (coverage == Coverage::Narrowed) {
    // The progress counts the first changes of the waiting scan, some of which the edit takes
    // out of its list: what stays of them is counted before they go. It is kept on disk first,
    // so that a crash in between repeats changes rather than passing over some.
    const auto resumed = resumed_.find(uuid);
    std::optional<std::size_t> carried;
    if (resumed != resumed_.end()) {
      const auto [scan_id, let_go] = resumed->second;
      carried = letGoStillCovered(*scanner, scan_id, let_go);
      if (!carried || !writeProgress(uuid, scan_id, *carried)) {
        carried.reset();
        resumed_.erase(resumed);
        forgetProgress(uuid);
      }
    }
    if (!scanner->keepOnlyCovered()) {
      VEXLO_LOG(Vexlo::log::general(), error)
          << "Failed to drop from the integrity store " << store.string()
          << " what the scan directive no longer covers; tried again at the next start";
      if (carried && !writeProgress(uuid, resumed->second.first, resumed->second.second)) {
        resumed_.erase(resumed);
        forgetProgress(uuid);
      }
      return;
    }
    if (carried) {
      resumed->second.second = *carried;
    }
  }
  const fs::path covers = store.string() + kCoverageSuffix;
  if (!writeText(covers, directive.coverage())) {
    VEXLO_LOG(Vexlo::log::general(), error)
        << "Failed to record what the scan directive " << directive.getUuid() << " covers in "
        << covers.string();
  }
}

void Driver::noticeSetAside(const std::string& uuid) {
  std::vector<std::string> names;
  for (const char* suffix : {kDamagedSuffix, kLaterDamagedSuffix}) {
    std::error_code error;
    if (fs::exists(store_directory_ / (uuid + suffix), error)) {
      names.push_back(uuid + suffix);
    }
  }
  if (names.empty()) {
    return;
  }
  const std::string text =
      "The integrity store " + (store_directory_ / uuid).string() +
      " was found damaged, emptied or removed and its baseline started again: " +
      (names.size() == 1 ? names[0] + " holds what was set aside; this notice stays until it is"
                         : names[0] + " and " + names[1] +
                               " hold what was set aside; this notice stays until they are") +
      " removed";
  VEXLO_LOG(Vexlo::log::general(), warning) << text;
  addError(text);
}

fs::path Driver::asidePath(const std::string& uuid) const {
  const fs::path first = store_directory_ / (uuid + kDamagedSuffix);
  std::error_code error;
  // When it cannot be told whether the first one is there, it is not replaced.
  const bool taken = fs::exists(first, error) || error;
  return taken ? store_directory_ / (uuid + kLaterDamagedSuffix) : first;
}

bool Driver::storeLost(const std::string& uuid, const std::string& reason, Store* store) {
  const fs::path path = store_directory_ / uuid;
  const fs::path aside = asidePath(uuid);
  bool kept = false;
  if (reason == "empty") {
    if (store != nullptr) {
      kept = store->setAside(aside.string());
    } else {
      std::error_code error;
      fs::rename(path, aside, error);
      kept = !error;
      removeJournals(path);
    }
  } else {
    // Nothing is left to set aside: the note keeps the notice on the pages over restarts.
    const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    char when[32] = {};
    std::tm utc{};
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", ::gmtime_r(&now, &utc));
    kept = writeText(aside, "The integrity store " + path.string() + " was missing on " + when +
                                "; its baseline started again.\n");
    if (store != nullptr) {
      store->startAgain();
    } else {
      removeJournals(path);
    }
  }
  const std::string text =
      "The integrity store " + path.string() + " is " + reason +
      " although its baseline was begun: " +
      (kept ? (reason == "empty" ? "it is set aside as " : "this is noted in ") +
                  aside.filename().string() + " and a new baseline starts"
            : std::string("a new baseline starts"));
  VEXLO_LOG(Vexlo::log::general(), error) << text;
  addError(text);
  return kept || reason != "empty";
}

void Driver::addError(const std::string& text) {
  std::lock_guard errors_lock(errors_mutex_);
  errors_.push_back(text);
}

void Driver::setAsideIfDamaged(const std::string& uuid, Scanner& scanner) {
  const auto& store = scanner.getStore();
  if (scanner.isScanning()) {
    return;
  }
  const fs::path path = store_directory_ / uuid;
  if (!store->isDamaged()) {
    const std::string reason = lostReason(path);
    if (reason.empty() || unmovable_.count(uuid) != 0) {
      return;
    }
    // The scan whose events wait is gone with the file; they stay delivered.
    handed_.erase(uuid);
    forgetProgress(uuid);
    if (!storeLost(uuid, reason, store.get())) {
      unmovable_.insert(uuid);
    }
    return;
  }
  const std::string reason = store->damageText();
  handed_.erase(uuid);
  forgetProgress(uuid);
  const fs::path aside = asidePath(uuid);
  const bool moved = store->setAside(aside.string());
  if (!moved && !unmovable_.insert(uuid).second) {
    return;  // told once already
  }
  const std::string text =
      "The integrity store " + path.string() + " is damaged (" + reason + ")" +
      (moved ? ": it is set aside as " + aside.filename().string() + " and a new baseline starts"
             : " and cannot be set aside; the directive is not scanned");
  VEXLO_LOG(Vexlo::log::general(), error) << text;
  addError(text);
}

void Driver::addScanner(const ScanDirectivePtr& directive, ScannerPtr scanner) {
  scanners_[directive->getUuid()] = scanner;
  executor_ids_[directive->getUuid()] =
      scheduler_.addExecutor(directive->getSchedule(), std::move(scanner));
}

void Driver::removeStaleFiles(const std::vector<std::string>& known) {
  std::error_code error;
  fs::directory_iterator entries(store_directory_, error);
  for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
    const std::string name = entries->path().filename().string();
    if (belongsToKnownStore(name, known)) {
      continue;
    }
    std::error_code remove_error;
    fs::remove(store_directory_ / name, remove_error);
    if (remove_error) {
      VEXLO_LOG(Vexlo::log::general(), error)
          << "Failed to remove store file " << name << ": " << remove_error.message();
    }
  }
  if (error) {
    VEXLO_LOG(Vexlo::log::general(), error) << "Failed to call directory_iterator on "
                                            << quoted(store_directory_) << " : " << error.message();
  }
}

fs::path Driver::baselinesPath() const {
  return store_directory_.parent_path() /
         (store_directory_.filename().string() + kBaselinesSuffix);
}

std::set<std::string> Driver::recordedBaselines() const {
  std::set<std::string> recorded = readLines(baselinesPath());
  recorded.merge(readLines(store_directory_ / kBaselinesFile));
  return recorded;
}

void Driver::recordBaselines(const std::vector<std::string>& known) {
  const fs::path path = baselinesPath();
  const fs::path earlier = store_directory_ / kBaselinesFile;
  const std::set<std::string> recorded = recordedBaselines();
  std::set<std::string> made;
  for (const auto& uuid : known) {
    std::error_code error;
    if (recorded.count(uuid) != 0 || fs::exists(store_directory_ / uuid, error)) {
      made.insert(uuid);
    }
  }
  std::error_code error;
  const bool moves = fs::exists(earlier, error);
  if (made == recorded && !moves) {
    return;
  }
  std::string text;
  for (const auto& uuid : made) {
    text += uuid + "\n";
  }
  if (!writeText(path, text)) {
    VEXLO_LOG(Vexlo::log::general(), error)
        << "Failed to record which integrity stores were made in " << path.string();
    return;
  }
  if (moves) {
    fs::remove(earlier, error);
  }
}

void Driver::waitPass() {
  std::unique_lock lock(wake_mutex_);
  wake_.wait_for(lock, pass_interval_, [this] { return !active_; });
}

void Driver::waitForRoom() {
  std::unique_lock lock(wake_mutex_);
  // From now on delivery says when there is room; a notice that came before this wait began
  // was not meant for it.
  room_again_ = false;
  waits_for_room_ = true;
  const bool noticed =
      wake_.wait_for(lock, room_wait_, [this] { return room_again_ || !active_; });
  waits_for_room_ = false;
  room_again_ = false;
  room_wait_ = noticed ? std::min(kFullQueueWait, pass_interval_)
                       : std::min(room_wait_ * 2, std::max(pass_interval_, kFullQueueWait));
}

void Driver::roomAgain() {
  if (!waits_for_room_.load(std::memory_order_relaxed)) {
    return;
  }
  {
    std::lock_guard lock(wake_mutex_);
    room_again_ = true;
  }
  wake_.notify_all();
}

void Driver::driverThread() {
  try {
    while (isActive()) {
      for (const auto& [uuid, scanner] : scanners_) {
        if (!isActive()) {
          break;
        }
        setAsideIfDamaged(uuid, *scanner);
        passOver(uuid, *scanner);
      }
      waitPass();
    }
  } catch (const std::exception& e) {
    // Nothing above this thread could take the error; the changes stay for the
    // next resume.
    VEXLO_LOG(Vexlo::log::general(), error) << "Integrity driver thread failed: " << e.what();
  }
}

bool Driver::Handed::isLetGo(const Held& held) {
  const auto event = held.event.lock();
  return !event || event->isSent();
}

std::size_t Driver::Handed::letGo() {
  while (!held.empty() && isLetGo(held.front())) {
    held.pop_front();
  }
  return held.empty() ? next : held.front().index;
}

void Driver::Handed::forgetLetGo() { std::erase_if(held, isLetGo); }

void Driver::commitDelivered(const std::string& uuid, HandedScans& scans,
                             const std::function<bool(std::int64_t)>& commit) {
  while (!scans.empty() && scans.front().delivered()) {
    if (!commit(scans.front().scan_id)) {
      return;
    }
    scans.pop_front();
    forgetProgress(uuid);
  }
}

fs::path Driver::progressPath(const std::string& uuid) const {
  return store_directory_ / (uuid + kProgressSuffix);
}

void Driver::readProgress(const std::string& uuid, bool store_kept) {
  const fs::path path = progressPath(uuid);
  std::error_code error;
  if (!fs::exists(path, error)) {
    return;
  }
  std::int64_t scan_id = 0;
  std::size_t let_go = 0;
  std::istringstream text(readText(path));
  if (!store_kept || !(text >> scan_id >> let_go) || scan_id <= 0) {
    // The scans it counted are gone with the old baseline, or it cannot be read: the scan is
    // offered whole.
    forgetProgress(uuid);
    return;
  }
  resumed_[uuid] = {scan_id, let_go};
}

bool Driver::writeProgress(const std::string& uuid, std::int64_t scan_id,
                           std::size_t let_go) const {
  return writeText(progressPath(uuid),
                   std::to_string(scan_id) + " " + std::to_string(let_go) + "\n");
}

std::optional<std::size_t> Driver::letGoStillCovered(Scanner& scanner, std::int64_t scan_id,
                                                     std::size_t let_go) {
  ChangeSetPtr page = scanner.getChanges();
  if (!page || page->scanId != scan_id) {
    return std::nullopt;
  }
  std::size_t counted = 0;
  std::size_t kept = 0;
  for (;;) {
    for (const Change& change : page->changes) {
      if (counted == let_go) {
        return kept;
      }
      ++counted;
      kept += scanner.keepsChange(change) ? 1 : 0;
    }
    if (page->isLast()) {
      return kept;
    }
    page = scanner.getNextChanges(page->cursor);
    if (!page) {
      return std::nullopt;
    }
  }
}

void Driver::forgetProgress(const std::string& uuid) {
  std::error_code error;
  fs::remove(progressPath(uuid), error);
}

void Driver::recordProgress(const std::string& uuid, HandedScans& scans, bool due_only) {
  if (scans.empty()) {
    return;
  }
  Handed& oldest = scans.front();
  const std::size_t let_go = oldest.letGo();
  const auto now = std::chrono::steady_clock::now();
  if (let_go <= oldest.recorded || (due_only && now - progress_written_ < pass_interval_ &&
                                     let_go - oldest.recorded < kProgressStep)) {
    return;
  }
  progress_written_ = now;
  if (!writeProgress(uuid, oldest.scan_id, let_go)) {
    VEXLO_LOG(Vexlo::log::general(), error)
        << "Failed to keep how far scan " << oldest.scan_id << " of directive " << uuid
        << " is delivered in " << progressPath(uuid).string()
        << "; a restart reports its changes again from " << oldest.recorded;
    return;
  }
  oldest.recorded = let_go;
}

void Driver::passOver(const std::string& uuid, Scanner& scanner) {
  const auto commit = [&scanner](std::int64_t scan_id) {
    scanner.commitBaseline(scan_id);
    return true;
  };
  HandedScans& scans = handed_[uuid];
  commitDelivered(uuid, scans, commit);
  recordProgress(uuid, scans, true);
  if (scans.empty() || !scans.back().changes) {
    // A later scan is compared with the one still waiting, which becomes the baseline first.
    const auto changes =
        scans.empty() ? scanner.getChanges() : scanner.getChangesAfter(scans.back().scan_id);
    if (!changes) {
      if (scans.empty()) {
        handed_.erase(uuid);
      }
      return;
    }
    Handed handed;
    handed.scan_id = changes->scanId;
    handed.changes = changes;
    const auto resumed = resumed_.find(uuid);
    if (resumed != resumed_.end()) {
      if (scans.empty() && resumed->second.first == handed.scan_id) {
        handed.skip = resumed->second.second;
        handed.recorded = handed.skip;
        VEXLO_LOG(Vexlo::log::general(), info)
            << "Scan " << handed.scan_id << " of directive " << uuid << ": its first "
            << handed.skip
            << " changes were delivered or cached before the last stop; the rest follow";
      }
      resumed_.erase(resumed);
    }
    scans.push_back(std::move(handed));
  }
  if (!processChanges(uuid, scanner, scans)) {
    return;
  }
  commitDelivered(uuid, scans, commit);
  if (scans.empty()) {
    handed_.erase(uuid);
  }
}

bool Driver::processChanges(const std::string& uuid, Scanner& scanner, HandedScans& scans) {
  Handed& handed = scans.back();
  for (;;) {
    const ChangeSet& page = *handed.changes;
    while (handed.page_next < page.changes.size()) {
      if (!isActive()) {
        return false;
      }
      if (handed.skip > 0) {
        // Its events reached the queues or their cache files before the last stop.
        --handed.skip;
        ++handed.page_next;
        ++handed.next;
        continue;
      }
      const Change& change = page.changes[handed.page_next];
      const auto event = callback_ ? makeEvent(change, page) : nullptr;
      const boost::logic::tribool queued = event ? callback_(event) : boost::logic::tribool(false);
      if (!queued) {
        waitForRoom();
        // A long hand-over keeps its progress as it goes: a crash repeats only what is in flight.
        recordProgress(uuid, scans, true);
      } else {
        room_wait_ = std::min(kFullQueueWait, pass_interval_);
        // Only when the list grew, so that each event is looked at a bounded number of times.
        if (handed.held.size() >= handed.forget_at) {
          handed.forgetLetGo();
          handed.forget_at = std::max<std::size_t>(1024, 2 * handed.held.size());
        }
        handed.held.push_back({handed.next, event});
        ++handed.page_next;
        ++handed.next;
        // A queue that never fills lets the events go as fast as they come.
        recordProgress(uuid, scans, true);
      }
    }
    if (page.isLast()) {
      break;
    }
    if (!isActive()) {
      return false;
    }
    auto following = scanner.getNextChanges(page.cursor);
    if (!following) {
      return false;  // the page stays, spent: its next one is read again at the next pass
    }
    handed.changes = std::move(following);
    handed.page_next = 0;
  }
  handed.changes.reset();
  return true;
}

void Driver::getScanStatus(const std::string& uuid, ScanInfo& info) {
  if (const auto scanner = getScanner(uuid)) {
    scanner->getScanStatus(info);
  }
  const auto id = executor_ids_.find(uuid);
  if (id == executor_ids_.end()) {
    VEXLO_LOG(Vexlo::log::general(), error) << "Failed to find executor for directive with uuid '"
                                            << uuid << "'. Next scan time will not be set.";
    return;
  }
  if (!scheduler_.getNextTime(id->second, info.next_scan)) {
    VEXLO_LOG(Vexlo::log::general(), error)
        << "Failed to find executor with id " << id->second << " for uuid '" << uuid
        << "'. Next scan time will not be set.";
  } else if (info.next_scan.is_special()) {
    VEXLO_LOG(Vexlo::log::general(), error)
        << "Next scan time for uuid '" << uuid << "'is not set in the scheduler's executor.";
  }
}

std::vector<std::string> Driver::getErrors() const {
  std::lock_guard lock(errors_mutex_);
  return errors_;
}

ScannerPtr Driver::getScanner(const std::string& uuid) const {
  const auto found = scanners_.find(uuid);
  return found == scanners_.end() ? nullptr : found->second;
}

// ---- the two kinds

FileDriver::FileDriver(std::shared_ptr<FileConfiguration> configuration, EventCallback callback,
                       std::chrono::microseconds pass_interval)
    : Driver(std::move(configuration), std::move(callback), pass_interval) {}

void FileDriver::addScanDirective(const ConfigurationLock& /*lock*/,
                                  const ScanDirectivePtr& directive) {
  if (directive->getType() != ScanDirective::kFileType) {
    return;
  }
  const auto file_directive = std::dynamic_pointer_cast<FileScanDirective>(directive);
  if (!file_directive) {
    VEXLO_LOG(Vexlo::log::general(), error) << "Failed to create Scanner\n";
    return;
  }
  try {
    auto store = std::make_shared<FileStore>((store_directory_ / directive->getUuid()).string());
    addScanner(directive, std::make_shared<FileScanner>(file_directive, std::move(store)));
  } catch (const std::exception& e) {
    // One directive whose expressions do not compile leaves the others running.
    VEXLO_LOG(Vexlo::log::general(), error) << "Failed to create Scanner: " << e.what();
  }
}

std::shared_ptr<Vexlo::Event> FileDriver::makeEvent(const Change& change,
                                                    const ChangeSet& changes) {
  return std::make_shared<FileEvent>(change, changes.criticality, host_address_);
}

std::shared_ptr<Store> FileDriver::openStore(const std::string& path) {
  return std::make_shared<FileStore>(path);
}

RegistryDriver::RegistryDriver(std::shared_ptr<RegistryConfiguration> configuration,
                               EventCallback callback, std::chrono::microseconds pass_interval)
    : Driver(std::move(configuration), std::move(callback), pass_interval) {}

void RegistryDriver::addScanDirective(const ConfigurationLock& /*lock*/,
                                      const ScanDirectivePtr& directive) {
  if (directive->getType() != ScanDirective::kRegistryType) {
    return;
  }
  const auto registry_directive = std::dynamic_pointer_cast<RegistryScanDirective>(directive);
  if (!registry_directive) {
    VEXLO_LOG(Vexlo::log::general(), error) << "Failed to create Scanner\n";
    return;
  }
  try {
    auto store =
        std::make_shared<RegistryStore>((store_directory_ / directive->getUuid()).string());
    addScanner(directive, std::make_shared<RegistryScanner>(registry_directive, std::move(store)));
  } catch (const std::exception& e) {
    VEXLO_LOG(Vexlo::log::general(), error) << "Failed to create Scanner: " << e.what();
  }
}

std::shared_ptr<Vexlo::Event> RegistryDriver::makeEvent(const Change& change,
                                                        const ChangeSet& changes) {
  return std::make_shared<RegistryEvent>(change, changes.criticality, host_address_);
}

std::shared_ptr<Store> RegistryDriver::openStore(const std::string& path) {
  return std::make_shared<RegistryStore>(path);
}

}  // namespace FIM
