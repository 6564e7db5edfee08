// The match list and the matcher: the patterns built from the match texts, the
// integer pre-filter, and the pattern checks with their exclusions and
// criticalities.
#include <gtest/gtest.h>

#include <boost/regex.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_state_root.h"
#include "test_core.h"

namespace {

using vexlo_test::TestCore;

// One entry as a test writes it; the defaults match everything on the Security
// log.
struct Entry {
  // An entry with low -99 accepts any event id: the default range, -99 to 0, passes the pre-filter
  // for id 1 as well as for id 4663 in the tests below.
  std::int32_t low = -99;
  std::int32_t high = 0;
  std::string user = "*";
  // With 1 the user text is split at its commas and each item gets its own anchored pattern, so
  // "alice,bob*" becomes "^alice$,^bob.*$".
  std::int32_t userIsList = 0;
  // Three stars set generalAny as long as second stays "*". A single star builds a pattern that
  // accepts the same texts but leaves generalAny false.
  std::string general = "***";
  // A second term such as "x" turns the general pattern into two look-aheads, even when general is
  // only stars; "*" keeps the plain wildcard pattern.
  std::string second = "*";
  std::int32_t generalExclude = 0;
  std::int32_t idExclude = 0;
  std::int32_t userExclude = 0;
  std::int32_t types = 255;
  std::int32_t logs = 32;
  std::string source = "*";
  std::int32_t sourceExclude = 0;
  std::optional<std::string> regex =
      std::nullopt; // an administrator's expression, compiled as the loader
                    // does
  Core::Criticalities criticalities = {1, 1, 1, 1, 1, 1};
};

// The node goes to the end of the list and number becomes its objectiveNumber, so the order of the
// add calls is the order in which the matcher tries the entries.
void add(Core &core, const Entry &e, std::int32_t number = 1) {
  // Stays null when the entry has no expression or an empty one. The flag passed to AddToList
  // depends only on whether regex holds a value, not on this pointer.
  std::shared_ptr<const boost::regex> compiled;
  if (e.regex && !e.regex->empty()) {
    // Compiled without a case-blind flag, which is why the expression "Logon" misses "logon" while
    // the wildcard patterns fold case. The constructor throws on an expression that does not
    // compile, so a case here needs a valid one.
    compiled = std::make_shared<const boost::regex>(*e.regex);
  }
  core.AddToList(e.low, e.high, e.user.c_str(), e.general.c_str(),
                 e.criticalities, e.generalExclude, e.idExclude, e.userExclude,
                 e.userIsList, e.types, e.logs, e.source, e.sourceExclude,
                 e.regex ? 1 : 0, compiled, number, e.second);
}

class MatchingTest : public testing::Test {
protected:
  // Members are built in declaration order, and core_ is given loaded_.configuration. The
  // temporary root therefore comes first, then the configuration, then the engine; declaring core_
  // above loaded_ would hand it a configuration that is not yet built.
  MatchingTest() : core_(loaded_.configuration, nullptr) {}

  vexlo_test::TempStateRoot root_;
  vexlo_test::LoadedConfiguration loaded_;
  TestCore core_;
};

TEST_F(MatchingTest, EntriesTurnTheirTextsIntoPatterns) {
  struct Case {
    const char *name;
    Entry entry;
    const char *user;
    const char *general;
    const char *source;
    // These flags follow the text of the entry, not what its pattern would accept: general "*"
    // gives "^.*$", which takes any line, and still expects generalAny to be false.
    bool userAny, generalAny, sourceAny;
  };
  // In a pattern "*" becomes ".*", "?" becomes "." and characters such as "/" and "." are escaped.
  // The second term is wrapped in ".*" on both sides, so "secret?" ends up as "^.*secret..*$".
  // With generalExclude only the look-ahead of the second term turns negative; the first term must
  // still be found.
  const Case cases[] = {
      {"Anything", {}, "^.*$", "^.*.*.*$", "^.*$", true, true, true},
      {"UserList",
       {.user = "alice,bob*", .userIsList = 1},
       "^alice$,^bob.*$",
       "^.*.*.*$",
       "^.*$",
       false,
       true,
       true},
      {"EmptyGeneralWildcard",
       {.general = "*"},
       "^.*$",
       "^.*$",
       "^.*$",
       true,
       false,
       true},
      {"AccessPolicyPath",
       {.general = "*/srv/data*", .second = "secret?"},
       "^.*$",
       "^.*(?=^.*\\/srv\\/data.*$)(?=^.*secret..*$).*$",
       "^.*$",
       true,
       false,
       true},
      {"AccessPolicyPathExcluded",
       {.general = "*/srv/data*", .second = "secret?", .generalExclude = 1},
       "^.*$",
       "^.*(?=^.*\\/srv\\/data.*$)(?!^.*secret..*$).*$",
       "^.*$",
       true,
       false,
       true},
      {"StarsWithASecondTerm",
       {.second = "x"},
       "^.*$",
       "^.*(?=^.*.*.*$)(?=^.*x.*$).*$",
       "^.*$",
       true,
       false,
       true},
      {"SourceList",
       {.source = "a,b"},
       "^.*$",
       "^.*.*.*$",
       "^a$,^b$",
       true,
       true,
       false},
      {"SourceOne",
       {.source = "a.b"},
       "^.*$",
       "^.*.*.*$",
       "^a\\.b$",
       true,
       true,
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Entries are appended, so without this the head would stay the first case's node and the
    // later cases would check the wrong entry.
    core_.clearObjectives();
    add(core_, c.entry);
    const ObjectiveNode *node = core_.matchListHead();
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->userPattern, c.user);
    EXPECT_EQ(node->generalPattern, c.general);
    EXPECT_EQ(node->sourcePattern, c.source);
    EXPECT_EQ(node->userAny, c.userAny);
    EXPECT_EQ(node->generalAny, c.generalAny);
    EXPECT_EQ(node->sourceAny, c.sourceAny);
  }
}

TEST_F(MatchingTest, EntriesKeepTheirOrderUntilCleared) {
  add(core_, {.low = 1, .high = 1}, 1);
  add(core_, {.low = 2, .high = 2}, 2);
  ASSERT_NE(core_.matchListHead(), nullptr);
  EXPECT_EQ(core_.matchListHead()->objectiveNumber, 1);
  ASSERT_NE(core_.matchListHead()->next, nullptr);
  EXPECT_EQ(core_.matchListHead()->next->objectiveNumber, 2);
  EXPECT_EQ(core_.matchListHead()->next->next, nullptr);
  core_.clearObjectives();
  EXPECT_EQ(core_.matchListHead(), nullptr);
  // The count is kept apart from the list: here it says one while the list is empty, and the
  // pre-filter has to answer false instead of following the null head.
  core_.setCount(1);
  EXPECT_FALSE(core_.FastCheckObjective(1, 16, 32));
}

TEST_F(MatchingTest, PreFilterChecksRangeTypeAndLog) {
  add(core_, {.low = 4624, .high = 4625, .types = 16, .logs = 32});
  add(core_, {.low = 4464, .high = 4464, .types = 8, .logs = 16});
  // The entries come through add and not through load, so the test sets the count itself before it
  // asks the pre-filter.
  core_.setCount(2);
  struct Case {
    std::int32_t id, type, log;
    bool expected;
  };
  // Id, type and log must all fit within one entry. For {4624, 16, 16} the first entry has the id
  // and type but not log 16, and the second has the log but neither id nor type, so the answer is
  // false. Ids are reduced to their low 16 bits: 70000 - 65536 = 4464.
  const Case cases[] = {
      {4624, 16, 32, true},  {4625, 16, 32, true},
      {4626, 16, 32, false}, {4624, 8, 32, false},
      {4624, 16, 16, false}, {70000, 8, 16, true}, // 70000 is 4464
      {4464, 8, 16, true},   {4464, 16, 16, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(core_.FastCheckObjective(c.id, c.type, c.log), c.expected);
  }
  TestCore empty(loaded_.configuration, nullptr);
  EXPECT_FALSE(empty.FastCheckObjective(4624, 16, 32)); // no objectives loaded
}

struct MatchCase {
  const char *name;
  std::vector<Entry> entries;
  // When false, the first entry that matches decides and later ones are not consulted. When true,
  // later entries still count, both to raise the criticalities and to exclude the record.
  bool critAudit;
  std::string user;
  std::string text;
  std::string source;
  bool expected;
  Core::Criticalities criticalities; // checked when expected is true
};

// GoogleTest finds this overload through the namespace of MatchCase and prints the name of a
// failing case instead of its raw bytes. It has to stay in the same namespace as the type.
void PrintTo(const MatchCase &c, std::ostream *os) { *os << c.name; }

std::vector<MatchCase> matchCases() {
  const Core::Criticalities a = {1, 1, 1, 1, 1, 1};
  const Core::Criticalities b = {2, 2, 2, 2, 2, 2};
  const Core::Criticalities c = {3, 3, 3, 3, 3, 3};
  // The first of the six values is the native level that CritAudit compares. This set and the next
  // share level 4 but differ in the rest, so the test for equal levels can tell which entry
  // supplied the values.
  const Core::Criticalities critical = {4, 3, 3, 3, 10, 10};
  const Core::Criticalities critical_cef_8 = {4, 2, 2, 2, 8, 8};
  // The native level is below that of critical, yet the three values after it are higher (6
  // against 3). Comparing any of those instead would let the catch-all entry win and fail the
  // test.
  const Core::Criticalities info = {1, 6, 6, 6, 3, 3};
  // Texts whose patterns are longer than 511 bytes: a deep path of an access
  // policy (its slashes escaped), a list of long user names, a list of long
  // sources. Each matches its own text, not one that merely begins alike.
  std::string path;
  // Each round adds 100 characters, so the loop stops at exactly 1000, after ten folders. The
  // missing case searches a text with only the first 900, which a pattern cut short at that point
  // or earlier would wrongly accept.
  while (path.size() < 1000) {
    path += "/" + std::string(99, 'd');
  }
  // The names differ only in their last digit. Finding the one ending in 4 shows that the end of
  // the list is kept, and refusing the one ending in 5 shows that the last character counts.
  const std::string name(70, 'n');
  const std::string users = name + "1," + name + "2," + name + "3," + name + "4";
  // Three items of 201 characters and two commas make a list of 605, again with the items told
  // apart only by the last digit.
  const std::string item(200, 's');
  const std::string sources = item + "1," + item + "2," + item + "3";
  // An exclusion that hits ends the search with no match, whatever the other entries say: bob is
  // refused although the second entry takes anyone. An exclusion that misses is no match either;
  // it leaves the decision to the others, so carol is taken by the second entry and gets its
  // criticalities. The expression "(x+x+)+y" against forty x and no y makes Boost give up with an
  // exception for its complexity, and the matcher counts that as a match so that the record is not
  // lost.
  return {
      {"AccessPolicyDeepPath",
       {{.general = "*" + path + "*"}},
       false,
       "u",
       "Object Name: " + path + " accessed",
       "s",
       true,
       a},
      {"AccessPolicyDeepPathMisses",
       {{.general = "*" + path + "*"}},
       false,
       "u",
       "Object Name: " + path.substr(0, 900) + " accessed",
       "s",
       false,
       a},
      {"LongUserListMatchesItsLast",
       {{.user = users, .userIsList = 1}},
       false,
       name + "4",
       "t",
       "s",
       true,
       a},
      {"LongUserListHoldsOnlyItsNames",
       {{.user = users, .userIsList = 1}},
       false,
       name + "5",
       "t",
       "s",
       false,
       a},
      {"LongSourceListMatchesItsLast",
       {{.source = sources}},
       false,
       "u",
       "t",
       item + "3",
       true,
       a},
      {"LongSourceListHoldsOnlyItsSources",
       {{.source = sources}},
       false,
       "u",
       "t",
       item + "4",
       false,
       a},
      {"UserListMatchesSecond",
       {{.user = "alice,bob*", .userIsList = 1}},
       false,
       "bobby",
       "t",
       "s",
       true,
       a},
      {"UserPatternIsCaseBlind",
       {{.user = "CORP\\Alice"}},
       false,
       "corp\\alice",
       "t",
       "s",
       true,
       a},
      // Letters beyond ASCII fold too, in every pattern and in exclusions.
      {"UserPatternIsCaseBlindBeyondAscii",
       {{.user = "*\\müller"}},
       false,
       "CORP\\MÜLLER",
       "t",
       "s",
       true,
       a},
      {"UserListIsCaseBlindInCyrillic",
       {{.user = "alice,ИВАНОВ", .userIsList = 1}},
       false,
       "иванов",
       "t",
       "s",
       true,
       a},
      {"GeneralWildcardIsCaseBlindBeyondAscii",
       {{.general = "*ÄRGER*"}},
       false,
       "u",
       "großer ärger",
       "s",
       true,
       a},
      {"SourceIsCaseBlindBeyondAscii",
       {{.source = "überwachung*"}},
       false,
       "u",
       "t",
       "ÜBERWACHUNGSDIENST",
       true,
       a},
      {"ExcludedUserIsExcludedWhateverItsCase",
       {{.user = "*\\MÜLLER", .userExclude = 1}, {.criticalities = b}},
       false,
       "CORP\\müller",
       "t",
       "s",
       false,
       b},
      {"UserNotListed",
       {{.user = "alice,bob*", .userIsList = 1}},
       false,
       "carol",
       "t",
       "s",
       false,
       a},
      {"ExcludedUserLetsTheNextDecide",
       {{.user = "alice,bob*",
         .userIsList = 1,
         .userExclude = 1,
         .criticalities = a},
        {.criticalities = b}},
       false,
       "carol",
       "t",
       "s",
       true,
       b},
      {"ExcludedUserIsExcluded",
       {{.user = "alice,bob*", .userIsList = 1, .userExclude = 1},
        {.criticalities = b}},
       false,
       "bob",
       "t",
       "s",
       false,
       b},
      {"GeneralWildcard",
       {{.general = "*logon*"}},
       false,
       "u",
       "A LOGON happened",
       "s",
       true,
       a},
      {"GeneralWildcardMisses",
       {{.general = "*logon*"}},
       false,
       "u",
       "logoff",
       "s",
       false,
       a},
      {"GeneralExclusionBeatsAnEarlierMatchWithCritAudit",
       {{.criticalities = a}, {.general = "*secret*", .generalExclude = 1}},
       true,
       "u",
       "a secret file",
       "s",
       false,
       a},
      {"GeneralExclusionThatMissesMatchesNothing",
       {{.general = "*secret*", .generalExclude = 1}},
       false,
       "u",
       "public",
       "s",
       false,
       a},
      {"AccessPolicyLookAheads",
       {{.general = "*/srv/data*", .second = "secret?"}},
       false,
       "u",
       "Object Name: /srv/data/secret1",
       "s",
       true,
       a},
      {"AccessPolicyLookAheadsNeedTheSecondTerm",
       {{.general = "*/srv/data*", .second = "secret?"}},
       false,
       "u",
       "Object Name: /srv/data/x",
       "s",
       false,
       a},
      {"RegexGeneral",
       {{.general = "4[0-9]{3}", .regex = "4[0-9]{3}"}},
       false,
       "u",
       "code 4625 seen",
       "s",
       true,
       a},
      {"RegexGeneralKeepsItsCase",
       {{.general = "Logon", .regex = "Logon"}},
       false,
       "u",
       "logon",
       "s",
       false,
       a},
      {"RegexThatCannotBeSearchedCountsAsMatch",
       {{.general = "(x+x+)+y", .regex = "(x+x+)+y"}},
       false,
       "u",
       std::string(40, 'x'),
       "s",
       true,
       a},
      {"SourceListSecondItem",
       {{.source = "Service Control*,Microsoft-Windows-Security*"}},
       false,
       "u",
       "t",
       "Microsoft-Windows-Security-Auditing",
       true,
       a},
      {"SourceMisses",
       {{.source = "Service Control*"}},
       false,
       "u",
       "t",
       "Other",
       false,
       a},
      {"ExcludedSourceExcludes",
       {{.source = "Noisy*", .sourceExclude = 1}, {}},
       false,
       "u",
       "t",
       "NoisySource",
       false,
       a},
      {"ExcludedSourceThatMissesMatchesNothing",
       {{.source = "Noisy*", .sourceExclude = 1}},
       false,
       "u",
       "t",
       "Quiet",
       false,
       a},
      {"EventIdExclusionExcludes",
       {{.idExclude = 1}, {.criticalities = b}},
       false,
       "u",
       "t",
       "s",
       false,
       a},
      {"FirstMatchDecidesWithoutCritAudit",
       {{.criticalities = a}, {.criticalities = b}},
       false,
       "u",
       "t",
       "s",
       true,
       a},
      // With CritAudit the highest native level any match gives wins,
      // whatever the order; between equal levels the later objective's values.
      {"HigherLaterMatchWinsWithCritAudit",
       {{.criticalities = a}, {.criticalities = b}},
       true,
       "u",
       "t",
       "s",
       true,
       b},
      {"CatchAllAfterAUserObjectiveDoesNotLowerItWithCritAudit",
       {{.user = "*\\alice", .criticalities = critical},
        {.criticalities = info}},
       true,
       "CORP\\alice",
       "t",
       "s",
       true,
       critical},
      {"CatchAllAloneDecidesForOthersWithCritAudit",
       {{.user = "*\\alice", .criticalities = critical},
        {.criticalities = info}},
       true,
       "CORP\\bob",
       "t",
       "s",
       true,
       info},
      {"EqualLevelsTakeTheLaterWithCritAudit",
       {{.criticalities = critical}, {.criticalities = critical_cef_8}},
       true,
       "u",
       "t",
       "s",
       true,
       critical_cef_8},
      {"AnEntryThatDidNotMatchLeavesTheCriticality",
       {{.criticalities = a},
        {.user = "bob", .userExclude = 1, .criticalities = c},
        {.general = "*nowhere*", .criticalities = c}},
       true,
       "u",
       "t",
       "s",
       true,
       a},
  };
}

// MatchingTest already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base. Each case gets a fresh engine with an empty
// list.
class MatchCandidatesTest : public MatchingTest,
                            public testing::WithParamInterface<MatchCase> {};

TEST_P(MatchCandidatesTest, DecidesTheRecord) {
  const MatchCase &c = GetParam();
  std::int32_t number = 1;
  for (const Entry &entry : c.entries) {
    add(core_, entry, number++);
  }
  core_.setCount(static_cast<std::int32_t>(c.entries.size()));
  core_.setCritAudit(c.critAudit);
  // The pre-filter runs first with the same id, as in the other matching tests. All entries accept
  // this id, type and log, so the outcome below rests on the texts and exclusions. An entry with
  // idExclude passes here too; its exclusion only takes effect in matchCandidates.
  ASSERT_TRUE(core_.FastCheckObjective(4663, 16, 32));
  // The starting values differ from every set the cases expect, so a match that failed to write
  // its criticalities would be noticed.
  Core::Criticalities criticalities = {0, 4, 4, 4, 0, 1};
  EXPECT_EQ(core_.matchCandidates(4663, &c.user, &c.text, &c.source,
                                  criticalities, 0),
            c.expected);
  if (c.expected) {
    EXPECT_EQ(criticalities, c.criticalities);
  }
}

// GoogleTest builds the test names from the case names, which therefore must be unique and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Records, MatchCandidatesTest,
                         testing::ValuesIn(matchCases()), [](const auto &info) {
                           return std::string(info.param.name);
                         });

TEST_F(MatchingTest, MissingUserOrTextNeverMatches) {
  add(core_, {});
  core_.setCount(1);
  ASSERT_TRUE(core_.FastCheckObjective(1, 16, 32));
  const std::string text = "t";
  Core::Criticalities criticalities{};
  EXPECT_FALSE(
      core_.matchCandidates(1, nullptr, &text, &text, criticalities, 0));
  EXPECT_FALSE(
      core_.matchCandidates(1, &text, nullptr, &text, criticalities, 0));
  // A missing source is no obstacle here because the entry's source is "*", whereas a missing user
  // or text fails even though the entry accepts anything for both.
  EXPECT_TRUE(
      core_.matchCandidates(1, &text, &text, nullptr, criticalities, 0));
}

} // namespace
