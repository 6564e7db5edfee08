// vexlosec as a program: the audit lists and the auditing mode seen and changed
// by hand.
#include <gtest/gtest.h>

#include <filesystem>

#include "oslayer/registry/registry.h"
#include "oslayer/security/named_security.h"
#include "oslayer/security/privilege.h"
#include "support/child_process.h"
#include "support/temp_state_root.h"

namespace {

namespace fs = std::filesystem;
namespace sec = oslayer::security;

// Runs the built tool as a child process, with the program path put in front of `args`. If there
// is no result the test is marked failed, and an empty one is returned so the caller's checks
// still run instead of reading an empty optional.
vexlo_test::CommandResult vexlosec(std::vector<std::string> args) {
  args.insert(args.begin(), vexlo_test::builtProgram("tools/vexlosec/vexlosec"));
  auto result = vexlo_test::runCommand(args);
  EXPECT_TRUE(result.has_value());
  return result.value_or(vexlo_test::CommandResult{});
}

class Vexlosec : public ::testing::Test {
protected:
  // GoogleTest builds a new fixture for each test, so the two tests never share a root_ or files_.
  vexlo_test::TempStateRoot root_;
  vexlo_test::TempDir files_;
};

TEST_F(Vexlosec, AddsShowsAndClearsAuditLists) {
  oslayer::registry::KeyHandle key = oslayer::registry::kNullKey;
  ASSERT_EQ(oslayer::registry::processRegistry()->createKey(oslayer::registry::HKEY_LOCAL_MACHINE,
                                                            "SOFTWARE\\Watched", 0,
                                                            oslayer::registry::KEY_ALL_ACCESS, key),
            oslayer::ERROR_SUCCESS);
  (void)oslayer::registry::closeKey(key);
  const std::string folder = files_.path().string();
  struct Object {
    const char* type;
    std::string name;
  };
  // Both object types go through the same steps. The key is named with MACHINE here, while the
  // listing further down must show it under HKEY_LOCAL_MACHINE.
  for (const Object& object :
       {Object{"file", folder}, Object{"key", "MACHINE\\SOFTWARE\\Watched"}}) {
    SCOPED_TRACE(object.type);
    EXPECT_NE(vexlosec({"sacl", "show", object.type, object.name}).output.find("no list"),
              std::string::npos);
    ASSERT_EQ(
        vexlosec({"sacl", "add", object.type, object.name, "S-1-22-1-1000", "0x20000"}).exitCode,
        0);
    // The optional last argument is combined with the default flags: 0xC0 without it, 0xC0 | 3 =
    // 0xC3 with it, as the checks below expect.
    ASSERT_EQ(
        vexlosec({"sacl", "add", object.type, object.name, "S-1-1-0", "0x11000000", "3"}).exitCode,
        0);
    const auto shown = vexlosec({"sacl", "show", object.type, object.name});
    EXPECT_EQ(shown.exitCode, 0);
    EXPECT_NE(shown.output.find("flags 0xC0  mask 0x20000  S-1-22-1-1000"), std::string::npos)
        << shown.output;
    EXPECT_NE(shown.output.find("flags 0xC3  mask 0x11000000  S-1-1-0 (Everyone)"),
              std::string::npos)
        << shown.output;
  }
  // The agent's calls see what the tool wrote.
  ASSERT_EQ(sec::adjustTokenPrivilege(sec::kSecurityPrivilegeName, true), oslayer::ERROR_SUCCESS);
  std::optional<sec::Acl> sacl;
  ASSERT_EQ(sec::getNamedSecurityInfo(folder, sec::SeObjectType::SE_FILE_OBJECT,
                                      sec::SACL_SECURITY_INFORMATION, sacl),
            oslayer::ERROR_SUCCESS);
  ASSERT_TRUE(sacl);
  // Two adds must give two entries: the second extends the list and does not replace it.
  EXPECT_EQ(sacl->aces.size(), 2u);

  const auto listed = vexlosec({"sacl", "list"});
  // The listing is expected to hold the path with symbolic links resolved, which can differ from
  // `folder`.
  EXPECT_NE(listed.output.find("file " + fs::canonical(folder).string()), std::string::npos);
  EXPECT_NE(listed.output.find("key HKEY_LOCAL_MACHINE\\SOFTWARE\\Watched"), std::string::npos);

  ASSERT_EQ(vexlosec({"sacl", "clear", "file", folder}).exitCode, 0);
  EXPECT_NE(vexlosec({"sacl", "show", "file", folder}).output.find("no list"), std::string::npos);
  // Exit code 1 means the object does not exist; 2 means a bad argument, here a word where the
  // mask number belongs.
  EXPECT_EQ(vexlosec({"sacl", "show", "file", folder + "/missing"}).exitCode, 1);
  EXPECT_EQ(vexlosec({"sacl", "add", "file", folder, "S-1-1-0", "mask"}).exitCode, 2);
}

TEST_F(Vexlosec, SwitchesTheAuditingMode) {
  // Each call is a new process, so the mode read back must have been kept outside the process that
  // set it.
  EXPECT_EQ(vexlosec({"mode"}).output, "auditing mode: off\n");
  ASSERT_EQ(vexlosec({"mode", "on"}).exitCode, 0);
  EXPECT_EQ(vexlosec({"mode"}).output, "auditing mode: on\n");
  ASSERT_EQ(vexlosec({"mode", "off"}).exitCode, 0);
  EXPECT_EQ(vexlosec({"mode"}).output, "auditing mode: off\n");
  EXPECT_EQ(vexlosec({"mode", "maybe"}).exitCode, 2);
}

}  // namespace
