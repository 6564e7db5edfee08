/*
 * Merges the trees read from several layered sources into one tree of effective values above a
 * tree of defaults, and writes changes back to the one writable layer. A load reads the first
 * available source of each layer, normalises it through the schema hooks and lets the lowest layer
 * number win path by path; `origins` then tells which source supplied a value and so whether it
 * may be changed. Setters and removals touch only memory and leave marks that a save turns into a
 * difference against the tree last read, so that other writers' values survive. Numbered lists are
 * merged as whole families, and enciphered values follow the agent key through import, export and
 * key changes. Methods that take a `Lock` expect the caller to hold the store's mutex, while the
 * messages have a mutex of their own.
 */
#include "vexlo/settings/settings.h"

#include <algorithm>
#include <cassert>
#include <functional>

#include <boost/regex.hpp>
#include <boost/thread/lock_guard.hpp>

#include "vexlo/foundation/cipher.h"
#include "vexlo/foundation/common.h"
#include "vexlo/foundation/log.h"
#include "vexlo/settings/detail/secret_names.h"
#include "vexlo/settings/named_once.h"
#include "vexlo/settings/numbered_list_merge.h"
#include "vexlo/settings/settings_helpers.h"
#include "vexlo/settings/settings_source.h"
#include "vexlo/settings/validators.h"
#include "vexlo/vocabulary/agent_manager.h"
#include "vexlo/vocabulary/settings_names.h"

namespace Vexlo {
namespace {

using boost::property_tree::ptree;
using boost::property_tree::ptree_bad_data;
using boost::property_tree::ptree_bad_path;
using boost::property_tree::ptree_error;

// The reason of a change another writer's change to the same value kept out, as a family's.
constexpr char kChangedElsewhere[] = "changed elsewhere, reload the page";

// A function-local static is built at the first call, so code that logs during static
// initialisation of another translation unit still finds a finished logger.
log::Logger& logger() {
  static log::Logger instance = log::makeLogger("Settings");
  return instance;
}

// The dot separates path elements and is not escaped, so a section or key name that itself holds a
// dot is read as further levels of the tree.
ptree::path_type treePath(const std::string& path) { return ptree::path_type(path, '.'); }

ptree::path_type pathOf(const std::string& section, const std::string& key) {
  return treePath(Settings::makePath(section, key));
}

// The first and the second element of a value path: its section and its key.
SettingsKey splitPath(const std::string& path) {
  // "Network.Port" gives {"Network", "Port"}, a path without a dot gives {path, ""}, and of
  // "a.b.c" only {"a", "b"} is returned: elements after the second are dropped. Callers take an
  // empty key to mean that the path names no value.
  const auto first = path.find('.');
  if (first == std::string::npos) {
    return {path, ""};
  }
  const auto second = path.find('.', first + 1);
  return {
      path.substr(0, first),
      path.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1)};
}

// At the root the parent is empty, and the bare name is returned so that no path begins with a
// dot.
std::string childPath(const std::string& parent, const std::string& name) {
  return parent.empty() ? name : parent + "." + name;
}

// Puts every leaf of `source` into `target` at the same path (adding or replacing).
void overlayLeaves(ptree& target, const ptree& source, const std::string& path = "") {
  // A node without children counts as a leaf, and so does an empty section. Putting its text on a
  // section that exists in `target` replaces only that node's own data and keeps its children, so
  // an empty section in `source` removes nothing from `target`.
  for (const auto& [name, child] : source) {
    const std::string child_path = childPath(path, name);
    if (child.empty()) {
      target.put(treePath(child_path), child.data());
    } else {
      overlayLeaves(target, child, child_path);
    }
  }
}

// Children of every node by name, keeping the order of equal names.
void sortTree(ptree& tree) {
  // Two property trees are equal only when their children come in the same order, so `equals`
  // sorts both copies before it compares them. The recursion is needed because sort orders just
  // the direct children.
  tree.sort(
      [](const ptree::value_type& a, const ptree::value_type& b) { return a.first < b.first; });
  for (auto& child : tree) {
    sortTree(child.second);
  }
}

// The value at the path in `values`, else in `defaults`, converted; the tree's failures become
// the settings exceptions.
template <typename T>
T valueOrDefault(const ptree& values, const ptree& defaults, const std::string& section,
                 const std::string& key) {
  const auto path = pathOf(section, key);
  try {
    // A node that exists decides the outcome: text that does not convert throws
    // SettingsBadDataException instead of falling back to the default. With "abc" stored and 5985
    // as default, getInt throws. The default is used only when `values` has no node at the path.
    if (auto node = values.get_child_optional(path)) {
      return node->get_value<T>();
    }
    return defaults.get<T>(path);
  } catch (const ptree_bad_data& e) {
    throw SettingsBadDataException(section, key, e.what());
  } catch (const ptree_bad_path& e) {
    throw SettingsKeyNotFoundException(section, key, e.what());
  } catch (const ptree_error& e) {
    // This handler must stay last: ptree_bad_data and ptree_bad_path both derive from ptree_error,
    // and an earlier general handler would hide which of the two happened.
    throw SettingsException(section, key, e.what());
  }
}

// Removes one child of that name and does nothing when the section or the key is missing. The
// section node stays even when it becomes empty, so a caller that wants no empty sections has to
// remove it.
void eraseFirstKey(ptree& tree, const SettingsKey& key) {
  auto section = tree.find(key.first);
  if (section == tree.not_found()) {
    return;
  }
  auto found = section->second.find(key.second);
  if (found != section->second.not_found()) {
    section->second.erase(section->second.to_iterator(found));
  }
}

// `masked` belongs to the node being written and is decided by its parent from the member's name,
// because a leaf does not know its own name. Elements of an array have no name and take over the
// flag of the array; a named member is judged afresh by its own name.
void renderTree(const ptree& tree, int depth, bool masked, std::string& out) {
  const std::string indent(2 * static_cast<std::size_t>(depth), ' ');
  if (tree.empty()) {
    if (depth == 0) {
      out += "{ <empty ptree> }\n";
    } else {
      out += indent + "\"" + (masked ? std::string(kRedactedValue) : tree.data()) + "\"";
    }
    return;
  }
  if (depth > 0) {
    out += "\n";
  }
  // Unnamed children are how a property tree holds a JSON array. The tree has at least one child
  // here, since the empty case returned above, so all_of cannot be true merely for lack of
  // children.
  const bool is_array = std::all_of(
      tree.begin(), tree.end(), [](const ptree::value_type& child) { return child.first.empty(); });
  std::size_t left = tree.size();
  out += indent + (is_array ? "[\n" : "{\n");
  for (const auto& [name, child] : tree) {
    --left;
    if (is_array) {
      renderTree(child, depth + 1, masked, out);
    } else if (!name.empty()) {
      out += indent + "  \"" + name + "\": ";
      renderTree(child, depth + 1, detail::isSecretValueName(name), out);
    } else {
      continue;
    }
    out += left != 0 ? ",\n" : "\n";
  }
  out += indent + (is_array ? "]" : "}");
  if (depth == 0) {
    out += "\n";
  }
}

}  // namespace

namespace {
// Counts the PostedValues objects alive on this thread. Being a count and not a flag, it lets them
// nest: the inner destructor takes 2 back to 1 and the outer one still applies. Being
// thread-local, it leaves values set by other threads at the same time unmarked.
thread_local int posting_depth = 0;
}  // namespace

// The filled fields choose the wording: section "Network" with key "Port" gives "Network/Port:
// reason", the section alone gives "The section Network: reason", and an empty section gives "The
// settings: reason", the form used when the whole save failed.
std::string unsavedChangeText(const UnsavedChange& change) {
  return (change.section.empty() ? std::string("The settings")
          : change.key.empty()   ? "The section " + change.section
                                 : change.section + "/" + change.key) +
         ": " + change.reason;
}

PostedValues::PostedValues() { ++posting_depth; }

PostedValues::~PostedValues() { --posting_depth; }

bool PostedValues::active() { return posting_depth > 0; }

// The NamedOnce object is held by shared_ptr because copies of the store share it: a gap already
// warned about through one copy is known to the others.
Settings::Settings() : namedOnce_(std::make_shared<NamedOnce>()) {}

// The copy gets a mutex of its own and takes no lock on `other`, so the caller must keep `other`
// unchanged meanwhile. `origins` is not taken over, as it points to the entries of `other`: values
// in a fresh copy have no origin until they are loaded or set.
Settings::Settings(const Settings& other)
    : boost::basic_lockable_adapter<boost::mutex>(),
      values(other.values),
      defaults(other.defaults),
      ignoredSections(other.ignoredSections),
      linkedKeys(other.linkedKeys),
      strict(other.strict),
      imported(other.imported),
      families_(other.families_),
      namedOnce_(other.namedOnce_) {
  for (const auto& entry : other.sources) {
    sources.push_back(std::make_unique<SettingsSourceEntry>(*entry));
    // `writableLayer` must point to the copy's own entry. Copying the pointer itself would make
    // saves of the copy change the other store's layer and would dangle once that store is gone.
    if (entry.get() == other.writableLayer) {
      writableLayer = sources.back().get();
    }
  }
}

Settings::~Settings() = default;

// The check exists only in builds with assertions; with NDEBUG the parameter goes unused, hence
// the attribute. It also catches a lock that is held on a different store.
void Settings::assertHeld([[maybe_unused]] const Lock& lock) const { assert(lock.owns_lock(this)); }

// Null has two causes: the path has no entry, or a removal left an entry that holds null. Most
// callers treat both alike, but saveChanges walks the map itself, because an entry with null is
// how it learns of a removed key.
const SettingsSourceEntry* Settings::originOf(const std::string& path) const {
  auto found = origins.find(path);
  return found == origins.end() ? nullptr : found->second;
}

// ---------------------------------------------------------------------------------------------
// Reads

bool Settings::hasSection(const Lock& lock, const std::string& section) const {
  assertHeld(lock);
  return values.find(section) != values.not_found() ||
         defaults.find(section) != defaults.not_found();
}

bool Settings::hasKey(const Lock& lock, const std::string& section, const std::string& key) const {
  assertHeld(lock);
  const auto path = pathOf(section, key);
  return values.get_child_optional(path) || defaults.get_child_optional(path);
}

std::uint32_t Settings::getInt(const Lock& lock, const std::string& section,
                               const std::string& key) const {
  assertHeld(lock);
  return valueOrDefault<std::uint32_t>(values, defaults, section, key);
}

std::string Settings::getString(const Lock& lock, const std::string& section,
                                const std::string& key) const {
  assertHeld(lock);
  return valueOrDefault<std::string>(values, defaults, section, key);
}

std::optional<std::uint32_t> Settings::getOptionalInt(const Lock& lock, const std::string& section,
                                                      const std::string& key) const {
  assertHeld(lock);
  const auto path = pathOf(section, key);
  if (auto node = values.get_child_optional(path)) {
    if (auto number = node->get_value_optional<std::uint32_t>()) {
      return *number;
    }
    // A stored value that is no 32-bit number gives nothing at all; the default is not used in its
    // place. This mirrors getInt, which throws in the same case.
    return std::nullopt;
  }
  if (auto number = defaults.get_optional<std::uint32_t>(path)) {
    return *number;
  }
  return std::nullopt;
}

std::optional<std::string> Settings::getOptionalString(const Lock& lock, const std::string& section,
                                                       const std::string& key) const {
  assertHeld(lock);
  const auto path = pathOf(section, key);
  if (auto value = values.get_optional<std::string>(path)) {
    return *value;
  }
  if (auto value = defaults.get_optional<std::string>(path)) {
    return *value;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Changes

void Settings::putValue(const std::string& section, const std::string& key,
                        const std::string& value) {
  // Three refusals are tested in turn: an empty section or key, a value supplied by a source that
  // cannot be written, and a store without a writable layer. Each throws in a strict store and is
  // silently ignored otherwise, so a caller of a store that is not strict cannot tell from the
  // return that nothing was set.
  if (section.empty() || key.empty()) {
    if (strict) {
      throw SettingsPermissionDeniedException(section, key);
    }
    return;
  }
  const std::string path = makePath(section, key);
  if (const auto* origin = originOf(path); origin != nullptr && !origin->source->isWritable()) {
    if (strict) {
      throw SettingsPermissionDeniedException(section, key);
    }
    return;
  }
  if (writableLayer == nullptr) {
    if (strict) {
      throw SettingsPermissionDeniedException(section, key);
    }
    return;
  }
  try {
    values.put(treePath(path), value);
  } catch (const ptree_bad_data& e) {
    throw SettingsBadDataException(section, key, e.what());
  } catch (const ptree_error& e) {
    throw SettingsException(section, key, e.what());
  }
  // Naming the writable layer as origin is what makes saveChanges pick the value up, also when it
  // had been a default. `changedPaths_` lets the save tell a deliberate change from a value the
  // schema filled in, and `postedPaths_` lets a posted value replace a stored text that was
  // refused at load.
  origins[path] = writableLayer;
  changedPaths_.insert(path);
  if (PostedValues::active()) {
    postedPaths_.insert(path);
  }
}

void Settings::setInt(const Lock& lock, const std::string& section, const std::string& key,
                      std::uint64_t value) {
  // The value is kept as decimal text with its full 64 bits. The integer getters convert to 32
  // bits, so 4294967296 can be set but getInt then throws SettingsBadDataException.
  assertHeld(lock);
  putValue(section, key, std::to_string(value));
}

void Settings::setString(const Lock& lock, const std::string& section, const std::string& key,
                         const std::string& value) {
  assertHeld(lock);
  putValue(section, key, value);
}

// Only a value whose origin is a writable source can go. Afterwards reads fall back to the
// default, if there is one. A value that exists only as a default, or comes from a read-only
// source, throws in a strict store and is left alone without notice otherwise; an unknown section
// or key throws in either.
void Settings::removeKey(const Lock& lock, const std::string& section, const std::string& key) {
  assertHeld(lock);
  if (!hasSection(lock, section)) {
    throw SettingsSectionNotFoundException(section);
  }
  const std::string path = makePath(section, key);
  const auto* origin = originOf(path);
  if (origin == nullptr) {
    if (!defaults.get_child_optional(treePath(path))) {
      throw SettingsKeyNotFoundException(section, key);
    }
    // A default cannot be removed.
  } else if (origin->source->isWritable() && writableLayer != nullptr) {
    auto section_node = values.find(section);
    if (section_node == values.not_found()) {
      throw SettingsSectionNotFoundException(section);
    }
    ptree& keys = section_node->second;
    auto found = keys.find(key);
    if (found == keys.not_found()) {
      throw SettingsKeyNotFoundException(section, key);
    }
    keys.erase(keys.to_iterator(found));
    // The entry is set to null and not erased: saveChanges finds removed keys by walking
    // `origins`, and without this entry the value would come back from `layerTree` at the next
    // save.
    origins[path] = nullptr;
    changedPaths_.insert(path);
    return;
  }
  if (strict) {
    throw SettingsPermissionDeniedException(section, key);
  }
}

void Settings::removeSection(const Lock& lock, const std::string& section) {
  assertHeld(lock);
  auto section_node = values.find(section);
  if (section_node == values.not_found()) {
    throw SettingsSectionNotFoundException(section);
  }
  // The section goes whole or not at all. Every child is checked before anything is erased, so one
  // value from a read-only source keeps the entire section. The paths are collected now because
  // the children are gone once the node is erased, yet each needs its removal mark.
  std::vector<std::string> paths;
  for (const auto& child : section_node->second) {
    std::string path = makePath(section, child.first);
    if (const auto* origin = originOf(path); origin != nullptr && !origin->source->isWritable()) {
      if (strict) {
        throw SettingsPermissionDeniedException(section, path);
      }
      return;
    }
    paths.push_back(std::move(path));
  }
  if (writableLayer == nullptr) {
    if (strict) {
      throw SettingsPermissionDeniedException(section, "");
    }
    return;
  }
  values.erase(values.to_iterator(section_node));
  for (const auto& path : paths) {
    origins[path] = nullptr;
    changedPaths_.insert(path);
  }
}

// True says that removeKey did not throw. In a store that is not strict this includes a removal
// that was silently refused, so a caller who must know checks hasKey or the source of the value.
bool Settings::tryRemoveKey(const Lock& lock, const std::string& section, const std::string& key) {
  try {
    removeKey(lock, section, key);
    return true;
  } catch (const SettingsException&) {
    return false;
  }
}

bool Settings::tryRemoveSection(const Lock& lock, const std::string& section) {
  try {
    removeSection(lock, section);
    return true;
  } catch (const SettingsSectionNotFoundException&) {
    return false;
  } catch (const SettingsPermissionDeniedException&) {
    return false;
  }
}

// ---------------------------------------------------------------------------------------------
// Origin, permission, enumeration

std::string Settings::getSource(const Lock& lock, const std::string& section,
                                const std::string& key) const {
  if (!hasKey(lock, section, key)) {
    throw SettingsException(section, key, "Section/Key Not Found");
  }
  const auto* origin = originOf(makePath(section, key));
  // "D" stands for a value without an origin, which is one read from the defaults. toString writes
  // "Default" for the same case.
  return origin != nullptr ? origin->name : "D";
}

std::set<std::string> Settings::getKeys(const Lock& lock, const std::string& section,
                                        const std::string& prefix) const {
  assertHeld(lock);
  // The set joins the names of both trees, drops duplicates and sorts byte-wise, so "Host10" comes
  // before "Host2". An empty prefix matches every name. A section that exists but has no matching
  // name gives an empty set; only a section missing from both trees throws.
  std::set<std::string> keys;
  bool found = false;
  for (const ptree* tree : {&values, &defaults}) {
    auto section_node = tree->find(section);
    if (section_node == tree->not_found()) {
      continue;
    }
    found = true;
    for (const auto& child : section_node->second) {
      if (child.first.starts_with(prefix)) {
        keys.insert(child.first);
      }
    }
  }
  if (!found) {
    throw SettingsSectionNotFoundException(section);
  }
  return keys;
}

Settings::IndexedValues Settings::getIndexedValues(const Lock& lock, const std::string& section,
                                                   const std::string& prefix) const {
  assertHeld(lock);
  if (values.find(section) == values.not_found()) {
    throw SettingsSectionNotFoundException(section);
  }
  IndexedValues result;
  // Number 0 is optional, but from 1 on the first missing number ends the list. With prefix "Host"
  // and Host1, Host2 and Host4 present, the result is Host1 and Host2. The section must exist in
  // `values`, though each single text may still come from the defaults.
  for (std::uint32_t n = 0;; ++n) {
    const std::string name = prefix + std::to_string(n);
    if (auto value = getOptionalString(lock, section, name)) {
      result.emplace_back(name, *value);
    } else if (n != 0) {
      break;
    }
  }
  return result;
}

std::vector<std::string> Settings::getValuesWithPrefix(const Lock& lock, const std::string& section,
                                                       const std::string& prefix) const {
  assertHeld(lock);
  auto section_node = values.find(section);
  if (section_node == values.not_found()) {
    throw SettingsSectionNotFoundException(section);
  }
  std::vector<std::string> result;
  // Only names present in `values` are listed, in the order of that tree, so a name that exists
  // just as a default is missed here while getKeys would return it.
  for (const auto& child : section_node->second) {
    if (child.first.starts_with(prefix)) {
      result.push_back(getString(lock, section, child.first));
    }
  }
  return result;
}

bool Settings::isSecretValue(const std::string& section, const std::string& key) const {
  // The first two tests need the keys to have been registered; the last goes by the name alone and
  // so also masks values that nobody registered.
  return isPrivateKey(section, key) || isEncryptedKey(section, key) ||
         detail::isSecretValueName(key);
}

std::string Settings::toString(const Lock& lock) const {
  assertHeld(lock);
  std::string out;
  // The lambda receives itself as `self`, since a lambda cannot otherwise call itself. It builds
  // the dotted path on the way down and writes one line per leaf with its origin. load puts this
  // text into the trace log, so a leaf for which isSecretValue holds is written as the redaction
  // mark.
  auto visit = [&](auto&& self, const ptree& node, const std::string& path) -> void {
    if (!node.empty()) {
      for (const auto& [name, child] : node) {
        self(self, child, childPath(path, name));
      }
      return;
    }
    const auto [section, key] = splitPath(path);
    const bool masked = !key.empty() && isSecretValue(section, key);
    const auto* origin = originOf(path);
    out += path + "  = \"" + (masked ? std::string(kRedactedValue) : node.data()) + "\" [" +
           (origin != nullptr ? origin->name : std::string("Default")) + "]\n";
  };
  visit(visit, effectiveTree(), "");
  return out;
}

void Settings::clear(const Lock& lock) {
  assertHeld(lock);
  // Defaults, sources and the marks of pending changes stay. Reads give the defaults afterwards;
  // load empties the marks itself, next to its call of this method.
  values = ptree();
  origins.clear();
}

bool Settings::isReadOnly(const Lock& lock, const std::string& section,
                          const std::string& key) const {
  if (!hasSection(lock, section)) {
    throw SettingsSectionNotFoundException(section);
  }
  const std::string path = makePath(section, key);
  // A known origin decides alone. A path without one, a removed key included, counts as existing
  // only when it has a default, and it can be changed as long as some layer is writable.
  if (const auto* origin = originOf(path)) {
    return !origin->source->isWritable() || writableLayer == nullptr;
  }
  if (!defaults.get_child_optional(treePath(path))) {
    throw SettingsKeyNotFoundException(section, key);
  }
  return writableLayer == nullptr;
}

bool Settings::isSectionReadOnly(const Lock& lock, const std::string& section) const {
  if (!hasSection(lock, section)) {
    throw SettingsSectionNotFoundException(section);
  }
  auto section_node = values.find(section);
  if (section_node != values.not_found()) {
    // One value from a read-only source is enough to make the section read-only, matching
    // removeSection, which refuses in the same case. Defaults do not count, as they have no
    // origin.
    for (const auto& child : section_node->second) {
      const auto* origin = originOf(makePath(section, child.first));
      if (origin != nullptr && !origin->source->isWritable()) {
        return true;
      }
    }
  }
  return writableLayer == nullptr;
}

std::unique_ptr<Settings> Settings::clone() const {
  return std::unique_ptr<Settings>(new Settings(*this));
}

ptree Settings::effectiveTree() const {
  ptree tree = defaults;
  overlayLeaves(tree, values);
  return tree;
}

bool Settings::equals(const Lock& lock, const Lock& other_lock, const Settings& other) const {
  assertHeld(lock);
  other.assertHeld(other_lock);
  ptree mine = effectiveTree();
  ptree theirs = other.effectiveTree();
  for (const auto& name : ignoredSections) {
    mine.erase(name);
    theirs.erase(name);
  }
  // When both stores have a master key and its texts differ, the master and its linked keys are
  // taken out of both trees, so the group no longer counts as a difference. With equal masters, or
  // one missing on either side, the group stays in and its linked keys are compared like other
  // values.
  for (const auto& [master, linked] : linkedKeys) {
    try {
      if (!hasKey(lock, master.first, master.second) ||
          !other.hasKey(other_lock, master.first, master.second) ||
          getString(lock, master.first, master.second) ==
              other.getString(other_lock, master.first, master.second)) {
        continue;
      }
      eraseKeyFromTrees(lock, other_lock, master, mine, theirs);
      for (const auto& key : linked) {
        eraseKeyFromTrees(lock, other_lock, key, mine, theirs);
      }
    } catch (const std::exception&) {
      // A master that cannot be compared keeps its group in the comparison.
    }
  }
  sortTree(mine);
  sortTree(theirs);
  return mine == theirs;
}

void Settings::eraseKeyFromTrees(const Lock&, const Lock&, const SettingsKey& key, ptree& a,
                                 ptree& b) const {
  // Each tree is cleaned on its own, so a section missing from one still leaves the other clean.
  eraseFirstKey(a, key);
  eraseFirstKey(b, key);
}

// ---------------------------------------------------------------------------------------------
// Schema hooks

std::int32_t Settings::identifySchema(SettingsLayer& layer) {
  // 0 stands for a schema that is missing or not a number. normalise also reads 0 as "not given"
  // and calls this method only then.
  return static_cast<std::int32_t>(
      layer.getOptionalInt(std::string(Vexlo::section::kConfig), "schema").value_or(0));
}

// merge takes over only the paths a layer calls known, so a store without a schema of its own must
// mark them all or it would load nothing.
void Settings::validateSchema(std::int32_t, SettingsLayer& layer) { layer.markAllKnown(); }

std::int32_t Settings::upgradeSchema(std::int32_t version, SettingsLayer&) { return version; }

bool Settings::acceptsValue(const std::string&, const std::string&, const SettingsSourceEntry&) {
  return true;
}

void Settings::onLoaded(const Lock&) {}

void Settings::onLoadCompleted() {}

void Settings::prepareSave(const Lock&) {}

bool Settings::shouldSaveKey(const Lock&, const std::string&, const std::string&,
                             const std::string&) {
  // After an import the layer holds the content to be written. Refusing every key here keeps
  // saveChanges from laying the old running values over it.
  return !imported;
}

// ---------------------------------------------------------------------------------------------
// Registration, load, save, import, export

void Settings::addSource(std::uint8_t layer, SettingsSource* source, const std::string& name,
                         std::int32_t schemaVersion) {
  if (source == nullptr) {
    return;
  }
  // Entries live behind unique_ptr, so inserting into the vector moves only the pointers:
  // `writableLayer` and the pointers in `origins` stay valid. The source itself is held by plain
  // pointer and shared with copies of the store, so it has to outlive them all.
  auto entry = std::make_unique<SettingsSourceEntry>();
  entry->layer = layer;
  entry->name = name.empty() ? source->describe() : name;
  entry->source = source;
  entry->schemaVersion = schemaVersion;
  source->setLoadAbandonFlag(&loadsAbandoned_);
  // upper_bound puts a new source behind those of the same layer number, so they stay in the order
  // of registration. load relies on this order, because it reads only the first available source
  // of a layer.
  auto position = std::upper_bound(
      sources.begin(), sources.end(), entry->layer,
      [](std::uint32_t number, const auto& other) { return number < other->layer; });
  sources.insert(position, std::move(entry));
  if (source->isWritable()) {
    writableLayer = std::find_if(sources.begin(), sources.end(), [&](const auto& other) {
                      return other->layer == layer;
                    })->get();
  }
}

void Settings::normalise(SettingsLayer& layer, std::int32_t version) {
  if (version == 0) {
    version = identifySchema(layer);
  }
  validateSchema(version, layer);
  {
    // The messages have their own mutex because getValidationMessages reads them without the
    // store's lock. The list is replaced by this layer's messages, not extended.
    boost::lock_guard<boost::mutex> guard(messages_mutex_);
    validationMessages = layer.messages();
  }
  upgradeSchema(version, layer);
}

void Settings::merge(const std::map<std::uint32_t, SettingsLayer>& layers) {
  // Each entry keeps the agent key text its own layer held, because the enciphered values of a
  // layer are readable only under that key. exportTo needs it after the merge has left a single
  // agent key in `values`. Texts of an earlier load are dropped first.
  for (auto& entry : sources) {
    entry->privateKeyText.reset();
  }
  std::set<std::string> paths;  // byte-wise order, so values are built in path order
  for (const auto& [number, layer] : layers) {
    paths.insert(layer.knownKeys().begin(), layer.knownKeys().end());
    auto entry = std::find_if(sources.begin(), sources.end(),
                              [source = &layer.source()](const auto& candidate) {
                                return candidate->source == source;
                              });
    if (entry != sources.end() && privateKey.isValid()) {
      if (auto text = layer.tree().get_optional<std::string>(
              treePath(makePath(privateKey.section, privateKey.key)))) {
        (*entry)->privateKeyText = std::move(*text);
      }
    }
  }
  for (const auto& path : paths) {
    if (path.empty()) {
      continue;
    }
    const auto [section, key] = splitPath(path);
    // The map runs from the lowest layer number up, and the first layer that knows the path and
    // whose source acceptsValue lets through supplies the value. With Port 5985 in layer 1 and
    // 8080 in layer 2, the value is 5985 and its origin layer 1; if layer 1 is refused, 8080 is
    // taken.
    for (const auto& [number, layer] : layers) {
      if (!layer.knownKeys().contains(path)) {
        continue;
      }
      auto entry = std::find_if(sources.begin(), sources.end(),
                                [source = &layer.source()](const auto& candidate) {
                                  return candidate->source == source;
                                });
      if (entry == sources.end() || !acceptsValue(section, key, **entry)) {
        continue;
      }
      // A path in knownKeys must have a node in the layer's tree: get without a default throws
      // ptree_bad_path, which would leave the load half done.
      values.put(treePath(path), layer.tree().get<std::string>(treePath(path)));
      origins[path] = entry->get();
      break;
    }
  }
}

// Ends in one of three ways. An abandoned load leaves `values` empty and sets `loadCut_`; a source
// that cannot be read leaves the layers read before it merged and the reason in `loadFailure_`;
// otherwise both marks are cleared and the result is true. Saves are refused after either of the
// first two, except that an import lifts the refusal of a failed read.
bool Settings::load(std::int32_t mode) {
  {
    Lock lock(*this);
    // Stays unless the load gets to its end: a schema hook may throw half-way.
    loadFailure_ = "the load did not finish";
    clear(lock);
    changedPaths_.clear();
    postedPaths_.clear();
    {
      boost::lock_guard<boost::mutex> guard(messages_mutex_);
      unsavedSinceLoad_.clear();
    }
    std::map<std::uint32_t, SettingsLayer> layers;
    for (std::size_t i = 0; i < sources.size();) {
      SettingsSourceEntry& entry = *sources[i];
      VEXLO_LOG(logger(), trace) << "Loading Settings From: " << entry.source->describe()
                                 << " (Name:" << entry.name << ")";
      // A missing source is no failure: the loop moves on to the next entry, which may be a second
      // source of the same layer.
      if (!entry.source->isAvailable()) {
        // The stored tree is set to an empty tree and not left without a value. That keeps the
        // next save on its merging path, where every leaf it wants then differs from what is known
        // and is written.
        if (entry.source->isWritable()) {
          // The medium holds nothing: a save writes everything the store wants there.
          entry.storedTree = ptree();
          entry.storedMode = mode;
          entry.replacedPaths.clear();
        }
        ++i;
        continue;
      }
      ptree tree;
      // The flag is tested before the read, so no further source is opened once the program stops,
      // and again after a failure, because a source may end its read early on account of the flag.
      // That case is kept apart from a source that is really broken.
      const bool read = !loadsAbandoned() && entry.source->read(tree, mode);
      if (!read && loadsAbandoned()) {
        VEXLO_LOG(logger(), info) << "Settings load abandoned: the program stops";
        loadCut_ = true;
        return false;
      }
      if (!read) {
        VEXLO_LOG(logger(), trace) << "\tFailed to read source from backend";
        VEXLO_LOG(logger(), error)
            << "Failed to load settings: cannot read " << entry.source->describe();
        loadFailure_ = "cannot read " + entry.source->describe();
        merge(layers);
        imported = false;
        VEXLO_LOG(logger(), trace) << "Failed loading settings";
        return false;
      }
      // Respelling comes before the tree is kept in `storedTree`. A save respells the tree it
      // reads again in the same way; without that, a mere difference in letter case would look
      // like another writer's change.
      respellFamilyNames(tree);
      auto& layer = layers
                        .insert_or_assign(
                            entry.layer, SettingsLayer(defaults, *entry.source, tree, false, false))
                        .first->second;
      layer.setNamedOnce(namedOnce_.get());
      normalise(layer, entry.schemaVersion);
      if (entry.source->isWritable()) {
        // Two trees are kept for the writable layer: `layerTree` is the content after the schema
        // has filled in and replaced values, `storedTree` what the source gave. Their difference
        // is what a save has to write even if nobody changed a setting.
        entry.layerTree = layer.tree();
        entry.storedTree = std::move(tree);
        entry.storedMode = mode;
        entry.replacedPaths = layer.replacedPaths();
      }
      // Only the first available source of a layer is read.
      const auto layer_number = entry.layer;
      while (i < sources.size() && sources[i]->layer == layer_number) {
        ++i;
      }
    }
    merge(layers);
    warnAboutGaps();
    // This is the baseline for changedHere and for taking back refused changes. It is taken before
    // onLoaded, so values that hook sets count as changes made here.
    valuesAtLoad_ = values;
    loadCut_ = false;
    loadFailure_.clear();
    imported = false;
    VEXLO_LOG(logger(), trace) << "Loaded Settings: " << escapeControlCharacters(toString(lock));
    onLoaded(lock);
  }
  // Called after the lock's scope has ended: the mutex is not recursive, so a hook that uses a
  // locked form would otherwise block on its own thread.
  onLoadCompleted();
  return true;
}

// Takes no lock on purpose of effect: load holds the store's lock during its reads, so a call that
// waited for it could not cut the load short.
void Settings::abandonLoads() { loadsAbandoned_ = true; }

std::string Settings::loadFailure() {
  Lock lock(*this);
  return loadFailure_;
}

namespace {

using detail::contents;
using detail::familyEntries;
using detail::familyKey;
using detail::FamilyList;
using detail::mergeLists;
using detail::writeFamilyList;

}  // namespace

// One numbered list during a save, in the three forms a three-way merge needs. `known` and
// `desired` stay fixed, while mergeFamilies replaces `result` in each round. `family` points into
// `families_`, so that vector must not change while such an object lives.
struct Settings::FamilyChange {
  const NumberedFamily* family;
  FamilyList known;    // what the source held at the last load or save
  FamilyList desired;  // what this store wants
  FamilyList result;   // what the last merge made of them

  void writeList(const FamilyList& list, ptree& tree) const {
    writeFamilyList(*family, list, tree);
  }
  // `tree` shows the family as the source held it.
  void restoreKnown(ptree& tree) const { writeFamilyList(*family, known, tree); }
};

void Settings::respellFamilyNames(ptree& tree) const {
  std::vector<std::string> left;
  if (auto respelled = detail::respellFamilyNames(families_, tree, left)) {
    tree = std::move(*respelled);
  }
  for (const auto& name : left) {
    VEXLO_LOG(logger(), warning) << escapeControlCharacters(name)
                                 << " differs from another entry's name only in letter case and "
                                    "is not loaded";
  }
}

// Returns `tree` itself when no name has to change, which spares a copy, and otherwise fills
// `room` and returns that. The result is a reference, so both arguments must live as long as it is
// used. Names that stay unspelled are not logged again here; load has its own overload for that.
const ptree& Settings::respellFamilyNames(const ptree& tree, ptree& room) const {
  std::vector<std::string> left;
  if (auto respelled = detail::respellFamilyNames(families_, tree, left)) {
    room = std::move(*respelled);
    return room;
  }
  return tree;
}

// Takes no lock, and push_back may move the existing elements, to which familyOf and FamilyChange
// hold pointers. Families are therefore to be registered before the store is loaded and used.
void Settings::addNumberedFamily(NumberedFamily family) {
  families_.push_back(std::move(family));
}

// This test divides the work of a save: a key that belongs to a family is left out of
// changesToSave and handled by familyChanges, so it is not written by both.
const NumberedFamily* Settings::familyOf(const std::string& section, const std::string& key) const {
  for (const auto& family : families_) {
    if (family.section == section && familyKey(family, key)) {
      return &family;
    }
  }
  return nullptr;
}

// Needs a writable layer with a stored tree, both of which are dereferenced unchecked; saveChanges
// calls it only when it is merging. Families whose contents are equal on both sides are left out,
// so an untouched list is neither read again nor written.
std::vector<Settings::FamilyChange> Settings::familyChanges(const ptree& desired) const {
  std::vector<FamilyChange> changes;
  for (const auto& family : families_) {
    FamilyChange change{&family, familyEntries(*writableLayer->storedTree, family),
                        familyEntries(desired, family), {}};
    if (contents(change.known) != contents(change.desired)) {
      changes.push_back(std::move(change));
    }
  }
  return changes;
}

void Settings::mergeFamilies(std::vector<FamilyChange>& changes, const ptree& current,
                             ptree& merged, std::vector<UnsavedChange>& conflicts) const {
  for (auto& change : changes) {
    // Numbers a read-only layer fills in the merged list stay free in this one.
    std::set<std::uint64_t> reserved;
    // If a read-only layer supplies entry 2 of a list, 2 goes into `reserved` and is handed to
    // mergeLists with the current entries of the source. An entry stored under that number in the
    // writable layer would be covered by the read-only one at the next load.
    for (const auto& entry : familyEntries(values, *change.family)) {
      for (const auto& [suffix, text] : entry.values) {
        const auto* origin = originOf(makePath(
            change.family->section, change.family->prefix + std::to_string(entry.number) + suffix));
        if (origin != nullptr && !origin->source->isWritable()) {
          reserved.insert(entry.number);
        }
      }
    }
    change.result = mergeLists(*change.family, change.known, change.desired,
                               familyEntries(current, *change.family), reserved, conflicts);
    writeFamilyList(*change.family, change.result, merged);
  }
}

void Settings::revertValue(const std::string& path) {
  // Takes back one change the source refused. If Port was 5985 at load and the new text is
  // refused, 5985 returns with the writable layer as origin. A key that did not exist at load is
  // removed, with its section if that becomes empty. Clearing both marks keeps the refused change
  // from being tried again at the next save.
  const auto [section, key] = splitPath(path);
  if (const auto old = leafText(valuesAtLoad_, section, key)) {
    values.put(treePath(path), *old);
    origins[path] = writableLayer;
  } else if (auto node = values.find(section); node != values.not_found()) {
    node->second.erase(key);
    if (node->second.empty()) {
      values.erase(values.to_iterator(node));
    }
    origins.erase(path);
  }
  changedPaths_.erase(path);
  postedPaths_.erase(path);
}

void Settings::revertFamily(const NumberedFamily& family) {
  const auto forget = [&](const FamilyList& list) {
    for (const auto& entry : list) {
      for (const auto& [suffix, text] : entry.values) {
        const std::string path =
            makePath(family.section, family.prefix + std::to_string(entry.number) + suffix);
        origins.erase(path);
        changedPaths_.erase(path);
        postedPaths_.erase(path);
      }
    }
  };
  // The current entries must be forgotten before the loaded list is written back. With entries 1
  // and 2 at load and 1 to 3 now, the marks of entry 3 can be found only while `values` still
  // holds it.
  forget(familyEntries(values, family));
  const FamilyList loaded = familyEntries(valuesAtLoad_, family);
  writeFamilyList(family, loaded, values);
  for (const auto& entry : loaded) {
    for (const auto& [suffix, text] : entry.values) {
      origins[makePath(family.section, family.prefix + std::to_string(entry.number) + suffix)] =
          writableLayer;
    }
  }
}

void Settings::replaceFamilyValues(const FamilyChange& change) {
  const NumberedFamily& family = *change.family;
  const auto path_of = [&](std::uint64_t number, const std::string& suffix) {
    return makePath(family.section, family.prefix + std::to_string(number) + suffix);
  };
  // A value a read-only layer supplies stays in force: only the writable layer's are replaced.
  const auto from_policy = [&](const std::string& path) {
    const auto* origin = originOf(path);
    return origin != nullptr && !origin->source->isWritable();
  };
  // First every entry of the writable layer is taken out, then the merged list is put in. A number
  // that is only removed keeps a null origin, so that later saves treat it as removed; a number
  // that returns gets the writable layer as origin again.
  for (const auto& entry : familyEntries(values, family)) {
    for (const auto& [suffix, text] : entry.values) {
      const std::string path = path_of(entry.number, suffix);
      if (!from_policy(path)) {
        const auto [section, key] = splitPath(path);
        values.get_child(treePath(section)).erase(key);
        origins[path] = nullptr;
      }
    }
  }
  for (const auto& entry : change.result) {
    for (const auto& [suffix, text] : entry.values) {
      const std::string path = path_of(entry.number, suffix);
      if (!from_policy(path)) {
        values.put(treePath(path), text);
        origins[path] = writableLayer;
      }
    }
  }
  // saveChanges starts from `layerTree`, so the merged list must be there too, or the next save
  // would set out from the list as it was before the merge.
  writeFamilyList(family, change.result, writableLayer->layerTree);
}

void Settings::warnAboutGaps() {
  for (const auto& family : families_) {
    const std::string topic = "gap:" + family.section + "/" + family.prefix;
    const FamilyList list = familyEntries(values, family);
    // A list may begin at 0 or 1. From there each entry must be one higher than the last; after
    // the first gap every later entry is stranded. Numbers 1, 2, 4, 5 give gap 3 and the pairs (4,
    // 3) and (5, 3).
    std::uint64_t expected = !list.empty() && list.front().number == 0 ? 0 : 1;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> stranded;  // number, first missing
    std::optional<std::uint64_t> gap;
    for (const auto& entry : list) {
      if (!gap && entry.number != expected) {
        gap = expected;
      }
      if (gap) {
        stranded.emplace_back(entry.number, *gap);
      }
      ++expected;
    }
    if (stranded.empty()) {
      namedOnce_->forget(topic);
      continue;
    }
    // The stranded numbers become one text, such as "4@3 5@3 ", which stands for this state of the
    // list. namedOnce_ is asked with it whether to warn, so a list that changes gives a different
    // text, and a list without gaps forgets its topic.
    std::string finding;
    for (const auto& [number, missing] : stranded) {
      finding += std::to_string(number) + "@" + std::to_string(missing) + " ";
    }
    if (!namedOnce_->first(topic, finding)) {
      continue;
    }
    for (const auto& [number, missing] : stranded) {
      VEXLO_LOG(logger(), warning) << family.prefix << number << " follows a gap at "
                                   << family.prefix << missing << " and is not loaded";
    }
  }
}

bool Settings::save() {
  std::vector<UnsavedChange> unsaved;
  return save(unsaved);
}

bool Settings::save(std::vector<UnsavedChange>& unsaved) {
  return save(unsaved, SharedChange::kThisStoreWins);
}

bool Settings::save(std::vector<UnsavedChange>& unsaved, SharedChange shared) {
  std::vector<SettingsKey> stored;
  bool whole = false;
  const bool saved = saveChanges(unsaved, stored, whole, shared);
  // saveChanges has released the store's lock by now. Elsewhere this mutex is taken inside that
  // lock, so no code that holds it may wait for the store's lock.
  boost::lock_guard<boost::mutex> guard(messages_mutex_);
  // A whole write settles every earlier failure. Otherwise only failures whose section and key
  // were stored now are dropped, and a new failure replaces the earlier one for the same value, so
  // the list holds the latest reason for each.
  if (whole) {
    unsavedSinceLoad_.clear();
  }
  std::erase_if(unsavedSinceLoad_, [&](const UnsavedChange& earlier) {
    return std::find(stored.begin(), stored.end(), SettingsKey(earlier.section, earlier.key)) !=
           stored.end();
  });
  for (const auto& change : unsaved) {
    std::erase_if(unsavedSinceLoad_, [&](const UnsavedChange& earlier) {
      return earlier.section == change.section && earlier.key == change.key;
    });
    unsavedSinceLoad_.push_back(change);
  }
  return saved;
}

std::vector<UnsavedChange> Settings::unsavedSinceLoad() const {
  boost::lock_guard<boost::mutex> guard(messages_mutex_);
  return unsavedSinceLoad_;
}

bool Settings::saveChanges(std::vector<UnsavedChange>& unsaved, std::vector<SettingsKey>& stored,
                           bool& whole, SharedChange shared) {
  // Works in two stages: `out` is built as the full content wanted in the writable layer, then it
  // is either written whole or reduced to its differences and merged into what the source holds
  // now. The result is true only when nothing is left in `unsaved`, so a save that stored all but
  // one value gives false.
  unsaved.clear();
  Lock lock(*this);
  if (loadCut_) {
    VEXLO_LOG(logger(), warning) << "Settings not saved: their load was abandoned";
    unsaved.push_back({"", "", "the settings were not read whole (the program stops)"});
    return false;
  }
  // What the store holds was not read, so it cannot be told apart from what was removed here:
  // only an import, which replaces the layer on purpose, is written.
  if (!loadFailure_.empty() && !imported) {
    VEXLO_LOG(logger(), error) << "Settings not saved: their last load failed ("
                               << escapeControlCharacters(loadFailure_)
                               << "), so the stored settings are kept as they are";
    unsaved.push_back(
        {"", "", "the settings were not read whole at the last load (" + loadFailure_ + ")"});
    return false;
  }
  // The hook prepares the running values, which an import does not write.
  if (!imported) {
    prepareSave(lock);
  }
  if (writableLayer == nullptr) {
    VEXLO_LOG(logger(), warning) << "Failed to save settings: no writable settings layer";
    addValidationMessage(0);
    unsaved.push_back({"", "", "no settings layer can be written"});
    return false;
  }
  // A layer of imported values only holds those: no default, nothing of the store's values.
  const bool values_only = imported && importedValuesOnly_;
  // `out` is built in rising priority: defaults, then the layer as loaded, then the values changed
  // in memory. The result therefore also holds defaults that were never set, which the comparison
  // with the stored tree later turns into values to write.
  ptree out = values_only ? ptree() : defaults;
  overlayLeaves(out, writableLayer->layerTree);
  for (const auto& [path, origin] : origins) {
    // A value supplied by another layer is not copied into the writable one. What the writable
    // layer itself holds at that path is already in `out` through `layerTree` and so is kept
    // underneath.
    if ((origin != nullptr && origin != writableLayer) || values_only) {
      continue;
    }
    const auto [section, key] = splitPath(path);
    if (path.find('.') == std::string::npos) {
      continue;
    }
    const auto value = values.get_optional<std::string>(treePath(path));
    if (!shouldSaveKey(lock, section, key, value.value_or(std::string()))) {
      continue;
    }
    if (value) {
      out.put(treePath(path), *value);
      continue;
    }
    // Removed: no key of that name stays in the section, and no empty section stays.
    auto section_node = out.find(section);
    if (section_node != out.not_found()) {
      section_node->second.erase(key);
      if (section_node->second.empty()) {
        out.erase(out.to_iterator(section_node));
      }
    }
  }
  // load gives the writable layer a stored tree, and importFrom takes it away. Without one there
  // is nothing to compare with, so the layer is replaced whole by `write`; with one, only
  // differences go through updatePart.
  const bool merging = !imported && writableLayer->storedTree.has_value();
  if (merging) {
    // A refused stored text stays in the store; the running value is its default. A value posted
    // on a console form replaces it, the default too.
    for (const auto& path : writableLayer->replacedPaths) {
      const auto stored = writableLayer->storedTree->get_optional<std::string>(treePath(path));
      if (stored && !changedHere(path) && !postedPaths_.contains(path)) {
        out.put(treePath(path), *stored);
      }
    }
  }
  SettingsSource& source = *writableLayer->source;
  const auto failed = [&](const std::string& reason) {
    VEXLO_LOG(logger(), error) << "Failed to save settings: cannot write " << source.describe()
                               << ": " << reason;
    addValidationMessage(0);
    return false;
  };
  try {
    if (!merging) {
      if (!source.write(out)) {
        const std::string reason = source.lastWriteFailure().reason.empty()
                                       ? std::string("the write failed")
                                       : source.lastWriteFailure().reason;
        unsaved.push_back({source.lastWriteFailure().section, source.lastWriteFailure().key,
                           reason});
        return failed(reason);
      }
      whole = true;
    } else {
      auto changes = changesToSave(out);
      auto families = familyChanges(out);
      std::vector<UnsavedChange> conflicts;
      // Each round either stores what is left or drops the change the source refused.
      while (!changes.empty() || !families.empty()) {
        // Only what this save writes is read again: a few values of a key of many are quick.
        SettingsSource::UpdateScope scope;
        for (const auto& change : changes) {
          scope.values.emplace(change.section, change.key);
        }
        for (const auto& family : families) {
          scope.sections.insert(family.family->section);
        }
        const bool written = source.updatePart(
            [&](const ptree& stored_now) {
              // The callback can run once per round, and a round that failed leaves its conflicts
              // behind. Clearing them here means that only those of the round that succeeded are
              // reported.
              conflicts.clear();
              ptree respelled;
              const ptree& current = respellFamilyNames(stored_now, respelled);
              ptree merged = applyChanges(changes, current, shared, conflicts);
              mergeFamilies(families, current, merged, conflicts);
              return merged;
            },
            writableLayer->storedMode, scope);
        if (written) {
          break;
        }
        const SettingsSource::WriteFailure failure = source.lastWriteFailure();
        const std::string reason =
            failure.reason.empty() ? std::string("the write failed") : failure.reason;
        std::vector<UnsavedChange> dropped;
        // A failure that names just a section matches every change in it, and one that names a key
        // matches that key alone. Without a section nothing matches, `dropped` stays empty and the
        // whole save fails below.
        const auto in_failure = [&](const std::string& section, const std::string& key) {
          return !failure.section.empty() && section == failure.section &&
                 (failure.key.empty() || key == failure.key);
        };
        for (auto change = changes.begin(); change != changes.end();) {
          if (!in_failure(change->section, change->key)) {
            ++change;
            continue;
          }
          dropped.push_back({change->section, change->key, reason});
          const std::string path = makePath(change->section, change->key);
          revertValue(path);
          // `out` becomes the stored tree after the save, so a dropped change must be put back to
          // what the source held before. Left as wanted, it would make the next save believe the
          // value was stored.
          if (change->before) {
            out.put(treePath(path), *change->before);
          } else if (auto node = out.find(change->section); node != out.not_found()) {
            node->second.erase(change->key);
          }
          change = changes.erase(change);
        }
        for (auto family = families.begin(); family != families.end();) {
          // A family is given up whole, even if the source refused just one of its keys, because
          // its entries were merged as one list.
          const bool refused =
              !failure.section.empty() && family->family->section == failure.section &&
              (failure.key.empty() || familyOf(failure.section, failure.key) == family->family);
          if (!refused) {
            ++family;
            continue;
          }
          dropped.push_back({failure.section, failure.key, reason});
          revertFamily(*family->family);
          family->restoreKnown(out);
          family = families.erase(family);
        }
        // Each round ends the loop, returns here or makes the lists shorter, so the loop ends.
        // With changes to A/x, A/y and B/z and a failure that names A/x, that one is dropped and
        // the second round writes A/y and B/z.
        if (dropped.empty()) {
          // Nothing to give up that would let the rest through: nothing was stored.
          for (const auto& change : changes) {
            unsaved.push_back({change.section, change.key, reason});
          }
          for (const auto& family : families) {
            unsaved.push_back({family.family->section, "", reason});
          }
          return failed(reason);
        }
        for (auto& change : dropped) {
          VEXLO_LOG(logger(), error)
              << (change.key.empty() ? "The section " + change.section + " was"
                                     : "Setting " + change.section + "/" + change.key + " was")
              << " not stored and is dropped from the pending changes: " << change.reason;
          unsaved.push_back(std::move(change));
        }
      }
      for (const auto& change : changes) {
        const bool kept_out =
            std::any_of(conflicts.begin(), conflicts.end(), [&](const UnsavedChange& conflict) {
              return conflict.section == change.section && conflict.key == change.key;
            });
        if (!kept_out) {
          stored.emplace_back(change.section, change.key);
        }
      }
      for (auto& conflict : conflicts) {
        VEXLO_LOG(logger(), error) << "Setting " << conflict.section << "/" << conflict.key
                                   << " was not stored: " << conflict.reason;
        unsaved.push_back(std::move(conflict));
      }
      for (const auto& family : families) {
        if (family.family->plainValues) {
          // The values show the list as stored, other writers' entries in it.
          replaceFamilyValues(family);
          // The merged list also goes into `out`, which becomes the stored tree. Otherwise entries
          // added by other writers would be unknown here and count as changed elsewhere at the
          // next save.
          family.writeList(family.result, out);
        }
      }
    }
    writableLayer->storedTree = std::move(out);
    // A posted value has taken the place of the refused text, so its path no longer marks a text
    // to be kept; wasRefusedLocked gives false for it from now on.
    for (const auto& path : postedPaths_) {
      writableLayer->replacedPaths.erase(path);
    }
    changedPaths_.clear();
    postedPaths_.clear();
    valuesAtLoad_ = values;
    return unsaved.empty();
  } catch (const std::runtime_error& e) {
    // Property tree errors derive from std::runtime_error, so a bad path or bad data met while
    // merging ends here as a failed save and does not reach the caller.
    VEXLO_LOG(logger(), warning) << "Failed to save settings: " << e.what();
    addValidationMessage(0);
    unsaved.push_back({"", "", e.what()});
    return false;
  }
}

std::optional<std::string> Settings::leafText(const ptree& tree, const std::string& section,
                                              const std::string& key) {
  // Looks the names up directly and not through a path, so a dot in a key does no harm. Nothing
  // means that the key is missing or has children; a key with an empty text gives an empty string,
  // and callers rely on the difference to tell removed from empty.
  const auto section_node = tree.find(section);
  if (section_node == tree.not_found()) {
    return std::nullopt;
  }
  const auto found = section_node->second.find(key);
  if (found == section_node->second.not_found() || !found->second.empty()) {
    return std::nullopt;
  }
  return found->second.data();
}

std::vector<Settings::SavedChange> Settings::changesToSave(const ptree& desired) const {
  const ptree& known = *writableLayer->storedTree;
  std::vector<SavedChange> changes;
  const auto compare = [&](const std::string& section, const std::string& key) {
    if (familyOf(section, key) != nullptr) {
      return;  // merged as a list
    }
    auto wanted = leafText(desired, section, key);
    auto before = leafText(known, section, key);
    if (wanted != before) {
      changes.push_back(SavedChange{section, key, std::move(before), std::move(wanted)});
    }
  };
  // The first pass finds new and changed keys, the second those that only the known tree holds,
  // which are removals. With Port 5985 and Old 1 known and only Port 8080 desired, the result is
  // Port with before 5985 and wanted 8080, and Old with before 1 and nothing wanted.
  for (const auto& [section, keys] : desired) {
    for (const auto& entry : keys) {
      compare(section, entry.first);
    }
  }
  for (const auto& [section, keys] : known) {
    const auto wanted_section = desired.find(section);
    for (const auto& entry : keys) {
      if (wanted_section == desired.not_found() ||
          wanted_section->second.find(entry.first) == wanted_section->second.not_found()) {
        compare(section, entry.first);
      }
    }
  }
  return changes;
}

bool Settings::changedHere(const std::string& path) const {
  // Pages and objects rewrite whole groups (remove, then set again): a value set back to what it
  // was is no change.
  return changedPaths_.contains(path) && values.get_optional<std::string>(treePath(path)) !=
                                             valuesAtLoad_.get_optional<std::string>(treePath(path));
}

ptree Settings::applyChanges(const std::vector<SavedChange>& changes, const ptree& current,
                             SharedChange shared, std::vector<UnsavedChange>& conflicts) const {
  ptree merged = current;
  for (const auto& change : changes) {
    // `before` is what the source held at the last load or save. If it still holds that, the
    // change is applied. If not, another writer came between: for before 1, current 2 and wanted
    // 3, a deliberate change here gives 3 under kThisStoreWins, or leaves 2 and reports a conflict
    // under kOtherWriterWins.
    if (leafText(current, change.section, change.key) != change.before) {
      if (!changedHere(makePath(change.section, change.key))) {
        continue;  // changed by another writer, and this store only filled in or repaired it
      }
      if (shared == SharedChange::kOtherWriterWins) {
        conflicts.push_back({change.section, change.key, kChangedElsewhere});
        continue;
      }
    }
    // The nodes are searched and added by name, in step with leafText, so a key with a dot stays
    // one key. A removal also takes away a section it has emptied, while new sections and keys go
    // to the end and leave the existing order alone.
    auto section_node = merged.find(change.section);
    if (change.wanted) {
      ptree& keys = section_node != merged.not_found()
                        ? section_node->second
                        : merged.push_back(ptree::value_type(change.section, ptree()))->second;
      const auto found = keys.find(change.key);
      if (found == keys.not_found()) {
        keys.push_back(ptree::value_type(change.key, ptree(*change.wanted)));
      } else {
        found->second.put_value(*change.wanted);
      }
    } else if (section_node != merged.not_found()) {
      section_node->second.erase(change.key);
      if (section_node->second.empty()) {
        merged.erase(merged.to_iterator(section_node));
      }
    }
  }
  return merged;
}

bool Settings::importFrom(SettingsSource& source, bool strict_layer, bool recordMessages,
                          ImportedLayer kind) {
  // Replaces only the content of the writable layer; `values` stays, so getters return the old
  // settings until the import has been saved and loaded. The layer is touched at the very end, so
  // a failed read, or a refused value that throws, leaves it as it was.
  Lock lock(*this);
  if (writableLayer == nullptr) {
    return false;
  }
  ptree tree;
  if (!source.read(tree, 0)) {
    return false;
  }
  // Runs on the raw tree, before the layer is built, so the schema already sees the fresh agent
  // key together with the values enciphered under it.
  changePrivateKeyPTree(tree);
  SettingsLayer layer(defaults, source, tree, strict_layer, recordMessages);
  // A strict import is one an administrator hands in whole: a value the schema refuses refuses
  // the document, rather than being replaced by its default behind a reported success.
  layer.setThrowOnInvalid(strict_layer);
  normalise(layer, 0);
  ptree& content = layer.tree();
  if (kind == ImportedLayer::kSourceValuesOnly) {
    // filledPaths names what was added to the source's own values. Those are taken out again,
    // along with sections emptied by it, so that only what the source held is written.
    for (const auto& path : layer.filledPaths()) {
      const auto [section, key] = splitPath(path);
      if (familyOf(section, key) != nullptr) {
        continue;  // an entry the source holds (a destination) is completed whole
      }
      eraseFirstKey(content, {section, key});
      if (auto node = content.find(section); node != content.not_found() && node->second.empty()) {
        content.erase(content.to_iterator(node));
      }
    }
  }
  if (privateKey.isValid() && holdsSecret(content)) {
    // Without a key of its own the content takes the default one, which the keys the schema
    // put in place of refused ones are enciphered under; a layer of values only must hold it.
    const auto own_key = leafText(content, privateKey.section, privateKey.key);
    const auto key_text =
        own_key ? own_key : leafText(defaults, privateKey.section, privateKey.key);
    if (key_text && !key_text->empty()) {
      if (!own_key && kind == ImportedLayer::kSourceValuesOnly) {
        content.put(pathOf(privateKey.section, privateKey.key), *key_text);
      }
      encipherPlainSecrets(content, *key_text);
    }
  }
  writableLayer->layerTree = content;
  // Without a stored tree the next save replaces the layer whole. A comparison with the tree of
  // the last load would treat the old content as known and merge the import into it.
  writableLayer->storedTree.reset();
  writableLayer->replacedPaths.clear();
  imported = true;
  importedValuesOnly_ = kind == ImportedLayer::kSourceValuesOnly;
  return true;
}

bool Settings::exportTo(SettingsSource& target) {
  if (!target.isWritable()) {
    return false;
  }
  ptree copy;
  {
    // The lock covers only the work on the copy. The write to the target happens after its
    // release, so a slow target does not hold up other users of the store.
    Lock lock(*this);
    copy = effectiveTree();
    if (const auto key_text = leafText(copy, privateKey.section, privateKey.key);
        privateKey.isValid() && key_text && !key_text->empty()) {
      // The document carries one agent key: a layer's value enciphered under that layer's own
      // key is enciphered anew under it, and a key held in plain (a policy's) is enciphered.
      const std::string agent_key = deriveKeyHex(
          *key_text, static_cast<std::size_t>(privateKey.keyLength), privateKey.constant);
      for (auto& [section, keys] : copy) {
        for (auto& [key, node] : keys) {
          const auto* origin = originOf(makePath(section, key));
          // Skips what is already right: nodes that are no enciphered leaf, defaults, values of
          // the writable layer, and values of a layer that has no agent key of its own or the same
          // one. The remaining ones were enciphered under another layer's key and could not be
          // read with the document's.
          if (!node.empty() || !isEncryptedKey(section, key) || origin == nullptr ||
              origin == writableLayer || !origin->privateKeyText ||
              *origin->privateKeyText == *key_text) {
            continue;
          }
          const std::string layer_key =
              deriveKeyHex(*origin->privateKeyText, static_cast<std::size_t>(privateKey.keyLength),
                           privateKey.constant);
          const std::string plain = AES256CipherAuth(node.data(), layer_key, true).getPlainText();
          // An empty plain text means the value could not be deciphered under its layer's key, or
          // was empty; it then stays as it is.
          if (!plain.empty()) {
            node.put_value(AES256CipherAuth(plain, agent_key, false).serialize());
          }
        }
      }
      encipherPlainSecrets(copy, *key_text);
    }
  }
  // The document gets a fresh agent key, with its values enciphered anew to match, while the store
  // keeps its own. When no value could be enciphered anew, the key in the copy stays too.
  changePrivateKeyPTree(copy);
  return target.write(copy);
}

void Settings::clearStrict() { strict = false; }

bool Settings::isImported() const { return imported; }

// ---------------------------------------------------------------------------------------------
// Public locked forms

std::uint32_t Settings::getIntLocked(const std::string& section, const std::string& key) {
  Lock lock(*this);
  return getInt(lock, section, key);
}

std::string Settings::getStringLocked(const std::string& section, const std::string& key) {
  Lock lock(*this);
  return getString(lock, section, key);
}

void Settings::setIntLocked(const std::string& section, const std::string& key,
                            std::uint64_t value) {
  Lock lock(*this);
  setInt(lock, section, key, value);
}

void Settings::setStringLocked(const std::string& section, const std::string& key,
                               const std::string& value) {
  Lock lock(*this);
  setString(lock, section, key, value);
}

void Settings::removeKeyLocked(const std::string& section, const std::string& key) {
  Lock lock(*this);
  removeKey(lock, section, key);
}

std::string Settings::getSourceLocked(const std::string& section, const std::string& key) {
  Lock lock(*this);
  return getSource(lock, section, key);
}

void Settings::clearLocked() {
  Lock lock(*this);
  clear(lock);
}

bool Settings::isReadOnlyLocked(const std::string& section, const std::string& key) {
  Lock lock(*this);
  return isReadOnly(lock, section, key);
}

bool Settings::wasRefusedLocked(const std::string& section, const std::string& key) {
  Lock lock(*this);
  return writableLayer != nullptr && writableLayer->replacedPaths.contains(makePath(section, key));
}

bool Settings::hasNetworkKeyLocked(const std::string& key) {
  Lock lock(*this);
  return hasKey(lock, std::string(Vexlo::section::kNetwork), key);
}

bool Settings::isTLS13Minimum() {
  // A missing value and one that is no number both count as off.
  Lock lock(*this);
  const auto minimum = getOptionalInt(lock, std::string(Vexlo::section::kConfig),
                                      std::string(config_key::kTLS13Minimum));
  return minimum.has_value() && *minimum != 0;
}

bool Settings::lockedEquals(Settings& other) {
  // The locks are taken in a fixed order, this store's first. Callers comparing the same two
  // stores must agree on which is `this`, and `other` has to be a different store.
  Lock lock(*this);
  Lock other_lock(other);
  return equals(lock, other_lock, other);
}

void Settings::addLinkedKeys(const SettingsKey& master, const std::set<SettingsKey>& linked) {
  Lock lock(*this);
  linkedKeys[master].insert(linked.begin(), linked.end());
}

void Settings::clearLinkedKeys() {
  Lock lock(*this);
  linkedKeys.clear();
}

// ---------------------------------------------------------------------------------------------
// Enciphered values

void Settings::setPrivateKey() {
  // Call this before load: merge notes each layer's agent key text only when the record is valid,
  // and importFrom and exportTo skip their enciphering without it.
  Lock lock(*this);
  const std::string section(Vexlo::section::kConfig);
  const std::string key(config_key::kAgentKey);
  const std::string constant(kDefaultAgentKey);
  if (section.empty() || key.empty() || constant.empty()) {
    VEXLO_LOG(log::general(), error) << "Settings::setPrivateKey: Invalid private key details.";
    return;
  }
  privateKey = PrivateKeyRecord{section, key, constant, 32};
}

void Settings::addToEncryptedKeys(const std::string& section, const std::string& key,
                                  const std::string& prefix) {
  Lock lock(*this);
  if (section.empty() || key.empty()) {
    VEXLO_LOG(log::general(), error) << "Settings::addToEncryptedKeys: Invalid key details.";
    return;
  }
  // The list decides which values are masked, enciphered on import and export, and carried over
  // when the agent key changes, so a secret has to be registered before any of these run.
  EncryptedKeyEntry entry{section, key, true, prefix};
  if (std::find(encryptedKeys.begin(), encryptedKeys.end(), entry) != encryptedKeys.end()) {
    VEXLO_LOG(log::general(), error) << "Settings::addToEncryptedKeys: Duplicate key.";
    return;
  }
  encryptedKeys.push_back(std::move(entry));
}

bool Settings::isPrivateKey(const std::string& section, const std::string& key) const {
  return privateKey.isValid() && section == privateKey.section && key == privateKey.key;
}

bool Settings::isEncryptedKey(const std::string& section, const std::string& key) const {
  // "A-z" also admits the six characters between the two letter ranges; names rely on it.
  static const boost::regex indexed_name("(^[a-zA-z]+)(\\d+)([a-zA-z]+$)", boost::regex::perl);
  boost::smatch parts;
  // "Sub12Password" splits into "Sub", "12" and "Password" and matches an entry with that prefix
  // and key. A name of this shape is decided here alone; other names are compared with the entry's
  // key as it stands, whatever its prefix.
  if (boost::regex_match(key, parts, indexed_name)) {
    return std::any_of(encryptedKeys.begin(), encryptedKeys.end(), [&](const auto& entry) {
      return entry.indexed && entry.section == section && entry.prefix == parts[1] &&
             entry.key == parts[3];
    });
  }
  return std::any_of(encryptedKeys.begin(), encryptedKeys.end(), [&](const auto& entry) {
    return entry.section == section && entry.key == key;
  });
}

bool Settings::isSecretKeyLocked(const std::string& section, const std::string& key) {
  Lock lock(*this);
  return isPrivateKey(section, key) || isEncryptedKey(section, key);
}

namespace {

// `newText` is what gets stored as the agent key, and `newKey` is derived from it. Values are
// enciphered under the derived key and never under the text, so that a later derivation from the
// stored text gives the key that reads them.
struct KeyMaterial {
  std::string oldKey;
  std::string newText;
  std::string newKey;
};

KeyMaterial makeKeyMaterial(const PrivateKeyRecord& record, const std::string& agent_key) {
  const auto length = static_cast<std::size_t>(record.keyLength);
  KeyMaterial material;
  material.oldKey = deriveKeyHex(agent_key, length, record.constant);
  material.newText = genRandHexString(length);
  material.newKey = deriveKeyHex(material.newText, length, record.constant);
  return material;
}

// The plain text of `value` under `old_key` enciphered afresh under `new_key`; empty, after a
// warning that begins with `where`, when the value is missing or either step fails.
std::string reEncipher(const std::string& where, const std::string& section,
                       const std::string& name, const std::optional<std::string>& value,
                       const std::string& old_key, const std::string& new_key) {
  // `failure` is set to the reason of the next step before its result is tested, so when
  // `serialized` ends up empty it names the step that failed. An empty plain text counts as a
  // failed decryption, so an enciphered empty value is not carried over.
  const char* failure = " not found";
  std::string serialized;
  if (value) {
    const std::string plain = AES256CipherAuth(*value, old_key, true).getPlainText();
    failure = " cannot be decrypted";
    if (!plain.empty()) {
      AES256CipherAuth fresh(plain, new_key, false);
      failure = " cannot be encrypted";
      if (fresh.isValid()) {
        serialized = fresh.serialize();
      }
    }
  }
  if (serialized.empty()) {
    VEXLO_LOG(log::general(), warning)
        << where << "Section: " << section << ", Key: " << name << failure;
  }
  return serialized;
}

// Puts `value` into a detached tree; a tree error is logged after `where` and gives false.
bool putLogged(ptree& tree, const std::string& section, const std::string& key,
               const std::string& value, const std::string& where) {
  try {
    tree.put(pathOf(section, key), value);
    return true;
  } catch (const ptree_bad_data& e) {
    VEXLO_LOG(log::general(), error) << where << " - invalid input: " << e.what();
  } catch (const ptree_error& e) {
    VEXLO_LOG(log::general(), error) << where << " - invalid setting: " << e.what();
  }
  return false;
}

using ValueReader =
    std::function<std::optional<std::string>(const std::string& section, const std::string& key)>;
using ValueReEncipherer =
    std::function<bool(const std::string& section, const std::string& name,
                       const std::string& old_key, const std::string& new_key)>;

// What a change of the agent key does wherever the values live: every enciphered value that
// `read` finds is re-enciphered by `re_encipher` under a key made from a fresh agent key text.
// That text, or nothing when the key must stay (no usable record or key, or no value could be
// re-enciphered, so the values stay readable). `where` begins each log record.
std::optional<std::string> newAgentKeyText(const std::string& where, const PrivateKeyRecord& record,
                                           const std::vector<EncryptedKeyEntry>& entries,
                                           const ValueReader& read,
                                           const ValueReEncipherer& re_encipher) {
  if (!record.isValid()) {
    VEXLO_LOG(log::general(), trace) << where << "Invalid private key";
    return std::nullopt;
  }
  const auto agent_key = read(record.section, record.key);
  if (!agent_key) {
    VEXLO_LOG(log::general(), trace) << where << "Private key not found";
    return std::nullopt;
  }
  if (agent_key->empty()) {
    VEXLO_LOG(log::general(), trace) << where << "Private key is empty";
    return std::nullopt;
  }
  const KeyMaterial material = makeKeyMaterial(record, *agent_key);
  bool changed = false;
  for (const auto& entry : entries) {
    if (!entry.indexed) {
      // The call stands left of `||` so that it runs for every entry. With `changed` first, the
      // evaluation would stop after the first success and leave the other values under the old
      // key.
      changed = re_encipher(entry.section, entry.key, material.oldKey, material.newKey) || changed;
      continue;
    }
    // Numbering starts at 1 and ends at the first missing name, so only entries numbered without
    // gaps are reached. If all names up to 65535 exist, the 16-bit counter wraps to 0 and the
    // condition ends the loop.
    for (std::uint16_t n = 1; n != 0; ++n) {
      const std::string name = Settings::makeIndexedName(entry.prefix, n, entry.key);
      if (!read(entry.section, name)) {
        break;
      }
      changed = re_encipher(entry.section, name, material.oldKey, material.newKey) || changed;
    }
  }
  if (!changed) {
    VEXLO_LOG(log::general(), trace) << where << "Couldn't decrypt using existing private key";
    return std::nullopt;
  }
  // The text is only returned; storing it is left to the caller, which does so after the values
  // are already enciphered under the matching key.
  return material.newText;
}

}  // namespace

bool Settings::encipherPlainSecrets(ptree& tree, const std::string& agent_key_text) const {
  const std::string agent_key = deriveKeyHex(
      agent_key_text, static_cast<std::size_t>(privateKey.keyLength), privateKey.constant);
  bool enciphered = false;
  for (auto& [section, keys] : tree) {
    for (auto& [key, node] : keys) {
      // A text that already has the serialized form is left alone, so a second pass does not
      // encipher it twice. Empty texts stay empty. A value that cannot be enciphered remains in
      // plain after a warning, and the loop goes on with the others.
      if (!node.empty() || node.data().empty() || !isEncryptedKey(section, key) ||
          AES256CipherAuth::isValidSerializedString(node.data())) {
        continue;
      }
      AES256CipherAuth record(node.data(), agent_key, false);
      if (!record.isValid()) {
        VEXLO_LOG(log::general(), warning)
            << "Settings: Section: " << section << ", Key: " << key << " cannot be encrypted";
        continue;
      }
      node.put_value(record.serialize());
      enciphered = true;
    }
  }
  return enciphered;
}

bool Settings::holdsSecret(const ptree& tree) const {
  for (const auto& [section, keys] : tree) {
    for (const auto& [key, node] : keys) {
      // Plain and enciphered texts both count, and so does an empty one: the question is whether
      // the content has a place for a secret and hence needs an agent key.
      if (node.empty() && isEncryptedKey(section, key)) {
        return true;
      }
    }
  }
  return false;
}

void Settings::changePrivateKey(const Lock& lock) {
  assertHeld(lock);
  // The values are read and set through the store, so the new texts and the new key are marked as
  // changes and reach the source only with the next save.
  const auto new_text = newAgentKeyText(
      "Settings::changePrivateKey: ", privateKey, encryptedKeys,
      [&](const std::string& section, const std::string& key) {
        return getOptionalString(lock, section, key);
      },
      [&](const std::string& section, const std::string& name, const std::string& old_key,
          const std::string& new_key) {
        return reEncryptKey(lock, section, name, old_key, new_key);
      });
  if (new_text) {
    setString(lock, privateKey.section, privateKey.key, *new_text);
  }
}

bool Settings::reEncryptKey(const Lock& lock, const std::string& section, const std::string& name,
                            const std::string& oldKey, const std::string& newKey) {
  const std::string serialized = reEncipher("Settings::reEncryptKey: ", section, name,
                                            getOptionalString(lock, section, name), oldKey, newKey);
  if (serialized.empty()) {
    return false;
  }
  setString(lock, section, name, serialized);
  return true;
}

void Settings::changePrivateKeyPTree(ptree& tree) const {
  // The same change on a detached tree, used for imports and exports: it reads and writes the tree
  // directly, so neither origins nor the marks of pending changes are touched.
  const auto new_text = newAgentKeyText(
      "Settings::changePrivateKeyPTree: ", privateKey, encryptedKeys,
      [&](const std::string& section, const std::string& key) -> std::optional<std::string> {
        if (auto value = tree.get_optional<std::string>(pathOf(section, key))) {
          return *value;
        }
        return std::nullopt;
      },
      [&](const std::string& section, const std::string& name, const std::string& old_key,
          const std::string& new_key) {
        return reEncryptKeyPTree(section, name, old_key, new_key, tree);
      });
  if (new_text) {
    putLogged(tree, privateKey.section, privateKey.key, *new_text,
              "Settings::changePrivateKeyPTree");
  }
}

bool Settings::reEncryptKeyPTree(const std::string& section, const std::string& name,
                                 const std::string& oldKey, const std::string& newKey,
                                 ptree& tree) const {
  // The tree returns a Boost optional, while reEncipher takes a standard one, hence the copy. A
  // missing value is passed on as nothing, so that the warning is written in one place.
  std::optional<std::string> value;
  if (auto found = tree.get_optional<std::string>(pathOf(section, name))) {
    value = *found;
  }
  const std::string serialized =
      reEncipher("Settings::reEncryptKeyPTree: ", section, name, value, oldKey, newKey);
  return !serialized.empty() &&
         putLogged(tree, section, name, serialized, "Settings::reEncryptKeyPTree");
}

// ---------------------------------------------------------------------------------------------
// Messages, export lists, texts

void Settings::addValidationMessage(std::int32_t code) {
  ValidationMessage message = ValidationMessage::now(code);
  // saveChanges calls this while it holds the store's lock, so the messages need a mutex of their
  // own: taking the store's again would block forever.
  boost::lock_guard<boost::mutex> guard(messages_mutex_);
  validationMessages.push_back(std::move(message));
}

std::vector<ValidationMessage> Settings::getValidationMessages() const {
  boost::lock_guard<boost::mutex> guard(messages_mutex_);
  return validationMessages;
}

std::vector<std::string> Settings::getConfigurationList() const { return exportExcludedSections; }

std::vector<SettingsKey> Settings::getConfigurationRecords() const { return exportExcludedKeys; }

std::string Settings::makePath(const std::string& section, const std::string& key) {
  // splitPath undoes this only for names without dots: section "a" with key "b.c" gives "a.b.c",
  // which splits into "a" and "b".
  return section + "." + key;
}

std::string Settings::makeIndexedName(const std::string& prefix, std::uint16_t n,
                                      const std::string& suffix) {
  return indexedKeyName(prefix, n, suffix);
}

std::string Settings::treeToString(const ptree& tree, int depth) {
  std::string out;
  // Starts unmasked, as the root has no name to judge by; members are masked by their own names
  // further down. A root with children at depth 0 ends in a line break, while a greater depth
  // starts with one, so the text can follow a name.
  renderTree(tree, depth, false, out);
  return out;
}

}  // namespace Vexlo
