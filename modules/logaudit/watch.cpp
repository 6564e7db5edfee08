#include "logaudit/watch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/regex.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>

#include "logaudit/file_system_filter.h"
#include "logaudit/file_system_observer.h"
#include "logaudit/filter.h"
#include "logaudit/log_path_recorder.h"
#include "logaudit/watch_directive.h"
#include "logaudit/watch_files.h"
#include "logaudit/watch_match.h"
#include "vexlo/foundation/log.h"
#include "vexlo/vocabulary/log_audit.h"

namespace LogAudit {

namespace {

// The log type whose files hold XML journal records.
constexpr std::int32_t kJournalLogType = 14;
// The largest journal record; a longer one is cut.
constexpr std::size_t kMaxJournalRecord = 1048576;

// Encodings of 16 or 32 bits: their text is full of NUL bytes.
bool isWideEncoding(int encoding) { return encoding >= 3 && encoding <= 6; }

// A line feed or a NUL ends a record, unless the directive names separator words (any ";" or " "
// separates them; empty words are dropped).
std::string separatorExpression(const WatchDirective& directive) {
  const auto [type, value] = directive.getLineType();
  if (type != WatchDirective::kSeparated) {
    return std::string(GenericMatch::kLineEnd);
  }
  std::string words;
  std::string word;
  const auto flush = [&]() {
    if (!word.empty()) {
      words += (words.empty() ? "" : "|") + word;
      word.clear();
    }
  };
  for (const char c : value) {
    if (c == ';' || c == ' ') {
      flush();
    } else {
      word.push_back(c);
    }
  }
  flush();
  return "(" + words + ")";
}

}  // namespace

Watch::Watch(std::shared_ptr<WatchFiles> files, EventCallback callback, std::size_t size_limit,
             bool past_changes)
    : size_limit_(size_limit),
      past_changes_(past_changes),
      files_(std::move(files)),
      callback_(std::move(callback)) {}

Watch::~Watch() = default;

bool Watch::setup(std::shared_ptr<const WatchDirective> directive) {
  file_filter_.reset();
  try {
    separator_ = std::make_unique<boost::regex>(separatorExpression(*directive));
    const auto features = directive->getFeatures();
    const int mode = (features & Vexlo::FeatureBits::kRecursive) != 0
                         ? Vexlo::FileSystemFilter::RECURSIVE
                         : Vexlo::FileSystemFilter::LINEAR;
    if ((features & Vexlo::FeatureBits::kDateBased) != 0) {
      file_filter_ = std::make_shared<Vexlo::DateBasedFileSystemFilter>(
          directive->getBaseDirectory(), directive->getDirRegex(), directive->getFileRegex(), mode);
    } else {
      file_filter_ = std::make_shared<Vexlo::RegularFileSystemFilter>(
          directive->getBaseDirectory(), directive->getDirRegex(), directive->getFileRegex(), mode,
          0);
    }
    if ((features & Vexlo::FeatureBits::kWildcardDirectory) != 0) {
      file_filter_->setWildcard();
    }
    observer_ = std::make_shared<Vexlo::FileSystemObserver>(directive->getBaseDirectory(),
                                                            file_filter_, past_changes_);
    errors_ = std::make_shared<WatchErrors>();
    directive_ = directive;
    observer_->addListener(shared_from_this());
    PathRecorder recorder;
    observer_->scanInto(recorder);
    files_->synchronize(recorder.entries(), !observer_->lastPassIncomplete());
  } catch (const boost::regex_error& error) {
    VEXLO_LOG(Vexlo::log::general(), error)
        << "Failed to initialise watch filter: " << error.what();
    return false;
  } catch (const std::exception& error) {
    VEXLO_LOG(Vexlo::log::general(), error) << "Failed to create watch directive: " << error.what();
    return false;
  }
  return true;
}

void Watch::setFilters(std::vector<std::shared_ptr<Filter>> filters) {
  filters_ = std::move(filters);
}

bool Watch::poll() {
  if (!files_) {
    return false;
  }
  return files_->forEach([this](const std::shared_ptr<WatchPath>& file) {
    const auto began = std::chrono::steady_clock::now();
    const bool more = readFile(file);
    reading_ += std::chrono::steady_clock::now() - began;
    return more;
  });
}

std::string Watch::getMatchingFilesText() const { return files_ ? files_->describe() : ""; }

std::string Watch::getErrorsText() const { return errors_ ? errors_->text() : ""; }

std::vector<std::string> Watch::getMatchingFileList() const {
  return files_ ? files_->pickedPaths() : std::vector<std::string>();
}

std::vector<std::string> Watch::getErrorList() const {
  return errors_ ? errors_->lines() : std::vector<std::string>();
}

void Watch::close() {
  if (observer_) {
    observer_->removeListener(shared_from_this());
  }
  observer_.reset();
  files_.reset();
  pending_.clear();
}

void Watch::onScanBegin(Vexlo::FileSystemObserver& /*observer*/) {
  change_counter_ = 0;
  VEXLO_LOG(Vexlo::log::general(), debug)
      << "Beginning Change Scan for:" << (file_filter_ ? file_filter_->describe() : "");
  if (!errors_ || !directive_) {
    return;
  }
  errors_->clear();
  if (directive_->isSingleFile()) {
    const std::filesystem::path path =
        std::filesystem::path(directive_->getDirFilter()) / directive_->getFileFilter();
    std::error_code error;
    if (!std::filesystem::exists(path, error)) {
      errors_->add(path, error);
    }
  }
}

void Watch::onScanEnd(Vexlo::FileSystemObserver& /*observer*/) {
  VEXLO_LOG(Vexlo::log::general(), debug)
      << "Scan Finished: " << change_counter_.load() << " Files modified";
  if (files_) {
    files_->noticeReplaced();
  }
}

void Watch::onFileAdded(const Vexlo::FileSystemEntry& entry) {
  std::error_code error;
  if (files_ && std::filesystem::is_regular_file(entry.path, error)) {
    files_->add(entry);
  }
}

void Watch::onFileRemoved(const Vexlo::FileSystemEntry& entry) {
  if (files_) {
    files_->remove(entry);
  }
}

void Watch::onError(const std::filesystem::path& path, const std::error_code& error) {
  if (errors_) {
    errors_->add(path, error);
  }
  if (files_) {
    Vexlo::FileSystemEntry entry;
    entry.path = path;
    files_->remove(entry);
  }
}

std::shared_ptr<WatchMatch> Watch::makeMatch(const std::shared_ptr<WatchPath>& file) const {
  std::shared_ptr<WatchMatch> match;
  if (directive_->getLogType().first == kJournalLogType) {
    const std::string tag(Vexlo::kJournalRecordName);
    if (file->encoding() == 3 || file->encoding() == 4) {
      match = Utf16XMLMatch::create(tag, kMaxJournalRecord, directive_, file->encoding() == 4);
    } else {
      match = XMLMatchUTF8::create(tag, kMaxJournalRecord, directive_);
    }
  } else {
    match = GenericMatch::create(*separator_, size_limit_, directive_);
  }
  match->setWatchPath(file);
  return match;
}

bool Watch::readFile(const std::shared_ptr<WatchPath>& file) {
  // Text the driver refused last time goes first, before anything new of this file is read.
  if (const auto pending = pending_.find(file); pending != pending_.end()) {
    const boost::logic::tribool taken = callback_(pending->second);
    if (!taken) {
      moveOverHanded(*file, *pending->second);
      return false;
    }
    file->carried = pending->second->state().remainder;
    file->position += pending->second->state().consumed;
    pending_.erase(pending);
    file->waiting = false;
    if (boost::logic::indeterminate(taken)) {
      return false;
    }
  }
  VEXLO_LOG(Vexlo::log::general(), debug)
      << "File Changed: " << Vexlo::escapeControlCharacters(file->path().string());
  ++change_counter_;
  int open_error = 0;
  const int descriptor = file->openFile(open_error);
  if (descriptor < 0) {
    if (open_error == ESTALE) {
      return true;  // renamed since the poll looked at its name: the next poll follows it
    }
    // Once a minute per file: a shortage of descriptors fails every poll.
    if (!file->openErrorDue()) {
      return false;
    }
    if (open_error == ENOENT) {
      // Gone: log rotation renames and deletes files on purpose.
      VEXLO_LOG(Vexlo::log::general(), info)
          << "Failed to open file: " << Vexlo::escapeControlCharacters(file->path().string())
          << ": " << std::strerror(open_error);
    } else {
      VEXLO_LOG(Vexlo::log::general(), error)
          << "Failed to open file: " << Vexlo::escapeControlCharacters(file->path().string())
          << ": " << std::strerror(open_error);
    }
    return false;
  }
  // The file stays open: renamed or deleted before the next read, it is read on through it.
  return readOpenFile(file, descriptor);
}

bool Watch::readOpenFile(const std::shared_ptr<WatchPath>& file, int descriptor) {
  std::string text;
  bool more = false;
  const std::size_t bytes_read = readNewData(descriptor, *file, text, more);
  file->exhausted = bytes_read == 0;
  if (bytes_read == 0) {
    return false;
  }
  stripComments(*file, text);
  if (text.empty()) {
    // Comment lines only: passed over, one longer than a read in steps of a read.
    file->position += bytes_read;
    return more;
  }
  const auto match = makeMatch(file);
  const MatchState state = match->take(file->carried, text, bytes_read);
  match->setByteExact(!isWideEncoding(file->encoding()) && text.size() == bytes_read);
  if (state.completed == 0 || !applyFilters(*match, filters_)) {
    file->carried = state.remainder;
    file->position += bytes_read;
    return more;
  }
  const boost::logic::tribool taken = callback_(match);
  if (!taken) {
    moveOverHanded(*file, *match);
    pending_[file] = match;
    file->waiting = true;
    return false;
  }
  file->carried = state.remainder;
  file->position += bytes_read;
  return boost::logic::indeterminate(taken) ? false : more;
}

void Watch::moveOverHanded(WatchPath& file, WatchMatch& match) {
  // The records the driver took before the queue refused the rest count as read: a stop that
  // writes their events to a cache file then stores a position after them, and the next start
  // reads on from there rather than the whole read again.
  if (const std::size_t handed = match.takeHandedBytes(); handed > 0) {
    file.position += handed;
    file.carried.clear();
  }
}

std::size_t Watch::readNewData(int descriptor, WatchPath& file, std::string& text, bool& more) {
  struct stat status {};
  if (::fstat(descriptor, &status) != 0 || status.st_size < 0) {
    return 0;
  }
  const auto size = static_cast<std::uint64_t>(status.st_size);
  if (file.truncated || file.position > size) {
    // Truncated, or replaced by a shorter file. A listed file waits for the next poll, which
    // reads on in the copy a rotator made of it, if any, before it is read again from its start.
    if (!file.isFollowed()) {
      file.truncated = true;
      return 0;
    }
    file.startOver();
  }
  file.noteSize(size);
  std::uint64_t count = size - file.position;
  if (count > kReadCap) {
    count = kReadCap;
    more = true;
  }
  if (count == 0 || file.position > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return 0;
  }
  if (!file.guessEncoding(descriptor)) {
    return 0;
  }
  text.resize(count);
  std::size_t got = 0;
  while (got < count) {
    const ssize_t n = ::pread(descriptor, text.data() + got, count - got,
                              static_cast<off_t>(file.position + got));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;  // the file shrank under us; the next read sees its new size
    }
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  if (isWideEncoding(file.encoding())) {
    // Every ASCII character of these encodings holds a NUL byte; the matcher reads the units.
    return text.size();
  }
  const auto nul = text.find('\0');
  if (nul != std::string::npos && !more && text.find_first_not_of('\0', nul) == std::string::npos) {
    // Zeros at the end of the file are space a writer reserved and has not filled yet: leave them
    // to be read once they are overwritten. Zeros followed by text are kept; they end a record.
    text.resize(nul);
  }
  return text.size();
}

void Watch::stripComments(WatchPath& file, std::string& text) {
  // Comment lines belong to 8-bit text logs; in 16- and 32-bit text a line feed byte followed by
  // a "#" byte is half of one character and half of another.
  if ((directive_->getFeatures() & Vexlo::FeatureBits::kKeepComments) != 0 ||
      isWideEncoding(file.encoding())) {
    return;
  }
  // Most text holds no comment line: then nothing is copied, only the last character kept.
  bool comment = file.in_comment;
  for (std::size_t at = text.find('#'); at != std::string::npos && !comment;
       at = text.find('#', at + 1)) {
    comment = (at == 0 ? file.comment_state : text[at - 1]) == '\n';
  }
  if (!comment) {
    if (!text.empty()) {
      file.comment_state = text.back();
    }
    return;
  }
  std::string kept;
  kept.reserve(text.size());
  bool dropping = file.in_comment;
  for (const char c : text) {
    if (!dropping && c == '#' && file.comment_state == '\n') {
      dropping = true;
    }
    if (dropping) {
      dropping = c != '\n';
    } else {
      kept.push_back(c);
    }
    file.comment_state = c;
  }
  // A comment line the read cut goes on being dropped in the next read, rather than its rest
  // making an event.
  file.in_comment = dropping;
  text = std::move(kept);
}

}  // namespace LogAudit
