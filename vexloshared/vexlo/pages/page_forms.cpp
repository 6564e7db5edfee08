// vexlo/pages/page_forms.cpp
#include "vexlo/pages/page_forms.h"

#include <any>

#include "vexlo/pages/agent_web_site.h"
#include "vexlo/settings/agent_settings.h"
#include "vexlo/web/session.h"

namespace Vexlo {

std::string AgentWebSite::originBadge(std::string_view section_name, std::string_view key) {
  try {
    return moduleStatusBadge(
        settings_->getSourceLocked(std::string(section_name), std::string(key)), false);
  } catch (const SettingsException&) {
    return {};
  }
}

bool AgentWebSite::isPolicyValue(std::string_view section_name, std::string_view key) {
  try {
    return settings_->isReadOnlyLocked(std::string(section_name), std::string(key));
  } catch (const SettingsException&) {
    return false;
  }
}

Form sessionForm(const Session& session, const std::string& form_name) {
  const std::any stored = session.value("Form");
  const Form* form = std::any_cast<Form>(&stored);
  // Another page's form holds none of this page's fields.
  if (form != nullptr && form->name() == form_name) {
    return *form;
  }
  throw SessionFormMissing{};
}

void checkChoice(const Field& field,
                 const std::vector<std::pair<std::string, std::string>>& options) {
  const std::string value = field.getValue();
  for (const auto& [option, label] : options) {
    if (option == value) {
      return;
    }
  }
  throw ValidationException(field.name() + ": not one of the offered choices");
}

std::string fillPlaceholders(std::string text,
                             std::initializer_list<std::pair<const char*, std::string>> values) {
  for (const auto& [name, value] : values) {
    const std::string marker = std::string("@@@") + name + "@@@";
    for (auto at = text.find(marker); at != std::string::npos;
         at = text.find(marker, at + value.size())) {
      text.replace(at, marker.size(), value);
    }
  }
  return text;
}

}  // namespace Vexlo
