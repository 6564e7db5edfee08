/*
 * Runs a writer against one kind of file system node after another and compares the node, its
 * folder and the bytes that arrived. The first case writes a missing file, and what lands there is
 * the reference for the later ones, so it has to run first and stops the whole check when it
 * fails. Each case counts the folder's entries afterwards, which reveals a temporary file left
 * behind.
 */
#include "support/write_targets.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "support/temp_state_root.h"

namespace vexlo_test {
namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct stat statusOf(const fs::path& path) {
  struct stat status {};
  // lstat looks at a link itself, not at what it points to. EXPECT is used since a fatal ASSERT
  // needs a function returning void; after a failure the zeroed status matches no file type.
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status;
}

std::size_t entries(const fs::path& folder) {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

}  // namespace

void checkWriterOnEveryTarget(const FileWriter& write, bool refuses_links) {
  // A missing file is created; its content is what the other cases must show.
  std::string content;
  {
    SCOPED_TRACE("missing file");
    TempDir dir;
    const fs::path target = dir.path() / "out";
    ASSERT_TRUE(write(target));
    ASSERT_TRUE(S_ISREG(statusOf(target).st_mode));
    content = readAll(target);
    // Empty content would let later comparisons pass without a byte reaching the target.
    ASSERT_FALSE(content.empty());
    // The FIFO case writes and then reads in one thread, so content that overfilled the pipe would
    // block the writer for good.
    ASSERT_LT(content.size(), 65536u);
    EXPECT_EQ(entries(dir.path()), 1u) << "no temporary file left";
  }
  {
    SCOPED_TRACE("regular file");
    TempDir dir;
    const fs::path target = dir.path() / "out";
    std::ofstream(target) << "old content that is longer than nothing";
    const struct stat before = statusOf(target);
    EXPECT_TRUE(write(target));
    EXPECT_EQ(readAll(target), content);
    // A rename puts another inode under the name, while truncating and rewriting would keep the
    // old number.
    EXPECT_NE(statusOf(target).st_ino, before.st_ino) << "replaced by a rename, not rewritten";
    EXPECT_EQ(entries(dir.path()), 1u);
  }
  {
    SCOPED_TRACE("FIFO");
    TempDir dir;
    const fs::path target = dir.path() / "pipe";
    ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
    // The reader is open before the writer comes, so the writer's open does not wait.
    const int reader = ::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    EXPECT_TRUE(write(target));
    std::string received;
    char buffer[4096];
    // Once the writer has closed its end, read returns the buffered bytes and then 0. If the pipe
    // were still held open for writing, O_NONBLOCK would end the loop with -1 instead of a hang.
    for (ssize_t got; (got = ::read(reader, buffer, sizeof buffer)) > 0;) {
      received.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(reader);
    EXPECT_EQ(received, content);
    EXPECT_TRUE(S_ISFIFO(statusOf(target).st_mode));
    EXPECT_EQ(entries(dir.path()), 1u);
  }
  if (::geteuid() != 0) {
    std::cout << "[ SKIPPED  ] character device case: mknod needs root\n";
  } else {
    SCOPED_TRACE("character device");
    TempDir dir;
    const fs::path target = dir.path() / "null";
    const dev_t null_device = ::makedev(1, 3);  // the numbers of /dev/null
    ASSERT_EQ(::mknod(target.c_str(), S_IFCHR | 0666, null_device), 0) << std::strerror(errno);
    const struct stat before = statusOf(target);
    EXPECT_TRUE(write(target));
    const struct stat after = statusOf(target);
    EXPECT_TRUE(S_ISCHR(after.st_mode));
    EXPECT_EQ(after.st_rdev, null_device);
    EXPECT_EQ(after.st_mode, before.st_mode);
    // Same inode, mode and device number: the writer went through the node and did not put a
    // regular file in its place.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(entries(dir.path()), 1u);
  }
  {
    SCOPED_TRACE("symbolic link to a regular file");
    TempDir dir;
    const fs::path file = dir.path() / "file";
    const fs::path target = dir.path() / "link";
    std::ofstream(file) << "linked";
    // The link text is relative, so it resolves within the link's own folder.
    fs::create_symlink("file", target);
    EXPECT_EQ(write(target), !refuses_links);
    EXPECT_TRUE(fs::is_symlink(target));
    EXPECT_EQ(readAll(file), refuses_links ? "linked" : content);
    EXPECT_EQ(entries(dir.path()), 2u);
  }
  {
    SCOPED_TRACE("directory");
    TempDir dir;
    const fs::path target = dir.path() / "folder";
    fs::create_directory(target);
    EXPECT_FALSE(write(target));
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_TRUE(fs::is_empty(target));
    EXPECT_EQ(entries(dir.path()), 1u);
  }
  {
    SCOPED_TRACE("socket");
    TempDir dir;
    const fs::path target = dir.path() / "socket";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must fit sun_path together with a terminating null; copy adds none, but the address
    // was zeroed.
    ASSERT_LT(target.string().size(), sizeof address.sun_path);
    target.string().copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_FALSE(write(target));
    EXPECT_TRUE(fs::is_socket(target));
    EXPECT_EQ(entries(dir.path()), 1u);
    ::close(listener);
  }
}

}  // namespace vexlo_test
