// The INI reader of the upgrade metadata: the trees it builds and the errors it raises, each case
// also fed through a stream that hands out one byte at a time.
#include "vexlo/property_tree/ini_parser.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

namespace {

using boost::property_tree::ptree;

struct IniCase {
  const char* name;
  std::string text;
  std::string expected;  // the tree as compact JSON, or the error text
};

// GoogleTest finds this overload by argument type and prints the case's name on failure instead of
// the struct's bytes.
void PrintTo(const IniCase& c, std::ostream* os) { *os << c.name; }

// Written without indentation, the tree fits on one line and can be compared as a plain string;
// the newline that the writer appends is cut off.
std::string json(const ptree& tree) {
  std::ostringstream out;
  boost::property_tree::write_json(out, tree, false);
  std::string text = out.str();
  if (!text.empty() && text.back() == '\n') {
    text.pop_back();
  }
  return text;
}

// Folds both outcomes into one string, the tree as JSON or the error text, so that a case needs a
// single expected value.
std::string parse(std::istream& in) {
  ptree tree;
  // No expected JSON contains this entry, so a successful parse has to replace the whole tree and
  // not merge into it.
  tree.put("kept", "until success");
  try {
    Vexlo::property_tree::read_ini(in, tree);
  } catch (const boost::property_tree::ini_parser::ini_parser_error& error) {
    // A failed parse leaves the caller's tree as it was.
    EXPECT_EQ(tree.get<std::string>("kept"), "until success");
    return error.what();
  }
  return json(tree);
}

// A stream buffer that gives the text one byte per read.
class ByteByByte : public std::streambuf {
public:
  explicit ByteByByte(std::string text) : text_(std::move(text)) {}

protected:
  // The get area holds a single character, so the stream must come back here for each one. It
  // points at current_, which therefore has to be a member and not a local. Once the text is used
  // up, each further call reports the end again.
  int_type underflow() override {
    if (next_ >= text_.size()) {
      return traits_type::eof();
    }
    current_ = text_[next_++];
    setg(&current_, &current_, &current_ + 1);
    return traits_type::to_int_type(current_);
  }

private:
  std::string text_;
  std::size_t next_ = 0;
  char current_ = 0;
};

std::vector<IniCase> cases() {
  return {
      {"TopLevelKey", "A = 1\n", R"({"A":"1"})"},
      {"QuotedValueIsTrimmedInside", "A = \"  two words  \"\n", R"({"A":"two words"})"},
      {"QuotedKey", "\" K \" = v\n", R"({"K":"v"})"},
      {"UnclosedQuoteOnData", "A = 1\nB = \"open\n",
       "<unspecified file>(2): unmatched '\"' on data "},
      {"UnclosedQuoteOnKey", "\"K = v\n", "<unspecified file>(1): unmatched '\"' on key "},
      {"ContinuedValue", "A = first\\\nsecond\nB = 2\n", R"({"A":"first\nsecond","B":"2"})"},
      {"ContinuationSkipsComments", "A = x\\\n# note\ny\n", R"({"A":"x\ny"})"},
      {"DuplicateTopLevelKey", "A = 1\n\nA = 2\n", "<unspecified file>(3): duplicate key name"},
      {"EmptySectionIsDropped", "[one]\n[two]\nk = v\n", R"({"two":{"k":"v"}})"},
      {"LastEmptySectionIsDropped", "k = v\n[end]\n", R"({"k":"v"})"},
      {"CommentsAndBlankLinesIgnored", "A = 1\n# hash\n; semicolon\n   \nB = 2\n",
       R"({"A":"1","B":"2"})"},
      {"SectionKeys", "[s]\nk = v\n", R"({"s":{"k":"v"}})"},
      {"DuplicateSection", "[s]\nk = v\n[s]\n", "<unspecified file>(3): duplicate section name"},
      {"UnmatchedBracket", "[s\n", "<unspecified file>(1): unmatched '['"},
      {"NoEquals", "just words\n", "<unspecified file>(1): '=' character not found in line"},
      {"NoKey", "= value\n", "<unspecified file>(1): key expected"},
      {"CarriageReturnsAreTrimmed", "A = 1\r\nB = 2\r\n", R"({"A":"1","B":"2"})"},
      {"DotInKeyIsNotAPath", "a.b = 1\n", R"({"a.b":"1"})"},
      {"EmptyText", "", "{}"},
  };
}

class IniParserTest : public testing::TestWithParam<IniCase> {};

TEST_P(IniParserTest, ParsesAWholeText) {
  std::istringstream in(GetParam().text);
  EXPECT_EQ(parse(in), GetParam().expected);
}

// The result must not depend on how much the stream delivers at once. The buffer is declared
// before the stream because the stream only points to it.
TEST_P(IniParserTest, ParsesOneByteAtATime) {
  ByteByByte buffer(GetParam().text);
  std::istream in(&buffer);
  EXPECT_EQ(parse(in), GetParam().expected);
}

// The case name becomes part of the test's name, so it must be unique and consist of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Texts, IniParserTest, testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
