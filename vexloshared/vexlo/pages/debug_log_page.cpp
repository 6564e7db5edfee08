// vexlo/pages/debug_log_page.cpp
//
// "/vexlolog": a timed capture of every log record into a file of its own, and the agent's
// recent critical errors and log messages. The capture is the service's; the page chooses the
// directory and the duration, starts and stops it and shows its state.
#include <algorithm>
#include <any>
#include <cctype>
#include <ctime>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "vexlo/foundation/common.h"
#include "vexlo/pages/agent_service_view.h"
#include "vexlo/pages/agent_web_site.h"
#include "vexlo/pages/page_forms.h"
#include "vexlo/settings/agent_settings.h"
#include "vexlo/settings/path_validators.h"
#include "vexlo/settings/validators.h"
#include "vexlo/vocabulary/settings_names.h"
#include "vexlo/web/choice_fields.h"
#include "vexlo/web/field.h"
#include "vexlo/web/form.h"
#include "vexlo/web/notification_area.h"
#include "vexlo/web/reply.h"
#include "vexlo/web/request.h"
#include "vexlo/web/session.h"
#include "vexlo/web/template.h"

namespace Vexlo {
namespace {

// Builds the log page and acts on its posts. debugLogAction asks debugLogPage for a fresh form on
// each request; a view stores that form in the session under "Form" and renders it, and the next
// post is read into the stored form, so a page has to be shown before it can be posted. One button
// both starts and stops: the handler asks the service whether a capture is running and does the
// opposite. The last directory and duration pass between requests in debug_log_path_ and
// debug_log_duration_, under debug_settings_mutex_.
constexpr char kDebugLogBody[] =
    "<h1 class=\"main-header\">Vexlo Log</h1>\n"
    "<table class=\"center flex-width\">\n"
    "<tr><td>Debug log file path without filename :<br><span class=\"supporting\">Auto added "
    "filename will be like VexloDebug_DD-MM-YEAR_HH_MM_SS.log</span></td>"
    "<td>@@@debug_output_path@@@</td></tr>\n"
    "<tr><td>Duration of debug log :</td><td>@@@debug_output_duration@@@</td></tr>\n"
    "</table>\n"
    "<p>@@@ui_start_log@@@</p>\n"
    "<h3>Critical Errors</h3>\n"
    "<p>Error messages are cleared every 10 minutes</p>\n"
    "<div class=\"debug-log-errors\">@@@ERRORS@@@</div>\n"
    "<h3>Log Messages</h3>\n"
    "<p>Log messages are cleared as per the agent heartbeat frequency set on the "
    "<a href=\"/agentlog\">Heartbeat &amp; Agent Log</a> page, and can be cleared any time when "
    "the heartbeat is disabled.</p>\n"
    "<div class=\"debug-log-messages\">@@@LOGS@@@</div>\n";


std::string runningNotice(std::int64_t seconds) {
  return "Debug log is running and will finish in " + AgentWebSite::remainingTimeText(seconds);
}

// "VexloDebug_03-04-2025_09_05_07.log" in `directory`, from the local time `now`.
std::string debugLogFileName(const std::string& directory, std::time_t now) {
  std::tm local{};
  // localtime_r fills the caller's own struct; localtime would hand out a buffer shared between
  // threads.
  localtime_r(&now, &local);
  // The stamp takes 19 characters and a NUL with a four-digit year, so 32 leaves room.
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%d-%m-%Y_%H_%M_%S", &local);
  return directory + "/VexloDebug_" + stamp + ".log";
}

}  // namespace

// Matches the level without regard to case: "info" gives a blue INFO. A known level needs no
// escaping because it equals one of the fixed words; an unknown one may hold anything, so it is
// escaped and keeps its own case.
std::string AgentWebSite::debugLogLevelHtml(const std::string& level) {
  std::string upper = level;
  // The parameter is an unsigned char because std::toupper is undefined for negative values, which
  // a plain char above 127 may be.
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  const char* colour = "black";
  if (upper == "WARNING") {
    colour = "orange";
  } else if (upper == "INFO") {
    colour = "blue";
  } else if (upper == "DEBUG") {
    colour = "brown";
  } else if (upper == "TRACE") {
    // The colour is that of an unknown level, but the branch keeps TRACE out of the else, so
    // "trace" is still shown in capitals.
    colour = "black";
  } else {
    return "<font color=\"black\">" + htmlEscapeWithApostrophe(level) + "</font>";
  }
  return std::string("<font color=\"") + colour + "\">" + upper + "</font>";
}

// Built for posts as well as views: a post compares its name with the stored form's, and shows it
// again if the values are refused.
Form AgentWebSite::debugLogPage() {
  std::vector<DebugLogMessage> messages;
  std::vector<DebugLogMessage> errors;
  // Both lists have the same type, so swapping the arguments would compile and put the messages
  // under the wrong headings.
  service_->debugLogState(messages, errors);
  std::int64_t remaining = 0;
  const bool running = service_->debugLogRemaining(remaining);

  Form form("Vexlo Log", "/vexlolog");
  auto path = std::make_shared<TextField>("debug_output_path", 0, 1023);
  path->validators.push_back(
      std::make_shared<PathValidator>("", PathValidator::kDirectory, true, true));
  auto duration = std::make_shared<ComboBox>("debug_output_duration");
  duration->options = {{"1", "1 minute"}, {"5", "5 minutes"}, {"10", "10 minutes"},
                       {"15", "15 minutes"}};
  duration->validators.push_back(std::make_shared<NumberValidator<>>(1, 15));
  auto button = std::make_shared<Button>(Button::kSubmit, "ui_start_log");
  {
    // debugLogAction writes the directory and the duration under this mutex, so the pair read here
    // comes from one post.
    std::lock_guard lock(debug_settings_mutex_);
    path->setValue(debug_log_path_);
    // The directory comes back in each case, but the duration only while a capture runs; otherwise
    // the choice returns to 5 minutes.
    duration->setValue(running ? std::to_string(debug_log_duration_) : std::string("5"));
  }
  button->setValue(running ? "Stop Debug Log" : "Start Debug Log");
  // A post made during a capture only stops it and uses neither value, so both inputs are disabled
  // until then.
  path->setDisabled(running ? 1 : 0);
  duration->setDisabled(running ? 1 : 0);
  form.fields = {path, duration, button};

  // Log texts carry outside text (host names, paths, manager replies): shown as text; only the
  // level's colour is markup.
  Template body(kDebugLogBody);
  std::string error_list = "Total Messages " + std::to_string(errors.size()) + "<br>";
  for (const DebugLogMessage& entry : errors) {
    error_list += "<font color=\"red\">" + htmlEscapeWithApostrophe(entry.level) + "</font> : " +
                  htmlEscapeWithApostrophe(entry.time_text) + " : " +
                  htmlEscapeWithApostrophe(entry.message) + "<br>";
  }
  std::string message_list = "Total Messages " + std::to_string(messages.size()) + "<br>";
  for (const DebugLogMessage& entry : messages) {
    message_list += debugLogLevelHtml(entry.level) + " : " +
                    htmlEscapeWithApostrophe(entry.time_text) + " : " +
                    htmlEscapeWithApostrophe(entry.message) + "<br>";
  }
  body.set("ERRORS", error_list, Template::kOneRendering);
  body.set("LOGS", message_list, Template::kOneRendering);
  form.setTemplate(body);
  return form;
}

void AgentWebSite::debugLogAction(const http::server::request& req, http::server::reply& rep,
                                  Session& session) {
  updateServiceStatus();
  Form form = debugLogPage();
  // The running notice states the time left when it was added, so an earlier one is removed before
  // a current one is added.
  notifications().removeLevel(NotificationArea::kWarning);
  notifications().removeLevel(NotificationArea::kError);
  if (req.method == http::server::kMethodPost) {
    const std::any kept = session.value("Form");
    // The pointer form of any_cast gives null for an empty or differently typed value instead of
    // throwing. The result points into kept, which therefore has to outlive it.
    const Form* previous = std::any_cast<Form>(&kept);
    // Every page keeps its form under one name: a form of another page is no form of this one.
    if (previous == nullptr || previous->name() != form.name()) {
      notifications().replace(kSessionInvalid, NotificationArea::kWarning);
    } else {
      Form stored = *previous;
      try {
        stored.readPostedValues(req);
        // Reading and validating come before the service is touched, so refused values neither
        // stop a running capture nor change the kept choice.
        stored.validate();
        std::int64_t remaining = 0;
        // The service's present state decides, not the button's label: if the capture has ended
        // since the page was shown, the post is a start.
        if (service_->debugLogRemaining(remaining)) {
          service_->stopDebugLog();
        } else {
          const std::string directory = stored.getField("debug_output_path")->getValue();
          // Validation has limited the value to 1 to 15, so neither this cast nor the signed one
          // below can lose anything.
          const std::uint32_t minutes = static_cast<std::uint32_t>(
              stored.getField("debug_output_duration")->getIntValue());
          {
            std::lock_guard lock(debug_settings_mutex_);
            debug_log_path_ = directory;
            debug_log_duration_ = static_cast<std::int32_t>(minutes);
          }
          // The choice is recorded before the start is tried, so it stands even if the start
          // fails.
          settings_->setStringLocked(std::string(section::kState),
                                     std::string(state_key::kDebugLogPath), directory);
          settings_->setIntLocked(std::string(section::kState),
                                  std::string(state_key::kDebugLogDuration), minutes);
          std::string error;
          if (!service_->startDebugLog(debugLogFileName(directory, nowSeconds()), minutes,
                                       error)) {
            notifications().add(error, NotificationArea::kError, 0);
          } else if (service_->debugLogRemaining(remaining)) {
            notifications().add(runningNotice(remaining), NotificationArea::kWarning, 0);
          }
        }
        // Answering with a redirect means that reloading the resulting page repeats the view, not
        // the start or stop.
        rep.redirect("/vexlolog");
        return;
      } catch (const ValidationException& e) {
        notifications().replace(e.what(), NotificationArea::kError);
        // A fresh form with the posted values: the refused copy no longer verifies, so the next
        // post from it would be refused whatever it carried.
        for (const char* name : {"debug_output_path", "debug_output_duration"}) {
          if (const FieldPtr posted = stored.getField(name)) {
            form.getField(name)->setValue(posted->getValue());
          }
        }
      }
    }
  } else {
    std::int64_t remaining = 0;
    if (service_->debugLogRemaining(remaining)) {
      notifications().add(runningNotice(remaining), NotificationArea::kWarning, 0);
    }
  }
  // Views and refused posts meet here. The stored form has to be the one rendered, with any posted
  // values already put back, because the next post is read into it.
  session.setValue("Form", form);
  rep.content = renderPage(session, form.render());
}

}  // namespace Vexlo
