#include "oslayer/registry/linux/name_folding.h"

#include <locale.h>
#include <wctype.h>

#include <gtest/gtest.h>

namespace {

// The stored folding must match the Unicode simple upper-case mappings in every block it covers;
// the C library's tables serve as the reference.
TEST(NameFolding, MatchesUnicodeUpperCaseInTheCoveredBlocks) {
  const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (utf8 == static_cast<locale_t>(nullptr)) {
    GTEST_SKIP() << "no C.UTF-8 locale";
  }
  const std::pair<char32_t, char32_t> blocks[] = {
      {0x0000, 0x017F},  // Basic Latin, Latin-1 Supplement, Latin Extended-A
      {0x0386, 0x03CE},  // Greek letters
      {0x0400, 0x052F},  // Cyrillic and its supplement
  };
  for (const auto& [first, last] : blocks) {
    for (char32_t c = first; c <= last; ++c) {
      EXPECT_EQ(oslayer::registry::upperCase(c),
                static_cast<char32_t>(::towupper_l(static_cast<wint_t>(c), utf8)))
          << "U+" << std::hex << static_cast<unsigned>(c);
    }
  }
  ::freelocale(utf8);
}

TEST(NameFolding, LeavesOtherCharactersAlone) {
  EXPECT_EQ(oslayer::registry::foldName("Straße-日本-ǆ"), "STRAßE-日本-ǆ");
}

}  // namespace
