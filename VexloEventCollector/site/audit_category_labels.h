// VexloEventCollector/site/audit_category_labels.h
//
// Small texts and look-ups the objective pages and the site's construction share: the high-level
// event categories an objective can name with their labels, the filter keeping only the event
// leaves of a posted audit-policy tree, the clean-up of tree node identifiers, the look-up of the
// monitoring modules by name and the copy of the event-log latest-events buffer.
//
// Thread: any; the look-ups only read the registries the service filled before its first run, and
// the buffer copy holds the buffer's own mutex.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vexlo/events/event_buffer.h"
#include "vexlo/foundation/module.h"

class WindowsAgentEvent;  // VexloEventCollector/eventlog/windows_agent_event.h
namespace FIM {
class FileDriver;      // modules/fim/driver.h
class RegistryDriver;  // modules/fim/driver.h
}  // namespace FIM
namespace LogAudit {
class Driver;  // modules/logaudit/driver.h
}  // namespace LogAudit

// A high-level event category: the key stored in an objective (and posted by the category
// choice) and the label shown for it.
struct AuditCategory {
  const char* key;
  const char* label;
};

inline constexpr char kProcessEventsCategory[] = "Process_Events";

// In the order the category choice lists them.
inline constexpr AuditCategory kAuditCategories[] = {
    {"Logon_Logoff", "Logon or Logoff"},
    {"User_Group_Management_Events", "Account Administration"},
    {"Security_Policy_Events", "Change the security policy"},
    {kProcessEventsCategory, "Start or stop a process"},
    {"Reboot_Events", "Restart, shutdown and system"},
    {"User_Right_Events", "Use of user rights"},
    {"Filtering_Events", "Filtering platform events"},
    {"USB_Audit_Events", "USB event"},
    {"Other_Object_Access_Events", "Other object access events"},
    {"Any_Events", "Any event(s)"},
};

// The event leaves of a comma-separated list of tree node ids (ids holding "Success" or
// "Failure", and exactly "Vexlo USB" or "Any Events"), joined by "," in their input order. Empty
// pieces and every other node (categories, subcategories, groups) are dropped.
std::string selectLeafEvents(std::string_view node_ids);

// `text` without every character that is not a full stop, a letter, a digit, an underscore, a
// blank or a tab.
std::string sanitiseNodeId(const std::string& text);

// The module of that name when it runs that driver; empty when the name is absent or the module
// drives something else.
std::shared_ptr<Vexlo::Module<FIM::FileDriver>> findFileModule(
    const Vexlo::Loadable::Registry& modules);
std::shared_ptr<Vexlo::Module<FIM::RegistryDriver>> findRegistryModule(
    const Vexlo::Loadable::Registry& modules);
std::shared_ptr<Vexlo::Module<LogAudit::Driver>> findLogAuditModule(
    const Vexlo::Loadable::Registry& modules);

// Appends the events of the "EventLog" buffer, oldest first, copied under the buffer's mutex.
// Nothing when there is no such buffer or it holds other events.
void copyEventLogEvents(Vexlo::EventBufferRegistry& buffers,
                        std::vector<std::shared_ptr<WindowsAgentEvent>>& events);
