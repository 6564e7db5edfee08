/*
 * Turns version text into three numbers and a tag, and back. One regular expression both checks
 * the text and splits it, and the comparisons then work on the stored parts. Whether a patch was
 * written is remembered for printing only.
 */
#include "vexlo/foundation/version.h"

#include <stdexcept>
#include <tuple>
#include <utility>

#include <boost/lexical_cast.hpp>
#include <boost/regex.hpp>

namespace Vexlo {
namespace {

const boost::regex& versionFormat() {
  static const boost::regex format(R"(^(\d+)\.(\d+)(?:\.(\d+)){0,1}(-[-_A-Za-z0-9]+){0,1}$)",
                                   boost::regex::perl);
  return format;
}

}  // namespace

Version::Version(std::uint64_t major, std::uint64_t minor, std::uint64_t patch, std::string tag)
    : hasPatch_(true), major_(major), minor_(minor), patch_(patch), tag_(std::move(tag)) {}

Version::Version(const std::string& text) { parse(text); }

void Version::parse(const std::string& text) {
  boost::smatch match;
  if (!boost::regex_match(text, match, versionFormat())) {
    throw std::runtime_error("Invalid Version:" + text);
  }
  // "5.9-rc1" gives 5 and 9, leaves group 3 unmatched, so patch is 0, and stores "-rc1" with its
  // hyphen.
  major_ = boost::lexical_cast<std::uint64_t>(match.str(1));
  minor_ = boost::lexical_cast<std::uint64_t>(match.str(2));
  hasPatch_ = match[3].matched;
  patch_ = hasPatch_ ? boost::lexical_cast<std::uint64_t>(match.str(3)) : 0;
  tag_ = match[4].matched ? match.str(4) : std::string();
}

std::string Version::toString() const {
  std::string text = std::to_string(major_) + "." + std::to_string(minor_);
  if (hasPatch_) {
    text += "." + std::to_string(patch_);
  }
  return text + tag_;
}

bool Version::operator==(const Version& other) const {
  return major_ == other.major_ && minor_ == other.minor_ && patch_ == other.patch_ &&
         tag_ == other.tag_;
}

bool Version::operator>(const Version& other) const {
  // Numbers decide first, so 5.10.0 > 5.9.3. Tags compare as text: "-rc9" ranks above "-rc10"
  // because '9' > '1'.
  return std::tie(major_, minor_, patch_, tag_) >
         std::tie(other.major_, other.minor_, other.patch_, other.tag_);
}

}  // namespace Vexlo
