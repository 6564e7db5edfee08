// The upgrade directory's file store on POSIX paths: names, reads, writes,
// listing, removal and the directory's own preparation.
#include "vexlo/remote/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "support/temp_state_root.h"

namespace {

namespace fs = std::filesystem;

// Plants files without going through the store, so that a test does not rely on the store's own
// write, and makes the missing folders on the way.
void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The text of the runtime error `call` throws; empty when it throws none.
template <typename Call>
std::string errorOf(Call call) {
  // Only std::runtime_error and what derives from it, such as fs::filesystem_error, is turned into
  // text. Another exception passes through and fails the test.
  try {
    call();
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return {};
}

class FileSystemStoreTest : public testing::Test {
protected:
  vexlo_test::TempDir dir_;
  // The members are built in this order, each from the one before it. The root is only a name at
  // this point, so a test that needs the directory has to create it.
  fs::path root_ = dir_.path() / "upgrade";
  Vexlo::FileSystemStore store_{root_};
};

TEST_F(FileSystemStoreTest, ResolvesRelativeNamesAndRefusesNamesOutsideTheRoot) {
  struct Case {
    const char* name;
    // "a/.." is refused although it would lead back to the root itself and not outside it.
    const char* resolved;  // under the root; nullptr: refused
  } cases[] = {
      {"b.txt", "b.txt"},
      {"a/b.txt", "a/b.txt"},
      {"./b.txt", "./b.txt"},
      {"a\\b.txt", "a\\b.txt"},  // a backslash is a character of the name on
                                 // POSIX
      {"/etc/passwd", nullptr},
      {"../b.txt", nullptr},
      {"a/../../b.txt", nullptr},
      {"a/..", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.resolved != nullptr) {
      EXPECT_EQ(store_.resolve(c.name), root_ / c.resolved);
    } else {
      // Reading and writing must refuse the name as well, not just the function that resolves it.
      EXPECT_NE(errorOf([&] { store_.resolve(c.name); }), "");
      EXPECT_NE(errorOf([&] { store_.write(c.name, "x"); }), "");
      EXPECT_NE(errorOf([&] { store_.read(c.name); }), "");
    }
  }
  // This is the place, next to the root, that "../b.txt" points to.
  EXPECT_FALSE(fs::exists(dir_.path() / "b.txt"));
  // A root written with a trailing separator resolves alike.
  EXPECT_EQ(Vexlo::FileSystemStore(root_.string() + "/").resolve("b.txt").lexically_normal(),
            root_ / "b.txt");
}

TEST_F(FileSystemStoreTest, ReadsWritesAndRemovesFiles) {
  store_.createRootDirectory();
  store_.write("empty.bin", "");
  // The length is given because the text holds a zero byte, at which a plain literal would end.
  // The carriage return and line feed show that no line ends are translated.
  store_.write("data.bin", std::string("a\r\n\0b", 5));
  EXPECT_EQ(store_.read("empty.bin"), "");
  EXPECT_EQ(store_.read("data.bin"), std::string("a\r\n\0b", 5));
  // The shorter text must replace the longer one whole, with no old bytes left after it.
  store_.write("data.bin", "short");
  EXPECT_EQ(store_.read("data.bin"), "short");

  // A folder does not count as an existing file, yet reading it fails with another message than
  // reading a missing name does. Writing does not create missing parent folders.
  fs::create_directories(root_ / "a");
  EXPECT_FALSE(store_.exists("a"));
  EXPECT_FALSE(store_.exists("missing"));
  EXPECT_TRUE(store_.exists("data.bin"));
  EXPECT_EQ(errorOf([&] { store_.read("a/b.txt"); }), "Path Does Not exist: a/b.txt");
  EXPECT_EQ(errorOf([&] { store_.read("a"); }), "Error opening file store.");
  EXPECT_EQ(errorOf([&] { store_.write("missing/x.txt", "x"); }), "Error writing file file");
  writeFile(root_ / "a" / "b.txt", "in a");
  EXPECT_EQ(store_.read("a/b.txt"), "in a");

  store_.remove("data.bin");
  EXPECT_FALSE(fs::exists(root_ / "data.bin"));
  // This message gives the full path, while the one for a failed read gives the name as the caller
  // wrote it.
  EXPECT_EQ(errorOf([&] { store_.remove("x.txt"); }),
            "File does not exist: " + (root_ / "x.txt").string());
}

TEST_F(FileSystemStoreTest, ListsEveryRegularFileBelowTheRoot) {
  EXPECT_TRUE(store_.list().empty());  // a missing root
  writeFile(root_ / "a.txt", "1");
  writeFile(root_ / "sub" / "b.exe", "2");
  fs::create_directories(root_ / "empty");
  fs::create_symlink(root_ / "sub",
                     root_ / "link");  // a link to a folder is not followed
  // Names are listed relative to the root, so a trailing separator on the root must neither cost
  // them a character nor add one. Reading each name back shows that the list can be fed to the
  // other methods.
  for (const std::string& root : {root_.string(), root_.string() + "/"}) {
    SCOPED_TRACE(root);
    const Vexlo::FileSystemStore store(root);
    auto names = store.list();
    // A directory gives its entries in no fixed order.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<fs::path>{"a.txt", "sub/b.exe"}));
    for (const fs::path& name : names) {
      EXPECT_FALSE(store.read(name).empty());
    }
  }
}

TEST_F(FileSystemStoreTest, AnUnreadableFolderEndsTheListingWithoutAnError) {
  // Permission bits do not stop root, so the folder could not be made unreadable.
  if (::geteuid() == 0) {
    GTEST_SKIP() << "root reads every folder";
  }
  writeFile(root_ / "closed" / "hidden.txt", "x");
  fs::permissions(root_ / "closed", fs::perms::none);
  std::vector<fs::path> names;
  EXPECT_NO_THROW(names = store_.list());
  EXPECT_EQ(std::count(names.begin(), names.end(), fs::path("closed/hidden.txt")), 0);
  // The rights are given back so that the folder can be emptied when the temporary directory is
  // removed.
  fs::permissions(root_ / "closed", fs::perms::owner_all);
}

TEST_F(FileSystemStoreTest, PreparesTheRootOnlyAsAPrivateDirectory) {
  EXPECT_FALSE(store_.rootIsFile());
  store_.createRootDirectory();
  struct stat facts {};
  ASSERT_EQ(::stat(root_.c_str(), &facts), 0);
  // The mask takes in the set-id and sticky bits too, so the mode has to be 0700 and nothing more.
  EXPECT_EQ(facts.st_mode & 07777, 0700U);
  EXPECT_FALSE(store_.rootIsFile());
  store_.write("kept.txt", "kept");
  store_.createRootDirectory();  // an existing private directory is no error and
                                 // stays as it is
  EXPECT_EQ(store_.read("kept.txt"), "kept");

  // The mode becomes 0720. An existing directory that the group may write to is refused, not
  // quietly narrowed to 0700.
  fs::permissions(root_, fs::perms::group_write, fs::perm_options::add);
  EXPECT_NE(errorOf([&] { store_.createRootDirectory(); }), "");

  // Only the last level is created, so a missing parent is an error.
  EXPECT_THROW(Vexlo::FileSystemStore(dir_.path() / "no" / "such").createRootDirectory(),
               fs::filesystem_error);

  writeFile(dir_.path() / "file", "a file");
  // rootIsFile lets a caller tell this case from other failures before it tries to create the
  // directory.
  Vexlo::FileSystemStore on_file(dir_.path() / "file");
  EXPECT_TRUE(on_file.rootIsFile());
  EXPECT_THROW(on_file.createRootDirectory(), fs::filesystem_error);
}

}  // namespace
