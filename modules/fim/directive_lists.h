// fim/directive_lists.h
//
// The lists of file and registry scan directives in the web console ("/fim", "/rim"): one row per
// directive with its Modify and Delete buttons, the layer it came from, its schedule, alert
// level, selection, last and next scan and whether its start can be seen, then the Add button and
// the hidden count. The page handlers keep the form in the caller's session and act on its
// buttons.
//
// Every text taken from a directive is escaped; buttons of a directive from a layer that cannot be
// written are disabled (the page refuses their actions as well).
//
// Thread: the caller's; the page holds the module configuration's lock and, while the list is
// built, the module's lock, so `status` may ask the module's driver.
#pragma once

#include <boost/date_time/posix_time/ptime.hpp>
#include <string>
#include <vector>

#include "fim/configuration.h"
#include "fim/directive_status.h"

namespace Vexlo {
class Form;  // vexlo/web/form.h
}  // namespace Vexlo

namespace FIM {

struct DirectiveListContext {
  // The module's driver's scan status; null while the module is not loaded.
  const ScanStatusSource* status = nullptr;
  // The time a running scan's age is measured to.
  boost::posix_time::ptime utc_now;
  // The "About Policies" block below the list.
  std::string policy_description;
  // The stored directives the load did not take: listed with why, and a Delete control.
  std::vector<Vexlo::UnloadedEntry> unloaded;
};

// The list form (named "FIM" and posted to "/fim"; "RIM" and "/rim") of the directives of the
// list's kind; directives of the other kind leave their selection cells empty. Throws
// std::runtime_error when a time cannot be shown in local time.
Vexlo::Form buildFileDirectiveList(const Configuration::DirectiveList& directives,
                                   const DirectiveListContext& context);
Vexlo::Form buildRegistryDirectiveList(const Configuration::DirectiveList& directives,
                                       const DirectiveListContext& context);

}  // namespace FIM
