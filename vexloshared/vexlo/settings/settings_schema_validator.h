// vexlo/settings/settings_schema_validator.h
//
// SettingsSchemaValidator is the base of the settings schemas. A schema fills the store's defaults,
// ignored sections and export lists while the store is constructed, and checks each layer the
// store loads or imports (validateLayer, from the store's validateSchema).
//
// Thread: the filling operations hold the validator's own mutex, not the store's; they run while
// the store is constructed, before it is shared.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>
#include <boost/thread/mutex.hpp>

#include "vexlo/settings/settings.h"

namespace Vexlo {

class SettingsSchemaValidator {
public:
  // The references are members of the store the schema serves and outlive the validator.
  SettingsSchemaValidator(boost::property_tree::ptree& values,
                          boost::property_tree::ptree& defaults,
                          std::set<std::string>& ignoredSections,
                          std::vector<std::string>& exportExcludedSections,
                          std::vector<SettingsKey>& exportExcludedKeys);
  virtual ~SettingsSchemaValidator();
  SettingsSchemaValidator(const SettingsSchemaValidator&) = delete;
  SettingsSchemaValidator& operator=(const SettingsSchemaValidator&) = delete;

  // Checks the values of one loaded layer and marks those it knows. Base: every value is known.
  virtual void validateLayer(std::int32_t version, SettingsLayer& layer);

  void setDefaultInt(const std::string& section, const std::string& key, std::uint32_t value);
  void setDefaultString(const std::string& section, const std::string& key,
                        const std::string& value);
  // Sections that equals() leaves out of the comparison.
  void addIgnoredSections(const std::vector<std::string>& sections);
  // A section the configuration document leaves out; nothing for an empty or known name.
  void addExportExcludedSection(const std::string& section);
  // A "Config" value the configuration document leaves out; nothing for an empty or known key.
  void addExportExcludedConfigKey(const std::string& key);
  // A value of any section the configuration document leaves out; an import keeps the stored one.
  void addExportExcludedKey(const std::string& section, const std::string& key);

protected:
  boost::mutex mutex_;
  boost::property_tree::ptree& values_;
  boost::property_tree::ptree& defaults_;
  std::set<std::string>& ignored_sections_;
  std::vector<std::string>& export_excluded_sections_;
  std::vector<SettingsKey>& export_excluded_keys_;
};

}  // namespace Vexlo
