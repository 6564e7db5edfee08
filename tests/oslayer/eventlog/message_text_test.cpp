/*
 * Checks the two steps that turn a message template into text: expandMessage fills in inserts and
 * escapes, and replaceParameterReferences then exchanges %%number for text found through a lookup
 * function.
 */
#include "oslayer/eventlog/message_text.h"

#include <gtest/gtest.h>

namespace oslayer::eventlog {
namespace {

TEST(MessageText, ExpandsInsertsAndEscapes) {
  const std::vector<std::string> inserts = {"alice", "EXAMPLE", "%%1840"};
  struct Case {
    const char* name;
    const char* message;
    const char* expected;
    // True when an insert number has no value; the insert then stays in the text as written, with
    // its format part.
    bool unresolved;
  };
  const Case cases[] = {
      {"Inserts", "Account Name:\t%1%nDomain:\t%2", "Account Name:\talice\r\nDomain:\tEXAMPLE",
       false},
      {"FormatSpec", "%1!s! logged on", "alice logged on", false},
      {"TwoDigitsAtMost", "%123", "EXAMPLE3", false},  // %12 is no insert here: see below
      {"OutOfRangeStaysLiteral", "user %1 from %9 and %42!d!", "user alice from %9 and %42!d!",
       true},
      {"EndMarker", "first%0 never shown", "first", false},
      {"Escapes", "100%% done%. %! %r%t%b", "100% done. ! \r\t ", false},
      {"TrailingPercent", "50%", "50%", false},
      {"InsertTextIsNotExpandedAgain", "%3", "%%1840", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> values = inserts;
    // Twelve values make %12 a valid insert, so %123 reads as insert 12 followed by the digit 3.
    if (std::string_view(c.name) == "TwoDigitsAtMost") {
      values.assign(12, "x");
      values[11] = "EXAMPLE";
    }
    const auto result = expandMessage(c.message, values);
    EXPECT_EQ(result.text, c.expected);
    EXPECT_EQ(result.unresolved, c.unresolved);
  }
}

TEST(MessageText, ReplacesParameterReferencesFoundInTheTable) {
  auto lookup = [](std::uint32_t id) -> std::optional<std::string> {
    if (id == 1840) {
      // The line break at the end of the table's text must be removed, or it would split the
      // sentence it is put into.
      return std::string("Impersonation\r\n");
    }
    return std::nullopt;
  };
  EXPECT_EQ(replaceParameterReferences("%%1840", lookup), "Impersonation");
  EXPECT_EQ(replaceParameterReferences("a %%1840 b %%99 c %% d %%", lookup),
            "a Impersonation b %%99 c %% d %%");
  // This number does not fit 32 bits. It stays as written and is not cut down to some other id.
  EXPECT_EQ(replaceParameterReferences("%%99999999999999", lookup), "%%99999999999999");
}

}  // namespace
}  // namespace oslayer::eventlog
