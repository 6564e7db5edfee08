// The system audit policy the objectives need: objectives in the registry are
// loaded as an engine's open does, and the policy they leave is read back
// through the auditpol program's listing and the security calls.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "VexloEventCollector/eventlog/advanced_audit.h"
#include "VexloEventCollector/eventlog/object_access_audit.h"
#include "oslayer/registry/registry.h"
#include "oslayer/security/audit_policy.h"
#include "oslayer/security/named_security.h"
#include "oslayer/security/privilege.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/registry_seed.h"
#include "support/temp_state_root.h"
#include "test_core.h"
#include "vexlo/platform/win_registry.h"

namespace {

namespace sec = oslayer::security;
using Listing = std::map<std::string, std::string>;

const std::string kLocal = "SOFTWARE\\Quorvane\\VexloWEC";

// Only the event ids and the type mask vary; the rest is a fixed tab-separated record. The mask is
// a decimal sum: in these tests "16" leads to success auditing, "8" to failure, "24" to both, and
// "1" to both as well.
std::string objective(const std::string &ids, const std::string &types) {
  return "3,5,5,5,7,8,0,0,0,0\t" + types + "\t32\t" + ids +
         "\t**\t0\t*\t0\t0\t*\t0\t0";
}

// An advanced objective for any Security event whose "events" list holds
// `events`.
std::string advObjective(const std::vector<std::string> &events) {
  std::string list;
  for (const std::string &event : events) {
    // The first name gets an opening quote and later ones a comma before it, so {"A", "B"} becomes
    // "A", "B" and an empty vector leaves an empty JSON array. Names go in unescaped and must hold
    // no quote or backslash.
    list += (list.empty() ? "\"" : ", \"") + event + "\"";
  }
  // The event type here stays SuccessAudit even for entries such as "Logon.Failure". Whether
  // success or failure auditing is needed comes from the suffix of the entry in "events", as the
  // advanced test below shows.
  return "{\"events\": [" + list +
         "], \"general_match\": {\"data\": \"**\", \"exclude\": \"0\"}, "
         "\"general_match_regex\": \"0\", \"event_id_match\": {\"data\": "
         "[\"*\"], \"exclude\": \"0\"}, \"user_match\": {\"data\": [], "
         "\"exclude\": \"0\"}, \"source_match\": {\"data\": [], \"exclude\": "
         "\"0\"}, \"event_type\": {\"SuccessAudit\": \"1\"}, \"log_type\": "
         "{\"Security\": \"1\"}, \"criticality\": {\"vexlo_alert_level\": "
         "\"0\", \"syslog3164_alert_level\": \"4\", \"cef_alert_level\": "
         "\"4\", \"leef_alert_level\": \"1\"}}";
}

std::string folderPolicy(const std::string &path) {
  // The path is pasted into a tab-separated record as it is, so it must not contain a tab.
  return "Folder\t" + path +
         "\tBoth\tFAM_CONTAINER_INHERIT_ACE|FAM_OBJECT_INHERIT_ACE\t"
         "FAM_GENERIC_ALL=1\tInclude\t*\tInclude\t*\t0\tInclude\t*\t"
         "1,5,5,5,2,3,0,0,0,0";
}

// An engine that audits the object-access subcategories one by one, as the
// channel engine does: their ids mark its subcategory table, and applying the
// policy runs the auditpol program over that table.
class SubcategoryCore : public vexlo_test::TestCore {
public:
  using TestCore::TestCore;

  // The rows stay and only their flags are cleared, so the table is loaded once per core while
  // each new derivation starts from nothing. Without the clearing, needs of objectives since
  // removed would linger in the next policy.
  void resetRequiredAuditCategories() override {
    TestCore::resetRequiredAuditCategories();
    for (ObjectAccessSubcategory &entry : table) {
      entry.requiredFlags = 0;
    }
  }
  bool noteRequiredAuditCategories(std::int32_t id,
                                   std::int32_t flags) override {
    // The category-wide need is noted for every id, also for those that mark the subcategory table
    // afterwards. An id such as 4624 stops here and leaves the table as it was.
    noteLegacyAuditCategories(id, flags);
    const bool object_access = isObjectAccessEvent(id);
    const bool filtering = isFilteringPlatformEvent(id);
    const bool other = isOtherObjectAccessEvent(id);
    if (object_access || filtering || other) {
      // Loaded on the first id that needs it. A core that sees no object-access id keeps an empty
      // table and hands that to the apply step.
      if (table.empty()) {
        table = loadObjectAccessSubcategoryTable();
      }
      markObjectAccessSubcategories(table, object_access, filtering, other,
                                    flags);
    }
    return true;
  }
  std::int32_t applyAuditPolicy() override {
    // Category settings are written first and the subcategory ones after them, so the finer choice
    // is the last one written. The result of neither step is passed on: the caller gets 1 even
    // when auditpol could not be run, and failures show only in the log.
    Core::applyAuditPolicy();
    applyObjectAccessSubcategories(table);
    return 1;
  }

  ObjectAccessSubcategoryTable table;
};

// Installed as the privilege check, this makes the process look like one that holds no privileges.
// Passing nullptr to the same setter takes it out again.
bool notHolder() { return false; }

class AuditPolicyTest : public testing::Test {
protected:
  AuditPolicyTest() {
    // The engine finds the auditpol program through this variable, so it runs the built one, the
    // same that the helpers below call directly.
    setenv(sec::kAuditpolVariable,
           vexlo_test::builtProgram("tools/auditpol/auditpol").c_str(), 1);
    vexlo_test::seedRegistry(kLocal, "Network",
                             {{"Destination1Host", "127.0.0.1"}});
  }
  ~AuditPolicyTest() override {
    // The check and the environment variable belong to the process, not to the fixture. Undoing
    // them here covers tests that leave early through a failed ASSERT, which would otherwise pass
    // their setting on to the next test.
    sec::setPrivilegeHolderCheckForTest(nullptr);
    unsetenv(sec::kAuditpolVariable);
  }

  void start(const std::vector<std::pair<std::string, std::uint32_t>> &config) {
    // The core is built on a reference to this configuration, so the configuration has to exist
    // first and outlive it. Each test calls this once at most, after seeding the registry.
    loaded_ = std::make_unique<vexlo_test::LoadedConfiguration>();
    for (const auto &[key, value] : config) {
      loaded_->configuration.setIntLocked("Config", key, value);
    }
    core_ = std::make_unique<SubcategoryCore>(loaded_->configuration, nullptr);
  }

  // Subcategory name to setting, as `auditpol /get /category:*` lists them.
  static Listing auditpolListing() {
    const std::string output = vexlo_test::commandOutput(
        {vexlo_test::builtProgram("tools/auditpol/auditpol"), "/get",
         "/category:*"});
    Listing listing;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
      // A subcategory row is indented by two spaces, with its name padded to 40 columns and the
      // setting from column 42 on. Headings, blank lines and rows without a setting fail one of
      // the two checks.
      if (line.rfind("  ", 0) != 0 || line.size() <= 42) {
        continue;
      }
      std::string name = line.substr(2, 40);
      // Cuts the padding: "Logon" followed by 35 spaces has its last other character at index 4,
      // so erasing starts at 5. For an all-blank name npos + 1 wraps to 0 and the name becomes
      // empty.
      name.erase(name.find_last_not_of(' ') + 1);
      listing[name] = line.substr(42);
    }
    return listing;
  }

  // Every subcategory "No Auditing" but those of `settings`; a category name
  // stands for all of its subcategories.
  static Listing expected(const Listing &settings) {
    Listing listing;
    std::vector<sec::Guid> categories;
    // The checks in this function are EXPECT and not ASSERT because a fatal assertion can only be
    // used in a function that returns void.
    EXPECT_EQ(sec::auditEnumerateCategories(categories),
              oslayer::ERROR_SUCCESS);
    for (const sec::Guid &category : categories) {
      std::string category_name;
      EXPECT_EQ(sec::auditLookupCategoryName(category, category_name),
                oslayer::ERROR_SUCCESS);
      std::vector<sec::Guid> subcategories;
      EXPECT_EQ(
          sec::auditEnumerateSubCategories(&category, false, subcategories),
          oslayer::ERROR_SUCCESS);
      for (const sec::Guid &subcategory : subcategories) {
        std::string name;
        EXPECT_EQ(sec::auditLookupSubCategoryName(subcategory, name),
                  oslayer::ERROR_SUCCESS);
        const auto own = settings.find(name);
        const auto whole = settings.find(category_name);
        // The subcategory's own entry wins over its category's. With "Object Access" at "Failure"
        // and "Filtering Platform Connection" at "No Auditing", File System gets "Failure" and the
        // connection row "No Auditing". A key that matches neither kind of name is ignored without
        // a message.
        listing[name] = own != settings.end()     ? own->second
                        : whole != settings.end() ? whole->second
                                                  : "No Auditing";
      }
    }
    return listing;
  }

  static void runAuditpol(const std::string &subcategory,
                          const std::string &success,
                          const std::string &failure) {
    // The quotes are part of the argument itself, the same form the engine logs for its own calls.
    // A failed ASSERT leaves only this helper, so the calling test still goes on.
    ASSERT_EQ(vexlo_test::runCommand(
                  {vexlo_test::builtProgram("tools/auditpol/auditpol"), "/set",
                   "/subcategory:\"" + subcategory + "\"", success, failure})
                  ->exitCode,
              0);
  }

  // Declaration order matters: the state root exists before the constructor seeds the registry and
  // is removed last, and the core is destroyed before the configuration it refers to.
  vexlo_test::TempStateRoot root_;
  std::unique_ptr<vexlo_test::LoadedConfiguration> loaded_;
  std::unique_ptr<SubcategoryCore> core_;
};

TEST_F(AuditPolicyTest,
       TextObjectivesSetTheCategoriesAndSubcategoriesTheyNeed) {
  // No objective below needs this subcategory. It is switched on beforehand so that the listing
  // proves the load also takes away what is not needed.
  runAuditpol("Sensitive Privilege Use", "/success:enable", "/failure:disable");
  vexlo_test::seedRegistry(kLocal, "Objective",
                           {{"Objective1", objective("4624", "16")},
                            {"Objective2", objective("4663", "8")},
                            {"Objective3", objective("4698", "24")},
                            {"Objective4", objective("4688", "1")}});
  start({{"Audit", 1u}});
  vexlo_test::LogCapture log;
  EXPECT_EQ(core_->load(1), 4);

  // 4624 with 16 gives Logon/Logoff success, and 4688 with 1 gives Detailed Tracking both. 4663
  // with 8 asks for failure on the object-access rows but not on the two filtering ones, while
  // 4698 with 24 raises only the other-events row to both.
  const Listing want = expected({
      {"Logon/Logoff", "Success"},
      {"Detailed Tracking", "Success and Failure"},
      {"Object Access", "Failure"},
      {"Filtering Platform Packet Drop", "No Auditing"},
      {"Filtering Platform Connection", "No Auditing"},
      {"Other Object Access Events", "Success and Failure"},
  });
  EXPECT_EQ(auditpolListing(), want);
  EXPECT_TRUE(log.contains("Audit Category 'Logon': Updated, new value is "
                           "SUCCESS[1]"));
  EXPECT_TRUE(log.contains("Audit Category 'DetailedTracking': Updated, new "
                           "value is SUCCESS, FAILURE[3]"));
  // Both switches are spelled out, so a success setting left from earlier is turned off and not
  // merely left alone.
  EXPECT_TRUE(log.contains("Calling auditpol: [/set,/subcategory:\"File "
                           "System\",/success:disable,/failure:enable]"));
  EXPECT_TRUE(log.contains("Audit Policy Configuration Successful"));
  EXPECT_FALSE(log.contains("Failed"));

  // The next open derives and leaves the same policy.
  EXPECT_EQ(core_->load(1), 4);
  EXPECT_EQ(auditpolListing(), want);
}

TEST_F(AuditPolicyTest, AnAuditpolThatCannotBeRunIsNamedInTheError) {
  // The directory is never created, so starting the program is bound to fail. The objective uses
  // 4663 because an object-access id is needed to fill the table that auditpol is run over.
  const std::string missing = (root_.path() / "no-such" / "auditpol").string();
  setenv(sec::kAuditpolVariable, missing.c_str(), 1);
  vexlo_test::seedRegistry(kLocal, "Objective",
                           {{"Objective1", objective("4663", "24")}});
  start({{"Audit", 1u}});
  vexlo_test::LogCapture log;
  // The objective still counts as loaded: a policy that cannot be applied does not make the load
  // fail.
  EXPECT_EQ(core_->load(1), 1);

  EXPECT_TRUE(log.contains("Audit Policy Configuration Failed: 2 (cannot run " +
                           missing + ": "));
  EXPECT_FALSE(log.contains("Audit Policy Configuration Successful"));
}

TEST_F(AuditPolicyTest, CategoriesNoObjectiveNeedsAreSwitchedOff) {
  start({{"Audit", 1u}});
  {
    std::unique_ptr<sec::LsaPolicy> policy;
    // The block closes this handle before the core opens the policy itself.
    ASSERT_EQ(sec::lsaOpenPolicy(sec::POLICY_SET_AUDIT_REQUIREMENTS, policy),
              sec::STATUS_SUCCESS);
    sec::PolicyAuditEventsInfo info; // auditing mode stays off
    info.event_auditing_options[Core::kAuditPrivilegeUse] = 1;
    info.event_auditing_options[Core::kAuditLogon] = 1;
    ASSERT_EQ(policy->setAuditEvents(info), sec::STATUS_SUCCESS);
  }
  // Noted directly, without a load, so the need for logon success is the only one the apply step
  // sees.
  core_->noteRequiredAuditCategories(4624, 16);
  vexlo_test::LogCapture log;
  EXPECT_EQ(core_->applyAuditPolicy(), 1);

  std::unique_ptr<sec::LsaPolicy> policy;
  ASSERT_EQ(sec::lsaOpenPolicy(sec::POLICY_VIEW_AUDIT_INFORMATION, policy),
            sec::STATUS_SUCCESS);
  sec::PolicyAuditEventsInfo info;
  ASSERT_EQ(policy->queryAuditEvents(info), sec::STATUS_SUCCESS);
  EXPECT_TRUE(info.auditing_mode);
  // Privilege use started at 1 and nobody needs it. The log below shows the value handed over, 4
  // for no auditing, while reading the policy back gives 0.
  EXPECT_EQ(info.event_auditing_options[Core::kAuditPrivilegeUse], 0u);
  EXPECT_EQ(info.event_auditing_options[Core::kAuditLogon], 1u);
  for (const char *line :
       {"LSA AuditingMode is disabled, updating policy to enable auditing",
        "Audit Category 'PrivilegeUse': Updated, new value is No auditing[4]",
        "Audit Category 'Logon': unchanged, current value is SUCCESS[1]",
        "Audit Category 'System': unchanged, current value is Not Defined[0]",
        "Audit Policy updated, activating changes"}) {
    EXPECT_TRUE(log.contains(line)) << line;
  }
}

TEST_F(AuditPolicyTest, AdvancedSelectionsAreJoinedPerSubcategory) {
  runAuditpol("Sensitive Privilege Use", "/success:enable", "/failure:enable");
  const vexlo_test::TempDir audited;
  // The two objectives ask for one half of "Logon" each, and the result must hold both. The names
  // also differ from auditpol's: "Other LogonLogoff Events" has to end up on "Other Logon/Logoff
  // Events", and "RuleLevel" on "Rule-Level".
  vexlo_test::seedRegistry(
      kLocal, "AdvObjective",
      {{"AdvObjective1", advObjective({"Logon.Success"})},
       {"AdvObjective2",
        advObjective({"Logon.Failure", "Other LogonLogoff Events.Success",
                      "MPSSVC RuleLevel Policy Change.Failure"})}});
  vexlo_test::seedRegistry(kLocal, "FAM",
                           {{"FAM1", folderPolicy(audited.path().string())}});
  start({{"Audit", 1u}, {"AdvancedAudit", 1u}, {"FileAudit", 1u}});
  vexlo_test::LogCapture log;
  EXPECT_EQ(core_->load(1), 3);

  // No objective selects File System or Registry; they come from the folder policy with FileAudit
  // on. Sensitive Privilege Use, enabled at the start, is back to "No Auditing".
  EXPECT_EQ(auditpolListing(),
            expected({{"Logon", "Success and Failure"},
                      {"Other Logon/Logoff Events", "Success"},
                      {"MPSSVC Rule-Level Policy Change", "Failure"},
                      {"File System", "Success and Failure"},
                      {"Registry", "Success and Failure"}}));
  EXPECT_FALSE(log.contains("Unable to fetch system audit policy"));
}

TEST_F(AuditPolicyTest, WithoutThePrivilegeTheAgentLogsAndGoesOn) {
  const vexlo_test::TempDir audited;
  vexlo_test::seedRegistry(kLocal, "Objective",
                           {{"Objective1", objective("4624", "16")}});
  vexlo_test::seedRegistry(kLocal, "FAM",
                           {{"FAM1", folderPolicy(audited.path().string())}});
  start({{"Audit", 1u}, {"FileAudit", 1u}});
  sec::setPrivilegeHolderCheckForTest(notHolder);
  vexlo_test::LogCapture log;
  // One objective and one folder policy: both are counted although neither can set up its
  // auditing.
  EXPECT_EQ(core_->load(1), 2);

  // The objective still matches its events.
  ASSERT_NE(core_->matchListHead(), nullptr);
  EXPECT_EQ(core_->matchListHead()->low, 4624);
  EXPECT_TRUE(log.contains(
      "FAM: Cannot enable SE_SECURITY_NAME privilege for the audit policy 1"));
  EXPECT_TRUE(log.contains("Cannot open the Local Security Policy"));

  // The check has to be lifted before looking at the outcome, since reading a SACL requires the
  // security privilege, which is then enabled below.
  sec::setPrivilegeHolderCheckForTest(nullptr);
  EXPECT_EQ(auditpolListing(), expected({}));
  ASSERT_EQ(sec::adjustTokenPrivilege(sec::kSecurityPrivilegeName, true),
            oslayer::ERROR_SUCCESS);
  std::optional<sec::Acl> sacl;
  ASSERT_EQ(sec::getNamedSecurityInfo(audited.path().string(),
                                      sec::SeObjectType::SE_FILE_OBJECT,
                                      sec::SACL_SECURITY_INFORMATION, sacl),
            oslayer::ERROR_SUCCESS);
  // The folder was left without audit entries, so the missing privilege stopped the folder policy
  // as well as the system policy.
  EXPECT_FALSE(sacl.has_value());
}

// Exposes the option switch the channel engine calls at the end of its open.
class OptionCore : public SubcategoryCore {
public:
  using SubcategoryCore::enableAdvancedAuditOption;
  using SubcategoryCore::SubcategoryCore;
};

TEST_F(AuditPolicyTest, TheAdvancedOptionIsWrittenOnlyWhereTheSystemHasIt) {
  const std::string lsa = "SYSTEM\\CurrentControlSet\\Control\\Lsa";
  const auto option = [&]() -> std::optional<std::uint32_t> {
    const Vexlo::WinRegistry registry(oslayer::registry::HKEY_LOCAL_MACHINE,
                                      lsa);
    const auto key = registry.openKey(false);
    // A missing key and a missing value both come back as nullopt, so the checks below cannot
    // confuse either with a stored 0.
    if (key == oslayer::registry::kNullKey) {
      return std::nullopt;
    }
    std::uint32_t value = 0;
    const bool found =
        registry.getDwordValue(key, "scenoapplylegacyauditpolicy", value);
    (void)oslayer::registry::closeKey(key);
    return found ? std::optional(value) : std::nullopt;
  };
  const auto seed = [&](const char *name) {
    const Vexlo::WinRegistry registry(oslayer::registry::HKEY_LOCAL_MACHINE,
                                      lsa);
    const auto key = registry.openKey(true);
    ASSERT_NE(key, oslayer::registry::kNullKey);
    EXPECT_TRUE(registry.setDwordValue(key, name, 0));
    (void)oslayer::registry::closeKey(key);
  };
  // Puts an unrelated value under the Lsa key, so the key exists while the option does not. The
  // refusal that follows therefore depends on the value and not on the key.
  seed("limitblankpassworduse");
  start({{"Audit", 1u}, {"AdvancedAudit", 1u}});
  OptionCore core(loaded_->configuration, nullptr);
  vexlo_test::LogCapture log;
  EXPECT_FALSE(core.enableAdvancedAuditOption());
  EXPECT_EQ(option(), std::nullopt);
  EXPECT_TRUE(log.contains("The registry key for enabling advanced auditing "
                           "does not exits: scenoapplylegacyauditpolicy"));
  EXPECT_EQ(
      loaded_->configuration.getIntLocked("State", "AuditOptChangedByAgent"),
      0u);

  // Now the option exists with 0. The same core must raise it to 1 and record in its state that
  // the agent made the change; the refused attempt above left that record at 0.
  seed("scenoapplylegacyauditpolicy");
  EXPECT_TRUE(core.enableAdvancedAuditOption());
  EXPECT_EQ(option(), 1u);
  EXPECT_EQ(
      loaded_->configuration.getIntLocked("State", "AuditOptChangedByAgent"),
      1u);
}

TEST_F(AuditPolicyTest, WrapperFailuresAreLoggedAndThrownWithTheCode) {
  AuditCategoryList list;
  enumerateAuditCategories(list);
  ASSERT_EQ(list.categories.size(), 9u);
  EXPECT_EQ(getAuditCategoryName(list.categories[1]), u"Logon/Logoff");
  AuditSubCategory &logon = enumerateAuditSubCategories(list.categories[1])[0];
  EXPECT_EQ(getAuditSubCategoryName(logon), u"Logon");

  // Turns a thrown runtime_error into its text so that it can be compared. A call that does not
  // throw yields "no error", and another exception type escapes and fails the test.
  const auto message = [](auto call) -> std::string {
    try {
      call();
    } catch (const std::runtime_error &e) {
      return e.what();
    }
    return "no error";
  };
  vexlo_test::LogCapture log;
  AuditCategory nameless;
  // A default category carries no GUID to look up. This wrapper throws the bare code, 87 for an
  // invalid parameter, whereas the query below puts its text before the code, 1314 for a privilege
  // not held.
  EXPECT_EQ(message([&] { getAuditCategoryName(nameless); }), "87");
  sec::setPrivilegeHolderCheckForTest(notHolder);
  EXPECT_EQ(message([&] { queryAuditSubCategoryPolicy(logon); }),
            "Failed to retrieve audit policy information: 1314");
  EXPECT_TRUE(
      log.contains("[---][error] Failed to retrieve audit policy information"));

  // Without administrator rights a setter changes nothing and says so.
  AuditSubCategoryPolicy policy{*logon.guid, 0, *list.categories[1].guid};
  EXPECT_FALSE(policy.setAuditSubCategory(true));
  sec::setPrivilegeHolderCheckForTest(nullptr);
  EXPECT_EQ(queryAuditSubCategoryPolicy(logon).auditingInformation, 0u);
  // The argument false asks for failure auditing, which is bit 2, where success is bit 1. Each
  // line queries anew, so the last one sees the system's setting and not the changed object.
  EXPECT_TRUE(queryAuditSubCategoryPolicy(logon).setAuditSubCategory(false));
  EXPECT_EQ(queryAuditSubCategoryPolicy(logon).auditingInformation, 2u);
}

TEST(ObjectAccessSubcategories, TheOtherEventsEntryEndsTheWalk) {
  vexlo_test::TempStateRoot root;
  ObjectAccessSubcategoryTable table = loadObjectAccessSubcategoryTable();
  ASSERT_FALSE(table.empty());
  // Object access and other events are asked for with flags 16, filtering is not. Rows up to and
  // including "Other Object Access Events" should get 16, except the filtering rows, and rows
  // after it stay at 0.
  markObjectAccessSubcategories(table, true, false, true, 16);
  bool after_other = false;
  for (const ObjectAccessSubcategory &entry : table) {
    SCOPED_TRACE(entry.name);
    const bool filtering = entry.name.rfind("Filtering Platform", 0) == 0;
    EXPECT_EQ(entry.requiredFlags, after_other || filtering ? 0 : 16);
    // Updated after the check, so the row that ends the walk is itself still expected to carry 16.
    after_other = after_other || entry.name == "Other Object Access Events";
  }
  // Without that row in the table the loop would never have tested the end of the walk.
  EXPECT_TRUE(after_other);
}

} // namespace
