// Rendering cost of one event in each of the eight layouts. "Fresh" builds a new event for every
// rendering, so the JSON layouts pay for the tree and the writer; "Cached" renders one event
// again and again, as the second and later destinations of a layout do.
#include <benchmark/benchmark.h>

#include <boost/property_tree/ptree.hpp>
#include <memory>
#include <string>

#include "vexlo/events/event.h"
#include "vexloshared/vexlo/events/fixture_event.h"

namespace {

using Vexlo::OutputFormat;
using Vexlo::OutputFormatType;

// About the size of an event-log record: 13 fields, a tree of a dozen members.
std::unique_ptr<vexlo_test::FixtureEvent> benchEvent() {
  auto event = std::make_unique<vexlo_test::FixtureEvent>("MSWinEventLog", "agent01.example.org");
  event->fields = {"Security",
                   "1234567",
                   "Tue Mar 05 07:08:09 2024",
                   "4624",
                   "Microsoft-Windows-Security-Auditing",
                   "EXAMPLE\\alice",
                   "N/A",
                   "Success Audit",
                   "agent01.example.org",
                   "Logon",
                   "",
                   "An account was successfully logged on. Subject: Security ID: S-1-5-18 Account "
                   "Name: AGENT01$ Account Domain: EXAMPLE Logon ID: 0x3E7 Logon Type: 3",
                   "98765"};
  event->cefText =
      "4624|MSWinEventLog|5|cat=Security sourceServiceName=Microsoft-Windows-Security-Auditing "
      "act=Success Audit dvchost=agent01.example.org suser=EXAMPLE\\alice msg=An account was "
      "successfully logged on.";
  event->leefText = "4624|" + Vexlo::Event::keyValue("URL", "MSWinEventLog") +
                    Vexlo::Event::keyValue("sev", "5") + Vexlo::Event::keyValue("cat", "Security") +
                    Vexlo::Event::keyValue("msg", "An account was successfully logged on.");
  auto& tree = event->tree;
  tree.put("Event.System.Provider.Name", "Microsoft-Windows-Security-Auditing");
  tree.put("Event.System.EventID", "4624");
  tree.put("Event.System.Level", "0");
  tree.put("Event.System.Task", "12544");
  tree.put("Event.System.EventRecordID", "1234567");
  tree.put("Event.System.Channel", "Security");
  tree.put("Event.System.Computer", "agent01.example.org");
  tree.put("Event.Data.SubjectUserSid", "S-1-5-18");
  tree.put("Event.Data.SubjectUserName", "AGENT01$");
  tree.put("Event.Data.TargetUserName", "alice");
  tree.put("Event.Data.LogonType", "3");
  tree.put("Event.Data.IpAddress", "192.0.2.10");
  event->setCriticalities({2, 5, 5, 5, 5, 5});
  event->setEventSourceId(true, "SRC1");
  return event;
}

OutputFormat benchFormat(std::int64_t code, bool checksum) {
  OutputFormat format;
  format.code = OutputFormat::toType(code);
  format.facility = 16;
  format.product = "VexloWEC";
  format.version = "5.0";
  format.checksum = checksum;
  return format;
}

void labelRun(benchmark::State& state) {
  state.SetLabel(OutputFormat::typeName(static_cast<std::int32_t>(state.range(0))) +
                 (state.range(1) != 0 ? "+checksum" : ""));
}

void BM_FormatFresh(benchmark::State& state) {
  const OutputFormat format = benchFormat(state.range(0), state.range(1) != 0);
  for (auto _ : state) {
    auto event = benchEvent();
    benchmark::DoNotOptimize(event->format(format));
  }
  labelRun(state);
}

void BM_FormatCached(benchmark::State& state) {
  const OutputFormat format = benchFormat(state.range(0), state.range(1) != 0);
  auto event = benchEvent();
  for (auto _ : state) {
    benchmark::DoNotOptimize(event->format(format));
  }
  labelRun(state);
}

// The cost of building the event itself, to subtract from the fresh figures.
void BM_BuildEventOnly(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(benchEvent());
  }
}

void layouts(benchmark::internal::Benchmark* bench) {
  for (int code = 0; code < 8; ++code) {
    bench->Args({code, 0});
  }
  bench->Args({0, 1});
  bench->Args({6, 1});
}

BENCHMARK(BM_FormatFresh)->Apply(layouts);
BENCHMARK(BM_FormatCached)->Apply(layouts);
BENCHMARK(BM_BuildEventOnly);

}  // namespace
