// Objectives in the settings: the text form ("Objective<n>", one TAB-separated
// line) and the JSON form ("AdvObjective<n>"), their readers and writers, and
// the loading of every objective and access policy into the match list when an
// engine opens.
#include <algorithm>
#include <array>
#include <boost/property_tree/ptree.hpp>
#include <boost/regex.hpp>
#include <cctype>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "VexloEventCollector/configuration/windows_agent_configuration.h"
#include "VexloEventCollector/eventlog/core.h"
#include "VexloEventCollector/eventlog/detail/core_logging.h"
#include "vexlo/foundation/character_boundary.h"
#include "vexlo/foundation/common.h"
#include "vexlo/foundation/formatter.h"
#include "vexlo/settings/settings_exception.h"
#include "vexlo/vocabulary/event_log.h"
#include "vexlo/vocabulary/settings_names.h"

namespace {

using boost::property_tree::ptree;

// The section name is also the start of the key: objective 3 is the value "Objective3" in the
// section "Objective". The JSON form follows the same scheme.
constexpr std::string_view kObjectiveSection = "Objective";
constexpr std::string_view kAdvObjectiveSection = "AdvObjective";
// A stored objective holds each of its twelve fields at its longest (the
// criticalities, two masks, the four texts with the general one's stars, five
// flags) and the tabs between them: a line cut shorter would lose the fields
// after a long text, and the objective with them.
constexpr std::size_t kObjectiveLineLength =
    21 + 3 + 3 + (AuditObjective::kEventIdCapacity - 1) +
    (AuditObjective::kGeneralCapacity + 1) + 9 +
    (AuditObjective::kUserCapacity - 1) + 9 + 9 +
    (AuditObjective::kSourceCapacity - 1) + 9 + 9 + 11;
// The audit entry of a File_Events objective: every access, inherited by
// everything below; the outcomes are the entry's success and failure switches.
constexpr std::uint32_t kGenericAll = 0x10000000;
constexpr std::uint32_t kAccessSystemSecurity = 0x01000000;
constexpr std::uint32_t kSubContainersAndObjects = 0x03;

// One name and the mask bit it stands for. The tables below serve both directions: joinNames turns
// a mask into names, maskOfNames turns names back into a mask.
struct NamedBit {
  std::string_view name;
  std::int32_t bit;
};

// In the order the reader lists the names.
constexpr NamedBit kEventTypeNames[] = {
    {"Success", event_type_bit::kSuccess},
    {"Failure", event_type_bit::kFailure},
    {"Info", event_type_bit::kInfo},
    {"Warn", event_type_bit::kWarn},
    {"Error", event_type_bit::kError},
    {"ActivityTracing", event_type_bit::kActivityTracing},
    {"Critical", event_type_bit::kCritical},
    {"Verbose", event_type_bit::kVerbose}};

// maskOfNames searches for these as parts of a text, so no name in one table may be contained in
// another name of the same table; otherwise the longer name would set both bits.
constexpr NamedBit kLogFullNames[] = {
    {"Security", log_type_bit::kSecurity},
    {"Custom EventLog", log_type_bit::kCustom},
    {"System", log_type_bit::kSystem},
    {"Application", log_type_bit::kApplication},
    {"Directory Service", log_type_bit::kDirectoryService},
    {"DNS Server", log_type_bit::kDnsServer},
    {"DFS Replication", log_type_bit::kDfsReplication},
    {"File Replication Service", log_type_bit::kFileReplication},
    {"Windows Forwarded Events", log_type_bit::kForwarded}};

// parseObjective fills logTypeNames from this table, so a record that was read and not edited
// carries these short forms, for example "Sec,Sys".
constexpr NamedBit kLogAbbreviations[] = {
    {"Sec", log_type_bit::kSecurity},
    {"Cus", log_type_bit::kCustom},
    {"Sys", log_type_bit::kSystem},
    {"App", log_type_bit::kApplication},
    {"Dir", log_type_bit::kDirectoryService},
    {"DNS", log_type_bit::kDnsServer},
    {"Rep", log_type_bit::kDfsReplication},
    {"FRS", log_type_bit::kFileReplication},
    {"Fwd", log_type_bit::kForwarded}};

// The dots are property tree paths: "event_type.SuccessAudit" is the key SuccessAudit inside the
// object event_type. A stored tree keeps one such flag for each bit instead of a number.
constexpr NamedBit kJsonEventTypes[] = {
    {"event_type.SuccessAudit", event_type_bit::kSuccess},
    {"event_type.FailureAudit", event_type_bit::kFailure},
    {"event_type.Information", event_type_bit::kInfo},
    {"event_type.Warning", event_type_bit::kWarn},
    {"event_type.Error", event_type_bit::kError},
    {"event_type.Critical", event_type_bit::kCritical},
    {"event_type.Verbose", event_type_bit::kVerbose},
    {"event_type.ActivityTracing", event_type_bit::kActivityTracing}};

constexpr NamedBit kJsonLogTypes[] = {
    {"log_type.Security", log_type_bit::kSecurity},
    {"log_type.System", log_type_bit::kSystem},
    {"log_type.Application", log_type_bit::kApplication},
    {"log_type.DirectoryService", log_type_bit::kDirectoryService},
    {"log_type.DNSServer", log_type_bit::kDnsServer},
    {"log_type.DFSReplication", log_type_bit::kDfsReplication},
    {"log_type.LegacyFRS", log_type_bit::kFileReplication},
    {"log_type.CustomEventLog", log_type_bit::kCustom},
    {"log_type.WindowsForwardedEvents", log_type_bit::kForwarded}};

// parseAdvObjective refuses a text that lacks one of these top-level keys with result 8. It checks
// that the key is there, not what it holds.
constexpr std::string_view kJsonSections[] = {
    "events",         "general_match", "general_match_regex",
    "event_id_match", "user_match",    "source_match",
    "event_type",     "log_type",      "criticality"};

// The flags that parseAdvObjective normalises to "0" or "1". Note that general_match_regex is a
// plain top-level value, while the others sit inside their section.
constexpr std::string_view kJsonFlags[] = {
    "general_match.exclude", "general_match_regex", "event_id_match.exclude",
    "user_match.exclude", "source_match.exclude"};

// These limits are what parseAdvObjective holds a stored text to; going past one of them gives
// result 16. The lengths are in bytes, and a list's length is the sum of its items without
// separators.
constexpr std::size_t kMaxEvents = AdvancedObjectiveLimits::kEvents;
constexpr std::size_t kMaxEventsLength = AdvancedObjectiveLimits::kEventsLength;
constexpr std::size_t kMaxGeneralLength =
    AdvancedObjectiveLimits::kGeneralLength + 2; // with its stars
constexpr std::size_t kMaxListLength = AdvancedObjectiveLimits::kListLength;

// The USB objective of the JSON form: its any-id item stands for the device
// events only.
constexpr std::string_view kUsbEventsName = "Vexlo USB";
// loadAdvancedObjective puts this range in the place of "*" when the objective's events include
// the name above.
constexpr std::int32_t kUsbLow = 4230;
constexpr std::int32_t kUsbHigh = 4231;

// At most `length` bytes, never half a character: a cut sequence would be stored as U+FFFD.
std::string cut(const std::string& text, std::size_t length) {
  return Vexlo::cutAtCharacterBoundary(text, length);
}

// The lengths are compared first because std::equal walks the second text by the length of the
// first and would read past a shorter one.
bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // std::tolower is undefined for a negative char, so bytes above 127 go through unsigned
           // char.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The leading decimal number of `text` after blanks and an optional "+", as
// sscanf's "%u" reads it; none without a digit. Values past 32 bits are held at
// the 32-bit maximum.
std::optional<std::uint64_t> leadingNumber(std::string_view text,
                                           std::size_t &end) {
  // `end` receives the position after the last digit, so a caller can go on reading from there: "
  // +42-7" gives 42 with end 4. It is set on failure too. A leading "-" is not accepted and gives
  // no number.
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) {
    ++i;
  }
  if (i < text.size() && text[i] == '+') {
    ++i;
  }
  const std::size_t first = i;
  std::uint64_t value = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
    // Holding the value at 32 bits in each round keeps the 64-bit product from overflowing,
    // however many digits follow: "99999999999" ends as 4294967295. The later tests against 65535
    // therefore still see a number that is too large.
    value = std::min<std::uint64_t>(
        value * 10 + static_cast<unsigned>(text[i] - '0'), 0xFFFFFFFFull);
    ++i;
  }
  end = i;
  if (i == first) {
    return std::nullopt;
  }
  return value;
}

// A text without a leading number gives 0, which parseObjective treats as a mask that selects
// nothing.
std::uint32_t decimal(std::string_view text) {
  std::size_t end = 0;
  return static_cast<std::uint32_t>(leadingNumber(text, end).value_or(0));
}

// "[low-high]" as sscanf's "[%u-%u]" reads it.
std::optional<std::pair<std::uint64_t, std::uint64_t>>
bracketRange(std::string_view text) {
  // "[4624-4634]" is read in two steps: the number after the bracket ends at 4, so five characters
  // are removed and "-4634]" remains. The closing bracket is not asked for, and the two numbers
  // come back in the order written; loadTextObjective sorts them.
  if (text.empty() || text.front() != '[') {
    return std::nullopt;
  }
  std::size_t end = 0;
  const auto low = leadingNumber(text.substr(1), end);
  if (!low) {
    return std::nullopt;
  }
  text.remove_prefix(1 + end);
  if (text.empty() || text.front() != '-') {
    return std::nullopt;
  }
  const auto high = leadingNumber(text.substr(1), end);
  if (!high) {
    return std::nullopt;
  }
  return std::make_pair(*low, *high);
}

// The names come out in table order and bits without a name are left out, so a mask turned into
// names and back loses its unknown bits.
std::string joinNames(std::span<const NamedBit> names, std::int32_t mask) {
  std::string joined;
  for (const NamedBit &entry : names) {
    if ((mask & entry.bit) != 0) {
      joined += (joined.empty() ? "" : ",") + std::string(entry.name);
    }
  }
  return joined;
}

// The search is case-sensitive and looks for each name as a part of the text, so the separators
// and the order of the names do not matter.
std::int32_t maskOfNames(std::span<const NamedBit> names,
                         const std::string &text) {
  std::int32_t mask = 0;
  for (const NamedBit &entry : names) {
    if (text.find(entry.name) != std::string::npos) {
      mask |= entry.bit;
    }
  }
  return mask;
}

// The items of a JSON list node; a node holding a plain text is a list of that
// one text.
std::vector<std::string> listItems(const ptree &node) {
  std::vector<std::string> items;
  // A node without children is either a plain text or an empty list. An empty text counts as no
  // item, so both give an empty result.
  if (node.empty()) {
    if (!node.data().empty()) {
      items.push_back(node.data());
    }
    return items;
  }
  // Items are taken as they are, empty ones included; listNode and joinItems are where empty ones
  // are dropped.
  for (const auto &child : node) {
    items.push_back(child.second.data());
  }
  return items;
}

// Each value of `node` by its path ("user_match.data.#0" for the first item of
// a list), whatever order the keys were put in.
void flatten(const ptree &node, const std::string &path,
             std::map<std::string, std::string> &values) {
  if (node.empty()) {
    values[path] = node.data();
    return;
  }
  std::size_t index = 0;
  // List items have an empty key, so their position stands in for it. The map sorts the paths,
  // which makes key order irrelevant while the order of list items still counts: ["a","b"] and
  // ["b","a"] differ in "#0" and "#1".
  for (const auto &[key, child] : node) {
    flatten(child,
            path + "." + (key.empty() ? "#" + std::to_string(index) : key),
            values);
    ++index;
  }
}

std::map<std::string, std::string> flattened(const ptree &tree) {
  std::map<std::string, std::string> values;
  flatten(tree, "", values);
  return values;
}

std::size_t totalLength(const std::vector<std::string> &items) {
  std::size_t length = 0;
  for (const auto &item : items) {
    length += item.size();
  }
  return length;
}

// An item of a JSON list is a child with an empty key. Because empty items are left out, a list of
// empty texts becomes an empty node, which listItems reads back as no items.
ptree listNode(const std::vector<std::string> &items) {
  ptree list;
  for (const auto &item : items) {
    if (!item.empty()) {
      list.push_back({"", ptree(item)});
    }
  }
  return list;
}

// An empty item would leave two commas in a row, and splitting the text again would then yield an
// empty pattern.
std::string joinItems(const std::vector<std::string> &items) {
  std::string joined;
  for (const auto &item : items) {
    if (item.empty()) {
      continue;
    }
    joined += (joined.empty() ? "" : ",") + item;
  }
  return joined;
}

// A missing key counts as off, and so does a value other than exactly "1", for example "true".
bool flagOn(const ptree &tree, std::string_view key) {
  return tree.get<std::string>(std::string(key), "0") == "1";
}

// The general text of an entry and its compiled expression, from the match text
// as stored; `failure` says why an expression did not compile.
struct GeneralTerm {
  // `compiled` stays null both for a plain match text and for an expression that failed; `failure`
  // and the caller's regex flag tell the two apart. The pointer is shared so that the entries of
  // one objective can use a single compiled expression.
  std::string text;
  std::shared_ptr<const boost::regex> compiled;
  std::string failure;
};

GeneralTerm generalTerm(const std::string &match, bool regex) {
  GeneralTerm term;
  // An empty match text means no restriction, written as a glob or as an expression depending on
  // the mode. A plain text is searched anywhere in the record, so "logon" becomes "*logon*"; an
  // expression is used as written.
  if (match.empty()) {
    term.text = regex ? ".*" : "*";
  } else {
    term.text = regex ? match : "*" + match + "*";
  }
  if (!regex) {
    return term;
  }
  // The error is kept and not thrown, so that one bad expression costs its own objective and the
  // loader can name the reason and go on to the next.
  try {
    term.compiled = std::make_shared<const boost::regex>(term.text);
  } catch (const std::exception &e) {
    term.failure = e.what();
  }
  return term;
}

// Why the engine does not load an objective; the loader and the console's
// list ask the same questions, so the list shows what the loader skips.
constexpr char kNoExpression[] =
    "its general match expression does not compile";
constexpr char kNoEventId[] = "it names no usable event id";

// Without its expression the objective would take every record of its ids.
std::string generalProblem(const GeneralTerm &general, bool regex) {
  // An empty result means no problem. A plain match text has no compiled expression either, so the
  // regex flag has to be tested first.
  return regex && !general.compiled ? kNoExpression : std::string();
}

// An objective needs one item selecting an event id the engine matches: "*",
// a range, an id up to 65535 or a category with ids (a leading "-" is read
// past).
std::string eventIdProblem(const std::string &list,
                           std::span<const NamedEventIdCategory> categories) {
  for (std::string item : splitList(list, ',')) {
    if (!item.empty() && item.front() == '-') {
      item.erase(0, 1);
    }
    std::size_t end = 0;
    const auto id = leadingNumber(item, end);
    // One usable item is enough: "70000,4624" passes because of the second item, while "70000"
    // alone is refused. The loader leaves out unusable items one at a time, so these conditions
    // must stay in step with the ones in loadTextObjective.
    if (item == "*" || bracketRange(item) || (id && *id <= 65535) ||
        std::any_of(categories.begin(), categories.end(),
                    [&](const NamedEventIdCategory &c) {
                      return c.name == item &&
                             std::any_of(c.ids.begin(), c.ids.end(),
                                         [](std::int32_t i) {
                                           return i >= 0 && i <= 65535;
                                         });
                    })) {
      return std::string();
    }
  }
  // Reached when the list is empty as well as when its items were all unusable.
  return kNoEventId;
}

// The numbers are filled in before toNumbers so that a place it does not write still holds a
// usable criticality.
Core::Criticalities criticalityBlock(const CriticalitySet &set) {
  Core::Criticalities block = {0, 4, 4, 4, 0, 1};
  CriticalitySet::toNumbers(block, set);
  return block;
}

} // namespace

// No value means that the key or its section does not exist, which ends the numbering in
// loadObjectives. An existing but empty value comes back as an empty text, so the two stay
// distinct. Other settings errors are not caught here and go on to the caller.
std::optional<std::string> Core::readNumberedValue(const std::string &section,
                                                   const std::string &name) {
  try {
    return settings_.getStringLocked(section, name);
  } catch (const Vexlo::SettingsKeyNotFoundException &) {
    return std::nullopt;
  } catch (const Vexlo::SettingsSectionNotFoundException &) {
    return std::nullopt;
  }
}

// Returns 0 for a usable objective, 2 when the value is missing, and otherwise the result of
// parseObjective. With apply_access_entry at 1 it may also change the audit entry of the named
// path, so a caller that just wants the text must pass another value.
std::int32_t Core::readObjective(std::int32_t n, AuditObjective &record,
                                 std::int32_t apply_access_entry,
                                 std::vector<std::string> *cuts) {
  const auto value = readNumberedValue(std::string(kObjectiveSection),
                                       "Objective" + std::to_string(n));
  if (!value) {
    return 2;
  }
  const std::int32_t result = parseObjective(n, *value, record, cuts);
  if (result != 0) {
    return result;
  }
  // parseObjective has to run first, because it puts the category's name into eventIdDisplay when
  // the stored list is that category's id list. The privilege is asked for last, so a path that
  // does not qualify leaves it alone. What setAuditAce achieves does not affect the result: the
  // objective counts as read.
  if (apply_access_entry == 1 &&
      record.eventIdDisplay.find("File_Events") != std::string::npos &&
      configFlag(Vexlo::event_log_key::kFileAudit)) {
    const bool local = localPathKind(record.generalMatch) != 0;
    // A registry path is audited as a key: as a file it would never apply.
    if ((local || record.generalMatch.find("MACHINE") != std::string::npos) &&
        enableAuditPrivilege()) {
      setAuditAce(Vexlo::toWideString(record.generalMatch),
                  kGenericAll | kAccessSystemSecurity, kSubContainersAndObjects,
                  true, true, local ? 0 : 2);
    }
  }
  return 0;
}

// Returns 0, or 2 for an empty value or a wrong number of fields, 16 for an event type mask of
// zero, 8 for one without a known bit, and 64 and 32 for the same two cases of the log mask. After
// a failure the record may be partly filled: the criticality and the flags are set before the
// masks are checked.
std::int32_t Core::parseObjective(std::int32_t n, const std::string &value,
                                  AuditObjective &record,
                                  std::vector<std::string> *cuts) {
  if (value.empty()) {
    return 2;
  }
  const std::vector<std::string> fields =
      splitList(cut(value, kObjectiveLineLength), '\t');
  // The twelfth field, the regex flag, may be absent; the line is then read as a plain match. The
  // fields before it are required, since they are found by position.
  if (fields.size() < 11 || fields.size() > 12) {
    VEXLO_LOG(core_log::main(), error)
        << "Invalid format of audit policy: incorrect number of tokens at "
           "Objective"
        << n << ". Ignoring it.";
    return 2;
  }

  record.criticality.parse(cut(fields[0], 21), "");

  const auto flag = [&](const std::string &field, std::int32_t &value_out,
                        std::string &mode, std::string_view on_text,
                        std::string_view off_text) {
    // Anything but "1" reads as 0, so an empty or unreadable flag means "Include", and for the
    // regex flag a plain match.
    value_out = cut(field, 9) == "1" ? 1 : 0;
    mode = value_out == 1 ? on_text : off_text;
  };
  flag(fields[5], record.userExclude, record.userMatchMode, "Exclude",
       "Include");
  flag(fields[7], record.eventIdExclude, record.eventIdMatchMode, "Exclude",
       "Include");
  flag(fields.size() == 12 ? fields[11] : std::string(), record.generalRegex,
       record.generalRegexMode, "Regex", "");
  flag(fields[8], record.generalExclude, record.generalMatchMode, "Exclude",
       "Include");
  flag(fields[10], record.sourceExclude, record.sourceMatchMode, "Exclude",
       "Include");

  // At most three characters are read, so the number stays below 1000 and the conversion to a
  // signed mask cannot change it. A text without digits gives 0 and ends in the first refusal.
  const auto event_mask = static_cast<std::int32_t>(decimal(cut(fields[1], 3)));
  if (event_mask == 0) {
    return 16;
  }
  if ((event_mask & event_type_bit::kAll) == 0) {
    return 8;
  }
  record.eventTypeMask = event_mask;
  record.eventTypeNames = joinNames(kEventTypeNames, event_mask);

  const auto log_mask = static_cast<std::int32_t>(decimal(cut(fields[2], 3)));
  if (log_mask == 0) {
    return 64;
  }
  if ((log_mask & log_type_bit::kAll) == 0) {
    return 32;
  }
  record.logTypeMask = log_mask;
  record.logTypeNames = joinNames(kLogAbbreviations, log_mask);

  // A longer list keeps its whole items only: a number cut in two would select
  // an id nobody asked for.
  const auto whole_items = [&](const std::string &field, std::size_t capacity,
                               std::string_view name) {
    // The capacity counts one place more than the text may use, hence the minus one. Whatever lies
    // after the last whole item goes into `cuts` without its leading comma, so the loader can name
    // it in the log; a caller that passes no vector gets the shortened list without a notice.
    const std::size_t kept =
        Vexlo::listItemBoundary(field, capacity - 1, ',');
    if (kept < field.size() && cuts != nullptr) {
      std::string dropped = field.substr(kept);
      if (!dropped.empty() && dropped.front() == ',') {
        dropped.erase(0, 1);
      }
      cuts->push_back(std::string(name) + " list is longer than " +
                      std::to_string(capacity - 1) +
                      " characters; ignoring " + dropped);
    }
    return field.substr(0, kept);
  };
  record.eventIdList =
      whole_items(fields[3], AuditObjective::kEventIdCapacity, "event-id");
  // eventIdList keeps the ids as stored, while eventIdDisplay may change to a category name. The
  // first category whose list equals the whole text, apart from case, wins; a list that merely
  // contains a category's ids stays a list.
  record.eventIdDisplay = record.eventIdList;
  for (const NamedEventIdCategory &category : categories_) {
    if (equalsNoCase(record.eventIdList, category.idListText)) {
      record.eventIdDisplay = category.name;
      break;
    }
  }

  record.userMatch =
      whole_items(fields[6], AuditObjective::kUserCapacity, "user");
  record.sourceMatch =
      whole_items(fields[9], AuditObjective::kSourceCapacity, "source");
  // A stored "0" or "1" in the source field is read as no restriction on the source. putObjective
  // applies the same rule before it writes.
  if (record.sourceMatch == "0" || record.sourceMatch == "1") {
    record.sourceMatch = "*";
  }
  // The stored form holds the general text between two stars.
  record.generalMatch =
      cut(stripStars(cut(fields[4], AuditObjective::kGeneralCapacity + 1)),
          AuditObjective::kGeneralCapacity - 1);
  return 0;
}

// Returns 0 when the settings were saved and 1 when they were not. The new line is already in
// settings_ by the time saving starts, and a failed save does not take it back.
std::int32_t Core::writeObjective(std::int32_t n, AuditObjective &record,
                                  std::string *error,
                                  const std::string &shown_line) {
  putObjective(n, record, shown_line);
  return saveSettingsFor(std::string(kObjectiveSection),
                         {"Objective" + std::to_string(n)}, error)
             ? 0
             : 1;
}

void Core::putObjective(std::int32_t n, AuditObjective &record,
                        const std::string &shown_line) {
  VEXLO_LOG(core_log::policy(), info)
      << "Writing Objective Registry [" << n << "]";
  const CriticalitySet &c = record.criticality;
  // Places 1 to 3 share one value, so c[1] is written three times, and the last four places are
  // zeros. With 10 in places 4 and 5, as in "4,7,7,7,10,10,0,0,0,0", the text is exactly 21
  // characters, the length the reader accepts for this field.
  const std::string criticalities =
      cut(c[0] + "," + c[1] + "," + c[1] + "," + c[1] + "," + c[4] + "," +
              c[5] + ",0,0,0,0",
          21);

  // The masks are built from the name texts, not from the record's mask members, so a caller
  // changes the types through the names. Full names have to be tried first: "File Replication
  // Service" contains "Rep", which among the abbreviations stands for DFS Replication. Once one
  // full name is found, abbreviations in the same text are not considered.
  std::int32_t log_mask = maskOfNames(kLogFullNames, record.logTypeNames);
  if (log_mask == 0) {
    log_mask = maskOfNames(kLogAbbreviations, record.logTypeNames);
  }
  // This changes the caller's record too, and it must come before the comparison with the shown
  // line below, where the reader has made the same replacement.
  if (record.sourceMatch.empty() || record.sourceMatch == "0" ||
      record.sourceMatch == "1") {
    record.sourceMatch = "*";
  }
  const auto excludes = [](const std::string &mode) {
    return mode.find("Exclude") != std::string::npos ? "1" : "0";
  };
  // The order is the one parseObjective reads by position. The display form of the event ids is
  // written, so a category is stored by its name; loadTextObjective looks the name up again.
  std::string fields[] = {
      criticalities,
      std::to_string(maskOfNames(kEventTypeNames, record.eventTypeNames)),
      std::to_string(log_mask),
      record.eventIdDisplay.empty() ? "*" : record.eventIdDisplay,
      wrapInStars(record.generalMatch),
      excludes(record.userMatchMode),
      record.userMatch,
      excludes(record.eventIdMatchMode),
      excludes(record.generalMatchMode),
      record.sourceMatch,
      excludes(record.sourceMatchMode),
      record.generalRegexMode.find("Regex") != std::string::npos ? "1" : "0"};
  // A text the record holds as `shown_line` reads keeps that line's own text,
  // byte for byte: reading cut it to its capacity (or showed a category for
  // its id list), and writing back what was read would change what nobody
  // changed.
  bool kept = false;
  AuditObjective shown;
  // The shown line goes through the same reader as the record did, so equal texts mean that the
  // user left that field alone. An empty or unreadable line offers nothing to compare, and the
  // fields stay as built.
  if (!shown_line.empty() && parseObjective(n, shown_line, shown) == 0) {
    const std::vector<std::string> stored = splitList(shown_line, '\t');
    const auto keep = [&](std::size_t field, const std::string &now,
                          const std::string &then) {
      // For example, a stored source of "0" is shown as "*". If the record still says "*", the two
      // agree and "0" goes back into the line. The size test comes first because `stored` is split
      // from the uncut line.
      if (field < stored.size() && now == then && fields[field] != stored[field]) {
        fields[field] = stored[field];
        kept = true;
      }
    };
    keep(3, record.eventIdDisplay, shown.eventIdDisplay);
    keep(4, record.generalMatch, shown.generalMatch);
    keep(6, record.userMatch, shown.userMatch);
    keep(9, record.sourceMatch, shown.sourceMatch);
  }
  std::string line = fields[0];
  for (std::size_t i = 1; i < std::size(fields); ++i) {
    line += '\t' + fields[i];
  }
  // A kept text may be longer than its field's capacity, so cutting the line could remove the very
  // text that was kept, or the fields after it. A line made wholly from the record is held to the
  // length the reader accepts.
  settings_.setStringLocked(std::string(kObjectiveSection),
                            "Objective" + std::to_string(n),
                            kept ? line : cut(line, kObjectiveLineLength));
}

// Returns 1 when the settings do not give the value, whatever the reason, and otherwise the result
// of parseAdvObjective, where 2 stands for a value that is present but empty.
std::int32_t Core::readAdvObjective(std::int32_t n, ptree &tree) {
  VEXLO_LOG(core_log::policy(), info)
      << "Reading AdvObjective Registry [" << n << "]";
  std::string value;
  try {
    value = settings_.getStringLocked(std::string(kAdvObjectiveSection),
                                      "AdvObjective" + std::to_string(n));
  } catch (const Vexlo::SettingsException &e) {
    VEXLO_LOG(core_log::main(), debug)
        << "Fails to read policy " << n << ". Ignoring the rest." << e.what();
    return 1;
  }
  return parseAdvObjective(n, value, tree);
}

// Checks a stored text and rebuilds it in one fixed shape. Returns 0, or 2 for an empty text, 8
// for a missing section, 16 for a text past the limits and 32 for text that cannot be parsed or
// lacks a criticality. `tree` is assigned as the last step, so after a failure it still holds what
// the caller put there.
std::int32_t Core::parseAdvObjective(std::int32_t n, const std::string &value,
                                     ptree &tree) {
  if (value.empty()) {
    VEXLO_LOG(core_log::main(), error)
        << "The policy " << n << " has empty value. Ignoring it.";
    return 2;
  }
  const auto invalid = [n](std::int32_t result) {
    VEXLO_LOG(core_log::main(), error)
        << "Invalid format of audit policy " << n << ". Ignoring it.";
    return result;
  };
  try {
    ptree stored;
    std::istringstream in(value);
    Vexlo::JSONFormatter().read(stored, in);
    for (std::string_view section : kJsonSections) {
      if (!stored.get_child_optional(std::string(section))) {
        return invalid(8);
      }
    }
    const std::vector<std::string> events =
        listItems(stored.get_child("events"));
    const std::string general =
        stored.get<std::string>("general_match.data", "");
    // The default ptree() is a temporary that lives until the end of this statement. listItems
    // copies the texts out of it, so the result stays valid; holding the node itself by reference
    // would not work.
    const auto ids =
        listItems(stored.get_child("event_id_match.data", ptree()));
    const auto users = listItems(stored.get_child("user_match.data", ptree()));
    const auto sources =
        listItems(stored.get_child("source_match.data", ptree()));
    if (events.size() > kMaxEvents || totalLength(events) > kMaxEventsLength ||
        general.size() > kMaxGeneralLength ||
        totalLength(ids) > kMaxListLength ||
        totalLength(users) > kMaxListLength ||
        totalLength(sources) > kMaxListLength) {
      return invalid(16);
    }

    // A new tree is filled instead of the stored one being corrected. Unknown keys drop out,
    // missing flags become "0" and empty list items disappear, so loadAdvancedObjective can fetch
    // the lists without a default and putAdvObjective can compare two trees value by value.
    ptree normal;
    normal.put_child("events", listNode(events));
    normal.put("general_match.data", stripStars(general));
    normal.put_child("event_id_match.data", listNode(ids));
    normal.put_child("user_match.data", listNode(users));
    normal.put_child("source_match.data", listNode(sources));
    for (std::string_view key : kJsonFlags) {
      normal.put(std::string(key), flagOn(stored, key) ? "1" : "0");
    }
    for (const NamedBit &entry : kJsonEventTypes) {
      normal.put(std::string(entry.name),
                 flagOn(stored, entry.name) ? "1" : "0");
    }
    for (const NamedBit &entry : kJsonLogTypes) {
      normal.put(std::string(entry.name),
                 flagOn(stored, entry.name) ? "1" : "0");
    }

    // The native level must be validated first because the other three checks take it as an
    // argument. These reads have no default: a missing key throws and ends as result 32. The
    // syslog value fills places 1 to 3, as in the text form.
    const auto keys = CriticalitySet::kJsonKeys;
    const std::string native = validateNativeCriticality(
        stored.get<std::string>(std::string(keys[0])));
    const std::string syslog = validateSyslogCriticality(
        stored.get<std::string>(std::string(keys[1])), native, "");
    const std::string cef = validateCefCriticality(
        stored.get<std::string>(std::string(keys[4])), native);
    const std::string leef = validateLeefCriticality(
        stored.get<std::string>(std::string(keys[5])), native);
    normal.put(std::string(keys[0]), native);
    normal.put(std::string(keys[1]), syslog);
    normal.put(std::string(keys[2]), syslog);
    normal.put(std::string(keys[3]), syslog);
    normal.put(std::string(keys[4]), cef);
    normal.put(std::string(keys[5]), leef);
    for (std::size_t i = CriticalitySet::kUsed; i < CriticalitySet::kCount;
         ++i) {
      normal.put(std::string(keys[i]), "0");
    }
    tree = std::move(normal);
  } catch (const std::exception &) {
    return invalid(32);
  }
  return 0;
}

// True means that the settings were saved. As with the text form, the value is put into settings_
// before the save and stays there if the save fails.
bool Core::writeAdvObjective(std::int32_t n, const ptree &tree,
                             std::string *error,
                             const std::string &shown_text) {
  putAdvObjective(n, tree, shown_text);
  return saveSettingsFor(std::string(kAdvObjectiveSection),
                         {"AdvObjective" + std::to_string(n)}, error);
}

void Core::putAdvObjective(std::int32_t n, const ptree &tree,
                           const std::string &shown_text) {
  VEXLO_LOG(core_log::policy(), info)
      << "Writing AdvObjective Registry [" << n << "]";
  // A tree that holds what the shown text reads as changes nothing: the text
  // is kept as it is, not written again in the formatter's layout.
  ptree shown;
  // `shown` is in the normal shape, so `tree` compares equal when it came from parseAdvObjective
  // and was not edited. Layout and key order of the shown text play no part, but a key that the
  // normal shape lacks makes the trees differ.
  if (!shown_text.empty() && parseAdvObjective(n, shown_text, shown) == 0 &&
      flattened(shown) == flattened(tree)) {
    settings_.setStringLocked(std::string(kAdvObjectiveSection),
                              "AdvObjective" + std::to_string(n), shown_text);
    return;
  }
  // The stored form carries the general text between stars and the tree does not, so "logon" is
  // written as "*logon*" and the reader strips it again. The work is done on a copy because the
  // caller's tree must stay without them.
  ptree copy = tree;
  copy.put("general_match.data",
           "*" + tree.get<std::string>("general_match.data", "") + "*");
  std::ostringstream out;
  Vexlo::JSONFormatter().write(copy, out);
  settings_.setStringLocked(std::string(kAdvObjectiveSection),
                            "AdvObjective" + std::to_string(n), out.str());
}

// The list is emptied before the setting is read, so a missing setting leaves no texts from an
// earlier load. The texts are separated by tabs and keep their order.
void Core::loadTruncationTexts() {
  truncation_texts_.clear();
  std::string list;
  try {
    list = settings_.getStringLocked(
        std::string(Vexlo::section::kNetwork),
        std::string(Vexlo::event_log_key::kTruncateList));
  } catch (const Vexlo::SettingsException &) {
    return;
  }
  for (const std::string &piece : splitList(list, '\t')) {
    if (piece.empty()) {
      VEXLO_LOG(core_log::main(), trace) << "Skipping empty line\n";
      continue;
    }
    truncation_texts_.push_back(piece);
    VEXLO_LOG(core_log::main(), trace) << "Line: \"" << piece << "\"";
  }
}

// A setting that is missing or cannot be read counts as off; a number other than zero counts as
// on.
bool Core::configFlag(std::string_view key) {
  try {
    return settings_.getIntLocked(std::string(Vexlo::section::kConfig),
                                  std::string(key)) != 0;
  } catch (const Vexlo::SettingsException &) {
    return false;
  }
}

// Returns how many objectives and access policies were loaded, which is not the length of the
// match list: an objective for "4624,4634" adds two entries and counts once. The order of loading
// matters, since the matcher takes entries in list order and, without CritAudit, stops at the
// first match.
std::int32_t Core::loadObjectives(std::int32_t apply_access_entry) {
  const auto config_flag = [this](std::string_view key) {
    return configFlag(key);
  };
  const bool audit = config_flag(Vexlo::config_key::kAudit);
  const bool advanced = config_flag(Vexlo::event_log_key::kAdvancedAudit);
  bool audit_all = false;
  // The resets have to come before the loops, because loading an objective notes the audit
  // categories it needs. A reset after them would lose those notes.
  if (audit) {
    audit_all = config_flag(Vexlo::config_key::kAuditAll);
    resetRequiredAuditCategories();
    resetAdvancedAuditPolicy();
  }

  const std::int32_t file_policies = loadAccessPolicies(false);
  const std::int32_t registry_policies = loadAccessPolicies(true);

  // Every number up to the first missing one is read; one that cannot be used
  // is logged and skipped, and the objectives after it stay in force.
  std::int32_t loaded = 0;
  // The JSON form is read when both settings are on. With auditing off, the text form is read even
  // if the advanced setting is on.
  if (audit && advanced) {
    for (std::int32_t n = 1;; ++n) {
      const auto present =
          readNumberedValue(std::string(kAdvObjectiveSection),
                            "AdvObjective" + std::to_string(n));
      if (!present) {
        VEXLO_LOG(core_log::main(), debug)
            << "Fails to read policy " << n << ". Ignoring the rest.";
        break;
      }
      if (loadAdvancedObjective(n)) {
        ++loaded;
      }
    }
  } else {
    AuditObjective record;
    for (std::int32_t n = 1;; ++n) {
      const auto present = readNumberedValue(std::string(kObjectiveSection),
                                             "Objective" + std::to_string(n));
      if (!present) {
        break;
      }
      if (present->empty()) {
        VEXLO_LOG(core_log::main(), error)
            << "The policy " << n << " has empty value. Ignoring it.";
        // An empty value is a gap in use, not the end of the numbering: with Objective2 empty,
        // Objective3 is still read.
        continue;
      }
      if (loadTextObjective(n, record, apply_access_entry, audit, audit_all)) {
        ++loaded;
      }
    }
    // Applied once after the loop, when the categories of the text objectives have all been noted.
    if (audit) {
      applyAuditPolicy();
    }
  }
  if (audit && config_flag(Vexlo::event_log_key::kFileAudit) &&
      file_policies + registry_policies > 0) {
    if (advanced) {
      enableFileAndRegistrySubcategories();
    } else {
      enableObjectAccessForPolicies();
    }
  }
  if (audit && advanced) {
    setAdvancedAuditSelections();
  }
  return loaded + file_policies + registry_policies;
}

// The checks run in the loader's order, so the first problem found is the one the loader would
// log. An empty text means that the objective can be loaded. The expression is compiled on each
// call just for this answer.
std::string Core::objectiveProblem(const AuditObjective &record) const {
  const bool regex = record.generalRegex == 1;
  std::string problem =
      generalProblem(generalTerm(record.generalMatch, regex), regex);
  return problem.empty() ? eventIdProblem(record.eventIdList, categories_)
                         : problem;
}

// Looks at the expression alone, as loadAdvancedObjective does; the text form's test for a usable
// event id has no counterpart here.
std::string Core::advObjectiveProblem(const ptree &tree) const {
  const bool regex = flagOn(tree, "general_match_regex");
  return generalProblem(
      generalTerm(tree.get<std::string>("general_match.data", ""), regex),
      regex);
}

bool Core::loadTextObjective(std::int32_t n, AuditObjective &record,
                             std::int32_t apply_access_entry, bool audit,
                             bool audit_all) {
  // The caller uses one record for the whole loop, and a failed read can leave it partly filled,
  // so it starts out fresh for each objective.
  record = AuditObjective();
  std::vector<std::string> cuts;
  const std::int32_t result =
      readObjective(n, record, apply_access_entry, &cuts);
  for (const std::string &cut : cuts) {
    VEXLO_LOG(core_log::main(), warning)
        << "Objective" << n << ": " << Vexlo::escapeControlCharacters(cut);
  }
  if (result != 0) {
    // A wrong number of fields was logged by the reader.
    if (result != 2) {
      VEXLO_LOG(core_log::main(), error)
          << "Invalid format of audit policy " << n
          << ": the event type or log mask names no known type. Ignoring it.";
    }
    return false;
  }

  const Criticalities criticalities = criticalityBlock(record.criticality);
  const bool regex = record.generalRegex == 1;
  // The expression is checked before the event ids are walked, so an objective refused here notes
  // no audit categories and adds no entries.
  const GeneralTerm general = generalTerm(record.generalMatch, regex);
  if (const std::string problem = generalProblem(general, regex);
      !problem.empty()) {
    VEXLO_LOG(core_log::main(), error)
        << "Objective" << n << " is not loaded: " << problem << " ("
        << general.failure << ")";
    return false;
  }
  const std::string source =
      record.sourceMatch.empty() ? "*" : record.sourceMatch;
  // The flag tells AddToList to compile each name between the commas as a pattern of its own;
  // without it the text is one pattern.
  const std::int32_t user_is_list =
      record.userMatch.find(',') != std::string::npos ? 1 : 0;

  // Audit categories are noted just for objectives that take in the Security log, and when
  // auditing is on.
  const bool note_audit =
      audit && (record.logTypeMask & log_type_bit::kSecurity) != 0;
  // An objective that asks for neither outcome, such as one for Info alone, is noted for both
  // success and failure, since it gives no choice between them.
  const std::int32_t audit_flags =
      (record.eventTypeMask &
       (event_type_bit::kSuccess | event_type_bit::kFailure)) != 0
          ? record.eventTypeMask
          : event_type_bit::kSuccess | event_type_bit::kFailure;

  bool any_id = false;
  // One flag for each possible id. Repeated and overlapping items fall together here, and the ids
  // come out in ascending order whatever the order of the list.
  std::vector<bool> collected(65536, false);
  // A negative id from a category turns into a huge unsigned number in the cast and is dropped by
  // the same test as one beyond 65535. This also keeps the index into `collected` within its
  // bounds.
  const auto collect = [&](std::uint64_t id) {
    if (id > 65535) {
      return;
    }
    if (note_audit) {
      noteRequiredAuditCategories(static_cast<std::int32_t>(id), audit_flags);
    }
    collected[id] = true;
  };
  for (std::string item : splitList(record.eventIdList, ',')) {
    if (!item.empty() && item.front() == '-') {
      item.erase(0, 1);
    }
    if (item == "*") {
      any_id = true;
      if (note_audit && audit_all) {
        noteRequiredAuditCategories(kAnyEventId, audit_flags);
      }
      continue;
    }
    // Categories are looked up before numbers, so a category whose name begins with a digit is
    // still found by its name. The comparison here is case-sensitive.
    const auto category = std::find_if(
        categories_.begin(), categories_.end(),
        [&](const NamedEventIdCategory &c) { return c.name == item; });
    if (category != categories_.end()) {
      for (std::int32_t id : category->ids) {
        collect(static_cast<std::uint64_t>(id));
      }
      continue;
    }
    std::size_t end = 0;
    if (const auto id = leadingNumber(item, end)) {
      if (*id > 65535) {
        VEXLO_LOG(core_log::main(), warning)
            << "Objective" << n << ": the event id " << item
            << " is beyond 65535; it is left out";
      }
      collect(*id);
      continue;
    }
    if (const auto range = bracketRange(item)) {
      // The ends may be written in either order, and the upper one is held to the highest id:
      // "[10-5]" collects 5 to 10, and "[65000-70000]" collects 65000 to 65535. Without the limit
      // the loop could run over four billion numbers.
      const std::uint64_t low =
          std::min<std::uint64_t>(std::min(range->first, range->second), 65535);
      const std::uint64_t high =
          std::min<std::uint64_t>(std::max(range->first, range->second), 65535);
      for (std::uint64_t id = low; id <= high; ++id) {
        collect(id);
      }
      continue;
    }
    if (!item.empty()) {
      VEXLO_LOG(core_log::main(), warning)
          << "Objective" << n << ": the event id item '" << item
          << "' is no event id, range or category; it is left out";
    }
  }
  // The items were named above as they were read; the verdict is the list's.
  if (const std::string problem = eventIdProblem(record.eventIdList, categories_);
      !problem.empty()) {
    VEXLO_LOG(core_log::main(), error)
        << "Objective" << n << " is not loaded: " << problem;
    return false;
  }

  // The final "*" is the second general term and means that there is none, so AddToList uses the
  // general pattern alone. The compiled expression is shared by the entries made here.
  const auto add = [&](std::int32_t low, std::int32_t high) {
    AddToList(low, high, record.userMatch.c_str(), general.text.c_str(),
              criticalities, record.generalExclude, record.eventIdExclude,
              record.userExclude, user_is_list, record.eventTypeMask,
              record.logTypeMask, source, record.sourceExclude,
              record.generalRegex, general.compiled, n, "*");
  };
  // One entry for any id covers whatever single ids the list names besides, so these are not
  // added. The matcher tests the lower bound for kAnyEventId and then ignores the upper one.
  if (any_id) {
    add(kAnyEventId, kAnyEventId);
    return true;
  }
  for (std::int32_t id = 0; id < 65536; ++id) {
    if (!collected[static_cast<std::size_t>(id)]) {
      continue;
    }
    std::int32_t last = id;
    // Neighbouring ids are joined into one entry: 4624, 4625 and 4634 give the ranges 4624-4625
    // and 4634-4634. Each entry compiles its own patterns and is tested for each record, so a long
    // list costs less this way. The bound is tested before the flag, which keeps the index valid
    // at 65535.
    while (last + 1 < 65536 && collected[static_cast<std::size_t>(last + 1)]) {
      ++last;
    }
    add(id, last);
    // The loop's own increment then continues behind the range just added.
    id = last;
  }
  return true;
}

// Returns true when the objective passed its checks and its event ids were walked. The tree is in
// the reader's normal shape, so the list nodes fetched below without a default are there.
bool Core::loadAdvancedObjective(std::int32_t n) {
  ptree tree;
  if (readAdvObjective(n, tree) != 0) {
    return false;
  }
  Criticalities criticalities;
  {
    CriticalitySet set;
    for (std::size_t i = 0; i < CriticalitySet::kUsed; ++i) {
      set[i] =
          tree.get<std::string>(std::string(CriticalitySet::kJsonKeys[i]), "");
    }
    criticalities = criticalityBlock(set);
  }
  std::int32_t event_mask = 0;
  for (const NamedBit &entry : kJsonEventTypes) {
    event_mask |= flagOn(tree, entry.name) ? entry.bit : 0;
  }
  // No event type switched on means no restriction, so the mask becomes that of all types. The
  // text form differs: there a mask of zero makes the objective invalid. The log mask below
  // follows the same rule.
  if (event_mask == 0) {
    event_mask = event_type_bit::kAll;
  }
  std::int32_t log_mask = 0;
  for (const NamedBit &entry : kJsonLogTypes) {
    log_mask |= flagOn(tree, entry.name) ? entry.bit : 0;
  }
  if (log_mask == 0) {
    log_mask = log_type_bit::kAll;
  }
  const bool regex = flagOn(tree, "general_match_regex");
  const GeneralTerm general =
      generalTerm(tree.get<std::string>("general_match.data", ""), regex);
  if (const std::string problem = generalProblem(general, regex);
      !problem.empty()) {
    VEXLO_LOG(core_log::main(), error)
        << "AdvObjective" << n << " is not loaded: " << problem << " ("
        << general.failure << ")";
    return false;
  }
  // Source terms are matched as the administrator wrote them; escaping is for
  // display only. The reader held the items to what an objective holds.
  std::string source = joinItems(listItems(tree.get_child("source_match.data")));
  // With its empty items removed the list may have nothing left; "*" then stands for no
  // restriction, which AddToList recognises and for which it compiles no source pattern.
  if (source.empty()) {
    source = "*";
  }
  std::string user = joinItems(listItems(tree.get_child("user_match.data")));
  if (user.empty()) {
    user = "*";
  }
  const std::int32_t user_is_list = user.find(',') != std::string::npos ? 1 : 0;
  const auto events = listItems(tree.get_child("events"));
  const bool usb =
      std::find(events.begin(), events.end(), kUsbEventsName) != events.end();

  for (const std::string &item :
       listItems(tree.get_child("event_id_match.data"))) {
    std::int32_t low = 0;
    std::int32_t high = 0;
    if (item == "*") {
      // For the USB objective "*" becomes the range 4230 to 4231. Otherwise the upper bound of 0
      // has no effect, because the matcher does not compare it when the lower one is kAnyEventId.
      low = usb ? kUsbLow : kAnyEventId;
      high = usb ? kUsbHigh : 0;
    } else {
      std::size_t digits = 0;
      while (digits < item.size() &&
             std::isdigit(static_cast<unsigned char>(item[digits]))) {
        ++digits;
      }
      std::uint16_t id = 0;
      for (std::size_t i = 0; i < digits; ++i) {
        id = static_cast<std::uint16_t>(id * 10 + (item[i] - '0'));
      }
      // A single id is a range of one: "4624" gives 4624 for both bounds. Each item becomes an
      // entry of its own, in list order, without the joining of neighbours done for the text form.
      low = high = id;
    }
    AddToList(low, high, user.c_str(), general.text.c_str(), criticalities,
              flagOn(tree, "general_match.exclude") ? 1 : 0,
              flagOn(tree, "event_id_match.exclude") ? 1 : 0,
              flagOn(tree, "user_match.exclude") ? 1 : 0, user_is_list,
              event_mask, log_mask, source,
              flagOn(tree, "source_match.exclude") ? 1 : 0, regex ? 1 : 0,
              general.compiled, n, "*");
  }
  // Comes after the checks above, so an objective that was refused does not have its events
  // applied.
  applyAdvancedObjectiveEvents(tree);
  return true;
}
