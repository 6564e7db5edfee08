// The cache files: one text file per queue, written at the final stop and read back at the next
// start, and the single legacy file of earlier versions, read only.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include "vexlo/events/cache_carrier.h"
#include "vexlo/events/detail/cache_file_io.h"
#include "vexlo/events/detail/spill_file.h"
#include "vexlo/events/event.h"
#include "vexlo/events/event_cache.h"
#include "vexlo/events/queue.h"
#include "vexlo/foundation/character_boundary.h"
#include "vexlo/foundation/log.h"

namespace Vexlo {
namespace {

namespace fs = std::filesystem;
using detail::CacheLineReader;

log::Logger& logger() { return log::general(); }

// The most a spill's line buffer keeps between spills: a few windows of common events.
constexpr std::size_t kKeptSpillBufferBytes = 16 * 1024 * 1024;

// Appends a stop's lines at the end of the cache file the queue already has open, in place: a file
// that an outage filled holds gigabytes, which a copy renamed over it would read and write again
// at every stop (and need that room again on a disk the outage filled to its reserve). The same
// steps as AtomicAppendWriter's, for the save below: lines go out a megabyte at a time, a failed
// write cuts the file back to the lines before it, and those stay written.
class InPlaceAppender {
public:
  explicit InPlaceAppender(detail::SpillFile& file) : file_(file) {}

  bool write(std::string_view line) {
    buffer_ += line;
    ++buffered_;
    return buffer_.size() < kFlushBytes || flush();
  }
  bool commit() {
    if (!flush()) {
      return false;
    }
    // The lines are in the file whatever the sync says: a failed sync is logged, not undone.
    if (file_.unsynced() && !file_.sync()) {
      VEXLO_LOG(logger(), error) << "Queue: Unable to sync cache file " << file_.path() << ": "
                                 << std::strerror(file_.error());
    }
    return true;
  }
  bool commitWritten() { return true; }  // a failed write left only whole lines behind
  std::size_t linesWritten() const { return lines_; }
  int error() const { return error_; }

private:
  static constexpr std::size_t kFlushBytes = 1024 * 1024;

  bool flush() {
    if (error_ != 0) {
      return false;
    }
    if (const int failure = file_.write(buffer_); failure != 0) {
      file_.cutBack(failure);
      error_ = failure;
      return false;
    }
    file_.written(buffer_.size(), buffered_);
    lines_ += buffered_;
    buffer_.clear();
    buffered_ = 0;
    return true;
  }

  detail::SpillFile& file_;
  std::string buffer_;
  std::uint64_t buffered_ = 0;
  std::size_t lines_ = 0;
  int error_ = 0;
};

// One event per line: a line end inside the text would cut the event and make its rest read as a
// line of its own, so line ends are written as spaces (a cache record holds none).
std::string singleLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') {
      c = ' ';
    }
  }
  return text;
}

// Appends the text of an event's cache line to `line`: its cache record, or, should the record
// not fit on a line that `headBytes` already start, its own text on one line as earlier versions
// kept it (the saver cuts that to fit). When it raises, `line` is as it was.
void appendCacheLineText(Event& event, const OutputFormat& format, std::size_t headBytes,
                         std::string& line) {
  const Event::Rendering rendering(event);  // the delivery thread may render it meanwhile
  const std::size_t start = line.size();
  try {
    event.appendCacheText(line, format);
  } catch (...) {
    line.resize(start);
    throw;
  }
  if (headBytes + (line.size() - start) > detail::kMaxCacheLineBytes) {
    line.resize(start);
    line += singleLine(event.serialize());
  }
}

// The id and pin count of a queue's file: decimal digits with an optional sign, nothing else; a
// minus sign gives the two's complement.
bool parseDecimal(std::string_view field, std::uint64_t& value) {
  bool negative = false;
  if (!field.empty() && (field.front() == '-' || field.front() == '+')) {
    negative = field.front() == '-';
    field.remove_prefix(1);
  }
  if (field.empty()) {
    return false;
  }
  std::uint64_t result = 0;
  for (const char c : field) {
    if (c < '0' || c > '9') {
      return false;
    }
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (result > (UINT64_MAX - digit) / 10) {
      return false;
    }
    result = result * 10 + digit;
  }
  value = negative ? ~result + 1 : result;
  return true;
}

enum class LegacyNumber { Number, NotANumber, OutOfRange };

// The legacy file's numbers read as the C library's unsigned conversion with automatic base.
LegacyNumber parseLegacyNumber(const std::string& field, std::uint64_t& value) {
  const char* begin = field.c_str();
  char* end = nullptr;
  errno = 0;
  const unsigned long long result = std::strtoull(begin, &end, 0);
  if (end == begin) {
    return LegacyNumber::NotANumber;
  }
  if (errno == ERANGE) {
    return LegacyNumber::OutOfRange;
  }
  value = result;
  return LegacyNumber::Number;
}

// Splits at the first `count` separators; the last field is the rest of the line.
std::vector<std::string> splitFields(const std::string& line, std::size_t count) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  while (fields.size() < count) {
    const auto bar = line.find('|', start);
    if (bar == std::string::npos) {
      break;
    }
    fields.push_back(line.substr(start, bar - start));
    start = bar + 1;
  }
  fields.push_back(line.substr(start));
  return fields;
}

enum class ReadOutcome { Complete, DamagedTail, ReadError };

// Hands every whole line of `reader` to `onLine`. An over-long line is logged and skipped; a last
// line without its line end is logged and left out (a save cut short); a read error stops.
template <typename OnLine>
ReadOutcome readLines(CacheLineReader& reader, const fs::path& path, OnLine&& onLine) {
  std::string line;
  for (;;) {
    switch (reader.next(line)) {
      case CacheLineReader::Result::Line:
        onLine(line);
        break;
      case CacheLineReader::Result::TooLong:
        VEXLO_LOG(logger(), error)
            << "EventCache: Failed to load event from " << path << ": a line longer than "
            << detail::kMaxCacheLineBytes << " bytes was skipped";
        break;
      case CacheLineReader::Result::DamagedTail:
        VEXLO_LOG(logger(), error)
            << "EventCache: Cache file " << path << " ends inside a line, its last " << line.size()
            << " byte(s) skipped";
        return ReadOutcome::DamagedTail;
      case CacheLineReader::Result::Error:
        return ReadOutcome::ReadError;
      case CacheLineReader::Result::End:
        return ReadOutcome::Complete;
    }
  }
}

// Appends the line of `node` in its queue's cache file (written to `path`) to `line`; false,
// logged where it is an error, when the node gets none: pinned out (-1), released, or its event
// has no cache text. The node as the caller may read it: under the node lock, or taken out of its
// queue; the event is rendered without that lock.
bool cacheLine(const EventNode& node, const OutputFormat& format, const fs::path& path,
               std::string& line) {
  if (node.pinCount == -1 || (node.pinCount == 0 && !node.event)) {
    return false;
  }
  const std::size_t start = line.size();
  // The pin count is written unsigned, as the file format has it.
  char head[48];
  char* end = std::to_chars(head, head + 20, node.id).ptr;
  *end++ = '|';
  end = std::to_chars(end, end + 20, static_cast<std::uint64_t>(node.pinCount)).ptr;
  *end++ = '|';
  const auto head_bytes = static_cast<std::size_t>(end - head);
  line.append(head, head_bytes);
  if (node.event) {
    try {
      appendCacheLineText(*node.event, format, head_bytes, line);
    } catch (const std::exception& failure) {
      line.resize(start);
      VEXLO_LOG(logger(), error) << "Queue: Unable to write event " << node.id
                                 << " to cache file " << path << ": " << failure.what();
      return false;
    }
    if (line.size() == start + head_bytes) {
      // An empty text reads back as a reference to the legacy file, which holds no such
      // entry: the line would vanish at load.
      line.resize(start);
      VEXLO_LOG(logger(), error) << "Queue: Event " << node.id
                                 << " has no text to cache; it is not saved";
      return false;
    }
  }
  if (line.size() - start > detail::kMaxCacheLineBytes) {
    // The reader skips longer lines: keep what fits, cut on a character boundary.
    const std::size_t text_start = start + head_bytes;
    const std::string_view text(line.data() + text_start, line.size() - text_start);
    const std::size_t original = text.size();
    const std::size_t keep = characterBoundary(text, detail::kMaxCacheLineBytes - head_bytes);
    line.resize(text_start + keep);
    VEXLO_LOG(logger(), warning) << "Queue: Event " << node.id << " is " << original
                                 << " bytes long; its cached text is cut to " << keep << " bytes";
  }
  line += '\n';
  return true;
}

bool isLeftoverCacheFile(const std::string& file_name, const fs::path& extension,
                         const std::string& prefix) {
  if (file_name.find(prefix) == std::string::npos) {
    return false;
  }
  // A temporary file of a save that never finished is ours as well, and so are a kept file of a
  // destination that changed and the progress file of a file being sent.
  return extension == ".cache" || file_name.find(".cache.sent") != std::string::npos ||
         file_name.find(".cache" + std::string(detail::kTemporarySuffix)) != std::string::npos ||
         file_name.find(".cache" + std::string(kUnclaimedSuffix)) != std::string::npos;
}

}  // namespace

fs::path Queue::cacheFilePath(const fs::path& directory, const std::string& prefix) const {
  return directory / (prefix + getDestinationSettings().getCacheId() + ".cache");
}

bool Queue::saveCache(const fs::path& directory, const std::string& prefix,
                      CacheSaveReport* report) {
  const fs::path path = cacheFilePath(directory, prefix);
  const OutputFormat format = getDestinationSettings().format;
  VEXLO_LOG(logger(), info) << "Queue: Saving Cache for queue: \""
                            << getDestinationSettings().describeTarget() << "\", to file: " << path;
  std::unique_lock lock(mutex_);
  waitForSpillWrite(lock);
  if (spill_ && spill_->done()) {
    closeSpillLocked();  // a file sent whole goes; the ring, if any, starts a new one
  }
  if (spill_) {
    // The file the queue writes while it runs, sent in part or not at all: its lines stay where
    // they are, and the ring follows them.
    const fs::path kept = spill_->path();
    bool saved = true;
    if (!ring_.empty()) {
      InPlaceAppender appender(*spill_);
      saved = writeRingLocked(appender, format, kept, report);
    }
    const off_t sent = spill_->sentOffset();
    closeSpillLocked();
    // The cache folder changed while the agent ran: the queue went on with the file it had, and
    // the next start reads the new folder alone. With none any more, nothing is read at the next
    // start wherever the file is, and where it is a folder set back again finds it.
    if (kept == path || directory.empty()) {
      return saved;
    }
    return moveKeptFileLocked(kept, sent, path) && saved;
  }
  if (ring_.empty()) {
    VEXLO_LOG(logger(), debug) << "Queue: buffer empty no cache to save";
    return true;
  }
  detail::AtomicAppendWriter writer;
  if (!writer.open(path)) {
    VEXLO_LOG(logger(), debug)
        << "Queue: Unable to open cache file, path does not exists or not writable:" << path;
    reportRingUnwrittenLocked(report);
    return false;
  }
  return writeRingLocked(writer, format, path, report);
}

bool Queue::moveKeptFileLocked(const fs::path& kept, off_t sent, const fs::path& path) {
  VEXLO_LOG(logger(), info) << "Queue: The cache folder changed: cache file " << kept
                            << " moves to " << path;
  const int failure = detail::moveSpillFile(kept, sent, path);
  if (failure != 0) {
    VEXLO_LOG(logger(), warning)
        << "Queue: Cache file " << kept << " of \"" << settings_.describeTarget()
        << "\" could not be moved to " << path << ": " << std::strerror(failure)
        << "; its unsent events stay there, and are sent once the cache folder is "
        << kept.parent_path() << " again";
    return false;
  }
  return true;
}

void Queue::reportRingUnwrittenLocked(CacheSaveReport* report) {
  // The events still in the ring are in no committed file: the queue keeps them.
  if (report != nullptr) {
    std::unique_lock node_lock(cache_->nodeLock());
    for (const EventNodePtr& node : ring_) {
      if (node->event) {
        report->unwritten.push_back(node->event);
      }
    }
  }
}

template <class Writer>
bool Queue::writeRingLocked(Writer& writer, const OutputFormat& format, const fs::path& path,
                            CacheSaveReport* report) {
  std::vector<EventNode*> lines;  // the nodes in the order their lines were written
  std::vector<std::shared_ptr<Event>> skipped;  // unsent events that got no line
  bool written = true;
  {
    std::unique_lock node_lock(cache_->nodeLock());
    for (const EventNodePtr& node : ring_) {
      std::string line;
      if (!cacheLine(*node, format, path, line)) {
        if (node->event) {
          skipped.push_back(node->event);
        }
        continue;
      }
      if (!writer.write(line)) {
        written = false;
        break;
      }
      lines.push_back(node.get());
    }
  }
  if (!written || !writer.commit()) {
    // Keep what fits: the lines written before the failure are committed, and only the rest is
    // lost with the process.
    const int error = writer.error();
    const std::size_t kept = writer.commitWritten() ? writer.linesWritten() : 0;
    VEXLO_LOG(logger(), error) << "Queue: Failed to write cache to file: " << path << " "
                               << ring_.size() - kept
                               << " events discarded. Error: " << std::strerror(error);
    const std::unordered_set<const EventNode*> saved(lines.begin(),
                                                     lines.begin() + static_cast<std::ptrdiff_t>(kept));
    if (report != nullptr) {
      std::unique_lock node_lock(cache_->nodeLock());
      for (std::size_t i = 0; i < kept; ++i) {
        if (lines[i]->event) {
          report->written.push_back(lines[i]->event);
        }
      }
    }
    {
      // The written events are safe in the file: they leave the queue as delivered ones do.
      std::unique_lock node_lock(cache_->nodeLock());
      for (const EventNodePtr& node : ring_) {
        if (saved.count(node.get()) > 0) {
          leftLocked(node);
        }
      }
    }
    ring_.erase(std::remove_if(ring_.begin(), ring_.end(),
                               [&](const EventNodePtr& node) { return saved.count(node.get()) > 0; }),
                ring_.end());
    reportRingUnwrittenLocked(report);  // the skipped events are still among them
    return false;
  }
  const std::size_t counted = lines.size();
  VEXLO_LOG(logger(), debug) << "Queue: " << counted << " unsent event(s) saved";
  if (report != nullptr) {
    std::unique_lock node_lock(cache_->nodeLock());
    for (const EventNode* line : lines) {
      if (line->event) {
        report->written.push_back(line->event);
      }
    }
    report->unwritten.insert(report->unwritten.end(), skipped.begin(), skipped.end());
  }
  {
    // Written, or skipped as logged above: either way the queue is done with them.
    std::unique_lock node_lock(cache_->nodeLock());
    for (const EventNodePtr& node : ring_) {
      leftLocked(node);
    }
  }
  ring_.clear();
  return true;
}

void Queue::setSpillPlace(SpillPlace place) {
  std::lock_guard lock(mutex_);
  spillPlace_ = std::move(place);
}

bool Queue::wantsSpill(bool downLong, bool tick) const {
  std::lock_guard lock(mutex_);
  if (!spillPlace_ || ring_.empty()) {
    return false;
  }
  // Down: a window at a time, and the rest at the worker's look. Spilling whatever came since the
  // last spill ended kept the spill thread writing a few events at a time, round after round.
  if (downLong || (drainingLocked() && !destinationReady_)) {
    return tick || atWindowLocked();
  }
  if (drainingLocked() && atWindowLocked()) {
    return true;
  }
  // Filling, or holding its sources back at its window, while not delivering: a ready
  // destination that takes events holds its sources back instead.
  const bool filling = byteLimit_ != 0 ? bytes_ >= byteLimit_ / 2 : ring_.size() >= capacity_ / 2;
  return (filling || atWindowLocked()) && !deliveringHoldsBackLocked();
}

bool Queue::spillsAnotherWindow() const {
  std::lock_guard lock(mutex_);
  return spillPlace_ && !destinationReady_ && !spillFailing_ && atWindowLocked();
}

void Queue::waitForSpillWrite(std::unique_lock<AdaptiveMutex>& lock) {
  spillWritten_.wait(lock, [this] { return !spillWriting_; });
}

std::size_t Queue::spill(std::vector<std::shared_ptr<Event>>* letGo, std::size_t keepFront) {
  std::string target;
  std::uint64_t dropped = 0;
  bool first_drop = false;
  bool room_again = false;
  std::uint64_t episode = 0;
  std::size_t written = 0;
  int failure = 0;
  fs::path path;
  fs::path directory;
  OutputFormat format;
  // The nodes to write, taken out of the ring: this thread's alone (a node that others share,
  // read from the legacy file, is pinned, and nobody empties it), so they are read without the
  // node lock.
  std::vector<EventNodePtr> batch;
  // The nodes before the batch when it left the ring: a failed write puts it back after those
  // of them still there (a transfer in flight).
  std::vector<EventNodePtr> before;
  {
    std::lock_guard lock(mutex_);
    if (!spillPlace_ || ring_.size() <= keepFront || spillWriting_) {
      return 0;
    }
    target = settings_.describeTarget();
    format = settings_.format;
    directory = spillPlace_->directory;
    path = directory / (spillPlace_->prefix + settings_.getCacheId() + ".cache");
    // The nodes leave the ring now, moved rather than copied: their rendering, the write and
    // their letting go take no lock that sources or the delivery thread wait on. Until the write
    // is counted they stay among the queue's events (its size, bytes and hold-back), and a save
    // or a rename waits for it, so they are never in neither ring nor file.
    const auto first = ring_.begin() + static_cast<std::ptrdiff_t>(keepFront);
    before.assign(ring_.begin(), first);
    batch.assign(std::make_move_iterator(first), std::make_move_iterator(ring_.end()));
    ring_.erase(first, ring_.end());
    inTransit_ = batch.size();
    spillWriting_ = true;
  }
  // One buffer serves every spill of the thread: a window's lines take megabytes, which a string
  // grown line by line would copy again and again.
  thread_local std::string spill_text;
  std::string& text = spill_text;
  text.clear();
  std::uint64_t lines = 0;
  for (const EventNodePtr& node : batch) {
    lines += cacheLine(*node, format, path, text) ? 1 : 0;
  }
  const std::uint64_t room = spillRoomForTest_ ? spillRoomForTest_() : detail::spillRoom(directory);
  // Beyond the reserve nothing is written: the nodes are dropped, counted like a full queue's
  // drops. Only this thread writes the file, and a save, a rename or a close waits for the write.
  const bool fits = text.size() <= room;
  int write_failure = 0;
  if (fits) {
    detail::SpillFile* file = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (!spill_) {
        spill_ = detail::SpillFile::open(path, write_failure);
      }
      file = spill_.get();
    }
    if (file != nullptr) {
      write_failure = file->write(text);
    }
  }
  std::size_t bytes = 0;
  for (const EventNodePtr& node : batch) {
    bytes += node->bytes;
  }
  {
    std::lock_guard lock(mutex_);
    if (!fits) {
      dropped = batch.size();
      dropped_ += dropped;
      first_drop = !noRoom_;
      noRoom_ = true;
      episodeDropped_ += dropped;
      bytes_ -= std::min(bytes_, bytes);
      lastLeft_ = std::chrono::steady_clock::now();
    } else if (write_failure == 0) {
      spill_->written(text.size(), lines);
      written = lines;
      spillFailing_ = false;
      if (noRoom_) {
        noRoom_ = false;
        room_again = true;
        std::swap(episode, episodeDropped_);
      }
      bytes_ -= std::min(bytes_, bytes);
      lastLeft_ = std::chrono::steady_clock::now();
    } else {
      // The file cannot be opened or written: the ring keeps its nodes, bounded by the memory
      // limit, before those that came meanwhile.
      if (spill_) {
        spill_->cutBack(write_failure);
        if (spill_->done()) {
          spill_.reset();
        }
      }
      const bool first_failure = !spillFailing_;
      spillFailing_ = true;
      failure = first_failure ? write_failure : 0;
      auto at = ring_.begin();
      while (at != ring_.end() && std::find(before.begin(), before.end(), *at) != before.end()) {
        ++at;
      }
      ring_.insert(at, batch.begin(), batch.end());
    }
    inTransit_ = 0;
    spillWriting_ = false;
  }
  spillWritten_.notify_all();
  if (write_failure == 0) {
    // Written or dropped, the nodes are this thread's alone now: let go without the locks. A node
    // made at run time (pin count 0) gives its event up, as the release rule has it.
    for (const EventNodePtr& node : batch) {
      if (!node->event) {
        continue;
      }
      node->event->noteLetGo();
      if (node->pinCount == 0) {
        if (letGo != nullptr) {
          letGo->push_back(std::move(node->event));
        }
        node->event.reset();
      } else if (letGo != nullptr) {
        letGo->push_back(node->event);
      }
    }
  }
  if (text.capacity() > kKeptSpillBufferBytes) {
    text = std::string();  // an outsized window's buffer is not kept
  }
  if (failure != 0) {
    VEXLO_LOG(logger(), error) << "Queue: Unable to write the events of destination \"" << target
                               << "\" to its cache file " << path << ": " << std::strerror(failure)
                               << "; they wait in memory";
  }
  if (first_drop) {
    VEXLO_LOG(logger(), warning)
        << "Queue: The cache folder " << path.parent_path()
        << " has no room beyond its reserve of free space: events for destination \"" << target
        << "\" are dropped until it has room";
  }
  if (room_again) {
    VEXLO_LOG(logger(), warning) << "Queue: The cache folder " << path.parent_path()
                                 << " has room again: events for destination \"" << target
                                 << "\" go to its cache file";
  }
  reportDropEpisode(episode, DropCause::NoRoomOnDisk);  // only room coming back ends one here
  if (written > 0) {
    VEXLO_LOG(logger(), debug) << "Queue: " << written << " event(s) of destination \"" << target
                               << "\" written to " << path;
  }
  return written;
}

void Queue::syncSpill(bool force) {
  int descriptor = -1;
  fs::path path;
  {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (!spill_ || !spill_->unsynced() || (!force && now - lastSpillSync_ < kSpillSyncEvery)) {
      return;
    }
    lastSpillSync_ = now;
    path = spill_->path();
    descriptor = spill_->beginSync();
    if (descriptor < 0) {
      VEXLO_LOG(logger(), error) << "Queue: Unable to sync cache file " << path << ": "
                                 << std::strerror(spill_->error());
      return;
    }
  }
  // The disk's wait holds no lock: sources and the delivery thread go on meanwhile.
  if (const int failure = detail::finishSync(descriptor); failure != 0) {
    VEXLO_LOG(logger(), error) << "Queue: Unable to sync cache file " << path << ": "
                               << std::strerror(failure);
  }
}

std::uint64_t Queue::spilledEvents() const {
  std::lock_guard lock(mutex_);
  return spill_ ? spill_->pending() : 0;
}

bool Queue::hasSpilled() const {
  std::lock_guard lock(mutex_);
  return drainingLocked();
}

std::shared_ptr<Event> Queue::restoreLineLocked(const std::string& text, bool tooLong) const {
  // "<id>|<pin count>|<record>"; anything else is damage, logged and skipped.
  const std::vector<std::string> fields = splitFields(text, 2);
  std::uint64_t id = 0;
  std::uint64_t pin = 0;
  const bool numbered = !tooLong && fields.size() >= 2 && parseDecimal(fields[0], id) &&
                        parseDecimal(fields[1], pin);
  std::string damage;
  std::shared_ptr<Event> event;
  if (tooLong) {
    damage = "a line longer than " + std::to_string(detail::kMaxCacheLineBytes) + " bytes";
  } else if (!numbered) {
    damage = "not a cache line";
  } else if (fields.size() < 3 || fields[2].empty()) {
    damage = "no event text";
  } else {
    event = restoreCachedEvent(spillPlace_->hostAddress, spillPlace_->shortName,
                               spillPlace_->version, fields[2], damage);
  }
  if (!event) {
    VEXLO_LOG(logger(), error) << "EventCache: Failed to load event "
                               << (numbered ? std::to_string(id) + " " : std::string()) << "from "
                               << spill_->path() << ": " << damage << "; skipped";
  }
  return event;
}

std::vector<std::shared_ptr<Event>> Queue::spilledFront(std::size_t max) {
  // About one transfer's worth is read ahead.
  constexpr std::size_t kReadBytes = 1024 * 1024;
  std::lock_guard lock(mutex_);
  if (!spill_ || !spillPlace_) {
    return {};
  }
  spillOneByOne_ = max == 1;
  for (;;) {
    if (replay_.size() < max && !spill_->readToEnd()) {
      std::vector<detail::SpillFile::Line> lines;
      if (!spill_->read(max - replay_.size(), kReadBytes, lines)) {
        VEXLO_LOG(logger(), error) << "Queue: Unable to read cache file " << spill_->path() << ": "
                                   << std::strerror(spill_->error());
      }
      for (detail::SpillFile::Line& line : lines) {
        std::shared_ptr<Event> event = restoreLineLocked(line.text, line.tooLong);
        if (event) {
          event->setSent();  // let go by every queue when it was written
        }
        replay_.push_back(Replayed{std::move(event), line.end});
      }
    }
    // Damaged lines at the front are done with.
    std::size_t skipped = 0;
    while (!replay_.empty() && !replay_.front().event) {
      spill_->markSent(replay_.front().end, 1, spillOneByOne_);
      replay_.pop_front();
      ++skipped;
    }
    if (skipped == 0 || replay_.size() >= max || spill_->readToEnd()) {
      break;
    }
  }
  std::vector<std::shared_ptr<Event>> events;
  for (const Replayed& replayed : replay_) {
    if (events.size() >= max || !replayed.event) {
      break;
    }
    events.push_back(replayed.event);
  }
  if (events.empty() && spill_->done() && !spillWriting_) {  // a write under way adds to it
    closeSpillLocked();
  }
  return events;
}

void Queue::eraseSpilled(std::size_t count) {
  std::lock_guard lock(mutex_);
  if (!spill_) {
    return;
  }
  count = std::min(count, replay_.size());
  if (count == 0) {
    return;
  }
  spill_->markSent(replay_[count - 1].end, count, spillOneByOne_);
  replay_.erase(replay_.begin(), replay_.begin() + static_cast<std::ptrdiff_t>(count));
  lastLeft_ = std::chrono::steady_clock::now();
  if (spill_->done() && !spillWriting_) {  // a write under way adds to it
    VEXLO_LOG(logger(), info) << "Queue: Every event of cache file " << spill_->path()
                              << " was sent to destination \"" << settings_.describeTarget()
                              << "\"";
    closeSpillLocked();
  }
}

void Queue::closeSpillLocked() {
  if (!spill_) {
    return;
  }
  const std::unique_ptr<detail::SpillFile> file = std::move(spill_);
  const fs::path path = file->path();
  const off_t sent = file->sentOffset();
  const bool done = file->done();
  replay_.clear();
  std::error_code removal;
  if (done) {
    detail::removeSpillProgress(path);
    if (!fs::remove(path, removal) && removal) {
      VEXLO_LOG(logger(), error) << "Queue: Failed deleting referrenced cache file: " << path << " "
                                 << removal.message();
    }
    return;
  }
  // Kept as it is, sent lines and all: its progress file says how far it went, and the next start
  // sends on from there. Writing it again less those lines would copy what the outage left, which
  // can be most of the disk.
  if (file->unsynced() && !file->sync()) {
    VEXLO_LOG(logger(), error) << "Queue: Unable to sync cache file " << path << ": "
                               << std::strerror(file->error());
  }
  if (sent > 0) {
    file->syncProgress();
  }
}

bool Queue::loadCache(const fs::path& directory, const LegacyNodeMap& legacyNodes,
                      const std::string& hostAddress, const std::string& shortName,
                      const std::string& version, const std::string& prefix) {
  setSpillPlace(SpillPlace{directory, prefix, hostAddress, shortName, version});
  const std::string description = getDestinationSettings().describeTarget();
  VEXLO_LOG(logger(), debug) << "Queue: Loading Cache for queue: " << description;
  const fs::path path = cacheFilePath(directory, prefix);
  std::lock_guard lock(mutex_);
  if (spill_) {
    return true;  // the queue's own file, written since this process started: not read again
  }
  takeUpVersionedFileLocked(directory, prefix, path);
  if (!legacyNodes.empty()) {
    // Lines of an earlier version may name their event in the legacy file alone.
    return loadLegacyReferringCacheLocked(path, legacyNodes, hostAddress, shortName, version);
  }
  // The file is taken up as it is and not read here: an outage can have filled it with gigabytes,
  // and the start (the service manager's wait, every other destination, every source) would wait
  // for them. It is read as it is sent, a damaged line logged and skipped when its turn comes.
  // What an earlier run sent of it (kept beside it) is not sent again.
  const off_t sent = detail::readSpillProgress(path);
  int failure = 0;
  off_t cut = 0;
  spill_ = detail::SpillFile::open(path, failure, sent, false, &cut);
  if (!spill_) {
    if (failure == ENOENT) {
      VEXLO_LOG(logger(), debug) << "Queue: No cache file found: " << path;
      return true;
    }
    VEXLO_LOG(logger(), error) << "Queue: Unable to open cache file " << path << ": "
                               << std::strerror(failure) << "; its events are not sent";
    return false;
  }
  if (cut > 0) {
    VEXLO_LOG(logger(), error) << "EventCache: Cache file " << path
                               << " ends inside a line, cut short by a crash: 1 damaged line(s) "
                                  "skipped (its last "
                               << cut << " byte(s))";
  }
  if (spill_->done()) {
    VEXLO_LOG(logger(), info) << "Queue: No event to send in file:" << path;
    closeSpillLocked();
    return cut == 0;
  }
  const std::string resumed =
      sent > 0 ? "; its first " + std::to_string(sent) + " byte(s) were sent before" : "";
  VEXLO_LOG(logger(), info) << "Queue: " << spill_->pendingBytes() << " byte(s) of events in file:"
                            << path << " wait for " << description
                            << ": they stay in the file until sent, and are sent from there first"
                            << resumed;
  return cut == 0;
}

void Queue::takeUpVersionedFileLocked(const fs::path& directory, const std::string& prefix,
                                      const fs::path& path) {
  const fs::path versioned = directory / (prefix + settings_.getVersionedCacheId() + ".cache");
  std::error_code ignored;
  if (versioned == path || fs::exists(path, ignored) || !fs::exists(versioned, ignored)) {
    return;
  }
  // Named as earlier runs named a CEF or LEEF destination's file, with the agent's version.
  if (const int failure = detail::moveSpillFile(versioned, detail::readSpillProgress(versioned), path)) {
    VEXLO_LOG(logger(), error) << "Queue: Unable to rename cache file " << versioned << " to "
                               << path << ": " << std::strerror(failure)
                               << "; its events are not sent";
    return;
  }
  VEXLO_LOG(logger(), info) << "Queue: Cache file " << versioned << " renamed to " << path;
}

// The lines of such a file are parsed here, and the file is written again with each event's own
// text: it is as small as the queue of the version that wrote it.
bool Queue::loadLegacyReferringCacheLocked(const fs::path& path, const LegacyNodeMap& legacyNodes,
                                           const std::string& hostAddress,
                                           const std::string& shortName,
                                           const std::string& version) {
  const std::string description = settings_.describeTarget();
  // What an earlier run sent of the file (kept beside it) is not read, and not sent again.
  off_t sent = detail::readSpillProgress(path);
  CacheLineReader reader(path, sent);
  if (!reader.isOpen()) {
    VEXLO_LOG(logger(), debug) << "Queue: No cache file found or permissions denied to cache file:"
                               << path;
    return true;
  }
  // A line's node; none, logged unless `quiet`, for a damaged line.
  bool refers_legacy = false;
  const auto parse = [&](const std::string& line, bool quiet) -> EventNodePtr {
    const std::vector<std::string> fields = splitFields(line, 2);
    std::uint64_t id = 0;
    std::uint64_t pin = 0;
    if (fields.size() < 2 || !parseDecimal(fields[0], id) || !parseDecimal(fields[1], pin)) {
      if (!quiet) {
        VEXLO_LOG(logger(), error) << "EventCache: Failed to load event from " << path;
      }
      return nullptr;
    }
    const std::int64_t pin_count = static_cast<std::int64_t>(pin);
    EventNodePtr node;
    if (fields.size() == 3 && !fields[2].empty()) {
      std::string damage;
      std::shared_ptr<Event> event =
          restoreCachedEvent(hostAddress, shortName, version, fields[2], damage);
      if (!event) {
        if (!quiet) {
          VEXLO_LOG(logger(), error) << "EventCache: Failed to load event " << id << " from "
                                     << path << ": " << damage;
        }
        return nullptr;
      }
      node = std::make_shared<EventNode>(std::move(event), id, pin_count);
    } else {
      const auto legacy = legacyNodes.find(id);
      if (legacy == legacyNodes.end()) {
        if (!quiet) {
          VEXLO_LOG(logger(), error) << "EventCache: Event " << id << " in " << path
                                     << " has no text and no entry in the legacy cache; skipped";
        }
        return nullptr;
      }
      // Each queue owns its nodes; the legacy map serves every queue.
      node = std::make_shared<EventNode>(legacy->second->event, legacy->second->id,
                                         legacy->second->pinCount);
      refers_legacy = true;
    }
    node->bytes = nodeBytes(node->event.get());
    return node;
  };
  // The file stays on disk and is sent from there, every line of it, and deleted only once all
  // went: its events are on disk alone until then, so a kill before they are sent loses none.
  std::uint64_t good = 0;
  std::uint64_t damaged = 0;
  const ReadOutcome outcome = readLines(reader, path, [&](const std::string& line) {
    ++(parse(line, false) ? good : damaged);
  });
  if (outcome == ReadOutcome::DamagedTail) {
    ++damaged;  // the cut last line
  }
  const std::string skipped =
      damaged > 0 ? "; " + std::to_string(damaged) + " damaged line(s) skipped" : "";
  if (outcome == ReadOutcome::ReadError) {
    // Sending reads the file again, and tries again a second later should that fail too.
    VEXLO_LOG(logger(), error) << "Queue: Failed to read cache file " << path << " of "
                               << description << ": " << std::strerror(reader.error())
                               << "; it is read again as its events are sent";
  } else if (good == 0) {
    VEXLO_LOG(logger(), info) << "Queue: No event to send in file:" << path << skipped;
    std::error_code removal;
    detail::removeSpillProgress(path);
    if (!fs::remove(path, removal) && removal) {
      VEXLO_LOG(logger(), error) << "Queue: Failed deleting referrenced cache file: " << path
                                 << " " << removal.message();
    }
    return outcome == ReadOutcome::Complete;
  } else if (damaged > 0 || refers_legacy || outcome != ReadOutcome::Complete) {
    // Only whole, readable records are sent from the file: write it again with those alone.
    CacheLineReader again(path, sent);
    detail::AtomicAppendWriter writer;
    std::error_code size_error;
    const auto size = static_cast<off_t>(fs::file_size(path, size_error));
    bool rewritten = again.isOpen() && writer.open(path, size);  // nothing of the old content
    std::string line;
    for (CacheLineReader::Result result = again.next(line);
         rewritten && result != CacheLineReader::Result::End &&
         result != CacheLineReader::Result::DamagedTail;
         result = again.next(line)) {
      if (result == CacheLineReader::Result::Error) {
        rewritten = false;
      } else if (result == CacheLineReader::Result::Line) {
        const EventNodePtr node = parse(line, true);
        std::string text;
        rewritten = !node || !cacheLine(*node, settings_.format, path, text) || writer.write(text);
      }
    }
    if (!rewritten || !writer.commit()) {
      VEXLO_LOG(logger(), error) << "Queue: Unable to write cache file " << path
                                 << " again without its damaged lines: "
                                 << std::strerror(writer.error());
    } else {
      detail::removeSpillProgress(path);  // the new file holds only what was not sent
      sent = 0;
    }
  }
  const std::string resumed =
      sent > 0 ? "; its first " + std::to_string(sent) + " byte(s) were sent before" : "";
  int failure = 0;
  spill_ = detail::SpillFile::open(path, failure, sent);
  if (!spill_) {
    VEXLO_LOG(logger(), error) << "Queue: Unable to open cache file " << path << ": "
                               << std::strerror(failure) << "; its events are not sent";
    return false;
  }
  VEXLO_LOG(logger(), info) << "Queue: " << good << " event(s) of file:" << path << " wait for "
                            << description
                            << ": they stay in the file until sent, and are sent from there first"
                            << skipped << resumed;
  return outcome == ReadOutcome::Complete && damaged == 0;
}

void EventCache::saveCaches(const fs::path& directory, const std::string& prefix,
                            CacheSaveReport* report) {
  std::unique_lock lock(lock_);
  VEXLO_LOG(logger(), debug) << "EventCache: Saving Cache for " << entries_.size() << " queue(s)";
  std::size_t empty_queues = 0;
  for (const auto& [name, entry] : entries_) {
    if (entry.queue->empty()) {
      ++empty_queues;
    } else {
      (void)entry.queue->saveCache(directory, prefix, report);
    }
  }
  if (empty_queues == entries_.size()) {
    VEXLO_LOG(logger(), debug) << "EventCache: All queues are empty. Nothing to save.";
    return;
  }
  std::error_code status_error;
  const fs::file_status status = fs::status(directory, status_error);
  if (status.type() == fs::file_type::not_found) {
    VEXLO_LOG(logger(), error) << "EventCache: Cache directory ( " << directory
                               << ") doesn't exist, unable to save cache";
  } else if (status_error) {
    VEXLO_LOG(logger(), error) << "EventCache: Cache directory ( " << directory
                               << ") cannot be read: " << status_error.message();
  }
}

bool EventCache::loadCaches(const fs::path& directory, const std::string& prefix,
                            const std::string& hostAddress, const std::string& shortName,
                            const std::string& version) {
  std::unique_lock lock(lock_);
  VEXLO_LOG(logger(), debug) << "EventCache: Loading Cache for " << entries_.size() << " queue(s)";
  std::error_code status_error;
  const fs::file_status status = fs::status(directory, status_error);
  if (status.type() == fs::file_type::not_found) {
    VEXLO_LOG(logger(), error) << "EventCache: cache directory " << directory
                               << " doesn't exist, unable to load cache if exists";
    return true;
  }
  if (status_error) {
    VEXLO_LOG(logger(), error) << "EventCache: cache directory " << directory
                               << " cannot be read: " << status_error.message();
    return true;
  }
  // Read once for every queue: a damaged legacy file costs only its own entries.
  LegacyNodeMap legacy_nodes;
  (void)loadEventCache(directory, prefix, hostAddress, shortName, version, legacy_nodes);
  // Queues that differ only in what their file name leaves out share one file: the first in
  // name order sends it, as a second reader would send every line twice.
  std::unordered_set<std::string> taken;
  for (const auto& [name, entry] : entries_) {
    if (taken.insert(entry.queue->cacheFilePath(directory, prefix).filename().string()).second) {
      (void)entry.queue->loadCache(directory, legacy_nodes, hostAddress, shortName, version,
                                   prefix);
    } else {
      entry.queue->setSpillPlace(SpillPlace{directory, prefix, hostAddress, shortName, version});
    }
  }
  removeStaleCacheFilesLocked(directory, prefix);
  return true;
}

bool EventCache::loadEventCache(const fs::path& directory, const std::string& prefix,
                                const std::string& hostAddress, const std::string& shortName,
                                const std::string& version, LegacyNodeMap& nodes) {
  VEXLO_LOG(logger(), debug) << "EventCache: Loading event cache";
  const fs::path path = directory / (prefix + "Event.cache");
  CacheLineReader reader(path);
  if (!reader.isOpen()) {
    VEXLO_LOG(logger(), debug)
        << "EventCache: No cache file found or permissions denied to cache file:" << path;
    return true;
  }
  const ReadOutcome outcome = readLines(reader, path, [&](const std::string& line) {
    // Older layout: id|pin|flag|text; newer: source type|host|id|pin|flag|text.
    std::vector<std::string> fields = splitFields(line, 5);
    std::uint64_t first = 0;
    bool newer = false;
    switch (parseLegacyNumber(fields[0], first)) {
      case LegacyNumber::Number:
        fields = splitFields(line, 3);
        break;
      case LegacyNumber::NotANumber:
        VEXLO_LOG(logger(), info) << "EventCache: Found cache from v5.6+";
        newer = true;
        break;
      case LegacyNumber::OutOfRange:
        VEXLO_LOG(logger(), error) << "EventCache: Failed to read event, out of range exception."
                                   << escapeControlCharacters(line);
        newer = true;
        break;
    }
    const std::size_t numbers_at = newer ? 2 : 0;
    std::uint64_t id = 0;
    std::uint64_t pin = 0;
    std::uint64_t flag = 0;
    if (fields.size() < numbers_at + 3 ||
        parseLegacyNumber(fields[numbers_at], id) != LegacyNumber::Number ||
        parseLegacyNumber(fields[numbers_at + 1], pin) != LegacyNumber::Number ||
        parseLegacyNumber(fields[numbers_at + 2], flag) != LegacyNumber::Number) {
      // A line too short for its layout is skipped like a bad number: the lines after it count.
      VEXLO_LOG(logger(), error) << "EventCache: Failed to load event from " << path;
      return;
    }
    const std::string text = fields.size() > numbers_at + 3 ? fields[numbers_at + 3] : "";
    std::shared_ptr<Event> carrier = makeCacheCarrier(hostAddress, shortName, version, text);
    if (newer) {
      carrier->setSourceType(fields[0]);
      carrier->setHost(fields[1]);
    }
    nodes.insert_or_assign(
        id, std::make_shared<EventNode>(std::move(carrier), id, static_cast<std::int64_t>(pin)));
  });
  if (outcome == ReadOutcome::ReadError) {
    VEXLO_LOG(logger(), error) << "EventCache: Failed to load cache from " << path
                               << " - cache corrupt, discarding cache";
    return false;
  }
  if (outcome == ReadOutcome::DamagedTail) {
    return false;
  }
  VEXLO_LOG(logger(), info) << "EventCache: Loaded " << nodes.size()
                            << " event(s) from file:" << path;
  return true;
}

void EventCache::removeStaleCacheFiles(const fs::path& directory, const std::string& prefix) {
  std::unique_lock lock(lock_);
  removeStaleCacheFilesLocked(directory, prefix);
}

namespace {

// Whole lines of `path`: the events a cache file holds; none when `stop` was asked for first.
std::optional<std::uint64_t> countLines(const fs::path& path, const std::stop_token& stop) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    return 0;
  }
  std::vector<char> block(1024 * 1024);
  std::uint64_t lines = 0;
  while (!stop.stop_requested()) {
    const ssize_t got = ::read(fd, block.data(), block.size());
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      ::close(fd);
      return lines;
    }
    // memchr, not a byte loop: it takes many bytes a step.
    const char* const end = block.data() + got;
    for (const char* at = block.data();
         (at = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)))) != nullptr;
         ++at) {
      ++lines;
    }
  }
  ::close(fd);
  return std::nullopt;
}

// A free name for a kept file: path + kUnclaimedSuffix, then with "-2", "-3", ...
fs::path keptName(const fs::path& path) {
  fs::path kept = path.string() + std::string(kUnclaimedSuffix);
  std::error_code error;
  for (int n = 2; fs::exists(kept, error); ++n) {
    kept = path.string() + std::string(kUnclaimedSuffix) + "-" + std::to_string(n);
  }
  return kept;
}

}  // namespace

// Counts the files a sweep kept and logs the WARNING of each, on a thread of its own. Destroyed,
// it stops counting and says which files it did not count.
class KeptFileCounter {
public:
  struct Kept {
    fs::path original;
    fs::path kept;
  };
  explicit KeptFileCounter(std::vector<Kept> files)
      : thread_([files = std::move(files)](const std::stop_token& stop) {
          for (const Kept& file : files) {
            const std::optional<std::uint64_t> events = countLines(file.kept, stop);
            const std::string count = events ? "its " + std::to_string(*events) +
                                                   " unsent event(s) are kept in "
                                             : "its unsent events (not counted: the agent "
                                               "stopped first) are kept in ";
            VEXLO_LOG(logger(), warning)
                << "EventCache: Cache file " << file.original
                << " belongs to no configured destination (its destination was changed or "
                   "removed): "
                << count << file.kept << " and are not sent";
          }
        }) {}
  void join() { thread_.join(); }

private:
  std::jthread thread_;
};

// Here, where the counter is a whole type.
EventCache::EventCache(std::int32_t discardMode) : discardMode_(discardMode) {}
EventCache::~EventCache() = default;

void EventCache::waitForKeptFileWarnings() {
  std::unique_lock lock(lock_);
  if (keptCounter_) {
    keptCounter_->join();
    keptCounter_.reset();
  }
}

void EventCache::removeStaleCacheFilesLocked(const fs::path& directory, const std::string& prefix) {
  VEXLO_LOG(logger(), debug) << "EventCache: Removing stale cache files";
  std::vector<KeptFileCounter::Kept> kept_files;
  sweepCacheFiles(directory, prefix, [&](const fs::path& path) {
    const std::string file_name = path.filename().string();
    const bool temporary =
        file_name.find(".cache" + std::string(detail::kTemporarySuffix)) != std::string::npos;
    if (temporary || file_name == prefix + "Event.cache") {
      // An unfinished save (the file it was to replace is intact), or the legacy file, whose
      // entries the queues' files took at this load.
      return true;
    }
    if (file_name.find(".cache" + std::string(kUnclaimedSuffix)) != std::string::npos) {
      return false;  // kept at an earlier start, and said so then
    }
    const bool progress = path.extension() == ".sent";
    for (const auto& [name, entry] : entries_) {
      const fs::path claimed = entry.queue->cacheFilePath(directory, prefix);
      if (claimed.filename() == path.filename() ||
          (progress && detail::spillProgressPath(claimed).filename() == path.filename())) {
        return false;  // a queue's file, still being sent, or how far it was
      }
    }
    if (progress) {
      return true;  // of a file no queue sends
    }
    // Events of a destination that changed or went: never deleted in silence, never read again.
    const fs::path kept = keptName(path);
    std::error_code error;
    fs::rename(path, kept, error);
    if (error) {
      VEXLO_LOG(logger(), error) << "EventCache: Cache file " << path
                                 << " belongs to no configured destination and cannot be renamed: "
                                 << error.message();
      return false;
    }
    kept_files.push_back(KeptFileCounter::Kept{path, kept});
    return false;
  });
  if (!kept_files.empty()) {
    keptCounter_.reset();  // an earlier sweep's, should it still count
    keptCounter_ = std::make_unique<KeptFileCounter>(std::move(kept_files));
  }
}

void EventCache::deleteCacheFiles(const fs::path& directory, const std::string& prefix) {
  std::unique_lock lock(lock_);
  sweepCacheFiles(directory, prefix, [](const fs::path&) { return true; });
}

void EventCache::sweepCacheFiles(const fs::path& directory, const std::string& prefix,
                                 const std::function<bool(const fs::path&)>& remove) {
  std::error_code walk_error;
  fs::directory_iterator entry(directory, walk_error);
  for (; !walk_error && entry != fs::directory_iterator(); entry.increment(walk_error)) {
    const bool regular = entry->is_regular_file(walk_error);
    if (walk_error) {
      break;
    }
    const fs::path& path = entry->path();
    const std::string file_name = path.filename().string();
    if (!regular || !isLeftoverCacheFile(file_name, path.extension(), prefix) ||
        !remove(path)) {
      continue;
    }
    VEXLO_LOG(logger(), debug) << "EventCache: Non referenced cache file found, removing: " << path;
    std::error_code removal;
    if (!fs::remove(path, removal) && removal) {
      VEXLO_LOG(logger(), error)
          << "EventCache: Failed deleting unreferenced cache file, ignoring for now: " << path
          << " " << removal.message();
    }
  }
  if (walk_error) {
    VEXLO_LOG(logger(), error) << "Failed deleting the existing disk cache: "
                               << walk_error.message();
  }
}

}  // namespace Vexlo
