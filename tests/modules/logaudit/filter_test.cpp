/*
 * Checks how a filter is read from and written to its one-line text form, and how it decides on
 * log lines. A pattern is either a glob or a regular expression; when it matches, an include
 * filter keeps the line and an exclude filter drops it, and otherwise the line stays undecided.
 * Several tests compare match() with a direct run of the compiled expression, since match() may
 * reach its decision by another way. The rest cover malformed texts, copies and the conversion of
 * older filters.
 */
#include "logaudit/filter.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <boost/regex.hpp>
#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace {

using LogAudit::Filter;

const std::string kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Builds the text form from raw pieces without checking them, so tests can also pass in an
// operator or a flag that must be refused. The fields follow one another with no separator, as
// toString() writes them.
std::string filterText(const std::string& criticalities, const std::string& op,
                       const std::string& match, const std::string& regex = "0",
                       const std::string& state = "1") {
  return "criticality=" + criticalities + "match" + op + "\"" + match + "\"regex=" + regex +
         "state=" + state + "uuid=" + kUuid;
}

// Runs the compiled expression directly and goes around match(), which makes it the reference to
// compare match() with. regex_match needs the whole text to fit, not just a part of it.
bool keeps(const Filter& filter, const std::string& text) {
  return boost::regex_match(text, filter.expression());
}

TEST(Filter, DefaultKeepsEverythingAndTextRoundTrips) {
  Filter filter;
  EXPECT_EQ(filter.toString(),
            "criticality=0,4,4,4,0,1,0,0,0,0match=\"*\"regex=0state=2uuid=" + filter.getUuid());
  EXPECT_TRUE(keeps(filter, "anything at all"));
  EXPECT_TRUE(keeps(filter, ""));

  std::string error;
  const auto read = Filter::fromText(filter.toString(), "", error);
  ASSERT_NE(read, nullptr) << error;
  // Comparing the whole text covers the uuid too: reading a filter keeps its identity instead of
  // creating a new one.
  EXPECT_EQ(read->toString(), filter.toString());
}

// The match-everything expression is recognised and not run per text; the decision must stay
// what running the compiled expression decides, for every byte and for line breaks and NULs
// inside a text, and filters that only look alike must still run theirs.
TEST(Filter, DecidesAsItsCompiledExpressionDoes) {
  // The text with a NUL is given its length of 10, because building it from the bare literal would
  // stop at the NUL after three characters.
  std::vector<std::string> texts{"",
                                 "anything at all",
                                 "line\nbreak",
                                 "ends in a break\n",
                                 "\r\n",
                                 "\n",
                                 std::string("nul\0inside", 10),
                                 "\xff\xfe broken UTF-8 \xc3",
                                 std::string(70000, 'x')};
  for (int byte = 0; byte < 256; ++byte) {
    texts.emplace_back(1, static_cast<char>(byte));
    // The byte is also tried between two letters, since a line break inside a text can be treated
    // differently from one that is the whole text.
    texts.push_back("a" + std::string(1, static_cast<char>(byte)) + "b");
  }
  struct Pattern {
    std::string text;
    bool regex;
  };
  // The same characters can mean different things: "^.*$" as a regular expression matches whole
  // lines, but as a glob its ^, dot and $ are literal. "*?*" looks like "*" yet needs at least one
  // character, so it fails on the empty text, and (?-s) keeps the dot from matching line breaks.
  const std::vector<Pattern> patterns{{"*", false},       {"^.*$", true}, {"^.*$", false},
                                      {"^.+$", true},     {".*", true},   {"*x*", false},
                                      {"^.*$\n", true}, {"(?-s)^.*$", true},
                                      {"a?b", false},     {"?", false},   {"*?*", false},
                                      {"*a*?*b", false},  {"x*", false},  {"**x**", false}};
  for (const auto type : {Filter::kInclude, Filter::kExclude}) {
    std::vector<Filter> filters(1);  // the default one
    for (const auto& pattern : patterns) {
      filters.emplace_back();
      filters.back().setMatch(pattern.text, pattern.regex);
    }
    for (auto& filter : filters) {
      filter.setMatchType(type);
      const auto decided = type == Filter::kInclude ? Filter::kKept : Filter::kDropped;
      for (const auto& text : texts) {
        // A text that does not match is left undecided by both types; an include filter does not
        // drop it.
        const auto expected = keeps(filter, text) ? decided : Filter::kUndecided;
        EXPECT_EQ(filter.match(text), expected)
            << filter.getMatchText() << " regex=" << filter.isRegex() << " on a text of "
            << text.size() << " bytes starting " << (text.empty() ? -1 : int(text[0]));
      }
    }
  }
  // The wildcard's expression does match every text, so the default filter keeps them all.
  for (const auto& text : texts) {
    EXPECT_EQ(Filter().match(text), Filter::kKept) << (text.empty() ? -1 : int(text[0]));
  }
}

// A filter with a few wildcards looking for words in a long line that repeats some of them: a
// backtracking engine runs past its limit there, which ended the agent at the line, and again at
// every start, as the line was never read past. A glob decides such a line as its words say; a
// regular expression the engine gives up on keeps the line (include) or leaves it to the next
// filter (exclude), and says so in the log.
TEST(Filter, DecidesLongLinesThatRepeatTheWordsItLooksFor) {
  std::string repeated;
  // The phrase is 28 bytes long, so the loop stops after 583 rounds at 16324 bytes. The 13 bytes
  // of "access denied" added below still leave the line under 16 KiB.
  while (repeated.size() < 16 * 1024 - 64) {
    repeated += "error: user=bob action=read ";
  }
  const std::string denied = repeated + "access denied";
  std::string mebibyte;
  while (mebibyte.size() < 1024 * 1024) {
    mebibyte += "error: user=bob action=read ";
  }
  struct Case {
    const char* pattern;
    const std::string* text;
    Filter::Decision include;  // what an include filter decides
    Filter::Decision exclude;  // what an exclude filter decides
  };
  // In the first case error and user occur over and over but denied never does, so the search
  // fails only after the whole line was considered. In the fourth, ? takes the b of bob, but write
  // is missing. The last glob has no star at either end: it has to begin at the first error and
  // finish on the trailing space of the text.
  const std::vector<Case> globs = {
      {"*error*user*denied*", &repeated, Filter::kUndecided, Filter::kUndecided},
      {"*error*user*denied*", &denied, Filter::kKept, Filter::kDropped},
      {"*error*user*read*", &repeated, Filter::kKept, Filter::kDropped},
      {"*user=?ob*action*write*", &mebibyte, Filter::kUndecided, Filter::kUndecided},
      {"error*user*bob*read ", &mebibyte, Filter::kKept, Filter::kDropped},
  };
  for (const auto& c : globs) {
    SCOPED_TRACE(c.pattern);
    Filter filter;
    filter.setMatch(c.pattern, false);
    filter.setMatchType(Filter::kInclude);
    EXPECT_EQ(filter.match(*c.text), c.include);
    // Changing the type afterwards leaves the pattern in place, so one filter serves both checks.
    filter.setMatchType(Filter::kExclude);
    EXPECT_EQ(filter.match(*c.text), c.exclude);
  }

  // The same search written as a regular expression, which the engine gives up on.
  Filter regex;
  regex.setMatch(".*error.*user.*denied.*", true);
  // An assertion that ends the test, because the expectations below mean nothing unless the engine
  // really fails on this line.
  ASSERT_THROW(boost::regex_match(repeated, regex.expression()), std::runtime_error)
      << "the engine no longer gives up on this line: pick a harder one";
  vexlo_test::LogCapture capture;
  regex.setMatchType(Filter::kInclude);
  EXPECT_EQ(regex.match(repeated), Filter::kKept);
  regex.setMatchType(Filter::kExclude);
  EXPECT_EQ(regex.match(repeated), Filter::kUndecided);
  EXPECT_TRUE(capture.contains("Filter \".*error.*user.*denied.*\" could not be matched against "
                               "a text of " + std::to_string(repeated.size()) + " bytes"));
  // Giving up on one line does not disable the filter: a short line with the same words is decided
  // by the engine as usual.
  EXPECT_EQ(regex.match("error: user=carol access denied"), Filter::kDropped);
}

TEST(Filter, EditedFilterSurvivesTextAndBack) {
  Filter filter;
  // Parentheses, a bar, a slash and a space in the pattern have to come through the quoted text
  // form unchanged.
  filter.setMatch(R"(^(GET|POST) /admin.*$)", true);
  filter.setMatchType(Filter::kExclude);
  filter.setCriticalities({3, 4, 4, 4, 8, 8});
  filter.setState(Vexlo::EntityState::Active);
  std::string error;
  const auto read = Filter::fromText(filter.toString(), "", error);
  ASSERT_NE(read, nullptr) << error;
  EXPECT_EQ(read->toString(), filter.toString());
  EXPECT_EQ(read->getMatchType(), Filter::kExclude);
  EXPECT_TRUE(read->isRegex());
  EXPECT_TRUE(keeps(*read, "GET /admin/users"));
  EXPECT_FALSE(keeps(*read, "PUT /admin/users"));
}

TEST(Filter, ReadsCriticalitiesFlagsAndPatterns) {
  struct Case {
    const char* name;
    std::string text;
    Filter::Criticalities criticalities;
    bool regex;
    Filter::MatchType type;
    std::string kept;     // a text the expression matches
    std::string dropped;  // one it does not
  };
  // Short criticality lists are completed to six values, and the filling differs: "3,3,3" ends in
  // 4,8,8, while "1" continues with 6,6,6,3,3. Of ten values the first six are kept. In a glob the
  // dot and the parentheses are literal, so "a.b(c)?" takes "a.b(c)x" but not "aXb(c)x".
  const std::vector<Case> cases = {
      {"three criticalities", filterText("3,3,3", "=", "*error*"), {3, 3, 3, 4, 8, 8}, false,
       Filter::kInclude, "an error here", "all fine"},
      {"glob is anchored", filterText("1,6,6,6,3,3,0,0,0,0", "=", "error"), {1, 6, 6, 6, 3, 3},
       false, Filter::kInclude, "error", "an error here"},
      {"glob escapes metacharacters", filterText("1", "!=", "a.b(c)?"), {1, 6, 6, 6, 3, 3},
       false, Filter::kExclude, "a.b(c)x", "aXb(c)x"},
      {"any non-zero flag is a regex", filterText("1", "=", "a.c", "7"), {1, 6, 6, 6, 3, 3}, true,
       Filter::kInclude, "abc", "ac"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    const auto filter = Filter::fromText(c.text, "", error);
    ASSERT_NE(filter, nullptr) << error;
    EXPECT_EQ(filter->getCriticalities(), c.criticalities);
    EXPECT_EQ(filter->isRegex(), c.regex);
    EXPECT_EQ(filter->getMatchType(), c.type);
    EXPECT_TRUE(keeps(*filter, c.kept));
    EXPECT_FALSE(keeps(*filter, c.dropped));
    EXPECT_EQ(filter->getUuid(), kUuid);
  }
}

TEST(Filter, RefusesMalformedTexts) {
  struct Case {
    const char* name;
    std::string text;
    std::string message_start;
  };
  // The message tells which step failed: the layout of the text, compiling the pattern, or
  // converting a number. The long flag consists of digits and passes the layout check, but its
  // value is too large for a 64-bit integer.
  const std::vector<Case> cases = {
      {"last criticality of two digits", filterText("1,6,6,6,3,10", "=", "x"), "No match to re: "},
      {"eleven criticalities", filterText("1,1,1,1,1,1,1,1,1,1,1", "=", "x"), "No match to re: "},
      {"unknown operator", filterText("1", "~=", "x"), "No match to re: "},
      {"no uuid", "criticality=1match=\"x\"regex=0state=1", "No match to re: "},
      {"pattern does not compile", filterText("1", "=", "(", "1"),
       "Failed to compile regular expression: (: "},
      {"flag out of range", filterText("1", "=", "x", "99999999999999999999999"),
       "Invalid filter format: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_EQ(Filter::fromText(c.text, "", error), nullptr);
    // Searching backwards from position 0 can find the text only at the very start, so this is a
    // prefix test.
    EXPECT_EQ(error.rfind(c.message_start, 0), 0u) << error;
  }
}

TEST(Filter, CopySharesTheExpressionAndStartsNew) {
  Filter filter;
  filter.setMatch("*x*", false);
  filter.setState(Vexlo::EntityState::Active);
  const Filter copy(filter);
  // Equal addresses show that the copy uses the same compiled expression object and did not
  // compile its own. The state is not copied: an Active source gives a New copy, though with the
  // same uuid.
  EXPECT_EQ(&copy.expression(), &filter.expression());
  EXPECT_EQ(copy.getState(), Vexlo::EntityState::New);
  EXPECT_EQ(copy.getUuid(), filter.getUuid());
}

TEST(Filter, OlderFiltersKeepFindingTheirPatternInsideLines) {
  struct Case {
    std::string old_text;
    Filter::MatchType type;
  };
  // The old form is a pattern, a tab and a digit, where 0 reads as include and 1 as exclude.
  for (const auto& c : std::vector<Case>{{"*failed login*\t0", Filter::kInclude},
                                         {"*failed login*\t1", Filter::kExclude}}) {
    SCOPED_TRACE(c.old_text);
    const auto text = LogAudit::convertOldFilterText(c.old_text);
    ASSERT_TRUE(text.has_value());
    std::string error;
    const auto filter = Filter::fromText(*text, "", error);
    ASSERT_NE(filter, nullptr) << error;
    EXPECT_EQ(filter->getMatchText(), "*failed login*");
    EXPECT_EQ(filter->getMatchType(), c.type);
    EXPECT_EQ(filter->getState(), Vexlo::EntityState::Active);
    // These are the same six values that a new text with the single criticality 1 is read as.
    EXPECT_EQ(filter->getCriticalities(), (Filter::Criticalities{1, 6, 6, 6, 3, 3}));
    EXPECT_TRUE(keeps(*filter, "sshd: failed login for root"));
  }
  // Two texts that are not converted: one has no tab and digit, the other has them but no stars
  // around its pattern. The result is then empty, so a caller has to check it before use.
  EXPECT_FALSE(LogAudit::convertOldFilterText("*failed login*").has_value());
  EXPECT_FALSE(LogAudit::convertOldFilterText("failed\t0").has_value());
}

}  // namespace
