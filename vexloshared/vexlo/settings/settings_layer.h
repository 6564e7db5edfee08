// vexlo/settings/settings_layer.h
//
// SettingsLayer is one layer while the settings store loads or imports it: a copy of the tree the
// source read, the keys the schema knows in it, and the messages of failed checks. Schema code
// reads, checks, repairs and rewrites the layer through it and marks the keys it knows; only known
// keys take part in the merge that builds the store's values.
//
// Thread: used only by the thread that runs the load or import, under the store's mutex.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/property_tree/ptree.hpp>

namespace Vexlo {

class NamedOnce;       // vexlo/settings/named_once.h
class SettingsSource;  // vexlo/settings/settings_source.h
class Validatable;     // vexlo/settings/validators.h

// One failed check, or a code a caller recorded (0 when a save failed).
struct ValidationMessage {
  // The failed value's section number (1..15, 16 for any other section), or the code given.
  std::int32_t code = 0;
  // The current UTC time as YYYY-MM-DDTHH:MM:SS.
  std::string time;

  // A message made now. Throws std::runtime_error "could not convert calendar time to UTC time"
  // when the clock cannot be read as UTC.
  static ValidationMessage now(std::int32_t code);
};

class SettingsLayer {
public:
  // A tree node set: keys are marked in the layer's order, which a sorted vector would make
  // quadratic in the values of a section.
  using KnownKeys = std::set<std::string>;
  using IndexedValues = std::vector<std::pair<std::string, std::string>>;

  // `defaults` and `source` are referred to, not owned, and outlive the layer; `tree` is copied.
  // `strict` makes validateNetworkKey throw; `record_messages` keeps a message per failed check.
  SettingsLayer(const boost::property_tree::ptree& defaults, SettingsSource& source,
                const boost::property_tree::ptree& tree, bool strict, bool record_messages);

  std::optional<std::string> getOptionalString(const std::string& section,
                                               const std::string& key) const;
  // Empty when absent or not a number.
  std::optional<std::uint32_t> getOptionalInt(const std::string& section,
                                              const std::string& key) const;
  // The empty text when absent.
  std::string getString(const std::string& section, const std::string& key) const;
  // 0 when absent or not a number.
  std::uint32_t getInt(const std::string& section, const std::string& key) const;

  // Put a value at the path, creating section and key as needed; neither marks it known.
  void setValue(const std::string& section, const std::string& key, const std::string& value);
  void setInt(const std::string& section, const std::string& key, std::uint64_t value);
  // Removes the first key of that name from the section and forgets it as known; nothing when
  // either is absent.
  void removeKey(const std::string& section, const std::string& key);

  // Known paths are taken from the tree by the merge, which fails on a known path the tree lacks:
  // mark only what the tree holds.
  void markKnown(const std::string& section, const std::string& key);
  // Marks every leaf of the tree (on an empty tree, the empty path, which the merge skips).
  void markAllKnown();
  void markSectionKnown(const std::string& section);
  bool isSyslogDestKnown() const;

  // Values prefix<n> of the section for n = 0, 1, ...: numbering may start at 0 or 1 and ends at
  // the first missing number from 1 on. Empty when the section is absent.
  IndexedValues getIndexedValues(const std::string& section, const std::string& prefix) const;
  // Network/<prefix><n>Format for n = 1, ... up to the first absent or non-numeric one.
  std::vector<std::uint32_t> getIndexedFormats(const std::string& prefix) const;

  // Network/<key> checked by `validator`: false when absent or invalid. An invalid value throws
  // the validator's ValidationException instead while the layer is strict (or throws on invalid).
  bool validateNetworkKey(const std::string& key, Validatable& validator);
  // A present value is marked known and checked; an invalid one is logged, recorded and replaced
  // by its default from the store's defaults (kept when there is none). A missing value takes its
  // default into the tree but is not marked known, so the merge takes it from another layer; a
  // later check of it still finds it missing.
  void validateKey(const std::string& section, const std::string& key, Validatable& validator);
  // As validateKey, with `default_value` in place of the store's default; a missing value is
  // marked known only on a writable source, so the local layer saves it.
  void validateKeyWithDefault(const std::string& section, const std::string& key,
                              Validatable& validator, const std::string& default_value);

  // Puts `default_value` in place of a present value that a check refused for `reason`, with a
  // WARNING naming the value, the reason and the default (a secret's texts masked); a save then
  // keeps the stored text unless the value is changed.
  void replaceRefused(const std::string& section, const std::string& key, const std::string& reason,
                      const std::string& default_value);

  // Empties the tree, the known keys and the replaced and filled paths.
  void clear();

  boost::property_tree::ptree& tree() { return tree_; }
  const boost::property_tree::ptree& tree() const { return tree_; }
  const KnownKeys& knownKeys() const { return known_keys_; }
  const std::vector<ValidationMessage>& messages() const { return messages_; }
  // Paths of the present values that a check refused and replaced by their default.
  const std::set<std::string>& replacedPaths() const { return replaced_paths_; }
  // Paths of the missing values that a check filled in with their default (whatever the schema
  // made of them afterwards).
  const std::set<std::string>& filledPaths() const { return filled_paths_; }
  SettingsSource& source() const { return *source_; }
  bool isStrict() const { return strict_; }
  // While set, a failed validateKey or validateKeyWithDefault throws instead of reverting.
  void setThrowOnInvalid(bool throw_on_invalid) { throw_on_invalid_ = throw_on_invalid; }
  // The store's record of what was named: a refused value already named with the same text and
  // reason is not logged again (see named_once.h). Without one, every refusal is logged.
  void setNamedOnce(NamedOnce* record) { named_once_ = record; }

private:
  void markLeaves(const boost::property_tree::ptree& node, const std::string& path);
  // The value the source gave at the path: none where a check filled in a default.
  std::optional<std::string> presentValue(const std::string& section, const std::string& key) const;
  // Marks `path` known and checks `value`: the validator's reason when it refuses it.
  std::optional<std::string> checkKnown(const std::string& path, const std::string& value,
                                        Validatable& validator);
  void recordFailure(const std::string& section);
  // Whether the refusal of section/key's stored text for `reason` is to be logged now.
  bool namesRefusal(const std::string& section, const std::string& key, const std::string& reason);

  const boost::property_tree::ptree* defaults_;
  bool strict_;
  bool throw_on_invalid_ = false;
  bool record_messages_;
  NamedOnce* named_once_ = nullptr;
  boost::property_tree::ptree tree_;
  std::vector<ValidationMessage> messages_;
  KnownKeys known_keys_;
  std::set<std::string> replaced_paths_;
  std::set<std::string> filled_paths_;
  SettingsSource* source_;
};

}  // namespace Vexlo
