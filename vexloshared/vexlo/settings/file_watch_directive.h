// vexlo/settings/file_watch_directive.h
//
// FileWatchDirective is the file selection shared by log directives and file integrity-scan
// directives. From what the user entered (a directory filter: a log file, a directory, or a path
// with "*" and "%" in it, and a file-name filter) it derives, each time the filters are set,
// everything a file-system walk needs: where the walk starts, an anchored expression for the
// directories below it, one for file names, feature bits that say how to walk, and whether the
// selection names exactly one file. Paths are POSIX paths; "/" is the only separator.
//
// A plain value: no locks. Its owners (module configurations) guard it.
#pragma once

#include <cstdint>
#include <string>

namespace Vexlo {

// Feature bits of a file selection. Derived bits are only ever added, never cleared, so the bits
// the user chose survive every derivation.
namespace FeatureBits {
inline constexpr std::uint32_t kKeepComments = 0x1;      // user: the reader keeps "#" lines
inline constexpr std::uint32_t kDateBased = 0x2;         // derived: the file filter holds "%"
inline constexpr std::uint32_t kWildcardComponent = 0x8;  // derived: a directory component holds "*"
inline constexpr std::uint32_t kRecursive = 0x10;        // user, or derived from a last "*"
inline constexpr std::uint32_t kDatedComponent = 0x20;   // derived: a component holds "%"
inline constexpr std::uint32_t kCaseInsensitive = 0x40;  // set by file integrity-scan directives
inline constexpr std::uint32_t kWildcardDirectory = 0x80;  // derived: the directory part holds "*"
}  // namespace FeatureBits

class FileWatchDirective {
public:
  // No filters, no bits, both expressions "^$".
  FileWatchDirective();
  // The path is the directory filter; the selection is derived at once.
  explicit FileWatchDirective(const std::string& path);
  FileWatchDirective(const FileWatchDirective&) = default;
  FileWatchDirective& operator=(const FileWatchDirective&) = default;
  virtual ~FileWatchDirective() = default;

  // Bits 0, both filters empty, both expressions "^$", both flags clear. The base directory of an
  // earlier derivation stays.
  virtual void reset();

  // Stores the three, clears both flags and derives the selection (compile()).
  void setFilters(std::uint32_t features, const std::string& dir_filter,
                  const std::string& file_filter);

  // Derives base directory, expressions, bits and flags from the current filters. An empty
  // directory filter is logged ("No log file or directory specified") and derives nothing.
  void compile();

  std::uint32_t getFeatures() const { return features_; }
  std::string getBaseDirectory() const { return base_directory_; }
  std::string getDirFilter() const { return dir_filter_; }
  std::string getFileFilter() const { return file_filter_; }
  std::string getDirRegex() const { return dir_regex_; }
  std::string getFileRegex() const { return file_regex_; }
  // The directory part names one directory, without wildcards.
  bool isFixedDirectory() const { return fixed_directory_; }
  // The file filter is a plain name with one extension.
  bool isSimpleFile() const { return simple_file_; }
  // Both: the selection names one fixed file.
  bool isSingleFile() const { return fixed_directory_ && simple_file_; }

private:
  std::uint32_t features_ = 0;
  std::string base_directory_;
  std::string dir_filter_;
  std::string file_filter_;
  std::string dir_regex_;
  std::string file_regex_;
  bool fixed_directory_ = false;
  bool simple_file_ = false;
};

}  // namespace Vexlo
