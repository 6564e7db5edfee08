#include "vexlo/platform/sid_text.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "oslayer/common/status.h"

namespace {

namespace sec = oslayer::security;

sec::Sid sidWithAuthority(std::array<std::uint8_t, 6> authority, std::vector<std::uint32_t> subs) {
  sec::Sid sid;
  sid.authority = authority;
  sid.sub_authorities = std::move(subs);
  return sid;
}

TEST(SidToText, WritesTheStandardForm) {
  struct Case {
    const char* what;
    sec::Sid sid;
    std::uint32_t length;
    std::string text;
  };
  const Case cases[] = {
      {"local system, in a buffer just large enough", sec::localSystemSid(), 40, "S-1-5-18"},
      {"authority from its low four bytes", sidWithAuthority({0, 0, 0, 0, 0, 5}, {32, 544}), 100,
       "S-1-5-32-544"},
      {"large low authority", sidWithAuthority({0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, {1}), 40,
       "S-1-4294967295-1"},
      {"authority with a high byte", sidWithAuthority({0, 1, 0, 0, 0, 0}, {7}), 40,
       "S-1-0x000100000000-7"},
      {"no sub-authorities", sidWithAuthority({0, 0, 0, 0, 0, 5}, {}), 28, "S-1-5"},
      {"the longest text",
       sidWithAuthority({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
                        std::vector<std::uint32_t>(15, 4294967295u)),
       28 + 12 * 15,
       "S-1-0xffffffffffff" +
           [] {
             std::string subs;
             for (int i = 0; i < 15; ++i) {
               subs += "-4294967295";
             }
             return subs;
           }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<char> buffer(c.length, 'x');
    std::uint32_t length = c.length;
    ASSERT_EQ(Vexlo::sidToText(&c.sid, buffer.data(), length), 1);
    EXPECT_EQ(std::string(buffer.data()), c.text);
    EXPECT_EQ(length, c.length) << "left unchanged on success";
  }
}

TEST(SidToText, ShortBufferAsksForTheLargestText) {
  struct Case {
    sec::Sid sid;
    std::uint32_t needed;
  };
  const Case cases[] = {{sec::localSystemSid(), 40},
                        {sidWithAuthority({0, 0, 0, 0, 0, 5}, {}), 28},
                        {sec::administratorsSid(), 52}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.needed);
    std::vector<char> buffer(c.needed - 1, 'x');
    std::uint32_t length = c.needed - 1;
    oslayer::setLastError(0);
    EXPECT_EQ(Vexlo::sidToText(&c.sid, buffer.data(), length), 0);
    EXPECT_EQ(length, c.needed);
    EXPECT_EQ(oslayer::lastError(), oslayer::ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(buffer[0], 'x') << "nothing written";
    length = 1000;
    EXPECT_EQ(Vexlo::sidToText(&c.sid, nullptr, length), 0) << "no buffer is a short buffer";
    EXPECT_EQ(length, c.needed);
  }
}

TEST(SidToText, InvalidSidFailsWithoutALastError) {
  sec::Sid revision_two = sec::localSystemSid();  // made invalid below
  revision_two.revision = 2;
  const sec::Sid too_many = sidWithAuthority({0, 0, 0, 0, 0, 5}, std::vector<std::uint32_t>(16, 1));
  for (const sec::Sid* sid : std::vector<const sec::Sid*>{nullptr, &revision_two, &too_many}) {
    char buffer[400] = "untouched";
    std::uint32_t length = sizeof buffer;
    oslayer::setLastError(0);
    EXPECT_EQ(Vexlo::sidToText(sid, buffer, length), 0);
    EXPECT_EQ(oslayer::lastError(), 0u);
    EXPECT_EQ(length, sizeof buffer);
    EXPECT_STREQ(buffer, "untouched");
  }
}

}  // namespace
