#include "fim/file_system_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/regex.hpp>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "logaudit/file_system_filter.h"
#include "vexlo/foundation/common.h"

namespace FIM {

namespace {

std::error_code lastError() { return {errno, std::generic_category()}; }

struct DirectoryEntry {
  std::string name;
  unsigned char type;  // DT_... as the folder's listing tells it
};

// The folder's entries but "." and "..", read whole before any of them is looked at, so that a
// listing that fails half-way is known before anything of it was recorded. `follow` opens a
// link as the folder it names (the root only).
std::error_code listFolder(const std::string& path, bool follow,
                           std::vector<DirectoryEntry>& entries) {
  const int descriptor =
      ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  if (descriptor < 0) {
    return lastError();
  }
  DIR* folder = ::fdopendir(descriptor);
  if (folder == nullptr) {
    const std::error_code error = lastError();
    ::close(descriptor);
    return error;
  }
  std::error_code error;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(folder);
    if (entry == nullptr) {
      if (errno != 0) {
        error = lastError();
      }
      break;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      entries.push_back({std::string(name), entry->d_type});
    }
  }
  ::closedir(folder);
  return error;
}

std::string childPath(const std::string& folder, const std::string& name) {
  return !folder.empty() && folder.back() == '/' ? folder + name : folder + "/" + name;
}

}  // namespace

FileExclusions::FileExclusions(const std::string& glob) {
  if (glob.empty()) {
    return;
  }
  try {
    expression_ =
        std::make_unique<boost::regex>(Vexlo::globToRegex(glob, false), boost::regex::icase);
  } catch (const boost::regex_error&) {
    expression_.reset();
  }
}

FileExclusions::~FileExclusions() = default;

bool FileExclusions::excludes(const std::string& name) const {
  return expression_ && boost::regex_match(name, *expression_);
}

// One walk of a run: the folders below the root that the filter accepts, depth first.
class FileSystemScan::Walk {
public:
  Walk(FileSystemScan& scan, Vexlo::FileSystemObserver& observer)
      : scan_(scan), observer_(observer), filter_(*observer.filter()) {}

  bool run() {
    const std::string root = observer_.root().string();
    struct stat facts {};
    if (::stat(root.c_str(), &facts) != 0) {
      const std::error_code error = lastError();
      // A root that is not there is an empty tree: its files are gone.
      if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory) {
        return true;
      }
      return carry(root, error, true);
    }
    return !S_ISDIR(facts.st_mode) || folder(root, true);
  }

private:
  bool folder(const std::string& path, bool root) {
    std::vector<DirectoryEntry> entries;
    if (const std::error_code error = listFolder(path, root, entries)) {
      return carry(path, error, true);
    }
    for (const DirectoryEntry& entry : entries) {
      if (!observer_.isActive()) {
        return false;
      }
      if (!visit(childPath(path, entry.name), entry)) {
        return false;
      }
    }
    return true;
  }

  bool visit(const std::string& path, DirectoryEntry entry) {
    if (entry.type == DT_UNKNOWN) {
      // A file system that does not tell types in its listing.
      struct stat own {};
      if (::lstat(path.c_str(), &own) != 0) {
        const std::error_code error = lastError();
        return !selected(path, entry.name) || carry(path, error, false);
      }
      entry.type = S_ISDIR(own.st_mode)   ? DT_DIR
                   : S_ISREG(own.st_mode) ? DT_REG
                   : S_ISLNK(own.st_mode) ? DT_LNK
                                          : DT_FIFO;
    }
    if (entry.type == DT_DIR) {
      return !filter_.acceptDirectory(path) || folder(path, false);
    }
    if (entry.type == DT_REG) {
      return !selected(path, entry.name) || file(path);
    }
    if (entry.type != DT_LNK) {
      return true;  // pipes, sockets and devices are no monitored files
    }
    // A link is recorded as the file it names; a link to a folder is not followed.
    struct stat target {};
    if (::stat(path.c_str(), &target) != 0) {
      // Only an entry the directive names is worth a word.
      const std::error_code error = lastError();
      if (!selected(path, entry.name)) {
        return true;
      }
      // A loop, or a target the walk may not or cannot read, is still there: it keeps its row.
      if (error == std::errc::too_many_symbolic_link_levels ||
          error == std::errc::permission_denied || error == std::errc::io_error) {
        return carry(path, error, false);
      }
      return targetGone(path, error);
    }
    return !S_ISREG(target.st_mode) || !selected(path, entry.name) || file(path);
  }

  bool selected(const std::string& path, const std::string& name) {
    return filter_.acceptFile(path) && !scan_.exclusions_.excludes(name);
  }

  bool file(const std::string& path) {
    ScanEntry entry;
    std::error_code error;
    switch (scan_.facts_.read(path, entry, error)) {
      case FileFactsReader::Result::Read:
        return scan_.addEntry(entry);
      case FileFactsReader::Result::NotRegular:
        return true;
      case FileFactsReader::Result::Failed:
        break;
    }
    return carry(path, error, false);
  }

  // Logs what could not be seen and keeps its last recorded state in the scan. False only when
  // the store failed.
  bool carry(const std::string& path, const std::error_code& error, bool subtree) {
    VEXLO_LOG(scannerLog(), error)
        << (subtree ? "Cannot list the folder " : "Cannot examine ")
        << Vexlo::escapeControlCharacters(path) << ": " << error.message()
        << (subtree ? "; the files below it keep their last recorded state"
                    : "; it keeps its last recorded state");
    ScanBatch carried;
    // Without its rows the scan would report those files deleted: it must not count.
    return lastRecorded(path, subtree, carried) && scan_.addEntries(carried);
  }

  // A link whose file is gone is a file that is not there: the scan leaves it out, so it is
  // reported deleted. Said once, by the scan that finds it gone.
  bool targetGone(const std::string& path, const std::error_code& error) {
    ScanBatch recorded;
    if (!lastRecorded(path, false, recorded) || !recorded.empty()) {
      VEXLO_LOG(scannerLog(), warning)
          << "The link " << Vexlo::escapeControlCharacters(path)
          << " names no file any more (" << error.message() << "): it counts as deleted";
    }
    return true;
  }

  // The last recorded rows of `path` (of the files below it with `subtree`); false when the
  // store could not tell.
  bool lastRecorded(const std::string& path, bool subtree, ScanBatch& rows) {
    auto* files = dynamic_cast<FileStore*>(scan_.store().get());
    if (files == nullptr) {
      return true;
    }
    return scan_.withConnection([&](const ConnectionLock& lock, Vexlo::VexloSQLite& connection) {
      return files->lastRecordedEntries(lock, connection, path, subtree, rows);
    });
  }

  FileSystemScan& scan_;
  Vexlo::FileSystemObserver& observer_;
  Vexlo::FileSystemFilter& filter_;
};

FileSystemScan::FileSystemScan(std::shared_ptr<Store> store, const std::string& exclusions,
                               Pause pause)
    : Scan(std::move(store), std::move(pause)), exclusions_(exclusions) {}

FileSystemScan::~FileSystemScan() = default;

bool FileSystemScan::execute(const std::shared_ptr<Vexlo::FileSystemObserver>& observer) {
  pending_.clear();
  return Walk(*this, *observer).run();
}

namespace {

std::shared_ptr<Vexlo::FileSystemFilter> makeFilter(const FileScanDirective& directive) {
  namespace bits = Vexlo::FeatureBits;
  const auto features = directive.Vexlo::FileWatchDirective::getFeatures();
  return std::make_shared<Vexlo::RegularFileSystemFilter>(
      directive.getBaseDirectory(), directive.getDirRegex(), directive.getFileRegex(),
      (features & bits::kRecursive) != 0 ? Vexlo::FileSystemFilter::RECURSIVE
                                         : Vexlo::FileSystemFilter::LINEAR,
      (features & bits::kCaseInsensitive) != 0 ? 1 : 0);
}

}  // namespace

FileScanner::FileScanner(std::shared_ptr<FileScanDirective> directive, std::shared_ptr<Store> store,
                         Scan::Pause pause)
    : Scanner(directive, std::move(store), std::move(pause)),
      Vexlo::FileSystemObserver(directive->getBaseDirectory(), makeFilter(*directive), false),
      exclusions_(directive->getExclusions()) {}

FileScanner::~FileScanner() = default;

bool FileScanner::keepsChange(const Change& change) const {
  return covers(change.filename) ||
         (change.action == "RENAME" && covers(change.baseline_filename));
}

bool FileScanner::covers(const std::string& path) const {
  // The walk's choices, made for one path: below the root, through folders the filter enters,
  // a file it selects.
  std::string folder = root().string();
  if (folder.empty() || folder.back() != '/') {
    folder += '/';
  }
  if (path.size() <= folder.size() || path.compare(0, folder.size(), folder) != 0) {
    return false;
  }
  auto& filter = *this->filter();
  for (auto slash = path.find('/', folder.size()); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    if (!filter.acceptDirectory(path.substr(0, slash))) {
      return false;
    }
  }
  const std::string name = path.substr(path.rfind('/') + 1);
  return !name.empty() && filter.acceptFile(path) && !exclusions_.excludes(name);
}

void FileScanner::run() {
  const auto scan = std::make_shared<FileSystemScan>(store_, directive_->getExclusions(), pause_);
  const std::shared_ptr<Vexlo::FileSystemObserver> observer(
      shared_from_this(), static_cast<Vexlo::FileSystemObserver*>(this));
  runScan(scan, [&] { return scan->execute(observer); });
}

}  // namespace FIM
