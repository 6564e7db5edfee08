// vexlo/pages/page_forms.h
//
// What the settings pages of the console share around their forms: the form a page left in the
// caller's session and what that page showed as stored, the texts every settings page shows, the
// check that a posted choice is one the page offered, and placeholders filled into a page text
// before the form renders it.
//
// Internal to the pages library and the agent's own site.
#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vexlo/web/form.h"

namespace Vexlo {

class Session;  // vexlo/web/session.h

inline constexpr char kSessionInvalid[] = "Your session has become invalid, please try again";
inline constexpr char kSettingsUpdated[] = "Configuration Settings updated successfully";
inline constexpr char kRestartRequired[] =
    " Configuration Settings updated successfully : agent restart required to apply changes";
inline constexpr char kChangedElsewhere[] = "changed elsewhere, reload the page";

// The session holds no form of this page (no form at all, or another page's).
class SessionFormMissing {};

// A copy of the form named `form_name` that the session holds under "Form"; throws
// SessionFormMissing when it holds none, or another page's.
Form sessionForm(const Session& session, const std::string& form_name);

// What a page that stores its whole form showed as stored when the form was built: each field's
// value by name, and values the page keeps without showing them (a stored key that a field left
// empty keeps) under names of their own.
struct ShownValues {
  std::string form_name;
  std::map<std::string, std::string> values;
};

// The value of every field of `built`.
ShownValues shownValues(const Form& built);

// Keeps `shown` in `session` beside the page's form. Only a page built from the settings is kept,
// never a post: a refused post shows the posted form again, and the next post is still checked
// against what the page showed when it was built.
void keepShownValues(Session& session, ShownValues shown);

// What the session's page of `form_name` showed when built; empty when it kept none.
std::optional<ShownValues> sessionShownValues(const Session& session, const std::string& form_name);

// Throws ValidationException "<name>: changed elsewhere, reload the page" for the first value
// that `now` (the page built again from the settings as they are now) holds otherwise than
// `shown`: another session or writer changed what the page showed, and storing the whole posted
// form would undo that change unseen. Refuses nothing when nothing changed.
void refuseChangedElsewhere(const ShownValues& shown, const ShownValues& now);

// Refuses a posted value that is none of `options` (values): a crafted post must not store what
// no page offers.
void checkChoice(const Field& field,
                 const std::vector<std::pair<std::string, std::string>>& options);

// `text` with every "@@@name@@@" of the list replaced by its value (taken as it is).
std::string fillPlaceholders(std::string text,
                             std::initializer_list<std::pair<const char*, std::string>> values);

}  // namespace Vexlo
