// The module group operations and the latest-events buffers.
#include "vexlo/foundation/module.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "vexlo/events/event_buffer.h"

namespace {

using Vexlo::Loadable;

// A driver that writes each call into a shared journal and can be told to fail one operation.
struct JournalDriver {
  std::string name;
  std::vector<std::string>& journal;
  std::string failing;  // "start", "stop", "pause" or "resume"

  void call(const std::string& what) {
    // The throw comes before the journal entry, so a refused operation leaves no trace in the
    // journal. With "start" failing, "LogAudit.start" is absent from the expected list.
    if (what == failing) {
      throw std::runtime_error(what + " refused");
    }
    journal.push_back(name + "." + what);
  }
  void start() { call("start"); }
  void stop() { call("stop"); }
  void resume() { call("resume"); }
  void pause() { call("pause"); }
};

class ModulesTest : public testing::Test {
protected:
  void add(const std::string& name, const std::string& failing = "") {
    // The registry is keyed by name, so adding a name again replaces the earlier module. Each
    // driver refers to the fixture's one journal, which puts the calls of all modules into a
    // single sequence.
    modules_[name] = std::make_shared<Vexlo::Module<JournalDriver>>(
        std::make_shared<JournalDriver>(JournalDriver{name, journal_, failing}));
  }

  // Declared before modules_ so that it is destroyed after them, since the drivers hold a
  // reference to it.
  std::vector<std::string> journal_;
  Loadable::Registry modules_;
};

TEST_F(ModulesTest, GroupOperationsRunInNameOrderAndStartEachModuleOnce) {
  // Added out of alphabetical order on purpose: the journal below must follow the names, not the
  // order of insertion.
  add("RIM");
  add("FIM");
  add("LogAudit");
  vexlo_test::LogCapture log;

  Loadable::pauseAll(modules_);  // nothing is loaded yet
  EXPECT_TRUE(journal_.empty());

  Loadable::loadAll(modules_);
  Loadable::loadAll(modules_);
  Loadable::unloadAll(modules_);
  // The second loadAll adds no start. Unloading pauses and stops one module completely before it
  // turns to the next.
  EXPECT_EQ(journal_, (std::vector<std::string>{"FIM.start", "LogAudit.start", "RIM.start",
                                                "FIM.pause", "FIM.stop", "LogAudit.pause",
                                                "LogAudit.stop", "RIM.pause", "RIM.stop"}));
  int loaded_lines = 0;
  for (const auto& record : log.records()) {
    loaded_lines += record.message == "Module 'FIM' has been loaded" ? 1 : 0;
  }
  EXPECT_EQ(loaded_lines, 1);
}

TEST_F(ModulesTest, AModuleThatFailsLeavesTheOthersRunning) {
  struct Case {
    const char* failing;
    // A module whose start failed does not count as loaded, so later operations skip it and
    // LogAudit never appears. If stop fails, its pause is still recorded during unloading, the
    // module stays loaded, and RIM after it is unloaded as usual.
    std::vector<std::string> journal;  // after loadAll, pauseAll, resumeAll, unloadAll
    bool stays_loaded;
  };
  const Case cases[] = {
      {"start",
       {"FIM.start", "RIM.start", "FIM.pause", "RIM.pause", "FIM.resume", "RIM.resume", "FIM.pause",
        "FIM.stop", "RIM.pause", "RIM.stop"},
       false},
      {"stop",
       {"FIM.start", "LogAudit.start", "RIM.start", "FIM.pause", "LogAudit.pause", "RIM.pause",
        "FIM.resume", "LogAudit.resume", "RIM.resume", "FIM.pause", "FIM.stop", "LogAudit.pause",
        "RIM.pause", "RIM.stop"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    // The fixture lives through both cases, so the journal and the modules are rebuilt for each
    // one.
    journal_.clear();
    modules_.clear();
    add("FIM");
    add("LogAudit", c.failing);
    add("RIM");
    vexlo_test::LogCapture log;

    Loadable::loadAll(modules_);
    Loadable::pauseAll(modules_);
    Loadable::resumeAll(modules_);
    Loadable::unloadAll(modules_);
    EXPECT_EQ(journal_, c.journal);
    EXPECT_EQ(modules_["LogAudit"]->isLoaded(), c.stays_loaded);
    EXPECT_FALSE(modules_["RIM"]->isLoaded());
    // For the first case this looks for "Module 'LogAudit' failed to start: start refused", the
    // driver's own exception text after the colon.
    EXPECT_TRUE(log.contains(std::string("Module 'LogAudit' failed to ") + c.failing + ": " +
                             c.failing + " refused"));
  }
}

struct Record {
  int number;
  // Defaults to true, so Record{1} is a data event and Record{2, false} is a heartbeat.
  bool data = true;
  bool isDataEvent() const { return data; }
};

std::vector<int> numbers(Vexlo::EventBuffer<Record>& buffer) {
  std::vector<int> result;
  for (const auto& record : buffer.events()) {
    result.push_back(record->number);
  }
  return result;
}

TEST(EventBuffer, KeepsTheLatestDataEventsOnceEach) {
  Vexlo::EventBuffer<Record> buffer(20);
  std::vector<int> expected;
  for (int i = 1; i <= 21; ++i) {
    auto record = std::make_shared<Record>(Record{i});
    buffer.push(record);
    buffer.push(record);  // a second destination delivered it: stored once
    // The buffer holds 20 events, so the 21st push drops number 1 and leaves 2 to 21.
    if (i > 1) {
      expected.push_back(i);
    }
  }
  EXPECT_EQ(numbers(buffer), expected);

  Vexlo::EventBuffer<Record> fresh(20);
  auto same = std::make_shared<Record>(Record{1});
  fresh.push(same);
  fresh.push(std::make_shared<Record>(Record{1}));         // equal content, another event
  fresh.push(std::make_shared<Record>(Record{2, false}));  // a heartbeat is not kept...
  fresh.push(same);  // ...but it was offered last, so the earlier event counts as new
  fresh.push(nullptr);
  // The three entries are the first event, the other event with equal content, and the first event
  // again after the heartbeat. The null pointer adds nothing.
  EXPECT_EQ(numbers(fresh), (std::vector<int>{1, 1, 1}));
}

TEST(EventBuffer, RecordLatestEventFindsOnlyABufferOfTheEventsType) {
  Vexlo::EventBufferRegistry buffers;
  buffers["EventLog"] = std::make_unique<Vexlo::EventBuffer<Record>>(20);
  // Holds a different event type, so the Record offered under this name must be ignored.
  buffers["Other"] = std::make_unique<Vexlo::EventBuffer<int>>(20);
  const auto event = std::make_shared<Record>(Record{7});
  Vexlo::recordLatestEvent(buffers, "Other", event);
  Vexlo::recordLatestEvent(buffers, "Missing", event);
  // The cast is valid because this entry was created above with exactly this type.
  auto& log_buffer = static_cast<Vexlo::EventBuffer<Record>&>(*buffers["EventLog"]);
  EXPECT_TRUE(log_buffer.events().empty());
  // A lookup of an unknown name must not create an entry for it.
  EXPECT_EQ(buffers.count("Missing"), 0u);
  Vexlo::recordLatestEvent(buffers, "EventLog", event);
  EXPECT_EQ(numbers(log_buffer), std::vector<int>{7});
}

}  // namespace
