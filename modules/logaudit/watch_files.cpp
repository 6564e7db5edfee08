#include "logaudit/watch_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <fstream>
#include <iterator>
#include <set>
#include <string_view>
#include <tuple>

#include "logaudit/watch_directive.h"
#include "vexlo/events/event.h"
#include "vexlo/foundation/common.h"
#include "vexlo/foundation/log.h"

namespace LogAudit {

namespace {

// The watch value as an unsigned count; nothing when it is no decimal number.
bool parseCount(const std::string& text, std::size_t& count) {
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, count);
  return error == std::errc() && stop == end && !text.empty();
}

}  // namespace

namespace {

// The regular file of `folder` with that identity; its subfolders too when `below` is set.
std::filesystem::path findIn(const std::filesystem::path& folder, std::uint64_t device,
                             std::uint64_t inode, bool below,
                             std::vector<std::filesystem::path>& subfolders,
                             std::error_code& failure) {
  std::error_code error;
  std::filesystem::directory_iterator entry(folder, error);
  for (const std::filesystem::directory_iterator end; !error && entry != end;
       entry.increment(error)) {
    struct stat found {};
    if (::lstat(entry->path().c_str(), &found) != 0) {
      continue;
    }
    if (static_cast<std::uint64_t>(found.st_dev) == device &&
        static_cast<std::uint64_t>(found.st_ino) == inode && S_ISREG(found.st_mode)) {
      return entry->path();
    }
    if (below && S_ISDIR(found.st_mode)) {
      subfolders.push_back(entry->path());
    }
  }
  if (error && error != std::errc::no_such_file_or_directory) {
    failure = error;
  }
  return {};
}

}  // namespace

std::filesystem::path pathByIdentity(const std::filesystem::path& folder, std::uint64_t device,
                                     std::uint64_t inode, std::error_code* error) {
  std::error_code failure;
  std::vector<std::filesystem::path> subfolders;
  std::vector<std::filesystem::path> none;
  std::filesystem::path found = findIn(folder, device, inode, true, subfolders, failure);
  for (std::size_t i = 0; found.empty() && i < subfolders.size(); ++i) {
    found = findIn(subfolders[i], device, inode, false, none, failure);
  }
  if (found.empty() && folder.has_parent_path() && folder.parent_path() != folder) {
    found = findIn(folder.parent_path(), device, inode, false, none, failure);
  }
  if (error != nullptr) {
    *error = found.empty() ? failure : std::error_code();
  }
  return found;
}

bool isShortage(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM; }

bool isCompressed(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  char magic[6] = {};
  file.read(magic, sizeof magic);
  const std::string head(magic, static_cast<std::size_t>(file.gcount()));
  for (const std::string_view mark : {std::string_view("\x1f\x8b", 2), std::string_view("BZh"),
                                      std::string_view("\xfd" "7zXZ\0", 6),
                                      std::string_view("\x28\xb5\x2f\xfd", 4)}) {
    if (head.compare(0, mark.size(), mark) == 0) {
      return true;
    }
  }
  return false;
}

std::string headDigestOf(const std::filesystem::path& path, std::uint64_t length) {
  std::ifstream file(path, std::ios::binary);
  std::string head(length, '\0');
  if (length == 0 || !file.read(head.data(), static_cast<std::streamsize>(length))) {
    return {};
  }
  return Vexlo::sha256Hex(head);
}

std::filesystem::path findCopy(const std::filesystem::path& name, std::uint64_t position,
                               std::uint64_t length, const std::string& digest,
                               const std::set<std::pair<std::uint64_t, std::uint64_t>>& known) {
  if (digest.empty()) {
    return {};
  }
  const std::string prefix = name.filename().string();
  const std::filesystem::path folder = name.parent_path();
  std::vector<std::filesystem::path> folders{folder};
  if (folder.has_parent_path() && folder.parent_path() != folder) {
    folders.push_back(folder.parent_path());
  }
  std::vector<std::pair<std::timespec, std::filesystem::path>> candidates;
  for (std::size_t i = 0; i < folders.size(); ++i) {
    std::error_code error;
    for (std::filesystem::directory_iterator entry(folders[i], error), end; !error && entry != end;
         entry.increment(error)) {
      struct stat found {};
      if (::lstat(entry->path().c_str(), &found) != 0) {
        continue;
      }
      if (i == 0 && S_ISDIR(found.st_mode)) {
        folders.push_back(entry->path());  // a rotator's olddir
        continue;
      }
      if (S_ISREG(found.st_mode) && static_cast<std::uint64_t>(found.st_size) >= position &&
          entry->path().filename().string().compare(0, prefix.size(), prefix) == 0 &&
          known.count({static_cast<std::uint64_t>(found.st_dev),
                       static_cast<std::uint64_t>(found.st_ino)}) == 0) {
        candidates.emplace_back(found.st_mtim, entry->path());
      }
    }
  }
  // The newest first: a log that always begins alike leaves older copies that match as well.
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    return std::tie(a.first.tv_sec, a.first.tv_nsec) > std::tie(b.first.tv_sec, b.first.tv_nsec);
  });
  for (const auto& [time, path] : candidates) {
    if (!isCompressed(path) && headDigestOf(path, length) == digest) {
      return path;
    }
  }
  return {};
}

namespace {

// Opens a regular file for reading; -1 when it cannot (errno tells why), or when it is something
// else (EISDIR).
int openRegular(const std::filesystem::path& path, struct stat& status) {
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (descriptor < 0) {
    return -1;
  }
  if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(descriptor);
    errno = EISDIR;
    return -1;
  }
  return descriptor;
}

// The file of that identity near `folder`, opened; -1 when there is none, with `error` set when
// the search or the open failed for another reason than the file being gone.
int openByIdentity(const std::filesystem::path& folder, std::uint64_t device, std::uint64_t inode,
                   struct stat& status, int& error) {
  std::error_code search;
  const std::filesystem::path found = pathByIdentity(folder, device, inode, &search);
  error = search.value();
  if (found.empty()) {
    return -1;
  }
  const int descriptor = openRegular(found, status);
  if (descriptor < 0 && errno != ENOENT) {
    error = errno;
  }
  if (descriptor >= 0 && static_cast<std::uint64_t>(status.st_dev) == device &&
      static_cast<std::uint64_t>(status.st_ino) == inode) {
    return descriptor;
  }
  if (descriptor >= 0) {
    ::close(descriptor);
  }
  return -1;
}

bool sameFile(const struct stat& status, std::uint64_t device, std::uint64_t inode) {
  return static_cast<std::uint64_t>(status.st_dev) == device &&
         static_cast<std::uint64_t>(status.st_ino) == inode;
}

}  // namespace

WatchPath::WatchPath(const Vexlo::FileSystemEntry& entry)
    : entry_(entry), name_(entry.path), encoding_(entry.detectEncoding()) {
  struct stat status {};
  if (::stat(entry.path.c_str(), &status) == 0) {
    device = static_cast<std::uint64_t>(status.st_dev);
    inode = static_cast<std::uint64_t>(status.st_ino);
  }
}

bool WatchPath::guessEncoding(int descriptor) {
  if (position != 0 || !carried.empty()) {
    return true;
  }
  char bytes[4] = {};
  ssize_t got = -1;
  do {
    got = ::pread(descriptor, bytes, sizeof bytes, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    return true;  // the read that follows meets the same error
  }
  const std::string_view head(bytes, static_cast<std::size_t>(got));
  encoding_ = Vexlo::FileSystemEntry::encodingOf(head);
  if (head.size() >= sizeof bytes) {
    return true;
  }
  for (const std::string_view mark :
       {std::string_view("\xFF\xFE\0\0", 4), std::string_view("\xFE\xFF"),
        std::string_view("\xEF\xBB\xBF"), std::string_view("\0\0\xFE\xFF", 4)}) {
    if (!head.empty() && mark.substr(0, head.size()) == head) {
      return false;
    }
  }
  return true;
}

WatchPath::WatchPath(const std::filesystem::path& name, const Vexlo::FileSystemEntry& found)
    : WatchPath(found) {
  entry_.path = name;
  name_ = name;
}

WatchPath::~WatchPath() { closeFile(); }

std::filesystem::path WatchPath::path() const {
  std::lock_guard lock(name_mutex_);
  return name_;
}

void WatchPath::closeFile() {
  if (descriptor_ >= 0) {
    ::close(descriptor_);
  }
  descriptor_ = -1;
}

bool WatchPath::openErrorDue() {
  const auto now = Clock::now();
  if (open_error_logged_ && now - *open_error_logged_ < std::chrono::minutes(1)) {
    return false;
  }
  open_error_logged_ = now;
  return true;
}

int WatchPath::openFile(int& error) {
  if (descriptor_ >= 0) {
    return descriptor_;
  }
  if (followed_) {
    error = EBADF;
    return -1;
  }
  struct stat opened {};
  descriptor_ = openRegular(entry_.path, opened);
  if (descriptor_ < 0) {
    error = errno;
    return -1;
  }
  if (inode == 0) {
    // The first file met under the name (it had none when the record was made, or the old one
    // is gone): all of it is unread.
    device = static_cast<std::uint64_t>(opened.st_dev);
    inode = static_cast<std::uint64_t>(opened.st_ino);
    encoding_ = Vexlo::FileSystemEntry(entry_.path).detectEncoding();
  } else if (!sameFile(opened, device, inode)) {
    closeFile();
    error = ESTALE;
    return -1;
  }
  return descriptor_;
}

bool WatchPath::follow(int* error) {
  if (error != nullptr) {
    *error = 0;
  }
  struct stat held {};
  if (descriptor_ < 0 || ::fstat(descriptor_, &held) != 0 || !sameFile(held, device, inode)) {
    closeFile();
    if (inode == 0) {
      return false;
    }
    int failed = 0;
    descriptor_ = openByIdentity(entry_.path.parent_path(), device, inode, held, failed);
    if (descriptor_ < 0) {
      if (error != nullptr && isShortage(failed)) {
        *error = failed;
      }
      return false;
    }
    if (static_cast<std::uint64_t>(held.st_size) < position) {
      // Shorter than what was read of it: its number went to another file.
      closeFile();
      return false;
    }
  }
  followed_ = true;
  seen_size_ = static_cast<std::uint64_t>(held.st_size);
  last_growth_ = Clock::now();
  followed_since_ = last_growth_;
  return true;
}

void WatchPath::rename(const std::filesystem::path& name) {
  std::lock_guard lock(name_mutex_);
  name_ = name;
  entry_ = Vexlo::FileSystemEntry(name);
  followed_ = false;
}

void WatchPath::restart() {
  closeFile();
  entry_ = Vexlo::FileSystemEntry(entry_.path);
  position = 0;
  carried.clear();
  more = false;
  device = 0;
  inode = 0;
  head_digest_.reset();
  comment_state = '\n';
  in_comment = false;
  named_fresh_ = false;
  named_changed_ = false;
  // Their positions count in the file that is gone: stored against the new one they would skip
  // its first bytes at the next start.
  unsent.clear();
}

void WatchPath::noteSize(std::uint64_t size) {
  if (size != seen_size_) {
    seen_size_ = size;
    last_growth_ = Clock::now();
  }
}

bool WatchPath::writerMovedOn(const struct stat& held) const {
  if (held.st_nlink == 0) {
    return true;
  }
  struct stat named {};
  if (::stat(path().c_str(), &named) != 0) {
    return false;  // a writer's reload makes the name again
  }
  return sameFile(named, device, inode) || named.st_size > 0;
}

bool WatchPath::finished(Clock::duration grace, Clock::duration limit) {
  if (!followed_ || waiting || more) {
    return false;
  }
  struct stat held {};
  const bool open = descriptor_ >= 0 && ::fstat(descriptor_, &held) == 0;
  if (open) {
    noteSize(static_cast<std::uint64_t>(held.st_size));
    if (seen_size_ > position && !exhausted) {
      return false;
    }
  }
  const auto now = Clock::now();
  // A writer whose reload is slow may append to it long after it last grew: it is followed until
  // the writer is seen writing elsewhere.
  const bool done = now - last_growth_ >= grace && (!open || writerMovedOn(held));
  if (!done && now - followed_since_ < limit) {
    return false;
  }
  dropDelivered();
  if (!unsent.empty()) {
    return false;
  }
  warnUnread(done ? "its writer moved on" : "followed for an hour after it lost its name");
  closeFile();
  return true;
}

std::uint64_t WatchPath::knownSize() const {
  struct stat held {};
  if (descriptor_ >= 0 && ::fstat(descriptor_, &held) == 0) {
    return static_cast<std::uint64_t>(held.st_size);
  }
  // A file never opened: its size when a pass or a poll last looked at its name.
  return entry_.size != Vexlo::FileSystemEntry::kUnknownSize ? std::max(seen_size_, entry_.size)
                                                             : seen_size_;
}

void WatchPath::warnUnread(const char* why) const {
  const std::uint64_t size = knownSize();
  if (size <= position && carried.empty()) {
    return;
  }
  VEXLO_LOG(Vexlo::log::general(), warning)
      << "Log file " << Vexlo::escapeControlCharacters(path().string()) << " (inode " << inode
      << ") is given up with " << (size > position ? size - position : 0)
      << " bytes unread after byte " << position << " and " << carried.size()
      << " bytes of an unfinished line: " << why;
}

std::string WatchPath::head(std::size_t length) const {
  std::string bytes(length, '\0');
  int descriptor = descriptor_;
  if (descriptor < 0) {
    struct stat opened {};
    descriptor = openRegular(path(), opened);
    if (descriptor >= 0 && !sameFile(opened, device, inode)) {
      ::close(descriptor);
      descriptor = -1;
    }
  }
  // Shorter than what was read of it: truncated since, and not looked at yet. Its head now is not
  // the one of the text the position counts in, which tells the copy a rotator made of it.
  struct stat status {};
  if (descriptor >= 0 &&
      (::fstat(descriptor, &status) != 0 || static_cast<std::uint64_t>(status.st_size) < position)) {
    if (descriptor != descriptor_) {
      ::close(descriptor);
    }
    return {};
  }
  std::size_t got = 0;
  while (descriptor >= 0 && got < length) {
    const ssize_t n = ::pread(descriptor, bytes.data() + got, length - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  if (descriptor >= 0 && descriptor != descriptor_) {
    ::close(descriptor);
  }
  return got == length ? bytes : std::string();
}

std::string WatchPath::headDigest(std::size_t length) {
  if (head_digest_ && head_digest_->device == device && head_digest_->inode == inode &&
      head_digest_->length == length) {
    return head_digest_->digest;
  }
  const std::string bytes = head(length);
  if (bytes.empty()) {
    return {};  // not there yet, or not readable now: looked at again next time
  }
  head_digest_ = HeadDigest{device, inode, length, Vexlo::sha256Hex(bytes)};
  return head_digest_->digest;
}

bool WatchPath::keptHead(std::uint64_t& length, std::string& digest) const {
  if (!head_digest_ || head_digest_->device != device || head_digest_->inode != inode) {
    return false;
  }
  length = head_digest_->length;
  digest = head_digest_->digest;
  return true;
}

bool WatchPath::followCopy(const std::filesystem::path& copy) {
  struct stat opened {};
  const int descriptor = openRegular(copy, opened);
  if (descriptor < 0) {
    return false;
  }
  if (static_cast<std::uint64_t>(opened.st_size) < position) {
    ::close(descriptor);
    return false;
  }
  closeFile();
  descriptor_ = descriptor;
  device = static_cast<std::uint64_t>(opened.st_dev);
  inode = static_cast<std::uint64_t>(opened.st_ino);
  // Same bytes, so the head kept still tells this file at the next start.
  if (head_digest_) {
    head_digest_->device = device;
    head_digest_->inode = inode;
  }
  truncated = false;
  followed_ = true;
  seen_size_ = static_cast<std::uint64_t>(opened.st_size);
  last_growth_ = Clock::now();
  followed_since_ = last_growth_;
  more = true;
  return true;
}

std::uint64_t WatchPath::lastKnownSize() const {
  return entry_.size != Vexlo::FileSystemEntry::kUnknownSize ? std::max(seen_size_, entry_.size)
                                                             : seen_size_;
}

void WatchPath::startOver() {
  // What it held past the position when last looked at was never read (copytruncate while the
  // reading lagged, with the copy out of reach): gone, and said so.
  const std::uint64_t known = lastKnownSize();
  if (known > position || !carried.empty()) {
    VEXLO_LOG(Vexlo::log::general(), warning)
        << "Log file " << Vexlo::escapeControlCharacters(path().string()) << " (inode " << inode
        << ") was truncated with at least " << (known > position ? known - position : 0)
        << " bytes unread after byte " << position << " and " << carried.size()
        << " bytes of an unfinished line, and no copy of it was read; it is read again from its "
           "start";
  }
  position = 0;
  carried.clear();
  comment_state = '\n';
  in_comment = false;
  truncated = false;
  head_digest_.reset();
  seen_size_ = 0;
  entry_.size = Vexlo::FileSystemEntry::kUnknownSize;
  // Their positions count in what the file held: stored against what it holds now they would
  // skip its first bytes at the next start.
  unsent.clear();
}

void WatchPath::addUnsent(const std::shared_ptr<const Vexlo::Event>& event) {
  if (unsent.empty() || unsent.back().position != position || unsent.back().carried != carried) {
    dropDelivered();
    if (unsent.size() < kMaxUnsentGroups) {
      unsent.push_back({position, carried, event, {}, 0});
    }
  }
  Unsent& group = unsent.back();
  group.last = event;
  ++group.count;
}

namespace {

// An event that left memory unsent went to a cache file or was given up by its queue: nothing
// waits for it here.
bool letGo(const std::weak_ptr<const Vexlo::Event>& handed) {
  const auto event = handed.lock();
  return !event || event->isSent();
}

}  // namespace

void WatchPath::dropDelivered() {
  while (!unsent.empty() && letGo(unsent.front().first) && letGo(unsent.front().last)) {
    unsent.pop_front();
  }
}

std::pair<std::uint64_t, std::string> WatchPath::deliveredPosition() {
  dropDelivered();
  if (!unsent.empty()) {
    return {unsent.front().position, unsent.front().carried};
  }
  return {position, carried};
}

void WatchPath::noteNamed(const struct stat& named) {
  // A change seen by a poll that did not get to process it (its file waited) still counts.
  named_changed_ = entry_.refresh(named) || named_changed_;
  named_fresh_ = true;
}

bool WatchPath::process(const Reader& reader) {
  if (followed_) {
    // Measured against its own file: its name holds another one, or none.
    struct stat held {};
    if (!more && !waiting && descriptor_ >= 0 && ::fstat(descriptor_, &held) == 0 &&
        static_cast<std::uint64_t>(held.st_size) <= position) {
      noteSize(static_cast<std::uint64_t>(held.st_size));
      return false;
    }
  } else {
    const bool changed = named_fresh_ ? named_changed_ : entry_.refresh();
    named_fresh_ = false;
    named_changed_ = false;
    const bool behind = entry_.size != Vexlo::FileSystemEntry::kUnknownSize && entry_.size != 0 &&
                        position < entry_.size;
    // The file held open may differ from the one under the name (renamed since the name was
    // looked at): its own size counts.
    struct stat held {};
    const bool held_behind = descriptor_ >= 0 && ::fstat(descriptor_, &held) == 0 &&
                             static_cast<std::uint64_t>(held.st_size) != position;
    if (!more && !waiting && !changed && !behind && !held_behind) {
      return false;
    }
  }
  more = reader(shared_from_this());
  return more;
}

void WatchFiles::setDirective(std::shared_ptr<const WatchDirective> directive) {
  std::lock_guard lock(mutex_);
  directive_ = std::move(directive);
}

std::size_t WatchFiles::IdentityHash::operator()(
    const std::pair<std::uint64_t, std::uint64_t>& identity) const noexcept {
  return std::hash<std::uint64_t>()(identity.second * 0x9E3779B97F4A7C15ull ^ identity.first);
}

void WatchFiles::indexLocked(const std::shared_ptr<WatchPath>& file,
                             const std::filesystem::path& name) {
  if (by_identity_built_ && file->inode != 0) {
    by_identity_.emplace(std::pair{file->device, file->inode}, name.native());
  }
}

void WatchFiles::forgetIdentitiesLocked() {
  if (by_identity_built_) {
    by_identity_built_ = false;
    decltype(by_identity_)().swap(by_identity_);
  }
}

std::shared_ptr<WatchPath> WatchFiles::claimLocked(std::uint64_t device, std::uint64_t inode,
                                                   const std::filesystem::path& name) {
  if (inode == 0) {
    return nullptr;
  }
  const auto same = [&](const std::shared_ptr<WatchPath>& file) {
    return file->inode == inode && file->device == device;
  };
  for (auto* list : {&followed_, &let_go_}) {
    if (const auto found = std::find_if(list->begin(), list->end(), same); found != list->end()) {
      auto file = *found;
      list->erase(found);
      return file;
    }
  }
  if (!by_identity_built_) {
    for (const auto& [directory, files] : groups_) {
      for (const auto& [path, file] : files) {
        if (file->inode != 0) {
          by_identity_.emplace(std::pair{file->device, file->inode}, path.native());
        }
      }
    }
    by_identity_built_ = true;
  }
  // Of several names of the file (hard links), the first in the list's order.
  std::map<std::filesystem::path, Group>::iterator chosen_group;
  Group::iterator chosen;
  bool found = false;
  const auto [first, last] = by_identity_.equal_range(std::pair{device, inode});
  for (auto candidate = first; candidate != last; ++candidate) {
    ++examined_;
    const std::filesystem::path path(candidate->second);
    if (path == name) {
      continue;
    }
    const auto group = groups_.find(path.parent_path());
    if (group == groups_.end()) {
      continue;  // an entry the list no longer holds
    }
    const auto file = group->second.find(path);
    if (file == group->second.end() || !same(file->second)) {
      continue;
    }
    if (!found || group->first < chosen_group->first ||
        (group == chosen_group && file->first < chosen->first)) {
      chosen_group = group;
      chosen = file;
      found = true;
    }
  }
  if (!found) {
    return nullptr;
  }
  auto claimed = chosen->second;
  const std::filesystem::path left = chosen->first;
  // Out of the list before the file now under the name it left is looked for, so that no claim
  // further down a rotator's chain of renames takes it again.
  chosen_group->second.erase(chosen);
  // The name it left holds another file now, or none (the pass that saw the new name reports it
  // gone). A known file renamed there goes on where it was (app.log.1 took the place of
  // app.log.2, app.log the place of app.log.1); any other is read from its start.
  struct stat named {};
  const bool present = ::stat(left.c_str(), &named) == 0;
  auto next = successorLocked(left, present ? &named : nullptr);
  next->unlisted = claimed->unlisted;
  indexLocked(next, left);
  chosen_group->second[left] = std::move(next);
  return claimed;
}

void WatchFiles::letGoLocked(const std::shared_ptr<WatchPath>& file) {
  // A file never opened has nothing to follow.
  if (file->inode != 0) {
    let_go_.push_back(file);
  }
}

void WatchFiles::addLocked(const Vexlo::FileSystemEntry& entry, bool from_end) {
  const auto parent = entry.path.parent_path();
  auto group = groups_.find(parent);
  if (group != groups_.end()) {
    if (const auto known = group->second.find(entry.path); known != group->second.end()) {
      known->second->unlisted = false;
      return;
    }
  }
  std::shared_ptr<WatchPath> file;
  struct stat status {};
  if (::stat(entry.path.c_str(), &status) == 0) {
    file = claimLocked(static_cast<std::uint64_t>(status.st_dev),
                       static_cast<std::uint64_t>(status.st_ino), entry.path);
  }
  if (file) {
    // Renamed to this name: it goes on where it was.
    file->rename(entry.path);
  } else {
    file = std::make_shared<WatchPath>(entry);
    if (from_end && entry.size != Vexlo::FileSystemEntry::kUnknownSize) {
      file->position = entry.size;
    }
  }
  Group& files = groups_[parent];
  if (directive_ && (directive_->getFeatures() & Vexlo::FeatureBits::kDateBased) != 0) {
    if (!from_end) {
      // The day's file that came before is read to its end.
      for (const auto& [path, old] : files) {
        letGoLocked(old);
      }
    }
    files.clear();
  }
  const auto added = files.emplace(entry.path, std::move(file)).first;
  indexLocked(added->second, added->first);
  ++changes_;
}

void WatchFiles::add(const Vexlo::FileSystemEntry& entry) {
  std::lock_guard lock(mutex_);
  addLocked(entry, false);
}

void WatchFiles::remove(const Vexlo::FileSystemEntry& entry) {
  std::lock_guard lock(mutex_);
  const auto group = groups_.find(entry.path.parent_path());
  if (group == groups_.end()) {
    return;
  }
  if (const auto file = group->second.find(entry.path); file != group->second.end()) {
    auto& slot = file->second;
    if (slot->inode != 0) {
      letGoLocked(slot);
      // A writer that reopens the name seconds later makes a file the next pass may never see
      // under it: it is read from its start when it comes.
      slot = std::make_shared<WatchPath>(Vexlo::FileSystemEntry(entry.path));
      slot->unlisted = true;
      indexLocked(slot, entry.path);
    } else if (followsNameLocked(entry.path)) {
      slot->unlisted = true;
    } else {
      group->second.erase(file);
    }
    ++changes_;
  }
  if (group->second.empty()) {
    groups_.erase(group);
  }
}

bool WatchFiles::followsNameLocked(const std::filesystem::path& name) const {
  for (const auto* list : {&followed_, &let_go_}) {
    for (const auto& file : *list) {
      if (file->path() == name) {
        return true;
      }
    }
  }
  return false;
}

void WatchFiles::dropUnlistedLocked() {
  for (auto group = groups_.begin(); group != groups_.end();) {
    for (auto file = group->second.begin(); file != group->second.end();) {
      struct stat named {};
      const bool dropped = file->second->unlisted && file->second->inode == 0 &&
                           !followsNameLocked(file->first) &&
                           ::stat(file->first.c_str(), &named) != 0;
      if (dropped) {
        ++changes_;
      }
      file = dropped ? group->second.erase(file) : std::next(file);
    }
    group = group->second.empty() ? groups_.erase(group) : std::next(group);
  }
}

void WatchFiles::synchronize(const std::vector<Vexlo::FileSystemEntry>& entries, bool complete) {
  std::lock_guard lock(mutex_);
  std::set<std::filesystem::path> listed;
  for (const auto& entry : entries) {
    addLocked(entry, true);
    listed.insert(entry.path);
  }
  if (!complete) {
    return;  // what the pass could not reach is not known to be gone
  }
  for (auto group = groups_.begin(); group != groups_.end();) {
    for (auto file = group->second.begin(); file != group->second.end();) {
      if (listed.count(file->first) != 0) {
        ++file;
      } else {
        letGoLocked(file->second);
        file = group->second.erase(file);
      }
    }
    group = group->second.empty() ? groups_.erase(group) : std::next(group);
  }
}

void WatchFiles::addRenamed(const std::shared_ptr<WatchPath>& file) {
  std::lock_guard lock(mutex_);
  if (!file->follow()) {
    return;
  }
  followed_.push_back(file);
  // No file has its name yet: the one the writer makes there is read from its start, even when
  // it is renamed too before a pass sees it.
  const std::filesystem::path name = file->path();
  Group& group = groups_[name.parent_path()];
  struct stat named {};
  if (group.count(name) == 0 && ::stat(name.c_str(), &named) != 0 && errno == ENOENT) {
    auto placeholder = std::make_shared<WatchPath>(Vexlo::FileSystemEntry(name));
    placeholder->unlisted = true;
    group.emplace(name, std::move(placeholder));
  }
  if (group.empty()) {
    groups_.erase(name.parent_path());
  }
}

void WatchFiles::setRenamedGraceForTest(std::chrono::steady_clock::duration grace) {
  std::lock_guard lock(mutex_);
  grace_ = grace;
}

std::uint64_t WatchFiles::examinedForTest() {
  std::lock_guard lock(mutex_);
  return examined_;
}

void WatchFiles::checkNameLocked(const std::shared_ptr<WatchPath>& file) {
  const std::filesystem::path name = file->path();
  struct stat named {};
  const bool present = ::stat(name.c_str(), &named) == 0;
  if (file->inode == 0) {
    // Nothing read under its name yet. A known file renamed to it (a rotator's chain seen by a
    // pass after each rename) goes on where it was instead of being read again from its start.
    if (auto renamed = present ? claimLocked(static_cast<std::uint64_t>(named.st_dev),
                                             static_cast<std::uint64_t>(named.st_ino), name)
                               : nullptr) {
      ++changes_;
      renamed->rename(name);
      renamed->unlisted = file->unlisted;
      indexLocked(renamed, name);
      groups_[name.parent_path()][name] = std::move(renamed);
    }
    return;
  }
  if (present && sameFile(named, file->device, file->inode)) {
    const auto size = static_cast<std::uint64_t>(named.st_size);
    // Shorter than what was read, or than it was when last looked at (nothing of it read yet
    // while a copy of the file before is read): truncated.
    if (file->truncated || size < file->position || size < file->lastKnownSize()) {
      if (!(file->truncated && file->waiting)) {  // looked for a copy already: none
        followCopyLocked(file);
      }
      return;
    }
    // Kept for when the file is truncated: then it tells the copy a rotator made of it, unread
    // bytes and all.
    if (const std::uint64_t length = std::min(std::max(file->position, size),
                                              WatchPath::kHeadBytes);
        length != 0) {
      file->headDigest(length);
    }
    file->noteNamed(named);  // the poll's read of it needs no stat of its own
    return;
  }
  if (!present && errno != ENOENT && errno != ENOTDIR) {
    return;
  }
  // The name holds another file, or none: the one read so far was renamed or deleted.
  int error = 0;
  if (!file->follow(&error)) {
    if (error != 0) {
      return;  // short of descriptors: the next poll looks again
    }
    // Gone: the file under its name, when one comes, is new.
    file->warnUnread("it was moved out of reach or deleted before it was opened");
    ++changes_;
    file->restart();
    return;
  }
  ++changes_;
  followed_.push_back(file);
  auto next = successorLocked(name, present ? &named : nullptr);
  next->unlisted = file->unlisted;
  indexLocked(next, name);
  groups_[name.parent_path()][name] = std::move(next);
}

void WatchFiles::followCopyLocked(const std::shared_ptr<WatchPath>& file) {
  std::uint64_t length = 0;
  std::string digest;
  std::filesystem::path copy;
  if (file->keptHead(length, digest)) {
    std::set<std::pair<std::uint64_t, std::uint64_t>> known;
    for (const auto& [folder, group] : groups_) {
      for (const auto& [name, listed] : group) {
        known.insert({listed->device, listed->inode});
      }
    }
    for (const auto& followed : followed_) {
      known.insert({followed->device, followed->inode});
    }
    copy = findCopy(file->path(), file->position, length, digest, known);
  }
  if (copy.empty() || !file->followCopy(copy)) {
    if (file->waiting) {
      // Text of what it held waits for the driver and moves the position when taken: it starts
      // over once that is done.
      file->truncated = true;
      return;
    }
    file->startOver();
    return;
  }
  const std::filesystem::path name = file->path();
  VEXLO_LOG(Vexlo::log::general(), info)
      << "Reading " << Vexlo::escapeControlCharacters(copy.string()) << " from byte "
      << file->position << ": " << Vexlo::escapeControlCharacters(name.string())
      << " was copied there and truncated";
  ++changes_;
  followed_.push_back(file);
  // What the file holds now is new, all of it: it is read from its start once the copy is.
  auto next = std::make_shared<WatchPath>(Vexlo::FileSystemEntry(name));
  next->unlisted = file->unlisted;
  // It waits while the copy is read, and may be copied and truncated in turn meanwhile.
  if (const std::uint64_t length = std::min(next->lastKnownSize(), WatchPath::kHeadBytes);
      length != 0) {
    next->headDigest(length);
  }
  indexLocked(next, name);
  groups_[name.parent_path()][name] = std::move(next);
}

std::shared_ptr<WatchPath> WatchFiles::successorLocked(const std::filesystem::path& name,
                                                       const struct stat* named) {
  std::shared_ptr<WatchPath> next;
  if (named != nullptr) {
    next = claimLocked(static_cast<std::uint64_t>(named->st_dev),
                       static_cast<std::uint64_t>(named->st_ino), name);
  }
  if (next) {
    next->rename(name);
  } else {
    next = std::make_shared<WatchPath>(Vexlo::FileSystemEntry(name));
  }
  return next;
}

void WatchFiles::noticeReplaced() {
  std::lock_guard lock(mutex_);
  for (auto& [directory, files] : groups_) {
    for (auto& [name, file] : files) {
      struct stat named {};
      if (file->inode == 0 || ::stat(name.c_str(), &named) != 0 ||
          sameFile(named, file->device, file->inode)) {
        continue;  // a name left empty is the pass's to report
      }
      ++changes_;
      let_go_.push_back(file);
      const bool unlisted = file->unlisted;
      file = successorLocked(name, &named);
      file->unlisted = unlisted;
      indexLocked(file, name);
    }
  }
}

std::vector<std::shared_ptr<WatchPath>> WatchFiles::pickedLocked() const {
  std::vector<std::shared_ptr<WatchPath>> picked;
  if (!directive_) {
    return picked;
  }
  const auto [type, value] = directive_->getWatchType();
  std::size_t count = 0;
  const bool counted = parseCount(value, count);
  for (const auto& [directory, files] : groups_) {
    std::vector<std::shared_ptr<WatchPath>> in_order;
    for (const auto& [path, file] : files) {
      in_order.push_back(file);
    }
    if (in_order.empty()) {
      continue;
    }
    const std::size_t n = counted ? std::min(count, in_order.size()) : in_order.size();
    switch (type) {
      case WatchDirective::kAll:
        picked.insert(picked.end(), in_order.begin(), in_order.end());
        break;
      case WatchDirective::kLast:
        picked.push_back(in_order.back());
        break;
      case WatchDirective::kFirst:
        picked.push_back(in_order.front());
        break;
      case WatchDirective::kFirstN:
        picked.insert(picked.end(), in_order.begin(), in_order.begin() + n);
        break;
      case WatchDirective::kLastN:
        picked.insert(picked.end(), in_order.end() - n, in_order.end());
        break;
      default:
        break;
    }
  }
  return picked;
}

bool WatchFiles::forEach(const WatchPath::Reader& reader) {
  std::lock_guard lock(mutex_);
  // A read opens a listed file and may find another file under its name than the one the record
  // knew: the identity index is dropped once the poll ends.
  struct Forget {
    WatchFiles& files;
    ~Forget() { files.forgetIdentitiesLocked(); }
  } forget{*this};
  // Files that lost their name since the last poll are followed by their identity.
  followRenamedLocked();
  bool more = false;
  // A file that lost its name comes first; the file now under that name waits while it has more
  // to read at once, or text the driver did not take yet. So does a later file that lost the
  // same name (rotated again before the first was read to its end).
  std::set<std::filesystem::path> busy;
  for (auto file = followed_.begin(); file != followed_.end();) {
    // A file skipped here asks for no poll at once: the one before it does while it has more.
    if (busy.count((*file)->path()) == 0 && (*file)->process(reader)) {
      more = true;
    }
    if ((*file)->more || (*file)->waiting) {
      busy.insert((*file)->path());
    }
    if ((*file)->finished(grace_, kRenamedLimit)) {
      ++changes_;
      file = followed_.erase(file);
    } else {
      ++file;
    }
  }
  dropUnlistedLocked();
  const auto [type, value] = directive_ ? directive_->getWatchType() : WatchDirective::Pair{};
  auto picked = pickedLocked();
  if (type == WatchDirective::kLastN) {
    // The last n are read from the newest backwards, group by group.
    std::vector<std::shared_ptr<WatchPath>> reordered;
    auto group_begin = picked.begin();
    while (group_begin != picked.end()) {
      const auto parent = (*group_begin)->path().parent_path();
      auto group_end = group_begin;
      while (group_end != picked.end() && (*group_end)->path().parent_path() == parent) {
        ++group_end;
      }
      reordered.insert(reordered.end(), std::make_reverse_iterator(group_end),
                       std::make_reverse_iterator(group_begin));
      group_begin = group_end;
    }
    picked = std::move(reordered);
  }
  for (const auto& file : picked) {
    if (!busy.empty() && busy.count(file->path()) != 0) {
      continue;
    }
    const std::uint64_t inode = file->inode;
    if (file->process(reader)) {
      more = true;
    }
    if (file->inode != inode) {
      ++changes_;  // the first file met under its name, or a new one
    }
  }
  return more;
}

void WatchFiles::followRenamedLocked() {
  std::vector<std::shared_ptr<WatchPath>> retry;
  for (const auto& file : let_go_) {
    int error = 0;
    if (file->follow(&error)) {
      followed_.push_back(file);
    } else if (error != 0) {
      retry.push_back(file);  // short of descriptors: the next poll looks again
      continue;
    } else {
      file->warnUnread("it was moved out of reach or deleted before it was opened");
    }
    ++changes_;
  }
  let_go_ = std::move(retry);
  for (const auto& file : pickedLocked()) {
    checkNameLocked(file);
  }
}

void WatchFiles::holdOpen() {
  std::lock_guard lock(mutex_);
  struct Forget {
    WatchFiles& files;
    ~Forget() { files.forgetIdentitiesLocked(); }
  } forget{*this};
  followRenamedLocked();
  // Checking a name may have put another file under it. Only a file with bytes not read yet has
  // something to lose: a watch of thousands of quiet files holds no descriptor for them.
  for (const auto& file : pickedLocked()) {
    struct stat named {};
    if (::stat(file->path().c_str(), &named) != 0 ||
        static_cast<std::uint64_t>(named.st_size) <= file->position) {
      continue;
    }
    const std::uint64_t inode = file->inode;
    int error = 0;
    file->openFile(error);  // one that cannot be opened now is tried again at the next call
    if (file->inode != inode) {
      ++changes_;  // the first file met under its name
    }
  }
}

std::string WatchFiles::describe() {
  std::string text;
  for (const std::string& path : pickedPaths()) {
    text += path;
    text += ',';
  }
  return text;
}

std::vector<std::string> WatchFiles::pickedPaths() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> paths;
  for (const auto& file : pickedLocked()) {
    // A name the passes saw gone, kept for a file to come, matches nothing yet.
    if (!file->unlisted || file->inode != 0) {
      paths.push_back(file->path().string());
    }
  }
  return paths;
}

std::vector<std::shared_ptr<WatchPath>> WatchFiles::allFiles() {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<WatchPath>> files;
  for (const auto& [directory, group] : groups_) {
    for (const auto& [path, file] : group) {
      files.push_back(file);
    }
  }
  files.insert(files.end(), followed_.begin(), followed_.end());
  files.insert(files.end(), let_go_.begin(), let_go_.end());
  return files;
}

std::vector<std::filesystem::path> WatchFiles::folders() {
  std::lock_guard lock(mutex_);
  std::vector<std::filesystem::path> folders;
  for (const auto& [directory, group] : groups_) {
    folders.push_back(directory);
  }
  for (const auto* list : {&followed_, &let_go_}) {
    for (const auto& file : *list) {
      folders.push_back(file->path().parent_path());
    }
  }
  return folders;
}

void WatchErrors::clear() {
  std::lock_guard lock(mutex_);
  errors_.clear();
}

void WatchErrors::add(const std::filesystem::path& path, const std::error_code& error) {
  std::lock_guard lock(mutex_);
  errors_.emplace_back(path, error);
}

std::string WatchErrors::text() {
  std::string text;
  for (const std::string& line : lines()) {
    text += line + ",";
  }
  return text;
}

std::vector<std::string> WatchErrors::lines() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> lines;
  for (const auto& [path, error] : errors_) {
    lines.push_back(path.string() + ": " + error.message());
  }
  return lines;
}

}  // namespace LogAudit
