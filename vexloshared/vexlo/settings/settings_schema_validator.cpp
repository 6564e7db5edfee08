/*
 * Fills a settings store's defaults, ignored sections and export lists through references, so each
 * call changes the store's own members at once. Filling comes first; each loaded layer then goes
 * through the virtual layer check, which takes no lock. Repeated filling does no harm: a default
 * keeps the later value, and the lists keep one entry per name.
 */
#include "vexlo/settings/settings_schema_validator.h"

#include <algorithm>

#include <boost/thread/lock_guard.hpp>

#include "vexlo/vocabulary/settings_names.h"

namespace Vexlo {

using boost::property_tree::ptree;

SettingsSchemaValidator::SettingsSchemaValidator(ptree& values, ptree& defaults,
                                                 std::set<std::string>& ignoredSections,
                                                 std::vector<std::string>& exportExcludedSections,
                                                 std::vector<SettingsKey>& exportExcludedKeys)
    : values_(values),
      defaults_(defaults),
      ignored_sections_(ignoredSections),
      export_excluded_sections_(exportExcludedSections),
      export_excluded_keys_(exportExcludedKeys) {}

SettingsSchemaValidator::~SettingsSchemaValidator() = default;

void SettingsSchemaValidator::validateLayer(std::int32_t, SettingsLayer& layer) {
  // The merge takes known keys alone, so without this mark the layer's values would be dropped. An
  // override replaces this step and has to mark each key it accepts.
  layer.markAllKnown();
}

void SettingsSchemaValidator::setDefaultInt(const std::string& section, const std::string& key,
                                            std::uint32_t value) {
  // The called method takes the lock; boost::mutex is not recursive, so locking here too would
  // deadlock.
  setDefaultString(section, key, std::to_string(value));
}

void SettingsSchemaValidator::setDefaultString(const std::string& section, const std::string& key,
                                               const std::string& value) {
  boost::lock_guard<boost::mutex> guard(mutex_);
  // put creates missing nodes and overwrites an existing value. The dot separates levels, so a dot
  // inside a name would open a further level.
  defaults_.put(ptree::path_type(Settings::makePath(section, key), '.'), value);
}

void SettingsSchemaValidator::addIgnoredSections(const std::vector<std::string>& sections) {
  boost::lock_guard<boost::mutex> guard(mutex_);
  ignored_sections_.insert(sections.begin(), sections.end());
}

void SettingsSchemaValidator::addExportExcludedSection(const std::string& section) {
  boost::lock_guard<boost::mutex> guard(mutex_);
  // The linear search keeps the names in the order they were added, which a set would not.
  if (!section.empty() &&
      std::find(export_excluded_sections_.begin(), export_excluded_sections_.end(), section) ==
          export_excluded_sections_.end()) {
    export_excluded_sections_.push_back(section);
  }
}

void SettingsSchemaValidator::addExportExcludedConfigKey(const std::string& key) {
  addExportExcludedKey(std::string(section::kConfig), key);
}

void SettingsSchemaValidator::addExportExcludedKey(const std::string& section_name,
                                                   const std::string& key) {
  boost::lock_guard<boost::mutex> guard(mutex_);
  SettingsKey record{section_name, key};
  if (!section_name.empty() && !key.empty() &&
      std::find(export_excluded_keys_.begin(), export_excluded_keys_.end(), record) ==
          export_excluded_keys_.end()) {
    export_excluded_keys_.push_back(std::move(record));
  }
}

}  // namespace Vexlo
