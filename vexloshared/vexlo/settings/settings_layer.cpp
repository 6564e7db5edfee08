/*
 * Holds one source's settings as a working tree and checks its values with validators. A missing
 * value is filled from a default; a refused one either throws or is overwritten by the default,
 * and sets of paths remember which keys are known, filled or replaced. Getters read the same tree,
 * so after validation they return the corrected values. The source itself is only asked for its
 * description and whether it is writable. Defaults and source are kept as pointers and must
 * outlive the layer.
 */
#include "vexlo/settings/settings_layer.h"

#include <ctime>
#include <stdexcept>

#include "vexlo/foundation/character_boundary.h"
#include "vexlo/foundation/log.h"
#include "vexlo/settings/detail/secret_names.h"
#include "vexlo/settings/named_once.h"
#include "vexlo/settings/settings.h"
#include "vexlo/settings/settings_source.h"
#include "vexlo/settings/validators.h"
#include "vexlo/vocabulary/program.h"
#include "vexlo/vocabulary/settings_names.h"

namespace Vexlo {
namespace {

using boost::property_tree::ptree;

log::Logger& logger() {
  static log::Logger instance = log::makeLogger("Settings");
  return instance;
}

// The dot splits the joined path into tree levels, so a dot inside a section or key name would
// count as a further level.
ptree::path_type pathOf(const std::string& section, const std::string& key) {
  return ptree::path_type(Settings::makePath(section, key), '.');
}

// A refusal's reason may quote the refused text: a secret's is never shown, and a long one is
// cut so that one damaged value cannot flood the log.
constexpr std::size_t kShownReasonBytes = 200;

std::string shownReason(const std::string& key, const std::string& reason) {
  if (detail::isSecretValueName(key)) {
    return std::string(kRedactedValue);
  }
  // The reason may quote the refused value, which a request or a peer may have stored.
  if (reason.size() <= kShownReasonBytes) {
    return escapeControlCharacters(reason);
  }
  // Cutting before escaping makes the limit count bytes of the original reason, so the logged text
  // can be longer than 200 bytes.
  return escapeControlCharacters(cutAtCharacterBoundary(reason, kShownReasonBytes)) + "...";
}

}  // namespace

ValidationMessage ValidationMessage::now(std::int32_t code) {
  const std::time_t seconds = std::time(nullptr);
  std::tm utc{};
  // gmtime_r fills the local struct, so concurrent calls do not share the static buffer that
  // gmtime uses.
  if (seconds == static_cast<std::time_t>(-1) || gmtime_r(&seconds, &utc) == nullptr) {
    throw std::runtime_error("could not convert calendar time to UTC time");
  }
  // A four-digit year gives 19 characters and a terminator, which fit easily. The text carries no
  // zone suffix although it is UTC.
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  return ValidationMessage{code, text};
}

SettingsLayer::SettingsLayer(const ptree& defaults, SettingsSource& source, const ptree& tree,
                             bool strict, bool record_messages)
    : defaults_(&defaults),
      strict_(strict),
      record_messages_(record_messages),
      tree_(tree),
      source_(&source) {}

// A node that exists without text yields an empty string; nullopt means there is no such node.
std::optional<std::string> SettingsLayer::getOptionalString(const std::string& section,
                                                            const std::string& key) const {
  if (auto value = tree_.get_optional<std::string>(pathOf(section, key))) {
    return *value;
  }
  return std::nullopt;
}

// Text that does not convert as a whole looks the same as a missing key: "12x" and 4294967296, one
// past the 32-bit range, both give nullopt.
std::optional<std::uint32_t> SettingsLayer::getOptionalInt(const std::string& section,
                                                           const std::string& key) const {
  if (auto value = tree_.get_optional<std::uint32_t>(pathOf(section, key))) {
    return *value;
  }
  return std::nullopt;
}

std::string SettingsLayer::getString(const std::string& section, const std::string& key) const {
  return getOptionalString(section, key).value_or(std::string());
}

// A result of 0 may mean a stored 0, a missing key or unreadable text; callers that must tell them
// apart need getOptionalInt.
std::uint32_t SettingsLayer::getInt(const std::string& section, const std::string& key) const {
  return getOptionalInt(section, key).value_or(0);
}

// put creates the section and key nodes if they are missing and otherwise overwrites the text in
// place.
void SettingsLayer::setValue(const std::string& section, const std::string& key,
                             const std::string& value) {
  tree_.put(pathOf(section, key), value);
}

void SettingsLayer::setInt(const std::string& section, const std::string& key,
                           std::uint64_t value) {
  setValue(section, key, std::to_string(value));
}

void SettingsLayer::removeKey(const std::string& section, const std::string& key) {
  try {
    auto section_node = tree_.find(section);
    if (section_node == tree_.not_found()) {
      return;
    }
    ptree& keys = section_node->second;
    auto found = keys.find(key);
    if (found == keys.not_found()) {
      return;
    }
    // find returns an associative iterator, while erasing a single child needs an ordinary one,
    // hence to_iterator. The known mark goes too, so the set does not name a key that was removed.
    keys.erase(keys.to_iterator(found));
    known_keys_.erase(Settings::makePath(section, key));
  } catch (const boost::property_tree::ptree_error&) {
    // A damaged layer keeps what it holds; the merge decides what reaches the store.
  }
}

void SettingsLayer::markKnown(const std::string& section, const std::string& key) {
  known_keys_.insert(Settings::makePath(section, key));
}

// Walks down to the nodes without children and records their dotted paths: Port under Network is
// recorded as "Network.Port". A section that has no keys is itself such a node, so its bare name
// is recorded.
void SettingsLayer::markLeaves(const ptree& node, const std::string& path) {
  if (node.empty()) {
    known_keys_.insert(path);
    return;
  }
  for (const auto& [name, child] : node) {
    markLeaves(child, path.empty() ? name : path + "." + name);
  }
}

void SettingsLayer::markAllKnown() { markLeaves(tree_, ""); }

void SettingsLayer::markSectionKnown(const std::string& section) {
  auto section_node = tree_.find(section);
  if (section_node != tree_.not_found()) {
    markLeaves(section_node->second, section);
  }
}

// Asks whether the path was marked as known, not whether the tree holds a value for it now.
bool SettingsLayer::isSyslogDestKnown() const {
  return known_keys_.contains(
      Settings::makePath(std::string(section::kNetwork), std::string(retired_key::kSyslogDest)));
}

SettingsLayer::IndexedValues SettingsLayer::getIndexedValues(const std::string& section,
                                                             const std::string& prefix) const {
  IndexedValues result;
  if (tree_.find(section) == tree_.not_found()) {
    return result;
  }
  // Numbering may start at 0 or 1, so a gap at 0 is passed over and any later gap ends the list.
  // With 1, 2 and 4 stored, the result holds 1 and 2.
  for (std::uint32_t n = 0;; ++n) {
    const std::string name = prefix + std::to_string(n);
    if (auto value = getOptionalString(section, name)) {
      result.emplace_back(name, *value);
    } else if (n != 0) {
      break;
    }
  }
  return result;
}

std::vector<std::uint32_t> SettingsLayer::getIndexedFormats(const std::string& prefix) const {
  std::vector<std::uint32_t> formats;
  // The 16-bit counter wraps from 65535 to 0, which ends the loop even if every number is present.
  // A format that is missing or not a number ends it earlier.
  for (std::uint16_t n = 1; n != 0; ++n) {
    auto format = getOptionalInt(std::string(section::kNetwork),
                                 Settings::makeIndexedName(prefix, n, "Format"));
    if (!format) {
      break;
    }
    formats.push_back(*format);
  }
  return formats;
}

// False means either missing or refused. Unlike validateKey, this neither marks the key as known
// nor puts a default in its place, and strict_ alone is enough to let the validator's exception
// through.
bool SettingsLayer::validateNetworkKey(const std::string& key, Validatable& validator) {
  auto value = getOptionalString(std::string(section::kNetwork), key);
  if (!value) {
    return false;
  }
  validator.setText(*value);
  try {
    validator.validate();
    return true;
  } catch (const ValidationException&) {
    if (strict_ || throw_on_invalid_) {
      throw;
    }
    return false;
  }
}

void SettingsLayer::recordFailure(const std::string& section) {
  if (record_messages_) {
    messages_.push_back(ValidationMessage::now(sectionNumber(section)));
  }
}

// Returns the reason for a refusal, or nullopt when the value is accepted. The path is marked
// before the check, so a refused key still counts as known.
std::optional<std::string> SettingsLayer::checkKnown(const std::string& path,
                                                     const std::string& value,
                                                     Validatable& validator) {
  known_keys_.insert(path);
  validator.setText(value);
  try {
    validator.validate();
    if (named_once_ != nullptr) {
      named_once_->forget(source_->describe() + ":" + path);  // mended: a new refusal is news
    }
    return std::nullopt;
  } catch (const ValidationException& e) {
    return std::string(e.what());
  }
}

// Decides whether a refusal is logged; without a filter every one is. The refused value is read
// from the tree, so this must be called before the default overwrites it.
bool SettingsLayer::namesRefusal(const std::string& section, const std::string& key,
                                 const std::string& reason) {
  if (named_once_ == nullptr) {
    return true;
  }
  return named_once_->first(source_->describe() + ":" + Settings::makePath(section, key),
                            getOptionalString(section, key).value_or("") + "\n" + reason);
}

std::optional<std::string> SettingsLayer::presentValue(const std::string& section,
                                                       const std::string& key) const {
  if (filled_paths_.contains(Settings::makePath(section, key))) {
    return std::nullopt;  // a second check of the value finds it as missing as the first did
  }
  return getOptionalString(section, key);
}

// With default "443", a missing value becomes "443" and is noted as filled, while a stored "abc"
// that the validator refuses becomes "443" and is noted as replaced. Without a default the tree
// stays as it is in both cases.
void SettingsLayer::validateKey(const std::string& section, const std::string& key,
                                Validatable& validator) {
  const std::string path = Settings::makePath(section, key);
  const auto fallback = defaults_->get_optional<std::string>(pathOf(section, key));
  auto value = presentValue(section, key);
  if (!value) {
    VEXLO_LOG(logger(), trace) << path << ": value not found, using default";
    if (fallback) {
      setValue(section, key, *fallback);
      filled_paths_.insert(path);
    }
    return;
  }
  const auto reason = checkKnown(path, *value, validator);
  if (!reason) {
    return;
  }
  if (throw_on_invalid_) {
    VEXLO_LOG(logger(), trace) << path << " : " << shownReason(key, *reason)
                               << "throwing validation exception";
    throw ValidationException(section + " : " + key + " : " + *reason);
  }
  // Recorded for every refusal that does not throw, even when the log line is held back or the
  // value is kept.
  recordFailure(section);
  if (fallback) {
    replaceRefused(section, key, *reason, *fallback);
  } else if (namesRefusal(section, key, *reason)) {
    VEXLO_LOG(logger(), warning) << "Setting " << section << "/" << key << " refused ("
                                 << shownReason(key, *reason) << "); it has no default and is "
                                 << "kept as stored";
  }
}

void SettingsLayer::replaceRefused(const std::string& section, const std::string& key,
                                   const std::string& reason, const std::string& default_value) {
  // Also true when the validator refuses the default itself; the path then stays out of
  // replaced_paths_.
  if (getOptionalString(section, key) == default_value) {
    return;  // an empty text whose default is empty: nothing is replaced
  }
  const std::string shown_default =
      detail::isSecretValueName(key) ? std::string(kRedactedValue) : default_value;
  if (namesRefusal(section, key, reason)) {
    VEXLO_LOG(logger(), warning) << "Setting " << section << "/" << key << " refused ("
                                 << shownReason(key, reason) << "); using the default \""
                                 << shown_default << "\" while the stored value stays unchanged";
  }
  replaced_paths_.insert(Settings::makePath(section, key));
  // Comes last because namesRefusal above still needs the refused text. Only the working tree
  // changes.
  setValue(section, key, default_value);
}

// Works like validateKey, but the caller supplies the default, so there is always one to fall back
// on and the defaults tree is not consulted.
void SettingsLayer::validateKeyWithDefault(const std::string& section, const std::string& key,
                                           Validatable& validator,
                                           const std::string& default_value) {
  const std::string path = Settings::makePath(section, key);
  // The default of a key is as secret as its value (a fresh agent key, say).
  const std::string shown_default =
      detail::isSecretValueName(key) ? std::string(kRedactedValue) : default_value;
  auto value = presentValue(section, key);
  if (!value) {
    VEXLO_LOG(logger(), trace) << path << ": value not found, using default:" << shown_default;
    // A missing key becomes known here only if the source can be written; validateKey leaves a
    // missing key unmarked.
    if (source_->isWritable()) {
      known_keys_.insert(path);
    }
    setValue(section, key, default_value);
    filled_paths_.insert(path);
    return;
  }
  const auto reason = checkKnown(path, *value, validator);
  if (!reason) {
    return;
  }
  if (throw_on_invalid_) {
    VEXLO_LOG(logger(), trace) << path << ":" << shownReason(key, *reason)
                               << "throwing validation exception";
    throw ValidationException(section + ":" + key + *reason);
  }
  recordFailure(section);
  replaceRefused(section, key, *reason, default_value);
}

// The path sets describe the tree and must go with it: a leftover filled path would make
// presentValue report a newly set value as missing. Recorded messages, the flags and the source
// stay.
void SettingsLayer::clear() {
  tree_ = ptree();
  known_keys_.clear();
  replaced_paths_.clear();
  filled_paths_.clear();
}

}  // namespace Vexlo
