// vexlo/vocabulary/filter_patterns.cpp
#include "vexlo/vocabulary/filter_patterns.h"

#include <boost/regex.hpp>

namespace Vexlo {

const boost::regex& fileFilterCharsPattern() {
  static const boost::regex pattern(kFileFilterCharsPatternText.begin(),
                                    kFileFilterCharsPatternText.end());
  return pattern;
}

const boost::regex& fileFilterPercentPattern() {
  // "a%b" and the empty text match; "%a%" does not.
  static const boost::regex pattern(kFileFilterPercentPatternText.begin(),
                                    kFileFilterPercentPatternText.end());
  return pattern;
}

const boost::regex& fileFilterStarRunPattern() {
  // "a**b" matches and so is refused as a filter; "a*b" does not, nor does "**a**", whose
  // asterisks form two runs.
  static const boost::regex pattern(kFileFilterStarRunPatternText.begin(),
                                    kFileFilterStarRunPatternText.end());
  return pattern;
}

}  // namespace Vexlo
