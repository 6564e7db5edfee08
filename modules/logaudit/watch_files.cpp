#include "logaudit/watch_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <iterator>
#include <set>

#include "logaudit/watch_directive.h"
#include "vexlo/events/event.h"

namespace LogAudit {

namespace {

// The watch value as an unsigned count; nothing when it is no decimal number.
bool parseCount(const std::string& text, std::size_t& count) {
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, count);
  return error == std::errc() && stop == end && !text.empty();
}

}  // namespace

std::filesystem::path pathByIdentity(const std::filesystem::path& folder, std::uint64_t device,
                                     std::uint64_t inode) {
  std::error_code error;
  for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
       entry.increment(error)) {
    struct stat found {};
    if (::stat(entry->path().c_str(), &found) == 0 &&
        static_cast<std::uint64_t>(found.st_dev) == device &&
        static_cast<std::uint64_t>(found.st_ino) == inode && S_ISREG(found.st_mode)) {
      return entry->path();
    }
  }
  return {};
}

WatchPath::WatchPath(const Vexlo::FileSystemEntry& entry)
    : entry_(entry), encoding_(entry.detectEncoding()) {
  struct stat status {};
  if (::stat(entry.path.c_str(), &status) == 0) {
    device = static_cast<std::uint64_t>(status.st_dev);
    inode = static_cast<std::uint64_t>(status.st_ino);
  }
}

WatchPath::~WatchPath() { closeFile(); }

void WatchPath::closeFile() {
  if (descriptor_ >= 0) {
    ::close(descriptor_);
  }
  descriptor_ = -1;
  draining_ = false;
}

void WatchPath::finishRenamed() {
  closeFile();
  position = 0;
  carried.clear();
  device = 0;
  inode = 0;
  // Their positions count in the finished file: stored against the new one they would skip its
  // first bytes at the next start.
  unsent.clear();
}

void WatchPath::releaseFile() {
  // A file with unread bytes stays open: renamed away or deleted before the next read, it is still
  // read to its end through the descriptor.
  struct stat held {};
  if (descriptor_ >= 0 &&
      (draining_ ||
       (::fstat(descriptor_, &held) == 0 && static_cast<std::uint64_t>(held.st_size) > position))) {
    return;
  }
  closeFile();
}

namespace {

// Opens a regular file for reading; -1 when it cannot, or when it is something else.
int openRegular(const std::filesystem::path& path, struct stat& status) {
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (descriptor < 0) {
    return -1;
  }
  if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(descriptor);
    return -1;
  }
  return descriptor;
}

// The file of `folder` with that identity, opened; -1 when there is none.
int openByIdentity(const std::filesystem::path& folder, std::uint64_t device, std::uint64_t inode,
                   struct stat& status) {
  const std::filesystem::path found = pathByIdentity(folder, device, inode);
  if (found.empty()) {
    return -1;
  }
  const int descriptor = openRegular(found, status);
  if (descriptor >= 0 && static_cast<std::uint64_t>(status.st_dev) == device &&
      static_cast<std::uint64_t>(status.st_ino) == inode) {
    return descriptor;
  }
  if (descriptor >= 0) {
    ::close(descriptor);
  }
  return -1;
}

}  // namespace

int WatchPath::openFile() {
  if (descriptor_ >= 0) {
    struct stat held {};
    if (::fstat(descriptor_, &held) == 0 && static_cast<std::uint64_t>(held.st_size) > position) {
      struct stat named {};
      if (!draining_ && (::stat(entry_.path.c_str(), &named) != 0 || named.st_dev != held.st_dev ||
                         named.st_ino != held.st_ino)) {
        // Renamed away or deleted since the last read: its rest comes first, then the path's file.
        draining_ = true;
      }
      return descriptor_;
    }
    if (draining_) {
      finishRenamed();
    }
  }
  closeFile();
  if (removed_) {
    return -1;  // its path may name a new file now, which the watch reads as a file of its own
  }
  struct stat opened {};
  descriptor_ = openRegular(entry_.path, opened);
  if (descriptor_ < 0) {
    return -1;
  }
  const auto opened_device = static_cast<std::uint64_t>(opened.st_dev);
  const auto opened_inode = static_cast<std::uint64_t>(opened.st_ino);
  if (inode != 0 && (opened_device != device || opened_inode != inode)) {
    struct stat old {};
    const int renamed = openByIdentity(entry_.path.parent_path(), device, inode, old);
    if (renamed >= 0 && static_cast<std::uint64_t>(old.st_size) > position) {
      closeFile();
      descriptor_ = renamed;
      draining_ = true;
      return descriptor_;
    }
    if (renamed >= 0) {
      ::close(renamed);
    }
    // Another file than the one the position counts in, and nothing left of that one: all of the
    // new file is unread.
    position = 0;
    carried.clear();
    unsent.clear();
  }
  device = opened_device;
  inode = opened_inode;
  return descriptor_;
}

void WatchPath::addUnsent(const std::shared_ptr<const Vexlo::Event>& event) {
  if (unsent.empty() || unsent.back().position != position || unsent.back().carried != carried) {
    dropDelivered();
    unsent.push_back({position, carried, {}, 0});
  }
  unsent.back().events.push_back(event);
}

void WatchPath::dropDelivered() {
  while (!unsent.empty()) {
    Unsent& group = unsent.front();
    for (; group.delivered < group.events.size(); ++group.delivered) {
      const auto event = group.events[group.delivered].lock();
      // An event that left memory unsent went to the cache file or was given up by the queue;
      // either way nothing waits for it here.
      if (event && !event->isSent()) {
        return;
      }
      // The event and its pointer's hold on its memory go now, not with the whole group.
      group.events[group.delivered].reset();
    }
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

bool WatchPath::process(const Reader& reader) {
  const bool changed = entry_.refresh();
  const bool behind = entry_.size != Vexlo::FileSystemEntry::kUnknownSize && entry_.size != 0 &&
                      position < entry_.size;
  // A renamed file being finished, or a held one, is measured against its own size, not the path's.
  if (!more && !changed && !behind && !draining_ && descriptor_ < 0) {
    return false;
  }
  more = reader(shared_from_this());
  return more;
}

void WatchFiles::setDirective(std::shared_ptr<const WatchDirective> directive) {
  std::lock_guard lock(mutex_);
  directive_ = std::move(directive);
}

void WatchFiles::addLocked(const Vexlo::FileSystemEntry& entry, bool from_end) {
  const auto parent = entry.path.parent_path();
  auto group = groups_.find(parent);
  if (group != groups_.end() && group->second.count(entry.path) != 0) {
    return;
  }
  auto file = std::make_shared<WatchPath>(entry);
  if (from_end && entry.size != Vexlo::FileSystemEntry::kUnknownSize) {
    file->position = entry.size;
  }
  Group& files = groups_[parent];
  if (directive_ && (directive_->getFeatures() & Vexlo::FeatureBits::kDateBased) != 0) {
    files.clear();
  }
  files.emplace(entry.path, std::move(file));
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
    if (file->second->holdsFile()) {
      // Deleted or renamed away while it was read: read on to its end before it is let go.
      file->second->markRemoved();
      leaving_.push_back(file->second);
    }
    group->second.erase(file);
  }
  if (group->second.empty()) {
    groups_.erase(group);
  }
}

void WatchFiles::synchronize(const std::vector<Vexlo::FileSystemEntry>& entries) {
  std::lock_guard lock(mutex_);
  std::map<std::filesystem::path, bool> listed;
  for (const auto& entry : entries) {
    addLocked(entry, true);
    listed[entry.path] = true;
  }
  for (auto group = groups_.begin(); group != groups_.end();) {
    for (auto file = group->second.begin(); file != group->second.end();) {
      file = listed.count(file->first) != 0 ? std::next(file) : group->second.erase(file);
    }
    group = group->second.empty() ? groups_.erase(group) : std::next(group);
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
  bool more = false;
  // The rest of a file the watch let go comes before a new file under its name, as with a rename
  // seen while the path still held the old file.
  std::set<std::filesystem::path> finishing;
  for (auto file = leaving_.begin(); file != leaving_.end();) {
    if ((*file)->process(reader)) {
      more = true;
    }
    if ((*file)->holdsFile()) {
      finishing.insert((*file)->path());
      ++file;
    } else {
      file = leaving_.erase(file);
    }
  }
  for (const auto& file : picked) {
    if (finishing.count(file->path()) == 0 && file->process(reader)) {
      more = true;
    }
  }
  return more;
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
    paths.push_back(file->path().string());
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
  return files;
}

std::vector<std::filesystem::path> WatchFiles::folders() {
  std::lock_guard lock(mutex_);
  std::vector<std::filesystem::path> folders;
  for (const auto& [directory, group] : groups_) {
    folders.push_back(directory);
  }
  for (const auto& file : leaving_) {
    folders.push_back(file->path().parent_path());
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
