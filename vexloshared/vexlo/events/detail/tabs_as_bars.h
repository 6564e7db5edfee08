// vexlo/events/detail/tabs_as_bars.h
//
// An event's own text is its field list written with TAB and joined by "|". These turn the TABs
// and compare the two texts sixteen (or eight) bytes at a time: a cache record does both for every
// event an outage writes to disk.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Vexlo::detail {

inline constexpr std::uint64_t kByteOnes = 0x0101010101010101ull;
inline constexpr std::uint64_t kLowSevenBits = 0x7f7f7f7f7f7f7f7full;

// 0x80 in each byte of `word` that equals `c`, 0 elsewhere: no carry crosses a byte.
inline std::uint64_t bytesEqualTo(std::uint64_t word, unsigned char c) {
  const std::uint64_t x = word ^ (kByteOnes * c);
  return ~(((x & kLowSevenBits) + kLowSevenBits) | x | kLowSevenBits);
}

inline std::uint64_t tabsAsBars(std::uint64_t word) {
  constexpr auto kTabToBar = static_cast<std::uint64_t>('\t' ^ '|');
  return word ^ ((bytesEqualTo(word, '\t') >> 7) * kTabToBar);
}

#if defined(__SSE2__)
inline __m128i tabsAsBars(__m128i block) {
  const __m128i tabs = _mm_cmpeq_epi8(block, _mm_set1_epi8('\t'));
  return _mm_xor_si128(block, _mm_and_si128(tabs, _mm_set1_epi8('\t' ^ '|')));
}
#endif

// Every TAB of `text` as "|", in place.
inline void replaceTabsWithBars(std::string& text) {
  char* const data = text.data();
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= text.size(); i += 16) {
    auto* const at = reinterpret_cast<__m128i*>(data + i);
    _mm_storeu_si128(at, tabsAsBars(_mm_loadu_si128(at)));
  }
#endif
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, data + i, sizeof word);
    word = tabsAsBars(word);
    std::memcpy(data + i, &word, sizeof word);
  }
  for (; i < text.size(); ++i) {
    data[i] = data[i] == '\t' ? '|' : data[i];
  }
}

// Whether `own` is `fields` with every TAB as "|".
inline bool isJoinedByBars(std::string_view own, std::string_view fields) {
  if (own.size() != fields.size()) {
    return false;
  }
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= own.size(); i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(own.data() + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(fields.data() + i));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(a, tabsAsBars(b))) != 0xffff) {
      return false;
    }
  }
#endif
  for (; i + 8 <= own.size(); i += 8) {
    std::uint64_t a;
    std::uint64_t b;
    std::memcpy(&a, own.data() + i, sizeof a);
    std::memcpy(&b, fields.data() + i, sizeof b);
    if (a != tabsAsBars(b)) {
      return false;
    }
  }
  for (; i < own.size(); ++i) {
    if (own[i] != (fields[i] == '\t' ? '|' : fields[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace Vexlo::detail
