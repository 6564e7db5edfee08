/*
 * Decides, path by path, which directories and files of a tree are wanted. accept finds out what a
 * path is and passes it to acceptDirectory or acceptFile, which test it against the expressions
 * compiled by the constructor. The date-based kind turns "%" into three digit groups, reads a day
 * from them and keeps the newest accepted day of each directory. Its answers therefore depend on
 * call order: a directory below the root must go through acceptDirectory before its files can be
 * accepted.
 */
#include "logaudit/file_system_filter.h"

#include <chrono>
#include <exception>
#include <optional>
#include <system_error>
#include <utility>

#include <boost/algorithm/string/replace.hpp>
#include <boost/regex.hpp>

namespace Vexlo {

namespace {

constexpr std::string_view kDatePlaceholder = "%";
// With these groups "app%.log" becomes "app(\d{2})(\d{2})(\d{2}).log". acceptFile reads groups 1
// to 3, so no other capturing group may stand before the first "%" of a file expression.
constexpr std::string_view kDateGroups = R"re((\d{2})(\d{2})(\d{2}))re";

std::unique_ptr<boost::regex> compileExpression(const std::string& text, int case_flag) {
  boost::regex::flag_type flags = boost::regex::perl;
  if (case_flag == 1) {
    flags |= boost::regex::icase;
  }
  return std::make_unique<boost::regex>(text, flags);
}

std::string withDateGroups(const std::string& text) {
  return boost::replace_all_copy(text, kDatePlaceholder, kDateGroups);
}

// The local calendar day of a moment, in days since 1970-01-01; nothing when it cannot be told.
std::optional<int> localDay(std::time_t moment) {
  std::tm local{};
  if (::localtime_r(&moment, &local) == nullptr) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year{local.tm_year + 1900},
                                         std::chrono::month{static_cast<unsigned>(local.tm_mon + 1)},
                                         std::chrono::day{static_cast<unsigned>(local.tm_mday)}};
  return std::chrono::sys_days(date).time_since_epoch().count();
}

int toInt(const boost::ssub_match& digits) { return std::stoi(digits.str()); }

// One spelling per directory, so that "/logs/" and "/logs" share their date.
std::filesystem::path directoryKey(const std::filesystem::path& directory) {
  auto key = directory.lexically_normal();
  // "/logs/./" normalises to "/logs/", whose file name is empty, so its parent "/logs" is taken.
  // "/" has no relative part and stays as it is.
  if (!key.has_filename() && key.has_relative_path()) {
    key = key.parent_path();
  }
  return key;
}

}  // namespace

FileSystemFilter::FileSystemFilter(std::filesystem::path root, std::string dir_expression,
                                   std::string file_expression, int mode, int case_flag)
    : mode_(mode),
      case_flag_(case_flag),
      root_(std::move(root)),
      dir_expression_(std::move(dir_expression)),
      file_expression_(std::move(file_expression)),
      dir_regex_(compileExpression(dir_expression_, case_flag_)),
      file_regex_(compileExpression(file_expression_, case_flag_)) {}

// Defined here, where boost::regex is complete: the header only forward-declares it, and
// unique_ptr needs the full type to delete it.
FileSystemFilter::~FileSystemFilter() = default;

bool FileSystemFilter::accept(const std::filesystem::path& path) {
  try {
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    if (error) {
      return false;
    }
    if (std::filesystem::is_directory(status)) {
      return acceptDirectory(path);
    }
    if (std::filesystem::is_regular_file(status)) {
      return acceptFile(path);
    }
    return false;
  } catch (const std::exception&) {
    return false;
  }
}

std::string FileSystemFilter::describe() const {
  std::string mode;
  if (mode_ == RECURSIVE) {
    mode = "RECURSIVE";
  } else if (mode_ == LINEAR) {
    mode = "LINEAR";
  }
  return "Dirs: " + dir_expression_ + "(" + mode + ") Files: " + file_expression_;
}

bool FileSystemFilter::acceptDirectory(const std::filesystem::path& path) {
  return mode_ == RECURSIVE && matchesDirectory(path.string());
}

bool FileSystemFilter::matchesDirectory(const std::string& text) const {
  return boost::regex_match(text, *dir_regex_);
}

bool FileSystemFilter::matchesFile(const std::string& text) const {
  return boost::regex_match(text, *file_regex_);
}

std::string RegularFileSystemFilter::describe() const {
  return FileSystemFilter::describe() + "Regular";
}

bool RegularFileSystemFilter::acceptFile(const std::filesystem::path& path) {
  // With this flag the observer also enters directories the filter refused, so each file's
  // directory is checked here. For /srv/a/x.log the text is "/srv/a/" in RECURSIVE mode and
  // "/srv/a" in LINEAR.
  if (isWildcard()) {
    std::string directory = path.parent_path().string();
    if (mode_ != LINEAR) {
      directory += '/';
    }
    if (!matchesDirectory(directory)) {
      return false;
    }
  }
  return matchesFile(path.filename().string());
}

DateBasedFileSystemFilter::DateBasedFileSystemFilter(std::filesystem::path root,
                                                     const std::string& dir_expression,
                                                     const std::string& file_expression, int mode,
                                                     Clock clock)
    : FileSystemFilter(std::move(root), withDateGroups(dir_expression),
                       withDateGroups(file_expression), mode, 0),
      clock_(clock ? std::move(clock) : Clock([] { return std::time(nullptr); })) {
  // A walk yields what lies below the root, not the root itself, so the root is registered here.
  // Day 0 is 1970-01-01, before any date a name can give (2000 at the earliest).
  day_of_directory_[directoryKey(root_)] = 0;
}

std::string DateBasedFileSystemFilter::describe() const {
  return FileSystemFilter::describe() + "Date Based";
}

bool DateBasedFileSystemFilter::acceptDirectory(const std::filesystem::path& path) {
  // Done even for a directory refused below, since a wildcard walk still reaches its files.
  // try_emplace leaves a known day alone, so later passes keep the newest date.
  day_of_directory_.try_emplace(directoryKey(path), 0);
  return FileSystemFilter::acceptDirectory(path);
}

bool DateBasedFileSystemFilter::acceptFile(const std::filesystem::path& path) {
  const auto known = day_of_directory_.find(directoryKey(path.parent_path()));
  if (known == day_of_directory_.end()) {
    return false;
  }
  const std::string name = path.filename().string();
  boost::smatch groups;
  // Size 4 is the whole match plus three groups. A group can also be unmatched, when it belongs to
  // an alternative that was not taken.
  if (!boost::regex_match(name, groups, fileRegex()) || groups.size() < 4 || !groups[1].matched ||
      !groups[2].matched || !groups[3].matched) {
    return false;
  }
  // A name whose digits are no calendar date (month 13, day 32) is simply not a dated file.
  const std::chrono::year_month_day date{
      std::chrono::year{2000 + toInt(groups[1])},
      std::chrono::month{static_cast<unsigned>(toInt(groups[2]))},
      std::chrono::day{static_cast<unsigned>(toInt(groups[3]))}};
  if (!date.ok()) {
    return false;
  }
  const int file_day = std::chrono::sys_days(date).time_since_epoch().count();

  const std::time_t now = clock_();
  constexpr std::time_t kDay = 24 * 60 * 60;
  // At noon on 10 March 2024 (day 19792) the window is 19791 to 19793: "240309" is inside it,
  // "240308" is not.
  const auto earliest = localDay(now - kDay);
  const auto latest = localDay(now + kDay);
  if (!earliest || !latest) {
    return false;
  }
  // An equal day passes, so several files of one day, and the same file on the next pass, stay
  // accepted. Once "240310" is accepted, "240309" is refused in that directory, even if it was
  // accepted before.
  if (file_day < known->second || file_day < *earliest || file_day > *latest) {
    return false;
  }
  known->second = file_day;
  return true;
}

}  // namespace Vexlo
