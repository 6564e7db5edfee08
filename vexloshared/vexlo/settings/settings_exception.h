// vexlo/settings/settings_exception.h
//
// The settings store's exception family. Each carries the section and the key it concerns and a
// message; what() reads "<section>,<key>:<message>". The texts are copies, so an exception may
// cross threads. None ever carries a value text: values may be secrets.
#pragma once

#include <stdexcept>
#include <string>

namespace Vexlo {

// A lookup or conversion failed for a reason the subclasses do not cover.
class SettingsException : public std::runtime_error {
public:
  SettingsException(const std::string& section, const std::string& key, const std::string& message);
  ~SettingsException() override;

  const std::string& section() const { return section_; }
  const std::string& key() const { return key_; }
  const std::string& message() const { return message_; }

private:
  std::string section_;
  std::string key_;
  std::string message_;
};

// "Section does not exist"; the key is empty.
class SettingsSectionNotFoundException : public SettingsException {
public:
  explicit SettingsSectionNotFoundException(const std::string& section);
};

class SettingsKeyNotFoundException : public SettingsException {
public:
  SettingsKeyNotFoundException(const std::string& section, const std::string& key,
                               const std::string& message = "Key not found");
};

// A value that cannot be converted to the type asked for.
class SettingsBadDataException : public SettingsException {
public:
  SettingsBadDataException(const std::string& section, const std::string& key,
                           const std::string& message);
};

// A change the store refuses: a value of a read-only layer, no writable layer, or an empty
// section or key.
class SettingsPermissionDeniedException : public SettingsException {
public:
  SettingsPermissionDeniedException(const std::string& section, const std::string& key);
};

}  // namespace Vexlo
