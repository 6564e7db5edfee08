// The objective list page "/objective": the objectives of the audit mode in use, the file- and
// registry-access policies, deleting and moving entries, and the hand-over of additions and
// changes to the form pages through the caller's session.
#include <algorithm>
#include <any>
#include <boost/property_tree/ptree.hpp>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "VexloEventCollector/configuration/access_policy.h"
#include "VexloEventCollector/configuration/windows_agent_configuration.h"
#include "VexloEventCollector/eventlog/audit_objective.h"
#include "VexloEventCollector/eventlog/core.h"
#include "VexloEventCollector/service/vexlocore_service.h"
#include "VexloEventCollector/site/form_page_support.h"
#include "VexloEventCollector/site/windows_agent_web_site.h"
#include "vexlo/foundation/common.h"
#include "vexlo/foundation/log.h"
#include "vexlo/settings/criticality_set.h"
#include "vexlo/settings/named_once.h"
#include "vexlo/settings/settings_exception.h"
#include "vexlo/vocabulary/event_log.h"
#include "vexlo/vocabulary/settings_names.h"
#include "vexlo/web/form.h"
#include "vexlo/web/reply.h"
#include "vexlo/web/request.h"
#include "vexlo/web/session.h"
#include "vexlo/web/template.h"

namespace {

using boost::property_tree::ptree;
using http::server::reply;
using http::server::request;
using Vexlo::NotificationArea;

using form_page::kInvalidSession;
// One row template serves many entries, so cell values are set for a single rendering and each
// entry has to set its own.
constexpr auto kOnce = Vexlo::Template::kOneRendering;

// The logger is created on the first call, which avoids depending on the order in which global
// objects are initialised.
Vexlo::log::Logger& mainLog() {
  static Vexlo::log::Logger logger = Vexlo::log::makeLogger("Main");
  return logger;
}

// What differs between the two audit modes.
struct AuditMode {
  // The section name doubles as the key prefix: entry 3 of the basic list is key "Objective3" in
  // section "Objective", and its buttons carry that key as their name.
  const char* section;     // the objectives' section, the prefix of their keys and buttons
  const char* add_button;  // name of the add-objective button
  // runListAction compares a pressed button with this text and passes it on as the session's
  // Action, where the form page compares it with its own add action. All three have to stay equal.
  const char* add_value;   // its value
  const char* form_page;   // where adding and changing an objective happens
  const char* notice;      // the page's information line
  const char* log_line;
  const char* none_text;  // the table body without objectives
  const char* column;     // the fourth column's heading
};

// The initialisers are positional, so a new member of AuditMode has to be inserted at the same
// place in both tables.
constexpr AuditMode kBasic = {"Objective",
                              "ui_add_objectives",
                              "Add Audit Policy",
                              "/setobjective",
                              "You are using Basic Auditing.",
                              "Agent is using Basic Auditing",
                              "<br>There are no current audit policies active.<br><br>",
                              "Event ID Include/Exclude"};
constexpr AuditMode kAdvanced = {
    "AdvObjective",
    "ui_Adv_add_objectives",
    "Add Advanced Policy",
    "/setAdvObjective",
    "You are using Advanced Auditing.",
    "Agent is using Advanced Auditing.",
    "<tr><td colspan='8'>There are no current audit policies active.</td></tr>",
    "High Level Event"};

// Returns a reference to a constant with static lifetime, so callers can keep it for as long as
// they need.
const AuditMode& modeOf(bool advanced) { return advanced ? kAdvanced : kBasic; }

// Shared by the file and registry tables; buildListForm renders it twice with a different
// ObjectHeading.
constexpr char kPolicyHeadings[] =
    "<tr><th>Action Required</th><th>Criticality</th><th>Event Type</th><th>Audit Type</th>"
    "<th>@@@ObjectHeading@@@</th><th>Scope</th><th>Permissions</th><th>Status</th></tr>\n";

// Placeholders named after a form field are filled by the form, the others by body.set.
// AddObjectiveButton is neither: buildListForm first replaces it with the name of the current
// mode's add button.
constexpr char kListBody[] =
    "<h1 class=\"main-header\">Audit Policy Configuration</h1>\n"
    "<div class=\"notification-area information\">@@@ModeNotice@@@</div>\n"
    "<h3>Audit Policies</h3>\n"
    "<p>The following audit policies are active:</p>\n"
    "<table class=\"flex-width objective-table\">\n"
    "<tr><th>Action Required</th><th>Policy</th><th>Criticality</th><th>@@@ModeColumn@@@</th>"
    "<th>Event ID Match</th><th>User Match</th><th>General Match</th><th>Source Match</th>"
    "<th>Event Type</th><th>Event Src</th><th>Order</th></tr>\n"
    "@@@OBJECTIVES@@@\n"
    "</table>\n"
    "@@@AddObjectiveButton@@@\n"
    "<h3>File Activity Monitoring (FAM) Policies</h3>\n"
    "<p>The following FAM policies are active:</p>\n"
    "<table class=\"flex-width policy-table\">\n@@@FamHeadings@@@@@@FAM_OBJECTIVES@@@</table>\n"
    "@@@ui_add_FAM@@@\n"
    "<h3>Registry Activity Monitoring (RAM) Policies</h3>\n"
    "<p>The following RAM policies are active:</p>\n"
    "<table class=\"flex-width policy-table\">\n@@@RamHeadings@@@@@@RAM_OBJECTIVES@@@</table>\n"
    "@@@ui_add_RAM@@@\n"
    "@@@GPODescription@@@@@@objective_count@@@@@@objective_count_fam@@@@@@objective_count_ram@@@";

// Criticality appears twice, as the row's style class and as the visible text, so the names
// produced by criticalityName and fillAdvancedRow are also part of the class names.
constexpr char kObjectiveRow[] =
    "<tr class=\"row-@@@Criticality@@@\"><td>@@@Delete@@@ @@@Modify@@@</td>"
    "<td>@@@Objective_GPO@@@</td><td class=\"severity-text\">@@@Criticality@@@</td>"
    "<td>@@@ModeCell@@@</td><td>@@@EventIDMatch@@@</td><td>@@@UserMatch@@@</td>"
    "<td>@@@GeneralMatch@@@</td><td>@@@SourceMatch@@@</td><td>@@@Return@@@</td>"
    "<td>@@@EventSrc@@@</td><td>@@@Up@@@ @@@Down@@@</td></tr>\n";

// A stored entry the engine does not load: the reason and the stored text, and a Delete control.
constexpr char kMalformedRow[] =
    "<tr class=\"row-malformed\"><td>@@@Delete@@@</td><td>@@@Objective_GPO@@@</td>"
    "<td colspan=\"9\"><div class=\"error\">@@@Reason@@@</div>@@@Stored@@@</td></tr>\n";

// Also used for policies that are not loaded: their row leaves the edit, criticality and
// permission cells empty and puts the reason into the last cell.
constexpr char kPolicyRow[] =
    "<tr class=\"row-@@@Criticality@@@\"><td>@@@RemoveFRAM@@@ @@@EditFRAM@@@</td>"
    "<td class=\"severity-text\">@@@Criticality@@@</td><td>@@@EventType@@@</td>"
    "<td>@@@ObjectType@@@</td><td>@@@ObjectValue@@@</td><td>@@@Scope@@@</td>"
    "<td>@@@Permissions@@@</td><td>@@@errorMessage@@@</td></tr>\n";

// The markers and labels are markup and go into a cell as they are; the stored text next to them
// is escaped separately.
constexpr char kInvalidEventId[] = "<font color=\"red\"><b>INVALID EVENT ID: </b></font>";
constexpr char kInvalidEvent[] = "<font color=\"red\"><b>INVALID EVENT: </b></font>";
constexpr char kIncludeLabel[] = "<b>Include: </b>";
constexpr char kExcludeLabel[] = "<b>Exclude: </b>";

// One table serves both audit modes: the basic list tests the bit in a mask, the advanced list
// looks up the key in the objective's tree.
struct ShownBit {
  const char* text;
  std::int32_t bit;
  const char* key;  // the flag of the advanced form
};

// The order here is the order of the lines in the table cell and has no effect on what is stored.
constexpr ShownBit kEventTypeColumn[] = {
    {"Success<br>", event_type_bit::kSuccess, "event_type.SuccessAudit"},
    {"Failure<br>", event_type_bit::kFailure, "event_type.FailureAudit"},
    {"Error<br>", event_type_bit::kError, "event_type.Error"},
    {"Information<br>", event_type_bit::kInfo, "event_type.Information"},
    {"Warning<br>", event_type_bit::kWarn, "event_type.Warning"},
    {"ActivityTracing<br>", event_type_bit::kActivityTracing, "event_type.ActivityTracing"},
    {"Critical<br>", event_type_bit::kCritical, "event_type.Critical"},
    {"Verbose<br>", event_type_bit::kVerbose, "event_type.Verbose"}};

constexpr ShownBit kEventSourceColumn[] = {
    {"Security<br>", log_type_bit::kSecurity, "log_type.Security"},
    {"System<br>", log_type_bit::kSystem, "log_type.System"},
    {"Application<br>", log_type_bit::kApplication, "log_type.Application"},
    {"Active Directory Service<br>", log_type_bit::kDirectoryService, "log_type.DirectoryService"},
    {"Domain Name Server<br>", log_type_bit::kDnsServer, "log_type.DNSServer"},
    {"DFS-Replication<br>", log_type_bit::kDfsReplication, "log_type.DFSReplication"},
    {"Legacy FRS<br>", log_type_bit::kFileReplication, "log_type.LegacyFRS"},
    {"Custom<br>", log_type_bit::kCustom, "log_type.CustomEventLog"},
    {"Windows Forwarded Events<br>", log_type_bit::kForwarded, "log_type.WindowsForwardedEvents"}};

// Every stored text that goes into a cell passes through here, after any cut: cutting escaped text
// could leave half an entity behind.
std::string escape(std::string_view text) { return Vexlo::htmlEscapeWithApostrophe(text); }

// The decimal number at the start of `text` (after blanks and a sign, as atoi reads it); 0 when
// there is none. Values past the 32-bit range are held at its ends.
std::int32_t leadingNumber(std::string_view text) {
  std::size_t i = 0;
  // The cast to unsigned char is needed because the character functions are undefined for negative
  // values, which a plain char can hold for non-ASCII text.
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) {
    ++i;
  }
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  std::int64_t value = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    // Capping at each digit keeps the 64-bit value from overflowing however long the text is. The
    // cap is 2147483648, one past the positive limit, so that "-2147483648" still comes out
    // exactly.
    value = std::min<std::int64_t>(value * 10 + (text[i] - '0'), 0x80000000LL);
  }
  // "99999999999" is held at 2147483648 by the loop and becomes 2147483647 here; with a minus sign
  // it becomes -2147483648.
  value = negative ? -value : std::min<std::int64_t>(value, 0x7FFFFFFF);
  return static_cast<std::int32_t>(value);
}

// The native level's name as the list shows it: INFO reads INFORMATION, IGNORED reads CLEAR.
std::string criticalityName(std::int32_t level) {
  // Only these two names are replaced; the others are shown as criticalityToText gives them.
  const std::string name = criticalityToText(level);
  if (name == "INFO") {
    return "INFORMATION";
  }
  return name == "IGNORED" ? "CLEAR" : name;
}

std::string includeLabel(bool exclude) { return exclude ? kExcludeLabel : kIncludeLabel; }

// The items of a list node of an advanced objective (a node holding one text is a list of it).
std::vector<std::string> listOf(const ptree& tree, const std::string& key) {
  // A missing node gives an empty list, a node without children gives its own text as a single
  // item, and a node with children gives the text of each child. Child keys are ignored, and empty
  // child texts are kept for the caller to drop.
  std::vector<std::string> items;
  const auto node = tree.get_child_optional(key);
  if (!node) {
    return items;
  }
  if (node->empty()) {
    if (!node->data().empty()) {
      items.push_back(node->data());
    }
    return items;
  }
  for (const auto& child : *node) {
    items.push_back(child.second.data());
  }
  return items;
}

// Leaves out empty items, so "4624", "" and "4634" become "4624, 4634". A list of nothing but
// empty items gives an empty string, which the callers take as no match set.
std::string joinedEscaped(const std::vector<std::string>& items) {
  std::string joined;
  for (const std::string& item : items) {
    if (item.empty()) {
      continue;
    }
    joined += (joined.empty() ? "" : ", ") + escape(item);
  }
  return joined;
}

// The flag is stored as text. A missing key reads as "0" and means include; any text starting with
// a number other than 0 means exclude.
bool excludeFlag(const ptree& tree, const std::string& key) {
  return leadingNumber(tree.get<std::string>(key, "0")) != 0;
}

// The name says which entry a button belongs to and the value what it does. Several buttons of a
// row share one name, such as "Objective3" with Delete, Modify, Up and Down, and runListAction
// needs both parts.
std::shared_ptr<Vexlo::Button> submitButton(const std::string& name, const std::string& value) {
  auto button = std::make_shared<Vexlo::Button>(Vexlo::Button::kSubmit, name);
  button->setValue(value);
  return button;
}

// A field that is not in the form gives an empty string, so callers need no null check.
std::string stringValue(const Vexlo::Form& form, const std::string& name) {
  const Vexlo::FieldPtr field = form.getField(name);
  return field ? field->getValue() : std::string();
}

// Why the objective reader refused an entry (its result code).
std::string objectiveReadFailure(std::int32_t result, bool advanced) {
  // The two readers give the same code different meanings: 8 is a missing part for an advanced
  // objective and an unknown event type for a basic one. The mode therefore has to be that of the
  // reader that returned the code.
  if (advanced) {
    switch (result) {
      case 2:
        return "it is empty";
      case 8:
        return "a part of the objective is missing";
      case 16:
        return "a list or text is longer than an objective may hold";
      default:
        return "it is no objective text the agent can read";
    }
  }
  switch (result) {
    case 2:
      return "it is empty or has the wrong number of fields";
    case 8:
      return "its event types name no known type";
    case 16:
      return "it selects no event type";
    case 32:
      return "its logs name no known log";
    case 64:
      return "it selects no log";
    default:
      return "it cannot be read";
  }
}

// The basic objective's cells.
void fillBasicRow(Vexlo::Template& row, const AuditObjective& record,
                  std::span<const NamedEventIdCategory> categories) {
  // The level is stored as text, so it is read with leadingNumber; text without a number counts as
  // level 0.
  row.set("Criticality", criticalityName(leadingNumber(record.criticality[0])), kOnce);
  row.set("ModeCell", record.eventIdExclude != 0 ? "Exclude" : "Include", kOnce);
  // Cut before escaping, on a character boundary, so neither a character nor an entity is split.
  const auto shown = [](const std::string& text, std::size_t bytes) {
    return escape(Vexlo::cutAtCharacterBoundary(text, bytes));
  };
  const std::string event_ids = Vexlo::cutAtCharacterBoundary(record.eventIdDisplay, 255);
  std::string event_cell;
  if (!event_ids.empty()) {
    // The first character decides how the text is checked. A digit, "*", "-" or "[" marks an id
    // list such as "4624,4634", which must parse as one; anything else, such as "Logon_Logoff",
    // must equal the name of one of the engine's categories.
    const char first = event_ids.front();
    bool valid = false;
    const char* marker = kInvalidEvent;
    if (first == '*' || first == '-' || first == '[' ||
        std::isdigit(static_cast<unsigned char>(first))) {
      valid = Vexlo::isNumberListString(
          Vexlo::AgentWebSite::reformatCommaList(event_ids));
      marker = kInvalidEventId;
    } else {
      for (const NamedEventIdCategory& category : categories) {
        // The comparison is for the whole text, so a category name with anything added to it is
        // marked invalid.
        valid = valid || event_ids == category.name;
      }
    }
    // An invalid text is still shown, behind its marker, so that it can be recognised and changed.
    event_cell = (valid ? "" : marker) + escape(event_ids);
  }
  row.set("EventIDMatch", event_cell, kOnce);
  // An empty term leaves the cell empty, without an Include or Exclude label that would suggest a
  // match is set.
  const auto match = [&](const std::string& text, std::int32_t exclude, std::size_t bytes) {
    return text.empty() ? std::string() : includeLabel(exclude != 0) + shown(text, bytes);
  };
  row.set("UserMatch", match(record.userMatch, record.userExclude, 255), kOnce);
  row.set("GeneralMatch", match(record.generalMatch, record.generalExclude, 511), kOnce);
  row.set("SourceMatch", match(record.sourceMatch, record.sourceExclude, 511), kOnce);
  std::string types;
  // A mask with the success and failure bits set gives "Success<br>Failure<br>"; bits without an
  // entry in the table are not shown.
  for (const ShownBit& entry : kEventTypeColumn) {
    types += (record.eventTypeMask & entry.bit) != 0 ? entry.text : "";
  }
  std::string logs;
  for (const ShownBit& entry : kEventSourceColumn) {
    logs += (record.logTypeMask & entry.bit) != 0 ? entry.text : "";
  }
  row.set("Return", types, kOnce);
  row.set("EventSrc", logs, kOnce);
}

// The advanced objective's cells.
void fillAdvancedRow(Vexlo::Template& row, const ptree& tree) {
  // The tree holds the level as a digit in text form. A missing level and any text other than "1"
  // to "4" are shown as CLEAR.
  const std::string level = tree.get<std::string>("criticality.vexlo_alert_level", "");
  const char* name = level == "4"   ? "CRITICAL"
                     : level == "3" ? "PRIORITY"
                     : level == "2" ? "WARNING"
                     : level == "1" ? "INFORMATION"
                                    : "CLEAR";
  row.set("Criticality", name, kOnce);

  std::vector<std::string> events;
  // Empty names are dropped first, so that the limit of ten and the total both count real events.
  for (const std::string& event : listOf(tree, "events")) {
    if (!event.empty()) {
      events.push_back(event);
    }
  }
  std::string high_level;
  // Shows up to ten names and then the total: twelve events give ten lines and "... Total 12
  // Events", one event gives its line and "Total 1 Event".
  for (std::size_t i = 0; i < events.size() && i < 10; ++i) {
    high_level += escape(events[i]) + ", <br>";
  }
  const std::string total = std::to_string(events.size());
  if (events.size() > 10) {
    high_level += "<b> ... Total " + total + " Events</b>";
  } else if (!events.empty()) {
    high_level += "<b> Total " + total + (events.size() == 1 ? " Event" : " Events") + "</b>";
  }
  row.set("ModeCell", high_level, kOnce);

  const std::string ids = joinedEscaped(listOf(tree, "event_id_match.data"));
  // No ids leave the cell empty. Otherwise the invalid marker, if needed, comes first, then the
  // include or exclude label, then the ids.
  row.set("EventIDMatch",
          ids.empty() ? std::string()
                      : (Vexlo::isNumberListString(ids) ? "" : kInvalidEventId) +
                            includeLabel(excludeFlag(tree, "event_id_match.exclude")) + ids,
          kOnce);
  // The user and source matches have the same layout in the tree, a data list and an exclude flag
  // below the given key.
  const auto list = [&](const std::string& key) {
    const std::string joined = joinedEscaped(listOf(tree, key + ".data"));
    return joined.empty() ? joined : includeLabel(excludeFlag(tree, key + ".exclude")) + joined;
  };
  row.set("UserMatch", list("user_match"), kOnce);
  row.set("SourceMatch", list("source_match"), kOnce);
  // Unlike the other matches this is a single text and not a list, so it is read directly and its
  // commas are kept.
  const std::string general = tree.get<std::string>("general_match.data", "");
  row.set("GeneralMatch",
          general.empty() ? general
                          : includeLabel(excludeFlag(tree, "general_match.exclude")) + escape(general),
          kOnce);
  std::string types;
  for (const ShownBit& entry : kEventTypeColumn) {
    // Only the exact text "1" counts as set; a missing flag reads as "0".
    types += tree.get<std::string>(entry.key, "0") == "1" ? entry.text : "";
  }
  std::string logs;
  for (const ShownBit& entry : kEventSourceColumn) {
    logs += tree.get<std::string>(entry.key, "0") == "1" ? entry.text : "";
  }
  row.set("Return", types, kOnce);
  row.set("EventSrc", logs, kOnce);
}

}  // namespace

// Gives null when the service behind the site is not a CVexlocoreService. The pointer comes from
// the service's GetCore, so callers do not delete it.
Core* WindowsVexloAgentWebSite::eventLogCore() {
  auto* service = dynamic_cast<CVexlocoreService*>(&core_service_);
  return service != nullptr ? service->GetCore() : nullptr;
}

// For callers that cannot work without the engine: a missing one becomes an exception, and the
// returned reference needs no check. Code that can do without it calls eventLogCore and tests for
// null.
Core& WindowsVexloAgentWebSite::core() {
  Core* engine = eventLogCore();
  if (engine == nullptr) {
    throw std::runtime_error("No event-log engine is part of this build");
  }
  return *engine;
}

Vexlo::Form WindowsVexloAgentWebSite::buildObjectiveForm() {
  // Without a place to record the shown entries, the list is built but no snapshot is taken for
  // comparing later actions against.
  return buildListForm(false, nullptr);
}

Vexlo::Form WindowsVexloAgentWebSite::buildAdvObjectiveForm() {
  return buildListForm(true, nullptr);
}

// Returns the numbers in use in a section in ascending order, gaps included. The callers depend on
// the order: buildListForm finds the gap by position, and the policy code uses binary_search.
std::vector<std::int32_t> WindowsVexloAgentWebSite::storedNumbers(const std::string& section) {
  std::set<std::string> keys;
  try {
    // The lock covers the reading of the keys and ends with the try block; the rest works on the
    // local copy.
    Vexlo::Settings::Lock lock(configuration_);
    keys = configuration_.getKeys(lock, section, section);
  } catch (const Vexlo::SettingsException&) {
    // A section that cannot be read counts as one without entries.
    return {};
  }
  std::vector<std::int32_t> numbers;
  for (const std::string& key : keys) {
    const std::string digits = key.substr(section.size());
    // Accepts only the plain form of a number, so that section plus std::to_string gives back the
    // same key: "Objective07" and "Objective0" are left out. Nine digits at most keep std::stoi
    // within the range of int.
    if (digits.empty() || digits.size() > 9 || digits.front() == '0' ||
        !std::all_of(digits.begin(), digits.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; })) {
      continue;
    }
    numbers.push_back(std::stoi(digits));
  }
  // The set is ordered as text, where "Objective10" comes before "Objective2", so the numbers have
  // to be sorted here.
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

// Reads the objectives twice. The first pass finds the first gap and a result for each number, the
// second makes the rows, which need the result of the following entry for their Down button. When
// shown is given, it receives the stored text of each listed entry, against which runListAction
// checks later actions.
Vexlo::Form WindowsVexloAgentWebSite::buildListForm(bool advanced, ShownEntries* shown) {
  const AuditMode& mode = modeOf(advanced);
  // The body keeps its values for every rendering of the form (the page renders the form kept in
  // the session again after a refused post); the form fills the placeholders named after fields.
  std::string body_text = kListBody;
  const std::string add_marker = "@@@AddObjectiveButton@@@";
  // The placeholder takes the name of the mode's button, so that the form fills it with the
  // add_objective field added further down.
  body_text.replace(body_text.find(add_marker), add_marker.size(),
                    std::string("@@@") + mode.add_button + "@@@");
  Vexlo::Template body(body_text);
  constexpr auto kKeep = Vexlo::Template::kPersistent;
  Vexlo::Template row(kObjectiveRow);
  Vexlo::Form form("Objective", "/objective");
  auto add_objective = submitButton(mode.add_button, mode.add_value);
  auto count = std::make_shared<Vexlo::HiddenField>("objective_count");
  Core& engine = core();

  std::string rows;
  std::int32_t listed = 0;
  // Both hold the entry read last. The read lambda resets them, and problemOf and the row fillers
  // use what it left there, so each of those has to follow the read of its own entry.
  AuditObjective record;
  ptree tree;
  const auto read = [&](std::int32_t n) {
    if (advanced) {
      // Starting from an empty tree keeps parts of the previous objective out of this one; the
      // basic record is reset for the same reason.
      tree = ptree();
      return engine.readAdvObjective(n, tree);
    }
    record = AuditObjective();
    return engine.readObjective(n, record, 0);
  };
  // Every stored objective is listed, a malformed one and one after a gap too (the engine does not
  // load them): each can be seen and deleted here.
  // Why the engine does not load the objective just read; empty when it does.
  const auto problemOf = [&] {
    return advanced ? engine.advObjectiveProblem(tree) : engine.objectiveProblem(record);
  };
  const std::vector<std::int32_t> numbers = storedNumbers(mode.section);
  // Holds 0 for a usable entry, -1 for one after a gap, -2 for one that reads but is not loaded,
  // and the reader's own code for one it refused.
  std::map<std::int32_t, std::int32_t> results;
  std::optional<std::int32_t> gap;
  for (std::size_t at = 0; at < numbers.size(); ++at) {
    // Without a gap, position 0 holds number 1, position 1 number 2 and so on. With 1, 2 and 4
    // stored, position 2 should hold 3 but holds 4, so the gap is 3.
    if (!gap && numbers[at] != static_cast<std::int32_t>(at) + 1) {
      gap = static_cast<std::int32_t>(at) + 1;
    }
    // From the gap on nothing is read, as the engine would not load it anyway.
    std::int32_t result = gap ? -1 : read(numbers[at]);
    if (result == 0 && !problemOf().empty()) {
      result = -2;  // read, but not loaded by the engine
    }
    results[numbers[at]] = result;
  }
  // Tells whether a neighbour can take part in a move. Number 0 is not in the map, so the first
  // entry gets no Up button.
  const auto usable = [&](std::int32_t n) {
    const auto found = results.find(n);
    return found != results.end() && found->second == 0;
  };
  for (const std::int32_t i : numbers) {
    const std::string key = mode.section + std::to_string(i);
    const std::string badge =
        moduleStatusBadge(configuration_.getSourceLocked(mode.section, key), false);
    const bool read_only = configuration_.isReadOnlyLocked(mode.section, key);
    add_objective->setDisabled(read_only ? 1 : 0);
    auto remove = submitButton(key, "Delete");
    remove->setDisabled(read_only ? 1 : 0);
    form.fields.push_back(remove);
    // This is the raw stored text, not the parsed record, so a later comparison also notices
    // changes in an entry that cannot be read.
    const std::string stored = form_page::entryText(configuration_, mode.section, i);
    if (shown != nullptr) {
      (*shown)[key] = stored;
    }
    const std::int32_t result = results[i];
    if (result != 0 && result != -2) {
      // An entry that cannot be read gets a Delete button but no Modify button, since there is no
      // record to fill a form from.
      Vexlo::Template bad(kMalformedRow);
      bad.set("Delete", remove->render(), kOnce);
      bad.set("Objective_GPO", badge, kOnce);
      bad.set("Reason",
              escape(key + (result < 0 ? " follows a gap at " + std::string(mode.section) +
                                             std::to_string(*gap) + " and is not loaded"
                                       : std::string(" is malformed: ") +
                                             objectiveReadFailure(result, advanced))),
              kOnce);
      bad.set("Stored", escape(Vexlo::cutAtCharacterBoundary(stored, 1024)), kOnce);
      rows += bad.render();
      continue;
    }
    // The first pass left the last entry in record and tree, so this one has to be read again
    // before its row is made.
    read(i);
    auto modify = submitButton(key, "Modify");
    auto up = submitButton(key, "Up");
    auto down = submitButton(key, "Down");
    for (const auto& button : {modify, up, down}) {
      button->setDisabled(read_only ? 1 : 0);
    }
    if (result == -2) {
      // Read, but not loaded by the engine: shown with why, to be mended or deleted.
      form.fields.push_back(modify);
      Vexlo::Template bad(kMalformedRow);
      bad.set("Delete", remove->render() + " " + modify->render(), kOnce);
      bad.set("Objective_GPO", badge, kOnce);
      // problemOf speaks of the entry just read again above, so it gives this entry's reason.
      bad.set("Reason", escape(key + " is not loaded: " + problemOf()), kOnce);
      bad.set("Stored", escape(Vexlo::cutAtCharacterBoundary(stored, 1024)), kOnce);
      rows += bad.render();
      continue;
    }
    row.set("Objective_GPO", badge, kOnce);
    row.set("Modify", modify->render(), kOnce);
    row.set("Delete", remove->render(), kOnce);
    // A move swaps two entries, so Up and Down appear only where the neighbour on that side is
    // usable; otherwise the placeholder is filled with an empty text.
    row.set("Up", usable(i - 1) ? up->render() : std::string(), kOnce);
    row.set("Down", usable(i + 1) ? down->render() : std::string(), kOnce);
    form.fields.push_back(modify);
    if (advanced) {
      fillAdvancedRow(row, tree);
    } else {
      fillBasicRow(row, record, engine.eventIdCategories());
    }
    // Keeps the number of the last usable entry before the gap. With 1, 2 and 4 stored it stays at
    // 2. The form page takes the next number after it for an addition.
    if (!gap || i < *gap) {
      listed = i;
    }
    rows += row.render();
  }
  body.set("OBJECTIVES", rows.empty() ? std::string(mode.none_text) : rows, kKeep);
  count->setValue(std::to_string(listed));

  // Besides returning rows, the two calls add their buttons and counters to the form and set
  // has_file_policies_ and has_registry_policies_. They have to run before the warning below,
  // which reads those flags.
  body.set("FAM_OBJECTIVES", renderPolicyRows(form, false, shown), kKeep);
  auto add_fam = submitButton("ui_add_FAM", "Add FAM Policy");
  body.set("RAM_OBJECTIVES", renderPolicyRows(form, true, shown), kKeep);
  auto add_ram = submitButton("ui_add_RAM", "Add RAM Policy");

  bool file_audit = false;
  try {
    // A missing setting counts as switched off, so the warning also appears when the key was not
    // written at all.
    file_audit = configuration_.getIntLocked(std::string(Vexlo::section::kConfig),
                                             std::string(Vexlo::event_log_key::kFileAudit)) != 0;
  } catch (const Vexlo::SettingsException&) {
    file_audit = false;
  }
  if ((has_file_policies_ || has_registry_policies_) && !file_audit) {
    notifications().add(
        "\"Allow Vexlo to automatically set FAM/RAM\" is not set in 'General Configuration'. "
        "Vexlo may not capture FAM/RAM events",
        NotificationArea::kWarning, 0);
  }
  body.set("GPODescription", renderPolicyDescription(), kKeep);

  form.fields.push_back(add_objective);
  form.fields.push_back(add_fam);
  form.fields.push_back(add_ram);
  form.fields.push_back(count);
  body.set("ModeNotice", mode.notice, kKeep);
  body.set("ModeColumn", mode.column, kKeep);
  Vexlo::Template headings(kPolicyHeadings);
  // The heading is set for one rendering, which lets the same template serve the registry table
  // next.
  headings.set("ObjectHeading", "File/Folder", kOnce);
  body.set("FamHeadings", headings.render(), kKeep);
  headings.set("ObjectHeading", "Registry Key", kOnce);
  body.set("RamHeadings", headings.render(), kKeep);
  form.setTemplate(std::move(body));
  return form;
}

std::string WindowsVexloAgentWebSite::renderFamPolicyRows(Vexlo::Form& form) {
  return renderPolicyRows(form, false, nullptr);
}

std::string WindowsVexloAgentWebSite::renderRamPolicyRows(Vexlo::Form& form) {
  return renderPolicyRows(form, true, nullptr);
}

// Makes the rows of one policy table and, as side effects, adds the buttons and the hidden counter
// to the form, records the stored texts in shown and sets the flag that tells buildListForm
// whether any loaded policy exists.
std::string WindowsVexloAgentWebSite::renderPolicyRows(Vexlo::Form& form, bool registry,
                                                       ShownEntries* shown) {
  const std::string section = registry ? "RAM" : "FAM";
  Core& engine = core();
  Vexlo::Template row(kPolicyRow);
  std::string rows;
  std::int32_t count = 0;
  // Every stored policy is listed: one the engine does not load (malformed, or after a gap)
  // shows why, with its Delete control.
  const std::vector<std::int32_t> numbers = storedNumbers(section);
  std::int32_t first_gap = 1;  // the first number no policy has
  // The search relies on the ascending order from storedNumbers. With 1, 2 and 4 it stops at 3;
  // with 1 and 2 it also gives 3, one past the end; with no policies it gives 1.
  while (std::binary_search(numbers.begin(), numbers.end(), first_gap)) {
    ++first_gap;
  }
  for (const std::int32_t n : numbers) {
    const std::string key = section + std::to_string(n);
    const bool read_only = configuration_.isReadOnlyLocked(section, key);
    // The button values name the kind of policy, because runListAction chooses the form page and
    // the section to delete from by this text alone.
    auto modify = submitButton(key, registry ? "Modify RAM" : "Modify FAM");
    auto remove = submitButton(key, registry ? "Delete RAM" : "Delete FAM");
    modify->setDisabled(read_only ? 1 : 0);
    remove->setDisabled(read_only ? 1 : 0);
    form.fields.push_back(remove);
    if (shown != nullptr) {
      (*shown)[key] = form_page::entryText(configuration_, section, n);
    }
    std::string error;
    // The concrete type supplies the scope table, permission texts and path check used below, so
    // the rest of the loop is the same for files and registry keys.
    std::unique_ptr<FAM_RAM_POLICY> record =
        registry ? std::unique_ptr<FAM_RAM_POLICY>(std::make_unique<RAM_POLICY>())
                 : std::unique_ptr<FAM_RAM_POLICY>(std::make_unique<FAM_POLICY>());
    std::int32_t result = 0;
    // first_gap is not itself in use, so a policy is either below it and read, or above it and
    // reported without being read.
    if (n > first_gap) {
      error = key + " follows a gap at " + section + std::to_string(first_gap) +
              " and is not loaded";
    } else {
      // Unlike the objective readers, where 0 is success, these return 1 for a policy that was
      // read.
      result = registry ? engine.readRamPolicy(n, *record, error)
                        : engine.readFamPolicy(n, *record, error);
      // A value with the wrong number of fields comes back without a reason; it is as malformed
      // as any other and must not be listed as a policy.
      if (result == 2 && error.empty()) {
        error = section + ": Invalid policy value: wrong number of fields";
      }
      // Makes sure each unsuccessful read has a reason, since the test below goes by the error
      // text and not by the result.
      if (result != 1 && error.empty()) {
        error = section + ": Invalid policy value";
      }
    }
    if (!error.empty()) {
      row.set("EditFRAM", "", kOnce);
      row.set("RemoveFRAM", remove->render(), kOnce);
      row.set("Criticality", "", kOnce);
      row.set("Permissions", "", kOnce);
      row.set("ObjectType", escape(record->objectType), kOnce);
      row.set("EventType", escape(record->eventType), kOnce);
      row.set("ObjectValue", escape(record->path), kOnce);
      row.set("Scope", escape(record->scope), kOnce);
      // The stored text, as the engine does not read it into the cells.
      row.set("errorMessage",
              "<div class=\"error\">" + escape(error) + "</div>" +
                  escape(form_page::entryText(configuration_, section, n)),
              kOnce);
      rows += row.render();
      // The page is rendered again and again, so the log line depends on namedOnce, which is asked
      // with this policy's key and the reason.
      if (configuration_.namedOnce().first("list:" + key, error)) {
        VEXLO_LOG(mainLog(), error) << (registry ? "RAM: ignoring policy : " : "FAM: ignoring policy : ")
                                    << n << " : " << Vexlo::escapeControlCharacters(error);
      }
      continue;
    }
    // The policy is readable now, so its remembered reason is dropped and a later failure counts
    // as new.
    configuration_.namedOnce().forget("list:" + key);
    // The Modify button becomes a field only here, once the policy has proved readable; the Delete
    // button was added for each policy above.
    form.fields.push_back(modify);
    row.set("EditFRAM", modify->render(), kOnce);
    row.set("RemoveFRAM", remove->render(), kOnce);
    const std::string criticality = criticalityToText(leadingNumber(record->criticalities[0]));
    row.set("Criticality", criticality, kOnce);
    // Every stored text is shown as text: policies also come from policy layers, the agent
    // manager and imports, and file and key names may hold markup characters.
    row.set("EventType", escape(record->eventType == "Both" ? "Success, Fail" : record->eventType),
            kOnce);
    row.set("ObjectType", escape(record->objectType), kOnce);
    row.set("ObjectValue", escape(record->path), kOnce);
    std::string scope;
    // The table translates the stored scope name into its display text. A name that is not in the
    // table leaves the cell empty.
    for (const PolicyTableEntry& entry : record->getScopeTable()) {
      if (entry.name == record->scope) {
        scope = entry.text;
      }
    }
    row.set("Scope", escape(scope), kOnce);
    std::string permissions;
    for (const auto& [name, flag] : record->permissions) {
      if (flag == 1) {
        permissions += escape(record->getPermissionText(name)) + "<br>";
      }
    }
    row.set("Permissions", permissions, kOnce);
    std::string path_error;
    // A path problem is a warning in the last cell and nothing more: the policy keeps its buttons
    // and is counted below.
    row.set("errorMessage",
            record->checkPath(record->path, path_error)
                ? std::string("<div class=\"success\"> OK </div>")
                : "<div class=\"warning\"> " + escape(path_error) + " </div>",
            kOnce);
    rows += row.render();
    // Counts the policies that were read, not the refused ones. The total goes into the hidden
    // counter and decides the flag behind the warning in buildListForm.
    ++count;
  }
  auto counter =
      std::make_shared<Vexlo::HiddenField>(registry ? "objective_count_ram" : "objective_count_fam");
  counter->setValue(std::to_string(count));
  form.fields.push_back(counter);
  (registry ? has_registry_policies_ : has_file_policies_) = count != 0;
  return rows;
}

bool WindowsVexloAgentWebSite::deletePolicy(const std::string& button_name,
                                            const std::string& kind, std::string& error_text) {
  return deleteFromList(kBasic.section, button_name, kind, error_text);
}

bool WindowsVexloAgentWebSite::deleteAdvPolicy(const std::string& button_name,
                                               const std::string& kind, std::string& error_text) {
  return deleteFromList(kAdvanced.section, button_name, kind, error_text);
}

// Deletes one entry and moves the following ones down, so that no gap cuts off the entries behind
// it. For a policy that is in effect, its audit entry is taken off first; if that fails, the
// configuration is left as it was and error_text says why.
bool WindowsVexloAgentWebSite::deleteFromList(const std::string& objective_section,
                                              const std::string& button_name,
                                              const std::string& kind, std::string& error_text) {
  // An unknown kind gives an empty section, so nothing is cut from the button name. "FAM2" then
  // starts with a letter, the number stays 0 and the request is refused below.
  const std::string section = kind == "Audit" ? objective_section
                              : kind == "FAM" ? "FAM"
                              : kind == "RAM" ? "RAM"
                                              : "";
  const std::string rest =
      button_name.size() >= section.size() ? button_name.substr(section.size()) : std::string();
  std::int32_t n = 0;
  for (const char c : rest) {
    // Stopping above 100000000 keeps the next step in range: the largest possible result is
    // 1000000009, which still fits 32 bits.
    if (!std::isdigit(static_cast<unsigned char>(c)) || n > 100000000) {
      break;
    }
    n = n * 10 + (c - '0');
  }
  if (n == 0) {
    error_text = "Invalid policy index 0";
    return false;
  }
  if (kind == "FAM" || kind == "RAM") {
    // A policy the engine does not load (malformed, or after a gap: the engine reads up to the
    // first missing number) set no audit entry to take off.
    const std::vector<std::int32_t> numbers = storedNumbers(section);
    std::int32_t first_gap = 1;
    while (std::binary_search(numbers.begin(), numbers.end(), first_gap)) {
      ++first_gap;
    }
    std::unique_ptr<FAM_RAM_POLICY> record =
        kind == "RAM" ? std::unique_ptr<FAM_RAM_POLICY>(std::make_unique<RAM_POLICY>())
                      : std::unique_ptr<FAM_RAM_POLICY>(std::make_unique<FAM_POLICY>());
    std::string reason;
    // The range test comes first, so a policy behind the gap is not read at all.
    const bool loads = n < first_gap && (kind == "RAM" ? core().readRamPolicy(n, *record, reason)
                                                       : core().readFamPolicy(n, *record, reason)) == 1;
    // This has to come before the removal and renumbering below: the policy is addressed by its
    // number, which afterwards belongs to the next policy or to none.
    if (loads && !core().removeAuditPolicySacl(n, "", kind == "RAM")) {
      error_text = "Cannot remove audit policy from : " + button_name;
      return false;
    }
  }
  configuration_.removeKeyLocked(section, section + std::to_string(n));
  // Closes the hole one step at a time. Deleting 2 from 1, 2, 3, 4 moves 3 to 2 and 4 to 3 and
  // ends when 5 is not found. With 1, 2, 3, 5 it ends at the missing 4, and 5 keeps its number.
  for (std::int32_t i = n;; ++i) {
    const std::string next = section + std::to_string(i + 1);
    std::string value;
    try {
      // A missing key is the normal end of the loop, which has no condition of its own. The
      // missing section is handled too, as the removed entry may have been its last.
      value = configuration_.getStringLocked(section, next);
    } catch (const Vexlo::SettingsKeyNotFoundException&) {
      return true;
    } catch (const Vexlo::SettingsSectionNotFoundException&) {
      return true;
    }
    // An empty value is moved like any other: the engine skips it and reads on.
    configuration_.removeKeyLocked(section, next);
    // The value is kept in a local copy, so the old key can be removed before the text is stored
    // under the lower number.
    configuration_.setStringLocked(section, section + std::to_string(i), value);
  }
}

// Exchanges an objective with its neighbour. Both have to be readable, and any refusal before the
// exchange leaves the configuration untouched and a notice for the list page.
void WindowsVexloAgentWebSite::moveObjective(bool advanced, bool up,
                                             const std::string& button_name, Vexlo::Form& form) {
  const AuditMode& mode = modeOf(advanced);
  const std::string prefix = mode.section;
  // "Objective3" leaves "3". This text, and not the parsed number, is compared with the ends of
  // the list below.
  const std::string rest =
      button_name.starts_with(prefix) ? button_name.substr(prefix.size()) : button_name;
  std::int32_t k = 0;
  for (const char c : rest) {
    if (!std::isdigit(static_cast<unsigned char>(c)) || k > 100000000) {
      break;
    }
    k = k * 10 + (c - '0');
  }
  if (up && rest == "1") {
    notifications().replace("Audit Policy is already on top", NotificationArea::kWarning);
    return;
  }
  // The count in the form is the number of the last usable entry when the list was shown, so that
  // entry has nothing below it to change places with.
  if (!up && rest == stringValue(form, "objective_count")) {
    notifications().replace("Order cannot be changed for single active audit policy.",
                            NotificationArea::kWarning);
    return;
  }
  const std::int32_t other = up ? k - 1 : k + 1;
  Core& engine = core();
  // A button name without a number gives 0 and is reported as a read failure, without asking the
  // engine.
  bool read = k != 0;
  AuditObjective this_record;
  AuditObjective other_record;
  ptree this_tree;
  ptree other_tree;
  if (read) {
    // The records are read as a test only: the exchange below works on the stored texts, so the
    // parsed content is not used.
    read = advanced ? engine.readAdvObjective(k, this_tree) == 0 &&
                          engine.readAdvObjective(other, other_tree) == 0
                    : engine.readObjective(k, this_record, 0) == 0 &&
                          engine.readObjective(other, other_record, 0) == 0;
  }
  if (!read) {
    notifications().replace(up ? "ERROR: The audit policies could not be moved (read failure)."
                               : "ERROR: The audit policy could not be moved (read failure).",
                            NotificationArea::kError);
    return;
  }
  // Both are put in place before one save: no state between the two is ever stored. The stored
  // texts change places as they are: read and written again, a text longer than the engine keeps
  // would be cut by a move that did not change it.
  const std::string this_text = form_page::entryText(configuration_, prefix, k);
  const std::string other_text = form_page::entryText(configuration_, prefix, other);
  configuration_.setStringLocked(prefix, prefix + std::to_string(other), this_text);
  configuration_.setStringLocked(prefix, prefix + std::to_string(k), other_text);
  std::string error;
  // Both keys are named in a single save, which covers the two halves of the exchange together.
  if (!engine.saveSettingsFor(prefix, {prefix + std::to_string(other), prefix + std::to_string(k)},
                              &error)) {
    notifications().replace("ERROR: The audit policy could not be moved: " + error,
                            NotificationArea::kError);
    return;
  }
  setConfigStatus(true);
  VEXLO_LOG(Vexlo::log::general(), info)
      << rest << (up ? " moved up" : " moved down")
      << " : agent restart required to apply changes";
}

// Carries out the button pressed on the list. True means the reply is already a redirect and the
// caller must not render; false means no known button was pressed and the list is shown again.
bool WindowsVexloAgentWebSite::runListAction(bool advanced, Vexlo::Form& form,
                                             const ShownEntries& shown, reply& rep,
                                             Vexlo::Session& session) {
  const AuditMode& mode = modeOf(advanced);
  // The counters go into the session first because the objective form page refuses to open without
  // objective_count and numbers a new objective from it.
  for (const char* counter : {"objective_count", "objective_count_fam", "objective_count_ram"}) {
    session.setValue(counter, stringValue(form, counter));
  }
  if (!form.pressed_button) {
    return false;
  }
  const std::string name = form.pressed_button->name();
  const std::string value = form.pressed_button->getValue();
  // A delete, a move or a change acts on what the list showed: an entry changed since (by
  // another console or another writer) is not touched.
  const auto unchanged = [&](const std::string& key) {
    // The key is split at its first digit: "AdvObjective12" gives section "AdvObjective" and
    // number 12. A key that was not listed counts as changed. On false the notice and the redirect
    // are already set, so the callers return true at once.
    const auto listed = shown.find(key);
    const auto digits = std::find_if(key.begin(), key.end(),
                                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
    const std::string section(key.begin(), digits);
    const std::int32_t number = std::atoi(std::string(digits, key.end()).c_str());
    if (listed != shown.end() &&
        form_page::entryText(configuration_, section, number) == listed->second) {
      return true;
    }
    notifications().replace(key + ": " + form_page::kChangedElsewhere, NotificationArea::kError);
    rep.redirect("/objective");
    return false;
  };
  // Leaves the button's value as Action and clears the retry mark, so that the form page builds a
  // new form and does not show one kept from an earlier refused post.
  const auto hand_over = [&](const std::string& target) {
    session.setValue("Action", value);
    session.setValue("AddRetry", std::string("false"));
    rep.redirect(target);
    return true;
  };
  // Covers the three delete values; the exact text then selects the kind, and with it the section
  // deleteFromList works on.
  if (value.starts_with("Delete")) {
    if (!unchanged(name)) {
      return true;
    }
    const std::string kind = value == "Delete FAM" ? "FAM"
                             : value == "Delete RAM" ? "RAM"
                             : value == "Delete"     ? "Audit"
                                                     : "Unknown";
    std::string error;
    const bool removed = advanced ? deleteAdvPolicy(name, kind, error)
                                  : deletePolicy(name, kind, error);
    if (removed) {
      setConfigStatus(true);
      VEXLO_LOG(Vexlo::log::general(), info)
          << kind << " Policy deleted successfully : agent restart required to apply changes";
      notifications().add(kind + " Policy deleted successfully", NotificationArea::kSuccess, 0);
    } else {
      notifications().add("Cannot delete " + kind + " policy : " + error,
                          NotificationArea::kError, 0);
    }
    rep.redirect("/objective");
    return true;
  }
  if (value.starts_with("Modify")) {
    // The form opens on the entry now at that number: after another console's delete or move,
    // that is another entry, and a save there would land on it.
    if (!unchanged(name)) {
      return true;
    }
    // The form page takes the number of the entry from this name when it is opened for a change.
    session.setValue("objective_name", name);
    return hand_over(value == "Modify FAM"   ? "/setfam"
                     : value == "Modify RAM" ? "/setram"
                                             : mode.form_page);
  }
  if (value == mode.add_value) {
    return hand_over(mode.form_page);
  }
  if (value == "Up" || value == "Down") {
    const std::int32_t n = std::atoi(name.substr(std::string(mode.section).size()).c_str());
    const std::string other = mode.section + std::to_string(value == "Up" ? n - 1 : n + 1);
    // A move touches two entries, so both have to be as they were shown. A neighbour that was not
    // listed is not compared here; moveObjective gives the notice when there is nothing to
    // exchange with.
    if (!unchanged(name) || (shown.contains(other) && !unchanged(other))) {
      return true;
    }
    moveObjective(advanced, value == "Up", name, form);
    rep.redirect("/objective");
    return true;
  }
  // This text and the one for registry policies have to equal the button values set in
  // buildListForm.
  if (value == "Add FAM Policy") {
    return hand_over("/setfam");
  }
  if (value == "Add RAM Policy") {
    return hand_over("/setram");
  }
  // A value none of the branches knows changes nothing, and the caller shows the list again.
  return false;
}

// Shows the list and carries out its buttons. Each rendering leaves the form and the stored texts
// of the listed entries in the session; a POST works on that pair, so an action is judged by what
// the user saw and not by what is stored now.
void WindowsVexloAgentWebSite::objectivePage(const request& req, reply& rep,
                                             Vexlo::Session& session) {
  // Shared with objectiveFormPage, so that an entry cannot be renumbered here between the check
  // and the save of a form, or the other way round.
  const std::lock_guard lists(lists_mutex_);
  // Warnings that still apply are added again further down and by buildListForm; without this they
  // would pile up with each visit.
  notifications().removeLevel(NotificationArea::kWarning);
  if (configuration_.hasPolicyObjectives()) {
    notifications().add(
        "Local registry audit policies were found and ignored due to GPO audit policies",
        NotificationArea::kWarning, 0);
  }
  updateServiceStatus();
  bool advanced = false;
  try {
    const std::string config(Vexlo::section::kConfig);
    // Advanced auditing needs both settings to be on. If either cannot be read, the exception
    // leads to basic auditing.
    advanced =
        configuration_.getIntLocked(config, std::string(Vexlo::event_log_key::kAdvancedAudit)) !=
            0 &&
        configuration_.getIntLocked(config, std::string(Vexlo::config_key::kAudit)) != 0;
  } catch (const Vexlo::SettingsException&) {
    advanced = false;
  }
  VEXLO_LOG(mainLog(), info) << modeOf(advanced).log_line;
  ShownEntries shown;
  // Built for a POST as well: it is what gets shown when the session has no usable form, and it
  // brings the flags about existing policies up to date.
  Vexlo::Form form = buildListForm(advanced, &shown);

  if (req.method == http::server::kMethodPost) {
    const std::any stored = session.value("Form");
    const auto* kept = std::any_cast<Vexlo::Form>(&stored);
    const std::any stored_entries = session.value("ListedEntries");
    const auto* listed = std::any_cast<ShownEntries>(&stored_entries);
    if (kept == nullptr || listed == nullptr) {
      notifications().replace(kInvalidSession, NotificationArea::kWarning);
    } else {
      // Both are replaced together, as the snapshot has to belong to the form whose button was
      // pressed.
      form = *kept;
      shown = *listed;
      bool valid = false;
      try {
        // A refused post leaves valid false, so no action runs, and the kept form is rendered
        // again below with the reason as a notice.
        form.readPostedValues(req);
        form.validate();
        valid = true;
      } catch (const Vexlo::ValidationException& e) {
        notifications().replace(e.what(), NotificationArea::kError);
      }
      // When an action was carried out, its redirect is the answer; the next GET of the list
      // stores a new form and snapshot.
      if (valid && runListAction(advanced, form, shown, rep, session)) {
        return;
      }
    }
  }
  const std::string content = form.render();
  // The copy shares the fields and the token just rendered, so the next post verifies against it.
  session.setValue("Form", form);
  // After a refused post this is still the earlier snapshot, which matches the rows of the kept
  // form being shown again.
  session.setValue("ListedEntries", shown);
  rep.content = renderPage(session, content);
}
