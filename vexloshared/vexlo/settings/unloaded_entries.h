// vexlo/settings/unloaded_entries.h
//
// UnloadedEntries keeps the values of a module's numbered list that its load did not take: a
// malformed entry, one whose uuid an earlier entry holds, or one numbered after a gap (readers
// stop at the gap). They stay in the store
// as the user left them (a save writes the list around them), the list pages show each with its
// reason, and a page's Delete removes one at the next save.
//
// Thread: owned by a module configuration and used under its mutex.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "vexlo/settings/settings.h"

namespace Vexlo {

// Takes `uuid` for the entry `key` of a list being loaded. False, with `reason` set, when an
// entry loaded before holds it: two entries of one uuid would share what is kept under it
// (positions, an integrity store) and a page's action on one would reach the other.
bool claimUuid(std::map<std::string, std::string>& keys_by_uuid, const std::string& uuid,
               const std::string& key, std::string& reason);

struct UnloadedEntry {
  std::uint32_t number = 0;
  std::string key;     // <prefix><number>
  std::string text;    // as stored
  std::string reason;  // why the load did not take it
};

class UnloadedEntries {
public:
  void clear();
  void add(std::uint32_t number, std::string key, std::string text, std::string reason);
  // Every value <prefix><n> of `section` numbered past `first_missing`, the first number the load
  // found no value for: the load stopped there.
  void addAfterGap(const Settings::Lock& lock, Settings& settings, const std::string& section,
                   const std::string& prefix, std::uint32_t first_missing);
  bool holds(std::uint32_t number) const;
  const std::vector<UnloadedEntry>& entries() const { return entries_; }
  // A page deleted the entry with `key`: the next save removes its value. False when there is
  // none.
  bool drop(const std::string& key);
  // The save's part, after the list was written at the numbers in `written`: the values of the
  // dropped entries go, unless the list now holds their number.
  void removeDropped(const Settings::Lock& lock, Settings& settings, const std::string& section,
                     const std::set<std::uint32_t>& written);

private:
  std::vector<UnloadedEntry> entries_;
  std::vector<UnloadedEntry> dropped_;
};

}  // namespace Vexlo
