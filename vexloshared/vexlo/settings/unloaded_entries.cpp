/*
 * Tracks list entries that a load skipped and takes deleted ones out of the store at save time. A
 * load records its refusals, then scans for numbers beyond the gap where it stopped. A delete
 * moves an entry to a second list, which the save works through after writing, since it needs the
 * numbers in use; a reset empties both lists.
 */
#include "vexlo/settings/unloaded_entries.h"

#include <algorithm>

#include "vexlo/settings/settings_exception.h"

namespace Vexlo {

bool claimUuid(std::map<std::string, std::string>& keys_by_uuid, const std::string& uuid,
               const std::string& key, std::string& reason) {
  // try_emplace leaves an existing pair alone, so held is the first claim: if item1 has the uuid,
  // a claim by item3 fails and its reason names item1.
  const auto [held, fresh] = keys_by_uuid.try_emplace(uuid, key);
  if (fresh) {
    return true;
  }
  reason = "its uuid " + uuid + " is the uuid of " + held->second + "; give it one of its own";
  return false;
}

void UnloadedEntries::clear() {
  entries_.clear();
  dropped_.clear();
}

void UnloadedEntries::add(std::uint32_t number, std::string key, std::string text,
                          std::string reason) {
  entries_.push_back({number, std::move(key), std::move(text), std::move(reason)});
}

void UnloadedEntries::addAfterGap(const Settings::Lock& lock, Settings& settings,
                                  const std::string& section, const std::string& prefix,
                                  std::uint32_t first_missing) {
  std::set<std::string> keys;
  try {
    keys = settings.getKeys(lock, section, prefix);
  } catch (const SettingsException&) {
    return;
  }
  std::vector<std::pair<std::uint32_t, std::string>> after;
  for (const std::string& key : keys) {
    const std::string digits = key.substr(prefix.size());
    // At most nine digits keep the number below 2^32, so stoul and the cast lose nothing. Refusing
    // leading zeros gives each number one spelling: 0 and 7 pass, 07 does not.
    if (digits.empty() || digits.size() > 9 || (digits.size() > 1 && digits.front() == '0') ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    const auto number = static_cast<std::uint32_t>(std::stoul(digits));
    if (number > first_missing) {
      after.emplace_back(number, key);
    }
  }
  // The set is ordered as text, with 10 before 5; sorting the pairs by number puts 5 first.
  std::sort(after.begin(), after.end());
  for (auto& [number, key] : after) {
    add(number, key, settings.getOptionalString(lock, section, key).value_or(""),
        "it follows a gap at " + prefix + std::to_string(first_missing));
  }
}

bool UnloadedEntries::holds(std::uint32_t number) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const UnloadedEntry& entry) { return entry.number == number; });
}

bool UnloadedEntries::drop(const std::string& key) {
  const auto found = std::find_if(entries_.begin(), entries_.end(),
                                  [&](const UnloadedEntry& entry) { return entry.key == key; });
  if (found == entries_.end()) {
    return false;
  }
  // The move has to come before the erase, which invalidates found.
  dropped_.push_back(std::move(*found));
  entries_.erase(found);
  return true;
}

void UnloadedEntries::removeDropped(const Settings::Lock& lock, Settings& settings,
                                    const std::string& section,
                                    const std::set<std::uint32_t>& written) {
  for (const UnloadedEntry& entry : dropped_) {
    // The try sits inside the loop so that one failing key does not stop the removal of the rest.
    // With 5 dropped and the list written at 1 to 5, the value at 5 belongs to a current entry and
    // stays.
    try {
      if (!written.contains(entry.number) && !settings.isReadOnly(lock, section, entry.key)) {
        settings.tryRemoveKey(lock, section, entry.key);
      }
    } catch (const SettingsException&) {
      // Gone already.
    }
  }
}

}  // namespace Vexlo
