// vexlo/foundation/version.h
//
// Version is the value type of dotted version numbers: major.minor[.patch][-tag], for example
// 5.8.1 or 5.9-rc1. It parses, prints, compares for equality and orders. A plain value; the one
// thing shared between threads is the compiled text format, built once on first parse.
#pragma once

#include <cstdint>
#include <string>

namespace Vexlo {

class Version {
public:
  // Always has a patch number, so it always prints three numbers ("5.8.0").
  Version(std::uint64_t major, std::uint64_t minor, std::uint64_t patch, std::string tag);
  // Parses "major.minor[.patch][-tag]" as a whole text (no trimming). Throws std::runtime_error
  // "Invalid Version:<text>" when the text does not have that form, and
  // boost::bad_lexical_cast when a number does not fit in 64 bits.
  explicit Version(const std::string& text);

  // major "." minor, then "." patch only when the version has one, then the tag.
  std::string toString() const;

  std::uint64_t getMajor() const { return major_; }
  std::uint64_t getMinor() const { return minor_; }
  std::uint64_t getPatch() const { return patch_; }  // 0 when there was no third number
  std::string getTag() const { return tag_; }        // with its leading "-"; empty when none

  // Numbers and tag; whether the patch was written does not count, so 5.8 == 5.8.0.
  bool operator==(const Version& other) const;
  bool operator!=(const Version& other) const { return !(*this == other); }
  // Major, minor, patch as numbers, then the tags byte by byte; the empty tag is the smallest.
  bool operator>(const Version& other) const;

private:
  void parse(const std::string& text);

  bool hasPatch_ = false;
  std::uint64_t major_ = 0;
  std::uint64_t minor_ = 0;
  std::uint64_t patch_ = 0;
  std::string tag_;
};

}  // namespace Vexlo
