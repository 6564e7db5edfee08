/*
 * Checks that the state paths follow a temporary root and that folders are made private or refused
 * with an error.
 */
#include "oslayer/state/state_dir.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_state_root.h"

namespace {

TEST(StateDir, FollowsTheRootVariable) {
  vexlo_test::TempStateRoot state;
  EXPECT_EQ(oslayer::state::root(), state.path());
  EXPECT_EQ(oslayer::state::registryFile().parent_path(), state.path());
  EXPECT_EQ(oslayer::state::appDataDir(), state.path() / "appdata");
}

TEST(StateDir, CreatesNestedFoldersPrivate) {
  vexlo_test::TempStateRoot state;
  const auto nested = state.path() / "a" / "b";
  // The result is an error code, which is false on success.
  ASSERT_FALSE(oslayer::state::ensureDirectory(nested));
  struct stat info {};
  ASSERT_EQ(::stat(nested.c_str(), &info), 0);
  // The mask drops the file type bits, leaving the permissions: access for the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_FALSE(oslayer::state::ensureDirectory(nested)) << "an existing folder is no error";
}

TEST(StateDir, RefusesAFileWhereAFolderShouldBe) {
  vexlo_test::TempStateRoot state;
  const auto blocked = state.path() / "blocked";
  std::ofstream(blocked) << "not a folder";
  EXPECT_EQ(oslayer::state::ensureDirectory(blocked), std::make_error_code(std::errc::not_a_directory));
  // A regular file stands in the middle of this path, so no folder can be made below it.
  EXPECT_TRUE(oslayer::state::ensureDirectory(blocked / "below"));
}

}  // namespace
