/*
 * Writes whole files to missing, regular, linked and device targets and checks the result, the
 * error text and what is left on disk. The Links argument decides whether a symbolic link is
 * followed or refused.
 */
#include "oslayer/common/whole_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/temp_state_root.h"
#include "support/write_targets.h"

namespace {

namespace fs = std::filesystem;
using oslayer::files::Links;
using oslayer::files::writeWholeFile;

std::string readAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(WholeFile, ReplacesOnlyMissingOrRegularFilesAndWritesThroughDevices) {
  for (const Links links : {Links::Refuse, Links::Follow}) {
    SCOPED_TRACE(links == Links::Refuse ? "links refused" : "links followed");
    // An error_code is false on success, so the negation makes the callback return true when the
    // write worked.
    vexlo_test::checkWriterOnEveryTarget(
        [links](const fs::path& target) { return !writeWholeFile(target, "whole\n", links); },
        links == Links::Refuse);
  }
}

TEST(WholeFile, RefusalsSayWhatTheTargetIs) {
  vexlo_test::TempDir dir;
  fs::create_directory(dir.path() / "folder");
  fs::create_symlink("elsewhere", dir.path() / "link");
  // This link names itself, so following it never reaches a file and must end in an error.
  fs::create_symlink("loop", dir.path() / "loop");
  struct Case {
    const char* name;
    Links links;
    const char* message;
  };
  const Case cases[] = {
      {"folder", Links::Follow, "is a directory"},
      {"link", Links::Refuse, "is a symbolic link, refused because the file holds secrets"},
      {"loop", Links::Follow, "Too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::error_code error = writeWholeFile(dir.path() / c.name, "x", c.links);
    EXPECT_NE(error.message().find(c.message), std::string::npos) << error.message();
  }
  // The refused link must not have been written through: its target would then exist.
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
}

TEST(WholeFile, FollowedLinkToNothingCreatesWhatItNames) {
  vexlo_test::TempDir dir;
  fs::create_directory(dir.path() / "sub");
  fs::create_symlink("sub/new", dir.path() / "link");
  ASSERT_FALSE(writeWholeFile(dir.path() / "link", "made\n", Links::Follow, 0640));
  // The file has to appear at the link's target; replacing the link itself would also leave
  // readable content, but no link.
  EXPECT_TRUE(fs::is_symlink(dir.path() / "link"));
  EXPECT_EQ(readAll(dir.path() / "sub" / "new"), "made\n");
  EXPECT_EQ(fs::status(dir.path() / "sub" / "new").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

}  // namespace
