// vexlo/settings/registry_source.h
//
// RegistrySource backs a settings layer with one registry key under HKEY_LOCAL_MACHINE: its
// subkeys are the sections and their values the keys. A DWORD reads as its unsigned decimal text,
// a REG_SZ as its text, anything else as its raw bytes. A write mirrors a tree into the key in one
// registry transaction, so the key holds either the old layer or the whole new one: afterwards the
// key holds exactly the tree's sections and values, except that the "Status" subkey (the event-log
// bookmarks) is neither written nor deleted.
//
// Registry failures never throw: every operation reports false.
// Thread: not safe for concurrent use; the settings store calls it under its own mutex.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vexlo/platform/win_registry.h"
#include "vexlo/settings/settings_source.h"

namespace Vexlo {

class RegistrySource : public SettingsSource {
public:
  // `key_path` is relative to HKEY_LOCAL_MACHINE, such as "SOFTWARE\\Quorvane\\VexloWEC".
  RegistrySource(const std::string& key_path, bool is_writable);

  // The key exists and opens with the rights to read, create subkeys and set values: a key this
  // process may only read counts as absent. A store that cannot be opened or read counts as
  // available, so that the read fails and the load with it.
  bool isAvailable() const override;
  // Adds every section of the key to `tree`; mode 1 leaves out the subkeys "Status" and "State".
  // False when the key is missing or a section cannot be read.
  bool read(boost::property_tree::ptree& tree, std::int32_t mode) override;
  // Mirrors `tree` into the key, creating it when missing. A tree without sections empties the
  // key, keeping the sections a write never touches.
  bool write(const boost::property_tree::ptree& tree) override;
  // The read and the write as one registry transaction: no other process writes in between.
  bool update(const TreeChange& change, std::int32_t mode) override;
  // update reading and writing only the sections and values of `scope`, so that a save of a few
  // values takes as long as those values, however many others the key holds.
  bool updatePart(const TreeChange& change, std::int32_t mode, const UpdateScope& scope) override;
  // "Registry:" followed by the key path.
  std::string describe() const override;

  // Every value of the subkey `section` of the open `key` into `tree`.
  // `for_load`: the read of a load, which the store's abandon flag may end early.
  bool readKey(boost::property_tree::ptree& tree, std::int32_t mode, bool for_load);
  bool readSection(WinRegistry::KeyHandle key, const std::string& section,
                   boost::property_tree::ptree& tree, bool for_load) const;
  // One value of the open section key into `tree` at "<section>.<name>".
  bool readValue(WinRegistry::KeyHandle section_key, const std::string& section,
                 const std::string& name, boost::property_tree::ptree& tree) const;
  // The text a read gives for one value: a DWORD in decimal, a string up to its first zero, any
  // other type as its raw data. Empty when the value cannot be read.
  std::optional<std::string> valueText(WinRegistry::KeyHandle section_key,
                                       const std::string& name) const;
  // The mirroring write of a tree with sections, as one registry transaction.
  bool writeTree(const boost::property_tree::ptree& tree);

  // --- Import of the sibling agent's settings from its own key (`source_path`, relative to
  // HKEY_LOCAL_MACHINE and laid out like a layer) into this key. Each returns false when it did
  // nothing or failed; nothing is rolled back, and none throws for a registry failure.

  // Copies the source section whole as `destination_section`, only when this key lacks that
  // section and the source has its own; its numbered entries (the section's name and a number)
  // are numbered without gaps, in their order, so that the agent reads every one.
  bool copySection(const std::string& source_path, const std::string& source_section,
                   const std::string& destination_section);
  // Copies the section when this key lacks it; otherwise appends every source value that no
  // destination value equals (exactly), named the destination section plus the next numbers.
  // True without writing when nothing is new.
  bool importSection(const std::string& source_path, const std::string& source_section,
                     const std::string& destination_section);
  // 1 + the largest number that ends a key name of `section` (1 when none does); numbers beyond
  // the signed 32-bit range are passed over.
  static int nextIndex(const boost::property_tree::ptree& section);
  // Copies Config/IISLogFlush from the source when this key's Config lacks it.
  bool importIISLogFlush(const std::string& source_path);
  // Sets Config/LumbraImportComplete to 1; false when this key or its Config is missing.
  bool markLumbraImportComplete();

private:
  using ValueWrites = std::vector<std::pair<std::string, std::string>>;  // (name, text)
  bool writeTreeSteps(const boost::property_tree::ptree& tree);
  // What the section `section` of the open `key` must change to hold exactly the leaves `keys`
  // of `tree` (values of other types that read as the same text stay as they are). `reading`:
  // the section open to read; null when it does not exist. False when it cannot be listed.
  bool sectionChanges(WinRegistry::KeyHandle reading, const std::string& section,
                      const boost::property_tree::ptree& keys,
                      const boost::property_tree::ptree& tree, ValueWrites& writes,
                      std::vector<std::string>& deletes);
  // Writes (each read back) and deletes values of `section`, creating it when needed.
  bool storeSection(WinRegistry::KeyHandle key, const std::string& section,
                    const ValueWrites& writes, const std::vector<std::string>& deletes);
  bool readPart(WinRegistry::KeyHandle key, const UpdateScope& scope, std::int32_t mode,
                boost::property_tree::ptree& tree) const;
  bool writePart(WinRegistry::KeyHandle key, const UpdateScope& scope,
                 const boost::property_tree::ptree& tree);
  bool clearKey();
  bool isSkipped(const std::string& section) const;

  WinRegistry key_;
  // Sections a write never touches.
  std::set<std::string> skipSections;
};

}  // namespace Vexlo
