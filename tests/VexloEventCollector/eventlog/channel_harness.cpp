// eventlog_channel_harness: drives the channel engine over the event logs of
// the state directory ($VEXLO_ROOT) into a real destination queue and prints
// each queued event as the destination would send it, one line each, storing
// the bookmarks of what it printed. Objectives and stored bookmarks come from
// the registry of the same state directory, so a run can be prepared with
// vexloreg and vexloevt and repeated to see that nothing is sent twice.
//
//   eventlog_channel_harness [--format native|syslog5424] [--follow]
//
// Without --follow it reads until every channel is read to its end; with it,
// it goes on until interrupted. Records written before the first run of a
// state directory are not read (there is no stored position yet).
#include <csignal>
#include <cstring>
#include <iostream>
#include <string>

#include "channel_road.h"
#include "vexlo/events/output_format.h"
#include "vexlo/foundation/log.h"

namespace {

volatile std::sig_atomic_t stop_requested = 0;

void requestStop(int) { stop_requested = 1; }

int usage() {
  std::cerr << "usage: eventlog_channel_harness [--format native|syslog5424] "
               "[--follow]\n";
  return 2;
}

} // namespace

int main(int argc, char **argv) {
  Vexlo::OutputFormat format;
  bool follow = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--follow") {
      follow = true;
    } else if (arg == "--format" && i + 1 < argc) {
      const std::string name = argv[++i];
      if (name == "native") {
        format.code = Vexlo::VEXLO;
      } else if (name == "syslog5424") {
        format.code = Vexlo::SYSLOG_5424;
      } else {
        return usage();
      }
    } else {
      return usage();
    }
  }
  // Diagnostics go to standard error, warnings and worse only, so standard
  // output holds nothing but the lines.
  Vexlo::log::init("VexloWEC", "harness");
  Vexlo::log::setLevel("", Vexlo::log::warning);
  std::signal(SIGINT, requestStop);
  std::signal(SIGTERM, requestStop);

  vexlo_test::ChannelRoad road(10000, format);
  const std::int32_t opened = road.open();
  if (opened != 0) {
    std::cerr << "the engine did not open (" << opened << ")\n";
  }
  do {
    road.readAll();
    for (const std::string &line : road.deliver()) {
      std::cout << line;
      if (line.empty() || line.back() != '\n') {
        std::cout << '\n';
      }
    }
    std::cout.flush();
  } while (follow && stop_requested == 0);
  road.close();
  return opened == 0 ? 0 : 1;
}
