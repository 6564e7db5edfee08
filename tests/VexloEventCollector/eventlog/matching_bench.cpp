// Matching throughput: records of mixed ids, users and sources against 50
// objectives, once for records the id and mask pre-filter rejects and once for
// records that reach the pattern checks.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "support/temp_state_root.h"
#include "test_core.h"

namespace {

using vexlo_test::TestCore;

// Measures how fast records are matched against a fixed set of 50 objectives. One shared Fixture
// builds the objectives and two sets of 1000 records: ids inside the objectives' ranges, and ids
// in the gaps between them. Both benchmarks pass their set to run, which calls FastCheckObjective
// first and matchCandidates only for records that get through, so the two results separate the
// cost of the pre-filter from that of the pattern checks.
struct Record {
  std::int32_t id;
  std::int32_t type;
  std::string user;
  std::string text;
  std::string source;
};

struct Fixture {
  Fixture() : core(loaded.configuration, nullptr) {
    const Core::Criticalities criticalities = {1, 2, 2, 2, 3, 4};
    const char *users[] = {"*", "CORP\\svc_*,CORP\\backup", "*admin*", "*"};
    const char *generals[] = {"***", "*failed*", "*\\Windows\\System32\\*",
                              "*logon type:*3*"};
    const char *sources[] = {"*", "Microsoft-Windows-Security*",
                             "Service Control*,Eventlog", "*"};
    // The 50 objectives share 25 id ranges, two to each: n = 0 and n = 25 both cover 4600 to 4605.
    // As 25 is not a multiple of 3, at least one of each pair has mask 24. The differing divisors
    // vary the pattern mix; n = 5 takes users[1], generals[1] and sources[2].
    for (std::int32_t n = 0; n < 50; ++n) {
      const std::int32_t low = 4600 + (n % 25) * 10;
      core.AddToList(low, low + 5, users[n % 4], generals[(n / 4) % 4],
                     criticalities, 0, 0, n % 7 == 6 ? 1 : 0,
                     n % 4 == 1 ? 1 : 0, n % 3 == 0 ? 16 : 24, 32,
                     sources[(n / 2) % 4], 0, 0, nullptr, n + 1, "*");
    }
    // Must agree with the number of objectives added by the loop above.
    core.setCount(50);
    const std::string message =
        "An account failed to log on.\r\n\r\nSubject:\r\n\tSecurity "
        "ID:\t\tS-1-5-18\r\n\tAccount "
        "Name:\t\tHOST$\r\n\tAccount Domain:\t\tCORP\r\n\tLogon "
        "ID:\t\t0x3E7\r\n\r\nLogon "
        "Type:\t\t\t3\r\n\r\nAccount For Which Logon Failed:\r\n\tSecurity "
        "ID:\t\tS-1-0-0\r\n"
        "\tAccount Name:\t\talice\r\n\tAccount Domain:\t\tCORP\r\n\r\nProcess "
        "Information:\r\n"
        "\tCaller Process Name:\tC:\\Windows\\System32\\svchost.exe";
    const char *record_users[] = {"CORP\\alice", "CORP\\svc_backup",
                                  "CORP\\administrator",
                                  "NT AUTHORITY\\SYSTEM"};
    const char *record_sources[] = {"Microsoft-Windows-Security-Auditing",
                                    "Service Control Manager", "Eventlog",
                                    "Application Error"};
    for (std::int32_t i = 0; i < 1000; ++i) {
      // The offset i % 6 stays within a range's six ids: i = 7 gives 4671, inside 4670 to 4675.
      matching.push_back({4600 + (i % 25) * 10 + (i % 6), i % 2 == 0 ? 16 : 8,
                          record_users[i % 4], message,
                          record_sources[(i / 4) % 4]});
      // Offsets 6 to 9 fall between ranges: i = 7 gives 4679, after 4675 and before 4680. The type
      // is 16 throughout, so the id is what keeps these records out.
      rejected.push_back({4606 + (i % 25) * 10 + (i % 4), 16,
                          record_users[i % 4], message,
                          record_sources[(i / 4) % 4]});
    }
  }

  // Members are initialized in declaration order, and core takes its configuration from loaded, so
  // loaded has to stay above core.
  vexlo_test::TempStateRoot root;
  vexlo_test::LoadedConfiguration loaded;
  TestCore core;
  std::vector<Record> matching;
  std::vector<Record> rejected;
};

Fixture &fixture() {
  // Built once, on the first call. Both benchmarks call this before entering the timed loop, so
  // the set-up is not measured.
  static Fixture instance;
  return instance;
}

void run(benchmark::State &state, const std::vector<Record> &records) {
  Core &core = fixture().core;
  std::size_t i = 0;
  std::int64_t matched = 0;
  for (auto _ : state) {
    // Wraps around the set, which must not be empty; a million iterations visit each of the 1000
    // records 1000 times.
    const Record &r = records[i++ % records.size()];
    if (core.FastCheckObjective(r.id, r.type, 32)) {
      // Set afresh for each record, so nothing carries over from the one before.
      Core::Criticalities criticalities = {0, 4, 4, 4, 0, 1};
      matched += core.matchCandidates(r.id, &r.user, &r.text, &r.source,
                                      criticalities, 0)
                     ? 1
                     : 0;
    }
  }
  state.SetItemsProcessed(state.iterations());
  // Shows whether a run did the intended work: rejected records should leave this at 0.
  state.counters["matched"] = static_cast<double>(matched);
}

void BM_RecordsRejectedByThePreFilter(benchmark::State &state) {
  run(state, fixture().rejected);
}
void BM_RecordsReachingThePatternChecks(benchmark::State &state) {
  run(state, fixture().matching);
}

// A fixed iteration count keeps the matched counter comparable between runs.
BENCHMARK(BM_RecordsRejectedByThePreFilter)->Iterations(1000000);
BENCHMARK(BM_RecordsReachingThePatternChecks)->Iterations(1000000);

} // namespace
