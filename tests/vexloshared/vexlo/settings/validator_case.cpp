/*
 * Defines the table test once, so that several test files can instantiate it.
 */
#include "validator_case.h"

namespace vexlo_test {

TEST_P(ValidatorTableTest, GivesTheExpectedVerdict) {
  const auto validator = GetParam().make();
  EXPECT_EQ(refusalOf(*validator, GetParam().input), GetParam().message);
}

}  // namespace vexlo_test
