// The shared texts and look-ups of the objective pages and the site's construction: which tree
// nodes count as events, the node-id clean-up, finding a module by name and driver, and the copy
// of the event-log buffer.
#include "VexloEventCollector/site/audit_category_labels.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "VexloEventCollector/eventlog/windows_agent_event.h"
#include "fim/configuration.h"
#include "fim/driver.h"
#include "logaudit/log_event.h"

namespace {

TEST(AuditCategoryLabels, SelectLeafEvents) {
  struct Case {
    const char* in;
    const char* kept;
  };
  const Case cases[] = {
      {"Logon_Logoff,Logon/Logoff.Logon.Success,,Vexlo USB,Any Events,Vexlo USB devices",
       "Logon/Logoff.Logon.Success,Vexlo USB,Any Events"},
      {"Logon_Logoff,Account Logon,Object Access", ""},
      {"", ""},
      {",,,", ""},
      {"A.Failure,B.success,C.Success,any events", "A.Failure,C.Success"},
      {"X.Failure,", "X.Failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(selectLeafEvents(c.in), c.kept);
  }
}

TEST(AuditCategoryLabels, SanitiseNodeId) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"Audit Policy Change (Other).Success", "Audit Policy Change Other.Success"},
      {"Abc_09.x\ty z", "Abc_09.x\ty z"},
      {"a\"b'c<d>e&f,g/h\\i\nj", "abcdefghij"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sanitiseNodeId(c.in), c.out);
  }
}

TEST(AuditCategoryLabels, ModuleLookUpsByNameAndDriver) {
  auto files = std::make_shared<Vexlo::Module<FIM::FileDriver>>(
      std::make_shared<FIM::FileDriver>(std::make_shared<FIM::FileConfiguration>()));
  Vexlo::Loadable::Registry modules;
  modules["FIM"] = files;
  // A registry module name holding a module of the other driver type, and no log-file module.
  modules["RIM"] = std::make_shared<Vexlo::Module<FIM::FileDriver>>(
      std::make_shared<FIM::FileDriver>(std::make_shared<FIM::FileConfiguration>()));
  modules["logaudit"] = files;

  EXPECT_EQ(findFileModule(modules), files);
  EXPECT_EQ(findRegistryModule(modules), nullptr);
  EXPECT_EQ(findLogAuditModule(modules), nullptr);
  EXPECT_EQ(findFileModule({}), nullptr);
}

std::shared_ptr<WindowsAgentEvent> eventWithId(std::int32_t id) {
  auto event = std::make_shared<WindowsAgentEvent>();
  event->setEventId(id);
  return event;
}

TEST(AuditCategoryLabels, CopyEventLogEventsOldestFirstAfterWhatIsThere) {
  Vexlo::EventBufferRegistry buffers;
  auto ring = std::make_unique<Vexlo::EventBuffer<WindowsAgentEvent>>(3);
  for (std::int32_t id = 1; id <= 4; ++id) {
    std::lock_guard lock(ring->mutex());
    ring->push(eventWithId(id));
  }
  buffers["EventLog"] = std::move(ring);

  std::vector<std::shared_ptr<WindowsAgentEvent>> events{eventWithId(100)};
  copyEventLogEvents(buffers, events);
  std::vector<std::int32_t> ids;
  for (const auto& event : events) {
    ids.push_back(event->getEventId());
  }
  EXPECT_EQ(ids, (std::vector<std::int32_t>{100, 2, 3, 4}));

  // Absent, or holding other events: nothing is appended.
  Vexlo::EventBufferRegistry others;
  std::vector<std::shared_ptr<WindowsAgentEvent>> none;
  copyEventLogEvents(others, none);
  others["EventLog"] = std::make_unique<Vexlo::EventBuffer<LogAudit::Event>>(3);
  copyEventLogEvents(others, none);
  EXPECT_TRUE(none.empty());
}

}  // namespace
