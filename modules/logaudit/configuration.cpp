/*
 * Keeps the list of watched logs and the list of event filters, and carries them between numbered
 * settings values and objects. For a settings layer, upgradeLayer rewrites older forms,
 * upgradeSettings marks the values to be known, and acceptLayerEntry says which entries are taken.
 * load then builds the objects and sets aside entries it cannot read, and save writes the lists
 * back around the numbers of those. The policy flags, the start-from-zero flags and the set-aside
 * entries carry what reading found over to save, so clear must not run between the two. The
 * remaining methods edit the lists by uuid and take no lock themselves.
 */
#include "logaudit/configuration.h"

#include <algorithm>
#include <boost/property_tree/ptree.hpp>
#include <boost/regex.hpp>
#include <boost/thread/lock_guard.hpp>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <map>
#include <utility>

#include "vexlo/foundation/common.h"
#include "vexlo/foundation/log.h"
#include "vexlo/settings/agent_settings.h"
#include "vexlo/settings/named_once.h"
#include "vexlo/settings/path_validators.h"
#include "vexlo/settings/settings_exception.h"
#include "vexlo/settings/settings_layer.h"
#include "vexlo/settings/validators.h"
#include "vexlo/vocabulary/event_log.h"
#include "vexlo/vocabulary/log_audit.h"
#include "vexlo/vocabulary/settings_names.h"

namespace LogAudit {
namespace {

constexpr std::int32_t kCurrentSchema = 5000;
constexpr std::int32_t kOldSchema = 4000;

Vexlo::log::Logger& logger() { return Vexlo::log::general(); }

// Built on the first call, so it does not depend on the order in which static objects of different
// source files are constructed.
Vexlo::log::Logger& settingsLogger() {
  static Vexlo::log::Logger logger = Vexlo::log::makeLogger("Settings");
  return logger;
}

const std::string kLogSection(Vexlo::section::kLog);
const std::string kFilterSection(Vexlo::section::kFilter);
const std::string kObjectiveSection(Vexlo::section::kObjective);
const std::string kLogPrefix(Vexlo::log_audit_prefix::kLog);
const std::string kFilterPrefix(Vexlo::log_audit_prefix::kFilter);
const std::string kObjectivePrefix(Vexlo::log_audit_prefix::kObjective);

// This expression and the two after it are compiled on the first call and then shared;
// initialization of a local static is thread-safe, and matching does not change the expression.
const boost::regex& currentFilterExpression() {
  static const boost::regex expression{std::string(Vexlo::filterDirectivePattern)};
  return expression;
}

const boost::regex& currentWatchExpression() {
  static const boost::regex expression{std::string(Vexlo::watchDirectivePattern)};
  return expression;
}

const boost::regex& oldFilterExpression() {
  static const boost::regex expression{std::string(Vexlo::oldFilterPattern)};
  return expression;
}

// prefix<digits> exactly.
bool isNumbered(const std::string& key, const std::string& prefix) {
  // The size test comes first so that the bare prefix without a number is refused. The lambda
  // takes unsigned char because std::isdigit is undefined for negative values, which a plain char
  // outside ASCII can have.
  return key.size() > prefix.size() && key.compare(0, prefix.size(), prefix) == 0 &&
         std::all_of(key.begin() + static_cast<std::ptrdiff_t>(prefix.size()), key.end(),
                     [](unsigned char c) { return std::isdigit(c) != 0; });
}

// The layer's values prefix<n> of a section, in number order, gaps allowed.
std::vector<std::pair<std::string, std::string>> numberedValues(Vexlo::SettingsLayer& layer,
                                                                const std::string& section,
                                                                const std::string& prefix) {
  // Number, then key and text. The result holds copies, so callers may remove or set keys of the
  // layer while they walk through it.
  std::vector<std::pair<unsigned long, std::pair<std::string, std::string>>> found;
  // With '\0' as the path separator the section name is taken as one key; the default separator
  // would split a name at each dot.
  const auto node =
      layer.tree().get_child_optional(boost::property_tree::ptree::path_type(section, '\0'));
  if (!node) {
    return {};
  }
  for (const auto& [key, value] : *node) {
    // At most nine digits are taken, so the largest number is 999999999 and std::stoul cannot
    // overflow even where unsigned long has 32 bits. Longer numbers are left out of the result.
    if (isNumbered(key, prefix) && key.size() - prefix.size() < 10) {
      found.push_back({std::stoul(key.substr(prefix.size())), {key, value.data()}});
    }
  }
  // Sorting by value puts number 9 before number 10, which the order of the key texts would not.
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<std::string, std::string>> values;
  for (auto& [number, entry] : found) {
    values.push_back(std::move(entry));
  }
  return values;
}

// Boost throws when a match grows too complex. That counts as no match, so one awkward stored text
// cannot abort the reading of the whole layer.
bool wholeMatch(const std::string& text, const boost::regex& expression) {
  try {
    return boost::regex_match(text, expression);
  } catch (const std::exception& error) {
    VEXLO_LOG(logger(), warning) << "Unacceptable complexity matching watch: "
                                 << Vexlo::escapeControlCharacters(text) << ": " << error.what();
    return false;
  }
}

// Returns the index the entry had, which after the removal is the index of its successor: removing
// the second of three gives 1. An unknown uuid removes nothing and gives the size of the list, so
// a caller can tell the two apart only by the size before the call. The index is taken before
// erase, which invalidates the iterator.
template <class List>
std::size_t removeByUuid(List& list, const std::string& uuid) {
  const auto found = std::find_if(list.begin(), list.end(),
                                  [&](const auto& entry) { return entry->getUuid() == uuid; });
  const auto position = static_cast<std::size_t>(found - list.begin());
  if (found != list.end()) {
    list.erase(found);
  }
  return position;
}

// Replaces the entry of the same uuid in its place, so its position in the list is kept, or
// appends a new one. The list shares the object passed in; the caller must not go on editing it as
// if it were a private copy.
template <class List, class Entry>
void addByUuid(List& list, Entry entry) {
  const auto found = std::find_if(list.begin(), list.end(), [&](const auto& existing) {
    return existing->getUuid() == entry->getUuid();
  });
  if (found != list.end()) {
    // The pages put back an edited copy, which starts New: the entry keeps the state it had, so
    // an entry switched off stays off and an active one is read with its new settings at once.
    entry->setState((*found)->getState());
    *found = std::move(entry);
  } else {
    list.push_back(std::move(entry));
  }
}

// Gives a separate object, so edits to it do not show in the list until it is put back through
// addByUuid. The result is null for an unknown uuid.
template <class List>
auto copyByUuid(const List& list, const std::string& uuid)
    -> std::shared_ptr<typename List::value_type::element_type> {
  for (const auto& entry : list) {
    if (entry->getUuid() == uuid) {
      // The copy constructor leaves the copy in state New, as the pages expect.
      return std::make_shared<typename List::value_type::element_type>(*entry);
    }
  }
  return nullptr;
}

// Writes prefix<n> for every entry from `first`, passing over the numbers of the stored entries
// the load did not take (`kept`), then removes the higher numbers the settings still hold (values
// of layers that cannot be written, and the numbers in `kept`, stay), and the values of the kept
// entries a page deleted.
template <class List, class Text>
void saveList(const Vexlo::Settings::Lock& lock, Vexlo::Settings& settings,
              const std::string& section, const std::string& prefix, const List& list,
              std::uint32_t first, bool skip_read_only, Vexlo::UnloadedEntries& kept,
              Text&& text) {
  // Example: with `first` 1, number 2 in `kept` and three writable entries, the entries go to 1, 3
  // and 4. The cleanup then starts at 5 and removes what a formerly longer list left there.
  std::uint32_t number = first;
  std::set<std::uint32_t> written;
  for (const auto& entry : list) {
    while (kept.holds(number)) {
      ++number;
    }
    // A skipped read-only entry still uses up its number, so the entries after it do not slide
    // onto the number it holds in its own layer.
    if (!(skip_read_only && entry->isReadOnly())) {
      settings.setString(lock, section, prefix + std::to_string(number), text(*entry));
      written.insert(number);
    }
    ++number;
  }
  for (;; ++number) {
    const std::string key = prefix + std::to_string(number);
    // The cleanup ends at the first number without a value, so values behind a further gap are not
    // reached here.
    if (!settings.hasKey(lock, section, key)) {
      break;
    }
    if (!kept.holds(number) && !settings.isReadOnly(lock, section, key)) {
      settings.tryRemoveKey(lock, section, key);
    }
  }
  // `written` tells which numbers now hold entries of the list, so that they are not mistaken for
  // values of dropped entries.
  kept.removeDropped(lock, settings, section, written);
}

// The number after the last of `values` (read up to the first missing number): the gap.
std::uint32_t firstMissing(const Vexlo::Settings::IndexedValues& values, const std::string& prefix) {
  // If the last value read has number 7 the result is 8. The conversion relies on each key being
  // the prefix followed by digits.
  return values.empty()
             ? 1
             : static_cast<std::uint32_t>(std::stoul(values.back().first.substr(prefix.size()))) + 1;
}

}  // namespace

Configuration::Configuration(std::int32_t kind) : kind_(kind) {}

Configuration::~Configuration() = default;

// The new object has the same kind but none of the entries; the kind matters because upgradeLayer
// chooses its conversions by it.
std::shared_ptr<Vexlo::AgentModule::Configuration> Configuration::create() const {
  return std::make_shared<Configuration>(kind_);
}

std::vector<Vexlo::NumberedFamily> Configuration::numberedFamilies() const {
  return {{kLogSection, kLogPrefix, false, false}, {kFilterSection, kFilterPrefix, false, false}};
}

// load appends to the lists and does not reset the policy flags, so this must run before
// acceptLayerEntry is asked about the new layers. Run later, it would lose policy_filters_, and
// save would then write policy filters as if they were local.
void Configuration::clear() {
  filters_.clear();
  directives_.clear();
  host_address_.clear();
  size_limit_ = 0;
  iis_log_flush_ = false;
  policy_logs_ = false;
  policy_filters_ = false;
  // True matches the value load assumes when the setting is absent.
  file_check_past_ = true;
  logs_from_zero_ = false;
  filters_from_zero_ = false;
  unloaded_logs_.clear();
  unloaded_filters_.clear();
}

void Configuration::load(const Vexlo::Settings::Lock& lock, Vexlo::Settings& settings) {
  const std::string config(Vexlo::section::kConfig);
  // With settings of another type the address and the size limit keep the values they had, which
  // are empty and 0 after clear.
  if (auto* agent = dynamic_cast<Vexlo::AgentSettings*>(&settings)) {
    host_address_ = agent->getHostAddressUnlocked(lock);
    size_limit_ = static_cast<std::int32_t>(agent->getSizeLimit());
  }
  // Read under the lock the load already holds: the agent's own query takes it again.
  sibling_import_done_ =
      settings
          .getOptionalInt(lock, config, std::string(Vexlo::event_log_key::kLumbraImportComplete))
          .value_or(0) != 0;
  file_check_past_ =
      settings.getOptionalInt(lock, config, std::string(Vexlo::config_key::kFilecheckpast))
          .value_or(1) != 0;
  iis_log_flush_ =
      settings.getOptionalInt(lock, config, std::string(Vexlo::config_key::kIISLogFlush))
          .value_or(0) != 0;
  loadWatchDirectives(lock, settings);
  pre5_policy_filters_ = false;
  loadFilters(lock, settings);
  // This also applies when filters are stored but none could be read. The made-up filter is an
  // ordinary list entry from then on: it gets a new uuid at each load, and save writes it out
  // unless policy filters are in force.
  if (filters_.empty()) {
    // Without any stored filter every event text becomes an event.
    auto filter = std::make_shared<Filter>();
    filter->setMatch("*", false);
    filter->setMatchType(Filter::kInclude);
    filter->setCriticalities({1, 6, 6, 6, 3, 3});
    filter->setState(Vexlo::EntityState::Active);
    filter->setOrigin(std::string(Vexlo::layer_name::kLR));
    filter->setUuid(Vexlo::generateUuid());
    filters_.push_back(std::move(filter));
  }
}

void Configuration::loadWatchDirectives(const Vexlo::Settings::Lock& lock,
                                        Vexlo::Settings& settings) {
  if (!settings.hasSection(lock, kLogSection)) {
    return;
  }
  Vexlo::Settings::IndexedValues values;
  try {
    values = settings.getIndexedValues(lock, kLogSection, kLogPrefix);
  } catch (const Vexlo::SettingsException&) {
    return;  // the section holds only defaults
  }
  // Remembered for save. Were a list stored as 0 and 1 written back from 1, it would occupy 1 and
  // 2 while the old 0 stayed, and its first entry would appear twice.
  logs_from_zero_ = !values.empty() && values.front().first == kLogPrefix + "0";
  unloaded_logs_.clear();
  std::map<std::string, std::string> keys_by_uuid;
  for (const auto& [key, text] : values) {
    std::string error;
    auto directive = WatchDirective::fromText(text, error);
    // An entry whose uuid cannot be claimed is treated like a malformed one, because the edit
    // methods find entries by uuid and would reach only the first of two equal ones.
    if (directive && !Vexlo::claimUuid(keys_by_uuid, directive->getUuid(), key, error)) {
      directive.reset();
    }
    const std::string topic = "malformed:" + kLogSection + "/" + key;
    if (!directive) {
      // Skipped, and the watches after it still load; named once, not at every settings check.
      if (settings.namedOnce().first(topic, text + "\n" + error)) {
        VEXLO_LOG(logger(), warning) << "Invalid directive " << key << ": "
                                     << Vexlo::escapeControlCharacters(text)
                                     << " - directive skipped: " << error;
      }
      // Kept with its number and text, so that save passes over the number instead of overwriting
      // what the user wrote there.
      unloaded_logs_.add(static_cast<std::uint32_t>(std::stoul(key.substr(kLogPrefix.size()))),
                         key, text, error);
      continue;
    }
    // The key reads well again, so a later bad value under it is a new event worth a warning.
    settings.namedOnce().forget(topic);
    directive->setOrigin(settings.getSource(lock, kLogSection, key));
    directive->setReadOnly(settings.isReadOnly(lock, kLogSection, key));
    directives_.push_back(std::move(directive));
  }
  // Reading stops at the first missing number: with 1, 2 and 4 stored, the search for entries left
  // behind starts at 3. When nothing was read it starts at 1.
  unloaded_logs_.addAfterGap(lock, settings, kLogSection, kLogPrefix,
                             firstMissing(values, kLogPrefix));
}

void Configuration::loadFilters(const Vexlo::Settings::Lock& lock, Vexlo::Settings& settings) {
  if (!settings.hasSection(lock, kFilterSection)) {
    return;
  }
  Vexlo::Settings::IndexedValues values;
  try {
    values = settings.getIndexedValues(lock, kFilterSection, kFilterPrefix);
  } catch (const Vexlo::SettingsException&) {
    return;
  }
  // Same purpose as logs_from_zero_: save must number the filters from where they were stored.
  filters_from_zero_ = !values.empty() && values.front().first == kFilterPrefix + "0";
  // Read once before the loop and handed to the parser as text for each filter.
  const std::string syslog_default =
      std::to_string(settings.getInt(lock, std::string(Vexlo::section::kNetwork),
                                     std::string(Vexlo::network_key::kSyslogPriority)));
  unloaded_filters_.clear();
  std::map<std::string, std::string> keys_by_uuid;
  for (const auto& [key, text] : values) {
    std::string error;
    auto filter = Filter::fromText(text, syslog_default, error);
    // The map is separate from that of the watches, so uuids are compared among filters only.
    if (filter && !Vexlo::claimUuid(keys_by_uuid, filter->getUuid(), key, error)) {
      filter.reset();
    }
    const std::string topic = "malformed:" + kFilterSection + "/" + key;
    if (!filter) {
      // Skipped, and the filters after it still load; named once.
      if (settings.namedOnce().first(topic, text + "\n" + error)) {
        VEXLO_LOG(logger(), warning) << "Invalid filter " << key << ": "
                                     << Vexlo::escapeControlCharacters(text)
                                     << " - filter skipped: " << error;
      }
      unloaded_filters_.add(
          static_cast<std::uint32_t>(std::stoul(key.substr(kFilterPrefix.size()))), key, text,
          error);
      continue;
    }
    settings.namedOnce().forget(topic);
    filter->setOrigin(settings.getSource(lock, kFilterSection, key));
    filter->setReadOnly(settings.isReadOnly(lock, kFilterSection, key));
    filters_.push_back(std::move(filter));
  }
  unloaded_filters_.addAfterGap(lock, settings, kFilterSection, kFilterPrefix,
                                firstMissing(values, kFilterPrefix));
}

// New entries become Active before anything is written; entries in other states, such as switched
// off, are left alone. The change is made in memory even for filters that saveFilters then
// declines to write.
void Configuration::save(const Vexlo::Settings::Lock& lock, Vexlo::Settings& settings) {
  for (const auto& filter : filters_) {
    if (filter->getState() == Vexlo::EntityState::New) {
      filter->setState(Vexlo::EntityState::Active);
    }
  }
  for (const auto& directive : directives_) {
    if (directive->getState() == Vexlo::EntityState::New) {
      directive->setState(Vexlo::EntityState::Active);
    }
  }
  saveWatchDirectives(lock, settings);
  saveFilters(lock, settings);
}

void Configuration::saveWatchDirectives(const Vexlo::Settings::Lock& lock,
                                        Vexlo::Settings& settings) {
  // Watches of policy and local layers can stand in one list, as acceptLayerEntry takes both.
  // Passing true leaves read-only ones unwritten, so they are not copied into the local settings.
  saveList(lock, settings, kLogSection, kLogPrefix, directives_, logs_from_zero_ ? 0 : 1, true,
           unloaded_logs_, [](const WatchDirective& directive) { return directive.toString(); });
}

void Configuration::saveFilters(const Vexlo::Settings::Lock& lock, Vexlo::Settings& settings) {
  // The list then came from policy; writing it would leave a local copy that outlives the policy.
  if (policy_filters_) {
    return;
  }
  saveList(lock, settings, kFilterSection, kFilterPrefix, filters_, filters_from_zero_ ? 0 : 1,
           false, unloaded_filters_, [](const Filter& filter) { return filter.toString(); });
}

// Returns whether the entry is taken. The answer for filters depends on the order of calls: a
// policy filter shuts out the local filters offered after it, while a local one offered earlier
// has already been accepted. Watches of all layers are taken, and policy_logs_ only records that
// one was not local.
bool Configuration::acceptLayerEntry(const std::string& section, const std::string& /*key*/,
                                     const std::string& layer_name) {
  const bool local = layer_name == Vexlo::layer_name::kLR;
  if (section == kLogSection) {
    policy_logs_ = policy_logs_ || !local;
    return true;
  }
  if (section == kFilterSection) {
    if (!local) {
      policy_filters_ = true;
      return true;
    }
    // Once a policy filter was taken, local filters would only mix with it.
    return !policy_filters_;
  }
  return true;
}

void Configuration::upgradeSettings(std::int32_t version, Vexlo::SettingsLayer& layer) {
  // For any other version nothing is marked.
  if (version != kOldSchema && version != kCurrentSchema) {
    return;
  }
  const boost::regex& filter_expression =
      version == kOldSchema ? oldFilterExpression() : currentFilterExpression();
  // With the older schema both prefixes must match the older expression. With the current one,
  // only values under the objective prefix must match; those under the filter prefix are marked in
  // either case.
  for (const std::string& prefix : {kObjectivePrefix, kFilterPrefix}) {
    for (const auto& [key, text] : numberedValues(layer, kFilterSection, prefix)) {
      if (wholeMatch(text, filter_expression)) {
        layer.markKnown(kFilterSection, key);
      } else if (version == kCurrentSchema && prefix == kFilterPrefix) {
        // A malformed filter is merged too: the load names and skips it, and the filters
        // numbered after it are still read.
        layer.markKnown(kFilterSection, key);
      } else {
        VEXLO_LOG(settingsLogger(), trace)
            << "Ignoring Invalid " << kFilterPrefix
            << " line:" << Vexlo::escapeControlCharacters(text) << ":"
            << "does not have the filter form";
      }
    }
  }
  for (const auto& [key, text] : numberedValues(layer, kLogSection, kLogPrefix)) {
    if (version == kOldSchema) {
      // The older check lets nearly any single-line text pass; the conversion reads them all.
      if (wholeMatch(text, boost::regex(std::string(Vexlo::oldLogEntryPattern)))) {
        layer.markKnown(kLogSection, key);
      } else {
        VEXLO_LOG(settingsLogger(), trace)
            << "Ignoring Invalid " << key << ":" << Vexlo::escapeControlCharacters(text) << ":";
      }
      continue;
    }
    // A malformed watch is merged too: the load names and skips it, and the watches numbered
    // after it are still read.
    layer.markKnown(kLogSection, key);
  }
}

// Kinds 1 and 4 convert whatever the version, kind 2 only from the older schema, and other kinds
// just get the final move. The move must come last, because the conversion leaves its results
// under the objective prefix. The layer counts as current afterwards, whatever version came in.
std::int32_t Configuration::upgradeLayer(std::int32_t version, Vexlo::SettingsLayer& layer) {
  if (kind_ == 1 || kind_ == 4) {
    upgradeFilterSection(layer, kFilterSection);
  } else if (kind_ == 2 && version == kOldSchema) {
    upgradeFilterSection(layer, kObjectiveSection);
  }
  moveObjectiveFilters(layer);
  return kCurrentSchema;
}

void Configuration::upgradeFilterSection(Vexlo::SettingsLayer& layer, const std::string& section) {
  const auto objectives = numberedValues(layer, section, kObjectivePrefix);
  // The first entry decides for the whole list: if it has the current form, none is converted.
  if (!objectives.empty() && !wholeMatch(objectives.front().second, currentFilterExpression())) {
    // Renumber from 1, then convert each older filter in place. The older form found its text
    // anywhere in a line; the converted filter keeps the asterisks so that it still does.
    std::uint32_t number = 1;
    // All old keys go before any new one is written. With numbers 0 and 1 in one pass, the text of
    // 0 would be written to 1 and then deleted when 1 has its turn.
    for (const auto& [key, text] : objectives) {
      layer.removeKey(section, key);
    }
    for (const auto& [key, text] : objectives) {
      const std::string renumbered = kObjectivePrefix + std::to_string(number++);
      const auto converted = convertOldFilterText(text);
      // A text that cannot be converted is stored unchanged. Results go to the filter section even
      // when the source was the objective section, since moveObjectiveFilters reads from there.
      layer.setValue(kFilterSection, renumbered, converted ? *converted : text);
      layer.markKnown(kFilterSection, renumbered);
    }
  }
  // Older watches are told by their form: a current watch with a refused value is named and
  // skipped by the load, never read as an older line. A list that holds any watch of the current
  // form is a current one whatever its first entry (a text cut short, a hand edit): converting
  // it would drop every watch.
  const auto logs = numberedValues(layer, kLogSection, kLogPrefix);
  const auto current = [](const auto& entry) {
    return wholeMatch(entry.second, currentWatchExpression());
  };
  if (!logs.empty() && std::none_of(logs.begin(), logs.end(), current)) {
    VEXLO_LOG(logger(), warning) << "Directive "
                                 << Vexlo::escapeControlCharacters(logs.front().first)
                                 << " has the older watch form: the watches are converted";
    convertOldWatchDirectives(layer);
  }
}

// Gives objective entries of the current form filter numbers from 1 without gaps. If the second of
// three does not match, the first and third become filters 1 and 2 and the second stays under its
// objective key. Gaps would matter, as loading stops at the first missing number.
void Configuration::moveObjectiveFilters(Vexlo::SettingsLayer& layer) {
  std::uint32_t number = 1;
  for (const auto& [key, text] : numberedValues(layer, kFilterSection, kObjectivePrefix)) {
    if (!wholeMatch(text, currentFilterExpression())) {
      continue;
    }
    const std::string target = kFilterPrefix + std::to_string(number++);
    layer.removeKey(kFilterSection, key);
    layer.setValue(kFilterSection, target, text);
    layer.markKnown(kFilterSection, target);
  }
}

void Configuration::convertOldWatchDirectives(Vexlo::SettingsLayer& layer) {
  const std::string separators = layer
                                     .getOptionalString(std::string(Vexlo::section::kConfig),
                                                        std::string(Vexlo::kOldEntrySeparatorKey))
                                     .value_or(std::string(Vexlo::kOldEntryDefaultSeparator));
  // All old lines are collected before any converted one is written; otherwise a converted watch
  // could be read again as an older line.
  std::vector<std::pair<std::string, std::string>> old_entries;
  for (std::uint32_t n = 0;; ++n) {
    const std::string key = kLogPrefix + std::to_string(n);
    const auto line = layer.getOptionalString(kLogSection, key);
    if (!line) {
      // Older lists may start at 0 or at 1, so only a missing 0 is passed over; the next missing
      // number ends the list.
      if (n == 0) {
        continue;
      }
      break;
    }
    const std::string multi_key = "LogMulti" + std::to_string(n);
    old_entries.emplace_back(*line, layer.getOptionalString(kLogSection, multi_key).value_or(""));
    layer.removeKey(kLogSection, key);
    layer.removeKey(kLogSection, multi_key);
  }
  std::uint32_t number = 1;
  for (const auto& [line, multi] : old_entries) {
    std::vector<std::string> fields(1);
    for (const char c : line) {
      // Each character of `separators` splits by itself, and two in a row give an empty field.
      if (separators.find(c) != std::string::npos) {
        fields.emplace_back();
      } else {
        fields.back().push_back(c);
      }
    }
    WatchDirective directive;
    // A line without any separator is taken as a bare path. One that fails validation is dropped
    // with a warning, its key having been removed above.
    if (fields.size() == 1) {
      Vexlo::PathValidator validator(fields[0], 3, false, true);
      try {
        validator.validate();
      } catch (const std::exception& error) {
        VEXLO_LOG(settingsLogger(), warning)
            << "Ignoring Log line:" << fields[0] << ":" << error.what();
        continue;
      }
      directive = WatchDirective(fields[0]);
    } else {
      // Missing trailing fields become empty strings, so the indexes up to 4 are valid; fields
      // beyond the fifth are not used.
      fields.resize(std::max<std::size_t>(fields.size(), 5));
      // Base 0 also accepts hexadecimal and octal text. Any nonzero number gives 1; an empty or
      // non-numeric field gives 0.
      const std::uint32_t features = std::strtol(fields[3].c_str(), nullptr, 0) != 0 ? 1u : 0u;
      char* end = nullptr;
      const long mode_value = std::strtol(fields[4].c_str(), &end, 10);
      // The whole field must be a number: "2" gives mode 2 and so watch type 0, while "2x" counts
      // as mode 0 and gives watch type 1. Mode 1 gives watch type 2.
      const long mode = (fields[4].empty() || *end != '\0') ? 0 : mode_value;
      const std::int32_t watch_type = mode == 1 ? 2 : mode == 2 ? 0 : 1;
      WatchDirective::Pair line_pair{0, "1"};
      if (!multi.empty()) {
        char* multi_end = nullptr;
        std::strtol(multi.c_str(), &multi_end, 10);
        // A multi value that is a number throughout, such as "5", gives the pair 1 and "5"; any
        // other text gives 2 and that text. Without a value the pair stays 0 and "1".
        line_pair = {*multi_end == '\0' ? 1 : 2, multi};
      }
      directive.set(features, WatchDirective::logTypeFromName(fields[0]), {watch_type, "1"},
                    line_pair, fields[1], fields[2]);
      directive.setState(Vexlo::EntityState::Active);
    }
    // The number advances only for lines that were converted, so a dropped line leaves no gap at
    // which loading would stop.
    const std::string key = kLogPrefix + std::to_string(number++);
    layer.setValue(kLogSection, key, directive.toString());
    layer.markKnown(kLogSection, key);
  }
}

void Configuration::addFilter(std::shared_ptr<Filter> filter) { addByUuid(filters_, filter); }

void Configuration::addWatchDirective(std::shared_ptr<WatchDirective> directive) {
  addByUuid(directives_, directive);
}

std::size_t Configuration::removeFilter(const std::string& uuid) {
  return removeByUuid(filters_, uuid);
}

std::size_t Configuration::removeWatchDirective(const std::string& uuid) {
  return removeByUuid(directives_, uuid);
}

// Swaps the entry with its predecessor; the first entry and an unknown uuid change nothing. The
// order matters beyond memory, since save numbers the filters by their position.
void Configuration::moveFilterUp(const std::string& uuid) {
  const auto found = std::find_if(filters_.begin(), filters_.end(),
                                  [&](const auto& filter) { return filter->getUuid() == uuid; });
  if (found != filters_.end() && found != filters_.begin()) {
    std::iter_swap(found, found - 1);
  }
}

void Configuration::moveFilterDown(const std::string& uuid) {
  const auto found = std::find_if(filters_.begin(), filters_.end(),
                                  [&](const auto& filter) { return filter->getUuid() == uuid; });
  // The end test must come first: found + 1 is undefined when the uuid was not found.
  if (found != filters_.end() && found + 1 != filters_.end()) {
    std::iter_swap(found, found + 1);
  }
}

// An editing page changes this copy and hands it to addFilter, which recognizes it by the uuid it
// shares with the listed entry.
std::shared_ptr<Filter> Configuration::getFilterCopy(const std::string& uuid) const {
  return copyByUuid(filters_, uuid);
}

std::shared_ptr<WatchDirective> Configuration::getWatchDirectiveCopy(
    const std::string& uuid) const {
  return copyByUuid(directives_, uuid);
}

}  // namespace LogAudit
