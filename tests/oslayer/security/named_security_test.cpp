/*
 * Checks the calls that set, read and list audit lists (SACLs) on files and registry keys by name.
 * The fixture turns the security privilege on and makes a file, a folder, a symbolic link and a
 * key, so each test starts from objects that exist and carry no list yet. Lists are built by a
 * helper, written under one name, and read back under that name or another one for the same
 * object. The last test takes the privilege away again to see what still works without it.
 */
#include "oslayer/security/named_security.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "oslayer/registry/registry.h"
#include "oslayer/security/privilege.h"
#include "support/temp_state_root.h"

namespace {

namespace fs = std::filesystem;
namespace reg = oslayer::registry;
namespace sec = oslayer::security;
using oslayer::ERROR_SUCCESS;
using sec::SeObjectType;

constexpr auto kSacl = sec::SACL_SECURITY_INFORMATION;

// Gives one audit entry per SID, in the order passed. With no SIDs the result is an initialized
// list without entries, which is a value of its own and not the same as having no list.
sec::Acl auditList(std::vector<sec::Sid> sids) {
  sec::Acl acl;
  // EXPECT and not ASSERT, because ASSERT returns without a value and so does not compile in a
  // function that returns one.
  EXPECT_EQ(sec::initializeAcl(acl, 256, sec::ACL_REVISION), ERROR_SUCCESS);
  for (const auto& sid : sids) {
    EXPECT_EQ(
        sec::addAuditAccessAceEx(acl, sec::ACL_REVISION, sec::SUB_CONTAINERS_AND_OBJECTS_INHERIT,
                                 sec::GENERIC_ALL | sec::ACCESS_SYSTEM_SECURITY | sec::SYNCHRONIZE,
                                 sid, true, true),
        ERROR_SUCCESS);
  }
  return acl;
}

class NamedSecurity : public ::testing::Test {
protected:
  NamedSecurity() {
    // Comes first because reading or writing a SACL is refused with ERROR_PRIVILEGE_NOT_HELD while
    // the privilege is off.
    EXPECT_EQ(sec::adjustTokenPrivilege(sec::kSecurityPrivilegeName, true), ERROR_SUCCESS);
    fs::create_directories(files_.path() / "folder");
    std::ofstream(files_.path() / "folder" / "file.txt") << "x";
    // The link sits beside the folder and leads to the file inside it, so "folder/../link" reaches
    // file.txt through both a ".." step and a symbolic link.
    fs::create_symlink(files_.path() / "folder" / "file.txt", files_.path() / "link");
    reg::KeyHandle key = reg::kNullKey;
    // root_ is a member and so already exists when this body runs: the key is made after the
    // temporary state root is in place. Only the key's existence matters, so its handle is closed
    // at once.
    EXPECT_EQ(reg::processRegistry()->createKey(reg::HKEY_LOCAL_MACHINE, "SOFTWARE\\Audited\\Key",
                                                0, reg::KEY_ALL_ACCESS, key),
              ERROR_SUCCESS);
    (void)reg::closeKey(key);
  }
  // Runs before root_ and files_ are destroyed, and leaves the privilege off for the next test in
  // this process.
  ~NamedSecurity() override { (void)sec::adjustTokenPrivilege(sec::kSecurityPrivilegeName, false); }

  std::string file(const std::string& relative) const {
    return (files_.path() / relative).string();
  }

  // Declared before files_, so it is built first and destroyed last.
  vexlo_test::TempStateRoot root_;
  vexlo_test::TempDir files_;
};

TEST_F(NamedSecurity, ListsAreKeptPerObjectWithNoListApartFromEmpty) {
  struct Object {
    std::string name;
    SeObjectType type;
    std::string alias;  // another name of the same object
  };
  const Object objects[] = {
      {file("folder/file.txt"), SeObjectType::SE_FILE_OBJECT, file("folder/../link")},
      {file("folder"), SeObjectType::SE_FILE_OBJECT, file("folder/.")},
      {"MACHINE\\SOFTWARE\\Audited\\Key", SeObjectType::SE_REGISTRY_KEY,
       "machine\\software\\AUDITED\\key"},
  };
  for (const Object& object : objects) {
    SCOPED_TRACE(object.name);
    // Starts with a value, so that the check for no list fails if the call succeeds but leaves its
    // output untouched.
    std::optional<sec::Acl> sacl = sec::Acl{};
    ASSERT_EQ(sec::getNamedSecurityInfo(object.name, object.type, kSacl, sacl), ERROR_SUCCESS);
    EXPECT_FALSE(sacl);

    // A pointer to a list without entries stores that empty list; a null pointer, further down,
    // removes the list.
    const sec::Acl empty = auditList({});
    ASSERT_EQ(sec::setNamedSecurityInfo(object.name, object.type, kSacl, &empty), ERROR_SUCCESS);
    // Reading under the alias finds the list only if both spellings lead to the same stored
    // object.
    ASSERT_EQ(sec::getNamedSecurityInfo(object.alias, object.type, kSacl, sacl), ERROR_SUCCESS);
    ASSERT_TRUE(sacl);
    EXPECT_EQ(*sacl, empty);

    // A write replaces the whole list.
    const sec::Acl two = auditList({sec::userSid(1000), sec::everyoneSid()});
    // Two entries go in under the alias, then one under the name. Were the lists kept per
    // spelling, the alias would hold a second copy; were they merged, the read below would show
    // more than one entry.
    ASSERT_EQ(sec::setNamedSecurityInfo(object.alias, object.type, kSacl, &two), ERROR_SUCCESS);
    const sec::Acl one = auditList({sec::everyoneSid()});
    ASSERT_EQ(sec::setNamedSecurityInfo(object.name, object.type, kSacl, &one), ERROR_SUCCESS);
    ASSERT_EQ(sec::getNamedSecurityInfo(object.name, object.type, kSacl, sacl), ERROR_SUCCESS);
    EXPECT_EQ(sacl, one);

    // Null takes the list away, and the read after it still succeeds, reporting no list instead of
    // an error.
    ASSERT_EQ(sec::setNamedSecurityInfo(object.name, object.type, kSacl, nullptr), ERROR_SUCCESS);
    ASSERT_EQ(sec::getNamedSecurityInfo(object.name, object.type, kSacl, sacl), ERROR_SUCCESS);
    EXPECT_FALSE(sacl);
  }
}

TEST_F(NamedSecurity, ObjectsOfBothKindsStayApartAndAreListed) {
  const sec::Acl file_list = auditList({sec::everyoneSid()});
  const sec::Acl key_list = auditList({sec::userSid(1000), sec::everyoneSid()});
  ASSERT_EQ(
      sec::setNamedSecurityInfo(file("folder"), SeObjectType::SE_FILE_OBJECT, kSacl, &file_list),
      ERROR_SUCCESS);
  // This key was not created by its own name; it exists as the parent of the fixture's
  // SOFTWARE\Audited\Key.
  ASSERT_EQ(sec::setNamedSecurityInfo("MACHINE\\SOFTWARE\\Audited", SeObjectType::SE_REGISTRY_KEY,
                                      kSacl, &key_list),
            ERROR_SUCCESS);
  std::vector<sec::StoredSacl> stored;
  ASSERT_EQ(sec::listStoredSacls(stored), ERROR_SUCCESS);
  ASSERT_EQ(stored.size(), 2u);
  // The listing gives the file object before the registry key.
  EXPECT_EQ(stored[0].type, SeObjectType::SE_FILE_OBJECT);
  // The stored name is the canonical path, with links resolved, so the expected value has to go
  // through fs::canonical too.
  EXPECT_EQ(stored[0].name, fs::canonical(files_.path() / "folder").string());
  EXPECT_EQ(stored[0].sacl, file_list);
  EXPECT_EQ(stored[1].type, SeObjectType::SE_REGISTRY_KEY);
  // The key went in under the root "MACHINE" and is listed under "HKEY_LOCAL_MACHINE". That long
  // root is refused on input, as the next test shows, so a listed key name cannot be passed back
  // unchanged.
  EXPECT_EQ(stored[1].name, "HKEY_LOCAL_MACHINE\\SOFTWARE\\Audited");
  EXPECT_EQ(stored[1].sacl, key_list);
  // A registry path is not a file, and a key has no file list.
  std::optional<sec::Acl> sacl;
  EXPECT_NE(sec::getNamedSecurityInfo("MACHINE\\SOFTWARE\\Audited", SeObjectType::SE_FILE_OBJECT,
                                      kSacl, sacl),
            ERROR_SUCCESS);
}

TEST_F(NamedSecurity, RefusesWhatIsNoObjectOrNotAllowed) {
  const sec::Acl one = auditList({sec::everyoneSid()});
  sec::Acl overfull = one;
  // The entry stays while the declared size shrinks. In the Windows layout the list needs 28
  // bytes: 8 for its header and 20 for one entry for everyone, which is more than 16.
  overfull.size = 16;
  struct Case {
    const char* what;
    std::string name;
    SeObjectType type;
    sec::SecurityInformation info;
    const sec::Acl* acl;
    oslayer::Status status;
  };
  // The two missing paths differ in where they break off: if just the last part is absent the
  // status is ERROR_FILE_NOT_FOUND, if its folder is absent it is ERROR_PATH_NOT_FOUND.
  const Case cases[] = {
      {"relative path", "folder/file.txt", SeObjectType::SE_FILE_OBJECT, kSacl, &one,
       oslayer::ERROR_INVALID_NAME},
      {"missing file", file("folder/none"), SeObjectType::SE_FILE_OBJECT, kSacl, &one,
       oslayer::ERROR_FILE_NOT_FOUND},
      {"missing folder", file("none/file"), SeObjectType::SE_FILE_OBJECT, kSacl, &one,
       oslayer::ERROR_PATH_NOT_FOUND},
      {"long root", "HKEY_LOCAL_MACHINE\\SOFTWARE", SeObjectType::SE_REGISTRY_KEY, kSacl, &one,
       oslayer::ERROR_INVALID_PARAMETER},
      {"missing key", "MACHINE\\SOFTWARE\\None", SeObjectType::SE_REGISTRY_KEY, kSacl, &one,
       oslayer::ERROR_FILE_NOT_FOUND},
      {"other object type", file("folder"), SeObjectType::SE_SERVICE, kSacl, &one,
       oslayer::ERROR_INVALID_PARAMETER},
      {"other information", file("folder"), SeObjectType::SE_FILE_OBJECT,
       sec::DACL_SECURITY_INFORMATION, &one, oslayer::ERROR_INVALID_PARAMETER},
      {"list over its size", file("folder"), SeObjectType::SE_FILE_OBJECT, kSacl, &overfull,
       oslayer::ERROR_INVALID_ACL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sec::setNamedSecurityInfo(c.name, c.type, c.info, c.acl), c.status);
  }
  // Without the privilege enabled, neither reading nor writing.
  ASSERT_EQ(sec::adjustTokenPrivilege(sec::kSecurityPrivilegeName, false), ERROR_SUCCESS);
  std::optional<sec::Acl> sacl;
  EXPECT_EQ(sec::getNamedSecurityInfo(file("folder"), SeObjectType::SE_FILE_OBJECT, kSacl, sacl),
            oslayer::ERROR_PRIVILEGE_NOT_HELD);
  EXPECT_EQ(sec::setNamedSecurityInfo(file("folder"), SeObjectType::SE_FILE_OBJECT, kSacl, &one),
            oslayer::ERROR_PRIVILEGE_NOT_HELD);
  std::vector<sec::StoredSacl> stored;
  // Listing works with the privilege off, and the empty result also shows that none of the refused
  // writes above stored anything.
  ASSERT_EQ(sec::listStoredSacls(stored), ERROR_SUCCESS);
  EXPECT_TRUE(stored.empty());
}

}  // namespace
