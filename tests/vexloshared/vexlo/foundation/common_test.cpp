/*
 * Checks the foundation helpers for digests, hex, base64, glob and regex matching, size and HTML
 * text, UTF-8 and UTF-16 conversion and random identifiers, largely through tables of input and
 * expected result. Digests and UTF-16 text are held against outside tools instead: an input is
 * written to a temporary file, a tool runs on it and its standard output is the expected value, so
 * sha1sum, sha256sum, sha512sum, openssl and iconv must be on PATH. Tests of diagnostics run in a
 * fixture that captures log records and resets the log levels around the test.
 */
#include "vexlo/foundation/common.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/temp_state_root.h"
#include "vexlo/foundation/log.h"

extern char** environ;

namespace {

// Runs a command-line tool found on PATH with `args` (no shell), standard input from /dev/null,
// and returns what it wrote on standard output. Throws when it cannot start or does not exit 0.
std::string runTool(const std::vector<std::string>& args) {
  int out[2];
  // Close-on-exec keeps both pipe ends out of the tool; the copy that adddup2 makes as descriptor
  // 1 does not carry the flag and stays open.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> argv;
  for (const std::string& arg : args) {
    // The pointers borrow from `args`, which outlives the spawn; the cast only meets the
    // signature, since posix_spawnp does not write to the strings. `args` must hold at least the
    // tool's name.
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  pid_t pid = 0;
  int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  // The parent's write end is closed straight after the spawn, before any reading: read reports
  // end of file only once no writer is left, so the loop below would otherwise never finish.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // posix_spawnp returns the error number itself instead of setting errno, hence
  // strerror(spawned).
  if (spawned != 0) {
    ::close(out[0]);
    throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(spawned));
  }
  std::string output;
  char buffer[4096];
  for (;;) {
    ssize_t got = ::read(out[0], buffer, sizeof(buffer));
    if (got > 0) {
      output.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(out[0]);
  int status = 0;
  // Waiting comes after the pipe is drained. The UTF-16 form of the long input is over 400000
  // bytes, more than a pipe normally holds, so a tool awaited first would block on its write and
  // never exit.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(args[0] + " failed");
  }
  return output;
}

// The first blank-separated word of a tool's output: the digest of "sha256sum FILE" and of
// "openssl dgst -r FILE".
std::string firstWord(const std::string& output) { return output.substr(0, output.find(' ')); }

// Returns the path so that a call can stand inside another expression. The stream is closed on
// return, so a tool started afterwards sees all the bytes; binary mode and write() keep NULs and
// line ends as given. An existing file is overwritten.
std::filesystem::path writeFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path;
}

// Lays out each unit low byte first whatever the host's byte order: U+20AC becomes AC 20.
std::string wideBytes(const std::u16string& text) {
  std::string bytes;
  for (char16_t unit : text) {
    bytes += static_cast<char>(unit & 0xFF);
    bytes += static_cast<char>(unit >> 8);
  }
  return bytes;
}

// `name` serves both as the trace label and as the file name in the temporary folder, so it must
// be valid as a file name.
struct DigestInput {
  const char* name;
  std::string bytes;
};

std::vector<DigestInput> digestInputs() {
  std::string long_text;
  // Grows past 200000 bytes so that the digests run over many blocks and not just a final padded
  // one.
  for (int i = 0; long_text.size() < 200000; ++i) {
    long_text += "line " + std::to_string(i) + " of the event log\r\n";
  }
  // The binary input needs its length of 9 spelled out: built from the bare literal, the string
  // would end at the leading NUL and be empty.
  return {
      {"Empty", ""},
      {"Abc", "abc"},
      {"BinaryWithNulAndHighBytes", std::string("\0\x01\xff\x80\r\n z\0", 9)},
      {"Utf8Text", "Gr\xc3\xbc\xc3\x9f Gott, \xe4\xb8\x96\xe7\x95\x8c \xf0\x9f\x98\x80"},
      {"LongText", long_text},
  };
}

TEST(Digests, EqualTheCommandLineTools) {
  vexlo_test::TempDir dir;
  for (const DigestInput& input : digestInputs()) {
    SCOPED_TRACE(input.name);
    const std::string file = writeFile(dir.path() / input.name, input.bytes);
    EXPECT_EQ(Vexlo::sha1Hex(input.bytes), firstWord(runTool({"sha1sum", file})));
    EXPECT_EQ(Vexlo::sha256Hex(input.bytes), firstWord(runTool({"sha256sum", file})));
    EXPECT_EQ(Vexlo::sha512Hex(input.bytes), firstWord(runTool({"sha512sum", file})));
    const Vexlo::DigestResult sha3 = Vexlo::sha3_512Hex(input.bytes);
    // The SHA-3 helper reports failure in its result instead of returning bare text, so `ok` is
    // checked before `hex` is used.
    ASSERT_TRUE(sha3.ok) << sha3.error;
    EXPECT_EQ(sha3.hex, firstWord(runTool({"openssl", "dgst", "-sha3-512", "-r", file})));
  }
}

TEST(Digests, WideFormsDigestTheUtf16LittleEndianBytes) {
  vexlo_test::TempDir dir;
  for (const DigestInput& input : digestInputs()) {
    SCOPED_TRACE(input.name);
    // `name` is a pointer; making one side a std::string compares the characters and not the
    // addresses.
    if (input.name == std::string("BinaryWithNulAndHighBytes")) {
      continue;  // not UTF-8: iconv refuses it
    }
    const std::string file = writeFile(dir.path() / input.name, input.bytes);
    // Naming the byte order makes iconv write no byte order mark, which would otherwise add two
    // bytes and change every digest.
    const std::string utf16 = runTool({"iconv", "-f", "UTF-8", "-t", "UTF-16LE", file});
    const std::u16string wide = Vexlo::toWideString(input.bytes);
    // Comparing the converted bytes first tells a conversion error from a digest error in the
    // checks below.
    EXPECT_EQ(wideBytes(wide), utf16);
    const std::string utf16_file = writeFile(dir.path() / "utf16", utf16);
    EXPECT_EQ(Vexlo::sha1Hex(wide), firstWord(runTool({"sha1sum", utf16_file})));
    EXPECT_EQ(Vexlo::sha512Hex(wide), firstWord(runTool({"sha512sum", utf16_file})));
  }
}

TEST(Digests, WideAndNarrowFormsOfOneWordDiffer) {
  // The view type picks the overload. Narrow "abc" is hashed as the 3 bytes 61 62 63, the wide
  // form as the 6 bytes 61 00 62 00 63 00, so the digests must differ.
  EXPECT_EQ(Vexlo::sha1Hex(std::string_view("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_NE(Vexlo::sha1Hex(std::u16string_view(u"abc")), Vexlo::sha1Hex(std::string_view("abc")));
  EXPECT_NE(Vexlo::sha512Hex(std::u16string_view(u"abc")),
            Vexlo::sha512Hex(std::string_view("abc")));
}

TEST(BytesToHex, WritesTwoLowerCaseDigitsPerByte) {
  // The explicit length keeps the leading NUL. The values cover a zero high digit (0f) and bytes
  // that are negative where char is signed (a0, ff).
  EXPECT_EQ(Vexlo::bytesToHex(std::string_view("\x00\x0f\xa0\xff", 4)), "000fa0ff");
  EXPECT_EQ(Vexlo::bytesToHex(std::string_view()), "");
}

TEST(GlobToRegex, ConvertsEachCharacter) {
  struct Case {
    std::string glob;
    bool substring;
    std::string regex;
  };
  // "?" turns into "." and "*" into ".*", while regex metacharacters and "/" gain a backslash.
  // Substring mode adds ".*" inside both anchors even next to an existing one, so "*" gives
  // "^.*.*.*$".
  const Case cases[] = {
      {"ab?c*", false, "^ab.c.*$"},
      {"ab?c*", true, "^.*ab.c.*.*$"},
      {"*", false, "^.*$"},
      {"*", true, "^.*.*.*$"},
      {"", false, "^$"},
      {"", true, "^.*.*$"},
      {R"($()+./[]^{|}\)", false, R"(^\$\(\)\+\.\/\[\]\^\{\|\}\\$)"},
      {"a-b,c:d%e f#!=<>'\"~", false, "^a-b,c:d%e f#!=<>'\"~$"},
      {"caf\xc3\xa9", false, "^caf\xc3\xa9$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.glob + (c.substring ? " (substring)" : ""));
    EXPECT_EQ(Vexlo::globToRegex(c.glob, c.substring), c.regex);
  }
}

TEST(GlobToRegex, GivesExpressionsThatMatchAsGlobsDo) {
  struct Case {
    std::string glob;
    bool substring;
    std::string text;
    bool matches;
  };
  // Rows with metacharacters show that escaping matters: left alone, "a|b" would become "^a|b$"
  // and match "a", and "^$" would match only empty text.
  const Case cases[] = {
      {"*.log", false, "app.log", true},
      {"*.log", false, "app_log", false},  // the dot is literal
      {"a.c", false, "abc", false},
      {"a?c", false, "abc", true},
      {"a?c", false, "ac", false},
      {"A*", false, "apple", true},  // letter case is ignored
      {"ab", false, "xaby", false},  // whole text
      {"ab", true, "xaby", true},    // anywhere
      {"report(1)+[x]{2}", false, "report(1)+[x]{2}", true},
      {"a|b", false, "a", false},
      {"/var/log/*", false, "/VAR/LOG/syslog", true},
      {R"(C:\Logs\*)", false, R"(c:\logs\x.txt)", true},
      {"100%", false, "100%", true},
      {"^$", false, "^$", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.glob + " against " + c.text);
    EXPECT_EQ(wildmatch(Vexlo::globToRegex(c.glob, c.substring), c.text), c.matches);
  }
}

TEST(Wildmatch, SearchesWithoutRegardToCase) {
  struct Case {
    std::string pattern;
    std::string source;
    bool matches;
  };
  // Patterns are passed as regexes, without globToRegex, so the anchors alone decide whether the
  // whole text must match.
  const Case cases[] = {
      {"^abc$", "ABC", true},
      {"^ärger$", "ÄRGER", true},  // letters beyond ASCII fold too
      {"^иванов$", "ИВАНОВ", true},
      {"b", "abc", true},  // a search, not a whole-text match
      {"^b", "abc", false},
      {"^a.z$", "a\xc3\xa9z", true},  // one character, whatever its UTF-8 length
      {"^az$", "a\xffz", true},       // ill-formed bytes are skipped
      {"^.*$", std::string("\xff\xfe", 2), true},
      {"^x$", "y", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern + " against " + c.source);
    EXPECT_EQ(wildmatch(c.pattern, c.source), c.matches);
  }
}

// Captures the diagnostic log with every level let through.
class LoggedTest : public testing::Test {
protected:
  // The levels are not part of the fixture object. The reset before a test undoes what an earlier
  // one set, and the reset after it leaves nothing for the next.
  void SetUp() override { Vexlo::log::resetLevelsForTest(); }
  void TearDown() override { Vexlo::log::resetLevelsForTest(); }

  // The one captured record, or a failure naming how many there were.
  vexlo_test::CapturedRecord onlyRecord() const {
    const auto records = capture_.records();
    // A wrong count is reported without ending the test, and an empty record is returned because
    // front() on an empty list is undefined; the caller's own checks then fail too.
    if (records.size() != 1) {
      ADD_FAILURE() << records.size() << " records captured";
      return {};
    }
    return records.front();
  }

  // As a member it starts capturing before SetUp and stops after TearDown, and each test gets a
  // fresh one with its own fixture object.
  vexlo_test::LogCapture capture_;
};

using WildmatchLogTest = LoggedTest;

TEST_F(WildmatchLogTest, CountsAPatternThatDoesNotCompileAsMatching) {
  EXPECT_TRUE(wildmatch("[abc", "zzz"));
  const vexlo_test::CapturedRecord record = onlyRecord();
  EXPECT_EQ(record.channel, "---");
  EXPECT_EQ(record.severity, Vexlo::log::error);
  const std::string prefix =
      "wildmatch threw exception : regex_error : pattern [abc : source zzz : Exception ";
  // Only the fixed prefix is compared; what follows is the regex library's wording, so the test
  // asks just that there is some.
  EXPECT_EQ(record.message.substr(0, prefix.size()), prefix);
  EXPECT_GT(record.message.size(), prefix.size()) << "the regex error's text follows";
}

// The two match-all patterns are what globToRegex gives for "*" in whole and substring mode.
// "^.*x$" starts the same way but must still be evaluated, or "y" would match.
TEST_F(WildmatchLogTest, EvaluatesNothingForTheMatchAllPatterns) {
  EXPECT_TRUE(wildmatch("^.*$", "anything"));
  EXPECT_TRUE(wildmatch("^.*.*.*$", ""));
  EXPECT_FALSE(wildmatch("^.*x$", "y"));
  EXPECT_TRUE(capture_.records().empty());
}

struct Base64Case {
  std::string text;
  std::string bytes;
};

TEST(Base64, DecodesAndEncodesWellFormedText) {
  // Each row is checked in both directions, so the text must be the exact encoding. "A" is
  // 01000001: its first six bits give Q (16), the last two filled with zeros give Q again, and
  // "==" pads to four. "+/+/" covers the last two characters of the alphabet.
  const Base64Case cases[] = {
      {"", ""},
      {"QQ==", "A"},
      {"QUI=", "AB"},
      {"QUJD", "ABC"},
      {"AAAA", std::string(3, '\0')},
      {"+/+/", "\xfb\xff\xbf"},
      {"SGVsbG8sIHdvcmxkIQ==", "Hello, world!"},
  };
  for (const Base64Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Vexlo::base64Decode(c.text), c.bytes);
    EXPECT_EQ(Vexlo::base64Encode(c.bytes), c.text);
  }
}

TEST(Base64, RoundTripsEveryByteValueAtEveryPadLength) {
  std::string all;
  for (int i = 0; i < 256; ++i) {
    all += static_cast<char>(i);
  }
  // Lengths run one by one up to 8 and then in widening steps (10, 12, 14, 16, 19), so every
  // remainder modulo 3, and with it each pad length, occurs in few rounds.
  for (std::size_t length = 0; length <= all.size(); length += 1 + length / 8) {
    SCOPED_TRACE(length);
    // Taken from the end of the table, so even short inputs hold high bytes: length 1 is the
    // single byte 0xFF.
    const std::string bytes = all.substr(all.size() - length);
    const std::string text = Vexlo::base64Encode(bytes);
    EXPECT_EQ(text.size() % 4, 0u);
    EXPECT_EQ(Vexlo::base64Decode(text), bytes);
  }
}

TEST(Base64, RefusesMalformedText) {
  struct Case {
    std::string text;
    Vexlo::Base64Error::Code code;
  };
  // Length is judged before content: a text whose size is not a multiple of four gives
  // invalid_conversion even if it also holds a foreign character, as "QQ== " does. Texts of 4 or 8
  // characters get as far as the character check.
  const Case cases[] = {
      {"QQ=", Vexlo::Base64Error::invalid_conversion},
      {"QQ== ", Vexlo::Base64Error::invalid_conversion},
      {"Q", Vexlo::Base64Error::invalid_conversion},
      {"====", Vexlo::Base64Error::invalid_base64_character},
      {"A===", Vexlo::Base64Error::invalid_base64_character},
      {"QQ==QQ==", Vexlo::Base64Error::invalid_base64_character},
      {"=QQQ", Vexlo::Base64Error::invalid_base64_character},
      {"QQ=A", Vexlo::Base64Error::invalid_base64_character},
      {"Q Q=", Vexlo::Base64Error::invalid_base64_character},
      {"QQ\n=", Vexlo::Base64Error::invalid_base64_character},
      {"QUJD\r\nQQ==", Vexlo::Base64Error::invalid_conversion},
      {"QUJDQQ\r\n", Vexlo::Base64Error::invalid_base64_character},
      {"QU-_", Vexlo::Base64Error::invalid_base64_character},
      {std::string("QQ\0=", 4), Vexlo::Base64Error::invalid_base64_character},
      {"Q\xc3\xa9=", Vexlo::Base64Error::invalid_base64_character},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      Vexlo::base64Decode(c.text);
      ADD_FAILURE() << "decoded";
    } catch (const Vexlo::Base64Error& e) {
      EXPECT_EQ(e.code(), c.code);
      // The messages are compared character for character, spelling included.
      EXPECT_STREQ(e.what(), c.code == Vexlo::Base64Error::invalid_conversion
                                 ? "invalid multbyte/wide char conversion"
                                 : "attempt to decode a value not in base64 char set");
    }
  }
}

TEST(Base64, DecodingErrorIsNotARuntimeError) {
  // Handlers are tried in order, so the runtime_error one would take the exception first if
  // Base64Error derived from it. Code that catches only runtime_error will not see a decoding
  // error.
  try {
    Vexlo::base64Decode("QQ=");
    FAIL() << "decoded";
  } catch (const std::runtime_error&) {
    FAIL() << "raised as a runtime error";
  } catch (const std::exception& e) {
    EXPECT_NE(dynamic_cast<const Vexlo::Base64Error*>(&e), nullptr);
  }
}

// Every text of eight characters over a small alphabet: it decodes exactly when "=" appears only
// as one or two final characters, and then to 6 bytes less one per "=".
TEST(Base64, AcceptsPadOnlyAtTheEnd) {
  // Q and A stand for 16 and 0, whose low four bits are zero, so no text depends on how leftover
  // bits before a pad are treated.
  const std::string alphabet = "QA= ";
  std::string text(8, 'Q');
  int combinations = 1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    combinations *= static_cast<int>(alphabet.size());
  }
  for (int n = 0; n < combinations; ++n) {
    // Reads `n` as a number in base 4, lowest digit first, one digit per character: 1 gives
    // "AQQQQQQQ". The 4^8 = 65536 values cover each text once.
    for (int i = 0, rest = n; i < 8; ++i, rest /= static_cast<int>(alphabet.size())) {
      text[static_cast<std::size_t>(i)] =
          alphabet[static_cast<std::size_t>(rest) % alphabet.size()];
    }
    // Counts the trailing "=": in "QQQQQQ==" the last other character is at 5, so 8 - 1 - 5 = 2.
    // For a text of "=" alone the search gives npos and the unsigned subtraction wraps to 8, which
    // the limit of 2 rejects.
    const std::size_t pad = text.size() - 1 - text.find_last_not_of('=');
    const bool valid =
        text.find(' ') == std::string::npos && pad <= 2 && text.find('=') >= text.size() - pad;
    try {
      const std::string bytes = Vexlo::base64Decode(text);
      EXPECT_TRUE(valid) << text;
      EXPECT_EQ(bytes.size(), 6 - pad) << text;
    } catch (const Vexlo::Base64Error&) {
      EXPECT_FALSE(valid) << text;
    }
  }
}

TEST(FormatByteSize, StepsBy1024WithDecimalUnitWords) {
  struct Case {
    double bytes;
    std::string text;
  };
  const double kTera = std::pow(1024.0, 4);
  // The unit is chosen before rounding to four significant digits, so 1048575, just under 1 MB,
  // shows as "1024kB". 1234.5 / 1024 = 1.2056 shows as "1.206kB". Negative values are never
  // stepped.
  const Case cases[] = {
      {0, "0B"},
      {0.5, "<1B"},
      {1e-300, "<1B"},
      {1, "1B"},
      {512, "512B"},
      {1023.99, "1024B"},  // no step below 1024
      {1024, "1kB"},
      {1234.5, "1.206kB"},
      {1536, "1.5kB"},
      {1048575, "1024kB"},
      {123456789, "117.7MB"},
      {1.5 * kTera, "1.5TB"},
      {kTera * 1024, "1PB"},
      {kTera * 1024 * 1024 * 3, "3EB"},
      {kTera * 1024 * 1024 * 1024 * 2, "2ZB"},
      {kTera * kTera, "1024ZB"},  // zettabytes are the last unit
      {-5, "-5B"},
      {-2048, "-2048B"},
      {12345678, "11.77MB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Vexlo::formatByteSize(c.bytes), c.text);
  }
}

TEST(HtmlEscape, ReplacesMarkupCharacters) {
  struct Case {
    std::string text;
    bool apostrophe;
    std::string escaped;
  };
  // The input is treated as plain text, so the ampersand of an existing "&amp;" is escaped again.
  // The apostrophe is replaced only on request.
  const Case cases[] = {
      {"5%", false, "5&#37;"},
      {"it's", false, "it's"},
      {"it's", true, "it&#39;s"},
      {"&amp;", false, "&amp;amp;"},
      {"<a href=\"x\">", false, "&lt;a href=&quot;x&quot;&gt;"},
      {"", true, ""},
      {"caf\xc3\xa9 \t\n", true, "caf\xc3\xa9 \t\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Vexlo::htmlEscape(c.text, c.apostrophe), c.escaped);
  }
  EXPECT_EQ(Vexlo::htmlEscapeWithApostrophe("'<'"), "&#39;&lt;&#39;");
}

TEST(TextConversion, Utf8ToUtf16SkipsIllFormedSequences) {
  struct Case {
    const char* name;
    std::string utf8;
    std::u16string utf16;
  };
  const Case cases[] = {
      {"Ascii", "abc", u"abc"},
      {"TwoAndThreeBytes", "\xc3\xa9\xe2\x82\xac", u"\u00e9\u20ac"},
      {"AboveBmpIsASurrogatePair", "\xf0\x9f\x98\x80", u"\xd83d\xde00"},
      {"LargestCodePoint", "\xf4\x8f\xbf\xbf", u"\xdbff\xdfff"},
      {"BadLeadByte", "a\xffz", u"az"},
      {"StrayContinuation", "a\x80z", u"az"},
      {"BadContinuationIsDroppedWithIt", "a\xe2xy", u"ay"},
      {"OverlongTwoBytes", "\xc0\xafx", u"x"},
      {"OverlongThreeBytes", "\xe0\x80\xafx", u"x"},
      {"EncodedSurrogate", "\xed\xa0\x80x", u"x"},
      {"AboveU10FFFF", "\xf4\x90\x80\x80y", u"y"},
      {"CutOffAtTheEnd", "a\xe2\x82", u"a"},
      {"NulKept", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Vexlo::toWideString(c.utf8), c.utf16);
  }
}

TEST(TextConversion, Utf16ToUtf8SkipsIllFormedSequences) {
  struct Case {
    const char* name;
    std::u16string utf16;
    std::string utf8;
  };
  // A high surrogate uses up the unit after it even when the two do not pair. In the row with two
  // of them the second goes with the first, which leaves the low one alone and dropped as well.
  const Case cases[] = {
      {"Ascii", u"abc", "abc"},
      {"Bmp", u"\u00e9\u20ac", "\xc3\xa9\xe2\x82\xac"},
      {"SurrogatePair", u"\xd83d\xde00", "\xf0\x9f\x98\x80"},
      {"LoneLowSurrogate", u"a\xdc00z", "az"},
      {"HighSurrogateTakesTheNextUnit", u"a\xd800yz", "az"},
      {"TwoHighSurrogates", u"a\xd800\xd800\xdc00", "a"},
      {"HighSurrogateAtTheEnd", u"a\xd800", "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Vexlo::toNarrowString(c.utf16), c.utf8);
  }
}

TEST(GenerateUuid, GivesVersion4TextsThatDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string uuid = Vexlo::generateUuid();
    // The length is asserted first because fixed positions are indexed below; 36 is 32 digits and
    // 4 hyphens.
    ASSERT_EQ(uuid.size(), 36u) << uuid;
    for (std::size_t k = 0; k < uuid.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        ASSERT_EQ(uuid[k], '-') << uuid;
      } else {
        ASSERT_NE(std::string("0123456789abcdef").find(uuid[k]), std::string::npos) << uuid;
      }
    }
    // Position 14 holds the version digit. Position 19 holds the variant, whose top bits are 10,
    // which leaves 8, 9, a or b.
    EXPECT_EQ(uuid[14], '4') << uuid;
    EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos) << uuid;
    seen.insert(uuid);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(GenRandHexString, GivesUpperCaseHexOfTheByteCount) {
  EXPECT_EQ(Vexlo::genRandHexString(0), "");
  const std::string first = Vexlo::genRandHexString(64);
  ASSERT_EQ(first.size(), 128u);
  EXPECT_EQ(first.find_first_not_of("0123456789ABCDEF"), std::string::npos) << first;
  EXPECT_NE(Vexlo::genRandHexString(64), first);
  EXPECT_EQ(Vexlo::genRandHexString(1).size(), 2u);
}

using GenRandHexStringLogTest = LoggedTest;

TEST_F(GenRandHexStringLogTest, RefusesACountAboveTheIntRange) {
  // The cast comes before the addition, as adding 1 to the largest int would overflow in int
  // arithmetic.
  const std::size_t too_many = static_cast<std::size_t>(std::numeric_limits<int>::max()) + 1;
  EXPECT_EQ(Vexlo::genRandHexString(too_many), "");
  const vexlo_test::CapturedRecord record = onlyRecord();
  EXPECT_EQ(record.channel, "---");
  EXPECT_EQ(record.severity, Vexlo::log::error);
  EXPECT_EQ(record.message,
            "Positive overflow: Casting size_t to int. bad numeric conversion: positive overflow");
}

TEST(HashAlgorithms, LooksUpEitherWay) {
  const auto table = Vexlo::hashAlgorithms();
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[0].number, 1);
  EXPECT_EQ(table[0].name, "SHA256");
  EXPECT_EQ(table[1].number, 2);
  EXPECT_EQ(table[1].name, "SHA512");
  EXPECT_EQ(Vexlo::hashAlgorithmName(2), "SHA512");
  // Failed lookups return "" or 0 and do not throw, so 0 cannot serve as an algorithm number.
  // Names are matched with regard to case.
  EXPECT_EQ(Vexlo::hashAlgorithmName(3), "");
  EXPECT_EQ(Vexlo::hashAlgorithmNumber("SHA256"), 1);
  EXPECT_EQ(Vexlo::hashAlgorithmNumber("sha256"), 0);
  EXPECT_EQ(Vexlo::hashAlgorithmNumber(""), 0);
}

}  // namespace
