/*
 * Remembers the last finding per topic under a mutex, so that a repeat gives false and a changed
 * finding, or one after forget(), gives true.
 */
#include "vexlo/settings/named_once.h"

namespace Vexlo {

bool NamedOnce::first(const std::string& topic, const std::string& finding) {
  std::lock_guard lock(mutex_);
  const auto [at, added] = named_.try_emplace(topic, finding);
  if (added) {
    return true;
  }
  if (at->second == finding) {
    return false;
  }
  at->second = finding;
  return true;
}

void NamedOnce::forget(const std::string& topic) {
  std::lock_guard lock(mutex_);
  if (!named_.empty()) {
    named_.erase(topic);
  }
}

}  // namespace Vexlo
