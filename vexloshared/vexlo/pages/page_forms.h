// vexlo/pages/page_forms.h
//
// What the settings pages of the console share around their forms: the form a page left in the
// caller's session, the texts every settings page shows, the check that a posted choice is one the
// page offered, and placeholders filled into a page text before the form renders it.
//
// Internal to the pages library.
#pragma once

#include <initializer_list>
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

// The session holds no form of this page (no form at all, or another page's).
class SessionFormMissing {};

// A copy of the form named `form_name` that the session holds under "Form"; throws
// SessionFormMissing when it holds none, or another page's.
Form sessionForm(const Session& session, const std::string& form_name);

// Refuses a posted value that is none of `options` (values): a crafted post must not store what
// no page offers.
void checkChoice(const Field& field,
                 const std::vector<std::pair<std::string, std::string>>& options);

// `text` with every "@@@name@@@" of the list replaced by its value (taken as it is).
std::string fillPlaceholders(std::string text,
                             std::initializer_list<std::pair<const char*, std::string>> values);

}  // namespace Vexlo
