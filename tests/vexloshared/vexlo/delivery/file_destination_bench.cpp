// Events per second into a file destination: each event translated, written and flushed on its
// own (one write and one file-status query per event, as the destination works), with the
// completion run on the loop as the worker would see it. The 1 MB variant adds a rotation every
// few thousand events.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <string>

#include "support/temp_state_root.h"
#include "vexlo/delivery/file_destination.h"
#include "vexlo/events/destination_settings.h"
#include "vexlo/foundation/common.h"

namespace {

void BM_FileDestinationSend(benchmark::State& state) {
  vexlo_test::TempDir dir;
  Vexlo::FileDestinationSettings settings;
  settings.path = Vexlo::toWideString((dir.path() / "bench.log").string());
  settings.useUtc = true;
  settings.maxFileSizeMb = static_cast<std::int32_t>(state.range(0));
  boost::asio::io_context io;
  Vexlo::FileDestination destination(io, settings);
  std::string event(199, 'e');  // a 200-byte line
  event += '\n';
  std::uint64_t completed = 0;
  for (auto _ : state) {
    while (!destination.isAvailable()) {
      io.run_one();
    }
    destination.send(event, [&completed](const boost::system::error_code&) { ++completed; });
    io.poll();
  }
  io.poll();
  state.SetItemsProcessed(static_cast<std::int64_t>(completed));
  state.SetBytesProcessed(static_cast<std::int64_t>(completed * event.size()));
}

BENCHMARK(BM_FileDestinationSend)->Arg(2048)->Arg(1);

}  // namespace
