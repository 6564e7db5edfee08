// The details of every local account in turn, as the local user list asks for them (one look-up
// by name per account), from passwd and shadow files of 1k and 10k accounts.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>
#include <vector>

#include "oslayer/security/accounts.h"
#include "support/temp_state_root.h"

namespace {

namespace sec = oslayer::security;

void detailsOfEveryAccount(benchmark::State& state) {
  vexlo_test::TempDir dir;
  sec::AccountSources sources;
  sources.passwd = dir.path() / "passwd";
  sources.shadow = dir.path() / "shadow";
  sources.login_defs = dir.path() / "login.defs";
  sources.lastlog = dir.path() / "lastlog";
  const auto count = static_cast<std::size_t>(state.range(0));
  std::vector<std::string> names;
  {
    std::ofstream passwd(sources.passwd);
    std::ofstream shadow(sources.shadow);
    for (std::size_t i = 0; i < count; ++i) {
      names.push_back("user" + std::to_string(i));
      passwd << names.back() << ":x:" << 20000 + i << ":100:Full Name " << i << ",Room " << i
             << ",,:/home/" << names.back() << ":/bin/sh\n";
      shadow << names.back() << ":$6$salt$hash:20000:0:99999:7:::\n";
    }
  }
  for (auto _ : state) {
    for (const std::string& name : names) {
      sec::UserInfo2 info;
      if (sec::netUserGetInfo("", name, info, sources) != sec::NERR_Success) {
        state.SkipWithError("an account was not found");
        return;
      }
      benchmark::DoNotOptimize(info);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}
BENCHMARK(detailsOfEveryAccount)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
