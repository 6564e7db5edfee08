#include "fim/file_system_scan.h"

#include <boost/regex.hpp>
#include <filesystem>
#include <system_error>
#include <utility>

#include "fim/file_digest.h"
#include "logaudit/file_system_filter.h"
#include "vexlo/foundation/common.h"
#include "vexlo/platform/system.h"

namespace FIM {

namespace fs = std::filesystem;

namespace {

// A root that exists but cannot be listed walks as empty: that is no more a
// whole tree than a walk that stopped on an error half-way. A missing root is
// genuinely empty.
bool listable(const fs::path& root) {
  std::error_code error;
  if (!fs::is_directory(root, error)) {
    return true;
  }
  fs::directory_iterator entries(root, error);
  return !error;
}

}  // namespace

struct FileSystemScan::Exclusions {
  boost::regex expression;
};

FileSystemScan::FileSystemScan(std::shared_ptr<Store> store, const std::string& exclusions,
                               Pause pause)
    : Scan(std::move(store), std::move(pause)) {
  if (exclusions.empty()) {
    return;
  }
  try {
    exclusions_ = std::make_unique<Exclusions>(
        Exclusions{boost::regex(Vexlo::globToRegex(exclusions, false), boost::regex::icase)});
  } catch (const boost::regex_error&) {
    exclusions_.reset();
  }
}

FileSystemScan::~FileSystemScan() = default;

bool FileSystemScan::execute(const std::shared_ptr<Vexlo::FileSystemObserver>& observer) {
  pending_.clear();
  if (!observer->scanInto(*this)) {
    return false;
  }
  if (observer->lastPassIncomplete() || !listable(observer->root())) {
    VEXLO_LOG(scannerLog(), warning)
        << "The scan of " << Vexlo::escapeControlCharacters(observer->root().string())
        << " could not read the whole tree; it is discarded and the baseline "
           "kept";
    return false;
  }
  return true;
}

bool FileSystemScan::record(const Vexlo::FileSystemEntry& entry) {
  std::error_code error;
  const auto status = fs::status(entry.path, error);
  if (status.type() == fs::file_type::not_found) {
    return true;
  }
  if (error) {
    VEXLO_LOG(scannerLog(), warning)
        << "Failed to examine " << Vexlo::escapeControlCharacters(entry.path.string()) << ": "
        << error.message();
    return false;
  }
  if (!fs::is_regular_file(status)) {
    return true;
  }
  if (exclusions_ && boost::regex_match(entry.path.filename().string(), exclusions_->expression)) {
    return true;
  }
  ScanEntry scan_entry;
  scan_entry.filename = entry.path.string();
  scan_entry.checksum = Vexlo::fileDigest(scan_entry.filename);
  scan_entry.size = static_cast<std::int64_t>(entry.size);
  scan_entry.mtime = entry.lastWriteTime;
  scan_entry.nameId = Vexlo::sha1Hex(scan_entry.filename);
  scan_entry.digest = "SHA-512";
  Vexlo::FileInfo info;
  if (Vexlo::System::instance()->getFileInfo(Vexlo::toWideString(scan_entry.filename), info)) {
    scan_entry.inode = static_cast<std::int64_t>(info.fileIndex);
    scan_entry.device = info.volumeSerial;
    scan_entry.attributes = info.attributes;
    scan_entry.size = static_cast<std::int64_t>(info.size);
    scan_entry.mtime = info.lastWriteTime;
    scan_entry.atime = info.lastAccessTime;
    scan_entry.ctime = info.creationTime;
    if (!info.owner.empty()) {
      scan_entry.owner = info.owner;
    }
  }
  return addEntry(scan_entry);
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
      Vexlo::FileSystemObserver(directive->getBaseDirectory(), makeFilter(*directive), false) {}

FileScanner::~FileScanner() = default;

void FileScanner::run() {
  const auto scan = std::make_shared<FileSystemScan>(store_, directive_->getExclusions(), pause_);
  const std::shared_ptr<Vexlo::FileSystemObserver> observer(
      shared_from_this(), static_cast<Vexlo::FileSystemObserver*>(this));
  runScan(scan, [&] { return scan->execute(observer); });
}

}  // namespace FIM
