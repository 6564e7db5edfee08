// Rendering cost of one event in each of the eight layouts. "Fresh" builds a new event for every
// rendering, so the JSON layouts pay for the tree and the writer; "Cached" renders one event
// again and again, as the second and later destinations of a layout do. "CacheRecord" renders
// the record a down destination's queue writes to its cache file for the event.
#include <benchmark/benchmark.h>

#include <boost/property_tree/ptree.hpp>
#include <memory>
#include <string>
#include <utility>

#include "vexlo/events/event.h"
#include "vexlo/foundation/log.h"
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
  const std::pair<const char*, std::string> members[] = {
      {"Event.System.Provider.Name", "Microsoft-Windows-Security-Auditing"},
      {"Event.System.EventID", "4624"},
      {"Event.System.Level", "0"},
      {"Event.System.Task", "12544"},
      {"Event.System.EventRecordID", "1234567"},
      {"Event.System.Channel", "Security"},
      {"Event.System.Computer", "agent01.example.org"},
      {"Event.Data.SubjectUserSid", "S-1-5-18"},
      {"Event.Data.SubjectUserName", "AGENT01$"},
      {"Event.Data.TargetUserName", "alice"},
      {"Event.Data.LogonType", "3"},
      {"Event.Data.IpAddress", "192.0.2.10"},
  };
  for (const auto& [path, value] : members) {
    event->tree.put(path, value);
  }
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

// The agent runs at INFO: the debug trace of each JSON line is filtered before any text is built.
void quietLog() {
  static const bool quiet = [] {
    Vexlo::log::setLevel("", Vexlo::log::info);
    return true;
  }();
  (void)quiet;
}

void BM_FormatFresh(benchmark::State& state) {
  quietLog();
  const OutputFormat format = benchFormat(state.range(0), state.range(1) != 0);
  for (auto _ : state) {
    auto event = benchEvent();
    benchmark::DoNotOptimize(event->format(format));
  }
  labelRun(state);
}

void BM_FormatCached(benchmark::State& state) {
  quietLog();
  const OutputFormat format = benchFormat(state.range(0), state.range(1) != 0);
  auto event = benchEvent();
  for (auto _ : state) {
    benchmark::DoNotOptimize(event->format(format));
  }
  labelRun(state);
}

// Appended to one buffer, as a spill renders a window's records before its write.
void BM_CacheRecord(benchmark::State& state) {
  quietLog();
  const OutputFormat format = benchFormat(state.range(0), state.range(1) != 0);
  auto event = benchEvent();
  std::string window;
  for (auto _ : state) {
    if (window.size() > (1u << 20)) {
      window.clear();
    }
    const Vexlo::Event::Rendering rendering(*event);
    event->appendCacheText(window, format);
    window += '\n';
  }
  benchmark::DoNotOptimize(window.data());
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
// One layout of each family a record keeps: the field list (RFC 5424), CEF, LEEF, JSON.
BENCHMARK(BM_CacheRecord)->Args({5, 0})->Args({3, 0})->Args({4, 0})->Args({7, 0});
BENCHMARK(BM_BuildEventOnly);

}  // namespace
