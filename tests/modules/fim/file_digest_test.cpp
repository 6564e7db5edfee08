/*
 * Compares the digest of files on disk with what the sha512sum program prints for the same paths,
 * so the expected value comes from a separate implementation. Paths that give no bytes must be
 * refused with "Unknown" or NotRegular. Each test works in its own temporary folder.
 */
#include "fim/file_digest.h"

#include "fim/file_facts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/temp_state_root.h"

namespace {

std::string sha512sum(const std::string& path) {
  const std::string output = vexlo_test::commandOutput({"sha512sum", "--binary", path});
  // The program prints the digest, a space and then the name, so the cut at the first space leaves
  // the 128 hex digits.
  return output.substr(0, output.find(' '));
}

TEST(FileDigest, EqualsTheDigestOfTheBytesOnDisk) {
  vexlo_test::TempDir dir;
  std::mt19937 random(7);
  // The sizes cover the empty file, one byte either side of 4096, and one byte past 64 KiB.
  for (const std::size_t size : {0u, 1u, 4095u, 4096u, 4097u, 65537u, 100u * 1024 * 1024}) {
    SCOPED_TRACE(size);
    const std::string path = (dir.path() / std::to_string(size)).string();
    {
      std::string content(size, '\0');
      for (auto& byte : content) {
        byte = static_cast<char>(random());
      }
      // Line ends and the old end-of-file mark are content like any other byte.
      if (size >= 4) {
        // The literal is split because a hex escape takes every hex digit after it: "\x1aa" would
        // be one escape.
        content.replace(0, 4, "\r\n\x1a" "a");
      }
      // The unnamed stream is closed at the end of the statement, so the bytes are in the file
      // before it is read.
      std::ofstream(path, std::ios::binary).write(content.data(),
                                                  static_cast<std::streamsize>(content.size()));
    }
    const std::string digest = Vexlo::fileDigest(path);
    EXPECT_EQ(digest.size(), 128u);
    EXPECT_EQ(digest, sha512sum(path));
    std::filesystem::remove(path);
  }
}

TEST(FileDigest, AnUnreadableFileHasNoDigest) {
  vexlo_test::TempDir dir;
  EXPECT_EQ(Vexlo::fileDigest((dir.path() / "missing").string()), "Unknown");
  // A directory opens but cannot be read.
  EXPECT_EQ(Vexlo::fileDigest(dir.path().string()), "Unknown");
}

TEST(FileDigest, APipeInAFilesPlaceIsRefusedWithoutWaiting) {
  // Nothing ever writes to the pipe: a blocking open or read would wait forever.
  vexlo_test::TempDir dir;
  const std::string pipe = (dir.path() / "swapped").string();
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  EXPECT_EQ(Vexlo::fileDigest(pipe), "Unknown");

  FIM::FileFactsReader reader;
  FIM::ScanEntry entry;
  std::error_code error;
  EXPECT_EQ(reader.read(pipe, entry, error), FIM::FileFactsReader::Result::NotRegular);
  const std::string file = (dir.path() / "file").string();
  std::ofstream(file) << "content";
  // The refusal must leave the reader and the entry usable for the next file.
  EXPECT_EQ(reader.read(file, entry, error), FIM::FileFactsReader::Result::Read);
  EXPECT_EQ(entry.checksum, sha512sum(file));
  EXPECT_EQ(entry.size, 7);
}

}  // namespace
