#include "oslayer/files/change_notice.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/temp_state_root.h"

namespace {

using oslayer::files::ChangeNotice;
using Woken = ChangeNotice::Woken;

// Long enough that an awaited notice always comes first on a loaded machine.
constexpr std::chrono::milliseconds kLong{60000};
constexpr std::chrono::milliseconds kShort{20};

void append(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

TEST(ChangeNoticeTest, ChangesInAWatchedFolderEndTheWait) {
  vexlo_test::TempDir dir;
  std::filesystem::create_directory(dir.path() / "other");
  ChangeNotice notice;
  ASSERT_TRUE(notice.watchFolder(dir.path()));
  ASSERT_TRUE(notice.watchFolder(dir.path()));  // once is enough
  EXPECT_EQ(notice.wait(kShort, true), Woken::Timeout);

  append(dir.path() / "app.log", "created\n");
  EXPECT_EQ(notice.wait(kLong, true), Woken::Change);
  // The notices before the wait were used up by it.
  EXPECT_EQ(notice.wait(kShort, true), Woken::Timeout);

  append(dir.path() / "app.log", "appended\n");
  EXPECT_EQ(notice.wait(kLong, true), Woken::Change);
  std::filesystem::rename(dir.path() / "app.log", dir.path() / "app.log.1");
  EXPECT_EQ(notice.wait(kLong, true), Woken::Change);

  // A folder that is not watched, and changes the caller does not wait for, say nothing.
  append(dir.path() / "other" / "app.log", "elsewhere\n");
  EXPECT_EQ(notice.wait(kShort, true), Woken::Timeout);
  append(dir.path() / "app.log.1", "later\n");
  EXPECT_EQ(notice.wait(kShort, false), Woken::Timeout);

  notice.clear();
  EXPECT_EQ(notice.wait(kShort, true), Woken::Timeout);
  append(dir.path() / "app.log.1", "forgotten\n");
  EXPECT_EQ(notice.wait(kShort, true), Woken::Timeout);
  EXPECT_FALSE(notice.watchFolder(dir.path() / "missing"));
}

TEST(ChangeNoticeTest, WakeEndsTheWaitFromAnotherThreadAndCountsWhenEarly) {
  ChangeNotice notice;
  notice.wake();
  EXPECT_EQ(notice.wait(kLong, false), Woken::Wake);
  EXPECT_EQ(notice.wait(kShort, false), Woken::Timeout);
  std::thread waker([&] { notice.wake(); });
  EXPECT_EQ(notice.wait(kLong, true), Woken::Wake);
  waker.join();
}

}  // namespace
