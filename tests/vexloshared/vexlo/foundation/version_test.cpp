/*
 * Checks how a Vexlo::Version is read from text or built from numbers, printed back, compared and
 * ordered. Two failures are kept apart: a text of the wrong form throws std::runtime_error with
 * the text in its message, while a well-formed text with a number past 64 bits throws
 * boost::bad_lexical_cast. A version also remembers whether its text had a patch, which shows in
 * printing but not in comparison.
 */
#include "vexlo/foundation/version.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/lexical_cast/bad_lexical_cast.hpp>

namespace {

TEST(Version, ParsesAndPrintsBack) {
  struct Case {
    std::string text;
    std::uint64_t major, minor, patch;
    // The tag keeps its leading hyphen, so "5.8.1--x" has the tag "--x".
    std::string tag;
    // Differs from the text where numbers have leading zeros: "007.08.9" prints as "7.8.9". A
    // missing patch reads as 0 but stays out of the print.
    std::string printed;
  };
  const Case cases[] = {
      {"5.8.1", 5, 8, 1, "", "5.8.1"},
      {"5.8", 5, 8, 0, "", "5.8"},
      {"5.9-rc1", 5, 9, 0, "-rc1", "5.9-rc1"},
      {"5.9.0-beta_2", 5, 9, 0, "-beta_2", "5.9.0-beta_2"},
      {"5.8.1--x", 5, 8, 1, "--x", "5.8.1--x"},
      {"007.08.9", 7, 8, 9, "", "7.8.9"},
      {"0.0", 0, 0, 0, "", "0.0"},
      {"18446744073709551615.0.1", 18446744073709551615u, 0, 1, "", "18446744073709551615.0.1"},
      {"0000000000000000000000000001.2", 1, 2, 0, "", "1.2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Vexlo::Version version(c.text);
    EXPECT_EQ(version.getMajor(), c.major);
    EXPECT_EQ(version.getMinor(), c.minor);
    EXPECT_EQ(version.getPatch(), c.patch);
    EXPECT_EQ(version.getTag(), c.tag);
    EXPECT_EQ(version.toString(), c.printed);
  }
}

TEST(Version, RefusesTextsOfAnotherForm) {
  const std::string texts[] = {"5",    "5.8.1.2", "v5.8.1", " 5.8.1",    "5.8.1 ",
                               "5.8.", "",        "5.8.1-", "5.8-r c",   "5.8.1\n",
                               "5..8", "-5.8",    "5.8+1",  "5.8.1-rc.1"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    // Another exception type, such as bad_lexical_cast, would pass this handler and fail the test.
    try {
      Vexlo::Version version(text);
      ADD_FAILURE() << "parsed as " << version.toString();
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid Version:" + text);
    }
  }
}

TEST(Version, NumberAbove64BitsIsALexicalCastError) {
  // One more than the largest 64-bit value, which the first test accepts.
  EXPECT_THROW(Vexlo::Version("18446744073709551616.0"), boost::bad_lexical_cast);
  EXPECT_THROW(Vexlo::Version("5.99999999999999999999"), boost::bad_lexical_cast);
  EXPECT_THROW(Vexlo::Version("5.8.18446744073709551616-rc1"), boost::bad_lexical_cast);
}

TEST(Version, BuiltFromNumbersAlwaysHasAPatch) {
  const Vexlo::Version built(5, 8, 0, "");
  EXPECT_EQ(built.toString(), "5.8.0");
  EXPECT_EQ(Vexlo::Version(0, 0, 0, "").toString(), "0.0.0");
  EXPECT_EQ(Vexlo::Version(999, 999, 999, "-x").toString(), "999.999.999-x");
  EXPECT_EQ(Vexlo::Version(0, 0, 0, ""), Vexlo::Version("0.0"));

  Vexlo::Version copy = built;
  EXPECT_EQ(copy, built);
  // Assignment has to carry the absent patch too, or this would print "5.9.0-rc1".
  copy = Vexlo::Version("5.9-rc1");
  EXPECT_EQ(copy.toString(), "5.9-rc1");
}

TEST(Version, EqualityIgnoresAnAbsentPatch) {
  struct Case {
    std::string left, right;
    bool equal;
  };
  const Case cases[] = {
      {"5.8", "5.8.0", true},      {"05.008.1", "5.8.1", true}, {"5.8.1", "5.8.2", false},
      {"5.8.1-a", "5.8.1", false}, {"5.8-a", "5.8.0-a", true},  {"5.8.1-A", "5.8.1-a", false},
      {"6.8.1", "5.8.1", false},   {"5.9.1", "5.8.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.left + " vs " + c.right);
    const Vexlo::Version left(c.left), right(c.right);
    EXPECT_EQ(left == right, c.equal);
    EXPECT_EQ(left != right, !c.equal);
    EXPECT_EQ(right == left, c.equal);
  }
}

// Each list is in ascending order: every later version is greater than every earlier one.
TEST(Version, OrdersByNumbersThenTag) {
  // The list pins the tag rules: no tag sorts before a tag, "-B" before "-a" by character code,
  // and "-b" before the longer "-b1". Numbers compare as numbers, so 5.9 is below 5.10.
  const std::vector<std::string> ascending = {
      "0.0",      "0.0.1",   "1.0",         "5.8.0-a",
      "5.8.1",    "5.8.1-B", "5.8.1-a",     "5.8.1-b",
      "5.8.1-b1", "5.9",     "5.10",        "5.10.2",
      "6.0",      "10.0",    "999.999.999", "18446744073709551615.0"};
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    for (std::size_t k = 0; k < ascending.size(); ++k) {
      SCOPED_TRACE(ascending[i] + " vs " + ascending[k]);
      // Pairs with i equal to k are included, so a version must not be greater than itself.
      EXPECT_EQ(Vexlo::Version(ascending[i]) > Vexlo::Version(ascending[k]), i > k);
    }
  }
  EXPECT_FALSE(Vexlo::Version("5.8") > Vexlo::Version("5.8.0"));
  EXPECT_FALSE(Vexlo::Version("5.8.0") > Vexlo::Version("5.8"));
}

}  // namespace
