/*
 * Checks the registry wrapper against a store that starts empty for each fixture test: root names
 * and text conversion, opening and creating keys, typed reads in narrow and wide form, listing,
 * and deletion of values and whole trees. The fixture keeps one open key and a wrapper for the
 * same path. Tests write through the wrapper, or straight into the process store for types it does
 * not write, and read back through the wrapper. A handle that a test opens is closed by that test,
 * while the fixture closes its own in TearDown.
 */
#include "vexlo/platform/win_registry.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "oslayer/common/utf.h"
#include "support/temp_state_root.h"

namespace {

namespace reg = oslayer::registry;
using Vexlo::WinRegistry;
using KeyHandle = WinRegistry::KeyHandle;

// A wrapper over HKEY_LOCAL_MACHINE\SOFTWARE\Test in a fresh store, with its key open.
class WinRegistryTest : public testing::Test {
protected:
  // Passing true creates the key, which a fresh store does not have yet. A failed assertion here
  // keeps the test body from running with a null handle.
  void SetUp() override {
    key_ = registry_.openKey(true);
    ASSERT_NE(key_, reg::kNullKey);
  }
  void TearDown() override { reg::closeKey(key_); }

  // Stores a value as it is, for types the wrapper does not write.
  void store(const std::string& name, reg::ValueType type, const std::string& data) {
    // The data goes in as raw bytes, so text must already be UTF-16LE and carry whatever
    // terminator the case needs.
    ASSERT_EQ(reg::processRegistry()->setValue(key_, name, type, data, reg::TextForm::Wide),
              oslayer::ERROR_SUCCESS);
  }
  // Takes the full path below HKEY_LOCAL_MACHINE, not one relative to the fixture's key. WRITE_DAC
  // is requested because changing a key's access rules needs that right on Windows; plain read
  // access is not enough.
  void markReadOnly(const std::string& path) {
    KeyHandle key = reg::kNullKey;
    auto store = reg::processRegistry();
    ASSERT_EQ(store->openKey(reg::HKEY_LOCAL_MACHINE, path, reg::KEY_READ | reg::WRITE_DAC, key),
              oslayer::ERROR_SUCCESS);
    ASSERT_EQ(store->setKeyReadOnly(key, true), oslayer::ERROR_SUCCESS);
    store->closeKey(key);
  }

  // Declared first so that the state root is in place before the wrapper is built and goes away
  // after it.
  vexlo_test::TempStateRoot state_;
  WinRegistry registry_{reg::HKEY_LOCAL_MACHINE, "SOFTWARE\\Test"};
  // Stays null if SetUp fails, and TearDown still hands it to closeKey then.
  KeyHandle key_ = reg::kNullKey;
};

// The five roots convert in both directions; anything else falls back to HKEY_LOCAL_MACHINE
// instead of reporting an error.
TEST(WinRegistryNames, RootNamesMapBothWays) {
  struct NameCase {
    KeyHandle root;
    const char* name;
  };
  const NameCase names[] = {
      {reg::HKEY_CLASSES_ROOT, "HKEY_CLASSES_ROOT"},
      {reg::HKEY_CURRENT_USER, "HKEY_CURRENT_USER"},
      {reg::HKEY_LOCAL_MACHINE, "HKEY_LOCAL_MACHINE"},
      {reg::HKEY_USERS, "HKEY_USERS"},
      {reg::HKEY_CURRENT_CONFIG, "HKEY_CURRENT_CONFIG"},
  };
  for (const auto& c : names) {
    EXPECT_EQ(WinRegistry::rootKeyName(c.root), c.name);
    EXPECT_EQ(WinRegistry::rootKeyFromName(c.name), c.root);
  }
  // Even a predefined root outside the five gets the fallback name, so turning such a handle into
  // a name and back yields a different root.
  EXPECT_EQ(WinRegistry::rootKeyName(reg::HKEY_PERFORMANCE_DATA), "HKEY_LOCAL_MACHINE");
  EXPECT_EQ(WinRegistry::rootKeyName(KeyHandle{0x1234}), "HKEY_LOCAL_MACHINE");
  // Matching is exact: other case, short forms, a trailing backslash, a leading space and the
  // empty name all miss. "HKLM" reaches the right root only through the fallback.
  for (const char* other : {"hkey_users", "HKU", "HKLM", "HKEY_USERS\\", " HKEY_USERS", ""}) {
    EXPECT_EQ(WinRegistry::rootKeyFromName(other), reg::HKEY_LOCAL_MACHINE) << other;
  }
}

TEST(WinRegistryNames, ConvertsBetweenNarrowAndWide) {
  EXPECT_EQ(WinRegistry::toWide(""), u"");
  EXPECT_EQ(WinRegistry::toNarrow(u""), "");
  // U+1F600 takes four bytes in UTF-8 and a surrogate pair in UTF-16, so the conversion is also
  // checked beyond single-unit characters.
  EXPECT_EQ(WinRegistry::toWide("Grüße \xF0\x9F\x98\x80"), u"Grüße \U0001F600");
  EXPECT_EQ(WinRegistry::toNarrow(u"Grüße \U0001F600"), "Grüße \xF0\x9F\x98\x80");
  const WinRegistry registry(reg::HKEY_USERS, "A\\B");
  EXPECT_EQ(registry.getRootKey(), reg::HKEY_USERS);
  EXPECT_EQ(registry.getPath(), "A\\B");
}

// An empty subkey name stands for the wrapper's own key. Creating "Child\Grandchild" under a
// missing key also creates the levels above it, which is why hasSubKey("") turns true afterwards.
TEST_F(WinRegistryTest, OpensAndCreatesKeys) {
  const WinRegistry missing(reg::HKEY_LOCAL_MACHINE, "SOFTWARE\\Missing");
  EXPECT_EQ(missing.openKey(false), reg::kNullKey);
  EXPECT_FALSE(missing.hasSubKey(""));
  EXPECT_TRUE(missing.createKey("Child\\Grandchild"));
  EXPECT_TRUE(missing.hasSubKey(""));
  EXPECT_TRUE(missing.hasSubKey("child\\GRANDCHILD"));
  EXPECT_TRUE(registry_.createKey("")) << "an existing key";
  const WinRegistry fresh(reg::HKEY_CURRENT_USER, "Fresh\\Path");
  EXPECT_TRUE(fresh.createKey(""));
  EXPECT_TRUE(fresh.hasSubKey(""));

  WinRegistry::Status status = 0;
  // The null handle says only that opening failed; the reason arrives through the status argument,
  // in the narrow and the wide call alike.
  EXPECT_EQ(registry_.openSubKey(key_, "Nope", status), reg::kNullKey);
  EXPECT_EQ(status, oslayer::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(registry_.openExisting(key_, u"Nope", status), reg::kNullKey);
  EXPECT_EQ(status, oslayer::ERROR_FILE_NOT_FOUND);
  // Ü and ï have upper and lower forms outside ASCII, so finding the key again under other case
  // needs more than ASCII case folding.
  const KeyHandle made = registry_.createOrOpen(key_, u"Wide Ünïcode");
  ASSERT_NE(made, reg::kNullKey);
  reg::closeKey(made);
  const KeyHandle opened = registry_.openExisting(key_, u"wide ÜNÏCODE", status);
  EXPECT_EQ(status, oslayer::ERROR_SUCCESS);
  ASSERT_NE(opened, reg::kNullKey);
  reg::closeKey(opened);
  std::vector<std::string> names;
  EXPECT_TRUE(registry_.getSubKeyNames(key_, names));
  EXPECT_EQ(names, std::vector<std::string>{"Wide Ünïcode"}) << "the case as created";
}

// Presence is judged by whether the key opens with the rights the wrapper asks for, so an existing
// key that grants only reading looks missing. The status from openSubKey still tells the two
// apart: ERROR_ACCESS_DENIED here, ERROR_FILE_NOT_FOUND for a key that is not there.
TEST_F(WinRegistryTest, KeyThatMayOnlyBeReadCountsAsAbsent) {
  ASSERT_TRUE(registry_.createKey("Locked"));
  markReadOnly("SOFTWARE\\Test\\Locked");
  const WinRegistry locked(reg::HKEY_LOCAL_MACHINE, "SOFTWARE\\Test\\Locked");
  EXPECT_FALSE(locked.hasSubKey(""));
  EXPECT_EQ(locked.openKey(false), reg::kNullKey);
  EXPECT_EQ(locked.openKey(true), reg::kNullKey) << "creating it asks for all rights";
  EXPECT_FALSE(registry_.hasSubKey("Locked"));
  WinRegistry::Status status = 0;
  EXPECT_EQ(registry_.openSubKey(key_, "Locked", status), reg::kNullKey);
  EXPECT_EQ(status, oslayer::ERROR_ACCESS_DENIED);
}

TEST_F(WinRegistryTest, ReadsStringsInBothForms) {
  // A text holding a zero would read back cut: refused, nothing stored.
  EXPECT_FALSE(registry_.setStringValue(key_, "sz", std::string("héllo\0ignored", 13)));
  EXPECT_FALSE(registry_.hasValue(key_, "sz"));
  ASSERT_TRUE(registry_.setStringValue(key_, "sz", "héllo"));
  // Twelve characters of %SystemRoot%, two of \x and the terminating zero make the 15 units;
  // without the explicit length the zero would be lost.
  store("expand", reg::REG_EXPAND_SZ,
        oslayer::text::toUtf16LeBytes(std::u16string(u"%SystemRoot%\\x\0", 15)));
  store("multi", reg::REG_MULTI_SZ, oslayer::text::toUtf16LeBytes(std::u16string(u"a\0b\0\0", 5)));
  store("empty", reg::REG_SZ, "");
  store("bytes", reg::REG_BINARY, "abc");

  std::string narrow;
  std::u16string wide;
  EXPECT_TRUE(registry_.getStringValue(key_, "SZ", narrow));
  EXPECT_EQ(narrow, "héllo");
  EXPECT_TRUE(registry_.getStringValue(key_, u"sz", wide));
  EXPECT_EQ(wide, u"héllo");
  // The raw read keeps the terminator. In UTF-8 é takes two bytes, so the narrow result has 6 + 1
  // = 7 bytes, while the wide one has 5 + 1 = 6 units.
  EXPECT_TRUE(registry_.getRawValue(key_, "sz", narrow));
  EXPECT_EQ(narrow, std::string("héllo\0", 7));
  EXPECT_TRUE(registry_.getRawValue(key_, u"sz", wide));
  EXPECT_EQ(wide, std::u16string(u"héllo\0", 6));

  // Filled beforehand to show that a failed read clears the output, so a caller cannot mistake an
  // old text for the value.
  narrow = "stale";
  EXPECT_FALSE(registry_.getStringValue(key_, "expand", narrow)) << "narrow reads REG_SZ only";
  EXPECT_EQ(narrow, "");
  EXPECT_TRUE(registry_.getStringValue(key_, u"expand", wide));
  EXPECT_EQ(wide, u"%SystemRoot%\\x") << "not expanded";
  EXPECT_FALSE(registry_.getStringValue(key_, "multi", narrow));
  // The wide reader takes REG_MULTI_SZ too and drops just one closing zero: the five stored units
  // a, 0, b, 0, 0 come back as four, with the separators left for the caller to split on.
  EXPECT_TRUE(registry_.getStringValue(key_, u"multi", wide));
  EXPECT_EQ(wide, std::u16string(u"a\0b\0", 4));
  EXPECT_TRUE(registry_.getValueAsString(key_, u"multi", wide));
  EXPECT_EQ(wide, std::u16string(u"a\0b\0", 4));

  // A REG_SZ without any bytes, not even a terminator, is a successful read of an empty text,
  // unlike the missing value further down.
  EXPECT_TRUE(registry_.getStringValue(key_, "empty", narrow));
  EXPECT_EQ(narrow, "");
  EXPECT_TRUE(registry_.getStringValue(key_, u"empty", wide));
  EXPECT_EQ(wide, u"");
  wide = u"stale";
  EXPECT_FALSE(registry_.getStringValue(key_, u"bytes", wide));
  EXPECT_EQ(wide, u"");
  EXPECT_FALSE(registry_.getStringValue(key_, "missing", narrow));
  EXPECT_FALSE(registry_.getStringValue(key_, u"missing", wide));
}

TEST_F(WinRegistryTest, StringsOverOneMebibyteAreNotReadAsText) {
  // Leaves room for exactly one zero unit: "fits" fills kMaxStringBytes to the last byte and
  // "over" is two bytes longer.
  const std::u16string just_fits(WinRegistry::kMaxStringBytes / 2 - 1, u'a');
  store("fits", reg::REG_SZ, oslayer::text::toUtf16LeBytes(just_fits) + std::string(2, '\0'));
  store("over", reg::REG_SZ, oslayer::text::toUtf16LeBytes(just_fits) + std::string(4, '\0'));
  std::u16string wide;
  EXPECT_TRUE(registry_.getStringValue(key_, u"fits", wide));
  EXPECT_EQ(wide.size(), just_fits.size());
  EXPECT_FALSE(registry_.getStringValue(key_, u"over", wide));
  EXPECT_TRUE(registry_.getValueAsString(key_, u"over", wide)) << "falls back to the raw data";
  // The raw path strips no terminator, so both zero units count, whereas getStringValue dropped
  // the one in "fits".
  EXPECT_EQ(wide.size(), just_fits.size() + 2);
}

TEST_F(WinRegistryTest, NumbersAndOtherDataReadAsText) {
  struct Case {
    const char* name;
    reg::ValueType type;
    std::string data;
    std::u16string text;
  };
  // Numbers are little-endian, so 2a 00 00 00 gives 42. A number type whose data has the wrong
  // size is read as UTF-16 text instead: the three bytes 41 00 42 give "A" with the odd last byte
  // dropped, and the ten bytes of "long qword" give five characters.
  const Case cases[] = {
      {"dword max", reg::REG_DWORD, "\xff\xff\xff\xff", u"4294967295"},
      {"dword", reg::REG_DWORD, std::string("\x2a\0\0\0", 4), u"42"},
      {"qword max", reg::REG_QWORD, std::string(8, '\xff'), u"18446744073709551615"},
      {"three bytes", reg::REG_BINARY, std::string("\x41\x00\x42", 3), u"A"},
      {"short dword", reg::REG_DWORD, std::string("\x41\x00\x42", 3), u"A"},
      {"long qword", reg::REG_QWORD, std::string("a\0b\0c\0d\0e\0", 10), u"abcde"},
      {"nothing", reg::REG_NONE, "", u""},
      {"other type", 0x12345, std::string("h\0i\0", 4), u"hi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store(c.name, c.type, c.data);
    std::u16string text = u"stale";
    // Succeeds for whatever type is stored, REG_NONE without data included; only a missing value
    // makes it fail.
    EXPECT_TRUE(registry_.getValueAsString(key_, WinRegistry::toWide(c.name), text));
    EXPECT_EQ(text, c.text);
  }
  std::u16string text = u"stale";
  EXPECT_FALSE(registry_.getValueAsString(key_, u"missing", text));
  EXPECT_EQ(text, u"");

  std::uint32_t number = 0;
  EXPECT_FALSE(registry_.getDwordValue(key_, "short dword", number)) << "must be 4 bytes";
  EXPECT_FALSE(registry_.getDwordValue(key_, "qword max", number)) << "must be a REG_DWORD";
  ASSERT_TRUE(registry_.setDwordValue(key_, "set", 7));
  // The largest 32-bit value shows that the number is kept unsigned.
  ASSERT_TRUE(registry_.writeDword(key_, u"written", 4294967295u));
  EXPECT_TRUE(registry_.getDwordValue(key_, "SET", number));
  EXPECT_EQ(number, 7u);
  EXPECT_TRUE(registry_.getDwordValue(key_, u"Written", number));
  EXPECT_EQ(number, 4294967295u);
  // The qword reader delivers its number as text and, unlike getValueAsString, refuses data that
  // is not eight bytes long.
  EXPECT_FALSE(registry_.getQwordValue(key_, u"long qword", text));
}

// A key name of 254 characters is still listed, while one of 255 ends the listing with an error.
// "c" comes after it and is therefore not listed, although it is short.
TEST_F(WinRegistryTest, EnumerationStopsAtNamesTooLongForItsBuffer) {
  ASSERT_TRUE(registry_.createKey(std::string(254, 'a')));
  ASSERT_TRUE(registry_.createKey(std::string(255, 'b')));
  ASSERT_TRUE(registry_.createKey(std::string("c")));
  // The old entry shows that the list is emptied before it is filled: afterwards its one name has
  // 254 characters.
  std::vector<std::u16string> wide_names = {u"stale"};
  EXPECT_FALSE(registry_.getSubKeyNames(key_, wide_names));
  ASSERT_EQ(wide_names.size(), 1u) << "the names before the error are kept";
  EXPECT_EQ(wide_names[0].size(), 254u);
  std::vector<std::string> names;
  EXPECT_FALSE(registry_.getSubKeyNames(key_, names));

  const KeyHandle values = registry_.createSubKey(key_, "Values");
  ASSERT_NE(values, reg::kNullKey);
  ASSERT_TRUE(registry_.setDwordValue(values, "short", 1));
  // With 300 characters the name lies between the two limits, so the same key lists fully in the
  // narrow form and only in part in the wide one.
  ASSERT_TRUE(registry_.setDwordValue(values, std::string(300, 'v'), 1));
  EXPECT_TRUE(registry_.getValueNames(values, names)) << "2048 characters narrow";
  EXPECT_EQ(names.size(), 2u);
  EXPECT_FALSE(registry_.getValueNames(values, wide_names)) << "255 characters wide";
  EXPECT_EQ(wide_names, std::vector<std::u16string>{u"short"});
  reg::closeKey(values);
}

TEST_F(WinRegistryTest, WritesAndDeletesValues) {
  EXPECT_FALSE(registry_.hasValue(key_, "v"));
  ASSERT_TRUE(registry_.setStringValue(key_, "v", "1"));
  EXPECT_TRUE(registry_.hasValue(key_, "V"));
  EXPECT_TRUE(registry_.deleteValue(key_, "v"));
  EXPECT_FALSE(registry_.hasValue(key_, "v"));
  // Deleting a value that is not there fails, whereas deleteKey reports success for a missing key.
  EXPECT_FALSE(registry_.deleteValue(key_, "v"));
  EXPECT_FALSE(registry_.setStringValue(reg::kNullKey, "v", "1"));
}

TEST_F(WinRegistryTest, DeleteKeyRemovesEverythingBelow) {
  ASSERT_TRUE(registry_.createKey("Tree\\A\\B\\C"));
  ASSERT_TRUE(registry_.createKey("Tree\\A\\D"));
  ASSERT_TRUE(registry_.createKey("Tree\\E"));
  const WinRegistry tree(reg::HKEY_LOCAL_MACHINE, "SOFTWARE\\Test\\Tree");
  // Puts a value on the tree's top key, so that the deletion has to deal with a key holding both
  // values and subkeys.
  const KeyHandle deep = tree.openKey(false);
  ASSERT_TRUE(tree.setStringValue(deep, "v", "1"));
  reg::closeKey(deep);

  EXPECT_TRUE(registry_.deleteKey("Tree"));
  EXPECT_FALSE(registry_.hasSubKey("Tree"));
  EXPECT_TRUE(registry_.hasSubKey(""));
  EXPECT_TRUE(registry_.deleteKey("Tree")) << "a missing key counts as deleted";
  // The fixture still holds key_ open on this very key; the deletion succeeds all the same, and
  // TearDown closes the handle later.
  EXPECT_TRUE(registry_.deleteKey("")) << "the wrapper's own key";
  EXPECT_FALSE(registry_.hasSubKey(""));
}

// The locked child cannot be removed, so its parent has to stay as well. What becomes of "Open" is
// left unchecked: a failed tree deletion gives no promise about the siblings.
TEST_F(WinRegistryTest, TreeDeleteStopsAtAKeyItMayNotDelete) {
  ASSERT_TRUE(registry_.createKey("Tree\\Locked"));
  ASSERT_TRUE(registry_.createKey("Tree\\Open"));
  markReadOnly("SOFTWARE\\Test\\Tree\\Locked");
  EXPECT_FALSE(registry_.deleteKey("Tree"));
  EXPECT_TRUE(registry_.hasSubKey("Tree"));
}

TEST_F(WinRegistryTest, PathTooLongForTheDeleteBufferDeletesNothing) {
  const std::string a(200, 'a');
  const std::string b(200, 'b');
  // SOFTWARE\Test\ is 14 characters: "<14>a\b\c" below takes the path to 519, then 520.
  const std::string fits = "SOFTWARE\\Test\\" + a + "\\" + b + "\\" + std::string(103, 'c');
  const std::string over = "SOFTWARE\\Test\\" + a + "\\" + b + "\\" + std::string(104, 'd');
  ASSERT_EQ(fits.size(), 519u);
  ASSERT_EQ(over.size(), 520u);
  for (const auto& path : {fits, over}) {
    // One call creates the missing levels in between, so both long leaves end up under the same
    // parent.
    KeyHandle key = registry_.createSubKey(reg::HKEY_LOCAL_MACHINE, path);
    ASSERT_NE(key, reg::kNullKey);
    reg::closeKey(key);
  }
  const std::string parent = "SOFTWARE\\Test\\" + a + "\\" + b;
  EXPECT_FALSE(registry_.deleteKeyTree(reg::HKEY_LOCAL_MACHINE, over, 0))
      << "a path cut to 519 characters would name another key";
  // The parent's own path has only 14 + 200 + 1 + 200 = 415 characters; its "d" child, at 520, is
  // what makes the call fail. The "c" child would have fitted, yet it survives too, so lengths
  // must be settled for the whole tree before the first deletion.
  EXPECT_FALSE(registry_.deleteKeyTree(reg::HKEY_LOCAL_MACHINE, parent, 0))
      << "a key below it has a path too long";
  const WinRegistry check(reg::HKEY_LOCAL_MACHINE, parent);
  EXPECT_TRUE(check.hasSubKey(std::string(103, 'c')));
  EXPECT_TRUE(check.hasSubKey(std::string(104, 'd'))) << "nothing was deleted";
  // At 519 characters the deletion goes through, which pins the limit to the exact character.
  EXPECT_TRUE(registry_.deleteKeyTree(reg::HKEY_LOCAL_MACHINE, fits, 0));
  EXPECT_FALSE(check.hasSubKey(std::string(103, 'c')));
}

}  // namespace
