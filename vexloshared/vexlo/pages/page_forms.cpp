// vexlo/pages/page_forms.cpp
#include "vexlo/pages/page_forms.h"

#include <any>
#include <string>
#include <utility>

#include "vexlo/pages/agent_web_site.h"
#include "vexlo/settings/agent_settings.h"
#include "vexlo/web/field.h"
#include "vexlo/web/session.h"

namespace Vexlo {

// Carries a settings form and the values it showed from one request of a session to the next, and
// helps pages check and fill such forms. The session holds the form under "Form" and its snapshot
// under "FormShown", each with the form's name, so that a page gets back only its own. The
// snapshot from shownValues is later compared with a fresh one in refuseChangedElsewhere, which
// throws on a difference. The two AgentWebSite methods turn a SettingsException into an empty
// badge or a plain false.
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
  // The pointer form of any_cast gives null for an empty or differently typed value instead of
  // throwing. It points into `stored`, so the form is returned as a copy.
  const Form* form = std::any_cast<Form>(&stored);
  // Another page's form holds none of this page's fields.
  if (form != nullptr && form->name() == form_name) {
    return *form;
  }
  throw SessionFormMissing{};
}

namespace {
constexpr char kShownValues[] = "FormShown";
}  // namespace

ShownValues shownValues(const Form& built) {
  ShownValues shown{built.name(), {}};
  for (const FieldPtr& field : built.fields) {
    // A box shows whether it is checked, which its value text never says.
    const bool box = dynamic_cast<const CheckBox*>(field.get()) != nullptr;
    shown.values[field->name()] = box ? std::to_string(field->getIntValue()) : field->getValue();
  }
  return shown;
}

void keepShownValues(Session& session, ShownValues shown) {
  session.setValue(kShownValues, std::move(shown));
}

std::optional<ShownValues> sessionShownValues(const Session& session,
                                              const std::string& form_name) {
  const std::any stored = session.value(kShownValues);
  const ShownValues* shown = std::any_cast<ShownValues>(&stored);
  if (shown != nullptr && shown->form_name == form_name) {
    return *shown;
  }
  return std::nullopt;
}

void refuseChangedElsewhere(const ShownValues& shown, const ShownValues& now) {
  // A value added since (a new destination's row) counts as much as one changed or removed.
  std::map<std::string, std::string> every_name = shown.values;
  // insert leaves names already present alone, so this is the union of the names; its values are
  // never read. The map is sorted, so with several differences the alphabetically first name is
  // reported.
  every_name.insert(now.values.begin(), now.values.end());
  for (const auto& [name, unused] : every_name) {
    const auto before = shown.values.find(name);
    const auto after = now.values.find(name);
    if (before == shown.values.end() || after == now.values.end() ||
        before->second != after->second) {
      throw ValidationException(name + ": " + kChangedElsewhere);
    }
  }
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
