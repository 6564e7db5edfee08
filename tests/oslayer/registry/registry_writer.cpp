// Writes groups of values (writer_pattern.h) into the registry of $VEXLO_ROOT until it is killed,
// or until a generous cap, so that a test can kill it in the middle of a write.
#include <sys/prctl.h>

#include <csignal>
#include <cstdint>
#include <string>

#include "oslayer/registry/registry.h"
#include "oslayer/state/state_dir.h"
#include "writer_pattern.h"

int main() {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the test
  namespace reg = oslayer::registry;
  oslayer::Status status = oslayer::ERROR_SUCCESS;
  const auto registry = reg::openRegistry(oslayer::state::registryFile(), status);
  if (!registry) {
    return 1;
  }
  reg::KeyHandle key = reg::kNullKey;
  if (registry->createKey(reg::HKEY_LOCAL_MACHINE, registry_test::kWriterKey, 0,
                          reg::KEY_ALL_ACCESS, key) != oslayer::ERROR_SUCCESS) {
    return 1;
  }
  for (std::uint32_t group = 0; group < 100000; ++group) {
    const std::string blob = registry_test::writerBlob(group);
    std::string sequence;  // REG_DWORD data: little-endian
    for (int shift = 0; shift < 32; shift += 8) {
      sequence.push_back(static_cast<char>((group >> shift) & 0xFF));
    }
    status = registry->transact([&] {
      oslayer::Status result = registry->setValue(key, "blob" + std::to_string(group),
                                                  reg::REG_BINARY, blob, reg::TextForm::Wide);
      if (result == oslayer::ERROR_SUCCESS) {
        result = registry->setValue(key, "seq" + std::to_string(group), reg::REG_DWORD, sequence,
                                    reg::TextForm::Wide);
      }
      return result;
    });
    if (status != oslayer::ERROR_SUCCESS) {
      return 2;
    }
  }
  return 0;
}
