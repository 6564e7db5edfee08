// vexlo/settings/settings.h
//
// Settings is the agent's configuration: one tree of text values addressed by section and key,
// merged from up to four layers. Each layer is backed by one or more sources (settings_source.h);
// a lower-numbered layer overrides a higher one value by value, and a separate tree holds the
// default of every value the schema knows. The store remembers which layer supplied each value,
// refuses changes to values of read-only layers (or drops them silently once clearStrict() ran),
// and writes back only through the one writable layer. Some values are kept enciphered under a key
// derived from Config/AgentKey (setPrivateKey, addToEncryptedKeys).
//
// Every configuration class derives from it and specialises it through the virtual operations.
//
// Thread: one mutex per store, not recursive. Every virtual operation that takes a `Lock` expects
// the caller to hold this store's mutex (the lock is its proof) and never takes it. The public
// forms ending in Locked, load, save, importFrom, exportTo, lockedEquals, the key registrations
// and isSecretKeyLocked take it themselves: never call them while holding it. addSource takes no
// lock: register every source before the store is shared.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/container/flat_map.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/thread/lockable_adapter.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/strict_lock.hpp>

#include "vexlo/settings/settings_exception.h"
#include "vexlo/settings/settings_layer.h"

namespace Vexlo {

class NamedOnce;       // vexlo/settings/named_once.h
class SettingsSource;  // vexlo/settings/settings_source.h

// One registered source.
struct SettingsSourceEntry {
  std::uint32_t layer = 0;           // 1..4 in the agent
  std::string name;                  // the layer name getSource reports
  SettingsSource* source = nullptr;  // not owned; outlives the store
  std::int32_t schemaVersion = 0;    // 5000, 4000, or 0: identified from the content
  // For a writable source: its normalised content as last loaded or imported; save starts here.
  boost::property_tree::ptree layerTree;
  // For a writable source: what the medium held at the last load (read with `storedMode`), then
  // what the last save meant it to hold. A save writes only where the store's wish differs from
  // it, so that what others wrote meanwhile stays. Empty after an import: the import is written
  // whole.
  std::optional<boost::property_tree::ptree> storedTree;
  std::int32_t storedMode = 0;
  // Value paths whose stored text the load refused and replaced by a default: a save leaves the
  // stored text as it is unless the value was changed since.
  std::set<std::string> replacedPaths;
  // The agent key text this layer itself held at the last load (see PrivateKeyRecord), whether
  // or not the merge took it: the layer's own enciphered values are enciphered under it.
  std::optional<std::string> privateKeyText;
};

// Where the agent key lives and how long the key material is.
struct PrivateKeyRecord {
  std::string section;
  std::string key;
  std::string constant;  // 64 hex digits combined with the agent key text
  std::uint64_t keyLength = 0;

  bool isValid() const {
    return !section.empty() && !key.empty() && !constant.empty() && keyLength >= 32;
  }
};

// Values kept enciphered: <prefix><n><key> in `section`.
struct EncryptedKeyEntry {
  std::string section;
  std::string key;
  bool indexed = true;
  std::string prefix;

  bool operator==(const EncryptedKeyEntry&) const = default;
};

// (section, key)
using SettingsKey = std::pair<std::string, std::string>;

// A change a save did not store, and why: the store's reason, or "changed elsewhere, reload the
// page" where another writer changed or removed the same entry since this store read it. An empty
// key stands for the changes of the whole section, an empty section for every change.
struct UnsavedChange {
  std::string section;
  std::string key;
  std::string reason;
};

// "<section>/<key>: <reason>", "The section <section>: <reason>" or "The settings: <reason>".
std::string unsavedChangeText(const UnsavedChange& change);

// The values <prefix><n> of a section that make one ordered list (objectives, watches, scan
// directives); grouped, the values <prefix><n><Suffix>, all of one number making one entry
// (destinations). Readers stop at the first missing number.
struct NumberedFamily {
  std::string section;
  std::string prefix;
  bool grouped = false;
  // Nothing but the settings' values stands for the list (no object of the store rewrites it at a
  // save): after a save the values show the list as stored, other writers' entries included.
  bool plainValues = false;
};

// While one lives on a thread, every value that thread sets in a store counts as posted on a
// console form: a stored text the load refused (and replaced by its default) is replaced at the
// next save even by that default. Without it, setting a value to what it holds is no change, as
// objects rewrite whole groups.
class PostedValues {
public:
  PostedValues();
  ~PostedValues();
  PostedValues(const PostedValues&) = delete;
  PostedValues& operator=(const PostedValues&) = delete;
  static bool active();
};

class Settings : public boost::basic_lockable_adapter<boost::mutex> {
public:
  // Proof that the caller holds a store's mutex: `Settings::Lock lock(settings);`.
  using Lock = boost::strict_lock<Settings>;
  using IndexedValues = std::vector<std::pair<std::string, std::string>>;

  Settings();
  virtual ~Settings();
  Settings& operator=(const Settings&) = delete;

  // --- Reads: values first, then defaults.
  virtual bool hasSection(const Lock& lock, const std::string& section) const;
  virtual bool hasKey(const Lock& lock, const std::string& section, const std::string& key) const;
  // Throw SettingsKeyNotFoundException when neither tree holds the value,
  // SettingsBadDataException when it is not a number.
  virtual std::uint32_t getInt(const Lock& lock, const std::string& section,
                               const std::string& key) const;
  virtual std::string getString(const Lock& lock, const std::string& section,
                                const std::string& key) const;
  // Empty for a missing value; also for a value that is not a number (without falling back to
  // the default once the values hold it).
  virtual std::optional<std::uint32_t> getOptionalInt(const Lock& lock, const std::string& section,
                                                      const std::string& key) const;
  virtual std::optional<std::string> getOptionalString(const Lock& lock, const std::string& section,
                                                       const std::string& key) const;

  // --- Changes. A refused change throws SettingsPermissionDeniedException while strict and is
  // dropped otherwise: a value of a read-only layer, no writable layer, an empty section or key.
  virtual void setInt(const Lock& lock, const std::string& section, const std::string& key,
                      std::uint64_t value);
  virtual void setString(const Lock& lock, const std::string& section, const std::string& key,
                         const std::string& value);
  // A removed value is left out by the next save. Throws the not-found exceptions for a missing
  // section or value; a default cannot be removed (refused as above).
  virtual void removeKey(const Lock& lock, const std::string& section, const std::string& key);
  // Only a section of the values can be removed, and only when none of its keys is read-only.
  virtual void removeSection(const Lock& lock, const std::string& section);
  // False when removeKey threw any SettingsException.
  virtual bool tryRemoveKey(const Lock& lock, const std::string& section, const std::string& key);
  // False when removeSection found no section or was refused; other exceptions pass.
  virtual bool tryRemoveSection(const Lock& lock, const std::string& section);

  // --- Origin and permission.
  // The layer name of the value's origin, "D" for a default. SettingsException "Section/Key Not
  // Found" when neither tree holds it.
  virtual std::string getSource(const Lock& lock, const std::string& section,
                                const std::string& key) const;
  // --- Enumeration.
  // Child names of the section in values and defaults that start with `prefix`.
  virtual std::set<std::string> getKeys(const Lock& lock, const std::string& section,
                                        const std::string& prefix) const;
  // prefix<n> for n = 0, 1, ... up to the first gap from 1 on (defaults count). The values must
  // hold the section.
  virtual IndexedValues getIndexedValues(const Lock& lock, const std::string& section,
                                         const std::string& prefix) const;
  // The values' children of the section whose names start with `prefix`, in tree order.
  virtual std::vector<std::string> getValuesWithPrefix(const Lock& lock, const std::string& section,
                                                       const std::string& prefix) const;
  // The effective settings, one "path  = \"value\" [origin]" line per value, secrets masked.
  virtual std::string toString(const Lock& lock) const;
  // Empties the values and their origins; defaults, sources and flags stay.
  virtual void clear(const Lock& lock);
  virtual bool isReadOnly(const Lock& lock, const std::string& section,
                          const std::string& key) const;
  virtual bool isSectionReadOnly(const Lock& lock, const std::string& section) const;
  // A new store with this one's values, defaults, ignored sections, sources (with their layer
  // trees), writable layer, linked keys and flags; no origins, messages, export lists or key
  // registrations. The caller holds this store's mutex.
  virtual std::unique_ptr<Settings> clone() const;
  // Whether both stores hold the same effective settings, ignoring the ignored sections, the key
  // order, and linked keys whose master differs.
  virtual bool equals(const Lock& lock, const Lock& other_lock, const Settings& other) const;

  // --- Schema hooks, run by load and importFrom under the mutex.
  // Base: Config/schema of the layer, 0 when absent.
  virtual std::int32_t identifySchema(SettingsLayer& layer);
  // Base: every value of the layer is known. May throw ValidationException (strict imports).
  virtual void validateSchema(std::int32_t version, SettingsLayer& layer);
  // Base: the version unchanged.
  virtual std::int32_t upgradeSchema(std::int32_t version, SettingsLayer& layer);
  // Whether the merge may take this value from `entry`'s layer. Base: true.
  virtual bool acceptsValue(const std::string& section, const std::string& key,
                            const SettingsSourceEntry& entry);
  // End of a successful load, under the mutex. Base: nothing.
  virtual void onLoaded(const Lock& lock);
  // After the mutex is released at the end of a successful load. Base: nothing.
  virtual void onLoadCompleted();
  // Start of a save (unless imported), under the mutex. Base: nothing.
  virtual void prepareSave(const Lock& lock);
  // The save filter. Base: true unless imported.
  virtual bool shouldSaveKey(const Lock& lock, const std::string& section, const std::string& key,
                             const std::string& value);
  // Removes the first `key` of `section` from each tree where both exist.
  virtual void eraseKeyFromTrees(const Lock& lock, const Lock& other_lock, const SettingsKey& key,
                                 boost::property_tree::ptree& a,
                                 boost::property_tree::ptree& b) const;

  // --- Registration and persistence.
  // Registers `source` (nothing when null) in `layer`, after the sources already there. An empty
  // name takes the source's describe() text. A writable source makes its layer the writable one.
  void addSource(std::uint8_t layer, SettingsSource* source, const std::string& name,
                 std::int32_t schemaVersion);
  // Rebuilds the values from the first available source of each layer. `mode` goes to every
  // source's read (1: a registry source leaves out "Status" and "State"). False when a source
  // could not be read: the layers read before it are merged, onLoaded does not run. False too
  // when the load was abandoned (nothing merged). Exceptions of the schema hooks pass through.
  // Until a later load succeeds, a store whose load failed or threw saves nothing but an import.
  bool load(std::int32_t mode);
  // Why the last load did not finish ("cannot read <source>"); empty when it did, or before the
  // first load. Takes the mutex.
  std::string loadFailure();
  // From any thread, without the lock (the stop of the program): a load in progress stops early
  // and fails, and so does every later one. Values whose load was cut are never saved: a save
  // would take the values not read yet for removed.
  void abandonLoads();
  bool loadsAbandoned() const { return loadsAbandoned_.load(); }
  // Writes the defaults, the writable layer's own content and the changes whose origin is the
  // writable layer through the writable source. After a load, only what differs from what the
  // source held then is written, over a fresh read of it: a value changed, added or removed by
  // another writer since stays as that writer left it, unless this store changed the same value
  // itself (setString, setInt, removeKey, removeSection). A numbered family this store changed is
  // merged with the source's as a list: entries another writer added stay and this store's
  // additions follow them, removals renumber what the source holds, and an entry another writer
  // changed or removed is never replaced (that change is reported unsaved). A change the source
  // refuses is dropped from the pending changes, with an ERROR naming it, and the rest is written.
  // True when every change was stored; false otherwise, or when there is no writable source or it
  // cannot be written at all, with each change not stored in `unsaved`.
  bool save(std::vector<UnsavedChange>& unsaved);
  bool save();
  // Whose change a save keeps where this store changed a value itself and another writer changed
  // the same value since this store read it.
  enum class SharedChange {
    kThisStoreWins,
    // The other writer's value stays, and this store's change is reported unsaved, as a numbered
    // family's entry is: for a save that the other writer's change caused.
    kOtherWriterWins,
  };
  bool save(std::vector<UnsavedChange>& unsaved, SharedChange shared);
  // Every change a save since the last load did not store, with its reason, in the order met
  // (each change once, with its latest reason); a value a later save stored is no longer among
  // them, nor is anything after an import was stored whole. What a restart now leaves out.
  std::vector<UnsavedChange> unsavedSinceLoad() const;
  // Registers a numbered family (see NumberedFamily); call before the store is shared.
  void addNumberedFamily(NumberedFamily family);
  // What this store and its copies have named (see named_once.h).
  NamedOnce& namedOnce() const { return *namedOnce_; }
  // What an import makes the writable layer hold.
  enum class ImportedLayer {
    // The layer whole: the next save writes the defaults with the imported content.
    kWhole,
    // Only the values the source holds, checked: for a layer that lies over others (the agent
    // manager's), where a default for a value the source lacks would hide theirs.
    kSourceValuesOnly,
  };
  // Reads `source` into the writable layer's content (re-keyed, validated, keys held in plain
  // enciphered): it takes effect at the next save and load. False without a writable layer or
  // when the source cannot be read.
  bool importFrom(SettingsSource& source, bool strict, bool recordMessages,
                  ImportedLayer kind = ImportedLayer::kWhole);
  // Writes the effective settings, re-keyed under a fresh agent key, to `target`. False when the
  // target is not writable or its write fails.
  bool exportTo(SettingsSource& target);
  // Refused changes are dropped instead of thrown from now on.
  void clearStrict();
  bool isImported() const;

  // --- Public locked forms: each takes the mutex around one call.
  std::uint32_t getIntLocked(const std::string& section, const std::string& key);
  std::string getStringLocked(const std::string& section, const std::string& key);
  void setIntLocked(const std::string& section, const std::string& key, std::uint64_t value);
  void setStringLocked(const std::string& section, const std::string& key,
                       const std::string& value);
  void removeKeyLocked(const std::string& section, const std::string& key);
  std::string getSourceLocked(const std::string& section, const std::string& key);
  void clearLocked();
  bool isReadOnlyLocked(const std::string& section, const std::string& key);
  // The last load refused the writable layer's stored text of the value and holds its default.
  bool wasRefusedLocked(const std::string& section, const std::string& key);
  bool hasNetworkKeyLocked(const std::string& key);
  bool isTLS13Minimum();
  // Takes this store's mutex, then `other`'s. `other` must be a store no other thread holds (a
  // fresh clone), so that no thread takes the two in the other order.
  bool lockedEquals(Settings& other);

  // --- Linked keys: groups that equals() drops when their master differs.
  void addLinkedKeys(const SettingsKey& master, const std::set<SettingsKey>& linked);
  void clearLinkedKeys();

  // --- Enciphered values.
  // The agent key record: Config/AgentKey with the built-in derivation constant, 32 bytes.
  void setPrivateKey();
  // Registers <prefix><n><key> of `section` as enciphered; logs and ignores an empty section or
  // key and a duplicate.
  void addToEncryptedKeys(const std::string& section, const std::string& key,
                          const std::string& prefix);
  // The caller holds the mutex.
  bool isPrivateKey(const std::string& section, const std::string& key) const;
  bool isEncryptedKey(const std::string& section, const std::string& key) const;
  bool isSecretKeyLocked(const std::string& section, const std::string& key);
  // Replaces the agent key by a fresh random one and re-enciphers every enciphered value under
  // it. Keeps the old key when no value could be re-enciphered.
  void changePrivateKey(const Lock& lock);
  bool reEncryptKey(const Lock& lock, const std::string& section, const std::string& name,
                    const std::string& oldKey, const std::string& newKey);
  // The same on a detached tree (an import or export); reads only the registrations, which are
  // set up by the constructor and never change afterwards.
  void changePrivateKeyPTree(boost::property_tree::ptree& tree) const;
  bool reEncryptKeyPTree(const std::string& section, const std::string& name,
                         const std::string& oldKey, const std::string& newKey,
                         boost::property_tree::ptree& tree) const;

  // --- Validation messages (their own small lock; callable with or without the store's).
  void addValidationMessage(std::int32_t code);
  std::vector<ValidationMessage> getValidationMessages() const;

  // --- What the configuration document leaves out (fixed after construction).
  std::vector<std::string> getConfigurationList() const;
  std::vector<SettingsKey> getConfigurationRecords() const;

  // --- Texts and names.
  // "<section>.<key>"; "." is the tree's separator, so a "." in either part nests deeper.
  static std::string makePath(const std::string& section, const std::string& key);
  // The text of the leaf `key` of `section` in `tree`; none when absent or not a leaf (a name
  // holding ".").
  static std::optional<std::string> leafText(const boost::property_tree::ptree& tree,
                                             const std::string& section, const std::string& key);
  // prefix, n in decimal, suffix: ("Destination", 1, "Host") gives "Destination1Host".
  static std::string makeIndexedName(const std::string& prefix, std::uint16_t n,
                                     const std::string& suffix);
  // An indented text of any tree for diagnostic records; secret values are masked.
  static std::string treeToString(const boost::property_tree::ptree& tree, int depth = 0);

protected:
  // The copy made by clone(); the caller holds `other`'s mutex.
  Settings(const Settings& other);

  // The store's members, in the order the configuration classes rely on. The schema validators
  // fill `defaults`, `ignoredSections` and the export lists while the store is constructed.
  boost::property_tree::ptree values;
  boost::property_tree::ptree defaults;
  std::set<std::string> ignoredSections;
  std::vector<std::string> exportExcludedSections;
  std::vector<SettingsKey> exportExcludedKeys;
  std::vector<ValidationMessage> validationMessages;  // guarded by messages_mutex_
  PrivateKeyRecord privateKey;
  std::vector<EncryptedKeyEntry> encryptedKeys;
  SettingsSourceEntry* writableLayer = nullptr;  // an entry of `sources`, or none
  // Value path to the entry that supplied it; null once a removal cleared it.
  boost::container::flat_map<std::string, const SettingsSourceEntry*> origins;
  // Sorted by layer, registration order within a layer. Entries never move once loaded.
  std::vector<std::unique_ptr<SettingsSourceEntry>> sources;
  std::map<SettingsKey, std::set<SettingsKey>> linkedKeys;
  bool strict = true;
  bool imported = false;

private:
  // setString and setInt without the virtual dispatch.
  void putValue(const std::string& section, const std::string& key, const std::string& value);
  void normalise(SettingsLayer& layer, std::int32_t version);
  // A value the writable source should hold otherwise than the store last knew it to.
  struct SavedChange {
    std::string section;
    std::string key;
    std::optional<std::string> before;  // empty: the source did not hold it
    std::optional<std::string> wanted;  // empty: it goes
  };
  // Where `desired` differs from what the store last knew the writable source to hold.
  std::vector<SavedChange> changesToSave(const boost::property_tree::ptree& desired) const;
  // `current` (what the source holds now) with the changes laid over it; a change is left out
  // where another writer changed the value meanwhile, unless this store changed it on purpose.
  // With SharedChange::kOtherWriterWins, a change this store made itself is left out too, and
  // goes to `conflicts`.
  boost::property_tree::ptree applyChanges(const std::vector<SavedChange>& changes,
                                           const boost::property_tree::ptree& current,
                                           SharedChange shared,
                                           std::vector<UnsavedChange>& conflicts) const;
  void merge(const std::map<std::uint32_t, SettingsLayer>& layers);
  // defaults with every leaf of values on top.
  boost::property_tree::ptree effectiveTree() const;
  const SettingsSourceEntry* originOf(const std::string& path) const;
  bool isSecretValue(const std::string& section, const std::string& key) const;
  // Enciphers under the key derived from `agent_key_text` every registered secret of `tree` held
  // in plain (a text that is no enciphered value); an empty text stays. Whether any was.
  bool encipherPlainSecrets(boost::property_tree::ptree& tree,
                            const std::string& agent_key_text) const;
  // Whether `tree` holds a registered secret.
  bool holdsSecret(const boost::property_tree::ptree& tree) const;
  void assertHeld(const Lock& lock) const;

  mutable boost::mutex messages_mutex_;
  // The body of save; `stored` gets the values it stored one by one, `whole` whether it wrote
  // the writable layer whole (an import).
  bool saveChanges(std::vector<UnsavedChange>& unsaved, std::vector<SettingsKey>& stored,
                   bool& whole, SharedChange shared);
  std::vector<UnsavedChange> unsavedSinceLoad_;  // guarded by messages_mutex_
  // Whether this store changed or removed the value at `path` since the last load or save, and
  // it now differs from what it was then.
  bool changedHere(const std::string& path) const;
  // Value paths this store set or removed since the last load or save.
  std::set<std::string> changedPaths_;
  // The values as the last load or save left them.
  boost::property_tree::ptree valuesAtLoad_;
  std::atomic<bool> loadsAbandoned_{false};
  bool loadCut_ = false;  // the last load was abandoned: the values are incomplete
  // Why the last load did not finish: its values lack what was not read, and a save would take
  // that for removed and write the defaults over it.
  std::string loadFailure_;
  bool importedValuesOnly_ = false;  // the last import was ImportedLayer::kSourceValuesOnly
  // Value paths set while a PostedValues lived, since the last load or save.
  std::set<std::string> postedPaths_;
  std::vector<NumberedFamily> families_;
  std::shared_ptr<NamedOnce> namedOnce_;

  struct FamilyChange;
  // The family `key` of `section` belongs to, or null.
  const NumberedFamily* familyOf(const std::string& section, const std::string& key) const;
  // Where `desired` holds another list of a family than the source held at the last load or save.
  std::vector<FamilyChange> familyChanges(const boost::property_tree::ptree& desired) const;
  // `merged` with each family's list merged from what the source held, what this store wants and
  // what `current` (the source now) holds; the changes it could not apply go to `conflicts`.
  void mergeFamilies(std::vector<FamilyChange>& changes, const boost::property_tree::ptree& current,
                     boost::property_tree::ptree& merged,
                     std::vector<UnsavedChange>& conflicts) const;
  // Gives up a change the source refused: the value (the family) goes back to what it was at
  // the last load or save.
  void revertValue(const std::string& path);
  void revertFamily(const NumberedFamily& family);
  // The family's values (and the writable layer's content) become the change's merged list, as
  // the source now holds it.
  void replaceFamilyValues(const FamilyChange& change);
  // Spells the family names of a tree read from a source as the families do (the store compares
  // names without case), naming the ones a section holds in both spellings.
  void respellFamilyNames(boost::property_tree::ptree& tree) const;
  // The same without naming anything or copying a tree that needs no change: `tree` itself, or
  // `room` holding the respelled copy.
  const boost::property_tree::ptree& respellFamilyNames(const boost::property_tree::ptree& tree,
                                                        boost::property_tree::ptree& room) const;
  // Names each family value that follows a gap in its numbers (readers stop at the gap).
  void warnAboutGaps();
};

}  // namespace Vexlo
