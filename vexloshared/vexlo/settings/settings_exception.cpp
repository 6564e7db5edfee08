/*
 * Builds the errors that settings lookups and changes raise. The subclasses pass section, key and
 * message to the base constructor, which joins them for what() and also keeps the three parts
 * separately, so a handler need not parse the text.
 */
#include "vexlo/settings/settings_exception.h"

namespace Vexlo {

SettingsException::SettingsException(const std::string& section, const std::string& key,
                                     const std::string& message)
    : std::runtime_error(section + "," + key + ":" + message),
      section_(section),
      key_(key),
      message_(message) {}

// Defining the virtual destructor here lets common ABIs emit the class's vtable in this one object
// file.
SettingsException::~SettingsException() = default;

// The empty key leaves its comma in place: section "Network" gives "Network,:Section does not
// exist".
SettingsSectionNotFoundException::SettingsSectionNotFoundException(const std::string& section)
    : SettingsException(section, "", "Section does not exist") {}

SettingsKeyNotFoundException::SettingsKeyNotFoundException(const std::string& section,
                                                           const std::string& key,
                                                           const std::string& message)
    : SettingsException(section, key, message) {}

SettingsBadDataException::SettingsBadDataException(const std::string& section,
                                                   const std::string& key,
                                                   const std::string& message)
    : SettingsException(section, key, message) {}

SettingsPermissionDeniedException::SettingsPermissionDeniedException(const std::string& section,
                                                                     const std::string& key)
    : SettingsException(section, key, "Insufficient permissions to read/write to this key") {}

}  // namespace Vexlo
