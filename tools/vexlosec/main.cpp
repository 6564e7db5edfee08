// vexlosec: shows and changes the state of the security stand-in
// ($VEXLO_ROOT/security.db) by hand: the audit lists (SACLs) of files and
// registry keys, and the auditing mode of the system audit policy (the
// subcategories are auditpol's).
//   vexlosec sacl list
//   vexlosec sacl show file|key NAME
//   vexlosec sacl add file|key NAME SID MASK [FLAGS]   append a
//   success-and-failure audit entry vexlosec sacl clear file|key NAME remove
//   the list (no list) vexlosec mode [on|off]
// File names are absolute paths, key names use the short roots
// ("MACHINE\SOFTWARE\Name"). Numbers may be decimal or 0x hexadecimal. Needs
// root, as the calls behind it do.
#include <charconv>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "oslayer/common/status.h"
#include "oslayer/security/access_list.h"
#include "oslayer/security/account_lookup.h"
#include "oslayer/security/audit_policy.h"
#include "oslayer/security/named_security.h"
#include "oslayer/security/privilege.h"

namespace {

namespace sec = oslayer::security;
using oslayer::Status;

// A command line that cannot be understood ends with 2, a call that returned an error with 1.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

const char* kUsage =
    "usage: vexlosec sacl list\n"
    "       vexlosec sacl show file|key NAME\n"
    "       vexlosec sacl add file|key NAME SID MASK [FLAGS]\n"
    "       vexlosec sacl clear file|key NAME\n"
    "       vexlosec mode [on|off]\n";

// Returns the exit status so that a caller can leave with "return usage();" in one step.
int usage() {
  std::cerr << kUsage;
  return kExitUsage;
}

// The status is printed as a bare decimal number, so callers put the hint a user needs into the
// text they pass.
int failed(const std::string& what, Status status) {
  std::cerr << "vexlosec: " << what << ": error " << status << "\n";
  return kExitFailed;
}

// The longest result, "0xFFFFFFFF", takes 10 characters and a terminator, which fits the 16-byte
// buffer.
std::string hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%X", static_cast<unsigned>(value));
  return text;
}

// The whole text must be one unsigned 32-bit number: a sign, trailing characters, an empty text or
// a value above 0xFFFFFFFF gives nullopt. "0x1F" loses its prefix and yields 31, while "010" is
// decimal ten. A bare "0x" stays in base 10, where parsing stops at the x and the text is refused.
std::optional<std::uint32_t> number(std::string_view text) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return value;
}

// The words match in lower case only; anything else gives nullopt, which saclCommand answers with
// the usage text.
std::optional<sec::SeObjectType> objectType(std::string_view word) {
  if (word == "file") {
    return sec::SeObjectType::SE_FILE_OBJECT;
  }
  if (word == "key") {
    return sec::SeObjectType::SE_REGISTRY_KEY;
  }
  return std::nullopt;
}

// Any failed lookup becomes "?", so one SID without a known account does not stop a listing;
// printAcl shows the SID itself beside it.
std::string accountOf(const sec::Sid& sid) {
  std::string name;
  std::string domain;
  std::size_t name_chars = 256;
  std::size_t domain_chars = 256;
  sec::SidNameUse use = sec::SidNameUse::Unknown;
  if (sec::lookupAccountSid(sid, name, name_chars, domain, domain_chars, use) !=
      oslayer::ERROR_SUCCESS) {
    return "?";
  }
  return domain.empty() ? name : domain + "\\" + name;
}

// An empty list is a list without entries and differs from an object that has no list at all,
// which the show command reports itself.
void printAcl(const sec::Acl& acl) {
  if (acl.aces.empty()) {
    std::cout << "  empty list\n";
  }
  for (const auto& ace : acl.aces) {
    std::cout << "  type " << static_cast<int>(ace.type)
              << (ace.type == sec::SYSTEM_AUDIT_ACE_TYPE ? " (audit)" : "") << "  flags "
              << hex(ace.flags) << "  mask " << hex(ace.mask) << "  " << sec::sidToString(ace.sid)
              << " (" << accountOf(ace.sid) << ")\n";
  }
}

// Every stored object that is not a registry key is labelled "file".
int saclList() {
  std::vector<sec::StoredSacl> sacls;
  const Status status = sec::listStoredSacls(sacls);
  if (status != oslayer::ERROR_SUCCESS) {
    return failed("cannot list the access lists", status);
  }
  for (const auto& stored : sacls) {
    std::cout << (stored.type == sec::SeObjectType::SE_REGISTRY_KEY ? "key " : "file ")
              << stored.name << "\n";
    printAcl(stored.sacl);
  }
  return kExitOk;
}

// Here args[0] is "sacl", args[1] the action, args[2] the object kind and args[3] the name. The
// size check must stay ahead of the reads of args[2] and args[3].
int saclCommand(const std::vector<std::string>& args) {
  if (args.size() == 2 && args[1] == "list") {
    return saclList();
  }
  if (args.size() < 4) {
    return usage();
  }
  const auto type = objectType(args[2]);
  if (!type) {
    return usage();
  }
  const std::string& name = args[3];
  // The privilege is enabled before the list is read or written. An unknown action or a bad SID,
  // mask or flags value is noticed only after this, so without the privilege the user sees this
  // error instead of the usage text.
  Status status = sec::adjustTokenPrivilege(sec::kSecurityPrivilegeName, true);
  if (status != oslayer::ERROR_SUCCESS) {
    return failed("cannot enable SeSecurityPrivilege (run as root)", status);
  }
  if (args[1] == "show" && args.size() == 4) {
    std::optional<sec::Acl> sacl;
    status = sec::getNamedSecurityInfo(name, *type, sec::SACL_SECURITY_INFORMATION, sacl);
    if (status != oslayer::ERROR_SUCCESS) {
      return failed("cannot read the list of " + name, status);
    }
    std::cout << name << "\n";
    if (sacl) {
      printAcl(*sacl);
    } else {
      std::cout << "  no list\n";
    }
    return kExitOk;
  }
  if (args[1] == "clear" && args.size() == 4) {
    // The null pointer removes the list; passing an empty Acl instead would leave a list with no
    // entries.
    status = sec::setNamedSecurityInfo(name, *type, sec::SACL_SECURITY_INFORMATION, nullptr);
    return status == oslayer::ERROR_SUCCESS ? kExitOk : failed("cannot clear " + name, status);
  }
  if (args[1] == "add" && (args.size() == 6 || args.size() == 7)) {
    const auto sid = sec::sidFromString(args[4]);
    const auto mask = number(args[5]);
    // Left-out flags count as 0. Values above 0xFF are refused because the later cast to eight
    // bits would silently turn 0x100 into 0.
    const auto flags = args.size() == 7 ? number(args[6]) : std::optional<std::uint32_t>(0);
    if (!sid || !mask || !flags || *flags > 0xFF) {
      return usage();
    }
    std::optional<sec::Acl> current;
    status = sec::getNamedSecurityInfo(name, *type, sec::SACL_SECURITY_INFORMATION, current);
    if (status != oslayer::ERROR_SUCCESS) {
      return failed("cannot read the list of " + name, status);
    }
    // A list with room for what it holds and the new entry.
    sec::Acl acl;
    // This entry only serves to measure the space needed; addAuditAccessAceEx builds the one that
    // is stored.
    const sec::Ace added{sec::SYSTEM_AUDIT_ACE_TYPE, 0, *mask, *sid};
    // An object without a list starts from the header size alone.
    const std::size_t used =
        current ? sec::aclSizeInformation(*current).bytes_in_use : sec::kAclHeaderSize;
    status = sec::initializeAcl(acl, used + sec::aceSize(added), sec::ACL_REVISION);
    if (status == oslayer::ERROR_SUCCESS && current) {
      // The old entries are copied in before the new one is added, because the write below
      // replaces the whole list and would otherwise drop them.
      acl.aces = current->aces;
    }
    if (status == oslayer::ERROR_SUCCESS) {
      // The two true arguments audit both successful and failed access.
      status = sec::addAuditAccessAceEx(acl, sec::ACL_REVISION, static_cast<std::uint8_t>(*flags),
                                        *mask, *sid, true, true);
    }
    if (status == oslayer::ERROR_SUCCESS) {
      // Reached only when every step before it succeeded, so a failure while building the list
      // leaves the stored one untouched.
      status = sec::setNamedSecurityInfo(name, *type, sec::SACL_SECURITY_INFORMATION, &acl);
    }
    return status == oslayer::ERROR_SUCCESS ? kExitOk : failed("cannot add to " + name, status);
  }
  return usage();
}

// Without an argument the mode is printed; with "on" or "off" it is changed and nothing is printed
// on success. Other words, or more arguments, give the usage text.
int modeCommand(const std::vector<std::string>& args) {
  if (args.size() > 2 || (args.size() == 2 && args[1] != "on" && args[1] != "off")) {
    return usage();
  }
  std::unique_ptr<sec::LsaPolicy> policy;
  sec::NtStatus status = sec::lsaOpenPolicy(
      sec::POLICY_VIEW_AUDIT_INFORMATION | sec::POLICY_SET_AUDIT_REQUIREMENTS, policy);
  sec::PolicyAuditEventsInfo info;
  if (status == sec::STATUS_SUCCESS) {
    // The query comes first in both forms: it supplies the mode to print, or fills the structure
    // in which the change then replaces the mode.
    status = policy->queryAuditEvents(info);
  }
  if (status == sec::STATUS_SUCCESS && args.size() == 2) {
    info.auditing_mode = args[1] == "on";
    info.maximum_audit_event_count = 0;  // the categories stay as they are
    status = policy->setAuditEvents(info);
  }
  if (status != sec::STATUS_SUCCESS) {
    // Failures of the open, the query and the set all end here, converted from an NT status to the
    // Win32 kind of error that the sacl commands print.
    return failed("cannot use the audit policy", sec::lsaNtStatusToWinError(status));
  }
  if (args.size() == 1) {
    std::cout << "auditing mode: " << (info.auditing_mode ? "on" : "off") << "\n";
  }
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  // The program name is dropped, so args[0] is the command word that the handlers also receive.
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    return usage();
  }
  if (args[0] == "sacl") {
    return saclCommand(args);
  }
  if (args[0] == "mode") {
    return modeCommand(args);
  }
  // Requested help goes to standard output and counts as success, unlike usage(), which writes the
  // same text to standard error and returns 2.
  if (args[0] == "-h" || args[0] == "--help") {
    std::cout << kUsage;
    return kExitOk;
  }
  return usage();
}
