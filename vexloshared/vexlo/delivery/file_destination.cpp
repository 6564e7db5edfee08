#include "vexlo/delivery/file_destination.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/regex.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <limits>
#include <string_view>
#include <system_error>
#include <utility>

#include "oslayer/common/whole_file.h"
#include "vexlo/delivery/delivery_timer.h"
#include "vexlo/delivery/detail/delivery_log.h"
#include "vexlo/events/destination_settings.h"
#include "vexlo/foundation/common.h"
#include "vexlo/foundation/log.h"

namespace Vexlo {
namespace {

struct StateWords {
  std::string_view status;
  std::string_view htmlClass;
};

constexpr std::array<StateWords, 9> kStates{{
    {"Initial", "informational"},
    {"Opening", "informational"},
    {"Opened", "success"},
    {"Open Failed", "error"},
    {"Timed Rotation", "success"},
    {"Size Rotation", "success"},
    {"Writing", "success"},
    {"Write Failed", "error"},
    {"Closed", "error"},
}};

bool inTable(std::int32_t state) {
  return state >= 0 && state < static_cast<std::int32_t>(kStates.size());
}

// The calendar date of `time` as the number YYYYMMDD, in UTC or in the local time zone.
std::uint32_t dateNumber(DeliveryClock::time_point time, bool utc) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm parts{};
  if (utc) {
    ::gmtime_r(&seconds, &parts);
  } else {
    ::localtime_r(&seconds, &parts);
  }
  return static_cast<std::uint32_t>((parts.tm_year + 1900) * 10000 + (parts.tm_mon + 1) * 100 +
                                    parts.tm_mday);
}

// A date number as the eight digits of a file name.
std::string dateText(std::uint32_t date) {
  char text[16];
  std::snprintf(text, sizeof text, "%08u", static_cast<unsigned>(date));
  return text;
}

std::string dateText(DeliveryClock::time_point time, bool utc) {
  return dateText(dateNumber(time, utc));
}

// Every character the expression syntax gives a meaning, preceded by a backslash, so a stem such
// as "events(1)" or "a.b" matches only itself.
std::string quoteForRegex(std::string_view text) {
  constexpr std::string_view kSpecial = ".[]{}()\\*+?|^$";
  std::string quoted;
  quoted.reserve(text.size() * 2);
  for (const char c : text) {
    if (kSpecial.find(c) != std::string_view::npos) {
      quoted += '\\';
    }
    quoted += c;
  }
  return quoted;
}

// A run number of a rotated file: decimal digits only, within 32-bit signed range. A signed text
// such as "-1" would read as the largest unsigned number and wrap the numbering.
bool parseRunNumber(const std::string& text, std::uint32_t& number) {
  if (text.empty() || text.front() < '0' || text.front() > '9') {
    return false;
  }
  std::int32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) {
    return false;
  }
  number = static_cast<std::uint32_t>(value);
  return true;
}

// Moves `from` to `to` unless `to` exists; 0 or the errno of the failure (EEXIST when `to` is
// taken).
int renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return 0;
  }
  if (errno != EINVAL && errno != ENOSYS) {
    return errno;
  }
  // A file system without the flag: a new link never replaces an existing name either.
  if (::link(from.c_str(), to.c_str()) != 0) {
    return errno;
  }
  ::unlink(from.c_str());
  return 0;
}

// Whether the open file, whose status is `held`, is no longer the one `name` holds: deleted,
// renamed, or replaced (by a symbolic link too, even one to the open file).
bool leftItsName(const std::string& name, const struct stat& held) {
  struct stat named {};
  return ::lstat(name.c_str(), &named) != 0 || named.st_dev != held.st_dev ||
         named.st_ino != held.st_ino;
}

enum class OpenOutcome { Opened, NotRegular, Failed };

// Opens `name` for appending, creating it, without ever blocking: a FIFO without a reader would
// hold the delivery thread (and every destination on it) until something read it. Only a regular
// file is kept open; `error` is the errno of a failure. A symbolic link under the name fails
// with ELOOP: whoever may write to the folder (a group-writable log folder) could otherwise have
// the agent append, as root, to any file. The folders on the path may be links.
OpenOutcome openForAppend(const std::string& name, int& fd, int& error) {
  struct stat status {};
  if (::lstat(name.c_str(), &status) == 0) {
    if (S_ISLNK(status.st_mode)) {
      error = ELOOP;
      return OpenOutcome::Failed;
    }
    if (!S_ISREG(status.st_mode)) {
      return OpenOutcome::NotRegular;
    }
  }
  // Group may read: log readers of the host commonly run in the file's group; others may not.
  fd = ::open(name.c_str(),
              O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW, 0640);
  if (fd < 0) {
    error = errno;
    // ENXIO: a FIFO without a reader took the name since the look.
    return error == ENXIO ? OpenOutcome::NotRegular : OpenOutcome::Failed;
  }
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    fd = -1;
    return OpenOutcome::NotRegular;
  }
  return OpenOutcome::Opened;
}

}  // namespace

std::string fileStateStatusText(std::int32_t state) {
  return inTable(state) ? std::string(kStates[state].status) : std::string();
}

std::string fileStateHtml(std::int32_t state) {
  std::string html_class;
  std::string text;
  if (inTable(state)) {
    html_class = kStates[state].htmlClass;
    text = kStates[state].status;
  }
  return "<span class='" + html_class + "'>" + text + "</span>";
}

struct FileDestination::Io {
  explicit Io(boost::asio::io_context& io) : strand(boost::asio::make_strand(io)), retry(io) {}
  boost::asio::strand<boost::asio::io_context::executor_type> strand;
  DeliveryTimer retry;
  int fd = -1;
};

FileDestination::FileDestination(boost::asio::io_context& io,
                                 const FileDestinationSettings& settings)
    : Destination(io),
      io_(std::make_unique<Io>(io)),
      configuredPath_(toNarrowString(settings.path)),
      currentFileName_(configuredPath_),
      useUtc_(settings.useUtc),
      // Counted in 64 bits: limits of 4096 megabytes and more stay limits instead of wrapping.
      maxSize_(static_cast<std::uint64_t>(settings.maxFileSizeMb > 0 ? settings.maxFileSizeMb : 0) *
               1048576u),
      periodDate_(dateNumber(DeliveryClock::now(), settings.useUtc)) {
  setState(FileDestinationState::Initial);
  initialisePeriodId();
  requestOpen(boost::system::error_code());
}

FileDestination::~FileDestination() {
  io_->retry.cancel();
  closeFile();
}

bool FileDestination::isAvailable() const {
  const std::int32_t state = getState();
  return state == static_cast<std::int32_t>(FileDestinationState::Opened) ||
         state == static_cast<std::int32_t>(FileDestinationState::Writing);
}

std::string FileDestination::getStatusText() const {
  return configuredPath_ + ":" + fileStateStatusText(getState()) +
         ":Available:" + (isAvailable() ? "1" : "0");
}

std::string FileDestination::getDisplayName() const {
  std::lock_guard lock(nameMutex_);
  return htmlEscapeWithApostrophe(currentFileName_);
}

std::string FileDestination::getStatusHtml() const { return fileStateHtml(getState()); }

void FileDestination::close() {
  Destination::close();
  io_->retry.cancel();
}

std::string FileDestination::makeFileName(const std::string& path, const std::string& suffix) {
  std::filesystem::path name(path);
  const std::string stem = name.stem().string();
  const std::string extension = name.extension().string();
  name.replace_filename(stem + "_" + suffix + extension);
  return name.string();
}

void FileDestination::initialisePeriodId() {
  const std::filesystem::path path(configuredPath_);
  const std::filesystem::path directory =
      path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  periodNumber_ = 0;
  boost::regex expression;
  try {
    // Stem and extension are quoted: a "(" or "." in them is a character of the name, so the
    // numbering of every name continues after a restart.
    expression.assign("^.*(?:" + quoteForRegex(path.stem().string()) + "_" + periodText() +
                          "_)(.*)(?:" + quoteForRegex(path.extension().string()) + ")",
                      boost::regex::perl);
  } catch (const std::exception&) {
    return;
  }
  std::error_code error;
  std::filesystem::directory_iterator entry(directory, error);
  for (; !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
    std::error_code type_error;
    if (!entry->is_regular_file(type_error)) {
      continue;
    }
    const std::string name = entry->path().filename().string();
    try {
      boost::smatch match;
      std::uint32_t number = 0;
      if (boost::regex_search(name, match, expression) && parseRunNumber(match.str(1), number) &&
          number > periodNumber_) {
        periodNumber_ = number;
      }
    } catch (const boost::regex_error& failure) {
      VEXLO_LOG(detail::dmLog(), fatal)
          << "FileDestination::initialisePeriodId : regex_error : " << failure.what();
    } catch (const std::runtime_error& failure) {
      VEXLO_LOG(detail::dmLog(), fatal)
          << "FileDestination::initialisePeriodId : runtime_error : " << failure.what();
    }
  }
  if (error) {
    periodNumber_ = 0;
  }
}

void FileDestination::requestOpen(const boost::system::error_code& error) {
  setState(FileDestinationState::Opening);
  if (error == boost::asio::error::operation_aborted) {
    setState(FileDestinationState::OpenFailed);
    return;
  }
  if (error) {
    setState(FileDestinationState::OpenFailed);
  }
  boost::asio::post(io_->strand, guard([this] { open(); }));
}

void FileDestination::open() {
  closeFile();
  const std::uint32_t today = dateNumber(DeliveryClock::now(), useUtc_);
  if (today < periodDate_) {
    // The clock was set back past the period's date: the file opened now bears the clock's
    // date, and so must the period, or the clock's next midnight would not be taken for a date
    // change and the new day's events would go on into this file, which that change would then
    // number as a file of the new day.
    periodDate_ = today;
    initialisePeriodId();
  }
  const std::string dated = makeFileName(configuredPath_, dateText(today));
  std::string name = dated;
  numberedCurrent_ = false;
  int error = 0;
  for (int refused = 0;; ++refused) {
    setCurrentFileName(name);
    const OpenOutcome outcome = openForAppend(name, io_->fd, error);
    if (outcome == OpenOutcome::Opened) {
      linkReported_ = false;
      setState(FileDestinationState::Opened);
      postReady();
      return;
    }
    if (outcome == OpenOutcome::Failed) {
      break;  // no folder, no right...: retried under the same name
    }
    if (refused == kMaxRefusedNames) {
      error = EINVAL;
      break;
    }
    // Something else holds the name (a FIFO, a device, a folder): the events go to the next
    // numbered name, neither held back nor written where nothing keeps them.
    const std::string next = makeFileName(dated, std::to_string(nextPeriodId()));
    VEXLO_LOG(detail::dmLog(), error)
        << "FileDestination : " << escapeControlCharacters(name)
        << " is not a regular file; writing to " << escapeControlCharacters(next);
    name = next;
    numberedCurrent_ = true;
  }
  if (error == ELOOP && !linkReported_) {
    // Said once while the link stays; the retries each log their OPEN_FAILED line.
    linkReported_ = true;
    VEXLO_LOG(detail::dmLog(), error)
        << "FileDestination : " << escapeControlCharacters(name)
        << " is a symbolic link; the file output never writes through one: the events wait until "
           "it is removed";
  }
  lastError_ = error;
  setState(FileDestinationState::OpenFailed);
  VEXLO_LOG(detail::dmLog(), warning)
      << "DM: OPEN_FAILED => " << escapeControlCharacters(name) << " : Error code: " << lastError_;
  io_->retry.cancel();
  io_->retry.expires_after(std::chrono::microseconds(kRetryOpenMicros));
  io_->retry.async_wait(
      guard([this](const boost::system::error_code& wait) { requestOpen(wait); }));
}

void FileDestination::send(std::string text, Completion completion) {
  if (periodChanged()) {
    // The date changed while no event came: this event belongs in the new date's file, not at
    // the end of the day before's, which its readers may have taken away already.
    setState(FileDestinationState::TimedRotation);
    rotate();
    if (io_->fd < 0) {
      // The open logged why and tries again in a second; the event waits for it.
      boost::asio::post(io_->strand, [completion = std::move(completion)] {
        completion(boost::system::errc::make_error_code(boost::system::errc::io_error));
      });
      return;
    }
  }
  const std::size_t length = text.size();
  setState(FileDestinationState::Writing);
  // Line feeds are stored as carriage return and line feed, as the readers of these files expect.
  writeBuffer_.clear();
  std::size_t start = 0;
  for (std::size_t feed = text.find('\n'); feed != std::string::npos;
       feed = text.find('\n', start)) {
    writeBuffer_.append(text, start, feed - start);
    writeBuffer_ += "\r\n";
    start = feed + 1;
  }
  writeBuffer_.append(text, start, std::string::npos);

  const std::string current = [this] {
    std::lock_guard lock(nameMutex_);
    return currentFileName_;
  }();
  struct stat before {};
  bool measured = io_->fd >= 0 && ::fstat(io_->fd, &before) == 0;
  int open_error = EBADF;
  if (measured && leftItsName(current, before)) {
    // Deleted or renamed by another program while open: what is written to it now reaches no
    // reader (or the rotated file's), while being counted as delivered.
    VEXLO_LOG(detail::dmLog(), warning)
        << "FileDestination : " << escapeControlCharacters(current)
        << " was deleted or renamed while open; writing to a new file of that name";
    closeFile();
    if (openForAppend(current, io_->fd, open_error) == OpenOutcome::NotRegular) {
      open_error = EINVAL;  // the open that follows the failure passes over the name
    }
    measured = io_->fd >= 0 && ::fstat(io_->fd, &before) == 0;
  }
  const bool written = measured && !oslayer::files::writeAll(io_->fd, writeBuffer_);
  const int write_error = written ? 0 : (io_->fd >= 0 ? errno : open_error);
  if (!written && measured && ::ftruncate(io_->fd, before.st_size) != 0) {
    // The part written stays; the event is written whole after it all the same.
    VEXLO_LOG(detail::dmLog(), warning)
        << "FileDestination : cannot remove the part of a failed write : " << errno;
  }
  if (!written) {
    lastError_ = write_error;
    setState(FileDestinationState::WriteFailed);
    closeFile();
    boost::asio::post(io_->strand, [completion = std::move(completion)] {
      completion(boost::system::errc::make_error_code(boost::system::errc::io_error));
    });
    VEXLO_LOG(detail::dmLog(), warning)
        << "DM: WRITE_FAILED => " << escapeControlCharacters(current)
        << " : Error code: " << lastError_;
    if (periodChanged()) {
      setState(FileDestinationState::TimedRotation);
    } else if (sizeRotationDue(current, length)) {
      setState(FileDestinationState::SizeRotation);
    } else {
      // Reopened after the wait a failed open takes: a full disk opens at once and refuses the
      // write again, which otherwise repeats as fast as the thread runs, a WARNING each time.
      io_->retry.cancel();
      io_->retry.expires_after(std::chrono::microseconds(kRetryOpenMicros));
      io_->retry.async_wait(
          guard([this](const boost::system::error_code& wait) { requestOpen(wait); }));
    }
  } else {
    getStatistics().update(static_cast<std::uint32_t>(
        std::min<std::size_t>(length, std::numeric_limits<std::uint32_t>::max())));
    if (periodChanged()) {
      setState(FileDestinationState::TimedRotation);
    } else if (sizeRotationDue(current, length)) {
      setState(FileDestinationState::SizeRotation);
    } else {
      setState(FileDestinationState::Opened);
    }
    boost::asio::post(io_->strand, [completion = std::move(completion)] {
      completion(boost::system::error_code());
    });
  }
  const std::int32_t state = getState();
  if (state == static_cast<std::int32_t>(FileDestinationState::TimedRotation) ||
      state == static_cast<std::int32_t>(FileDestinationState::SizeRotation)) {
    boost::asio::post(io_->strand, guard([this] { rotate(); }));
  }
}

bool FileDestination::periodChanged() {
  const std::uint32_t today = dateNumber(DeliveryClock::now(), useUtc_);
  if (periodDate_ >= today) {
    return false;
  }
  periodDate_ = today;
  return true;
}

std::string FileDestination::periodText() const { return dateText(DeliveryClock::now(), useUtc_); }

std::string FileDestination::datedFileName(const std::string& path, bool utc,
                                           DeliveryClock::time_point time) {
  return makeFileName(path, dateText(time, utc));
}

std::uint32_t FileDestination::nextPeriodId() { return ++periodNumber_; }

void FileDestination::rotate() {
  closeFile();
  const std::int32_t state = getState();
  // A numbered file (the dated name was refused) keeps its name: the open takes the next number.
  if (state == static_cast<std::int32_t>(FileDestinationState::SizeRotation)) {
    if (!numberedCurrent_) {
      renameToNextNumber();
    }
  } else if (state == static_cast<std::int32_t>(FileDestinationState::TimedRotation)) {
    // The last file of a day with size rotations takes the next number too; a day without any
    // keeps its dated name, and so does the file a size rotation opened that took no event.
    const std::string current = [this] {
      std::lock_guard lock(nameMutex_);
      return currentFileName_;
    }();
    if (periodNumber_ != 0 && !numberedCurrent_ && fileSize(current) != 0) {
      renameToNextNumber();
    }
    periodNumber_ = 0;
  }
  open();
}

void FileDestination::renameToNextNumber() {
  const std::string current = [this] {
    std::lock_guard lock(nameMutex_);
    return currentFileName_;
  }();
  for (;;) {
    const std::string target = makeFileName(current, std::to_string(nextPeriodId()));
    const int result = renameNoReplace(current, target);
    if (result == EEXIST) {
      // Taken by an earlier run or another program: that file keeps its events.
      continue;
    }
    if (result != 0) {
      // The open that follows appends to the current file, which then grows past its limit. A
      // refusal that lasts (a numbered name too long for the file system, a folder made
      // read-only) would be met again at every event, each time with a WARNING and a number
      // used up: the number is given back and the rename waits a minute.
      --periodNumber_;
      renameRetryAfter_ = DeliveryClock::now() + std::chrono::microseconds(kRetryRenameMicros);
      VEXLO_LOG(detail::dmLog(), warning)
          << "FileDestination : cannot rename " << escapeControlCharacters(current) << " to "
          << escapeControlCharacters(target) << " : " << std::generic_category().message(result)
          << "; the file grows past its size limit until a rename, tried again in a minute, "
             "succeeds";
    }
    return;
  }
}

bool FileDestination::sizeRotationDue(const std::string& name, std::size_t length) const {
  return fileSize(name) + length > maxSize_ && DeliveryClock::now() >= renameRetryAfter_;
}

std::uint64_t FileDestination::fileSize(const std::string& name) const {
  struct stat status {};
  if (::lstat(name.c_str(), &status) != 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) {
      VEXLO_LOG(detail::dmLog(), trace)
          << "FileDestination : Invalid file : " << escapeControlCharacters(name);
    } else {
      VEXLO_LOG(detail::dmLog(), fatal)
          << "FileDestination : Error occurred querying file status of "
          << escapeControlCharacters(name) << ": " << error;
    }
    return 0;
  }
  if (!S_ISREG(status.st_mode)) {
    VEXLO_LOG(detail::dmLog(), trace)
        << "FileDestination : Invalid file : " << escapeControlCharacters(name);
    return 0;
  }
  return static_cast<std::uint64_t>(status.st_size);
}

void FileDestination::closeFile() {
  if (io_->fd >= 0) {
    ::close(io_->fd);
    io_->fd = -1;
  }
}

void FileDestination::setState(FileDestinationState state) {
  state_.store(static_cast<std::int32_t>(state), std::memory_order_release);
}

void FileDestination::setCurrentFileName(std::string name) {
  std::lock_guard lock(nameMutex_);
  currentFileName_ = std::move(name);
}

}  // namespace Vexlo
