// A concrete engine over the channel id scheme for the base's tests: the
// category tests answer from the channel tables, the audit-category step keeps
// the common part, and the log check answers from a set of log names the test
// fills. Reading operations are not part of the base.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "VexloEventCollector/configuration/registry_layers.h"
#include "VexloEventCollector/configuration/windows_agent_configuration.h"
#include "VexloEventCollector/eventlog/core.h"
#include "VexloEventCollector/eventlog/windows_agent_event.h"

namespace vexlo_test {

// Stands in for an engine so that the base's objective loading, id categories and match list can
// be tested without an event log. One EventIdScheme, fixed at construction, decides both the
// category names given to the base and the answers of the is...Event methods, which go through
// in(). Tests fill `existing`, call load() to rebuild the objectives, then read `checked` or pass
// the object to describeMatchList. LoadedConfiguration supplies the settings, which the
// constructor takes by reference.
class TestCore : public Core {
public:
  TestCore(WindowsAgentConfiguration &settings, EventCallback callback,
           EventIdScheme scheme = EventIdScheme::Channel)
      : Core(settings, std::move(callback)), scheme_(scheme) {
    // Uses the same scheme as in(), so the names an objective may use and the ids tested against
    // an area come from one numbering.
    setEventIdCategories(namedEventIdCategories(scheme));
  }

  std::int32_t open(std::uint32_t &, std::uint32_t &,
                    std::uint32_t &) override {
    return 0;
  }
  void processEvents(Vexlo::EventBuffer<_msgcache> *) override {}
  void close() override { clearObjectives(); }
  void reserved4() override {}
  bool isPrivilegeUseEvent(std::int32_t id) override {
    return in(EventArea::PrivilegeUse, id);
  }
  bool isProcessEvent(std::int32_t id) override {
    return in(EventArea::Process, id);
  }
  bool isSystemEvent(std::int32_t id) override {
    return in(EventArea::System, id);
  }
  bool isLogonLogoffEvent(std::int32_t id) override {
    return in(EventArea::LogonLogoff, id);
  }
  bool isAccountLogonEvent(std::int32_t id) override {
    return in(EventArea::AccountLogon, id);
  }
  bool isAccountManagementEvent(std::int32_t id) override {
    return in(EventArea::AccountManagement, id);
  }
  bool isObjectAccessEvent(std::int32_t id) override {
    return in(EventArea::ObjectAccess, id);
  }
  bool isFilteringPlatformEvent(std::int32_t id) override {
    return in(EventArea::FilteringPlatform, id);
  }
  bool isPolicyChangeEvent(std::int32_t id) override {
    return in(EventArea::PolicyChange, id);
  }
  bool isDirectoryServiceAccessEvent(std::int32_t id) override {
    return in(EventArea::DirectoryServiceAccess, id);
  }
  bool isUsbEvent(std::int32_t id) override { return in(EventArea::Usb, id); }
  bool isOtherObjectAccessEvent(std::int32_t id) override {
    return in(EventArea::OtherObjectAccess, id);
  }
  // Runs the base's legacy step for each id, then adds the object access flags itself when the id
  // lies in that area. The answer is true for any id.
  bool noteRequiredAuditCategories(std::int32_t id,
                                   std::int32_t flags) override {
    noteLegacyAuditCategories(id, flags);
    if (isObjectAccessEvent(id)) {
      addRequiredAuditFlags(kAuditObjectAccess, flags);
    }
    return true;
  }
  // Notes the name before answering, so `checked` also keeps names that are not in `existing`, in
  // the order asked and with repeats.
  std::int32_t checkLog(const std::u16string &name, std::int32_t) override {
    checked.push_back(name);
    return existing.count(name) ? 1 : 0;
  }

  // Loads the objectives as an engine's open does.
  std::int32_t load(std::int32_t apply_access_entry = 0) {
    // Clearing first lets a test call load() again after changing the settings without the earlier
    // objectives remaining.
    clearObjectives();
    loadTruncationTexts();
    setObjectiveCount(loadObjectives(apply_access_entry));
    return objectiveCount();
  }
  // Sets the count alone and leaves the match list as it is, for tests that need a count without
  // loading objectives.
  void setCount(std::int32_t count) { setObjectiveCount(count); }

  std::set<std::u16string> existing;
  std::vector<std::u16string> checked;

private:
  bool in(EventArea area, std::int32_t id) const {
    return isEventInArea(scheme_, area, id);
  }
  EventIdScheme scheme_;
};

// The live configuration over the registry layers of the test's state root.
struct LoadedConfiguration {
  LoadedConfiguration() {
    layers.registerWith(configuration);
    configuration.load(0);
  }
  // Declared before `configuration`, so it is built first and destroyed last: the layers
  // registered with the configuration outlive it. Keep this order.
  RegistryLayers layers;
  WindowsAgentConfiguration configuration;
};

// The match list as lines "low-high user|general|source flags", for comparing
// with fixtures.
inline std::vector<std::string> describeMatchList(const Core &core) {
  std::vector<std::string> lines;
  for (const ObjectiveNode *node = core.matchListHead(); node != nullptr;
       node = node->next) {
    // A node might read "#1 4624..4634 types=8 logs=4 user=* general=* source=* excl=0100
    // crit=1,2". The exclusion values stand without separators in the order written here, so 0100
    // means that only excludeidflag is set.
    std::string line =
        "#" + std::to_string(node->objectiveNumber) + " " +
        std::to_string(node->low) + ".." + std::to_string(node->high) +
        " types=" + std::to_string(node->eventTypeMask) +
        " logs=" + std::to_string(node->logTypeMask) +
        " user=" + node->userPattern + " general=" + node->generalPattern +
        " source=" + node->sourcePattern +
        " excl=" + std::to_string(node->excludeflag) +
        std::to_string(node->excludeidflag) +
        std::to_string(node->generalExclude) +
        std::to_string(node->sourceExclude) + " crit=";
    for (std::size_t i = 0; i < node->criticalities.size(); ++i) {
      line += (i ? "," : "") + std::to_string(node->criticalities[i]);
    }
    lines.push_back(line);
  }
  return lines;
}

} // namespace vexlo_test
