/*
 * Exercises the registry store through its public interface: file permissions, name rules,
 * enumeration, data conversion, access rights, deletion, transactions and use by several threads
 * or connections. Tests on the fixture get a connection already opened on an empty store, create
 * keys through it and pass the returned handles to later calls. Tests that must prepare the store
 * file before it is opened, or that switch state roots, make their own temporary root instead. The
 * state root has to be in place before the store path is asked for, since registryFile() takes no
 * argument and follows the current root. The concurrency tests near the end rely on two small
 * helpers for polling and for reading a thread's state.
 */
#include "oslayer/registry/registry.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "oslayer/common/utf.h"
#include "oslayer/state/state_dir.h"
#include "support/temp_state_root.h"

namespace {

namespace reg = oslayer::registry;
using oslayer::Status;
using reg::KeyHandle;

constexpr Status kOk = oslayer::ERROR_SUCCESS;

// A store of its own in a fresh state root, and helpers that fail the test on errors.
class RegistryTest : public testing::Test {
protected:
  // The member state_ is constructed before SetUp runs, so registryFile() already points into the
  // temporary root. A failed ASSERT here makes GoogleTest skip the test body, so tests can use
  // registry_ without a null check.
  void SetUp() override {
    Status status = kOk;
    registry_ = reg::openRegistry(oslayer::state::registryFile(), status);
    ASSERT_TRUE(registry_) << "status " << status;
  }

  // Missing parts of the path are created along the way. The handle has full access and stays open
  // unless the test closes it. A failure is recorded but does not stop the test.
  KeyHandle create(const std::string& path, KeyHandle parent = reg::HKEY_LOCAL_MACHINE) {
    KeyHandle key = reg::kNullKey;
    EXPECT_EQ(registry_->createKey(parent, path, 0, reg::KEY_ALL_ACCESS, key), kOk) << path;
    return key;
  }
  Status open(const std::string& path, reg::AccessMask access, KeyHandle& key) {
    return registry_->openKey(reg::HKEY_LOCAL_MACHINE, path, access, key);
  }
  // The default type is REG_BINARY because its bytes are stored and returned as they are. Short
  // ASCII data such as "1" would not be whole UTF-16 text if it were written as a string type in
  // the Wide form.
  void set(KeyHandle key, const std::string& name, const std::string& data,
           reg::ValueType type = reg::REG_BINARY) {
    EXPECT_EQ(registry_->setValue(key, name, type, data, reg::TextForm::Wide), kOk) << name;
  }
  // A capacity of SIZE_MAX rules out ERROR_MORE_DATA, so the only failures left are those of the
  // key or the value itself.
  std::string get(KeyHandle key, const std::string& name,
                  reg::TextForm form = reg::TextForm::Wide) {
    reg::ValueType type = 0;
    std::string data;
    EXPECT_EQ(registry_->queryValue(key, name, form, SIZE_MAX, type, data), kOk) << name;
    return data;
  }
  // The number of names collected so far is also the next index. A capacity of 256 holds the
  // longest key name, 255 units, and its terminator. Whatever status other than kOk comes back
  // ends the loop, so an error gives a shorter list and not a test failure of its own.
  std::vector<std::string> subkeys(KeyHandle key) {
    std::vector<std::string> names;
    std::string name;
    while (registry_->enumKey(key, static_cast<std::uint32_t>(names.size()), 256, name) == kOk) {
      names.push_back(name);
    }
    return names;
  }
  // Works like subkeys(), with a capacity of 16384 for the longest value name, 16383 units, plus
  // the terminator.
  std::vector<std::string> values(KeyHandle key) {
    std::vector<std::string> names;
    std::string name;
    while (registry_->enumValue(key, static_cast<std::uint32_t>(names.size()), 16384, name) ==
           kOk) {
      names.push_back(name);
    }
    return names;
  }

  // Declaration order matters: members are destroyed in reverse, so registry_ lets go of its
  // connection before the state root is destroyed.
  vexlo_test::TempStateRoot state_;
  std::unique_ptr<reg::Registry> registry_;
};

TEST_F(RegistryTest, StoreFileIsPrivateUnderTheStateRoot) {
  set(create("SOFTWARE\\A"), "v", "x");
  const auto file = state_.path() / "registry.db";
  for (const auto& path : {file, std::filesystem::path(file.string() + "-wal")}) {
    struct stat info {};
    // Only the journal may be absent. The store file skips this branch, so if it is missing the
    // ASSERT below fails.
    if (path != file && ::stat(path.c_str(), &info) != 0) {
      continue;  // no journal left over
    }
    ASSERT_EQ(::stat(path.c_str(), &info), 0) << path;
    // The mask drops the file type bits of st_mode and leaves the permission bits to compare.
    EXPECT_EQ(info.st_mode & 0777, 0600u) << path;
  }
}

TEST(RegistryStore, NarrowsAnExistingStoreFileToOwnerOnly) {
  vexlo_test::TempStateRoot state;
  const auto file = oslayer::state::registryFile();
  std::ofstream(file).close();
  // Set explicitly because the mode the stream gives a new file depends on the umask of the run.
  // The file is empty at this point, and opening it must still succeed.
  std::filesystem::permissions(file, std::filesystem::perms(0644));
  Status status = kOk;
  ASSERT_TRUE(reg::openRegistry(file, status)) << status;
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// The journal files beside the store hold its latest pages (settings and secrets) until a
// checkpoint, and a run killed leaves them for the next: an admin's chmod of the state directory
// widens them along with the store.
TEST(RegistryStore, NarrowsTheJournalsBesideAnExistingStoreToOwnerOnly) {
  vexlo_test::TempStateRoot state;
  const auto file = oslayer::state::registryFile();
  Status status = kOk;
  // This connection stays open to the end of the test, which keeps the journal files in place
  // while a second connection opens the same store.
  const auto running = reg::openRegistry(file, status);
  ASSERT_TRUE(running) << status;
  KeyHandle key = reg::kNullKey;
  // A write is needed so that the journals come into being; the loop below asserts that they exist
  // before it widens them.
  ASSERT_EQ(running->createKey(reg::HKEY_LOCAL_MACHINE, "SOFTWARE\\A", 0, reg::KEY_ALL_ACCESS,
                               key, nullptr),
            kOk);
  const std::vector<std::filesystem::path> files{file, file.string() + "-wal",
                                                 file.string() + "-shm"};
  for (const auto& path : files) {
    ASSERT_TRUE(std::filesystem::exists(path)) << path;
    std::filesystem::permissions(path, std::filesystem::perms(0644));
  }
  // The second connection is a temporary and closes again at the end of this statement. The modes
  // checked below are therefore what opening left behind, on files the first connection still
  // uses.
  ASSERT_TRUE(reg::openRegistry(file, status)) << status;
  for (const auto& path : files) {
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0) << path;
    EXPECT_EQ(info.st_mode & 0777, 0600u) << path;
  }
}

TEST(RegistryStore, RefusesAFileThatIsNoStore) {
  vexlo_test::TempStateRoot state;
  const auto file = oslayer::state::registryFile();
  // The content is long enough not to pass for a new, empty store, which the open would accept and
  // fill. It must be refused with a null result and a status that names the cause.
  std::ofstream(file) << std::string(4096, 'x');
  Status status = kOk;
  EXPECT_FALSE(reg::openRegistry(file, status));
  EXPECT_EQ(status, oslayer::ERROR_REGISTRY_CORRUPT);
}

TEST_F(RegistryTest, PredefinedRootsExistAndCannotBeDeleted) {
  for (const KeyHandle root :
       {reg::HKEY_CLASSES_ROOT, reg::HKEY_CURRENT_USER, reg::HKEY_LOCAL_MACHINE, reg::HKEY_USERS,
        reg::HKEY_CURRENT_CONFIG}) {
    std::string path;
    EXPECT_EQ(registry_->queryKeyPath(root, path), kOk);
    // An empty path means the key of the handle itself, so both calls aim at the root and not at
    // something below it.
    EXPECT_EQ(registry_->deleteKey(root, "", 0), oslayer::ERROR_ACCESS_DENIED) << path;
    EXPECT_EQ(registry_->deleteTree(root, ""), oslayer::ERROR_ACCESS_DENIED) << path;
  }
  KeyHandle key = reg::kNullKey;
  // This predefined handle has no root in the store, so it is treated like an unknown handle and
  // not like a missing key.
  EXPECT_EQ(registry_->openKey(reg::HKEY_PERFORMANCE_DATA, "", reg::KEY_READ, key),
            oslayer::ERROR_INVALID_HANDLE);
}

TEST_F(RegistryTest, NamesCompareWithoutCaseAndKeepIt) {
  struct Case {
    const char* created;
    const char* looked_up;
  };
  // The pairs go beyond ASCII on purpose. "Ÿ" is U+0178 while "ÿ" is U+00FF, so no fixed offset
  // between the cases works. "Σίσυφος" ends in the final sigma "ς", which shares the upper case
  // "Σ" with "σ"; folding letter by letter to lower case would turn that "Σ" into "σ" and miss the
  // match.
  const Case cases[] = {
      {"Software", "SOFTWARE"}, {"Ärger", "äRGER"}, {"Ωmega", "ωMEGA"}, {"Дом", "дОМ"},
      {"ŁÓDŹ", "łódź"},         {"Ÿes", "ÿES"},     {"Ёж", "ёЖ"},       {"Σίσυφος", "ΣΊΣΥΦΟΣ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.created);
    const KeyHandle key = create(std::string("T\\") + c.created);
    KeyHandle again = reg::kNullKey;
    // The parent is looked up as "t" although it was created as "T", so each part of the path is
    // matched without case. The path read back must still carry both names as they were created.
    ASSERT_EQ(open(std::string("t\\") + c.looked_up, reg::KEY_READ, again), kOk);
    std::string path;
    ASSERT_EQ(registry_->queryKeyPath(again, path), kOk);
    EXPECT_EQ(path, std::string("HKEY_LOCAL_MACHINE\\T\\") + c.created);
    set(key, c.created, "1");
    set(key, c.looked_up, "2");  // the same value: overwritten, name kept
    EXPECT_EQ(values(key), std::vector<std::string>{c.created});
    EXPECT_EQ(get(again, c.looked_up), "2");
  }
  // Letters that only look alike stay apart.
  const KeyHandle key = create("Distinct");
  for (const char* name : {"ß", "SS", "a", "à", "İ", "i"}) {
    set(key, name, name);
  }
  // Six names must give six values. Were "ß" expanded to "SS", or the marks on "à" and "İ"
  // dropped, some of them would overwrite each other and the count would fall.
  EXPECT_EQ(values(key).size(), 6u);
}

TEST_F(RegistryTest, SubkeysEnumerateWithoutCaseAndValuesInCreationOrder) {
  const KeyHandle key = create("Order");
  for (const char* name : {"b", "_x", "A", "C"}) {
    create(name, key);
  }
  // Windows orders by the upper case: "_" (0x5F) comes after the letters.
  EXPECT_EQ(subkeys(key), (std::vector<std::string>{"A", "b", "C", "_x"}));
  set(key, "z", "1");
  set(key, "a", "2");
  set(key, "m", "3");
  set(key, "A", "4");
  // Writing "A" replaced the data of "a" and kept both its place and its spelling, so there are
  // three values and not four.
  EXPECT_EQ(values(key), (std::vector<std::string>{"z", "a", "m"}));
  ASSERT_EQ(registry_->deleteValue(key, "Z"), kOk);
  set(key, "z", "5");
  // Deleting gives up the place: "z" was first, and after being deleted and written again it comes
  // last.
  EXPECT_EQ(values(key), (std::vector<std::string>{"a", "m", "z"}));
}

TEST_F(RegistryTest, EnumerationReportsNamesThatDoNotFitTheBuffer) {
  const KeyHandle key = create("Long");
  create(std::string(254, 'a'), key);
  create(std::string(255, 'b'), key);
  set(key, std::string(300, 'v'), "x");
  std::string name;
  // The capacity counts the terminator, so 254 letters fit in 255, while the name of 255 letters
  // at index 1 needs 256. ERROR_MORE_DATA does not use up the index: asking again for index 1 with
  // more room gives the name.
  EXPECT_EQ(registry_->enumKey(key, 0, 255, name), kOk);
  EXPECT_EQ(name.size(), 254u);
  EXPECT_EQ(registry_->enumKey(key, 1, 255, name), oslayer::ERROR_MORE_DATA);
  EXPECT_EQ(registry_->enumKey(key, 1, 256, name), kOk);
  EXPECT_EQ(registry_->enumKey(key, 2, 256, name), oslayer::ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(registry_->enumValue(key, 0, 255, name), oslayer::ERROR_MORE_DATA);
  EXPECT_EQ(registry_->enumValue(key, 0, 2048, name), kOk);
  // Limits count UTF-16 units: 254 two-byte letters fit like 254 ASCII ones.
  const KeyHandle wide = create("Wide");
  std::string umlauts;
  for (int i = 0; i < 254; ++i) {
    umlauts += "ä";
  }
  create(umlauts, wide);
  // The 254 letters take 508 bytes in UTF-8, so a limit counted in bytes would refuse this name.
  EXPECT_EQ(registry_->enumKey(wide, 0, 255, name), kOk);
}

// Enumeration is by index: a change between two calls (through this connection or another one)
// makes the next index count in the key's new order, as on the platform; without a change each
// name comes once, in order.
TEST_F(RegistryTest, EnumerationIndexFollowsChangesMadeBetweenCalls) {
  Status status = kOk;
  const auto other = reg::openRegistry(oslayer::state::registryFile(), status);
  ASSERT_TRUE(other);
  const struct {
    const char* name;
    // Example "FirstDeleted": indexes 0 and 1 give v0 and v1, then v0 goes and the order becomes
    // v1, v2, v3, v4. Index 2 now gives v3, so v2 is never reported. "AddedBefore" shows the
    // opposite for subkeys: with "a" in front, k1 moves from index 1 to index 2 and is reported
    // twice.
    std::function<void(KeyHandle)> change;  // between index 1 and index 2
    std::vector<std::string> values;        // what indexes 0, 1, 2, ... give
    std::vector<std::string> subkeys;
  } cases[] = {
      {"NoChange",
       [](KeyHandle) {},
       {"v0", "v1", "v2", "v3", "v4"},
       {"k0", "k1", "k2", "k3", "k4"}},
      {"FirstDeleted",
       [&](KeyHandle key) {
         ASSERT_EQ(registry_->deleteValue(key, "v0"), kOk);
         ASSERT_EQ(registry_->deleteKey(key, "k0", 0), kOk);
       },
       {"v0", "v1", "v3", "v4"},
       {"k0", "k1", "k3", "k4"}},
      {"DeletedByAnotherConnection",
       [&](KeyHandle) {
         // Handles are valid only in the connection that opened them, so the key is opened again
         // through `other` and the handle passed in goes unused.
         KeyHandle seen = reg::kNullKey;
         ASSERT_EQ(other->openKey(reg::HKEY_LOCAL_MACHINE, "Enum", reg::KEY_ALL_ACCESS, seen), kOk);
         ASSERT_EQ(other->deleteValue(seen, "v1"), kOk);
         ASSERT_EQ(other->deleteKey(seen, "k1", 0), kOk);
         ASSERT_EQ(other->closeKey(seen), kOk);
       },
       {"v0", "v1", "v3", "v4"},
       {"k0", "k1", "k3", "k4"}},
      {"AddedBefore",
       [&](KeyHandle key) {
         ASSERT_EQ(registry_->deleteValue(key, "v0"), kOk);
         set(key, "v0", "again");  // now last in creation order
         create("a", key);         // now first in name order
       },
       {"v0", "v1", "v3", "v4", "v0"},
       {"k0", "k1", "k1", "k2", "k3", "k4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)registry_->deleteTree(reg::HKEY_LOCAL_MACHINE, "Enum");
    const KeyHandle key = create("Enum");
    for (int i = 0; i < 5; ++i) {
      set(key, "v" + std::to_string(i), "x");
      EXPECT_EQ(registry_->closeKey(create("k" + std::to_string(i), key)), kOk);
    }
    std::vector<std::string> values;
    std::vector<std::string> subkeys;
    bool more_values = true;
    bool more_subkeys = true;
    // Both enumerations run on one index so that the change falls between the same two calls for
    // each. They may end at different indexes: "AddedBefore" gives five values but six subkeys.
    for (std::uint32_t index = 0; more_values || more_subkeys; ++index) {
      if (index == 2) {
        c.change(key);
      }
      std::string name;
      // The flag is tested first and then assigned, so once an enumeration has ended it is not
      // asked again, even while the other one goes on.
      if (more_values && (more_values = registry_->enumValue(key, index, 256, name) == kOk)) {
        values.push_back(name);
      }
      if (more_subkeys && (more_subkeys = registry_->enumKey(key, index, 256, name) == kOk)) {
        subkeys.push_back(name);
      }
    }
    EXPECT_EQ(values, c.values);
    EXPECT_EQ(subkeys, c.subkeys);
    EXPECT_EQ(registry_->closeKey(key), kOk);
  }
}

TEST_F(RegistryTest, BadNamesAreRefused) {
  struct Case {
    const char* what;
    std::string key_path;
    std::string value_name;
  };
  // Strings with a zero inside are built with an explicit length, since a plain literal would end
  // at the zero. In "A\xC3\x28" the byte C3 announces a two-byte letter, but 28 cannot be its
  // second byte.
  const Case cases[] = {
      {"empty part", "A\\\\B", "v"},
      {"leading separator", "\\A", "v"},
      {"key name over 255", std::string(256, 'k'), "v"},
      {"zero in key name", std::string("A\0B", 3), "v"},
      {"ill-formed UTF-8 key", "A\xC3\x28", "v"},
      {"value name over 16383", "Ok", std::string(16384, 'v')},
      {"zero in value name", "Ok", std::string("v\0w", 3)},
      {"ill-formed UTF-8 value", "Ok", "\xFF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    KeyHandle key = reg::kNullKey;
    const Status created =
        registry_->createKey(reg::HKEY_LOCAL_MACHINE, c.key_path, 0, reg::KEY_ALL_ACCESS, key);
    // A bad path must be refused alike by create and by open, as a bad parameter and not as a
    // missing key. The remaining cases use the valid key "Ok", so there only the value name can be
    // the cause.
    if (c.key_path != "Ok") {
      EXPECT_EQ(created, oslayer::ERROR_INVALID_PARAMETER);
      EXPECT_EQ(open(c.key_path, reg::KEY_READ, key), oslayer::ERROR_INVALID_PARAMETER);
      continue;
    }
    ASSERT_EQ(created, kOk);
    EXPECT_EQ(registry_->setValue(key, c.value_name, reg::REG_SZ, "", reg::TextForm::Wide),
              oslayer::ERROR_INVALID_PARAMETER);
  }
  KeyHandle key = reg::kNullKey;
  // The only difference from an ordinary create is the option 1, so the refusal can come from
  // nothing else.
  EXPECT_EQ(registry_->createKey(reg::HKEY_LOCAL_MACHINE, "Volatile", 1, reg::KEY_ALL_ACCESS, key),
            oslayer::ERROR_INVALID_PARAMETER);
  // Several refused paths begin with the valid part "A". Finding no such key shows that the whole
  // path is checked before its first part is created.
  EXPECT_EQ(open("A", reg::KEY_READ, key), oslayer::ERROR_FILE_NOT_FOUND)
      << "nothing was created by the refused calls";
  create("Trailing\\");
  EXPECT_EQ(open("trailing", reg::KEY_READ, key), kOk) << "a trailing separator is allowed";
}

TEST_F(RegistryTest, StringDataCrossesInBothForms) {
  const KeyHandle key = create("Text");
  ASSERT_EQ(
      registry_->setValue(key, "sz", reg::REG_SZ, std::string("héllo\0", 7), reg::TextForm::Narrow),
      kOk);
  // The text is kept independent of the form it arrived in. "héllo" with its terminator is 7 bytes
  // in UTF-8, because "é" takes two, and 6 units or 12 bytes in UTF-16.
  EXPECT_EQ(get(key, "sz"), oslayer::text::toUtf16LeBytes(std::u16string(u"héllo\0", 6)));
  EXPECT_EQ(get(key, "sz", reg::TextForm::Narrow), std::string("héllo\0", 7));
  reg::ValueType type = 0;
  std::size_t size = 0;
  // This overload reports only type and size. The size is that of the requested form, so a caller
  // must ask in the form it will read in to get a buffer that fits.
  ASSERT_EQ(registry_->queryValue(key, "sz", reg::TextForm::Wide, type, size), kOk);
  EXPECT_EQ(type, reg::REG_SZ);
  EXPECT_EQ(size, 12u);
  ASSERT_EQ(registry_->queryValue(key, "sz", reg::TextForm::Narrow, type, size), kOk);
  EXPECT_EQ(size, 7u);

  set(key, "multi", oslayer::text::toUtf16LeBytes(std::u16string(u"a\0b\0\0", 5)),
      reg::REG_MULTI_SZ);
  // The zeros between and after the strings are part of the data and must survive the conversion:
  // five UTF-16 units come back as five bytes.
  EXPECT_EQ(get(key, "multi", reg::TextForm::Narrow), std::string("a\0b\0\0", 5));
  set(key, "binary", std::string("\x01\x00\xff", 3), reg::REG_BINARY);
  // The form applies to text types only. Converting these bytes would change them, as FF is not
  // valid in UTF-8.
  EXPECT_EQ(get(key, "binary", reg::TextForm::Narrow), std::string("\x01\x00\xff", 3));
  set(key, "empty", "", reg::REG_SZ);
  // No terminator is added to a string stored without data.
  EXPECT_EQ(get(key, "empty"), "");
}

TEST_F(RegistryTest, SmallBufferGetsMoreDataAndKeepsItsContent) {
  const KeyHandle key = create("Sizes");
  set(key, "v", "12345678");
  reg::ValueType type = 0;
  std::string data = "kept";
  // The value has 8 bytes. A capacity of 7 must fail without touching the caller's buffer, and 8
  // is exactly enough, as data has no hidden terminator to make room for.
  EXPECT_EQ(registry_->queryValue(key, "v", reg::TextForm::Wide, 7, type, data),
            oslayer::ERROR_MORE_DATA);
  EXPECT_EQ(data, "kept");
  EXPECT_EQ(registry_->queryValue(key, "v", reg::TextForm::Wide, 8, type, data), kOk);
  EXPECT_EQ(registry_->queryValue(key, "missing", reg::TextForm::Wide, 8, type, data),
            oslayer::ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, ReadOnlyKeyGrantsOnlyReading) {
  const KeyHandle key = create("Locked\\Child");
  set(key, "v", "1");
  KeyHandle admin = reg::kNullKey;
  // WRITE_DAC is the right that setKeyReadOnly() needs. This handle is opened before the key is
  // locked and is kept, because it is used below to unlock the key again.
  ASSERT_EQ(open("Locked", reg::KEY_READ | reg::WRITE_DAC, admin), kOk);
  ASSERT_EQ(registry_->setKeyReadOnly(admin, true), kOk);

  KeyHandle handle = reg::kNullKey;
  EXPECT_EQ(open("Locked", reg::KEY_READ, handle), kOk);
  EXPECT_EQ(registry_->setValue(handle, "w", reg::REG_SZ, "", reg::TextForm::Wide),
            oslayer::ERROR_ACCESS_DENIED)
      << "a handle opened for reading cannot write";
  // Asking for one right too many fails the whole open; the handle is not quietly reduced to
  // reading.
  EXPECT_EQ(open("Locked", reg::KEY_READ | reg::KEY_CREATE_SUB_KEY | reg::KEY_SET_VALUE, handle),
            oslayer::ERROR_ACCESS_DENIED);
  // Creating a key that exists opens it, so this call must pass the same check as an open with
  // KEY_ALL_ACCESS. The next one asks for a new key, which the read-only parent has to refuse.
  EXPECT_EQ(registry_->createKey(reg::HKEY_LOCAL_MACHINE, "Locked", 0, reg::KEY_ALL_ACCESS, handle),
            oslayer::ERROR_ACCESS_DENIED);
  EXPECT_EQ(
      registry_->createKey(reg::HKEY_LOCAL_MACHINE, "Locked\\New", 0, reg::KEY_ALL_ACCESS, handle),
      oslayer::ERROR_ACCESS_DENIED);
  EXPECT_EQ(registry_->deleteTree(reg::HKEY_LOCAL_MACHINE, "Locked"), oslayer::ERROR_ACCESS_DENIED);
  EXPECT_EQ(get(key, "v"), "1") << "the refused tree delete deleted nothing";
  // A key below a read-only one keeps its own rights.
  EXPECT_EQ(open("Locked\\Child", reg::KEY_ALL_ACCESS, handle), kOk);
  // The child must go first. A key with subkeys is refused with ERROR_ACCESS_DENIED too, so only
  // with "Locked" empty does the next check show that the read-only state is the cause.
  EXPECT_EQ(registry_->deleteKey(reg::HKEY_LOCAL_MACHINE, "Locked\\Child", 0), kOk);
  EXPECT_EQ(registry_->deleteKey(reg::HKEY_LOCAL_MACHINE, "Locked", 0),
            oslayer::ERROR_ACCESS_DENIED);

  bool read_only = false;
  ASSERT_EQ(registry_->isKeyReadOnly(admin, read_only), kOk);
  EXPECT_TRUE(read_only);
  ASSERT_EQ(registry_->setKeyReadOnly(admin, false), kOk);
  EXPECT_EQ(open("Locked", reg::KEY_ALL_ACCESS, handle), kOk);
  EXPECT_EQ(registry_->setKeyReadOnly(handle, true), kOk) << "KEY_ALL_ACCESS has WRITE_DAC";
  ASSERT_EQ(open("Locked", reg::KEY_READ, handle), kOk);
  // The key's state is not what refuses this: the handle was opened with KEY_READ, which does not
  // include WRITE_DAC.
  EXPECT_EQ(registry_->setKeyReadOnly(handle, false), oslayer::ERROR_ACCESS_DENIED);
}

TEST_F(RegistryTest, DeleteKeyTakesOnlyKeysWithoutSubkeys) {
  const KeyHandle parent = create("Del\\Inner");
  set(parent, "v", "1");
  EXPECT_EQ(registry_->deleteKey(reg::HKEY_LOCAL_MACHINE, "Del", 0), oslayer::ERROR_ACCESS_DENIED);
  EXPECT_EQ(registry_->deleteKey(reg::HKEY_LOCAL_MACHINE, "del\\INNER", 0), kOk);
  EXPECT_EQ(registry_->deleteKey(reg::HKEY_LOCAL_MACHINE, "Del\\Inner", 0),
            oslayer::ERROR_FILE_NOT_FOUND);
  reg::ValueType type = 0;
  std::size_t size = 0;
  // A handle outlives its key but no longer reaches anything, and the status tells this apart from
  // a handle that was closed.
  EXPECT_EQ(registry_->queryValue(parent, "v", reg::TextForm::Wide, type, size),
            oslayer::ERROR_KEY_DELETED);
  // A key made again under the same name is a new key without the old values.
  const KeyHandle again = create("Del\\Inner");
  EXPECT_TRUE(values(again).empty());
  // The old handle stays with the deleted key. It must not come back to life on a new key that
  // merely has the same path.
  EXPECT_EQ(registry_->queryValue(parent, "v", reg::TextForm::Wide, type, size),
            oslayer::ERROR_KEY_DELETED);
}

TEST_F(RegistryTest, DeleteTreeTakesEverythingBelow) {
  set(create("Tree\\A\\B\\C"), "v", "1");
  set(create("Tree\\A\\D"), "v", "2");
  // A neighbour whose name begins with "Tree" but which is not below it. It must survive, so the
  // delete has to go by parent and child and not by the start of the name.
  const KeyHandle kept = create("Treetop");
  EXPECT_EQ(registry_->deleteTree(reg::HKEY_LOCAL_MACHINE, "tree\\a"), kOk);
  KeyHandle key = reg::kNullKey;
  EXPECT_EQ(open("Tree\\A", reg::KEY_READ, key), oslayer::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(open("Tree", reg::KEY_READ, key), kOk);
  EXPECT_TRUE(subkeys(key).empty());
  EXPECT_EQ(registry_->deleteTree(reg::HKEY_LOCAL_MACHINE, "Tree\\A"),
            oslayer::ERROR_FILE_NOT_FOUND);
  std::string path;
  EXPECT_EQ(registry_->queryKeyPath(kept, path), kOk);
}

TEST_F(RegistryTest, HandlesAreCheckedOnEveryUse) {
  const KeyHandle key = create("Handles");
  EXPECT_EQ(registry_->closeKey(key), kOk);
  // A handle is good for one close. The second close must be noticed, as must use of the handle
  // afterwards.
  EXPECT_EQ(registry_->closeKey(key), oslayer::ERROR_INVALID_HANDLE);
  std::string name;
  EXPECT_EQ(registry_->enumKey(key, 0, 256, name), oslayer::ERROR_INVALID_HANDLE);
  EXPECT_EQ(registry_->closeKey(reg::HKEY_LOCAL_MACHINE), kOk);
  EXPECT_EQ(registry_->enumKey(reg::HKEY_LOCAL_MACHINE, 0, 256, name), kOk)
      << "closing a predefined root does nothing";
  KeyHandle reader = reg::kNullKey;
  ASSERT_EQ(open("Handles", reg::KEY_QUERY_VALUE, reader), kOk);
  EXPECT_EQ(registry_->enumKey(reader, 0, 256, name), oslayer::ERROR_ACCESS_DENIED)
      << "enumerating subkeys needs KEY_ENUMERATE_SUB_KEYS";
  KeyHandle child = reg::kNullKey;
  // The rights of the parent handle decide. Asking for KEY_ALL_ACCESS on the child does not make
  // up for a parent opened only to query values.
  EXPECT_EQ(registry_->createKey(reader, "Child", 0, reg::KEY_ALL_ACCESS, child),
            oslayer::ERROR_ACCESS_DENIED);
}

TEST_F(RegistryTest, TransactionsAreAllOrNothing) {
  const KeyHandle key = create("Tx");
  // The status returned by the callback settles the outcome: anything but success undoes its
  // writes, and transact() hands the same status to its caller.
  EXPECT_EQ(registry_->transact([&] {
    set(key, "a", "1");
    set(key, "b", "2");
    return oslayer::ERROR_INVALID_PARAMETER;
  }),
            oslayer::ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(values(key).empty());

  // Transactions nest. "inner" is undone with its own level, while "a", written before it, and
  // "b", written after it, are committed because the outer callback returns kOk.
  EXPECT_EQ(registry_->transact([&] {
    set(key, "a", "1");
    // A failing call undoes only itself; a failing inner transaction only its own part.
    EXPECT_EQ(registry_->deleteValue(key, "missing"), oslayer::ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(registry_->transact([&] {
      set(key, "inner", "x");
      return oslayer::ERROR_ACCESS_DENIED;
    }),
              oslayer::ERROR_ACCESS_DENIED);
    set(key, "b", "2");
    return kOk;
  }),
            kOk);
  EXPECT_EQ(values(key), (std::vector<std::string>{"a", "b"}));

  // The return type is spelled out because the body has no return statement and would otherwise be
  // deduced as void. The exception must undo "c" and still reach the caller.
  EXPECT_THROW(registry_->transact([&]() -> Status {
    set(key, "c", "3");
    throw std::runtime_error("caller's failure");
  }),
               std::runtime_error);
  EXPECT_EQ(values(key).size(), 2u);
  set(key, "d", "4");  // the store is usable after an exception
}

TEST_F(RegistryTest, ChangeCountGrowsWithEveryChange) {
  const KeyHandle key = create("Watched");
  std::uint64_t before = 0;
  ASSERT_EQ(registry_->queryChangeCount(key, before), kOk);
  // Each step must raise the count by itself. Adding or deleting a subkey counts as a change of
  // the parent, and so does setting the read-only state to the value it already has.
  const std::function<void()> changes[] = {
      [&] { set(key, "v", "1"); },
      [&] { ASSERT_EQ(registry_->deleteValue(key, "v"), kOk); },
      [&] { create("Sub", key); },
      [&] { ASSERT_EQ(registry_->deleteKey(key, "Sub", 0), kOk); },
      [&] { ASSERT_EQ(registry_->setKeyReadOnly(key, false), kOk); },
  };
  for (const auto& change : changes) {
    change();
    std::uint64_t after = 0;
    ASSERT_EQ(registry_->queryChangeCount(key, after), kOk);
    EXPECT_GT(after, before);
    before = after;
  }
}

TEST_F(RegistryTest, ASecondConnectionSeesEveryCommit) {
  Status status = kOk;
  const auto other = reg::openRegistry(oslayer::state::registryFile(), status);
  ASSERT_TRUE(other);
  const KeyHandle key = create("Shared");
  set(key, "v", "1");
  KeyHandle seen = reg::kNullKey;
  ASSERT_EQ(other->openKey(reg::HKEY_LOCAL_MACHINE, "shared", reg::KEY_READ, seen), kOk);
  reg::ValueType type = 0;
  std::string data;
  EXPECT_EQ(other->queryValue(seen, "V", reg::TextForm::Wide, 16, type, data), kOk);
  EXPECT_EQ(data, "1");
  // registry_ has a handle of its own open here, so a handle number from `other` must not match
  // one of this connection, or the close would hit the wrong key.
  EXPECT_EQ(registry_->closeKey(seen), oslayer::ERROR_INVALID_HANDLE)
      << "handles belong to the connection that opened them";
}

// Polls `condition` under a generous deadline.
bool eventually(const std::function<bool()>& condition) {
  // The steady clock is not moved by changes of the system time. The condition is tested before
  // the deadline, so one that already holds returns at once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The scheduler state of one thread of this process ('S' while it sleeps in a wait).
char threadState(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The state letter follows the thread name, which stands in parentheses and may itself hold
  // spaces or parentheses. Searching for the last ")" skips it whatever it contains. If the file
  // could not be read the text is empty and the result is '?'.
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

// While another connection (another process, to this one) holds the write lock, a write of this
// connection waits for it; reads from this process's other threads meanwhile go on at once, and
// the waiting write succeeds once the lock is free.
TEST_F(RegistryTest, WriteWaitingForAnotherWriterDoesNotHoldUpReads) {
  Status status = kOk;
  const auto other = reg::openRegistry(oslayer::state::registryFile(), status);
  ASSERT_TRUE(other);
  const KeyHandle key = create("Busy");
  set(key, "a", "1");

  std::mutex mutex;
  std::condition_variable released_condition;
  bool released = false;
  std::atomic<bool> holding{false};
  std::thread holder([&] {
    EXPECT_EQ(other->transact([&] {
      KeyHandle seen = reg::kNullKey;
      EXPECT_EQ(other->openKey(reg::HKEY_LOCAL_MACHINE, "Busy", reg::KEY_ALL_ACCESS, seen), kOk);
      EXPECT_EQ(other->setValue(seen, "held", reg::REG_BINARY, "x", reg::TextForm::Wide), kOk);
      // Set only after a write inside the transaction, so whoever sees it true knows that the
      // write lock is taken.
      holding = true;
      std::unique_lock lock(mutex);
      // The predicate covers spurious wakeups and also a release that came before the wait began.
      released_condition.wait(lock, [&] { return released; });
      return other->closeKey(seen);
    }),
              kOk);
  });
  const auto release = [&] {
    {
      // The flag is changed under the mutex so that the change cannot slip in between the holder's
      // test of the predicate and its going to sleep, where the notification would be lost.
      std::lock_guard lock(mutex);
      released = true;
    }
    released_condition.notify_all();
  };
  ASSERT_TRUE(eventually([&] { return holding.load(); }));

  std::atomic<pid_t> writer_tid{0};
  std::atomic<bool> written{false};
  // Not atomic: it is read only after the writer has been joined. It starts as a failure so that a
  // write that never ran cannot look like a success.
  Status write_status = oslayer::ERROR_GEN_FAILURE;
  std::thread writer([&] {
    // The kernel's thread id is needed because the directories under /proc/self/task are named by
    // it; std::thread::id does not give it.
    writer_tid = static_cast<pid_t>(::syscall(SYS_gettid));
    write_status = registry_->setValue(key, "w", reg::REG_BINARY, "2", reg::TextForm::Wide);
    written = true;
  });
  const bool waiting =
      eventually([&] { return writer_tid != 0 && threadState(writer_tid) == 'S'; });
  EXPECT_TRUE(waiting);

  reg::ValueType type = 0;
  std::string data;
  EXPECT_EQ(registry_->queryValue(key, "a", reg::TextForm::Wide, 16, type, data), kOk);
  EXPECT_EQ(data, "1");
  // Together with the sleeping state seen above, this shows that the read finished while the write
  // was still pending. It has to be checked before release(), after which the write may complete
  // at any time.
  EXPECT_FALSE(written.load()) << "the read came only after the write";

  release();
  holder.join();
  writer.join();
  EXPECT_EQ(write_status, kOk);
  EXPECT_EQ(get(key, "w"), "2");
  EXPECT_EQ(get(key, "held"), "x");
}

TEST(ProcessRegistry, FollowsTheStateRoot) {
  // Declared outside the block so that the first registry is still alive when it is compared with
  // the second. Otherwise the second could be allocated at the same address and look the same.
  std::shared_ptr<reg::Registry> first;
  {
    vexlo_test::TempStateRoot state;
    first = reg::processRegistry();
    ASSERT_TRUE(first);
    EXPECT_EQ(reg::processRegistry(), first) << "opened once, then kept";
    KeyHandle key = reg::kNullKey;
    ASSERT_EQ(first->createKey(reg::HKEY_CURRENT_USER, "Mine", 0, reg::KEY_ALL_ACCESS, key), kOk);
    // The free function takes no registry and finds the connection of the process by itself.
    EXPECT_EQ(reg::closeKey(key), kOk);
  }
  vexlo_test::TempStateRoot state;
  const auto second = reg::processRegistry();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  KeyHandle key = reg::kNullKey;
  // The key made under the first root must not show up here, which proves that a new store was
  // opened and not just a new object on the old one.
  EXPECT_EQ(second->openKey(reg::HKEY_CURRENT_USER, "Mine", reg::KEY_READ, key),
            oslayer::ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, ThreadsWritingAtOnceLoseNothing) {
  constexpr int kThreads = 4;
  constexpr int kValues = 100;
  const KeyHandle key = create("Threads");
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kValues; ++i) {
        const std::string name = "t" + std::to_string(t) + "_" + std::to_string(i);
        // One write in ten goes through transact(), so transactions and plain writes of different
        // threads overlap on the same connection.
        if (i % 10 == 0) {
          // Transactions of one thread do not take in another thread's calls.
          EXPECT_EQ(registry_->transact([&] {
            return registry_->setValue(key, name, reg::REG_SZ, name, reg::TextForm::Narrow);
          }),
                    kOk);
        } else {
          EXPECT_EQ(registry_->setValue(key, name, reg::REG_SZ, name, reg::TextForm::Narrow), kOk);
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  // Names are unique across threads, so 4 times 100 writes must leave 400 values; a smaller count
  // means a lost write.
  EXPECT_EQ(values(key).size(), static_cast<std::size_t>(kThreads * kValues));
  EXPECT_EQ(get(key, "t3_99", reg::TextForm::Narrow), "t3_99");
}

}  // namespace
