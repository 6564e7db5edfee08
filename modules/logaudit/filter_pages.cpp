// logaudit/filter_pages.cpp
//
// "/filter" lists the log filters in the order the module tries them, with "Up"
// and "Down" to change that order; "/setfilter" adds or changes one filter.
// Without any active filter no line becomes an event, so the empty list warns.
#include <boost/lexical_cast.hpp>
#include <boost/regex.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "logaudit/page_texts.h"
#include "logaudit/web_handlers.h"
#include "vexlo/foundation/common.h"
#include "vexlo/pages/agent_web_site.h"
#include "vexlo/settings/criticality_set.h"
#include "vexlo/settings/validators.h"
#include "vexlo/web/choice_fields.h"
#include "vexlo/web/field.h"
#include "vexlo/web/notification_area.h"
#include "vexlo/web/template.h"

namespace LogAudit {

namespace {

using Vexlo::NotificationArea;
using Vexlo::AgentModule::Messages;

// A value set with this lasts for one rendering. The row template in buildFilterList is rendered
// once per filter, so each pass through its loop has to set all the placeholders again.
constexpr auto kOnce = Vexlo::Template::kOneRendering;
// What the search term's field takes.
constexpr int kMatchLength = 512;

// A pattern may hold any characters, markup and quotes included, so the list puts it into the row
// template through this escape.
std::string text(const std::string& value) { return Vexlo::htmlEscapeWithApostrophe(value); }

// What the filter matches with, as the user should read it: a regular
// expression's own text, a wildcard pattern as entered.
std::string searchTerm(const Filter& filter) {
  // For a glob, expression() holds the translated and anchored form, which the user never typed,
  // so the stored match text is shown instead.
  return filter.isRegex() ? filter.expression().str() : filter.getMatchText();
}

// Names the offending field in the error when the posted text is no number. readFilterForm calls
// this outside its own try blocks, so the ValidationException goes on to the code that runs the
// form page.
std::int32_t number(const Vexlo::Form& form, const std::string& name) {
  try {
    return form.getField(name)->getIntValue();
  } catch (const boost::bad_lexical_cast&) {
    throw Vexlo::ValidationException("'" + name + "' must be a number");
  }
}

}  // namespace

// Describes the page as a set of callbacks and hands them to serveListPage, which does the request
// work. The callbacks read and change configuration_ without locking, so they rely on the lock
// taken first here and held until serveListPage has returned.
void WebHandlers::filterPage(const http::server::request& req, http::server::reply& rep,
                             Vexlo::Session& session) {
  const auto lock = lockConfiguration();
  Vexlo::AgentModule::ListPage page;
  page.path = "/filter";
  page.form_name = "Filter";
  page.form_page = "/setfilter";
  page.removed_text = "The log filter has been removed";
  page.build = [this] { return buildFilterList(); };
  // The bare pointer carries no ownership. It is good while the configuration still holds the
  // filter, so it must not be used after a removal or once the lock is released.
  page.find = [this](const std::string& uuid) -> const Vexlo::AgentEntity* {
    for (const auto& filter : configuration_->getFilters()) {
      if (filter->getUuid() == uuid) {
        return filter.get();
      }
    }
    return nullptr;
  };
  page.remove = [this](const std::string& uuid) {
    // Rows for stored entries that did not load have no Filter behind them. A non-empty key marks
    // such a row, and the entry is dropped by that key; an empty key means the id is the uuid of a
    // loaded filter.
    if (const std::string key = Vexlo::AgentModule::unloadedEntryKey(uuid); !key.empty()) {
      configuration_->dropUnloadedFilter(key);
    } else {
      configuration_->removeFilter(uuid);
    }
  };
  // A move of a filter that is first (last) already, or gone, changes nothing
  // and still counts.
  page.actions.push_back({"moveup-", "Up", [this](const std::string& uuid) {
                            configuration_->moveFilterUp(uuid);
                            return true;
                          }});
  page.actions.push_back({"movedown-", "Down", [this](const std::string& uuid) {
                            configuration_->moveFilterDown(uuid);
                            return true;
                          }});
  page.notices = [this] {
    // The warnings are given afresh on every request, so a reload never shows
    // them twice.
    site_->notifications().removeLevel(NotificationArea::kWarning);
    if (configuration_->hasLocalAndGpoFilters()) {
      site_->notifications().add(
          "Local registry Log Filters were found and "
          "ignored due to GPO log filters",
          NotificationArea::kWarning, 0);
    }
    if (configuration_->hasPreV5GpoFilters()) {
      site_->notifications().add(
          "Pre v5 GPO Log Filters were found.Please "
          "update to latest LogAudit GPO files",
          NotificationArea::kWarning, 0);
    }
    siblingWarning();
  };
  Vexlo::AgentModule::serveListPage(*site_, page, req, rep, session);
}

// Builds the form and its markup in step: each row's buttons are added to the form, the row
// template is rendered, and the joined rows become the body. It takes no lock of its own;
// filterPage holds it.
Vexlo::Form WebHandlers::buildFilterList() {
  Vexlo::Form form("Filter", "/filter");
  // The count field and the filter rows come from this one list, so they agree. Entries that did
  // not load are listed further down but are not part of the count.
  const Configuration::FilterList filters = configuration_->getFilters();
  Vexlo::AgentModule::addCountField(form, "filter_count", filters.size());
  std::string rows;
  Vexlo::Template row(page_text::kFilterRow);
  // Overwritten on each pass, so the last filter in the list decides whether adding is allowed. An
  // empty list leaves it enabled.
  bool add_disabled = false;
  for (std::size_t at = 0; at < filters.size(); ++at) {
    const Filter& filter = *filters[at];
    const std::string& uuid = filter.getUuid();
    const bool read_only = filter.isReadOnly();
    // A button is tied to its action by prefix and uuid. The order prefixes used below, "moveup-"
    // and "movedown-", must stay the same as those registered in filterPage's actions, or a click
    // finds no action.
    row.set("Modify",
            Vexlo::AgentModule::addEntryButton(form, "modify-", uuid, "Modify", read_only), kOnce);
    row.set("Delete",
            Vexlo::AgentModule::addEntryButton(form, "delete-", uuid, "Delete", read_only), kOnce);
    // The first row moves down, every later row up: each row has one order
    // button.
    row.set("Order",
            at == 0 ? Vexlo::AgentModule::addEntryButton(form, "movedown-", uuid, "Down", read_only)
                    : Vexlo::AgentModule::addEntryButton(form, "moveup-", uuid, "Up", read_only),
            kOnce);
    row.set("Filter_GPO", Vexlo::AgentModule::originBadge(filter), kOnce);
    // The list has room for one criticality and shows the native one, slot 0; the other five are
    // not visible here.
    row.set("CRITICALITY", criticalityToText(filter.getCriticalities()[0]), kOnce);
    row.set("Include_Exclude", filter.getMatchType() == Filter::kExclude ? "Exclude" : "Include",
            kOnce);
    row.set("Search_Term", text(searchTerm(filter)), kOnce);
    rows += row.render();
    // Nothing may be added behind a policy's filters.
    add_disabled = read_only;
  }
  // A stored filter the load did not take is listed too, with why, so it can be deleted here.
  for (const Vexlo::UnloadedEntry& entry : configuration_->getUnloadedFilters()) {
    rows += Vexlo::AgentModule::addUnloadedEntryRow(form, entry, 6, false);
  }
  Vexlo::Template body(page_text::kFilterList);
  if (rows.empty()) {
    body.set("FILTERS", page_text::kNoFilters, kOnce);
    site_->notifications().replace(
        "Events will not be generated until a matching filter is "
        "configured.",
        NotificationArea::kWarning);
  } else {
    body.set("FILTERS", rows, kOnce);
  }
  body.set("GPODescription", site_->renderPolicyDescription(), kOnce);
  Vexlo::AgentModule::addAddButton(form, add_disabled);
  form.setTemplate(std::move(body));
  return form;
}

// Serves adding and changing with the same callbacks: make_new gives a default filter, copy_of an
// existing one, buildFilterForm shows it, readFilterForm fills it from the post, and put hands it
// to the configuration. The lock covers the whole request, as in filterPage.
void WebHandlers::saveFilter(const http::server::request& req, http::server::reply& rep,
                             Vexlo::Session& session) {
  const auto lock = lockConfiguration();
  Vexlo::AgentModule::FormPage<Filter> page;
  page.path = "/setfilter";
  page.list_path = "/filter";
  page.form_name = "Filter";
  page.entry_value = Vexlo::AgentModule::kSessionFilter;
  page.saved_text = "Log filter configuration updated successfully";
  page.make_new = [] { return std::make_shared<Filter>(); };
  // Editing needs a copy: readFilterForm sets the pattern, type and criticalities before its last
  // check, so a refused post can leave its object partly changed, and that must not be the filter
  // in use.
  page.copy_of = [this](const std::string& uuid) { return configuration_->getFilterCopy(uuid); };
  page.find = [this](const std::string& uuid) -> const Vexlo::AgentEntity* {
    for (const auto& filter : configuration_->getFilters()) {
      if (filter->getUuid() == uuid) {
        return filter.get();
      }
    }
    return nullptr;
  };
  page.build = [this](const Filter& filter) { return buildFilterForm(filter); };
  page.script = [] { return std::string(page_text::kFilterFormScript); };
  // Nothing is stored by this callback. It fills and checks the filter and reports the result; the
  // hand-over to the configuration is `put` below.
  page.read_and_save = [this](Vexlo::Form& form, Filter& filter, Messages& messages) {
    return readFilterForm(form, filter, messages);
  };
  page.put = [this](const std::shared_ptr<Filter>& filter) { configuration_->addFilter(filter); };
  Vexlo::AgentModule::serveFormPage(*site_, page, req, rep, session);
}

// The field names given here are the ones readFilterForm asks for, so a name has to be changed in
// both places.
Vexlo::Form WebHandlers::buildFilterForm(const Filter& filter) {
  Vexlo::Form form("Filter", "/setfilter");
  auto match = std::make_shared<Vexlo::TextField>("str_match", 60, kMatchLength);
  match->setValue(searchTerm(filter));
  form.fields.push_back(match);

  auto regex = std::make_shared<Vexlo::CheckBox>("dw_regex");
  regex->setValue(std::string(filter.isRegex() ? "on" : "0"));
  form.fields.push_back(regex);

  auto match_type = std::make_shared<Vexlo::RadioGroup>("str_match_type");
  // The option values are the numbers of MatchType, which lets the enum value select the current
  // option and lets readFilterForm compare the posted number with kExclude.
  match_type->options = {{"0", "Include"}, {"1", "Exclude"}};
  match_type->setValue(std::to_string(static_cast<std::int32_t>(filter.getMatchType())));
  form.fields.push_back(match_type);

  const Filter::Criticalities& levels = filter.getCriticalities();
  // Slots 2 and 3 are not offered, since the form has one syslog choice, shown from slot 1. A
  // filter stored with 0,4,5,6,0,1 therefore shows syslog 4, and saving it unchanged gives all
  // three syslog slots 4.
  const std::string alert_levels = Vexlo::AgentWebSite::renderAlertLevels(
      form, std::to_string(levels[0]), std::to_string(levels[1]), std::to_string(levels[4]),
      std::to_string(levels[5]));

  auto count = std::make_shared<Vexlo::HiddenField>("filter_count");
  count->setValue(static_cast<std::uint64_t>(configuration_->getFilters().size()));
  form.fields.push_back(count);
  auto save = std::make_shared<Vexlo::Button>(Vexlo::Button::kSubmit, "ui_ChangeConfiguration");
  save->setValue(std::string("Change Configuration"));
  form.fields.push_back(save);
  auto reset = std::make_shared<Vexlo::Button>(Vexlo::Button::kReset, "ui_reset");
  reset->setValue(std::string("Reset Form"));
  form.fields.push_back(reset);

  // Kept with the form: a retry renders it again without building it.
  Vexlo::Template body(page_text::kFilterForm);
  body.set("Criticalities", alert_levels, Vexlo::Template::kPersistent);
  form.setTemplate(std::move(body));
  return form;
}

// Fills `filter` from the posted form. False means a check failed, with the reasons added to
// `messages`; the filter may have been changed by then, so the caller must not keep using it as if
// it were the old one.
bool WebHandlers::readFilterForm(Vexlo::Form& form, Filter& filter, Messages& messages) {
  const std::string match_text = form.getField("str_match")->getValue();
  const bool regex = form.getField("dw_regex")->getIntValue() != 0;
  const std::int32_t kind = number(form, "str_match_type");
  // A wildcard such as *error* entered with the regex box set is no valid expression, because its
  // leading * has nothing to repeat. The second message therefore offers the same text translated
  // from a glob.
  if (regex) {
    Vexlo::RegexValidator check;
    check.setText(match_text);
    try {
      check.validate();
    } catch (const Vexlo::ValidationException& e) {
      messages.emplace_back(e.what(), NotificationArea::kError);
      messages.emplace_back(
          "Do you mean this '" + Vexlo::globToRegex(match_text, false) + "' in Regular Expression?",
          NotificationArea::kNotice);
      return false;
    }
  }
  // Only the lower bound is tested here; the upper one is the length the text field was built
  // with.
  if (match_text.empty()) {
    messages.emplace_back(
        "'General Search Term' must contain 1-" + std::to_string(kMatchLength) + " characters",
        NotificationArea::kError);
    return false;
  }
  try {
    filter.setMatch(match_text, regex);
  } catch (const boost::regex_error& e) {
    // The engine's message speaks of an expression, so a glob is reported in its translated form,
    // not as typed.
    const std::string pattern = regex ? match_text : Vexlo::globToRegex(match_text, false);
    messages.emplace_back("Failed to compile regular expression: " + pattern + ": " + e.what(),
                          NotificationArea::kError);
    return false;
  }
  // Any number other than 1 becomes an include: a posted 7 gives kInclude.
  filter.setMatchType(kind == Filter::kExclude ? Filter::kExclude : Filter::kInclude);

  CriticalitySet posted;
  posted[0] = form.getField("VexloAlertLevel")->getValue();
  // The one syslog choice covers the three syslog variants, which are slots 1 to 3 of
  // Criticalities.
  posted[1] = posted[2] = posted[3] = form.getField("SyslogAlertLevel")->getValue();
  posted[4] = form.getField("CefAlertLevel")->getValue();
  posted[5] = form.getField("LeefAlertLevel")->getValue();
  Filter::Criticalities levels{0, 4, 4, 4, 0, 1};
  CriticalitySet::toNumbers(levels, posted);
  filter.setCriticalities(levels);
  // The stored text is read back with the filter checks at every start: a term
  // posted by hand that they would refuse is refused now, not lost at the next
  // start.
  std::string error;
  // The filter read back is dropped; only whether the text can be read matters, and `filter` keeps
  // the values set above.
  if (!Filter::fromText(filter.toString(), "", error)) {
    messages.emplace_back("Error saving log filter configuration: " + error,
                          NotificationArea::kError);
    return false;
  }
  return true;
}

}  // namespace LogAudit
