#include "oslayer/process/process.h"

#include <gtest/gtest.h>

#include "support/temp_state_root.h"

namespace {

namespace proc = oslayer::process;

TEST(RunProcess, ReportsExitCodesAndSignals) {
  struct Case {
    std::vector<std::string> argv;
    std::uint32_t exit_code;
  };
  for (const Case& c : {Case{{"/bin/true"}, 0}, Case{{"/bin/false"}, 1},
                        Case{{"/bin/sh", "-c", "exit 87"}, 87},
                        Case{{"/bin/sh", "-c", "kill -9 $$"}, 128 + 9}}) {
    SCOPED_TRACE(c.argv.back());
    std::uint32_t exit_code = 12345;
    ASSERT_EQ(proc::runProcess(c.argv, exit_code), oslayer::ERROR_SUCCESS);
    EXPECT_EQ(exit_code, c.exit_code);
  }
}

TEST(RunProcess, ArgumentsArriveAsGivenWithoutAShell) {
  vexlo_test::TempDir dir;
  const auto marker = dir.path() / "marker";
  // A shell would run the part after ";"; the argument vector hands it over as one word.
  const std::string tricky = "\"quoted name\"; touch " + marker.string();
  std::uint32_t exit_code = 1;
  ASSERT_EQ(proc::runProcess({"/bin/sh", "-c", "test \"$1\" = \"$2\"", "sh", tricky, tricky},
                             exit_code),
            oslayer::ERROR_SUCCESS);
  EXPECT_EQ(exit_code, 0u);
  ASSERT_EQ(proc::runProcess({"/usr/bin/printf", "%s", tricky}, exit_code), oslayer::ERROR_SUCCESS);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(RunProcess, RefusesWhatCannotBeStarted) {
  std::uint32_t exit_code = 0;
  EXPECT_EQ(proc::runProcess({}, exit_code), oslayer::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(proc::runProcess({"true"}, exit_code), oslayer::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(proc::runProcess({"/bin/echo", std::string("a\0b", 3)}, exit_code),
            oslayer::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(proc::runProcess({"/nonexistent/program"}, exit_code), oslayer::ERROR_FILE_NOT_FOUND);
}

}  // namespace
