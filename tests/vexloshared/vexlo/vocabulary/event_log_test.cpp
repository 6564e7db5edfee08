// tests/vexloshared/vexlo/vocabulary/event_log_test.cpp
#include "vexlo/vocabulary/event_log.h"

#include <algorithm>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <boost/regex.hpp>

#include "pattern_match.h"

namespace {

// Lookups go by the exact short name: the full root name and a lower-case spelling are both
// absent. at() throws on a missing key, so a lost entry fails the test.
TEST(RegistryRootNames, MapTheFiveShortNamesOnly) {
  const auto& names = Vexlo::registryRootNames();
  EXPECT_EQ(names.size(), 5u);
  EXPECT_EQ(names.at("MACHINE"), "HKEY_LOCAL_MACHINE");
  EXPECT_EQ(names.at("CLASSES_ROOT"), "HKEY_CLASSES_ROOT");
  EXPECT_EQ(names.at("CURRENT_USER"), "HKEY_CURRENT_USER");
  EXPECT_EQ(names.at("USERS"), "HKEY_USERS");
  EXPECT_EQ(names.at("CONFIG"), "HKEY_CURRENT_CONFIG");
  EXPECT_EQ(names.count("HKEY_LOCAL_MACHINE"), 0u);
  EXPECT_EQ(names.count("machine"), 0u);
}

TEST(PolicyObjectTypes, AreCaseSensitiveAndOnlyRegistryIsThird) {
  const auto& types = Vexlo::policyObjectTypes;
  EXPECT_EQ(std::find(types.begin(), types.end(), "folder"), types.end());
  EXPECT_EQ(types[2], "Registry");
}

// Groups of the first search hit, or nothing when the pattern is not found.
std::optional<std::vector<std::string>> search(const boost::regex& pattern,
                                               const std::string& text) {
  // The match only points into `text`; the returned strings are copies, so they remain valid after
  // the caller's text is gone.
  boost::smatch match;
  if (!boost::regex_search(text, match, pattern)) {
    return std::nullopt;
  }
  return vexlo_test::capturedGroups(match);
}

// The two sample messages differ in layout, one with CRLF and tabs, the other with bare line feeds
// and single blanks, and the subject pattern must read both.
TEST(EventTextPatterns, PullAccountAndProcessNamesOutOfMessages) {
  const std::string logon =
      "An account was logged on.\r\n\r\nSubject:\r\n\tSecurity ID:\t\tS-1-5-18\r\n"
      "\tAccount Name:\t\tHOST$\r\n\tAccount Domain:\t\tCORP\r\n\tLogon ID:\t\t0x3E7\r\n"
      "\tNew Process Name:\tC:\\Windows\\System32\\svchost.exe\r\n";
  // The groups are security ID, account name and account domain, in that order; the logon ID is
  // not captured.
  EXPECT_EQ(search(Vexlo::subjectPattern(), logon),
            (std::vector<std::string>{"S-1-5-18", "HOST$", "CORP"}));
  EXPECT_EQ(search(Vexlo::newProcessPattern(), logon),
            (std::vector<std::string>{"C:\\Windows\\System32\\svchost.exe"}));
  // A plain "Subject:" block must not pass for a target subject.
  EXPECT_FALSE(search(Vexlo::targetSubjectPattern(), logon));

  const std::string target =
      "Target Subject:\n Security ID: S-1-5-21-1\n Account Name: alice\n Account Domain: LAB\n";
  // Not anchored: the target block satisfies the subject pattern as well.
  EXPECT_EQ(search(Vexlo::subjectPattern(), target),
            (std::vector<std::string>{"S-1-5-21-1", "alice", "LAB"}));
  // This pattern does not capture the security ID, so the account name is its first group but the
  // second one of subjectPattern. Code that reads groups by index cannot swap the two.
  EXPECT_EQ(search(Vexlo::targetSubjectPattern(), target),
            (std::vector<std::string>{"alice", "LAB"}));

  EXPECT_FALSE(search(Vexlo::subjectPattern(), "The audit log was cleared."));
}

}  // namespace
