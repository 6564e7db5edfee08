/*
 * Checks the validators for file system paths, installation roots on Windows and Unix, registry
 * paths, and directory and file filters. Most tests build a table of cases and hand it to
 * runCases, which creates a validator for each row and compares its refusal and, where wanted, the
 * value it keeps. Tests that need real files use a fixture with a small temporary tree, and the
 * registry lookup creates its own key first. Form is judged separately from existence, so many
 * rows use paths that do not exist.
 */
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_state_root.h"
#include "validator_case.h"
#include "vexlo/settings/path_validators.h"

namespace {

namespace fs = std::filesystem;
using Vexlo::PathValidator;
using Vexlo::RegistryPathValidator;
using vexlo_test::make;
using vexlo_test::refusalOf;
using vexlo_test::ValidatorCase;

// This text follows the offending path, while the five below stand in front of it. The expected
// messages are joined in that order.
const std::string kNotAbsolute = " is not absolute, only absolute paths are supported";
const std::string kNoFileName = "Path does not include a file name:";
const std::string kNoDirectory = "Directory path does not exist:";
const std::string kNoParent = "Invalid path, parent directory for file does not exist:";
const std::string kIsDirectory = "Invalid path, path is a directory:";
const std::string kIsFile = "Invalid path, path is a file:";

// Runs each case and, when `stored` is given for it, checks the value the validator keeps.
void runCases(const std::vector<ValidatorCase>& cases,
              const std::map<std::string, std::string>& stored = {}) {
  // A new validator for each row keeps the value or state of one case from reaching the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto validator = c.make();
    EXPECT_EQ(refusalOf(*validator, c.input), c.message);
    // The lookup goes by case name, and an entry whose name matches no case is silently not
    // checked. Renaming a case therefore means renaming its entry in the map too.
    if (const auto it = stored.find(c.name); it != stored.end()) {
      EXPECT_EQ(validator->getValue(), it->second);
    }
  }
}

// Builds a tree with one folder, one file in it and one link that leads to itself. Each test gets
// its own tree.
class PathValidatorTest : public testing::Test {
protected:
  void SetUp() override {
    fs::create_directory(root_ / "logs");
    std::ofstream(root_ / "logs" / "app.log") << "x";
    // The link points to its own path, so following it ends in an error instead of an answer. That
    // gives the QueryFails case a failure that is different from a path that does not exist.
    fs::create_directory_symlink(root_ / "loop", root_ / "loop");
  }

  // The messages contain the path as text, so inputs and expected texts are both built here and
  // agree character by character.
  std::string at(const std::string& relative) const { return (root_ / relative).native(); }

  // Members are initialised in the order of declaration, and root_ reads temp_. Swapping the two
  // lines would read the directory before it is constructed.
  vexlo_test::TempDir temp_;
  fs::path root_ = temp_.path();
};

TEST_F(PathValidatorTest, JudgesForm) {
  // In these tests the second argument selects a file (0), a directory (1) or either (2); the
  // third makes an empty path an error, and the fourth asks the file system. Here the fourth is
  // false, so "/no/such/folder" passes.
  const auto required_directory = make<PathValidator>(std::string(), 1, true, false);
  const auto optional_file = make<PathValidator>();
  const auto file_by_form = make<PathValidator>(std::string(), 0, true, false);
  // A file path needs a real last name: a trailing slash, "." and ".." all count as having none.
  // The absolute form is judged without looking at the disk, so a file in a folder that does not
  // exist is accepted.
  runCases({
      {"EmptyRequired", required_directory, "", "No path is specified : "},
      {"Relative", required_directory, "logs", "logs" + kNotAbsolute},
      {"Absolute", required_directory, "/no/such/folder", std::nullopt},
      {"Root", required_directory, "/", std::nullopt},
      {"EmptyOptional", optional_file, "", std::nullopt},
      {"FileRelative", file_by_form, "app.log", "app.log" + kNotAbsolute},
      {"FileWithoutName", file_by_form, "/var/log/", kNoFileName + "/var/log/"},
      {"FileDot", file_by_form, "/var/log/.", kNoFileName + "/var/log/."},
      {"FileDotDot", file_by_form, "/var/log/..", kNoFileName + "/var/log/.."},
      {"FileRootOnly", file_by_form, "/", kNoFileName + "/"},
      {"FileMissingFolder", file_by_form, "/no/such/app.log", std::nullopt},
      // Backslashes are ordinary characters of a POSIX name.
      {"WindowsForm", file_by_form, "C:\\logs\\app.log", "C:\\logs\\app.log" + kNotAbsolute},
  });
}

TEST_F(PathValidatorTest, AsksTheFileSystem) {
  const auto file = make<PathValidator>(std::string(), 0, true, true);
  const auto directory = make<PathValidator>(std::string(), 1, true, true);
  const auto either = make<PathValidator>(std::string(), 2, true, true);
  // A file itself need not exist, only its parent directory: "logs/new.log" passes, while
  // "missing/new.log" is refused. A parent that is a regular file counts as no directory, which
  // gives "logs/app.log/x" the same refusal. In directory and either mode the path itself has to
  // exist. The form is still judged first, so "logs/." fails for its lack of a name although the
  // folder exists.
  runCases({
      {"FileExisting", file, at("logs/app.log"), std::nullopt},
      {"FileNewInFolder", file, at("logs/new.log"), std::nullopt},
      {"FileIsFolder", file, at("logs"), kIsDirectory + at("logs")},
      {"FileInMissingFolder", file, at("missing/new.log"), kNoParent + at("missing/new.log")},
      {"FileUnderFile", file, at("logs/app.log/x"), kNoParent + at("logs/app.log/x")},
      {"FileDot", file, at("logs/."), kNoFileName + at("logs/.")},
      {"DirectoryExisting", directory, at("logs"), std::nullopt},
      {"DirectoryRoot", directory, "/", std::nullopt},
      {"DirectoryMissing", directory, at("missing"), kNoDirectory + at("missing")},
      {"DirectoryIsFile", directory, at("logs/app.log"), kIsFile + at("logs/app.log")},
      {"EitherFile", either, at("logs/app.log"), std::nullopt},
      {"EitherFolder", either, at("logs"), std::nullopt},
      {"EitherMissing", either, at("missing"), kNoDirectory + at("missing")},
      {"QueryFails", file, at("loop"),
       "Failed validating path: " + at("loop") + " :Too many levels of symbolic links"},
  });
}

TEST_F(PathValidatorTest, CutsWildcardDirectories) {
  // Each call gives a factory for a validator constructed with that path under the temporary root.
  // The path is worked out when the table is built, not when the validator is made.
  const auto watched = [this](const std::string& relative) {
    return make<PathValidator>(at(relative));
  };
  runCases(
      {
          {"StarInName", watched("logs/*.log"), at("logs/*.log"), std::nullopt},
          {"StarInDirectory", watched("logs/*/app.log"), at("logs/*/app.log"), std::nullopt},
          {"TwoStars", watched("logs/*/*/a.log"), at("logs/*/*/a.log"), std::nullopt},
          {"MissingParent", watched("missing/*.log"), at("missing/*.log"),
           kNoParent + at("missing/*.log")},
          {"MissingParentOfCut", watched("missing/*/a.log"), at("missing/*/a.log"),
           kNoParent + at("missing/*")},
          {"Relative", watched(""), "logs/*/a.log", "logs/*" + kNotAbsolute},
          {"ExistingFolder", watched(""), at("logs"), std::nullopt},
          {"EmptyIsOptional", watched(""), "", std::nullopt},
      },
      {{"StarInDirectory", at("logs/*")},
       {"TwoStars", at("logs/*")},
       {"StarInName", at("logs/*.log")}});
}

TEST_F(PathValidatorTest, SkippingTheExistenceCheckJudgesTheFormOnly) {
  PathValidator validator("", 0, true, true);
  // This overrides the final true of the constructor. The missing parent is no longer noticed, and
  // neither is the folder given in place of a file, but a relative path is still refused.
  validator.skipExistenceCheck();
  EXPECT_EQ(refusalOf(validator, at("missing/new.log")), std::nullopt);
  EXPECT_EQ(refusalOf(validator, at("logs")), std::nullopt);
  EXPECT_EQ(refusalOf(validator, "new.log"), "new.log" + kNotAbsolute);
}

TEST(RootPathValidators, JudgeWindowsAndUnixRoots) {
  const auto windows = make<Vexlo::RootPathValidatorWindows>();
  const auto unix_root = make<Vexlo::RootPathValidatorUnix>();
  const std::string syntax = "Invalid windows path syntax";
  const std::string reserved = "Invalid windows path - reserved name";
  // A Windows root needs a letter, a colon and a backslash; a forward slash is accepted only after
  // that. Reserved names are compared without case, in inner folders as well as the last one, and
  // with an extension ignored, but as whole names, so "console" passes. The longest path has 3 +
  // 32764 = 32767 characters. A Unix root needs a second slash after the first, so "/opt" fails
  // and "/opt/" passes; its limit is 1 + 4094 + 1 = 4096.
  runCases({
      {"DriveOnly", windows, "C:", syntax},
      {"ForwardSlashRoot", windows, "C:/x", syntax},
      {"DigitDrive", windows, "1:\\x", syntax},
      {"DriveRoot", windows, "C:\\", std::nullopt},
      {"WithBlank", windows, "C:\\Program Files\\App", std::nullopt},
      {"SlashInside", windows, "C:\\a/b", std::nullopt},
      {"QuestionMark", windows, "C:\\a?b", "Invalid windows path characters"},
      {"SecondColon", windows, "C:\\a:b", "Invalid windows path characters"},
      {"ReservedFolder", windows, "C:\\tmp\\con", reserved},
      {"ReservedWithExtension", windows, "C:\\aux.txt", reserved},
      {"ReservedLowerCaseInside", windows, "c:\\Tmp\\Lpt9\\x", reserved},
      {"ReservedComZero", windows, "C:\\COM0", reserved},
      {"ReservedPrefixOnly", windows, "C:\\console", std::nullopt},
      {"LongestAllowed", windows, "C:\\" + std::string(32764, 'a'), std::nullopt},
      {"TooLong", windows, "C:\\" + std::string(32765, 'a'),
       "Invalid windows path length - too long"},
      {"UnixRoot", unix_root, "/", "Invalid unix path syntax"},
      {"UnixOneLevel", unix_root, "/opt", "Invalid unix path syntax"},
      {"UnixRelative", unix_root, "opt/app", "Invalid unix path syntax"},
      {"UnixOneLevelWithSlash", unix_root, "/opt/", std::nullopt},
      {"UnixTwoLevels", unix_root, "/opt/app", std::nullopt},
      {"UnixAccented", unix_root, "/opt/caf\xc3\xa9", "Invalid unix path characters"},
      {"UnixLongestAllowed", unix_root, "/" + std::string(4094, 'a') + "/", std::nullopt},
      {"UnixTooLong", unix_root, "/" + std::string(4095, 'a') + "/",
       "Invalid unix path length - too long"},
  });
}

TEST(RegistryPathValidator, JudgesTheForm) {
  const auto path = make<RegistryPathValidator>(std::string());
  // The root name and its backslash take 19 characters, so 236 more reach the limit of 255
  // exactly. One further letter must be refused.
  const std::string at_limit = "HKEY_LOCAL_MACHINE\\" + std::string(236, 'a');
  // The root has to be one of the full names in upper case. Neither lower case nor a short form is
  // accepted, and a path without a root is refused here. An empty path passes.
  runCases({
      {"Empty", path, "", std::nullopt},
      {"RootOnly", path, "HKEY_USERS", std::nullopt},
      {"Full", path, "HKEY_CURRENT_CONFIG\\System\\Key", std::nullopt},
      {"NoRoot", path, "SOFTWARE\\x", "Registry Path contains invalid root key: SOFTWARE\\x"},
      {"RootInLowerCase", path, "hkey_local_machine\\SOFTWARE",
       "Registry Path contains invalid root key: hkey_local_machine\\SOFTWARE"},
      {"ShortRoot", path, "HKLM\\SOFTWARE",
       "Registry Path contains invalid root key: HKLM\\SOFTWARE"},
      {"AtLengthLimit", path, at_limit, std::nullopt},
      {"OverLengthLimit", path, at_limit + "a",
       "Registry Path is too long (more than 255 characters): " + at_limit + "a"},
  });
}

TEST(RegistryPathValidator, RequiredKeyIsLookedUpInTheRegistry) {
  // Declared first so that it is in place before any registry call below and outlives them.
  vexlo_test::TempStateRoot state;
  const auto machine = Vexlo::WinRegistry::rootKeyFromName("HKEY_LOCAL_MACHINE");
  ASSERT_TRUE(Vexlo::WinRegistry(machine, "SOFTWARE\\Vendor\\Agent").createKey(""));
  // The demand for an existing key is set by a call after construction, which make with its
  // constructor arguments does not cover, so the factory is written out.
  const auto existing = [] {
    auto validator = std::make_unique<RegistryPathValidator>("");
    validator->requireExistingKey();
    return validator;
  };
  // Creating the Agent key also makes its parents exist, so "SOFTWARE" alone is found. Key names
  // compare without case, but the root name is judged by form before the lookup. The same key
  // under HKEY_USERS is not found, because each root has its own keys.
  runCases({
      {"ExistingKey", existing, "HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Agent", std::nullopt},
      {"NamesCompareWithoutCase", existing, "HKEY_LOCAL_MACHINE\\software\\VENDOR\\agent",
       std::nullopt},
      {"ParentKey", existing, "HKEY_LOCAL_MACHINE\\SOFTWARE", std::nullopt},
      {"RootOnly", existing, "HKEY_LOCAL_MACHINE", std::nullopt},
      {"MissingKey", existing, "HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Missing",
       "Registry Path HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Missing does not exists."},
      {"OtherRoot", existing, "HKEY_USERS\\SOFTWARE\\Vendor\\Agent",
       "Registry Path HKEY_USERS\\SOFTWARE\\Vendor\\Agent does not exists."},
      {"FormBeforeLookup", existing, "SOFTWARE\\Vendor\\Agent",
       "Registry Path contains invalid root key: SOFTWARE\\Vendor\\Agent"},
      {"EmptyPasses", existing, "", std::nullopt},
  });
}

// The last name is what follows the final backslash, and the root is taken off only when it is a
// known root name. "HKLM" is not one, so it stays in the key path and the root is empty. A known
// root alone leaves the other two parts empty, while a lone unknown word becomes the last name.
TEST(RegistryPathValidator, SplitsRootKeyPathAndLastName) {
  struct Split {
    std::string path, root, key_path, last_name;
  };
  const std::vector<Split> cases = {
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Name", "HKEY_LOCAL_MACHINE", "SOFTWARE\\Vendor",
       "Name"},
      {"SOFTWARE\\Vendor", "", "SOFTWARE", "Vendor"},
      {"HKEY_USERS", "HKEY_USERS", "", ""},
      {"Word", "", "", "Word"},
      {"HKEY_USERS\\S-1-5-18", "HKEY_USERS", "", "S-1-5-18"},
      {"HKLM\\SOFTWARE\\Vendor", "", "HKLM\\SOFTWARE", "Vendor"},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The outputs start with text so that parts expected to be empty prove they were cleared.
    std::string root = "x", key_path = "x", last_name = "x";
    RegistryPathValidator::splitRootKey(c.path, root, key_path, last_name);
    EXPECT_EQ(root, c.root);
    EXPECT_EQ(key_path, c.key_path);
    EXPECT_EQ(last_name, c.last_name);
  }
}

TEST(RegistryPathValidator, RootKeyHandleRefusesUnknownNames) {
  EXPECT_TRUE(RegistryPathValidator::isRootKeyName("HKEY_CLASSES_ROOT"));
  EXPECT_FALSE(RegistryPathValidator::isRootKeyName("HKEY_Users"));
  EXPECT_NO_THROW(RegistryPathValidator::rootKeyHandle("HKEY_CURRENT_USER"));
  // The exception is caught by hand because its text is checked too. FAIL reports the case where
  // nothing is thrown and returns from the test.
  try {
    RegistryPathValidator::rootKeyHandle("HKLM");
    FAIL() << "HKLM accepted";
  } catch (const Vexlo::ValidationException& e) {
    EXPECT_STREQ(e.what(), "RegistryPathValidator: Invalid root key: HKLM");
  }
}

TEST(FilterValidators, JudgeDirectoryAndFileFilters) {
  const auto directory = make<Vexlo::DirFilterValidator>();
  const auto file = make<Vexlo::FileFilterValidator>();
  const std::string forbidden = "Input cannot contain any of '?<>|\"='";
  const std::string bad_format =
      "The file format you entered is not acceptable. None of <>:\"\\/|= characters are allowed. "
      "Also there should not be two or more consecutive * characters. There can be only a "
      "maximum of one % character in format string.";
  // Single stars may occur more than once when other characters separate them, as in "a*b*c". A
  // pair is refused even after a single one, as in "a*b**c". One percent sign is accepted and two
  // are not. Empty filters pass both validators.
  std::vector<ValidatorCase> cases = {
      {"DirEmpty", directory, "", std::nullopt},
      {"DirWildcards", directory, "/var/log/*", std::nullopt},
      {"DirWindowsForm", directory, "C:\\logs\\*", std::nullopt},
      {"FileStar", file, "*.log", std::nullopt},
      {"FilePercent", file, "app%d.log", std::nullopt},
      {"FileStarsApart", file, "a*b*c", std::nullopt},
      {"FileEmpty", file, "", std::nullopt},
      {"FileTwoStars", file, "a**b", bad_format},
      {"FileTwoStarsAfterOne", file, "a*b**c", bad_format},
      {"FileTwoPercents", file, "a%b%c", bad_format},
  };
  // One row is added for each forbidden character, placed between two harmless letters so that
  // nothing else can cause the refusal. The symbol becomes part of the case name, which works
  // because runCases uses the name only for tracing and lookup, not as a GoogleTest name.
  for (char c : std::string("?<>|\"=")) {
    cases.push_back(
        {std::string("DirHolds") + c, directory, std::string("a") + c + "b", forbidden});
  }
  // The file filter forbids separators and the colon as well, since it names a file inside a
  // directory; the directory filter accepts them, as in "C:\logs\*". A question mark is refused
  // for directories but is not in this set.
  for (char c : std::string("<>:\"\\/|=")) {
    cases.push_back({std::string("FileHolds") + c, file, std::string("a") + c + "b", bad_format});
  }
  runCases(cases);
}

}  // namespace
