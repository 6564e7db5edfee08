// VexloEventCollector/eventlog/detail/open_key.h
//
// An open HKEY_LOCAL_MACHINE key of the engines (a log's or an event source's
// key), closed when the object goes, with the reads and writes they make on
// it. Shared by the engine's files only.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>

#include "oslayer/registry/registry.h"
#include "vexlo/foundation/common.h"
#include "vexlo/platform/win_registry.h"

namespace core_registry {

class OpenKey {
public:
  explicit OpenKey(const std::string &path)
      : registry_(oslayer::registry::HKEY_LOCAL_MACHINE, path),
        key_(registry_.openKey(false)) {}
  ~OpenKey() {
    if (key_ != oslayer::registry::kNullKey) {
      oslayer::registry::closeKey(key_);
    }
  }
  OpenKey(const OpenKey &) = delete;
  OpenKey &operator=(const OpenKey &) = delete;

  bool isOpen() const { return key_ != oslayer::registry::kNullKey; }
  // The DWORD value; 0 when it is missing. False (value 0) when it exists but
  // cannot be read.
  bool readDword(const char *name, std::uint32_t &value) const {
    value = 0;
    if (!registry_.hasValue(key_, name)) {
      return true;
    }
    return registry_.getDwordValue(key_, name, value);
  }
  bool writeDword(const char *name, std::uint32_t value) const {
    return registry_.setDwordValue(key_, name, value);
  }
  // A REG_SZ or REG_EXPAND_SZ value (not expanded) as UTF-8; false when it
  // is missing or of another type.
  bool readText(const char *name, std::string &text) const {
    std::u16string value;
    if (!registry_.getStringValue(key_, Vexlo::toWideString(name), value)) {
      return false;
    }
    text = Vexlo::toNarrowString(value);
    return true;
  }

private:
  Vexlo::WinRegistry registry_;
  oslayer::registry::KeyHandle key_;
};

// How often the HKEY_LOCAL_MACHINE keys at `paths` have changed, summed: a log
// registered since changes the key it is listed under, so an engine lists its
// logs again only when this moved. Without an answer, a number never given
// twice, so that the logs are listed again.
inline std::uint64_t keysChangeCount(std::initializer_list<std::string_view> paths) {
  static std::atomic<std::uint64_t> unknown{0};
  const auto none = [] { return std::numeric_limits<std::uint64_t>::max() - ++unknown; };
  auto registry = oslayer::registry::processRegistry();
  if (!registry) {
    return none();
  }
  std::uint64_t total = 0;
  for (const std::string_view path : paths) {
    oslayer::registry::KeyHandle key = oslayer::registry::kNullKey;
    if (registry->openKey(oslayer::registry::HKEY_LOCAL_MACHINE, path,
                          oslayer::registry::KEY_READ, key) != oslayer::ERROR_SUCCESS) {
      return none();
    }
    std::uint64_t count = 0;
    const auto status = registry->queryChangeCount(key, count);
    registry->closeKey(key);
    if (status != oslayer::ERROR_SUCCESS) {
      return none();
    }
    total += count;
  }
  return total;
}

} // namespace core_registry
