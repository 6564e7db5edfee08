/*
 * Runs registry scans over keys the tests fill themselves, with the store file in a temporary
 * directory. A test seeds values, builds a scanner from a directive, runs it to its end and then
 * reads the store's rows directly or takes the scan's changes and commits them. A committed scan
 * is the baseline for the next one, so a first scan yields NEW and a later one just the
 * differences. Loops that use a store delete its file before each case, so that every case starts
 * with a first scan again.
 */
#include "fim/registry_scan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fim_test_support.h"
#include "oslayer/registry/registry.h"
#include "support/log_capture.h"
#include "support/temp_state_root.h"
#include "vexlo/foundation/common.h"
#include "vexlo/foundation/log.h"

namespace {

namespace reg = oslayer::registry;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using Strings = std::vector<std::string>;

// Stands in for the scanner's pause and returns at once, so that a scan runs through without
// waiting.
const FIM::Scan::Pause kNoPause = [](std::chrono::microseconds) {};

// One value to be written by seed(). The data holds the exact bytes, terminator included, so a
// test can leave the terminator out or put more behind it.
struct Value {
  std::string name;
  reg::ValueType type;
  std::string data;  // as stored (strings in UTF-16LE)
};

// Copies the units in the machine's byte order, which is UTF-16LE on a little-endian one. The
// length comes from the string and not from a search for zero, so embedded zeros survive. No
// terminator is added: callers append two zero bytes where they want one.
std::string utf16(const std::u16string& text) {
  return std::string(reinterpret_cast<const char*>(text.data()), text.size() * 2);
}

// Creates the key, or opens it if it exists, and sets the given values while leaving its others
// alone. Tests call it again on the same key to change or add a value between two scans. A failed
// ASSERT leaves only this function, and the calling test goes on.
void seed(const std::string& path, const std::vector<Value>& values) {
  const auto registry = reg::processRegistry();
  ASSERT_NE(registry, nullptr);
  reg::KeyHandle key = reg::kNullKey;
  ASSERT_EQ(registry->createKey(reg::HKEY_LOCAL_MACHINE, path, reg::REG_OPTION_NON_VOLATILE,
                                reg::KEY_ALL_ACCESS, key),
            oslayer::ERROR_SUCCESS);
  for (const auto& value : values) {
    EXPECT_EQ(registry->setValue(key, value.name, value.type, value.data, reg::TextForm::Wide),
              oslayer::ERROR_SUCCESS);
  }
  reg::closeKey(key);
}

// "name|type code|size|checksum|nameId|digest" as the scan should record a
// value.
std::string expectedRow(const std::u16string& name, int type, const std::u16string& data) {
  // The size is counted in UTF-16 units of the recorded text and not in stored bytes: "1.0" takes
  // eight bytes with its terminator and is recorded with size 3. The data checksum is SHA-512, and
  // the nameId is the SHA-1 of the full name including its key path.
  return Vexlo::toNarrowString(name) + "|" + std::to_string(type) + "|" +
         std::to_string(data.size()) + "|" + Vexlo::sha512Hex(std::u16string_view(data)) + "|" +
         Vexlo::sha1Hex(std::u16string_view(name)) + "|SHA-512";
}

class RegistryScannerTest : public ::testing::Test {
protected:
  void SetUp() override {
    // One value for each type the scan tells apart, plus the unnamed default value and a type it
    // records with code 0. Count holds the little-endian bytes of 10. In Big the sixth byte is 1,
    // which makes 2 to the power of 40, or 1099511627776.
    seed("SOFTWARE\\Demo",
         {{"", reg::REG_SZ, utf16(u"dflt") + std::string(2, '\0')},
          {"Version", reg::REG_SZ, utf16(u"1.0") + std::string(2, '\0')},
          {"Count", reg::REG_DWORD, std::string("\x0a\x00\x00\x00", 4)},
          {"Big", reg::REG_QWORD, std::string("\x00\x00\x00\x00\x00\x01\x00\x00", 8)},
          {"Blob", reg::REG_BINARY, "abcdef"},
          {"Multi", reg::REG_MULTI_SZ, utf16(std::u16string(u"a\0b\0\0", 5))},
          {"Path", reg::REG_EXPAND_SZ, utf16(u"%TEMP%\\x") + std::string(2, '\0')},
          {"Odd", reg::REG_DWORD_BIG_ENDIAN, "wxyz"}});
    seed("SOFTWARE\\Demo\\Sub", {{"Level", reg::REG_SZ, utf16(u"3") + std::string(2, '\0')}});
  }

  // A scanner over the test's single store file. The file outlives the scanner, so a second one
  // built here meets the rows of the first unless the test removes it. The directive has an hourly
  // schedule, but the tests start each run themselves through runOnce().
  std::shared_ptr<FIM::RegistryScanner> makeScanner(const std::string& path_filter,
                                                    std::int32_t features,
                                                    const std::string& inclusions,
                                                    const std::string& exclusions,
                                                    FIM::Scan::Pause pause = kNoPause) {
    auto directive = std::make_shared<FIM::RegistryScanDirective>();
    // The features come before the path filter here, in the opposite order to the parameters of
    // makeScanner().
    directive->setFilters(reg::HKEY_LOCAL_MACHINE, features, path_filter, inclusions, exclusions);
    directive->setSchedule(FIM::makeSchedule("@hourly"));
    return std::make_shared<FIM::RegistryScanner>(
        directive, std::make_shared<FIM::RegistryStore>(storePath()), std::move(pause));
  }
  std::string storePath() const { return (root_.path() / "registry.db").string(); }
  // What the last run recorded, in walk order.
  Strings recorded() const {
    // Opens the store file itself instead of asking the scanner, so the rows are checked as they
    // were written. The nameId is kept in a second table and has to be joined. Sorting by rowid
    // gives the order of insertion, which the tests rely on as the order of the walk.
    fim_test::RawDatabase db(storePath());
    return db.rows(
        "SELECT k.keyname, k.keytype, k.valuesize, k.checksum, "
        "n.nameId, k.digest FROM keys k "
        "JOIN node n ON n.nodeId = k.nodeId ORDER BY k.rowid");
  }
  Strings recordedNames() const {
    Strings names;
    for (const auto& row : recorded()) {
      // The name is the first column, up to the first "|". A seeded value with a "|" in its name
      // would be cut short here.
      names.push_back(row.substr(0, row.find('|')));
    }
    return names;
  }
  static void runOnce(FIM::Scanner& scanner) {
    ASSERT_TRUE(scanner.canStartScan());
    // Joining after the start is what lets a test read the store and the changes directly
    // afterwards, with no scan still at work.
    scanner.start();
    scanner.join();
  }
  // The oldest complete scan's changes as "ACTION value name", then committed as the baseline.
  static Strings takeChanges(FIM::Scanner& scanner) {
    Strings lines;
    const auto changes = scanner.getChanges();
    // A null result gives an empty list as well, so expecting no elements accepts both no scan
    // waiting and a waiting scan without changes. Tests for which the difference matters call
    // getChanges() themselves.
    if (!changes) {
      return lines;
    }
    for (const auto& change : changes->changes) {
      lines.push_back(change.action + " " + Vexlo::toNarrowString(change.keyname));
    }
    // Makes the scan the baseline, so that its changes are not offered again and the next call
    // gets what came after it. Without the commit, a second call could not show that a change is
    // reported only once.
    scanner.commitBaseline(changes->scanId);
    return lines;
  }
  // Counts warnings only, so that messages of other severities do not disturb the tests that
  // expect none or exactly one.
  static std::size_t warnings(const vexlo_test::LogCapture& log) {
    std::size_t count = 0;
    for (const auto& record : log.records()) {
      count += record.severity == Vexlo::log::severity_level::warning ? 1 : 0;
    }
    return count;
  }

  vexlo_test::TempStateRoot root_;
};

TEST_F(RegistryScannerTest, RecordsEveryValueWithItsTypeCodeSizeAndDigests) {
  // A key this process may only read is walked all the same: the scan never
  // writes.
  const auto registry = reg::processRegistry();
  reg::KeyHandle sub = reg::kNullKey;
  ASSERT_EQ(
      registry->openKey(reg::HKEY_LOCAL_MACHINE, "SOFTWARE\\Demo\\Sub", reg::KEY_ALL_ACCESS, sub),
      oslayer::ERROR_SUCCESS);
  ASSERT_EQ(registry->setKeyReadOnly(sub, true), oslayer::ERROR_SUCCESS);
  reg::closeKey(sub);

  const auto scanner = makeScanner("SOFTWARE\\Demo\\*", 0, "*", "");
  runOnce(*scanner);
  // The default value has no name and is recorded as its key's path with the closing "\". Numbers
  // are recorded as decimal text. Blob's bytes are paired into little-endian units, "ab" becoming
  // U+6261, so its six bytes have size 3. Multi loses the last of its zeros and goes from five
  // units to four.
  const std::u16string demo = u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Demo\\";
  EXPECT_THAT(recorded(), ElementsAreArray({
                              expectedRow(demo, 2, u"dflt"),
                              expectedRow(demo + u"Version", 2, u"1.0"),
                              expectedRow(demo + u"Count", 1, u"10"),
                              expectedRow(demo + u"Big", 3, u"1099511627776"),
                              expectedRow(demo + u"Blob", 4, u"\u6261\u6463\u6665"),
                              expectedRow(demo + u"Multi", 5, std::u16string(u"a\0b\0", 4)),
                              expectedRow(demo + u"Path", 6, u"%TEMP%\\x"),
                              expectedRow(demo + u"Odd", 0, u"\u7877\u7a79"),
                              expectedRow(demo + u"Sub\\Level", 2, u"3"),
                          }));
  FIM::ScanInfo info;
  scanner->getScanStatus(info);
  // Eight values of Demo and one of Sub.
  EXPECT_EQ(info.size, 9);
}

TEST_F(RegistryScannerTest, AChangeInTheLastByteOfAnOddLengthValueIsReported) {
  // The data is 5, 1 and 3 bytes long. Read as UTF-16 units, the last byte has no partner, and a
  // checksum over whole units alone would be the same before and after.
  struct Case {
    std::string name;
    reg::ValueType type;
    std::string before;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"Binary", reg::REG_BINARY, "abcde", "abcdX"},
      {"OneByte", reg::REG_BINARY, "a", "b"},
      {"OtherType", reg::REG_DWORD_BIG_ENDIAN, "wxy", "wxz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(storePath());
    seed("SOFTWARE\\Bytes", {{"Value", c.type, c.before}});
    const auto scanner = makeScanner("SOFTWARE\\Bytes", 0, "*", "");
    runOnce(*scanner);
    auto changes = scanner->getChanges();
    ASSERT_NE(changes, nullptr);
    EXPECT_EQ(changes->changes.size(), 1u);
    // The checksum of an odd-length value is taken over its stored bytes, which is why this passes
    // a narrow view and not the UTF-16 view used in expectedRow().
    EXPECT_EQ(changes->changes.front().checksum, Vexlo::sha512Hex(std::string_view(c.before)));
    // Without this commit the second scan would have no baseline to differ from, and the value
    // would not be reported as a CHANGE.
    scanner->commitBaseline(changes->scanId);

    seed("SOFTWARE\\Bytes", {{"Value", c.type, c.after}});
    runOnce(*scanner);
    changes = scanner->getChanges();
    ASSERT_NE(changes, nullptr);
    ASSERT_EQ(changes->changes.size(), 1u);
    EXPECT_EQ(changes->changes.front().action, "CHANGE");
    scanner->commitBaseline(changes->scanId);
  }
}

// A string's text ends at its first zero character, but what is stored after it is part of the
// value: a program may keep data there that an editor does not show.
TEST_F(RegistryScannerTest, BytesStoredAfterAStringsTextAreWatched) {
  // Takes the text up to its first zero and adds a terminator. Two results joined therefore give a
  // string value with a second text behind the end of the first.
  const auto text = [](const char16_t* data) { return utf16(data) + std::string(2, '\0'); };
  struct Case {
    std::string name;
    reg::ValueType type;
    std::string before;
    std::string after;
    Strings changes;
  };
  const std::string value = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Hidden\\Run";
  // HiddenOddByte stores 19 bytes, 16 of text, two of terminator and one more, so the extra byte
  // fills no unit of its own. MoreZerosOnly is the counterpart: zeros added after the terminator
  // carry no data and must not be reported.
  const std::vector<Case> cases = {
      {"HiddenTextChanged", reg::REG_SZ, text(u"calc.exe") + text(u"payload-1"),
       text(u"calc.exe") + text(u"payload-2"), {"CHANGE " + value}},
      {"HiddenTextAdded", reg::REG_SZ, text(u"calc.exe"), text(u"calc.exe") + text(u"payload"),
       {"CHANGE " + value}},
      {"HiddenOddByte", reg::REG_SZ, text(u"calc.exe"), text(u"calc.exe") + "x",
       {"CHANGE " + value}},
      {"ExpandString", reg::REG_EXPAND_SZ, text(u"%TEMP%") + text(u"a"),
       text(u"%TEMP%") + text(u"b"), {"CHANGE " + value}},
      {"MoreZerosOnly", reg::REG_SZ, text(u"calc.exe"), text(u"calc.exe") + std::string(6, '\0'),
       {}},
      {"TextChanged", reg::REG_SZ, text(u"calc.exe"), text(u"cmd.exe"), {"CHANGE " + value}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(storePath());
    seed("SOFTWARE\\Hidden", {{"Run", c.type, c.before}});
    const auto scanner = makeScanner("SOFTWARE\\Hidden", 0, "*", "");
    runOnce(*scanner);
    // The first scan reports the value as NEW and is committed by takeChanges(), so the second one
    // is judged against the earlier bytes.
    EXPECT_THAT(takeChanges(*scanner), ElementsAre("NEW " + value));
    seed("SOFTWARE\\Hidden", {{"Run", c.type, c.after}});
    runOnce(*scanner);
    EXPECT_THAT(takeChanges(*scanner), ElementsAreArray(c.changes));
  }
}

TEST_F(RegistryScannerTest, TheDirectiveChoosesKeysAndValues) {
  const std::string demo = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Demo\\";
  struct Case {
    std::string name;
    std::string path_filter;
    std::int32_t features;
    std::string inclusions;
    std::string exclusions;
    Strings recorded;
  };
  // A path filter without "\*" stays with the values of the base key. The inclusion "?e*" is
  // matched against the value's own name, so Version and Level pass while Count or the default
  // value does not. The key Sub can be excluded by a pattern for its own path or for the paths
  // below it, and both must drop Level.
  const std::vector<Case> cases = {
      {"NotRecursive",
       "SOFTWARE\\Demo",
       0,
       "*",
       "",
       {demo, demo + "Version", demo + "Count", demo + "Big", demo + "Blob", demo + "Multi",
        demo + "Path", demo + "Odd"}},
      {"Inclusions", "SOFTWARE\\Demo\\*", 0, "?e*", "", {demo + "Version", demo + "Sub\\Level"}},
      {"ExcludedSubkeyPath", "SOFTWARE\\Demo\\*", 0, "?e*", "*\\Sub\\*", {demo + "Version"}},
      {"ExcludedSubkey", "SOFTWARE\\Demo\\*", 0, "?e*", "*Sub", {demo + "Version"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(storePath());
    runOnce(*makeScanner(c.path_filter, c.features, c.inclusions, c.exclusions));
    EXPECT_THAT(recordedNames(), ElementsAreArray(c.recorded));
  }
}

// What a directive edited after its baseline still covers is what its scan of the same registry
// records: each value judged by its own name and by its key's path, not by the whole path below
// the base key taken as one value name.
TEST_F(RegistryScannerTest, AnEditedDirectiveCoversWhatItsScanRecords) {
  const auto text = [](const char16_t* data) { return utf16(data) + std::string(2, '\0'); };
  const auto values = [&](std::initializer_list<const char*> names) {
    std::vector<Value> list;
    for (const char* name : names) {
      list.push_back({name, reg::REG_SZ, text(u"1")});
    }
    return list;
  };
  // "K9\b" is a value of the base key whose name holds a "\"; there is no key K9.
  seed("SOFTWARE\\Cover", values({"a", "b", "K9\\b"}));
  seed("SOFTWARE\\Cover\\K1", values({"a", "b"}));
  seed("SOFTWARE\\Cover\\K1\\K2", values({"a", "b"}));
  seed("SOFTWARE\\Cover\\K3", values({"a", "b", "tmpx"}));
  // The widest directive comes first, so that the stored names are everything an edited one might
  // still cover or have to give up.
  runOnce(*makeScanner("SOFTWARE\\Cover\\*", 0, "*", ""));
  const Strings stored = recordedNames();
  // Three values in the base key, two each in K1 and K2, and three in K3.
  ASSERT_EQ(stored.size(), 10u);

  struct Case {
    std::string name;
    std::string path_filter;
    std::string inclusions;
    std::string exclusions;
  };
  // The exclusion "b" is the case that needs the odd name: "K9\b" is not "b" and stays covered,
  // although a split at its last "\" would take it for the value "b" of a key K9. "*K2" excludes a
  // key whose parent stays covered.
  const std::vector<Case> cases = {
      {"ValueNameExcluded", "SOFTWARE\\Cover\\*", "*", "b"},
      {"ValueNamesExcludedByPattern", "SOFTWARE\\Cover\\*", "*", "tmp*"},
      {"KeyExcluded", "SOFTWARE\\Cover\\*", "*", "*K1"},
      {"NestedKeyExcludedBelowACoveredOne", "SOFTWARE\\Cover\\*", "*", "*K2"},
      {"InclusionsNarrowed", "SOFTWARE\\Cover\\*", "a", ""},
      {"SubkeysNoLongerEntered", "SOFTWARE\\Cover", "*", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(storePath());
    // The edited directive scans into an empty store, so the rows read next are its own and none
    // are left from the wide scan.
    const auto edited = makeScanner(c.path_filter, 0, c.inclusions, c.exclusions);
    runOnce(*edited);
    const Strings scanned = recordedNames();
    for (const auto& name : stored) {
      const bool recorded = std::find(scanned.begin(), scanned.end(), name) != scanned.end();
      // The scan itself provides the expected answer, so covers() is held to the same rules as the
      // walk in both directions: it may neither keep a name the scan leaves out nor drop one it
      // records.
      EXPECT_EQ(edited->covers(name), recorded) << name;
    }
  }

  // Values deleted before the edit are judged by what follows the last "\" of their name.
  const auto registry = reg::processRegistry();
  reg::KeyHandle key = reg::kNullKey;
  ASSERT_EQ(
      registry->openKey(reg::HKEY_LOCAL_MACHINE, "SOFTWARE\\Cover\\K3", reg::KEY_ALL_ACCESS, key),
      oslayer::ERROR_SUCCESS);
  // With the values gone, the registry can no longer tell where the key path ends and the value
  // name begins, and the name alone has to decide.
  EXPECT_EQ(registry->deleteValue(key, "a"), oslayer::ERROR_SUCCESS);
  EXPECT_EQ(registry->deleteValue(key, "b"), oslayer::ERROR_SUCCESS);
  reg::closeKey(key);
  // This scanner is not run. The question is answered for a directive that has not scanned since
  // it was edited.
  const auto edited = makeScanner("SOFTWARE\\Cover\\*", 0, "*", "b");
  EXPECT_TRUE(edited->covers("HKEY_LOCAL_MACHINE\\SOFTWARE\\Cover\\K3\\a"));
  EXPECT_FALSE(edited->covers("HKEY_LOCAL_MACHINE\\SOFTWARE\\Cover\\K3\\b"));
}

TEST_F(RegistryScannerTest, AMissingBaseKeyIsAnEmptyScanAndIsNotCreated) {
  const auto scanner = makeScanner("SOFTWARE\\Missing\\*", 0, "*", "");
  runOnce(*scanner);
  const auto changes = scanner->getChanges();
  // A missing key still gives a complete scan with an empty list. A null here would mean that
  // there was no scan to take.
  ASSERT_NE(changes, nullptr);
  EXPECT_TRUE(changes->changes.empty());
  // Checked after the scan, so a walk that created the key on opening it would show up here.
  EXPECT_EQ(Vexlo::WinRegistry(reg::HKEY_LOCAL_MACHINE, "SOFTWARE\\Missing").keyState(),
            Vexlo::WinRegistry::KeyState::absent);
}

TEST_F(RegistryScannerTest, ADeactivatedOrRefusingWalkReportsFalse) {
  // Deactivation noticed in a value loop, and a recorder that refuses, both end
  // the walk.
  class StoppingRecorder : public Vexlo::RegistryPathRecorder {
  public:
    StoppingRecorder(Vexlo::WinRegistryObserver& observer, bool refuse)
        : observer_(observer), refuse_(refuse) {}
    bool record(const Vexlo::RegistryEntry& entry) override {
      names.push_back(Vexlo::toNarrowString(entry.name));
      // Keeps the two ways of stopping apart. With refuse_ false the observer is deactivated and
      // the entry accepted, so only the deactivation can end the walk. With refuse_ true the
      // observer stays active and only the refusal can.
      observer_.setActive(refuse_);
      return !refuse_;
    }
    Strings names;

  private:
    Vexlo::WinRegistryObserver& observer_;
    bool refuse_;
  };
  for (const bool refuse : {false, true}) {
    SCOPED_TRACE(refuse ? "refused" : "deactivated");
    Vexlo::WinRegistryObserver observer(reg::HKEY_LOCAL_MACHINE, "SOFTWARE\\Demo",
                                        std::make_shared<Vexlo::RegistryFilter>(".*", ".*", ""), 1);
    StoppingRecorder recorder(observer, refuse);
    EXPECT_FALSE(observer.scan(recorder));
    // Demo has eight values, but only the first, the unnamed default one, was handed to the
    // recorder. A walk that noticed the stop later would list more names.
    EXPECT_THAT(recorder.names, ElementsAreArray({"HKEY_LOCAL_MACHINE\\SOFTWARE\\Demo\\"}));
  }
}

TEST_F(RegistryScannerTest, NamesAtTheRegistrysLengthLimitsAreWatchedLikeAnyOther) {
  // A name the listing had no room for once made every value of its key, or below it, look
  // deleted, and was itself never reported.
  const auto text = [](const char16_t* data) { return utf16(data) + std::string(2, '\0'); };
  struct Case {
    std::string name;
    std::string base;
    std::vector<std::string> ordinary;  // keys below the base with a value "Level" each, or
                                        // values of the base
    bool subkeys;
    std::string added;  // a subkey with a value "Level", or a value of the base
  };
  // The registry allows value names of up to 16383 characters and key names of up to 255. A value
  // name of 300 is already longer than any key name may be, so a buffer sized for key names would
  // not hold it. Each case has its own base key, since what is seeded stays in the registry for
  // the next case.
  const std::vector<Case> cases = {
      {"ValueName300", "SOFTWARE\\LongValue", {"One", "Two", "Three"}, false, std::string(300, 'v')},
      {"ValueName16383", "SOFTWARE\\LongestValue", {"One", "Two", "Three"}, false,
       std::string(16383, 'w')},
      {"SubKeyName255", "SOFTWARE\\LongKey", {"One", "Two", "Three"}, true, std::string(255, 'k')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The full name as the scan reports it: the value itself, or the value "Level" of the subkey
    // with that name.
    const auto value = [&](const std::string& name) {
      return "HKEY_LOCAL_MACHINE\\" + c.base + "\\" + name + (c.subkeys ? "\\Level" : "");
    };
    const auto add = [&](const std::string& name) {
      if (c.subkeys) {
        seed(c.base + "\\" + name, {{"Level", reg::REG_SZ, text(u"1")}});
      } else {
        seed(c.base, {{name, reg::REG_SZ, text(u"1")}});
      }
    };
    for (const auto& name : c.ordinary) {
      add(name);
    }
    std::filesystem::remove(storePath());
    const auto scanner = makeScanner(c.base + "\\*", 16, "*", "");
    // Opened before the first run, so the count at the end covers all three scans of the case.
    vexlo_test::LogCapture log;
    runOnce(*scanner);
    // Compared without regard to order, since only the set of names matters here.
    EXPECT_THAT(takeChanges(*scanner), UnorderedElementsAre("NEW " + value("One"),
                                                            "NEW " + value("Two"),
                                                            "NEW " + value("Three")));
    add(c.added);
    runOnce(*scanner);
    EXPECT_THAT(takeChanges(*scanner), ElementsAre("NEW " + value(c.added)));
    // A third scan of the same registry must find nothing. It would show a long name that is
    // reported anew each time, or ordinary values that seem deleted once the long one is there.
    runOnce(*scanner);
    EXPECT_THAT(takeChanges(*scanner), ElementsAre());
    EXPECT_EQ(warnings(log), 0u);
  }
}

TEST_F(RegistryScannerTest, AKeyThatCannotBeListedKeepsWhatWasLastRecordedOfIt) {
  // The listing of SOFTWARE\\Demo's values (the key with "Version"), or of its subkeys (the key
  // with "Sub"), fails while `failing` is set.
  class FailingScanner : public FIM::RegistryScanner {
  public:
    using RegistryScanner::RegistryScanner;
    // Atomic because the test sets it from its own thread while the listing is called by the scan.
    // The plain flag beside it is set once, before the first run.
    std::atomic<bool> failing{false};
    bool subkeys = false;

  protected:
    bool listValueNames(KeyHandle key, std::vector<std::u16string>& names,
                        oslayer::Status& status) const override {
      // The real listing runs first, because pass() recognises the key by the names found in it
      // and not by its handle. The other kind of listing, and the same kind for other keys, keep
      // their real result.
      return RegistryScanner::listValueNames(key, names, status) &&
             pass(!subkeys, names, u"Version", status);
    }
    bool listSubKeyNames(KeyHandle key, std::vector<std::u16string>& names,
                         oslayer::Status& status) const override {
      return RegistryScanner::listSubKeyNames(key, names, status) &&
             pass(subkeys, names, u"Sub", status);
    }

  private:
    bool pass(bool chosen, const std::vector<std::u16string>& names, const std::u16string& mark,
              oslayer::Status& status) const {
      // Turns a successful listing into a failed one when failures are on, this kind of listing is
      // chosen and the key holds the marked name.
      if (failing && chosen && std::find(names.begin(), names.end(), mark) != names.end()) {
        status = oslayer::ERROR_REGISTRY_IO_FAILED;
        return false;
      }
      return true;
    }
  };
  for (const bool subkeys : {false, true}) {
    SCOPED_TRACE(subkeys ? "subkeys" : "values");
    std::filesystem::remove(storePath());
    // Built by hand because makeScanner() returns the plain scanner and not the subclass that can
    // fail.
    auto directive = std::make_shared<FIM::RegistryScanDirective>();
    directive->setFilters(reg::HKEY_LOCAL_MACHINE, 16, "SOFTWARE\\Demo\\*", "*", "");
    directive->setSchedule(FIM::makeSchedule("@hourly"));
    const auto scanner = std::make_shared<FailingScanner>(
        directive, std::make_shared<FIM::RegistryStore>(storePath()), kNoPause);
    // Has to be set before the first run, as the listings read it without any synchronisation.
    scanner->subkeys = subkeys;
    runOnce(*scanner);
    EXPECT_EQ(takeChanges(*scanner).size(), 9u);

    // A change waits for delivery when the listing fails: the carried rows are the waiting
    // scan's, so the change is reported once and nothing is deleted.
    seed(subkeys ? "SOFTWARE\\Demo\\Sub" : "SOFTWARE\\Demo",
         {{subkeys ? "Level" : "Version", reg::REG_SZ, utf16(u"9") + std::string(2, '\0')}});
    // This scan finds the new data and is left uncommitted, so its change is still waiting when
    // the next scan fails.
    runOnce(*scanner);
    // Opened only now, so the single warning expected below belongs to the failing run.
    vexlo_test::LogCapture log;
    scanner->failing = true;
    runOnce(*scanner);
    scanner->failing = false;
    const std::string changed =
        subkeys ? "HKEY_LOCAL_MACHINE\\SOFTWARE\\Demo\\Sub\\Level" : "HKEY_LOCAL_MACHINE\\SOFTWARE\\Demo\\Version";
    // The first call hands out the waiting change. The second shows that the failed scan added
    // neither a repeat of it nor a DELETE for the values it could not list.
    EXPECT_THAT(takeChanges(*scanner), ElementsAre("CHANGE " + changed));
    EXPECT_THAT(takeChanges(*scanner), ElementsAre());
    ASSERT_EQ(warnings(log), 1u);
    std::string warning;
    for (const auto& record : log.records()) {
      if (record.severity == Vexlo::log::severity_level::warning) {
        warning = record.message;
      }
    }
    // The blank after the key ends its name, so a warning about a key below Demo would not match.
    EXPECT_THAT(warning,
                HasSubstr(Vexlo::escapeControlCharacters("HKEY_LOCAL_MACHINE\\SOFTWARE\\Demo") + " "));
    EXPECT_THAT(warning, HasSubstr(subkeys ? "subkeys" : "values"));
    // 1016 is the number of ERROR_REGISTRY_IO_FAILED, the status that pass() sets, so the
    // listing's own error must reach the message.
    EXPECT_THAT(warning, HasSubstr("1016"));
    // Listed again, the key is as it was.
    runOnce(*scanner);
    EXPECT_THAT(takeChanges(*scanner), ElementsAre());
  }
}

}  // namespace
