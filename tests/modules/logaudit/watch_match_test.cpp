/*
 * Checks how text read from a watched file is cut into records, by a separator expression or by an
 * XML element, and how filters pick the records to hand on. A matcher is given one read through
 * take(), together with the tail the previous read left; the finished texts stay in the matcher
 * and the new tail comes back as the state's remainder. Several tests play consecutive reads by
 * passing that remainder to a fresh matcher. Kept texts form a queue, filled by keep() or
 * applyFilters() and emptied from the front by popKept().
 */
#include "logaudit/watch_match.h"

#include <memory>
#include <string>
#include <vector>

#include <boost/regex.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logaudit/filter.h"
#include "logaudit/watch_directive.h"
#include "fs_test_support.h"
#include "oslayer/common/utf.h"
#include "support/log_capture.h"
#include "vexlo/foundation/log.h"

namespace {

using logaudit_test::utf16le;

using LogAudit::Filter;
using LogAudit::WatchDirective;
using testing::ElementsAre;
using testing::IsEmpty;

// Built from the matcher's own constant, because the spelling decides how the separator is
// searched for. An equivalent expression typed here could take the other search path.
const boost::regex kLineSeparator{std::string(LogAudit::GenericMatch::kLineEnd)};
// The limit is in bytes, not characters. A line of 40,000 bytes gives two pieces of 16384 and
// leaves 40000 - 32768 = 7232.
constexpr std::size_t kSizeLimit = 16384;
constexpr std::size_t kMaxJournal = 1048576;

// The pair sets how records are formed: in the tables below type 0 is one line, type 1 a number of
// lines and type 2 separator words. The value is text as configured, so a row can also pass one
// that is not a number.
std::shared_ptr<WatchDirective> directive(std::int32_t line_type, const std::string& value) {
  auto result = std::make_shared<WatchDirective>();
  result->set(0, {0, ""}, {0, "1"}, {line_type, value}, "/var/log/app.log", "");
  return result;
}

// Each row is a single take(). With three lines per record, "a\nb\nc\nd\n" gives "a b c" and
// carries "d\n": the line feeds inside a record become spaces, while the tail keeps its own, so
// that the next read can still count it as a line.
TEST(GenericMatch, CutsRecordsAndCarriesTheUnfinishedTail) {
  struct Case {
    const char* name;
    std::shared_ptr<WatchDirective> directive;
    const boost::regex* separator;
    std::string carried;
    std::string text;
    std::vector<std::string> texts;
    std::string remainder;
  };
  // The expression is passed apart from the directive's "END;STOP" and has to name the same words.
  // The words themselves are cut out but the blanks around them stay, hence "x y " and " z ".
  const boost::regex words("(END|STOP)");
  const std::vector<Case> cases = {
      {"carriage returns dropped", directive(0, "1"), &kLineSeparator, "", "one\r\ntwo\r\n",
       {"one", "two"}, ""},
      {"unfinished line carried", directive(0, "1"), &kLineSeparator, "", "a\nb\nthi", {"a", "b"},
       "thi"},
      {"carried line completed", directive(0, "1"), &kLineSeparator, "thi", "rd\n", {"third"}, ""},
      {"leading line feed skipped, empty lines vanish", directive(0, "1"), &kLineSeparator, "",
       "\na\n\n\nb\n", {"a", "b"}, ""},
      {"NUL separates too", directive(0, "1"), &kLineSeparator, "", std::string("a\0b\n", 4),
       {"a", "b"}, ""},
      {"three lines per record", directive(1, "3"), &kLineSeparator, "", "a\nb\nc\nd\n",
       {"a b c"}, "d\n"},
      {"line value not a number is one line", directive(1, "x"), &kLineSeparator, "", "a\nb\n",
       {"a", "b"}, ""},
      {"separator words", directive(2, "END;STOP"), &words, "", "x\ny END z STOP w",
       {"x y ", " z "}, " w"},
      {"nothing complete", directive(0, "1"), &kLineSeparator, "", "partial", {}, "partial"},
      {"empty", directive(0, "1"), &kLineSeparator, "", "", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto match = LogAudit::GenericMatch::create(*c.separator, kSizeLimit, c.directive);
    const auto state = match->take(c.carried, c.text, c.text.size());
    EXPECT_EQ(match->texts(), c.texts);
    EXPECT_EQ(state.completed, c.texts.size());
    EXPECT_EQ(state.remainder, c.remainder);
    // The whole read counts as consumed even when its end is unfinished: "a\nb\nthi" consumes 7
    // bytes although "thi" is only carried. Those bytes live on in the remainder, so a caller that
    // drops it loses them.
    EXPECT_EQ(state.consumed, c.text.size());
    EXPECT_EQ(match->state().remainder, c.remainder);
  }
}

TEST(GenericMatch, SplitsTextsLongerThanTheSizeLimit) {
  const auto match = LogAudit::GenericMatch::create(kLineSeparator, kSizeLimit, directive(0, "1"));
  const std::string line(40000, 'x');
  // No line end has been read yet, but full pieces are delivered at once, which keeps the carried
  // tail below the limit.
  const auto state = match->take("", line, line.size());
  ASSERT_EQ(match->texts().size(), 2u);
  EXPECT_EQ(match->texts()[0].size(), kSizeLimit);
  EXPECT_EQ(match->texts()[1].size(), kSizeLimit);
  EXPECT_EQ(state.remainder.size(), 7232u);

  // Without a directive the text is still cut line by line. The line feed alone completes the
  // carried 7232 bytes, and the two pieces already delivered do not come again.
  const auto complete = LogAudit::GenericMatch::create(kLineSeparator, kSizeLimit, nullptr);
  complete->take(state.remainder, "\n", 1);
  EXPECT_THAT(complete->texts(), ElementsAre(std::string(7232, 'x')));
}

// A read the driver takes in part moves the file's position only to the end of a record whose
// texts were all taken: never into a record (a long line's pieces, a record of several lines),
// never past a text not taken, and never when the text is not the file's byte for byte.
TEST(GenericMatch, HandedBytesEndAtTheLastRecordTakenWhole) {
  // The two vectors run in parallel, one entry for each look. A look returns the bytes released
  // since the look before, not a running total.
  struct Case {
    const char* name;
    std::shared_ptr<WatchDirective> directive;
    std::size_t size_limit;
    std::string carried;
    std::string text;
    std::vector<std::size_t> taken;  // texts popped before each look, cumulative
    std::vector<std::size_t> bytes;  // what each look returns
    bool exact = true;
  };
  const std::string long_line = std::string(50, 'L') + "\n";
  // With a limit of 20 the line of 50 becomes pieces of 20, 20 and 10. Popping "x" releases its 2
  // bytes; popping the first two pieces releases nothing, as the third still waits. In the carried
  // row "partial" releases 5 bytes, those of "tial\n", because "par" belonged to an earlier read.
  const std::vector<Case> cases = {
      {"lines", directive(0, "1"), kSizeLimit, "", "aa\nbbb\ncccc\n", {1, 2, 3}, {3, 4, 5}},
      {"carried tail", directive(0, "1"), kSizeLimit, "par", "tial\nnext\n", {1, 2}, {5, 5}},
      {"empty lines go with the record before", directive(0, "1"), kSizeLimit, "", "a\n\n\nb\n",
       {1}, {4}},
      {"a long line's pieces", directive(0, "1"), 20, "", "x\n" + long_line, {1, 2, 3}, {2, 0, 0}},
      {"records of two lines", directive(1, "2"), kSizeLimit, "", "a\nb\nc\nd\ne\n", {1}, {4}},
      {"nothing taken", directive(0, "1"), kSizeLimit, "", "a\nb\n", {0}, {0}},
      {"not the file's bytes", directive(0, "1"), kSizeLimit, "", "a\nb\n", {1}, {0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto match = LogAudit::GenericMatch::create(kLineSeparator, c.size_limit, c.directive);
    const auto state = match->take(c.carried, c.text, c.text.size());
    // Has to come before the first takeHandedBytes(). When the text is not byte for byte the
    // file's, lengths in it say nothing about file offsets, so no part is released early and the
    // full count stays in consumed.
    match->setByteExact(c.exact);
    // No filter runs here, so each text is queued by hand; popKept() below takes from this queue,
    // not from texts().
    for (std::size_t i = 0; i < match->texts().size(); ++i) {
      match->keep(i, nullptr);
    }
    std::size_t popped = 0;
    std::size_t moved = 0;
    for (std::size_t look = 0; look < c.taken.size(); ++look) {
      for (; popped < c.taken[look]; ++popped) {
        match->popKept();
      }
      // The bytes returned here are also taken off the matcher's consumed count, which is why the
      // sum checked after the loop neither misses nor repeats a byte.
      const std::size_t bytes = match->takeHandedBytes();
      EXPECT_EQ(bytes, c.bytes[look]) << "look " << look;
      moved += bytes;
    }
    // What is left to consume brings the position to the end of the read all the same.
    EXPECT_EQ(moved + match->state().consumed, state.consumed);
  }
}

// A long line of multi-byte characters is split between characters only: every piece is whole
// UTF-8 of at most the size limit, and the pieces make the line. Bytes that are not UTF-8 (a
// Latin-1 file) pass as they are, none lost. The pieces used to end inside a character.
TEST(GenericMatch, SplitsLongTextsBetweenCharacters) {
  struct Case {
    const char* name;
    std::string unit;  // repeated to 40,000 bytes
    bool utf8;
  };
  // The limit of 16384 falls at different places in the units. In the five-byte unit 16384 leaves
  // 4 over, the "z" and three bytes of the next character, so the piece ends at 16381. In the
  // mixed unit of ten bytes it falls one byte into the two-byte character, so the piece ends at
  // 16383.
  const std::vector<Case> cases = {
      {"two-byte", "\xC3\xBC", true},
      {"three-byte after one byte", "a\xE2\x82\xAC", true},
      {"four-byte after one byte", "z\xF0\x9F\x98\x80", true},
      {"mixed", "\xE2\x82\xAC\xC3\xBC\xF0\x9F\x98\x80z", true},
      {"Latin-1", "\xE9t\xE9", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string line;
    while (line.size() < 40000) {
      line += c.unit;
    }
    // Read in two parts that end inside a character, as a writer's blocks do.
    const auto first = LogAudit::GenericMatch::create(kLineSeparator, kSizeLimit, nullptr);
    // Past the limit, so the first read already delivers a piece and carries the rest. Being odd,
    // it also halves a character of the two-byte row.
    const std::size_t cut = 20001;
    const auto carried = first->take("", line.substr(0, cut), cut);
    const auto second = LogAudit::GenericMatch::create(kLineSeparator, kSizeLimit, nullptr);
    const auto rest = line.substr(cut) + "\n";
    second->take(carried.remainder, rest, rest.size());
    std::string joined;
    std::vector<std::string> texts = first->texts();
    texts.insert(texts.end(), second->texts().begin(), second->texts().end());
    for (const std::string& text : texts) {
      EXPECT_LE(text.size(), kSizeLimit);
      // Compared by address, since the loop refers to the elements themselves. The last piece is
      // what is left over and may be of any length up to the limit.
      if (&text != &texts.back()) {
        // Short of the limit by at most the start of the character it would have cut.
        EXPECT_GE(text.size(), kSizeLimit - 3);
      }
      if (c.utf8) {
        EXPECT_TRUE(oslayer::text::forEachCodePoint(text, [](char32_t) {})) << text.size();
      }
      joined += text;
    }
    ASSERT_EQ(texts.size(), 3u);
    // EXPECT_EQ would print both strings of 40,000 bytes on a failure.
    EXPECT_TRUE(joined == line) << "the pieces do not make the line";
  }
}

// The line-end separator is found by a byte search, any other by its expression: the same
// separator spelled another way must cut every text alike.
TEST(GenericMatch, LineEndSearchCutsAsTheExpressionDoes) {
  // Stands for the same two bytes, line feed and NUL, but differs as text from kLineEnd, which
  // sends the matcher down the expression path.
  const boost::regex spelled_otherwise(R"((\n|\x00))");
  // Needed because a "\0" literal joined to a string adds nothing: it is read as a C string and
  // ends at its first byte.
  const std::string nul(1, '\0');
  struct Case {
    const char* name;
    std::string lines_per_record;
    std::size_t size_limit;
    std::string carried;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"plain lines and a tail", "1", kSizeLimit, "", "one\ntwo\nthr"},
      {"carried tail completed", "1", kSizeLimit, "thr", "ee\nfour\n"},
      {"NULs, carriage returns, empty lines", "1", kSizeLimit, "",
       "\n\na\r\n" + nul + "b" + nul + nul + "c\n\n \nd"},
      {"a NUL after the last line feed", "1", kSizeLimit, "", "a\nb" + nul + "c"},
      {"three lines per record", "3", kSizeLimit, "x", "a\nb" + nul + "c\nd\ne\nf\ng"},
      {"lines longer than the limit", "1", 8, "", "0123456789abcdef\nshort\n0123456789"},
      {"records longer than the limit", "2", 8, "", "01234\n56789\nabcdefghijkl\nm\n"},
      {"separators only", "1", kSizeLimit, "", "\n" + nul + "\n" + nul},
      {"runs of NULs before and after line feeds", "1", kSizeLimit, "",
       "a" + std::string(5, '\0') + "b\nc" + nul + nul + "\n\n" + std::string(3, '\0') + "d"},
      {"no separator", "1", kSizeLimit, "", "no end here"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Line type 1 with the value "1" means one line per record, so a single table serves both
    // kinds of record. The two matchers are compared with each other only; the exact texts are
    // pinned by the first test.
    const auto searched = LogAudit::GenericMatch::create(kLineSeparator, c.size_limit,
                                                         directive(1, c.lines_per_record));
    const auto expressed = LogAudit::GenericMatch::create(spelled_otherwise, c.size_limit,
                                                          directive(1, c.lines_per_record));
    const auto by_search = searched->take(c.carried, c.text, c.text.size());
    const auto by_expression = expressed->take(c.carried, c.text, c.text.size());
    EXPECT_EQ(searched->texts(), expressed->texts());
    EXPECT_EQ(by_search.remainder, by_expression.remainder);
    EXPECT_EQ(by_search.completed, by_expression.completed);
  }
}

// "(x*)" matches the empty string at each position of "abc". A search that resumed where an empty
// match ended would find the same match forever, so a failure here shows as a hang, not as a
// failed check.
TEST(GenericMatch, EmptyMatchingSeparatorCannotLoop) {
  const boost::regex anything("(x*)");
  const auto match = LogAudit::GenericMatch::create(anything, kSizeLimit, nullptr);
  match->take("", "abc", 3);  // ends; what it cut does not matter
  SUCCEED();
}

// Text outside an element, such as "noise" and the line end between the two records, is dropped.
// Line feeds inside an element stay, unlike in GenericMatch, and the opening tag is found with its
// attributes.
TEST(XMLMatchUTF8, CutsWholeElementsAndCarriesAnOpenOne) {
  const auto match = LogAudit::XMLMatchUTF8::create("JournalRec", kMaxJournal, nullptr);
  const std::string first = "<JournalRec id=\"1\">\n<Line>cash 20</Line>\n</JournalRec>";
  const auto state = match->take("", "noise" + first + "\r\n<JournalRec id=\"2\"><Li", 99);
  EXPECT_THAT(match->texts(), ElementsAre(first));
  EXPECT_EQ(state.remainder, "<JournalRec id=\"2\"><Li");

  // The first read ended inside the tag name "<Li". The tail is carried from the element's opening
  // "<", so the joined text is again a whole element.
  const auto next = LogAudit::XMLMatchUTF8::create("JournalRec", kMaxJournal, nullptr);
  next->take(state.remainder, "ne/></JournalRec>", 17);
  EXPECT_THAT(next->texts(), ElementsAre("<JournalRec id=\"2\"><Line/></JournalRec>"));
  EXPECT_EQ(next->state().remainder, "");
}

TEST(XMLMatchUTF8, KeepsWhatItCarriesBounded) {
  vexlo_test::LogCapture capture;
  // Log levels are process-wide. They are raised so that the message reaches the capture whatever
  // level it is logged at.
  Vexlo::log::setLevels("9");
  const std::string message =
      "Tag contents is greater than the maximum allowed message size. This message will be "
      "truncated.";
  constexpr std::size_t kSmall = 64;
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> texts;
    std::string remainder;
    bool logged;
  };
  // 12 bytes of tag and 100 of body, 112 in all, so the limit of 64 keeps the tag and 52 letters.
  // The closing tag falls to the cut as well.
  const std::string big_open = "<JournalRec>" + std::string(100, 'a');
  const std::vector<Case> cases = {
      {"element over the limit is cut", big_open + "</JournalRec>", {big_open.substr(0, kSmall)},
       "", true},
      {"open element past the limit is delivered cut", big_open, {big_open.substr(0, kSmall)}, "",
       true},
      {"text without an element keeps only a possible tag start", std::string(200, 'z') + "<Jour",
       {}, "<Jour", false},
      {"text without an element is not carried", "zz<zz<b>zz", {}, "", false},
      {"open element within the limit is carried", "<JournalRec>abc", {}, "<JournalRec>abc",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One capture serves all the rows; without this a message from an earlier row would count for
    // a later one.
    capture.clear();
    const auto match = LogAudit::XMLMatchUTF8::create("JournalRec", kSmall, nullptr);
    const auto state = match->take("", c.text, c.text.size());
    EXPECT_EQ(match->texts(), c.texts);
    EXPECT_EQ(state.remainder, c.remainder);
    EXPECT_EQ(capture.contains(message), c.logged);
  }
  // Puts back the levels for the tests that follow. The checks above are EXPECTs, which do not
  // leave the test, so a failed row still gets here.
  Vexlo::log::resetLevelsForTest();
}

// The cut keeps whole characters: the limit falls after the 12 bytes of the open tag, inside a
// three-byte character, inside a four-byte one, and between two-byte ones.
TEST(XMLMatchUTF8, JournalOfTwoMebibytesIsCutToTheLimitBetweenCharacters) {
  struct Case {
    const char* repeated;  // the element's body repeats it
    std::size_t kept;
  };
  // 1048576 - 12 leaves 1048564 bytes for the body. Divided by 3 that leaves 1, so one byte is
  // given up; by 5 it leaves 4, the "a" and three bytes of a character, so three are given up; by
  // 2 it leaves nothing.
  for (const Case& c : {Case{"q", kMaxJournal}, Case{"\u20AC", kMaxJournal - 1},
                        Case{"\u00E9", kMaxJournal}, Case{"a\U0001F4B6", kMaxJournal - 3}}) {
    SCOPED_TRACE(c.repeated);
    std::string body;
    while (body.size() < 2 * kMaxJournal) {
      body += c.repeated;
    }
    const std::string element = "<JournalRec>" + body + "</JournalRec>";
    const auto match = LogAudit::XMLMatchUTF8::create("JournalRec", kMaxJournal, nullptr);
    match->take("", element, element.size());
    // An element over the limit gives a single text and its rest is dropped, where GenericMatch
    // would deliver further pieces.
    ASSERT_EQ(match->texts().size(), 1u);
    EXPECT_EQ(match->texts()[0].size(), c.kept);
    EXPECT_TRUE(match->texts()[0] == element.substr(0, c.kept)) << "the cut changed the text";
  }
}

TEST(Utf16XMLMatch, GivesUtf8TextsWithOrWithoutByteOrderMark) {
  const std::u16string element = u"<JournalRec>Betrag 20 \u20AC \U0001F4B6</JournalRec>";
  const std::string expected = "<JournalRec>Betrag 20 \u20AC \U0001F4B6</JournalRec>";
  for (const std::u16string& prefix : {std::u16string(u"\uFEFF"), std::u16string()}) {
    SCOPED_TRACE(prefix.empty() ? "without mark" : "with mark");
    // The second opening tag stays unclosed so that the last check can see what is carried: UTF-16
    // bytes as in the file, although the texts come out as UTF-8.
    const std::string bytes = utf16le(prefix + element + u"<JournalRec>");
    // Split inside the surrogate pair and at an odd byte: nothing may be lost between reads.
    const std::size_t split = utf16le(prefix + u"<JournalRec>Betrag 20 \u20AC \xD83D").size() + 1;
    const auto first = LogAudit::Utf16XMLMatch::create("JournalRec", kMaxJournal, nullptr);
    // This read ends after one byte of the low surrogate, so the element is not complete and the
    // odd byte has to travel in the remainder.
    const auto state = first->take("", bytes.substr(0, split), split);
    EXPECT_THAT(first->texts(), IsEmpty());
    const auto second = LogAudit::Utf16XMLMatch::create("JournalRec", kMaxJournal, nullptr);
    const auto rest = bytes.substr(split);
    const auto next = second->take(state.remainder, rest, rest.size());
    EXPECT_THAT(second->texts(), ElementsAre(expected));
    EXPECT_EQ(next.remainder, utf16le(u"<JournalRec>"));
  }
}

// With `regex` false the match is a glob, where "*" stands for any text. The state defaults to
// Active because filters in other states are passed over.
std::shared_ptr<Filter> makeFilter(const std::string& match, bool regex, Filter::MatchType type,
                                   Vexlo::EntityState state = Vexlo::EntityState::Active) {
  auto filter = std::make_shared<Filter>();
  filter->setMatch(match, regex);
  filter->setMatchType(type);
  filter->setState(state);
  return filter;
}

// Filters are tried in order and the first active one that matches decides; a text that none
// matches is dropped. With "*error*" excluded before "*" included, three lines go at filter 0 and
// "all fine" reaches filter 1, hence kept {2} by {1}.
TEST(ApplyFilters, FirstDecidingActiveFilterWins) {
  const std::vector<std::string> lines = {"error: disk full", "error", "all fine", "debug error"};
  struct Case {
    const char* name;
    std::vector<std::shared_ptr<Filter>> filters;
    std::vector<std::size_t> kept;
    std::vector<std::size_t> by;  // index of the deciding filter of each kept text
  };
  const std::vector<Case> cases = {
      {"include everything", {makeFilter("^.*$", true, Filter::kInclude)}, {0, 1, 2, 3},
       {0, 0, 0, 0}},
      {"exclude then include",
       {makeFilter("*error*", false, Filter::kExclude), makeFilter("*", false, Filter::kInclude)},
       {2},
       {1}},
      {"only an exclude keeps nothing", {makeFilter("*error*", false, Filter::kExclude)}, {}, {}},
      {"a plain word is the whole text", {makeFilter("error", true, Filter::kInclude)}, {1}, {0}},
      {"the same word as a glob", {makeFilter("error", false, Filter::kInclude)}, {1}, {0}},
      {"between asterisks it is found inside",
       {makeFilter("*error*", false, Filter::kInclude)},
       {0, 1, 3},
       {0, 0, 0}},
      {"off and new filters take no part",
       {makeFilter("*", false, Filter::kExclude, Vexlo::EntityState::Off),
        makeFilter("*", false, Filter::kExclude, Vexlo::EntityState::New),
        makeFilter("*fine*", false, Filter::kInclude), makeFilter("*", false, Filter::kInclude)},
       {0, 1, 2, 3},
       {3, 3, 2, 3}},
  };
  std::string text;
  for (const auto& line : lines) {
    text += line + "\n";
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto match = LogAudit::GenericMatch::create(kLineSeparator, kSizeLimit, nullptr);
    match->take("", text, text.size());
    // The kept indexes below point into texts(), so they mean the entries of `lines` only if the
    // cut gave exactly these.
    ASSERT_EQ(match->texts(), lines);
    EXPECT_EQ(LogAudit::applyFilters(*match, c.filters), !c.kept.empty());
    for (std::size_t i = 0; i < c.kept.size(); ++i) {
      const auto* kept = match->frontKept();
      ASSERT_NE(kept, nullptr);
      EXPECT_EQ(kept->first, c.kept[i]);
      // Compares pointers: the queue must name the very filter object that decided, not one with
      // equal settings.
      EXPECT_EQ(kept->second, c.filters[c.by[i]]);
      // popKept() tells whether another kept text waits, so it is false for the last one.
      EXPECT_EQ(match->popKept(), i + 1 < c.kept.size());
    }
    // An emptied queue gives null. This also catches a text kept beyond those the row expects.
    EXPECT_EQ(match->frontKept(), nullptr);
  }
}

}  // namespace
