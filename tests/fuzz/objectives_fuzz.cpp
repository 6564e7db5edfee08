// Objectives as the event-log engine loads them from the settings: the text form ("Objective<n>"),
// the JSON form ("AdvObjective<n>") and the file access policies ("FAM<n>"), written by the
// objective pages, imported from configuration documents and sent by the manager. The input holds
// the three values separated by NULs; what loads is then matched against a record.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "VexloEventCollector/configuration/access_policy.h"
#include "fuzz/fuzz_support.h"
#include "oslayer/registry/registry.h"
#include "support/temp_state_root.h"
#include "test_core.h"
#include "vexlo/platform/win_registry.h"

namespace {

namespace reg = oslayer::registry;

const std::string kLocal = "SOFTWARE\\Quorvane\\VexloWEC";

// Stores one text value of the agent's key, creating its section.
void store(const std::string& section, const std::string& name, std::string_view value) {
  const Vexlo::WinRegistry agent(reg::HKEY_LOCAL_MACHINE, kLocal);
  (void)agent.createKey(section);
  const Vexlo::WinRegistry key(reg::HKEY_LOCAL_MACHINE, kLocal + "\\" + section);
  reg::KeyHandle handle = key.openKey(false);
  if (handle == reg::kNullKey) {
    return;
  }
  (void)key.setStringValue(handle, name, std::string(value));
  reg::closeKey(handle);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vexlo_fuzz::quietLogs();
  static const vexlo_test::TempStateRoot root;
  static const bool seeded = [] {
    // A local layer the agent recognises as its current layout.
    store("Network", "Destination1Host", "127.0.0.1");
    return true;
  }();
  (void)seeded;

  const auto [text_objective, rest] = vexlo_fuzz::splitAtNul(vexlo_fuzz::asText(data, size));
  const auto [json_objective, policy] = vexlo_fuzz::splitAtNul(rest);
  store("Objective", "Objective1", text_objective);
  store("AdvObjective", "AdvObjective1", json_objective);
  store("FAM", "FAM1", policy);

  vexlo_test::LoadedConfiguration loaded;
  vexlo_test::TestCore core(loaded.configuration, nullptr);
  (void)core.load();

  FAM_POLICY parsed;
  std::string error;
  (void)core.parseAccessPolicy(std::string(policy), parsed, error);

  // A logon record of the Security log, through the match list that loaded.
  const std::string user = "EXAMPLE\\alice";
  const std::string message = "An account was successfully logged on. Logon Type: 3";
  const std::string source = "Microsoft-Windows-Security-Auditing";
  Core::Criticalities criticalities{};
  if (core.FastCheckObjective(4624, event_type_bit::kSuccess, log_type_bit::kSecurity)) {
    (void)core.matchCandidates(4624, &user, &message, &source, criticalities, 0);
  }
  return 0;
}
