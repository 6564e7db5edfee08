// fim/directive_forms.h
//
// The forms of one file or registry scan directive in the web console ("/setfim", "/setrim"):
// building the form from a directive, and taking a checked post back into a directive. The page
// handlers keep the form in the caller's session and decide what a refusal shows.
//
// A post is always read into a fresh copy of the directive the session edits, and only that copy
// is handed back to be stored: a refused post leaves the directive in the session (and any
// directive already in the configuration) as it was.
//
// Thread: the caller's; the page holds the module configuration's lock. Nothing here keeps state.
#pragma once

#include <memory>
#include <string>

#include "fim/scan_directive.h"

namespace Vexlo {
class Form;  // vexlo/web/form.h
}  // namespace Vexlo

namespace FIM {

// The form of `directive` (named "FIM", posted to "/setfim"; "RIM" and "/setrim"), with the
// "About Policies" block `policy_description` below it.
Vexlo::Form buildFileDirectiveForm(const FileScanDirective& directive,
                                   const std::string& policy_description);
Vexlo::Form buildRegistryDirectiveForm(const RegistryScanDirective& directive,
                                       const std::string& policy_description);

// Reads a validated form into a copy of `directive` and returns the copy, ready to be stored.
// Null, with the message the form page shows in `error`, when the post cannot be taken: the
// directive is missing, the schedule (or the root key) is none of the offered options, the custom
// schedule is not valid, or a required text is empty.
std::shared_ptr<FileScanDirective> readFileDirectiveForm(
    const Vexlo::Form& form, const std::shared_ptr<const FileScanDirective>& directive,
    std::string& error);
std::shared_ptr<RegistryScanDirective> readRegistryDirectiveForm(
    const Vexlo::Form& form, const std::shared_ptr<const RegistryScanDirective>& directive,
    std::string& error);

// A post that chose "Custom" leaves the custom schedule input enabled, so a form shown again after
// a refusal can be edited at once.
void enableCustomSchedule(Vexlo::Form& form);

// The script of both form pages: the native level's selector wears its option's colour, and the
// custom schedule input shows (enabled) only while "Custom" is chosen.
std::string directiveFormScript();

}  // namespace FIM
