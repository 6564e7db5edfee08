/*
 * Splits a directory filter at its separators and derives the start directory, two expressions and
 * the feature bits of a file-system walk. setFilters() and the path constructor lead into
 * compile(), which takes the components left to right, decides from the last one whether it names
 * a file or a directory, and settles the file filter at the end. Two texts grow along the way: the
 * literal start of the path, and the pattern that also takes the wildcard parts. compile() only
 * adds bits and leaves clearing the flags to its caller, so they must be clear before it runs.
 */
#include "vexlo/settings/file_watch_directive.h"

#include <boost/algorithm/string/replace.hpp>
#include <boost/regex.hpp>

#include "vexlo/foundation/common.h"
#include "vexlo/foundation/log.h"
#include "vexlo/vocabulary/filter_patterns.h"

namespace Vexlo {

namespace {

constexpr char kSeparator = '/';

std::string glob(const std::string& text) { return globToRegex(text, false); }

bool holds(const std::string& text, char c) { return text.find(c) != std::string::npos; }

bool endsWithSeparator(const std::string& text) {
  return !text.empty() && text.back() == kSeparator;
}

// Adds a component to a directory text without doubling the separator.
std::string join(const std::string& directory, const std::string& component) {
  if (directory.empty() || endsWithSeparator(directory)) {
    return directory + component;
  }
  return directory + kSeparator + component;
}

// The directory part of a path: the path without its last component and the separators before
// it; a path that ends in separators loses only those.
std::string directoryPart(const std::string& path) {
  std::string text = path;
  if (endsWithSeparator(text)) {
    // For "/" nothing is left: find_last_not_of() gives npos, and npos + 1 wraps to 0.
    text.erase(text.find_last_not_of(kSeparator) + 1);
    return text;
  }
  const auto last = text.rfind(kSeparator);
  if (last == std::string::npos) {
    return {};
  }
  text.erase(last);
  const auto kept = text.find_last_not_of(kSeparator);
  text.erase(kept == std::string::npos ? 0 : kept + 1);
  return text;
}

// A name, one dot and an extension, of letters, digits and "_" only.
bool isSimpleName(const std::string& file_filter) {
  static const boost::regex simple_name(R"re(^\w+\.\w+$)re");
  try {
    return boost::regex_match(file_filter, simple_name);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

// reset() is virtual, but during construction this class's own version runs, not an override.
FileWatchDirective::FileWatchDirective() { reset(); }

FileWatchDirective::FileWatchDirective(const std::string& path) : dir_filter_(path) {
  // Set beforehand, because compile() returns early on an empty path and would leave both
  // expressions empty.
  dir_regex_ = glob("");
  file_regex_ = glob("");
  compile();
}

void FileWatchDirective::reset() {
  features_ = 0;
  dir_filter_.clear();
  file_filter_.clear();
  dir_regex_ = glob("");
  file_regex_ = glob("");
  fixed_directory_ = false;
  simple_file_ = false;
}

void FileWatchDirective::setFilters(std::uint32_t features, const std::string& dir_filter,
                                    const std::string& file_filter) {
  // Replaces the whole word, so bits derived earlier go unless the caller passes them in again.
  features_ = features;
  dir_filter_ = dir_filter;
  file_filter_ = file_filter;
  fixed_directory_ = false;
  simple_file_ = false;
  compile();
}

void FileWatchDirective::compile() {
  if (dir_filter_.empty()) {
    VEXLO_LOG(log::general(), error) << "No log file or directory specified";
    return;
  }

  std::string base;
  std::string pattern;
  std::string default_file;
  bool wildcard_seen = false;
  std::string rest = boost::replace_all_copy(dir_filter_, "//", "/");

  if (holds(directoryPart(rest), '*')) {
    features_ |= FeatureBits::kWildcardDirectory;
  }
  const bool wildcard_directory = (features_ & FeatureBits::kWildcardDirectory) != 0;

  for (auto r = rest.find(kSeparator); r != std::string::npos; r = rest.find(kSeparator)) {
    const std::string component = rest.substr(0, r);
    if (component.empty()) {
      base = std::string(1, kSeparator);
      pattern = base;
    } else if (holds(component, '*')) {
      features_ |= FeatureBits::kWildcardComponent;
      if (wildcard_directory) {
        wildcard_seen = true;
        pattern = join(pattern, component);
      }
    } else if (holds(component, '%')) {
      // A dated component cannot be part of a fixed path: it is left out.
      features_ |= FeatureBits::kDatedComponent;
    } else if (wildcard_seen) {
      pattern = join(pattern, component);
    } else {
      base = join(base, component);
      pattern = base;
    }
    rest.erase(0, r + 1);
  }

  const std::string last = rest;
  if (base.empty()) {
    base = std::string(1, kSeparator);
  }
  base_directory_ = base;

  std::string directory = wildcard_directory ? pattern : base;
  if (directory.empty()) {
    directory = base;
  }
  // The dot is tested first, so "*.log" is a file name here and not a directory wildcard. It
  // serves as the file filter only when none was given.
  if (holds(last, '.')) {
    default_file = last;
    dir_filter_ = directory;
    dir_regex_ = glob(directory);
    fixed_directory_ = !wildcard_directory;
  } else if (holds(last, '*')) {
    if (last == "*") {
      features_ |= FeatureBits::kRecursive;
      dir_regex_ = glob(join(directory, "*"));
    } else if (last.back() == '*') {
      dir_regex_ = glob(join(directory, last));
    } else {
      dir_regex_ = glob(directory);
    }
  } else if (holds(last, '%')) {
    dir_regex_ = glob(join(directory, last));
  } else {
    // A plain last component is itself a directory: "/var/log" moves the start from "/var" to
    // "/var/log". Under a wildcard directory the start stays at the literal part.
    if (!last.empty()) {
      directory = join(directory, last);
      if (!wildcard_directory) {
        base_directory_ = directory;
      }
    }
    dir_regex_ = glob(directory);
    fixed_directory_ = !wildcard_directory;
  }

  if (file_filter_.empty()) {
    file_filter_ = default_file.empty() ? std::string(defaultFileFilter) : default_file;
  }
  // "app.log" is simple; "app-1.log" and "a.tar.gz" are not, so they do not count as a single
  // file.
  if (isSimpleName(file_filter_)) {
    simple_file_ = true;
    file_regex_ = glob(file_filter_);
  } else {
    if (holds(file_filter_, '%')) {
      features_ |= FeatureBits::kDateBased;
    }
    file_regex_ = glob(file_filter_.empty() ? "*" : file_filter_);
  }
}

}  // namespace Vexlo
