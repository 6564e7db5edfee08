// The rate of import-evtx beside what the decoder alone does (what `evtxexport -f xml` does for
// each record: decode it and build its XML text), in records per second. The file is
// $VEXLO_EVTX_FILE, or the Security sample of the shared data.
#include <benchmark/benchmark.h>
#include <libevtx.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "oslayer/eventlog/event_store.h"
#include "support/temp_state_root.h"
#include "support/test_paths.h"
#include "tools/vexloevt/evtx_reader.h"

namespace {

std::string evtxFile() {
  if (const char* file = std::getenv("VEXLO_EVTX_FILE")) {
    return file;
  }
  return (std::filesystem::path(VEXLO_SAMPLE_DATA_DIR) / "evtx" / "security-logon-process.evtx")
      .string();
}

// Decoding only: every record's XML text, as the exporter builds it.
void BM_DecoderXmlOnly(benchmark::State& state) {
  const std::string file = evtxFile();
  std::int64_t records = 0;
  std::string xml;
  for (auto _ : state) {
    libevtx_file_t* handle = nullptr;
    if (libevtx_file_initialize(&handle, nullptr) != 1 ||
        libevtx_file_open(handle, file.c_str(), LIBEVTX_OPEN_READ, nullptr) != 1) {
      state.SkipWithError("cannot open the file");
      return;
    }
    int count = 0;
    libevtx_file_get_number_of_records(handle, &count, nullptr);
    for (int index = 0; index < count; ++index) {
      libevtx_record_t* record = nullptr;
      std::size_t size = 0;
      if (libevtx_file_get_record_by_index(handle, index, &record, nullptr) == 1 &&
          libevtx_record_get_utf8_xml_string_size(record, &size, nullptr) == 1) {
        xml.resize(size);
        libevtx_record_get_utf8_xml_string(record, reinterpret_cast<std::uint8_t*>(xml.data()),
                                           size, nullptr);
        benchmark::DoNotOptimize(xml.data());
        ++records;
      }
      libevtx_record_free(&record, nullptr);
    }
    libevtx_file_close(handle, nullptr);
    libevtx_file_free(&handle, nullptr);
  }
  state.SetItemsProcessed(records);
}
BENCHMARK(BM_DecoderXmlOnly);

// What import-evtx reads: decoded records read as event documents.
void BM_ReadEvtxFile(benchmark::State& state) {
  const std::string file = evtxFile();
  std::int64_t records = 0;
  for (auto _ : state) {
    vexloevt::EvtxContent content;
    std::string error;
    if (!vexloevt::readEvtxFile(file, content, error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    records += static_cast<std::int64_t>(content.records.size());
  }
  state.SetItemsProcessed(records);
}
BENCHMARK(BM_ReadEvtxFile);

// The whole import: read, then one transaction into a channel of the store.
void BM_ImportEvtx(benchmark::State& state) {
  const std::string file = evtxFile();
  vexlo_test::TempStateRoot root;
  oslayer::Status status = oslayer::ERROR_SUCCESS;
  auto store = oslayer::eventlog::processEventStore(status);
  std::int64_t records = 0;
  for (auto _ : state) {
    vexloevt::EvtxContent content;
    std::string error;
    if (!store || !vexloevt::readEvtxFile(file, content, error) ||
        store->append("Security", content.records, oslayer::eventlog::RecordIds::Assign) !=
            oslayer::ERROR_SUCCESS) {
      state.SkipWithError("import failed");
      return;
    }
    records += static_cast<std::int64_t>(content.records.size());
  }
  state.SetItemsProcessed(records);
}
BENCHMARK(BM_ImportEvtx);

}  // namespace
