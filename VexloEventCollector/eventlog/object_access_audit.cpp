/*
 * Turns the needs of objectives into the system's object-access audit settings, one subcategory at
 * a time. The engine loads the table, marks it once for each event id, and then applies it. Marks
 * only accumulate, so dropping a need takes a freshly loaded table. Applying too early is harmful:
 * an unmarked entry counts as not wanted and has its auditing switched off.
 */
#include "VexloEventCollector/eventlog/object_access_audit.h"

#include <span>

#include "VexloEventCollector/eventlog/audit_objective.h"
#include "VexloEventCollector/eventlog/detail/core_logging.h"
#include "oslayer/process/process.h"

namespace sec = oslayer::security;

namespace {

constexpr std::size_t kNameLength = 127;

bool isZero(const sec::Guid &guid) { return guid == sec::Guid{}; }

} // namespace

ObjectAccessSubcategoryTable loadObjectAccessSubcategoryTable() {
  ObjectAccessSubcategoryTable table;
  sec::Guid category;
  std::vector<sec::Guid> subcategories;
  // The category's Guid must be found before its subcategories can be listed, and the
  // short-circuit skips the listing if that fails. Either failure returns an empty table, for
  // which applying does nothing.
  if (sec::auditLookupCategoryGuidFromCategoryId(
          static_cast<std::uint32_t>(sec::AuditCategory::ObjectAccess),
          category) != oslayer::ERROR_SUCCESS ||
      sec::auditEnumerateSubCategories(&category, false, subcategories) !=
          oslayer::ERROR_SUCCESS) {
    return table;
  }
  for (const sec::Guid &guid : subcategories) {
    std::string name;
    if (sec::auditLookupSubCategoryName(guid, name) != oslayer::ERROR_SUCCESS) {
      name.clear();
    }
    table.push_back({guid, name.substr(0, kNameLength), 0});
  }
  return table;
}

// Sorts entries into three groups by exact name. An id that is only a filtering-platform one marks
// the two Filtering Platform entries, and an object-access one marks the entries outside the three
// names tested here.
void markObjectAccessSubcategories(ObjectAccessSubcategoryTable &table,
                                   bool object_access, bool filtering_platform,
                                   bool other_object_access,
                                   std::int32_t flags) {
  for (ObjectAccessSubcategory &entry : table) {
    if (entry.name == "Other Object Access Events") {
      if (other_object_access) {
        // Flags are combined with OR so that earlier marks survive: 16 from one objective and 8
        // from another give 24.
        entry.requiredFlags |= flags;
        return;
      }
    } else if (entry.name == "Filtering Platform Packet Drop" ||
               entry.name == "Filtering Platform Connection") {
      if (filtering_platform) {
        entry.requiredFlags |= flags;
      }
    } else if (object_access) {
      entry.requiredFlags |= flags;
    }
  }
}

// Reads the current policy for all entries in one query, then changes only those that differ. The
// pointers in collected refer into table, which must stay unchanged meanwhile.
void applyObjectAccessSubcategories(const ObjectAccessSubcategoryTable &table) {
  std::vector<const ObjectAccessSubcategory *> collected;
  std::vector<sec::Guid> guids;
  for (const ObjectAccessSubcategory &entry : table) {
    if (!isZero(entry.guid)) {
      collected.push_back(&entry);
      guids.push_back(entry.guid);
    }
  }
  if (collected.empty()) {
    return;
  }
  std::vector<sec::AuditPolicyInformation> current;
  const oslayer::Status queried = sec::auditQuerySystemPolicy(guids, current);
  // The loop below uses one index for collected, guids and current, so a reply of another length
  // must be refused.
  if (queried != oslayer::ERROR_SUCCESS || current.size() != guids.size()) {
    VEXLO_LOG(core_log::policy(), error)
        << "Audit Policy Configuration Query Failed: " << queried;
    return;
  }
  const std::string program = sec::auditpolProgramPath().string();
  for (std::size_t i = 0; i < collected.size(); ++i) {
    const std::int32_t flags = collected[i]->requiredFlags;
    // Translates event-type bits into policy bits, 1 for success and 2 for failure: flags 16 give
    // 1, 8 give 2, 24 give 3 and 0 gives 0.
    const std::uint32_t wanted =
        ((flags & event_type_bit::kSuccess) != 0 ? 1u : 0u) |
        ((flags & event_type_bit::kFailure) != 0 ? 2u : 0u);
    // Keeps only the success and failure bits, so that other bits cannot make equal settings look
    // different.
    const std::uint32_t now = current[i].auditing_information & 3u;
    if (wanted == now) {
      continue;
    }
    // Both switches are passed each time, so the result does not depend on the old setting: wanted
    // 1 enables success and disables failure.
    const std::vector<std::string> arguments = {
        "/set", "/subcategory:\"" + collected[i]->name + "\"",
        (wanted & 1u) != 0 ? "/success:enable" : "/success:disable",
        (wanted & 2u) != 0 ? "/failure:enable" : "/failure:disable"};
    VEXLO_LOG(core_log::policy(), debug)
        << "Calling auditpol: [" << arguments[0] << "," << arguments[1] << ","
        << arguments[2] << "," << arguments[3] << "]";
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::uint32_t exit_code = 0;
    const oslayer::Status started =
        oslayer::process::runProcess(argv, exit_code);
    if (started != oslayer::ERROR_SUCCESS) {
      // Not the program's own answer: say which program could not be run, so
      // that a missing or misplaced auditpol can be put right.
      VEXLO_LOG(core_log::policy(), error)
          << "Audit Policy Configuration Failed: " << started
          << " (cannot run " << Vexlo::escapeControlCharacters(program)
          << ": " << core_log::errorText(started) << ")";
    } else if (exit_code != 0) {
      VEXLO_LOG(core_log::policy(), error)
          << "Audit Policy Configuration Failed: " << exit_code;
    } else {
      VEXLO_LOG(core_log::policy(), info)
          << "Audit Policy Configuration Successful";
    }
  }
}
