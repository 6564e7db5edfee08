// VexloEventCollector/site/audit_category_labels.cpp
#include "VexloEventCollector/site/audit_category_labels.h"

#include <boost/regex.hpp>
#include <mutex>

#include "VexloEventCollector/eventlog/windows_agent_event.h"
#include "fim/driver.h"
#include "logaudit/driver.h"

namespace {

// Turns posted tree selections into a plain event list, cleans node ids, and fetches typed modules
// and events out of the service's registries. selectLeafEvents cuts the list at its commas and
// asks isLeafEvent, a case-sensitive test, about each non-empty piece. The three module look-ups
// share one template and differ in driver type and registry name, while copyEventLogEvents applies
// the same find-and-cast steps to a buffer.
bool isLeafEvent(std::string_view id) {
  return id.find("Success") != std::string_view::npos ||
         id.find("Failure") != std::string_view::npos || id == "Vexlo USB" || id == "Any Events";
}

template <class Driver>
std::shared_ptr<Vexlo::Module<Driver>> findModule(const Vexlo::Loadable::Registry& modules,
                                                  const std::string& name) {
  const auto found = modules.find(name);
  if (found == modules.end()) {
    return nullptr;
  }
  // A driver of another type makes the cast return null, the same answer as for an absent name, so
  // callers have one check to make. A hit shares ownership with the registry.
  return std::dynamic_pointer_cast<Vexlo::Module<Driver>>(found->second);
}

}  // namespace

std::string selectLeafEvents(std::string_view node_ids) {
  std::string kept;
  while (!node_ids.empty()) {
    const auto comma = node_ids.find(',');
    // Without a further comma the count is npos and substr takes the whole rest.
    const std::string_view id = node_ids.substr(0, comma);
    if (!id.empty() && isLeafEvent(id)) {
      if (!kept.empty()) {
        kept += ',';
      }
      kept += id;
    }
    if (comma == std::string_view::npos) {
      break;
    }
    node_ids.remove_prefix(comma + 1);
  }
  return kept;
}

std::string sanitiseNodeId(const std::string& text) {
  // Compiled once; read-only (and so shared safely) afterwards.
  static const boost::regex kNotAllowed("[^\\.[:word:][:blank:]]");
  return boost::regex_replace(text, kNotAllowed, "");
}

std::shared_ptr<Vexlo::Module<FIM::FileDriver>> findFileModule(
    const Vexlo::Loadable::Registry& modules) {
  return findModule<FIM::FileDriver>(modules, "FIM");
}

std::shared_ptr<Vexlo::Module<FIM::RegistryDriver>> findRegistryModule(
    const Vexlo::Loadable::Registry& modules) {
  return findModule<FIM::RegistryDriver>(modules, "RIM");
}

std::shared_ptr<Vexlo::Module<LogAudit::Driver>> findLogAuditModule(
    const Vexlo::Loadable::Registry& modules) {
  return findModule<LogAudit::Driver>(modules, "LogAudit");
}

void copyEventLogEvents(Vexlo::EventBufferRegistry& buffers,
                        std::vector<std::shared_ptr<WindowsAgentEvent>>& events) {
  const auto found = buffers.find("EventLog");
  if (found == buffers.end()) {
    return;
  }
  auto* buffer = dynamic_cast<Vexlo::EventBuffer<WindowsAgentEvent>*>(found->second.get());
  if (buffer == nullptr) {
    return;
  }
  // Held until the function returns, so both the copy and the append happen under it.
  std::lock_guard lock(buffer->mutex());
  const auto held = buffer->events();
  events.insert(events.end(), held.begin(), held.end());
}
