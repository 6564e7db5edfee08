// The channel engine's road end to end: 100,000 stored records (Security
// logons and System service changes, half each) read, rendered and matched by
// one objective that wants the logons, queued, and taken out as RFC 5424 lines
// with their bookmarks stored on delivery. Reported as records read per second.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "channel_road.h"
#include "oslayer/eventlog/event_store.h"
#include "support/registry_seed.h"
#include "support/temp_state_root.h"
#include "vexlo/foundation/log.h"

namespace {

namespace evt = oslayer::eventlog;

// Should stay even: half goes to each log, and the delivery check at the end counts on exactly
// half of them being logons.
constexpr std::size_t kRecords = 100000;

evt::EventRecord logon(std::size_t i) {
  evt::EventRecord r;
  r.provider_name = "Microsoft-Windows-Security-Auditing";
  r.event_id = 4624;
  r.level = 0;
  r.keywords = 0x8020000000000000ULL;
  // Has to match the task number the publisher list below names "Logon".
  r.task = 12544;
  // File times count 100 ns ticks, 10,000,000 to the second, so record i lies i seconds after the
  // first one.
  r.time_created = evt::kFileTimeUnixEpoch + (1700000000ULL + i) * 10000000ULL;
  r.computer = "dc01.corp.example";
  r.has_event_data = true;
  r.event_data = {
      {std::string("SubjectUserSid"), "S-1-5-18"},
      {std::string("SubjectUserName"), "DC01$"},
      {std::string("SubjectDomainName"), "CORP"},
      {std::string("TargetUserName"), "user" + std::to_string(i % 500)},
      {std::string("TargetDomainName"), "CORP"},
      {std::string("LogonType"), "3"},
      {std::string("IpAddress"), "10.0.0." + std::to_string(i % 250)}};
  return r;
}

evt::EventRecord service(std::size_t i) {
  evt::EventRecord r;
  r.provider_name = "Service Control Manager";
  // The objective names only 4624, so these records cost reading and matching but must never
  // produce a line.
  r.event_id = 7036;
  r.level = 4;
  r.keywords = 0x8080000000000000ULL;
  r.time_created = evt::kFileTimeUnixEpoch + (1700000000ULL + i) * 10000000ULL;
  r.computer = "dc01.corp.example";
  r.has_event_data = true;
  // Fills %1 and %2 of the service message; the state alternates from record to record.
  r.event_data = {{std::string("param1"), "Windows Update"},
                  {std::string("param2"), i % 2 == 0 ? "running" : "stopped"}};
  return r;
}

void BM_ChannelRoad(benchmark::State &state) {
  vexlo_test::TempStateRoot root;
  vexlo_test::seedRegistry("SOFTWARE\\Quorvane\\VexloWEC", "Network",
                           {{"Destination1Host", "127.0.0.1"}});
  vexlo_test::seedRegistry(
      "SOFTWARE\\Quorvane\\VexloWEC", "Objective",
      {{"Objective1",
        "0,4,4,4,0,1,0,0,0,0\t16\t32\t4624\t**\t0\t*\t0\t0\t*\t0"}});
  // Only what a quiet agent logs: warnings and worse.
  Vexlo::log::setLevel("", Vexlo::log::warning);
  oslayer::Status status = 0;
  auto store = evt::processEventStore(status);
  // Publishers refer to these entries by file name, so the names must be the same in both lists.
  const std::vector<evt::MessageFile> files = {
      {"msaudite.dll",
       0x0409,
       {{4624,
         "An account was successfully logged on.\r\n\r\nSubject:\r\n\tSecurity "
         "ID:\t\t%1\r\n\tAccount Name:\t\t%2\r\n\tAccount Domain:\t\t%3\r\n\r\n"
         "New Logon:\r\n\tAccount Name:\t\t%4\r\n\tAccount "
         "Domain:\t\t%5\r\n\r\n"
         "Logon Type:\t\t\t%6\r\n\r\nNetwork Information:\r\n\tSource Network "
         "Address:\t%7"}}},
      {"netevent.dll",
       0x0409,
       {{7036, "The %1 service entered the %2 state."}}}};
  const std::vector<evt::Publisher> publishers = {
      {"Microsoft-Windows-Security-Auditing",
       "",
       "msaudite.dll",
       "",
       {{12544, "Logon"}}},
      {"Service Control Manager", "", "netevent.dll", "", {}}};
  // A null store passes this check and is caught before the logs are filled.
  if (store && store->importCatalogue(files, publishers) != 0) {
    state.SkipWithError("cannot import the catalogue");
    return;
  }
  // Room for every record: the logs' default size would overwrite the oldest.
  for (const char *channel : {"Security", "System"}) {
    const Vexlo::WinRegistry key(oslayer::registry::HKEY_LOCAL_MACHINE,
                                 std::string(evt::kEventLogServiceKey) + "\\" +
                                     channel);
    const oslayer::registry::KeyHandle handle = key.openKey(false);
    if (handle == oslayer::registry::kNullKey ||
        !key.setDwordValue(handle, "MaxSize", 0x40000000u)) {
      state.SkipWithError("cannot size the event logs");
      return;
    }
    oslayer::registry::closeKey(handle);
  }
  std::vector<evt::EventRecord> logons;
  std::vector<evt::EventRecord> services;
  // Both lists are built in full first, so each log takes its 50,000 records in a single append.
  for (std::size_t i = 0; i < kRecords / 2; ++i) {
    logons.push_back(logon(i));
    services.push_back(service(i));
  }
  if (!store ||
      store->append("Security", logons, evt::RecordIds::Assign) != 0 ||
      store->append("System", services, evt::RecordIds::Assign) != 0) {
    state.SkipWithError("cannot fill the event logs");
    return;
  }
  Vexlo::OutputFormat format;
  format.code = Vexlo::SYSLOG_5424;

  std::size_t lines = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      vexlo_test::LoadedConfiguration loaded;
      // Start both channels at their first record.
      for (const char *channel : {"Security", "System"}) {
        // The second letter tells the two apart: 'e' in "Security" and 'y' in "System". The
        // position has to be written anew for each iteration, since delivery stores bookmarks and
        // a second pass would otherwise start after the last record.
        loaded.configuration.writeStatusString(
            std::string("LOG_TYPE_") +
                (channel[1] == 'e' ? "SECURITY" : "SYSTEM"),
            std::string("<BookmarkList><Bookmark Channel='") + channel +
                "' RecordId='0' IsCurrent='true'/></BookmarkList>");
      }
    }
    // The road's wait function is replaced by one that returns at once, so waits asked for through
    // it add nothing to the measured time.
    vexlo_test::ChannelRoad road(kRecords, format,
                                 [](std::chrono::milliseconds) {});
    road.open();
    state.ResumeTiming();
    // Only reading and delivery are timed. Loading the configuration, opening and closing all
    // happen while the clock is paused.
    road.readAll();
    lines += road.deliver().size();
    state.PauseTiming();
    road.close();
    state.ResumeTiming();
  }
  // Two iterations must give 2 * 100,000 / 2 = 100,000 lines. Fewer would mean lost logons and
  // more would mean service records let through, and in both cases the speed would say nothing.
  if (lines != state.iterations() * kRecords / 2) {
    const std::string error =
        "not every logon was delivered: " + std::to_string(lines);
    state.SkipWithError(error.c_str());
  }
  // Counts records read, not lines delivered, so the rate includes the half that the objective
  // turns down.
  state.SetItemsProcessed(
      static_cast<std::int64_t>(state.iterations() * kRecords));
}
// The fixed count keeps the library from searching for one by calling the function again, which
// would repeat the costly filling of the logs.
BENCHMARK(BM_ChannelRoad)->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace
