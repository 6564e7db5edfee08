// fim/directive_forms.h
//
// The forms of one file or registry scan directive in the web console ("/setfim", "/setrim"):
// building the form from a directive, and taking a checked post back into a directive. The page
// handlers keep the form in the caller's session and decide what a refusal shows.
//
// Thread: the caller's; the page holds the module configuration's lock. Nothing here keeps state.
#pragma once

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

// Reads a validated form into `directive`. False, with the message the form page shows in
// `error`, when the post cannot be taken: the schedule (or the root key) is none of the offered
// options, the custom schedule is not valid, or a required text is empty. The directive may then
// be changed in part: the page reads each post into a fresh copy and stores only a copy that was
// taken whole.
bool readFileDirectiveForm(const Vexlo::Form& form, FileScanDirective& directive,
                           std::string& error);
bool readRegistryDirectiveForm(const Vexlo::Form& form, RegistryScanDirective& directive,
                               std::string& error);

// A post that chose "Custom" leaves the custom schedule input enabled, so a form shown again after
// a refusal can be edited at once.
void enableCustomSchedule(Vexlo::Form& form);

// The script of both form pages: the native level's selector wears its option's colour, and the
// custom schedule input shows (enabled) only while "Custom" is chosen.
std::string directiveFormScript();

}  // namespace FIM
