// Records per second of the event-log stand-in: importing event XML documents (read, then one
// append transaction), and the engine's reading path over a full channel (subscribe, next in
// batches of 200, render the system values, advance and render the bookmark, close); and classic
// reads of a log whose ids have gaps, whose cost per record must not grow with the log.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "oslayer/eventlog/channel_api.h"
#include "oslayer/eventlog/classic_eventlog.h"
#include "oslayer/eventlog/event_store.h"
#include "oslayer/eventlog/event_xml.h"
#include "oslayer/eventlog/sample_record.h"
#include "oslayer/registry/registry.h"
#include "support/temp_state_root.h"

namespace {

using namespace oslayer::eventlog;

// Sets both the number of records prepared and the items reported per iteration, so the rates stay
// right when it is changed.
constexpr std::size_t kRecords = 100000;

// Builds record n of a run, counted from 0. The time moves on by one 100-nanosecond tick per
// record and the user name carries n, so no two records are equal; the id is n + 1, so ids start
// at 1 without gaps.
EventRecord logonRecord(std::size_t n) {
  EventRecord record = testing_records::logonSystemPart();
  record.time_created += n;
  record.record_id = n + 1;
  record.channel = "Security";
  record.event_data = {{"SubjectUserSid", "S-1-0-0"},         {"SubjectUserName", "-"},
                       {"TargetUserSid", "S-1-5-18"},         {"TargetUserName", "user" + std::to_string(n)},
                       {"TargetDomainName", "EXAMPLE"},       {"LogonType", "3"},
                       {"LogonProcessName", "Kerberos"},      {"IpAddress", "192.0.2.10"},
                       {"ImpersonationLevel", "%%1833"}};
  return record;
}

// A fresh store whose Security channel holds every record of the run (the default maximum size
// would overwrite the oldest).
std::shared_ptr<EventStore> freshStore() {
  // The store is obtained for the whole process, so the benchmarks create a TempStateRoot before
  // calling this function.
  oslayer::Status status = oslayer::ERROR_SUCCESS;
  auto store = processEventStore(status);
  (void)store->createChannel("Security", ChannelKind::Classic);
  // The limit is raised through the channel's registry key. Four 0xff bytes are the largest
  // REG_DWORD, 4294967295. The benchmarks that read a channel back compare their record count at
  // the end, which would reveal a limit that did not take effect.
  auto reg = oslayer::registry::processRegistry();
  oslayer::registry::KeyHandle key = oslayer::registry::kNullKey;
  std::string path(kEventLogServiceKey);
  path += "\\Security";
  if (reg->openKey(oslayer::registry::HKEY_LOCAL_MACHINE, path, oslayer::registry::KEY_SET_VALUE,
                   key) == oslayer::ERROR_SUCCESS) {
    (void)reg->setValue(key, "MaxSize", oslayer::registry::REG_DWORD, "\xff\xff\xff\xff",
                        oslayer::registry::TextForm::Wide);
    (void)reg->closeKey(key);
  }
  return store;
}

// One document per line without a common root, which is the bare form readEventXmlDocuments
// accepts. The text is built once per benchmark, before its measured loop.
std::string documents() {
  std::string text;
  for (std::size_t n = 0; n < kRecords; ++n) {
    text += buildEventXml(logonRecord(n));
    text += '\n';
  }
  return text;
}

// Measures parsing and appending together. Each iteration starts from an empty channel, since
// appending to the one before would measure an ever larger log.
void BM_ImportXml(benchmark::State& state) {
  const std::string text = documents();
  for (auto _ : state) {
    // Creating the state root and the store is setup, so the clock stands still until both exist.
    state.PauseTiming();
    auto root = std::make_unique<vexlo_test::TempStateRoot>();
    auto store = freshStore();
    state.ResumeTiming();
    // These records live until the end of the loop body, after the clock has been resumed, so
    // freeing them is part of the measured time.
    std::vector<EventRecord> records;
    std::string error;
    if (!readEventXmlDocuments(text, records, error) ||
        store->append("Security", records, RecordIds::Assign) != oslayer::ERROR_SUCCESS) {
      state.SkipWithError("import failed");
      return;
    }
    state.PauseTiming();
    // The reference to the store is released before the state root it was obtained under is
    // removed.
    store.reset();
    root.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRecords));
}
// The rate is taken from the wall clock, so time spent waiting for files counts as well as
// processor time.
BENCHMARK(BM_ImportXml)->Unit(benchmark::kMillisecond)->UseRealTime();

// The channel is filled once, before the loop. Each iteration then opens its own subscription at
// the oldest record and reads the whole channel again.
void BM_SubscribeNextRender(benchmark::State& state) {
  vexlo_test::TempStateRoot root;
  auto store = freshStore();
  std::vector<EventRecord> records;
  for (std::size_t n = 0; n < kRecords; ++n) {
    records.push_back(logonRecord(n));
  }
  if (store->append("Security", records, RecordIds::Assign) != oslayer::ERROR_SUCCESS) {
    state.SkipWithError("setup failed");
    return;
  }
  // The append is finished, so the source records are dropped before measuring begins.
  records.clear();
  // One render context serves all iterations; making it is not part of the measured loop.
  EvtHandle context = kNullEvtHandle;
  (void)createRenderContext({}, EvtRenderContextSystem, context);
  for (auto _ : state) {
    auto signal = std::make_shared<oslayer::sync::SignalEvent>(true);
    EvtHandle subscription = kNullEvtHandle;
    EvtHandle bookmark = kNullEvtHandle;
    (void)createBookmark(u"", bookmark);
    (void)subscribe(signal, u"Security", u"*", kNullEvtHandle, EvtSubscribeStartAtOldestRecord,
                    subscription);
    std::size_t read = 0;
    std::vector<EvtHandle> events;
    // The loop ends at the first status that is not success, whether the channel is read to its
    // end or a call fails. The count after the loop tells the two apart.
    while (next(subscription, 200, events, 100) == oslayer::ERROR_SUCCESS) {
      for (const auto event : events) {
        RenderOutput out;
        // Values are rendered in two calls, as a caller that does not know the size must do it:
        // the first offers a buffer of 0 bytes and learns the size in used, the second passes that
        // size. The bookmark has one call with a fixed 1024 bytes.
        std::uint32_t used = 0;
        std::uint32_t count = 0;
        (void)render(context, event, EvtRenderEventValues, 0, out, used, count);
        (void)render(context, event, EvtRenderEventValues, used, out, used, count);
        (void)updateBookmark(bookmark, event);
        (void)render(kNullEvtHandle, bookmark, EvtRenderBookmark, 1024, out, used, count);
        // Keeps the compiler from dropping the rendering, whose result nothing else reads.
        benchmark::DoNotOptimize(out);
        (void)close(event);
        ++read;
      }
    }
    // The statuses inside the loop are ignored, so this count is what keeps a run that stopped
    // early from being reported as a fast one.
    if (read != kRecords) {
      state.SkipWithError("not every record was read");
    }
    (void)close(subscription);
    (void)close(bookmark);
  }
  (void)close(context);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRecords));
}
BENCHMARK(BM_SubscribeNextRender)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

namespace {

// The parsing half of BM_ImportXml on the same text. The difference between the two is roughly the
// cost of the append.
void BM_ReadXmlOnly(benchmark::State& state) {
  const std::string text = documents();
  for (auto _ : state) {
    std::vector<EventRecord> records;
    std::string error;
    benchmark::DoNotOptimize(readEventXmlDocuments(text, records, error));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRecords));
}
BENCHMARK(BM_ReadXmlOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

namespace {

// A classic reader going through a log from the oldest record forwards, a small buffer at a time;
// the records keep odd ids, so every position lies beside a gap. With the argument the log's size.
void BM_ClassicReadAcrossGaps(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  vexlo_test::TempStateRoot root;
  auto store = freshStore();
  std::vector<EventRecord> records;
  for (std::size_t n = 0; n < count; ++n) {
    records.push_back(logonRecord(n));
    // The ids are 1, 3, 5 and so on, so 10000 records end at id 19999. The append has to keep
    // them, as numbering by the store would close the gaps this benchmark is about.
    records.back().record_id = 2 * n + 1;
  }
  if (store->append("Security", records, RecordIds::Keep) != oslayer::ERROR_SUCCESS) {
    state.SkipWithError("setup failed");
    return;
  }
  records.clear();
  // The buffer holds few records at a time, so reading the log takes many calls and each has to
  // find its position again.
  std::vector<std::uint8_t> buffer(2048);
  std::size_t read = 0;
  for (auto _ : state) {
    // A new handle starts at the oldest record. The sequential position belongs to the handle, so
    // an old one would already stand at the end.
    EventLogHandle log = kNullEventLog;
    if (openEventLog("", "Security", log) != oslayer::ERROR_SUCCESS) {
      state.SkipWithError("cannot open the log");
      return;
    }
    std::uint32_t bytes = 0;
    std::uint32_t needed = 0;
    while (readEventLog(log, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0, buffer, bytes,
                        needed) == oslayer::ERROR_SUCCESS) {
      // Each record begins with its length.
      for (std::uint32_t at = 0; at + 4 <= bytes;) {
        // The length is copied out instead of read through a cast pointer, which avoids any demand
        // on the alignment of the byte buffer.
        std::uint32_t length = 0;
        std::memcpy(&length, buffer.data() + at, 4);
        // A step is at least 4 bytes, the size of the length field, so a length of 0 cannot keep
        // the loop in place.
        at += std::max<std::uint32_t>(length, 4);
        ++read;
      }
    }
    (void)closeEventLog(log);
  }
  // The counter runs on over all iterations, so it is compared with the log's size times their
  // number.
  if (read != count * state.iterations()) {
    state.SkipWithError("not every record was read");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(read));
}
// The two sizes are a factor of ten apart. With a constant cost per record both show about the
// same items per second; a clearly lower rate at 100000 means the cost grows with the log.
BENCHMARK(BM_ClassicReadAcrossGaps)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reader of the agent's classic engine: each record by its number (a seek read into a 16 KiB
// buffer the stand-in fills with the records after it too), from the oldest forwards.
void BM_ClassicSeekReadEachRecord(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  vexlo_test::TempStateRoot root;
  auto store = freshStore();
  std::vector<EventRecord> records;
  for (std::size_t n = 0; n < count; ++n) {
    records.push_back(logonRecord(n));
  }
  if (store->append("Security", records, RecordIds::Assign) != oslayer::ERROR_SUCCESS) {
    state.SkipWithError("setup failed");
    return;
  }
  // The first number is taken before the records are cleared. The loop below counts up from it by
  // one, which reaches each record only because these ids have no gaps.
  const std::uint32_t oldest = static_cast<std::uint32_t>(records.front().record_id);
  records.clear();
  std::vector<std::uint8_t> buffer(16384);
  std::size_t read = 0;
  for (auto _ : state) {
    EventLogHandle log = kNullEventLog;
    if (openEventLog("", "Security", log) != oslayer::ERROR_SUCCESS) {
      state.SkipWithError("cannot open the log");
      return;
    }
    std::uint32_t bytes = 0;
    std::uint32_t needed = 0;
    for (std::uint32_t number = oldest;
         readEventLog(log, EVENTLOG_SEEK_READ | EVENTLOG_FORWARDS_READ, number, buffer, bytes,
                      needed) == oslayer::ERROR_SUCCESS;
         ++number) {
      // Counts one record per call, although the buffer may hold more: the following ones are
      // asked for again by their own numbers.
      ++read;
    }
    (void)closeEventLog(log);
  }
  if (read != count * state.iterations()) {
    state.SkipWithError("not every record was read");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(read));
}
BENCHMARK(BM_ClassicSeekReadEachRecord)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
