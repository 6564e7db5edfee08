// File facts against stat(2) of the same file, and the open rules for what is not a plain file.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "oslayer/host/host.h"
#include "support/temp_state_root.h"

namespace {

namespace host = oslayer::host;

// File times count ticks of 100 nanoseconds from 1601, and stat counts seconds from 1970; the
// second constant is the distance between the two starts.
constexpr std::uint64_t kTicksPerSecond = 10000000;
constexpr std::uint64_t kSecondsFrom1601To1970 = 11644473600;

// For 1600000000 s and 123456700 ns this gives (1600000000 + 11644473600) * 10000000 + 1234567 =
// 132444736001234567. Nanoseconds below a full tick are cut off.
std::uint64_t fileTime(const timespec& time) {
  return (static_cast<std::uint64_t>(time.tv_sec) + kSecondsFrom1601To1970) * kTicksPerSecond +
         static_cast<std::uint64_t>(time.tv_nsec) / 100;
}

void writeFile(const std::filesystem::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Opens `path` and reads its facts; empty when either step fails.
std::optional<host::FileInformation> factsOf(const std::filesystem::path& path) {
  host::File file;
  host::FileInformation facts;
  if (host::openExistingFileForReading(path.string(), file) != oslayer::ERROR_SUCCESS ||
      host::getFileInformationByHandle(file, facts) != oslayer::ERROR_SUCCESS) {
    return std::nullopt;
  }
  return facts;
}

TEST(FileFacts, MatchStatOfTheSameFile) {
  vexlo_test::TempDir dir;
  const auto path = dir.path() / "facts->txt";
  writeFile(path, "hello, facts");
  // Both fractions are whole multiples of 100 nanoseconds, so the conversion to ticks loses
  // nothing and the times can be compared for equality.
  const timespec times[2] = {{1600000000, 123456700}, {1700000000, 987654300}};  // atime, mtime
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);

  const auto facts = factsOf(path);
  ASSERT_TRUE(facts);
  struct stat expected {};
  ASSERT_EQ(::stat(path.c_str(), &expected), 0);
  EXPECT_EQ(facts->fileSize, 12u);
  EXPECT_EQ(facts->fileIndex, expected.st_ino);
  // The serial number has 32 bits, so the device number is cut to its low half before the
  // comparison.
  EXPECT_EQ(facts->volumeSerialNumber, static_cast<std::uint32_t>(expected.st_dev));
  EXPECT_EQ(facts->ownerUid, expected.st_uid);
  EXPECT_EQ(facts->numberOfLinks, 1u);
  EXPECT_EQ(facts->lastAccessTime, fileTime(times[0]));
  EXPECT_EQ(facts->lastWriteTime, fileTime(times[1]));
  // The birth time where the file system keeps one, else the change time: never before either
  // was possible, never after the change time.
  EXPECT_LE(facts->creationTime, fileTime(expected.st_ctim));
  // The lower bound is the start of 1970 as a file time; a creation time left at 0 would fail
  // here.
  EXPECT_GT(facts->creationTime, kSecondsFrom1601To1970 * kTicksPerSecond);
  EXPECT_EQ(facts->attributes, host::kFileAttributeNormal);
}

// What counts is whether any write bit is set, not whether the owner may write: 0464 lets only the
// group write and is still a normal file.
TEST(FileFacts, AFileNobodyMayWriteIsReadOnly) {
  vexlo_test::TempDir dir;
  const auto path = dir.path() / "readonly.txt";
  writeFile(path, "x");
  struct Case {
    mode_t mode;
    std::uint32_t attributes;
  };
  for (const Case& c :
       {Case{0444, host::kFileAttributeReadOnly}, Case{0400, host::kFileAttributeReadOnly},
        Case{0644, host::kFileAttributeNormal}, Case{0464, host::kFileAttributeNormal}}) {
    // The trace prints the mode in decimal, so 0444 appears as 292.
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    const auto facts = factsOf(path);
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->attributes, c.attributes);
  }
}

TEST(FileFacts, OpeningFailsAsThePlatformDoes) {
  vexlo_test::TempDir dir;
  writeFile(dir.path() / "plain", "x");
  struct Case {
    const char* name;
    std::string path;
    host::Status status;
  };
  // A missing last name and a path that leads through a plain file give different statuses: the
  // first is a file not found, the second a path not found.
  const Case cases[] = {
      {"Directory", dir.path().string(), oslayer::ERROR_ACCESS_DENIED},
      {"Missing", (dir.path() / "missing").string(), oslayer::ERROR_FILE_NOT_FOUND},
      {"BelowAFile", (dir.path() / "plain" / "below").string(), oslayer::ERROR_PATH_NOT_FOUND},
      {"Empty", "", oslayer::ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host::File file;
    EXPECT_EQ(host::openExistingFileForReading(c.path, file), c.status);
    // A failed open must leave the handle closed, whatever the reason.
    EXPECT_FALSE(file.isOpen());
  }
}

TEST(FileFacts, AFileThatMayNotBeReadIsRefused) {
  vexlo_test::TempDir dir;
  // Mode 0711 lets other accounts pass through the folder, so the refusal in the child comes from
  // the file's own mode, 0200, and not from the folder.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
  const auto path = dir.path() / "secret";
  writeFile(path, "x");
  ASSERT_EQ(::chmod(path.c_str(), 0200), 0);
  if (::geteuid() != 0) {
    host::File file;
    EXPECT_EQ(host::openExistingFileForReading(path.string(), file), oslayer::ERROR_ACCESS_DENIED);
    return;
  }
  // Root reads every file: look as an unprivileged account, in a child.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group is changed first: once the user id is dropped, the process no longer has the right
    // to change its group.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
      ::_exit(2);
    }
    // The child reports by exit status, 0 for the expected refusal and 1 for anything else. It
    // leaves with _exit so that it neither runs the destructor of the parent's TempDir nor goes on
    // with the remaining tests.
    host::File file;
    ::_exit(host::openExistingFileForReading(path.string(), file) == oslayer::ERROR_ACCESS_DENIED ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit status has a meaning only when the child ended by itself and not by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: cannot become an unprivileged account";
}

// Opening a pipe for reading normally blocks until a writer appears, and here none ever does. If
// the open waited, this test would hang instead of failing.
TEST(FileFacts, APipeGivesItsFactsWithoutWaitingForAWriter) {
  vexlo_test::TempDir dir;
  const auto path = dir.path() / "pipe";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  const auto facts = factsOf(path);
  ASSERT_TRUE(facts);
  struct stat expected {};
  ASSERT_EQ(::stat(path.c_str(), &expected), 0);
  EXPECT_EQ(facts->fileIndex, expected.st_ino);
}

// The File is never opened, so asking for its facts must give an error status.
TEST(FileFacts, AClosedHandleHasNoFacts) {
  host::File file;
  host::FileInformation facts;
  EXPECT_EQ(host::getFileInformationByHandle(file, facts), oslayer::ERROR_INVALID_PARAMETER);
}

}  // namespace
