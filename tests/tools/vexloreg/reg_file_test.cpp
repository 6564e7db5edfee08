/*
 * Checks the reading, decoding and writing of .reg text without touching a registry. Parsing turns
 * text into a list of changes, decoding turns file bytes into UTF-8 text, and formatting turns
 * keys into text. Refused input is reported as a RegFileError with a line number, and the tests
 * check that number as strictly as the refusal. Expected line numbers and column widths are worked
 * out by hand from the literals, so changing a literal means working them out again.
 */
#include "tools/vexloreg/reg_file.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "oslayer/common/utf.h"

namespace {

using vexloreg::RegChange;
using vexloreg::RegFileError;
namespace reg = oslayer::registry;

const std::string kHeader = "Windows Registry Editor Version 5.00\r\n\r\n";

// One refused text and the line its error must name. `what` becomes part of the test name, so it
// may hold letters and digits but no spaces.
struct BadFile {
  const char* what;
  std::string text;
  std::size_t line;
};

// GoogleTest finds this function through the argument's namespace, so it has to stay beside
// BadFile. Without it a failing case would be printed as raw bytes.
void PrintTo(const BadFile& bad, std::ostream* os) { *os << bad.what; }

std::vector<BadFile> badFiles() {
  return {
      {"NoHeader", "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\A]\r\n", 1},
      {"EmptyFile", "", 1},
      {"KeyNotClosed", kHeader + "[HKEY_LOCAL_MACHINE\\A\r\n", 3},
      {"EmptyKey", kHeader + "[]\r\n", 3},
      {"ValueBeforeKey", kHeader + "\"a\"=\"b\"\r\n", 3},
      {"ValueAfterKeyDeletion", kHeader + "[-HKEY_LOCAL_MACHINE\\A]\r\n\"a\"=\"b\"\r\n", 4},
      {"DwordTooLong", kHeader + "[HKEY_LOCAL_MACHINE\\A]\r\n\"a\"=dword:123456789\r\n", 4},
      {"DwordNotHex", kHeader + "[HKEY_LOCAL_MACHINE\\A]\r\n\"a\"=dword:12g4\r\n", 4},
      {"BadHexByte", kHeader + "[HKEY_LOCAL_MACHINE\\A]\r\n\"a\"=hex:01,zz\r\n", 4},
      {"HexByteTooLong", kHeader + "[HKEY_LOCAL_MACHINE\\A]\r\n\"a\"=hex:100\r\n", 4},
      {"BadByteOnContinuation",
       kHeader + "[HKEY_LOCAL_MACHINE\\A]\r\n\"a\"=hex:01,02,\\\r\n  03,x4\r\n", 5},
      {"EmptyHexEntry", kHeader + "[HKEY_LOCAL_MACHINE\\A]\r\n\"a\"=hex:01,,02\r\n", 4},
      {"ContinuationPastEnd", kHeader + "[HKEY_LOCAL_MACHINE\\A]\r\n\"a\"=hex:01,\\\r\n", 4},
      {"BadTypeNumber", kHeader + "[HKEY_LOCAL_MACHINE\\A]\r\n\"a\"=hex(xyz):01\r\n", 4},
      {"StringNotClosed", kHeader + "[HKEY_LOCAL_MACHINE\\A]\r\n\"a\"=\"open\r\n", 4},
      {"UnknownEscape", kHeader + "[HKEY_LOCAL_MACHINE\\A]\r\n\"a\"=\"C:\\temp\"\r\n", 4},
      {"TextAfterString", kHeader + "[HKEY_LOCAL_MACHINE\\A]\r\n\"a\"=\"b\" c\r\n", 4},
      {"NoEquals", kHeader + "[HKEY_LOCAL_MACHINE\\A]\r\n\"a\" \"b\"\r\n", 4},
      {"UnknownData", kHeader + "[HKEY_LOCAL_MACHINE\\A]\r\n\"a\"=qword:1\r\n", 4},
      {"StrayLine", kHeader + "[HKEY_LOCAL_MACHINE\\A]\r\n\r\nwhat is this\r\n", 5},
  };
}

class BadRegFileTest : public testing::TestWithParam<BadFile> {};

TEST_P(BadRegFileTest, IsRefusedWithItsLineNumber) {
  try {
    vexloreg::parseRegText(GetParam().text);
    // FAIL records the failure and returns, so the handler below does not see it. An exception of
    // another type is not caught here and fails the test as well.
    FAIL() << "accepted";
  } catch (const RegFileError& error) {
    EXPECT_EQ(error.line(), GetParam().line) << error.what();
  }
}

INSTANTIATE_TEST_SUITE_P(RegFile, BadRegFileTest, testing::ValuesIn(badFiles()),
                         [](const auto& info) { return std::string(info.param.what); });

// The comment line yields no change, and the value continued over two lines yields one, so the
// eight lines after the header give 6 changes. The text mixes both kinds of line end and has
// spaces around names and data.
TEST(RegFile, ReadsEveryFormOfLine) {
  const std::string text = kHeader +
                           "; a comment\n"
                           "[HKEY_LOCAL_MACHINE\\A]\n"
                           "@=\"default\"\n"
                           "  \"quo\\\"te\" = dword:2A  \n"
                           "\"bin\"=hex:01, 02,\\\n"
                           "  ff\n"
                           "\"gone\"=-\n"
                           "[-HKEY_LOCAL_MACHINE\\B]\n";
  const auto changes = vexloreg::parseRegText(text);
  ASSERT_EQ(changes.size(), 6u);
  EXPECT_EQ(changes[0].kind, RegChange::Kind::CreateKey);
  EXPECT_EQ(changes[0].key, "HKEY_LOCAL_MACHINE\\A");
  EXPECT_EQ(changes[1].value_name, "");
  EXPECT_EQ(changes[1].type, reg::REG_SZ);
  // Seven letters and the terminator at two bytes each make 16. The length is passed because the
  // literal contains zeros.
  EXPECT_EQ(changes[1].data, std::string("d\0e\0f\0a\0u\0l\0t\0\0\0", 16));
  EXPECT_EQ(changes[2].value_name, "quo\"te");
  // A dword may have fewer than eight digits: 2A is filled up to 0000002A and stored lowest byte
  // first.
  EXPECT_EQ(changes[2].data, std::string("\x2A\0\0\0", 4));
  EXPECT_EQ(changes[2].line, 6u);
  EXPECT_EQ(changes[3].data, "\x01\x02\xff");
  EXPECT_EQ(changes[4].kind, RegChange::Kind::DeleteValue);
  // Counted in lines of the file: header 1 and 2, comment 3, key 4, default value 5, dword 6, hex
  // bytes 7 and 8, deletion 9.
  EXPECT_EQ(changes[4].line, 9u);
  EXPECT_EQ(changes[5].kind, RegChange::Kind::DeleteKey);
}

// The same text must come out of plain UTF-8, UTF-8 with a mark and UTF-16LE, with the mark
// removed. The letter beyond ASCII makes a wrong decoding visible.
TEST(RegFile, DecodesBothEncodingsAndRefusesBrokenOnes) {
  const std::string text = "Windows Registry Editor Version 5.00\r\nä\r\n";
  EXPECT_EQ(vexloreg::decodeRegFile(text), text);
  EXPECT_EQ(vexloreg::decodeRegFile("\xEF\xBB\xBF" + text), text);
  EXPECT_EQ(vexloreg::decodeRegFile(vexloreg::encodeRegFile(text, vexloreg::Encoding::Utf16Le)),
            text);
  struct Case {
    const char* what;
    std::string bytes;
    std::size_t line;
    // The empty default is found in whatever message there is, so cases that do not set it check
    // the line alone.
    const char* message = "";  // a part of the message that says what to do
  };
  const std::string utf16_lines =
      vexloreg::encodeRegFile("a\r\nb\r\n", vexloreg::Encoding::Utf16Le);
  // The literal is split before "e", which is a hex digit and would otherwise be read as part of
  // the \xDF escape.
  const std::string regedit4 =
      "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\A]\r\n\"Gr\xF6\xDF" "e\"=\"\xE4\"\r\n";
  const Case cases[] = {
      {"ill-formed UTF-8", "line one\nline two \xC3\x28\n", 2},
      {"lone surrogate", utf16_lines + std::string("\x00\xD8", 2), 3},
      {"half a unit", utf16_lines + "x", 3},
      {"big-endian", "\xFE\xFF", 1},
      {"zero character", std::string("a\nb\0", 4), 2},
      {"UTF-16 without a byte-order mark",
       vexloreg::encodeRegFile("Windows Registry Editor Version 5.00\r\n",
                               vexloreg::Encoding::Utf16Le)
           .substr(2),
       1, "byte-order mark"},
      // The older format's text is in an ANSI code page: its first line is the fault, not the
      // first byte that is no UTF-8.
      {"REGEDIT4 in an ANSI code page", regedit4, 1, "REGEDIT4 files"},
      {"REGEDIT4 with a UTF-8 mark", "\xEF\xBB\xBF" "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\A]\n", 1,
       "REGEDIT4 files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      vexloreg::decodeRegFile(c.bytes);
      ADD_FAILURE() << "accepted";
    } catch (const RegFileError& error) {
      EXPECT_EQ(error.line(), c.line) << error.what();
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    }
  }
}

// A hex line ends after the byte that takes it to column 77 or past it, columns counted in UTF-16
// units; the first line holds at least one byte however long the name before it.
TEST(RegFile, WrapsHexListsAsThePlatformsExportsDo) {
  // For "ab" the start, quotes and =hex: included, is 9 columns wide, and each byte adds 3 with
  // its comma. 22 bytes reach 75 and 23 reach 78, so the line ends after 23 and 7 of the 30 are
  // left. A continued line starts at column 2 and reaches 77 after 25 bytes. With the name of 90
  // letters the start alone is 97 wide, so its line takes the one byte it must hold.
  const struct {
    const char* what;
    std::string name;
    std::size_t bytes;
    std::vector<std::size_t> per_line;  // bytes on each line
  } cases[] = {
      {"ShortName", "ab", 30, {23, 7}},
      {"NameEndingTheLineExactly", "abcde", 60, {22, 25, 13}},
      {"OneColumnShort", "abcd", 30, {22, 8}},
      {"NameWiderThanTheLine", std::string(90, 'n'), 3, {1, 2}},
      {"FitsOnOneLine", "a", 4, {4}},
      // Columns are UTF-16 units, not UTF-8 bytes: these names are as wide as "abcde" and
      // "abcd" (an emoji is two units).
      {"NameBeyondAscii", "Gr\xC3\xB6\xC3\x9F" "e", 60, {22, 25, 13}},
      {"CyrillicName", "\xD0\x9F\xD1\x83\xD1\x82\xD0\xB8", 30, {22, 8}},
      {"EmojiName", "\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 30, {22, 8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = vexloreg::formatRegText(
        {{"HKEY_CURRENT_USER\\K", {{c.name, reg::REG_BINARY, std::string(c.bytes, '\x5a')}}}});
    const std::string start = "\"" + c.name + "\"=hex:";
    const std::size_t at = text.find(start);
    ASSERT_NE(at, std::string::npos);
    std::string_view rest = std::string_view(text).substr(at + start.size());
    std::vector<std::size_t> per_line;
    std::size_t column = oslayer::text::utf16Length(start);
    for (;;) {
      const std::size_t end = rest.find("\r\n");
      const std::string_view line = rest.substr(0, end);
      const bool continued = !line.empty() && line.back() == '\\';
      // The data byte 0x5a is printed as "5a", so each byte contributes one letter a. The name is
      // not counted, since `rest` starts behind it.
      per_line.push_back(static_cast<std::size_t>(std::count(line.begin(), line.end(), 'a')));
      if (continued) {
        // The 1 taken off is the backslash. A byte is added while the column is below 77, so at
        // most from 76, and with its 3 columns the line ends between 77 and 79. The upper bound
        // does not hold for a line with a single byte, whose name may be wider than that.
        EXPECT_GE(column + line.size() - 1, 77u) << "a line ended early: " << line;
        if (per_line.back() > 1) {
          EXPECT_LE(column + line.size() - 1, 79u) << "a line ended late: " << line;
        }
      }
      rest.remove_prefix(end + 2);
      if (!continued) {
        break;
      }
      ASSERT_TRUE(rest.starts_with("  "));
      rest.remove_prefix(2);
      // The two spaces of indentation just removed still count towards the width.
      column = 2;
    }
    EXPECT_EQ(per_line, c.per_line);
  }
}

// Each value would change if it were written as a quoted string or as dword:, because reading that
// form back gives one terminator, or four bytes. The number in brackets is the type, 1 for REG_SZ
// and 4 for REG_DWORD, so type and bytes both survive.
TEST(RegFile, WritesValuesThatTheTextFormCannotHoldAsHex) {
  const std::vector<vexloreg::RegKey> keys = {
      {"HKEY_CURRENT_USER\\K",
       {
           {"no terminator", reg::REG_SZ, std::string("A\0", 2)},
           {"inner zero", reg::REG_SZ, std::string("A\0\0\0B\0\0\0", 8)},
           {"odd size", reg::REG_SZ, std::string("A\0\0", 3)},
           {"lone surrogate", reg::REG_SZ, std::string("\x00\xD8\0\0", 4)},
           {"dword of 8 bytes", reg::REG_DWORD, std::string(8, '\x01')},
       }},
  };
  EXPECT_EQ(vexloreg::formatRegText(keys),
            kHeader +
                "[HKEY_CURRENT_USER\\K]\r\n"
                "\"no terminator\"=hex(1):41,00\r\n"
                "\"inner zero\"=hex(1):41,00,00,00,42,00,00,00\r\n"
                "\"odd size\"=hex(1):41,00,00\r\n"
                "\"lone surrogate\"=hex(1):00,d8,00,00\r\n"
                "\"dword of 8 bytes\"=hex(4):01,01,01,01,01,01,01,01\r\n"
                "\r\n");
  // A name has no hex form to fall back on, and a line break inside it would split the line, so
  // formatting throws.
  EXPECT_THROW(vexloreg::formatRegText({{"HKEY_CURRENT_USER\\K", {{"a\nb", reg::REG_SZ, ""}}}}),
               std::invalid_argument);
}

}  // namespace
