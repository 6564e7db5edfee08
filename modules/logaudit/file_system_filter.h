// logaudit/file_system_filter.h
//
// The file-system filters decide which directories and files of a tree a pass wants. The regular
// kind matches file names against a file expression; the date-based kind reads a six-digit date
// (YYMMDD) where the file filter had "%" and keeps only files of yesterday, today and tomorrow
// that are not older than the newest file it already accepted in the same directory.
//
// Expressions are whole-text matches (Boost.Regex, default syntax) of the UTF-8 path. A filter
// belongs to one observer and is called under that observer's mutex; it is not thread-safe.
#pragma once

#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <boost/regex_fwd.hpp>

namespace Vexlo {

class FileSystemFilter {
public:
  enum Mode : int { LINEAR = 0, RECURSIVE = 1 };

  // Case flag 1 compiles both expressions case-insensitive, any other value case-sensitive.
  // Throws boost::regex_error when an expression does not compile.
  FileSystemFilter(std::filesystem::path root, std::string dir_expression,
                   std::string file_expression, int mode, int case_flag);
  virtual ~FileSystemFilter();
  FileSystemFilter(const FileSystemFilter&) = delete;
  FileSystemFilter& operator=(const FileSystemFilter&) = delete;

  // Directories go to acceptDirectory, regular files to acceptFile (symbolic links followed);
  // anything else, a failed status or an error while deciding gives false.
  virtual bool accept(const std::filesystem::path& path);
  // "Dirs: <expr>(RECURSIVE|LINEAR) Files: <expr>" and the kind's name.
  virtual std::string describe() const;
  // Only in RECURSIVE mode, and only a directory the directory expression matches.
  virtual bool acceptDirectory(const std::filesystem::path& path);
  virtual bool acceptFile(const std::filesystem::path& path) = 0;

  // The directive's path holds a wildcard: directories are entered whatever they are called, and
  // a file's directory is checked instead.
  void setWildcard() { wildcard_ = true; }
  bool isWildcard() const { return wildcard_; }
  int mode() const { return mode_; }
  const std::filesystem::path& root() const { return root_; }

protected:
  bool matchesDirectory(const std::string& text) const;
  bool matchesFile(const std::string& text) const;
  const boost::regex& fileRegex() const { return *file_regex_; }

  int mode_;
  int case_flag_;
  std::filesystem::path root_;
  std::string dir_expression_;
  std::string file_expression_;

private:
  std::unique_ptr<boost::regex> dir_regex_;
  std::unique_ptr<boost::regex> file_regex_;
  bool wildcard_ = false;
};

class RegularFileSystemFilter : public FileSystemFilter {
public:
  using FileSystemFilter::FileSystemFilter;
  std::string describe() const override;
  // With the wildcard flag the file's directory (with a final "/" in RECURSIVE mode) must match
  // the directory expression; then the file name must match the file expression.
  bool acceptFile(const std::filesystem::path& path) override;
};

class DateBasedFileSystemFilter : public FileSystemFilter {
public:
  // The current time, seconds since 1970 UTC; days are counted in the local time zone.
  using Clock = std::function<std::time_t()>;

  // Every "%" of both expressions stands for "(\d{2})(\d{2})(\d{2})". Always case-sensitive.
  DateBasedFileSystemFilter(std::filesystem::path root, const std::string& dir_expression,
                            const std::string& file_expression, int mode, Clock clock = {});

  std::string describe() const override;
  bool acceptDirectory(const std::filesystem::path& path) override;
  // A file in the root or in an accepted directory, whose name holds a real calendar date no
  // earlier than the newest accepted in its directory and within a day of today.
  bool acceptFile(const std::filesystem::path& path) override;

private:
  Clock clock_;
  std::map<std::filesystem::path, int> day_of_directory_;  // days since 1970-01-01
};

}  // namespace Vexlo
