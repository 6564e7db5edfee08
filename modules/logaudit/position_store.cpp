#include "logaudit/position_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

#include "logaudit/watch_files.h"
#include "oslayer/state/state_dir.h"
#include "vexlo/foundation/common.h"
#include "vexlo/foundation/log.h"

namespace LogAudit {

namespace {

constexpr const char* kHeader = "vexlo-logaudit-positions 1";
constexpr std::uint64_t kHeadBytes = WatchPath::kHeadBytes;
// A positions file larger than this is not one of ours.
constexpr std::uintmax_t kMaxFileBytes = 64u << 20;

Vexlo::log::Logger& logger() { return Vexlo::log::general(); }

bool identityOf(const std::filesystem::path& path, std::uint64_t& device, std::uint64_t& inode,
                std::uint64_t& size) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    return false;
  }
  device = static_cast<std::uint64_t>(status.st_dev);
  inode = static_cast<std::uint64_t>(status.st_ino);
  size = static_cast<std::uint64_t>(status.st_size);
  return true;
}

bool parseNumber(const std::string& text, std::uint64_t& value) {
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  return error == std::errc() && stop == end && !text.empty();
}

// One entry line: seven TAB-separated fields, and the size as an eighth since it is kept. False
// when it is not one.
bool parseEntry(const std::string& line, StoredPosition& entry) {
  std::vector<std::string> fields(1);
  for (const char c : line) {
    if (c == '\t') {
      fields.emplace_back();
    } else {
      fields.back().push_back(c);
    }
  }
  if (fields.size() != 7 && fields.size() != 8) {
    return false;
  }
  if (fields.size() == 8 && !parseNumber(fields[7], entry.size)) {
    return false;
  }
  try {
    entry.path = Vexlo::base64Decode(fields[0]);
    entry.carried = Vexlo::base64Decode(fields[6]);
  } catch (const std::exception&) {
    return false;
  }
  entry.head_digest = fields[4] == "-" ? std::string() : fields[4];
  return !entry.path.empty() && parseNumber(fields[1], entry.device) &&
         parseNumber(fields[2], entry.inode) && parseNumber(fields[3], entry.head_length) &&
         parseNumber(fields[5], entry.position) && entry.head_length <= kHeadBytes &&
         (entry.head_digest.empty() || entry.head_digest.size() == 64);
}

// Writes `content` to a temporary file beside `target`, flushes it and renames it into place.
bool replaceFile(const std::filesystem::path& target, const std::string& content,
                 std::string& error) {
  const std::filesystem::path temporary = target.string() + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      error = std::strerror(errno);
      ::close(fd);
      ::unlink(temporary.c_str());
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    error = std::strerror(errno);
    ::unlink(temporary.c_str());
    return false;
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    error = std::strerror(errno);
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace

PositionStore::PositionStore(std::filesystem::path directory) : directory_(std::move(directory)) {}

std::optional<std::filesystem::path> PositionStore::fileOf(const std::string& uuid) const {
  // The uuid comes from the settings: it names a file only when it cannot leave the folder.
  const bool plain = !uuid.empty() && uuid.size() <= 64 &&
                     std::all_of(uuid.begin(), uuid.end(), [](unsigned char c) {
                       return std::isalnum(c) != 0 || c == '-' || c == '_' || c == '{' || c == '}';
                     });
  if (!plain) {
    return std::nullopt;
  }
  return directory_ / uuid;
}

bool PositionStore::save(const std::string& uuid, WatchFiles& files) {
  const auto target = fileOf(uuid);
  if (!target) {
    return false;
  }
  std::ostringstream content;
  content << kHeader << '\n';
  for (const auto& file : files.allFiles()) {
    auto [position, carried] = file->deliveredPosition();
    const std::uint64_t head_length = std::min(position, kHeadBytes);
    // Only the file that was read: a new file under the same name must not lend its head.
    const std::string digest = head_length == 0 ? "" : file->headDigest(head_length);
    content << Vexlo::base64Encode(file->path().string()) << '\t' << file->device << '\t'
            << file->inode << '\t' << head_length << '\t' << (digest.empty() ? "-" : digest) << '\t'
            << position << '\t' << Vexlo::base64Encode(carried) << '\t' << file->knownSize()
            << '\n';
  }
  std::string text = std::move(content).str();
  if (const auto last = written_.find(uuid); last != written_.end() && last->second == text) {
    return true;
  }
  std::string error;
  if (const auto failed = oslayer::state::ensureDirectory(directory_)) {
    error = failed.message();
  } else if (replaceFile(*target, text, error)) {
    written_[uuid] = std::move(text);
    return true;
  }
  VEXLO_LOG(logger(), error) << "Failed to save log file positions to " << target->string() << ": "
                             << error;
  return false;
}

std::size_t PositionStore::writtenBytes() const {
  std::size_t bytes = 0;
  for (const auto& [uuid, text] : written_) {
    bytes += text.size();
  }
  return bytes;
}

std::optional<std::vector<StoredPosition>> PositionStore::load(const std::string& uuid) {
  const auto source = fileOf(uuid);
  std::error_code error;
  if (!source || !std::filesystem::exists(*source, error)) {
    return std::nullopt;
  }
  std::vector<StoredPosition> entries;
  bool sound = std::filesystem::file_size(*source, error) <= kMaxFileBytes && !error;
  if (sound) {
    std::ifstream in(*source, std::ios::binary);
    std::string line;
    sound = std::getline(in, line) && line == kHeader;
    while (sound && std::getline(in, line)) {
      StoredPosition entry;
      sound = parseEntry(line, entry);
      entries.push_back(std::move(entry));
    }
  }
  struct stat saved {};
  if (sound && ::stat(source->c_str(), &saved) == 0) {
    for (StoredPosition& entry : entries) {
      entry.saved = saved.st_mtim;
    }
  }
  if (!sound) {
    const std::filesystem::path aside = source->string() + ".damaged";
    std::filesystem::rename(*source, aside, error);
    VEXLO_LOG(logger(), error) << "Log file positions in " << source->string()
                               << " are damaged and were set aside as " << aside.string()
                               << "; the directive starts at the end of its files";
    return std::nullopt;
  }
  return entries;
}

namespace {

// Whether `found`, a file with the identity of the stored file at `stored` of which nothing was
// read (no head stored), may be that file. The identity alone does not tell: once a rotator has
// compressed and deleted the stored file, its number goes to the next new file, anywhere. Only a
// name does: its own, or a rotator's name made from it ("app.log.1", "old/app.log-20261216"),
// for a file still text.
bool namedAfter(const std::filesystem::path& stored, const std::filesystem::path& found) {
  if (found == stored) {
    return true;
  }
  const std::string name = stored.filename().string();
  return found.filename().string().compare(0, name.size(), name) == 0 && !isCompressed(found);
}

using Identity = std::pair<std::uint64_t, std::uint64_t>;

bool notBefore(const std::timespec& time, const std::timespec& reference) {
  return std::tie(time.tv_sec, time.tv_nsec) >= std::tie(reference.tv_sec, reference.tv_nsec);
}

// The regular files in `folder` whose names begin with the stored file's name and that the
// watch does not know by their identity (a rotator's "app.log.1", "app.log-20261216.gz"), written
// at `after` or later, oldest first. File times move in clock ticks: a file written in the tick
// of `after` counts as later. With `below`, the folders in `folder` are looked in too (a
// rotator's olddir).
std::vector<std::filesystem::path> laterRotations(const std::filesystem::path& name,
                                                  const std::filesystem::path& folder,
                                                  const std::timespec& after,
                                                  const std::set<Identity>& known,
                                                  bool below = false) {
  const std::string prefix = name.filename().string();
  std::vector<std::pair<std::timespec, std::filesystem::path>> found;
  std::vector<std::filesystem::path> folders{folder};
  for (std::size_t i = 0; i < folders.size(); ++i) {
    std::error_code error;
    for (std::filesystem::directory_iterator entry(folders[i], error), end;
         !error && entry != end; entry.increment(error)) {
      struct stat status {};
      if (below && i == 0 && ::lstat(entry->path().c_str(), &status) == 0 &&
          S_ISDIR(status.st_mode)) {
        folders.push_back(entry->path());
        continue;
      }
      const std::string file_name = entry->path().filename().string();
      if (file_name.compare(0, prefix.size(), prefix) != 0 ||
          ::stat(entry->path().c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
          known.count({status.st_dev, status.st_ino}) != 0) {
        continue;
      }
      if (notBefore(status.st_mtim, after)) {
        found.emplace_back(status.st_mtim, entry->path());
      }
    }
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return std::tie(a.first.tv_sec, a.first.tv_nsec) < std::tie(b.first.tv_sec, b.first.tv_nsec);
  });
  std::vector<std::filesystem::path> paths;
  for (auto& [time, path] : found) {
    paths.push_back(std::move(path));
  }
  return paths;
}

}  // namespace

void PositionStore::restore(const std::vector<StoredPosition>& stored, WatchFiles& files) {
  std::map<Identity, std::shared_ptr<WatchPath>> by_identity;
  std::set<Identity> known;
  for (const auto& file : files.allFiles()) {
    by_identity[{file->device, file->inode}] = file;
    known.insert({file->device, file->inode});
  }
  for (const auto& entry : stored) {
    known.insert({entry.device, entry.inode});
  }
  // The file at `path` is the one the entry was read in, still holding at least what was read.
  const auto continues = [](const StoredPosition& entry, const std::filesystem::path& path) {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    return identityOf(path, device, inode, size) && device == entry.device &&
           inode == entry.inode && size >= entry.position &&
           (entry.head_digest.empty() ? namedAfter(entry.path, path)
                                      : headDigestOf(path, entry.head_length) == entry.head_digest);
  };
  const auto resume = [](WatchPath& file, std::uint64_t position, const std::string& carried) {
    file.position = position;
    file.carried = carried;
  };
  // Reads the files a rotator made from the stored file's name, each from its start, after what
  // was added before them; a compressed one is named in a WARNING instead.
  const auto read_rotations = [&files, &known](const StoredPosition& entry,
                                               const std::filesystem::path& name,
                                               const std::vector<std::filesystem::path>& later) {
    for (const auto& path : later) {
      struct stat status {};
      if (::stat(path.c_str(), &status) != 0 || known.count({status.st_dev, status.st_ino}) != 0) {
        continue;
      }
      known.insert({status.st_dev, status.st_ino});
      if (isCompressed(path)) {
        VEXLO_LOG(logger(), warning)
            << "Log file " << Vexlo::escapeControlCharacters(path.string()) << " was rotated from "
            << Vexlo::escapeControlCharacters(entry.path)
            << " while the agent was stopped and compressed: its lines are not read";
        continue;
      }
      VEXLO_LOG(logger(), info) << "Reading " << Vexlo::escapeControlCharacters(path.string())
                                << ", rotated from " << Vexlo::escapeControlCharacters(entry.path)
                                << " while the agent was stopped, from its start";
      auto rotated = std::make_shared<WatchPath>(name, Vexlo::FileSystemEntry(path));
      rotated->more = true;
      files.addRenamed(rotated);
    }
  };
  // Follows `path` from the stored position, before anything else under the stored name.
  const auto read_rest = [&files, &resume](const StoredPosition& entry,
                                           const std::filesystem::path& name,
                                           const std::filesystem::path& path) {
    auto file = std::make_shared<WatchPath>(name, Vexlo::FileSystemEntry(path));
    resume(*file, entry.position, entry.carried);
    file->more = true;
    files.addRenamed(file);
  };
  std::set<std::string> old_names;
  std::set<const WatchPath*> continued;
  for (const auto& entry : stored) {
    old_names.insert(entry.path);
    if (entry.inode == 0) {
      continue;  // a name that held no file yet: the one it holds now is all unread
    }
    // Every stored file is looked up by its identity near its folder, whatever its name holds now.
    if (const auto listed = by_identity.find({entry.device, entry.inode});
        listed != by_identity.end()) {
      // Under its name still, or renamed to a name the watch reads too: it goes on there.
      // Under another name and not the stored file, it is any file the watch found (from its
      // start under an old name, else from its end), whatever number it got.
      WatchPath& file = *listed->second;
      if (continues(entry, file.path())) {
        continued.insert(&file);
        resume(file, entry.position, entry.carried);
      } else if (file.path() == entry.path) {
        continued.insert(&file);
        resume(file, 0, "");  // shorter or rewritten: all of it is unread
        // Copied and truncated in place while stopped (a rotator's copytruncate): the copy
        // holds what was written after the position before the truncation. Or deleted and its
        // number given to the new file under its name, after a rotation: the files renamed from
        // it since the save are unread.
        const std::filesystem::path name(entry.path);
        const std::filesystem::path copy =
            findCopy(name, entry.position, entry.head_length, entry.head_digest, known);
        if (!copy.empty()) {
          struct stat status {};
          const bool present = ::stat(copy.c_str(), &status) == 0;
          if (present) {
            known.insert({status.st_dev, status.st_ino});
          }
          VEXLO_LOG(logger(), info)
              << "Reading " << Vexlo::escapeControlCharacters(copy.string()) << " from byte "
              << entry.position << ": " << Vexlo::escapeControlCharacters(entry.path)
              << " was copied there and truncated while the agent was stopped";
          read_rest(entry, name, copy);
          // Copied and truncated again while stopped: the later copies hold what the file got
          // after the first one.
          if (present) {
            read_rotations(entry, name,
                           laterRotations(name, copy.parent_path(), status.st_mtim, known));
          }
          continue;
        }
        const auto rotations =
            entry.saved.tv_sec != 0
                ? laterRotations(name, name.parent_path(), entry.saved, known, true)
                : std::vector<std::filesystem::path>{};
        read_rotations(entry, name, rotations);
        if (std::uint64_t device = 0, inode = 0, size = 0;
            rotations.empty() && identityOf(file.path(), device, inode, size) &&
            size < entry.position) {
          VEXLO_LOG(logger(), warning)
              << "Log file " << Vexlo::escapeControlCharacters(entry.path) << " (inode "
              << entry.inode << ") was truncated while the agent was stopped, and no copy of it "
              << "was found beside it: what it held after byte " << entry.position
              << " is not read";
        }
      }
      continue;
    }
    const std::filesystem::path name(entry.path);
    std::filesystem::path renamed = pathByIdentity(name.parent_path(), entry.device, entry.inode);
    if (!renamed.empty() && renamed != entry.path && !continues(entry, renamed)) {
      renamed.clear();  // another file, or rewritten: the stored one is gone
    }
    if (renamed.empty()) {
      if (entry.size > entry.position || !entry.carried.empty()) {
        VEXLO_LOG(logger(), warning)
            << "Log file " << Vexlo::escapeControlCharacters(entry.path) << " (inode "
            << entry.inode << ") is gone with " << entry.size - std::min(entry.size, entry.position)
            << " bytes or more unread after byte " << entry.position
            << ": it was moved out of reach or deleted while the agent was stopped";
      }
      // Rotated twice while stopped (renamed, then compressed and deleted): the file renamed
      // after it was written since the save, all of it unread; beside it or in an olddir below.
      if (entry.saved.tv_sec != 0) {
        read_rotations(entry, name,
                       laterRotations(name, name.parent_path(), entry.saved, known, true));
      }
      continue;
    }
    if (renamed == entry.path) {
      continue;  // no longer selected under its own name
    }
    // Renamed while the agent was stopped, to a name the watch does not read (a log rotator's
    // "app.log.1"): its rest is read first, as with a rename seen while running, whether or not
    // a new file took its name yet; then what a second rotation renamed after it.
    read_rest(entry, name, renamed);
    struct stat renamed_status {};
    if (::stat(renamed.c_str(), &renamed_status) == 0) {
      // A file written to its end before the positions were saved was read through the name
      // (the copies of a copytruncate the agent had read past), or is stored itself: only what
      // was written since is unread.
      std::timespec after = renamed_status.st_mtim;
      if (entry.saved.tv_sec != 0 && notBefore(entry.saved, after)) {
        after = entry.saved;
      }
      read_rotations(entry, name, laterRotations(name, renamed.parent_path(), after, known));
    }
  }
  for (const auto& [identity, file] : by_identity) {
    if (continued.count(file.get()) == 0 && old_names.count(file->path().string()) != 0) {
      // A new file under the name of a stored one: all of it is unread.
      resume(*file, 0, "");
    }
  }
}

}  // namespace LogAudit
