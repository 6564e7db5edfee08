// auditpol: shows and changes the system audit policy of the security stand-in
// ($VEXLO_ROOT/security.db), with the command line of the platform's tool of
// that name:
//   auditpol /set /subcategory:"NAME" [/success:enable|disable]
//   [/failure:enable|disable] auditpol /get /category:*
// Command words and names compare without case; a value may be wrapped in
// double quotes, which are not part of it (the agent passes them inside the
// argument, as a Windows command line would have kept them). Exit status 0 on
// success; otherwise the Windows error code (87 for a bad command line or an
// unknown name; 1 for codes above 255), after a message on standard error.
#include <strings.h>

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "oslayer/common/status.h"
#include "oslayer/host/host.h"
#include "oslayer/security/audit_policy.h"

namespace {

namespace sec = oslayer::security;
using oslayer::Status;

constexpr int kNameColumn = 42;

bool sameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// "/word:value" with `word` matched without case; the value with one pair of
// surrounding quotes removed. nullopt when `arg` is another option.
std::optional<std::string> optionValue(std::string_view arg, std::string_view word) {
  if (arg.size() < word.size() + 2 || arg[0] != '/' || arg[word.size() + 1] != ':' ||
      !sameText(arg.substr(1, word.size()), word)) {
    return std::nullopt;
  }
  std::string_view value = arg.substr(word.size() + 2);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
  }
  return std::string(value);
}

int fail(Status status, const std::string& detail = {}) {
  if (!detail.empty()) {
    std::cerr << detail << "\n";
  }
  std::string text;
  if (oslayer::host::formatSystemMessage(status, text, 4096) != oslayer::ERROR_SUCCESS) {
    text = "Unknown error.\r\n";
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.pop_back();
  }
  char code[16];
  std::snprintf(code, sizeof(code), "0x%08X", static_cast<unsigned>(status));
  std::cerr << "Error " << code << " occurred:\n" << text << "\n";
  return status <= 255 ? static_cast<int>(status) : 1;
}

int usage(const std::string& detail) {
  std::cerr << detail << "\n"
            << "usage: auditpol /set /subcategory:\"NAME\" [/success:enable|disable] "
               "[/failure:enable|disable]\n"
            << "       auditpol /get /category:*\n";
  return fail(oslayer::ERROR_INVALID_PARAMETER);
}

// The subcategory named `name` (or given by its GUID text).
std::optional<sec::Guid> findSubcategory(const std::string& name) {
  if (auto guid = sec::guidFromString(name)) {
    std::string known;
    if (sec::auditLookupSubCategoryName(*guid, known) == oslayer::ERROR_SUCCESS) {
      return guid;
    }
    return std::nullopt;
  }
  std::vector<sec::Guid> all;
  if (sec::auditEnumerateSubCategories(nullptr, true, all) != oslayer::ERROR_SUCCESS) {
    return std::nullopt;
  }
  for (const auto& guid : all) {
    std::string known;
    if (sec::auditLookupSubCategoryName(guid, known) == oslayer::ERROR_SUCCESS &&
        sameText(known, name)) {
      return guid;
    }
  }
  return std::nullopt;
}

// "enable" or "disable", as the bit or nothing.
std::optional<bool> onOff(const std::string& value) {
  if (sameText(value, "enable")) {
    return true;
  }
  if (sameText(value, "disable")) {
    return false;
  }
  return std::nullopt;
}

int setSubcategory(const std::vector<std::string>& args) {
  std::optional<std::string> name;
  std::optional<bool> success;
  std::optional<bool> failure;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (auto value = optionValue(args[i], "subcategory"); value && !name) {
      name = std::move(value);
    } else if (auto value = optionValue(args[i], "success"); value && !success) {
      success = onOff(*value);
      if (!success) {
        return usage("Invalid value for /success: " + *value);
      }
    } else if (auto value = optionValue(args[i], "failure"); value && !failure) {
      failure = onOff(*value);
      if (!failure) {
        return usage("Invalid value for /failure: " + *value);
      }
    } else {
      return usage("Unexpected argument: " + args[i]);
    }
  }
  if (!name || (!success && !failure)) {
    return usage("/set needs /subcategory and /success or /failure");
  }
  const auto guid = findSubcategory(*name);
  if (!guid) {
    return fail(oslayer::ERROR_INVALID_PARAMETER, "Unknown subcategory: \"" + *name + "\"");
  }
  // The setting not named on the command line stays as it is.
  std::vector<sec::AuditPolicyInformation> current;
  Status status = sec::auditQuerySystemPolicy(std::span(&*guid, 1), current);
  if (status != oslayer::ERROR_SUCCESS) {
    return fail(status);
  }
  bool want_success = (current[0].auditing_information & sec::POLICY_AUDIT_EVENT_SUCCESS) != 0;
  bool want_failure = (current[0].auditing_information & sec::POLICY_AUDIT_EVENT_FAILURE) != 0;
  want_success = success.value_or(want_success);
  want_failure = failure.value_or(want_failure);
  sec::AuditPolicyInformation item;
  item.subcategory = *guid;
  item.auditing_information = (want_success ? sec::POLICY_AUDIT_EVENT_SUCCESS : 0) |
                              (want_failure ? sec::POLICY_AUDIT_EVENT_FAILURE : 0);
  if (item.auditing_information == 0) {
    item.auditing_information = sec::POLICY_AUDIT_EVENT_NONE;
  }
  status = sec::auditSetSystemPolicy(std::span(&item, 1));
  if (status != oslayer::ERROR_SUCCESS) {
    return fail(status);
  }
  std::cout << "The command was successfully executed.\n";
  return 0;
}

const char* settingText(std::uint32_t bits) {
  switch (bits & 3) {
    case 1:
      return "Success";
    case 2:
      return "Failure";
    case 3:
      return "Success and Failure";
    default:
      return "No Auditing";
  }
}

void printRow(const std::string& name, const char* setting) {
  std::cout << name;
  for (std::size_t i = name.size(); i < kNameColumn; ++i) {
    std::cout << ' ';
  }
  std::cout << setting << "\n";
}

int getCategories(const std::vector<std::string>& args) {
  if (args.size() != 2 || optionValue(args[1], "category") != "*") {
    return usage("/get takes /category:*");
  }
  std::vector<sec::Guid> categories;
  Status status = sec::auditEnumerateCategories(categories);
  std::vector<std::pair<std::string, std::vector<sec::Guid>>> listing;
  for (const auto& category : categories) {
    std::string name;
    std::vector<sec::Guid> subcategories;
    if (status == oslayer::ERROR_SUCCESS) {
      status = sec::auditLookupCategoryName(category, name);
    }
    if (status == oslayer::ERROR_SUCCESS) {
      status = sec::auditEnumerateSubCategories(&category, false, subcategories);
    }
    listing.emplace_back(std::move(name), std::move(subcategories));
  }
  std::vector<sec::Guid> all;
  for (const auto& [name, subcategories] : listing) {
    all.insert(all.end(), subcategories.begin(), subcategories.end());
  }
  std::vector<sec::AuditPolicyInformation> policy;
  if (status == oslayer::ERROR_SUCCESS) {
    status = sec::auditQuerySystemPolicy(all, policy);
  }
  if (status != oslayer::ERROR_SUCCESS) {
    return fail(status);
  }
  std::cout << "System audit policy\n";
  printRow("Category/Subcategory", "Setting");
  std::size_t next = 0;
  for (const auto& [name, subcategories] : listing) {
    std::cout << name << "\n";
    for (const auto& guid : subcategories) {
      std::string sub_name;
      if (sec::auditLookupSubCategoryName(guid, sub_name) != oslayer::ERROR_SUCCESS) {
        sub_name = sec::guidToString(guid);
      }
      printRow("  " + sub_name, settingText(policy[next++].auditing_information));
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    return usage("No command given");
  }
  if (sameText(args[0], "/set")) {
    return setSubcategory(args);
  }
  if (sameText(args[0], "/get")) {
    return getCategories(args);
  }
  return usage("Unknown command: " + args[0]);
}
