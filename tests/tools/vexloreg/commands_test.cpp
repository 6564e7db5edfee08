/*
 * Checks the registry command line tool on adding, querying, deleting, protecting, importing and
 * exporting keys. Most tests call the command function inside this process on a registry opened in
 * a temporary state root, and read exit code, output and error text from the fixture. Where the
 * program itself matters, as in the round trip through .reg files, it is started as a child
 * process instead. A rule that runs through the refusal tests is that a command which fails leaves
 * nothing behind, so they end by querying for a key that must not exist.
 */
#include "tools/vexloreg/commands.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include <gtest/gtest.h>

#include "oslayer/state/state_dir.h"
#include "support/child_process.h"
#include "support/temp_state_root.h"
#include "support/write_targets.h"
#include "support/test_paths.h"

namespace {

namespace reg = oslayer::registry;

// Reads raw bytes, so a comparison covers encoding marks and line ends too. A file that cannot be
// opened reads as an empty string.
std::string readFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::filesystem::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary) << text;
}

// Shares its name with the namespace vexloreg. That works because a name in front of "::" is
// looked up among namespaces and types, so vexloreg::runCommand still finds the namespace while
// vexloreg({...}) calls this function.
vexlo_test::CommandResult vexloreg(std::vector<std::string> args) {
  args.insert(args.begin(), vexlo_test::builtProgram("tools/vexloreg/vexloreg"));
  return vexlo_test::runCommand(args).value_or(vexlo_test::CommandResult{});
}

// Runs commands in this process on a store in a fresh state root.
class VexloregTest : public testing::Test {
protected:
  // The state root is a member and so exists before this runs, which puts the registry file inside
  // it. A failed assertion here makes GoogleTest skip the test body, so the tests may use
  // registry_ without checking it.
  void SetUp() override {
    oslayer::Status status = oslayer::ERROR_SUCCESS;
    registry_ = reg::openRegistry(oslayer::state::registryFile(), status);
    ASSERT_TRUE(registry_);
  }

  // Empties both streams first, so out_ and err_ describe the latest command alone. Check them
  // before the next call to run().
  int run(const std::vector<std::string>& args) {
    out_.str("");
    err_.str("");
    return vexloreg::runCommand(*registry_, args, out_, err_);
  }
  // The export of `key` as UTF-8, or the error.
  std::string exported(const std::string& key) {
    // Returning the error text on failure makes a failed comparison show why the export did not
    // work.
    return run({"export", key, "--utf8"}) == vexloreg::kExitOk ? out_.str() : err_.str();
  }

  // Declared before registry_ because members are destroyed in reverse order: the registry is
  // closed while its folder still exists.
  vexlo_test::TempStateRoot state_;
  std::unique_ptr<reg::Registry> registry_;
  std::ostringstream out_;
  std::ostringstream err_;
};

// Imports a file, exports the key and expects the same bytes, once in the export's default
// encoding and once with --utf8.
TEST(Vexloreg, ImportThenExportGivesBackTheFixture) {
  struct Fixture {
    const char* file;
    std::vector<std::string> export_options;
  };
  const Fixture fixtures[] = {{"every_type.reg", {}}, {"every_type.utf8.reg", {"--utf8"}}};
  for (const auto& fixture : fixtures) {
    SCOPED_TRACE(fixture.file);
    // A new root for each file keeps the second import from merging into the keys of the first,
    // which could hide a value that was not imported.
    vexlo_test::TempStateRoot state;
    const auto source = std::filesystem::path(VEXLO_TEST_DATA_DIR) / fixture.file;
    const auto imported = vexloreg({"import", source.string()});
    ASSERT_EQ(imported.exitCode, 0) << imported.errorOutput;
    const auto target = state.path() / "export.reg";
    // Since the bytes must equal the source, the export has to print the key as the file spells
    // it, not as it is typed here.
    std::vector<std::string> args = {"export", "HKLM\\software\\VEXLO FIXTURE", target.string()};
    args.insert(args.end(), fixture.export_options.begin(), fixture.export_options.end());
    const auto exported = vexloreg(args);
    ASSERT_EQ(exported.exitCode, 0) << exported.errorOutput;
    EXPECT_EQ(readFile(target), readFile(source));
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    // The mask drops the file type bits from st_mode. 0600 leaves reading and writing to the owner
    // and gives group and others nothing.
    EXPECT_EQ(info.st_mode & 0777, 0600u) << "exports may hold secrets";
  }
}

// Each file starts with a good key and has its fault further down, so an import that applied lines
// as it went would leave HKLM\Imported behind. The message has to name the faulty line.
TEST_F(VexloregTest, MalformedFileImportsNothingAndNamesTheLine) {
  const std::string header = "Windows Registry Editor Version 5.00\r\n\r\n";
  struct Case {
    const char* what;
    std::string text;
    const char* message;
  };
  const Case cases[] = {
      {"bad line at the end",
       header + "[HKEY_LOCAL_MACHINE\\Imported]\r\n\"a\"=\"b\"\r\n\"c\"=hex:0g\r\n", "line 5:"},
      {"unknown root", header + "[HKEY_LOCAL_MACHINE\\Imported]\r\n[HKEY_NOWHERE\\X]\r\n",
       "line 4:"},
      {"key name too long",
       header + "[HKEY_LOCAL_MACHINE\\Imported]\r\n\"a\"=\"b\"\r\n[HKEY_LOCAL_MACHINE\\" +
           std::string(256, 'k') + "]\r\n",
       "line 5:"},
      {"read-only key",
       header + "[HKEY_LOCAL_MACHINE\\Imported]\r\n[HKEY_LOCAL_MACHINE\\Locked\\New]\r\n",
       "line 4:"},
  };
  // The read-only case needs this key to exist and be protected before the loop begins.
  ASSERT_EQ(run({"add", "HKLM\\Locked"}), vexloreg::kExitOk);
  ASSERT_EQ(run({"protect", "HKLM\\Locked"}), vexloreg::kExitOk);
  EXPECT_EQ(run({"import", state_.path().string()}), vexloreg::kExitFailed) << "a folder";
  EXPECT_NE(err_.str().find("cannot read"), std::string::npos) << err_.str();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto file = state_.path() / "bad.reg";
    writeFile(file, c.text);
    EXPECT_EQ(run({"import", file.string()}), vexloreg::kExitFailed);
    EXPECT_NE(err_.str().find(c.message), std::string::npos) << err_.str();
    EXPECT_NE(err_.str().find("nothing was imported"), std::string::npos) << err_.str();
    // Runs last in the loop because run() replaces the error text that the lines above examine.
    EXPECT_EQ(run({"query", "HKLM\\Imported"}), vexloreg::kExitFailed) << "the key was made";
  }
}

// Adds one value for each case and queries it alone, comparing the whole output. All values go
// into the same key, so each case has a name of its own.
TEST_F(VexloregTest, AddsEveryTypeAndShowsIt) {
  struct Case {
    std::vector<std::string> args;
    std::string shown;
  };
  // Without -t the type is REG_SZ, and an empty name is shown as (Default). In multi-strings the
  // two characters \0 separate entries unless -S names another separator; the listing uses \0
  // either way, and one separator at the end adds no empty entry. 4294967295 is the largest
  // REG_DWORD, 0xffffffff. A type given as a number takes its data as hex digits.
  const Case cases[] = {
      {{"-v", "sz", "-d", "text"}, "sz    REG_SZ    text"},
      {{"-v", "", "-d", "default"}, "(Default)    REG_SZ    default"},
      {{"-v", "exp", "-t", "REG_EXPAND_SZ", "-d", "%PATH%"}, "exp    REG_EXPAND_SZ    %PATH%"},
      {{"-v", "multi", "-t", "REG_MULTI_SZ", "-d", "a\\0b"}, "multi    REG_MULTI_SZ    a\\0b"},
      {{"-v", "multi2", "-t", "reg_multi_sz", "-d", "a;b;c", "-S", ";"},
       "multi2    REG_MULTI_SZ    a\\0b\\0c"},
      {{"-v", "multi3", "-t", "REG_MULTI_SZ", "-d", "a\\0b\\0"}, "multi3    REG_MULTI_SZ    a\\0b"},
      {{"-v", "dw", "-t", "REG_DWORD", "-d", "4294967295"}, "dw    REG_DWORD    0xffffffff"},
      {{"-v", "be", "-t", "REG_DWORD_BIG_ENDIAN", "-d", "0x1234"},
       "be    REG_DWORD_BIG_ENDIAN    0x1234"},
      {{"-v", "qw", "-t", "REG_QWORD", "-d", "0x100000000"}, "qw    REG_QWORD    0x100000000"},
      {{"-v", "bin", "-t", "REG_BINARY", "-d", "00,ff,10"}, "bin    REG_BINARY    00FF10"},
      {{"-v", "none", "-t", "REG_NONE"}, "none    REG_NONE    "},
      {{"-v", "other", "-t", "0x20000", "-d", "abcd"}, "other    0x20000    ABCD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    std::vector<std::string> args = {"add", "HKCU\\Types"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ASSERT_EQ(run(args), vexloreg::kExitOk) << err_.str();
    // args[1] is the value name, since each case begins with -v. The key is typed in lower case
    // here but must be printed as it was created, "Types": lookup ignores case and the stored
    // spelling stays.
    ASSERT_EQ(run({"query", "HKEY_CURRENT_USER\\types", "-v", c.args[1]}), vexloreg::kExitOk)
        << err_.str();
    EXPECT_EQ(out_.str(), "HKEY_CURRENT_USER\\Types\n    " + c.shown + "\n\n");
  }
}

// Data that cannot be turned into its type is a usage error, found before the key is created.
TEST_F(VexloregTest, RefusesDataThatDoesNotFitItsType) {
  // 4294967296 is one more than 32 bits can hold. "abc" has an odd number of hex digits, so its
  // last byte is incomplete. An empty entry at the start or in the middle of a multi-string is
  // refused, because an empty string marks the end of the list in the stored form. The last case
  // has data but no -v to say where it belongs.
  const std::vector<std::string> cases[] = {
      {"-v", "a", "-t", "REG_DWORD", "-d", "4294967296"},
      {"-v", "a", "-t", "REG_DWORD", "-d", "-1"},
      {"-v", "a", "-t", "REG_QWORD", "-d", "12x"},
      {"-v", "a", "-t", "REG_BINARY", "-d", "abc"},
      {"-v", "a", "-t", "REG_BINARY", "-d", "zz"},
      {"-v", "a", "-t", "REG_WHATEVER"},
      {"-v", "a", "-t", "REG_MULTI_SZ", "-d", "a\\0\\0b"},
      {"-v", "a", "-t", "REG_MULTI_SZ", "-d", "\\0a"},
      {"-v", "a", "-t", "REG_MULTI_SZ", "-d", "a;;b", "-S", ";"},
      {"-d", "data without a value name"},
  };
  for (const auto& args : cases) {
    std::vector<std::string> line = {"add", "HKLM\\Refused"};
    line.insert(line.end(), args.begin(), args.end());
    EXPECT_EQ(run(line), vexloreg::kExitUsage) << args.back();
  }
  EXPECT_EQ(run({"query", "HKLM\\Refused"}), vexloreg::kExitFailed) << "nothing was written";
  // An unknown root is a failure and not a usage error: the command line is well formed, but the
  // key cannot be reached.
  EXPECT_EQ(run({"add", "NOWHERE\\Refused"}), vexloreg::kExitFailed);
  EXPECT_EQ(run({"frobnicate"}), vexloreg::kExitUsage);
}

// Text that is not UTF-8 would be stored as U+FFFD: add and import refuse it, name the value and
// store nothing.
TEST_F(VexloregTest, RefusesTextThatIsNotUtf8) {
  // In order: a byte that UTF-8 does not use, a lead byte without its continuation, an encoded
  // surrogate (U+D800), an overlong form of '/', and a sequence cut off at the end. The first
  // literal is split because "c" and "d" are hex digits and would otherwise be read as part of the
  // \xFF escape.
  const std::vector<std::string> bad_texts = {"ab\xFF" "cd", "ab\xC3\x28", "ab\xED\xA0\x80",
                                              "\xC0\xAF", "ends in \xE2\x82"};
  for (const std::string& bad : bad_texts) {
    SCOPED_TRACE(bad);
    for (const char* type : {"REG_SZ", "REG_EXPAND_SZ", "REG_MULTI_SZ"}) {
      SCOPED_TRACE(type);
      EXPECT_EQ(run({"add", "HKLM\\Refused", "-v", "Clientname", "-t", type, "-d", bad}),
                vexloreg::kExitFailed);
      EXPECT_NE(err_.str().find("\"Clientname\""), std::string::npos) << err_.str();
      EXPECT_NE(err_.str().find("not valid UTF-8 text"), std::string::npos) << err_.str();
    }
    const auto file = state_.path() / "bad.reg";
    writeFile(file, "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Refused]\r\n"
                    "\"Good\"=\"text\"\r\n\"Clientname\"=\"" + bad + "\"\r\n");
    EXPECT_EQ(run({"import", file.string()}), vexloreg::kExitFailed);
    EXPECT_NE(err_.str().find("line 5: ill-formed UTF-8 text in \"Clientname\"="), std::string::npos)
        << err_.str();
  }
  // String data given as bytes: a lone surrogate, or half a unit.
  const std::vector<std::pair<std::string, std::string>> bad_data = {
      {"hex(1):61,00,00,d8,00,00", "ill-formed UTF-16 text"},
      {"hex(2):61,00,00,dc,62,00,00,00", "ill-formed UTF-16 text"},
      {"hex(7):61,00,00,00,3d,d8,00,00,00,00", "ill-formed UTF-16 text"},
      {"hex(1):61,00,62", "half a UTF-16 unit"},
      {"hex(7):61,00,00,00,00", "half a UTF-16 unit"},
  };
  for (const auto& [data, shown] : bad_data) {
    SCOPED_TRACE(data);
    const auto file = state_.path() / "bad-data.reg";
    writeFile(file, "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Refused]\r\n"
                    "\"Good\"=\"text\"\r\n\"Clientname\"=" + data + "\r\n");
    EXPECT_EQ(run({"import", file.string()}), vexloreg::kExitFailed);
    EXPECT_NE(err_.str().find("line 5: "), std::string::npos) << err_.str();
    EXPECT_NE(err_.str().find(shown), std::string::npos) << err_.str();
    EXPECT_NE(err_.str().find("\"Clientname\""), std::string::npos) << err_.str();
  }
  EXPECT_EQ(run({"query", "HKLM\\Refused"}), vexloreg::kExitFailed) << "something was written";
  // A UTF-16LE file (as Windows writes them) with a lone surrogate in a value.
  std::string utf16 = "\xFF\xFE";
  for (const char c : std::string("Windows Registry Editor Version 5.00\r\n\r\n"
                                  "[HKEY_LOCAL_MACHINE\\Refused]\r\n\"Clientname\"=\"a")) {
    // For ASCII text, adding a zero byte after each character gives UTF-16LE.
    utf16 += std::string{c, '\0'};
  }
  // The lengths are given because the literals contain zero bytes, at which a plain conversion
  // would stop. The bytes are the unit D800, then the closing quote, carriage return and line
  // feed.
  utf16 += std::string("\x00\xD8", 2) + std::string("\"\0\r\0\n\0", 6);
  const auto file = state_.path() / "bad16.reg";
  writeFile(file, utf16);
  EXPECT_EQ(run({"import", file.string()}), vexloreg::kExitFailed);
  EXPECT_NE(err_.str().find("line 4: ill-formed UTF-16 text in \"Clientname\"="), std::string::npos)
      << err_.str();
  EXPECT_EQ(run({"query", "HKLM\\Refused"}), vexloreg::kExitFailed) << "something was written";

  // The program as a user runs it.
  const auto result = vexloreg({"add", "HKLM\\Refused", "-v", "Clientname", "-d", "ab\xFF" "cd"});
  EXPECT_NE(result.exitCode, 0);
  // The message shows the bad byte as the four characters \xFF, so the error output itself stays
  // readable text.
  EXPECT_NE(result.errorOutput.find("ab\\xFFcd"), std::string::npos) << result.errorOutput;
  EXPECT_EQ(run({"query", "HKLM\\Refused"}), vexloreg::kExitFailed) << "something was written";
  // Well-formed text beyond ASCII is stored as given.
  ASSERT_EQ(run({"add", "HKLM\\Kept", "-v", "Clientname", "-d", "caf\xC3\xA9 \xF0\x9F\x98\x80"}),
            vexloreg::kExitOk);
  ASSERT_EQ(run({"query", "HKLM\\Kept", "-v", "Clientname"}), vexloreg::kExitOk);
  EXPECT_NE(out_.str().find("caf\xC3\xA9 \xF0\x9F\x98\x80"), std::string::npos);
}

// The first add creates Tree and A on the way to B. Deleting a value ignores case, so "DROP"
// removes "drop" and a second attempt finds nothing. Deleting A takes B along, though the key is
// not empty.
TEST_F(VexloregTest, DeletesValuesAndKeyTrees) {
  ASSERT_EQ(run({"add", "HKLM\\Tree\\A\\B", "-v", "v", "-d", "1"}), vexloreg::kExitOk);
  ASSERT_EQ(run({"add", "HKLM\\Tree", "-v", "keep", "-d", "1"}), vexloreg::kExitOk);
  ASSERT_EQ(run({"add", "HKLM\\Tree", "-v", "drop", "-d", "1"}), vexloreg::kExitOk);
  EXPECT_EQ(run({"delete", "HKLM\\Tree", "-v", "DROP"}), vexloreg::kExitOk);
  EXPECT_EQ(run({"delete", "HKLM\\Tree", "-v", "drop"}), vexloreg::kExitFailed);
  EXPECT_EQ(run({"delete", "HKLM\\Tree\\A"}), vexloreg::kExitOk);
  EXPECT_EQ(run({"delete", "HKLM\\Tree\\A"}), vexloreg::kExitFailed);
  EXPECT_EQ(exported("HKLM\\Tree"),
            "Windows Registry Editor Version 5.00\r\n\r\n"
            "[HKEY_LOCAL_MACHINE\\Tree]\r\n\"keep\"=\"1\"\r\n\r\n");
  EXPECT_EQ(run({"delete", "HKLM"}), vexloreg::kExitFailed) << "a root cannot go";
}

// Protection blocks changing a value and deleting the key but still allows queries. Unprotecting
// has to work on a protected key, or the state could not be left again.
TEST_F(VexloregTest, ProtectedKeyRefusesChangesUntilUnprotected) {
  ASSERT_EQ(run({"add", "HKLM\\Guarded", "-v", "v", "-d", "1"}), vexloreg::kExitOk);
  ASSERT_EQ(run({"protect", "HKLM\\Guarded"}), vexloreg::kExitOk);
  ASSERT_EQ(run({"query", "HKLM\\Guarded"}), vexloreg::kExitOk);
  EXPECT_NE(out_.str().find("(read-only)"), std::string::npos) << out_.str();
  EXPECT_EQ(run({"add", "HKLM\\Guarded", "-v", "v", "-d", "2"}), vexloreg::kExitFailed);
  EXPECT_NE(err_.str().find("access denied"), std::string::npos) << err_.str();
  EXPECT_EQ(run({"delete", "HKLM\\Guarded"}), vexloreg::kExitFailed);
  EXPECT_EQ(run({"unprotect", "HKLM\\Guarded"}), vexloreg::kExitOk);
  EXPECT_EQ(run({"add", "HKLM\\Guarded", "-v", "v", "-d", "2"}), vexloreg::kExitOk);
}

// An import changes what the file names and leaves the rest. "OLD" sets the existing value, which
// keeps its spelling "old"; "gone"=- removes a value; "missing"=- is no error although there is
// nothing to remove. The file also shows that plain line feeds and the short root HKLM are
// accepted.
TEST_F(VexloregTest, ImportMergesIntoExistingKeys) {
  ASSERT_EQ(run({"add", "HKLM\\Merge", "-v", "old", "-d", "1"}), vexloreg::kExitOk);
  ASSERT_EQ(run({"add", "HKLM\\Merge", "-v", "gone", "-d", "1"}), vexloreg::kExitOk);
  ASSERT_EQ(run({"add", "HKLM\\Merge\\Dropped"}), vexloreg::kExitOk);
  const auto file = state_.path() / "merge.reg";
  writeFile(file,
            "Windows Registry Editor Version 5.00\n\n"
            "[-HKEY_LOCAL_MACHINE\\Merge\\Dropped]\n"
            "[HKLM\\Merge]\n\"OLD\"=\"2\"\n\"gone\"=-\n\"missing\"=-\n\"new\"=dword:00000003\n");
  ASSERT_EQ(run({"import", file.string()}), vexloreg::kExitOk) << err_.str();
  EXPECT_EQ(exported("HKLM\\Merge"),
            "Windows Registry Editor Version 5.00\r\n\r\n"
            "[HKEY_LOCAL_MACHINE\\Merge]\r\n\"old\"=\"2\"\r\n\"new\"=dword:00000003\r\n\r\n");
}

// An export names any path the user gives: /dev/null or a pipe is written as it is, never replaced
// by a file; a link (exports may hold secrets), a folder or a socket is refused with a non-zero exit.
TEST_F(VexloregTest, ExportReplacesOnlyMissingOrRegularFiles) {
  ASSERT_EQ(run({"add", "HKLM\\Exported", "-v", "name", "-d", "value"}), vexloreg::kExitOk);
  // The helper supplies the targets, and the function passed to it reports whether the export
  // succeeded.
  vexlo_test::checkWriterOnEveryTarget(
      [&](const std::filesystem::path& target) {
        const int exit_code = run({"export", "HKLM\\Exported", target.string()});
        // Error text and exit code must agree: a refusal says why, and a success prints no error.
        EXPECT_EQ(err_.str().empty(), exit_code == vexloreg::kExitOk) << err_.str();
        return exit_code == vexloreg::kExitOk;
      },
      true);
  ASSERT_EQ(run({"export", "HKLM\\Exported", state_.path().string()}), vexloreg::kExitFailed);
  EXPECT_NE(err_.str().find("cannot write " + state_.path().string() + ": is a directory"),
            std::string::npos)
      << err_.str();
}

}  // namespace
