// VexloEventCollector/configuration/access_policy.h
//
// File-access (FAM) and registry-access (RAM) policies: which folder, file or registry key the
// system audits, for which results, rights and inheritance, and how the resulting Security events
// are matched. The event-log engine turns each policy into an audit entry and reports the events;
// the policy pages list and edit them. Each policy is stored as one TAB-separated text
// (WindowsAgentConfiguration::serialisePolicy), so no text of a policy may hold a TAB, and no list
// item a "," (checkTexts).
//
// File paths are POSIX paths; registry paths start with a short root name ("MACHINE\SOFTWARE\X").
// A policy is a plain record used by one thread at a time; the tables are built once per object.
#pragma once

#include <boost/regex_fwd.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vexlo/settings/criticality_set.h"

// One entry of a scope or permission table: the ACE inheritance flags of a scope, or the access
// mask of a permission.
struct PolicyTableEntry {
  std::string name;
  std::string text;  // what the pages show
  std::uint32_t value = 0;
};
// In the order the tables are built; names are unique and compared exactly.
using PolicyTable = std::vector<PolicyTableEntry>;

class FAM_RAM_POLICY {
public:
  virtual ~FAM_RAM_POLICY();

  // Every member back to its default, except the event IDs and the compiled general match.
  void reset();

  // Checks the path's form (not the object). False with the refusal in errorOut.
  virtual bool validatePath(const std::string& path, std::string& errorOut) = 0;
  // Checks that the object exists as the policy's kind. False with the reason in errorOut.
  virtual bool checkPath(const std::string& path, std::string& errorOut) = 0;
  // Stores the path when its form is valid; otherwise errorOut says why and nothing changes.
  virtual void setPath(const std::string& path, std::string& errorOut) = 0;
  // Stores a key of the scope table; otherwise errorOut says why and nothing changes.
  virtual void setScope(const std::string& scope, std::string& errorOut) = 0;
  virtual const PolicyTable& getPermissionTable() const = 0;
  virtual const PolicyTable& getScopeTable() const = 0;
  // The display text of a permission of this kind; empty for any other name.
  virtual std::string getPermissionText(const std::string& name) const = 0;

  // Whether the texts can be stored: false, with the reason in errorOut, when a text holds a TAB
  // or a list item holds a ",". The writers of policies call it before they store one.
  bool checkTexts(std::string& errorOut) const;

  std::vector<std::int32_t> eventIds;
  std::string objectType;  // "File" or "Folder"; "Registry"
  std::string path;
  std::string eventType;  // "Success", "Fail" or "Both"
  std::string scope;      // a key of the scope table
  // Permission name to 0 or 1; ordered, so the stored text of a policy never changes order.
  std::map<std::string, std::uint32_t> permissions;
  std::string eventIdMatchType;
  std::string eventIdMatchText;
  std::vector<std::string> eventIdList;
  std::string generalMatchType;
  std::string generalMatchRegex;  // "0" or "1"
  std::shared_ptr<const boost::regex> generalMatchExpression;
  std::string generalMatch;
  std::string userMatchType;
  std::vector<std::string> userList;
  std::string userMatchText;
  CriticalitySet criticalities;

protected:
  FAM_RAM_POLICY();
  // "FAM" or "RAM", the head of this kind's messages.
  virtual const char* kindName() const = 0;
  // Stores `scope` when it is a key of the scope table; otherwise errorOut says why.
  void setScopeOfTable(const std::string& scope, std::string& errorOut);
};

class FAM_POLICY : public FAM_RAM_POLICY {
public:
  FAM_POLICY();

  bool validatePath(const std::string& path, std::string& errorOut) override;
  bool checkPath(const std::string& path, std::string& errorOut) override;
  void setPath(const std::string& path, std::string& errorOut) override;
  void setScope(const std::string& scope, std::string& errorOut) override;
  const PolicyTable& getPermissionTable() const override { return permissionTable; }
  const PolicyTable& getScopeTable() const override { return scopeTable; }
  std::string getPermissionText(const std::string& name) const override;

  PolicyTable scopeTable;
  PolicyTable permissionTable;
  std::vector<std::string> objectTypes;  // "File", "Folder"

protected:
  const char* kindName() const override { return "FAM"; }
};

class RAM_POLICY : public FAM_RAM_POLICY {
public:
  RAM_POLICY();

  bool validatePath(const std::string& path, std::string& errorOut) override;
  bool checkPath(const std::string& path, std::string& errorOut) override;
  void setPath(const std::string& path, std::string& errorOut) override;
  void setScope(const std::string& scope, std::string& errorOut) override;
  const PolicyTable& getPermissionTable() const override { return permissionTable; }
  const PolicyTable& getScopeTable() const override { return scopeTable; }
  std::string getPermissionText(const std::string& name) const override;

  PolicyTable scopeTable;
  PolicyTable permissionTable;

protected:
  const char* kindName() const override { return "RAM"; }
};

// The short registry root names policies use ("MACHINE" ...), exact and case-sensitive.
bool isShortRegistryRoot(const std::string& root);
