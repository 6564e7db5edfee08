#include "vexlo/settings/registry_source.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include <locale.h>
#include <wctype.h>

#include "oslayer/common/status.h"
#include "oslayer/registry/registry.h"
#include "vexlo/foundation/common.h"
#include "vexlo/settings/settings.h"
#include "vexlo/vocabulary/event_log.h"
#include "vexlo/vocabulary/settings_names.h"

namespace Vexlo {
namespace {

using boost::property_tree::ptree;
using KeyHandle = WinRegistry::KeyHandle;

// What a transaction body returns to undo what it changed.
constexpr oslayer::Status kWriteStopped = oslayer::ERROR_REGISTRY_IO_FAILED;

constexpr std::string_view kStatusSection = "Status";
constexpr std::string_view kStateSection = "State";

// Closes an open key when it goes out of scope.
class OpenKey {
public:
  explicit OpenKey(KeyHandle handle) : handle_(handle) {}
  ~OpenKey() {
    if (handle_ != oslayer::registry::kNullKey) {
      oslayer::registry::closeKey(handle_);
    }
  }
  OpenKey(const OpenKey&) = delete;
  OpenKey& operator=(const OpenKey&) = delete;

  KeyHandle get() const { return handle_; }
  explicit operator bool() const { return handle_ != oslayer::registry::kNullKey; }

private:
  KeyHandle handle_;
};

ptree::path_type valuePath(const std::string& section, const std::string& name) {
  return ptree::path_type(Settings::makePath(section, name), '.');
}

// Only canonical unsigned decimal text becomes a DWORD: digits only, no sign, no blanks, no
// leading zero, at most 4294967295. Anything else ("007", " 12 ", "-1") stays text, so a save
// never changes a value's text.
bool parseCanonicalDword(const std::string& text, std::uint32_t& number) {
  if (text.empty() || text.size() > 10 || (text.size() > 1 && text.front() == '0') ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  const unsigned long long value = std::stoull(text);
  if (value > 0xFFFFFFFFull) {
    return false;
  }
  number = static_cast<std::uint32_t>(value);
  return true;
}

// Registry names compare without case. The fold here is at least as wide as the registry's
// (Unicode simple upper-case mappings), so a name just written is never taken for a stale one.
std::u16string foldName(const std::string& name) {
  static const locale_t unicode = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::u16string folded = toWideString(name);
  for (auto& unit : folded) {
    if (unit >= u'a' && unit <= u'z') {
      unit = static_cast<char16_t>(unit - u'a' + u'A');
    } else if (unit >= 0x80 && (unit < 0xD800 || unit > 0xDFFF) && unicode != nullptr) {
      const wint_t upper = towupper_l(static_cast<wint_t>(unit), unicode);
      if (upper <= 0xFFFF) {
        unit = static_cast<char16_t>(upper);
      }
    }
  }
  return folded;
}

bool sameName(const std::string& a, const std::string& b) {
  return a == b || foldName(a) == foldName(b);
}

// Names still to be found, by their folded form, so that each one found is struck out in
// logarithmic time (a key may hold a million values).
class NameSet {
public:
  explicit NameSet(const std::vector<std::string>& names) {
    for (const auto& name : names) {
      folded_.emplace(foldName(name), name);
    }
  }
  void forget(const std::string& name) { folded_.erase(foldName(name)); }
  std::vector<std::string> remaining() const {
    std::vector<std::string> names;
    names.reserve(folded_.size());
    for (const auto& [folded, name] : folded_) {
      names.push_back(name);
    }
    return names;
  }

private:
  std::multimap<std::u16string, std::string> folded_;
};

// Runs `body` as one registry transaction: what it changed stays only when it returns true.
template <typename Body>
bool transaction(Body&& body) {
  oslayer::Status status = oslayer::ERROR_SUCCESS;
  auto registry = oslayer::registry::processRegistry(status);
  if (registry == nullptr) {
    return false;
  }
  return registry->transact([&]() { return body() ? oslayer::ERROR_SUCCESS : kWriteStopped; }) ==
         oslayer::ERROR_SUCCESS;
}

// The child `name` of `tree`, compared exactly; null when absent.
ptree* childNamed(ptree& tree, const std::string& name) {
  auto found = tree.find(name);
  return found == tree.not_found() ? nullptr : &found->second;
}

// The number of an entry named `prefix` and decimal digits; none for any other name.
std::optional<unsigned long long> entryNumber(const std::string& name, const std::string& prefix) {
  constexpr std::size_t kMostDigits = 18;  // fits the number without overflow
  if (name.size() <= prefix.size() || name.size() - prefix.size() > kMostDigits ||
      name.compare(0, prefix.size(), prefix) != 0 ||
      !std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                   [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return std::stoull(name.substr(prefix.size()));
}

// `section` with its entries `prefix`<n> numbered 0 or 1, 2, 3, ... in their number order: the
// agent reads numbered entries up to the first missing number, so a gap the other agent left
// would hide every entry after it. An entry's companion of the older layout (`prefix`Multi<n>,
// its lines per event) follows it. Other names, and a numbering without gaps, stay as they are.
ptree numberedWithoutGaps(const ptree& section, const std::string& prefix) {
  const std::string companion_prefix = prefix + "Multi";
  std::vector<std::pair<unsigned long long, const ptree::value_type*>> numbered;
  for (const auto& entry : section) {
    if (const auto number = entryNumber(entry.first, prefix)) {
      numbered.emplace_back(*number, &entry);
    }
  }
  std::stable_sort(numbered.begin(), numbered.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::map<const ptree::value_type*, std::string> names;
  std::map<unsigned long long, unsigned long long> renumbered;
  unsigned long long next = !numbered.empty() && numbered.front().first == 0 ? 0 : 1;
  for (const auto& [number, entry] : numbered) {
    renumbered.emplace(number, next);
    names.emplace(entry, prefix + std::to_string(next++));
  }
  ptree result;
  for (const auto& entry : section) {
    std::string name = entry.first;
    if (const auto renamed = names.find(&entry); renamed != names.end()) {
      name = renamed->second;
    } else if (const auto number = entryNumber(entry.first, companion_prefix)) {
      if (const auto moved = renumbered.find(*number); moved != renumbered.end()) {
        name = companion_prefix + std::to_string(moved->second);
      } else if (*number < next) {
        continue;  // a companion without its entry, under a name a moved one may take
      }
    }
    result.push_back(ptree::value_type(name, entry.second));
  }
  return result;
}

}  // namespace

RegistrySource::RegistrySource(const std::string& key_path, bool is_writable)
    : SettingsSource(is_writable),
      key_(oslayer::registry::HKEY_LOCAL_MACHINE, key_path),
      skipSections{std::string(kStatusSection)} {}

// A store that cannot be read is not a missing layer: the load must fail rather than go on with
// defaults.
bool RegistrySource::isAvailable() const {
  return key_.keyState() != WinRegistry::KeyState::absent;
}

std::string RegistrySource::describe() const { return "Registry:" + key_.getPath(); }

bool RegistrySource::isSkipped(const std::string& section) const {
  return std::any_of(skipSections.begin(), skipSections.end(),
                     [&](const std::string& skipped) { return sameName(skipped, section); });
}

bool RegistrySource::read(ptree& tree, std::int32_t mode) { return readKey(tree, mode, true); }

bool RegistrySource::readKey(ptree& tree, std::int32_t mode, bool for_load) {
  if (!key_.hasSubKey("")) {
    return false;
  }
  OpenKey key(key_.openKey(false));
  std::vector<std::string> sections;
  if (!key || !key_.getSubKeyNames(key.get(), sections)) {
    return false;
  }
  if (mode == 1) {
    // Exact names: "status" in lower case is an ordinary section here.
    for (std::string_view left_out : {kStatusSection, kStateSection}) {
      auto found = std::find(sections.begin(), sections.end(), left_out);
      if (found != sections.end()) {
        sections.erase(found);
      }
    }
  }
  for (const auto& section : sections) {
    if (!readSection(key.get(), section, tree, for_load)) {
      return false;
    }
  }
  return true;
}

bool RegistrySource::readSection(KeyHandle key, const std::string& section, ptree& tree,
                                 bool for_load) const {
  // A section this process may only read is read all the same; only a write into it fails.
  OpenKey section_key(key_.openSubKeyToRead(key, section));
  std::vector<std::string> names;
  // Listing the names of a key of many values takes long too: a stop ends it as well.
  const std::atomic<bool>* stop = for_load ? loadAbandonFlag() : nullptr;
  if (!section_key || !(stop != nullptr ? key_.getValueNames(section_key.get(), names, *stop)
                                        : key_.getValueNames(section_key.get(), names))) {
    return false;
  }
  for (const auto& name : names) {
    // A key of many values takes long to read: a stop of the program ends the read of a load
    // (never the read a save merges with, which has to finish to store anything).
    if (for_load && loadAbandoned()) {
      return false;
    }
    if (!readValue(section_key.get(), section, name, tree)) {
      return false;
    }
  }
  return true;
}

bool RegistrySource::readValue(KeyHandle section_key, const std::string& section,
                               const std::string& name, ptree& tree) const {
  const auto text = valueText(section_key, name);
  if (!text) {
    return false;
  }
  tree.put(valuePath(section, name), *text);
  return true;
}

std::optional<std::string> RegistrySource::valueText(KeyHandle section_key,
                                                     const std::string& name) const {
  std::uint32_t number = 0;
  if (key_.getDwordValue(section_key, name, number)) {
    return std::to_string(number);
  }
  std::string text;
  if (key_.getStringValue(section_key, name, text) || key_.getRawValue(section_key, name, text)) {
    return text;
  }
  return std::nullopt;
}

bool RegistrySource::write(const ptree& tree) {
  writeFailure_ = {};
  bool written = false;
  const bool committed = transaction([&] {
    if (!key_.hasSubKey("") && !key_.createKey("")) {
      return false;
    }
    if (tree.empty()) {
      // Reported as done whatever the clean-up met, as the key was meant to go anyway.
      clearKey();
      written = true;
      return true;
    }
    written = writeTree(tree);
    return written;
  });
  return committed && written;
}

bool RegistrySource::update(const TreeChange& change, std::int32_t mode) {
  writeFailure_ = {};
  bool written = false;
  WriteFailure failure;
  const bool committed = transaction([&] {
    ptree current;
    if (key_.hasSubKey("") && !readKey(current, mode, false)) {
      return false;
    }
    written = write(change(current));
    failure = writeFailure_;
    return written;
  });
  writeFailure_ = std::move(failure);
  return committed && written;
}

bool RegistrySource::clearKey() {
  OpenKey key(key_.openKey(false));
  std::vector<std::string> sections;
  if (!key || !key_.getSubKeyNames(key.get(), sections)) {
    return false;
  }
  if (std::none_of(sections.begin(), sections.end(),
                   [&](const std::string& section) { return isSkipped(section); })) {
    return key_.deleteKey("");
  }
  // The bookmarks stay: everything else goes, the key's own values too.
  for (const auto& section : sections) {
    if (!isSkipped(section) && !key_.deleteKey(section)) {
      return false;
    }
  }
  std::vector<std::string> names;
  if (!key_.getValueNames(key.get(), names)) {
    return false;
  }
  return std::all_of(names.begin(), names.end(),
                     [&](const std::string& name) { return key_.deleteValue(key.get(), name); });
}

bool RegistrySource::writeTree(const ptree& tree) {
  return transaction([&] { return writeTreeSteps(tree); });
}

bool RegistrySource::writeTreeSteps(const ptree& tree) {
  OpenKey key(key_.openKey(true));
  std::vector<std::string> section_names;
  if (!key || !key_.getSubKeyNames(key.get(), section_names)) {
    return false;
  }
  NameSet stale_sections(section_names);
  for (const auto& [section, keys] : tree) {
    if (isSkipped(section)) {
      continue;
    }
    stale_sections.forget(section);
    // Compared first through a handle that only reads: a section the tree holds as it is stays
    // untouched, so one this process may only read does not fail the writes of the others.
    OpenKey reading(key_.openSubKeyToRead(key.get(), section));
    ValueWrites writes;
    std::vector<std::string> deletes;
    if (!sectionChanges(reading.get(), section, keys, tree, writes, deletes)) {
      return false;
    }
    if (reading && writes.empty() && deletes.empty()) {
      continue;
    }
    if (!storeSection(key.get(), section, writes, deletes)) {
      return false;
    }
  }
  for (const auto& section : stale_sections.remaining()) {
    if (!isSkipped(section) && !key_.deleteKey(section)) {
      writeFailure_ = {section, "", "the registry refused to delete the section"};
      return false;
    }
  }
  return true;
}

bool RegistrySource::sectionChanges(KeyHandle reading, const std::string& section,
                                    const ptree& keys, const ptree& tree, ValueWrites& writes,
                                    std::vector<std::string>& deletes) {
  const bool exists = reading != oslayer::registry::kNullKey;
  std::vector<std::string> value_names;
  if (exists && !key_.getValueNames(reading, value_names)) {
    writeFailure_ = {section, "", "the registry refused to list the section's values"};
    return false;
  }
  NameSet stale_values(value_names);
  for (const auto& [name, node] : keys) {
    stale_values.forget(name);
    // A node with children stands for value names holding "." (the tree's separator): the
    // tree cannot say which value it means, so the registry keeps what it has.
    if (!node.empty()) {
      continue;
    }
    std::string value =
        tree.get_optional<std::string>(valuePath(section, name)).value_or(node.data());
    // A value that reads as this text already stays as it is, so its type (binary,
    // multi-string, expandable string, a DWORD written as text) survives the save.
    if (exists && valueText(reading, name) == value) {
      continue;
    }
    if (value.find('\0') != std::string::npos) {
      writeFailure_ = {section, name, "its text holds a NUL character"};
      return false;
    }
    writes.emplace_back(name, std::move(value));
  }
  for (auto& name : stale_values.remaining()) {
    if (!name.empty() && name.find('.') == std::string::npos) {
      deletes.push_back(std::move(name));  // the unnamed value and dotted names never are
    }
  }
  return true;
}

bool RegistrySource::storeSection(KeyHandle key, const std::string& section,
                                  const ValueWrites& writes,
                                  const std::vector<std::string>& deletes) {
  KeyHandle handle = key_.openSubKey(key, section);
  if (handle == oslayer::registry::kNullKey) {
    handle = key_.createSubKey(key, section);
  }
  OpenKey section_key(handle);
  if (!section_key) {
    writeFailure_ = {section, "", "the registry refused to open the section for writing"};
    return false;
  }
  for (const auto& [name, value] : writes) {
    std::uint32_t number = 0;
    const bool stored = parseCanonicalDword(value, number)
                            ? key_.setDwordValue(section_key.get(), name, number)
                            : key_.setStringValue(section_key.get(), name, value);
    // Read back: a save reports success only for what the registry holds.
    if (!stored) {
      writeFailure_ = {section, name, "the registry refused the write"};
      return false;
    }
    if (valueText(section_key.get(), name) != value) {
      writeFailure_ = {section, name, "the registry does not hold what was written"};
      return false;
    }
  }
  for (const auto& name : deletes) {
    if (!key_.deleteValue(section_key.get(), name)) {
      writeFailure_ = {section, name, "the registry refused to delete it"};
      return false;
    }
  }
  return true;
}

bool RegistrySource::updatePart(const TreeChange& change, std::int32_t mode,
                                const UpdateScope& scope) {
  writeFailure_ = {};
  bool written = false;
  WriteFailure failure;
  const bool committed = transaction([&] {
    if (!key_.hasSubKey("") && !key_.createKey("")) {
      return false;
    }
    OpenKey key(key_.openKey(true));
    ptree current;
    if (!key || !readPart(key.get(), scope, mode, current)) {
      return false;
    }
    written = writePart(key.get(), scope, change(current));
    failure = writeFailure_;
    return written;
  });
  writeFailure_ = std::move(failure);
  return committed && written;
}

namespace {

// Whether the section `section` of the open `key` holds no value and no subkey.
bool isEmptySection(const WinRegistry& registry, KeyHandle key, const std::string& section) {
  OpenKey opened(registry.openSubKeyToRead(key, section));
  std::vector<std::string> values;
  std::vector<std::string> subkeys;
  return opened && registry.getValueNames(opened.get(), values) && values.empty() &&
         registry.getSubKeyNames(opened.get(), subkeys) && subkeys.empty();
}

// The single values of `scope` by section, leaving out those of its whole sections.
std::map<std::string, std::vector<std::string>> singleValues(
    const SettingsSource::UpdateScope& scope) {
  std::map<std::string, std::vector<std::string>> by_section;
  for (const auto& [section, name] : scope.values) {
    if (!scope.sections.contains(section)) {
      by_section[section].push_back(name);
    }
  }
  return by_section;
}

}  // namespace

bool RegistrySource::readPart(KeyHandle key, const UpdateScope& scope, std::int32_t mode,
                              ptree& tree) const {
  const auto left_out = [&](const std::string& section) {
    return mode == 1 && (section == kStatusSection || section == kStateSection);
  };
  for (const auto& section : scope.sections) {
    OpenKey exists(key_.openSubKeyToRead(key, section));
    if (exists && !left_out(section) && !readSection(key, section, tree, false)) {
      return false;
    }
  }
  for (const auto& [section, names] : singleValues(scope)) {
    OpenKey section_key(key_.openSubKeyToRead(key, section));
    if (!section_key || left_out(section)) {
      continue;
    }
    for (const auto& name : names) {
      if (const auto text = valueText(section_key.get(), name)) {
        tree.put(valuePath(section, name), *text);
      }
    }
  }
  return true;
}

bool RegistrySource::writePart(KeyHandle key, const UpdateScope& scope, const ptree& tree) {
  for (const auto& section : scope.sections) {
    if (isSkipped(section)) {
      continue;
    }
    const auto keys = tree.find(section);
    if (keys == tree.not_found()) {
      // Everything the section held was meant to go.
      if (key_.hasSubKey(section) && !key_.deleteKey(section)) {
        writeFailure_ = {section, "", "the registry refused to delete the section"};
        return false;
      }
      continue;
    }
    OpenKey reading(key_.openSubKeyToRead(key, section));
    ValueWrites writes;
    std::vector<std::string> deletes;
    if (!sectionChanges(reading.get(), section, keys->second, tree, writes, deletes)) {
      return false;
    }
    if ((!reading || !writes.empty() || !deletes.empty()) &&
        !storeSection(key, section, writes, deletes)) {
      return false;
    }
  }
  for (const auto& [section, names] : singleValues(scope)) {
    if (isSkipped(section)) {
      continue;
    }
    OpenKey reading(key_.openSubKeyToRead(key, section));
    ValueWrites writes;
    std::vector<std::string> deletes;
    for (const auto& name : names) {
      const auto wanted = Settings::leafText(tree, section, name);
      const auto now = reading ? valueText(reading.get(), name) : std::nullopt;
      if (wanted == now) {
        continue;
      }
      if (!wanted) {
        deletes.push_back(name);
      } else if (wanted->find('\0') != std::string::npos) {
        writeFailure_ = {section, name, "its text holds a NUL character"};
        return false;
      } else {
        writes.emplace_back(name, *wanted);
      }
    }
    if (writes.empty() && deletes.empty()) {
      continue;
    }
    if (!storeSection(key, section, writes, deletes)) {
      return false;
    }
    // No empty section stays, as after a whole write.
    if (!deletes.empty() && tree.find(section) == tree.not_found() &&
        isEmptySection(key_, key, section) && !key_.deleteKey(section)) {
      writeFailure_ = {section, "", "the registry refused to delete the section"};
      return false;
    }
  }
  return true;
}

bool RegistrySource::copySection(const std::string& source_path, const std::string& source_section,
                                 const std::string& destination_section) {
  const WinRegistry source(oslayer::registry::HKEY_LOCAL_MACHINE, source_path);
  if (key_.hasSubKey(destination_section) || !source.hasSubKey(source_section)) {
    return false;
  }
  ptree tree;
  if (!readKey(tree, 0, false)) {
    return false;
  }
  OpenKey source_key(source.openKey(false));
  ptree source_tree;
  if (!source_key || !readSection(source_key.get(), source_section, source_tree, false)) {
    return false;
  }
  const ptree* section = childNamed(source_tree, source_section);
  if (section == nullptr) {
    return false;
  }
  tree.push_back(
      ptree::value_type(destination_section, numberedWithoutGaps(*section, source_section)));
  return write(tree);
}

bool RegistrySource::importSection(const std::string& source_path,
                                   const std::string& source_section,
                                   const std::string& destination_section) {
  const WinRegistry source(oslayer::registry::HKEY_LOCAL_MACHINE, source_path);
  if (!source.hasSubKey(source_section)) {
    return false;
  }
  if (!key_.hasSubKey(destination_section)) {
    return copySection(source_path, source_section, destination_section);
  }
  ptree tree;
  ptree source_tree;
  OpenKey source_key(source.openKey(false));
  if (!readKey(tree, 0, false) || !source_key ||
      !readSection(source_key.get(), source_section, source_tree, false)) {
    return false;
  }
  const ptree* from = childNamed(source_tree, source_section);
  ptree* into = childNamed(tree, destination_section);
  if (from == nullptr || into == nullptr) {
    return false;
  }

  std::vector<std::string> fresh;
  for (const auto& [name, node] : *from) {
    const bool known = std::any_of(into->begin(), into->end(),
                                   [&data = node.data()](const ptree::value_type& kept) {
                                     return kept.second.data() == data;
                                   });
    if (!known) {
      fresh.push_back(node.data());
    }
  }
  if (fresh.empty()) {
    return true;
  }
  int number = nextIndex(*into);
  for (const auto& value : fresh) {
    into->push_back(
        ptree::value_type(destination_section + std::to_string(number++), ptree(value)));
  }
  return write(tree);
}

int RegistrySource::nextIndex(const ptree& section) {
  int next = 1;
  for (const auto& [name, node] : section) {
    std::size_t start = name.size();
    while (start > 0 && name[start - 1] >= '0' && name[start - 1] <= '9') {
      --start;
    }
    if (start == name.size()) {
      continue;
    }
    const std::string digits = name.substr(start);
    const auto significant = digits.find_first_not_of('0');
    if (significant != std::string::npos && digits.size() - significant > 10) {
      continue;
    }
    const unsigned long long number = std::stoull(digits);
    if (number > 0x7FFFFFFFull) {
      continue;
    }
    if (static_cast<int>(number) >= next) {
      // The largest index a name can carry leaves no next number.
      if (number == 0x7FFFFFFFull) {
        continue;
      }
      next = static_cast<int>(number) + 1;
    }
  }
  return next;
}

bool RegistrySource::importIISLogFlush(const std::string& source_path) {
  const WinRegistry source(oslayer::registry::HKEY_LOCAL_MACHINE, source_path);
  const std::string config(section::kConfig);
  const std::string flush(config_key::kIISLogFlush);
  if (!key_.hasSubKey(config) || !source.hasSubKey(config)) {
    return false;
  }
  OpenKey key(key_.openKey(false));
  OpenKey source_key(source.openKey(false));
  if (!key || !source_key) {
    return false;
  }
  OpenKey config_key(key_.openSubKey(key.get(), config));
  OpenKey source_config(source.openSubKey(source_key.get(), config));
  if (!config_key || !source_config || key_.hasValue(config_key.get(), flush) ||
      !source.hasValue(source_config.get(), flush)) {
    return false;
  }
  ptree value_tree;
  if (!readValue(source_config.get(), config, flush, value_tree)) {
    return false;
  }
  const std::string value = value_tree.get(valuePath(config, flush), std::string());
  std::uint32_t number = 0;
  return parseCanonicalDword(value, number) ? key_.setDwordValue(config_key.get(), flush, number)
                                            : key_.setStringValue(config_key.get(), flush, value);
}

bool RegistrySource::markLumbraImportComplete() {
  OpenKey key(key_.openKey(false));
  if (!key) {
    return false;
  }
  OpenKey config_key(key_.openSubKey(key.get(), std::string(section::kConfig)));
  if (!config_key) {
    return false;
  }
  return key_.setDwordValue(config_key.get(), std::string(event_log_key::kLumbraImportComplete), 1);
}

}  // namespace Vexlo
