/*
 * Converts sample texts between UTF-8 and UTF-16 and checks text, length and validity flag.
 * Ill-formed input is still converted, with U+FFFD in place of the bad parts and the flag set to
 * false.
 */
#include "oslayer/common/utf.h"

#include <gtest/gtest.h>

namespace {

namespace text = oslayer::text;

TEST(Utf, WellFormedTextRoundTrips) {
  // The explicit length 11 keeps the six letters after the embedded zero, which a plain C string
  // would lose.
  const std::string samples[] = {"",
                                 "plain",
                                 "Grüße",
                                 "日本語",
                                 "emoji \xF0\x9F\x98\x80 end",
                                 std::string("zero\0inside", 11)};
  for (const auto& sample : samples) {
    SCOPED_TRACE(sample);
    bool valid = false;
    const std::u16string wide = text::utf8ToUtf16(sample, &valid);
    EXPECT_TRUE(valid);
    EXPECT_EQ(wide.size(), text::utf16Length(sample));
    EXPECT_EQ(text::utf16ToUtf8(wide, &valid), sample);
    EXPECT_TRUE(valid);
    EXPECT_EQ(text::fromUtf16LeBytes(text::toUtf16LeBytes(wide)), wide);
  }
  EXPECT_EQ(text::utf8ToUtf16("\xF0\x9F\x98\x80"), (std::u16string{0xD83D, 0xDE00}));
}

TEST(Utf, IllFormedPartsBecomeOneReplacementEach) {
  struct Case {
    const char* what;
    std::string input;
    std::u16string expected;
  };
  // A cut-off but possible start counts as one part, so E6 97 gives one U+FFFD; bytes that cannot
  // begin a character count singly, so C0 AF gives two.
  const Case cases[] = {
      {"lone continuation", "a\x80z", u"a\uFFFDz"},
      {"truncated sequence", "a\xE6\x97z", u"a\uFFFDz"},
      {"overlong form", "\xC0\xAF", u"\uFFFD\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"cut at the end", "ok\xF0\x9F\x98", u"ok\uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bool valid = true;
    EXPECT_EQ(text::utf8ToUtf16(c.input, &valid), c.expected);
    EXPECT_FALSE(valid);
    EXPECT_FALSE(text::isValidUtf8(c.input));
  }
  bool valid = true;
  EXPECT_EQ(text::utf16ToUtf8(std::u16string{u'a', 0xD800, u'b', 0xDC00}, &valid),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
  EXPECT_FALSE(valid);
}

// The three bytes hold one full unit, 61 00, and half of another.
TEST(Utf, OddLastByteIsDropped) { EXPECT_EQ(text::fromUtf16LeBytes(std::string("a\0b", 3)), u"a"); }

}  // namespace
