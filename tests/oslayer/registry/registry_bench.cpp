// Enumerating every value of one key: one pass of index 0, 1, 2, ... as an export does it, at
// 1k, 10k and 50k values.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "oslayer/registry/registry.h"
#include "oslayer/state/state_dir.h"
#include "support/temp_state_root.h"

namespace {

namespace reg = oslayer::registry;

void enumerateValues(benchmark::State& state) {
  vexlo_test::TempStateRoot root;
  oslayer::Status status = oslayer::ERROR_SUCCESS;
  const auto registry = reg::openRegistry(oslayer::state::registryFile(), status);
  if (!registry) {
    state.SkipWithError("cannot open the registry");
    return;
  }
  const auto count = static_cast<std::uint32_t>(state.range(0));
  reg::KeyHandle key = reg::kNullKey;
  (void)registry->createKey(reg::HKEY_LOCAL_MACHINE, "SOFTWARE\\Bench", 0, reg::KEY_ALL_ACCESS,
                            key);
  (void)registry->transact([&] {
    // All values are written inside one transact call, before the timed loop. The first failing
    // write ends the filling, which later shows as an index below `count`.
    for (std::uint32_t i = 0; i < count; ++i) {
      const oslayer::Status set = registry->setValue(key, "Value" + std::to_string(i), reg::REG_SZ,
                                                     "data", reg::TextForm::Narrow);
      if (set != oslayer::ERROR_SUCCESS) {
        return set;
      }
    }
    return oslayer::ERROR_SUCCESS;
  });
  std::string name;
  // Only this loop is timed, so opening the store and filling the key do not count.
  for (auto _ : state) {
    std::uint32_t index = 0;
    // The call at index `count` has to fail to end the pass, so 1000 values take 1001 calls.
    while (registry->enumValue(key, index, 16384, name) == oslayer::ERROR_SUCCESS) {
      ++index;
    }
    // A short pass would look faster than it is, so the run is marked as failed.
    if (index != count) {
      state.SkipWithError("enumeration ended early");
      break;
    }
  }
  // Reports values per second, which makes the three sizes comparable: a constant rate means that
  // the cost per index does not grow with the key.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * count);
  (void)registry->closeKey(key);
}
BENCHMARK(enumerateValues)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace
