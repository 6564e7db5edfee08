// The match list and the matcher: entries are built (and their patterns
// compiled) once when the objectives load; every record then passes an integer
// pre-filter over all entries and, when some fit, the pattern checks of those
// entries in list order.
#include <boost/regex.hpp>
#include <new>
#include <stdexcept>

#include "VexloEventCollector/eventlog/core.h"
#include "VexloEventCollector/eventlog/detail/core_logging.h"
#include "vexlo/foundation/common.h"

namespace {

// A text cut to `length` bytes.
std::string cut(std::string text, std::size_t length) {
  if (text.size() > length) {
    text.resize(length);
  }
  return text;
}

// Each ","-separated item (cut to `item_length`) converted from a glob, joined
// again by ",".
std::string globList(const std::string &text, std::size_t item_length) {
  std::string joined;
  bool first = true;
  for (const std::string &item : splitList(text, ',')) {
    if (!first) {
      joined += ',';
    }
    first = false;
    joined += Vexlo::globToRegex(cut(item, item_length), false);
  }
  return joined;
}

std::vector<ObjectivePattern> compileList(const std::string &patterns,
                                          bool is_list) {
  std::vector<ObjectivePattern> compiled;
  if (!is_list) {
    compiled.emplace_back(patterns);
    return compiled;
  }
  for (const std::string &item : splitList(patterns, ',')) {
    compiled.emplace_back(item);
  }
  return compiled;
}

// The form under which the classic engine's object-access records name a
// volume, used when a search error of such a record is logged.
std::string dynamicVolumeForm(const std::string &pattern) {
  const std::string head =
      "*\\Device\\HarddiskDmVolumes\\PhysicalDmVolumes\\BlockVolume*";
  if (pattern.size() < 5) {
    return head;
  }
  return head + "\\" + pattern.substr(4);
}

} // namespace

// The subjects of one record. Converted to the patterns' form at most once per
// record, and only when some pattern has to be searched.
struct Core::MatchSubjects {
  const std::string *user;
  const std::string *text;
  const std::string *source;
  std::optional<std::wstring> wide_user;
  std::optional<std::wstring> wide_text;
  std::optional<std::wstring> wide_source;

  const std::wstring &wide(std::optional<std::wstring> &slot,
                           const std::string *narrow) {
    if (!slot) {
      slot = ObjectivePattern::toSubject(narrow ? std::string_view(*narrow)
                                                : std::string_view());
    }
    return *slot;
  }
};

void Core::AddToList(std::int32_t low, std::int32_t high, const char *user_text,
                     const char *general_text,
                     std::span<const std::int32_t, 6> criticalities,
                     std::int32_t general_exclude,
                     std::int32_t event_id_exclude, std::int32_t user_exclude,
                     std::int32_t user_is_list, std::int32_t event_type_mask,
                     std::int32_t log_mask, const std::string &source_text,
                     std::int32_t source_exclude, std::int32_t general_regex,
                     std::shared_ptr<const boost::regex> compiled_expression,
                     std::int32_t objective_number,
                     const std::string &second_general_term) {
  VEXLO_LOG(core_log::main(), trace)
      << "AddToList(), bottom:" << low << ", top:" << high;
  if (user_text == nullptr || general_text == nullptr) {
    return;
  }
  const std::string user = user_text;
  const std::string general = general_text;
  try {
    ObjectiveNode node;
    node.low = low;
    node.high = high;
    std::copy(criticalities.begin(), criticalities.end(),
              node.criticalities.begin());
    node.excludeflag = user_exclude;
    node.generalExclude = general_exclude;
    node.excludeidflag = event_id_exclude;
    node.generalRegex = general_regex;
    node.compiledGeneral = std::move(compiled_expression);
    node.eventTypeMask = event_type_mask;
    node.logTypeMask = log_mask;
    node.userIsList = user_is_list;
    node.sourceExclude = source_exclude;
    node.objectiveNumber = objective_number;
    node.userAny = user == "*";
    node.generalAny = general == "***" && second_general_term == "*";
    node.sourceAny = source_text == "*";

    // Patterns are kept whole: a pattern cut short would match other texts
    // than its own (or fail to compile), and the texts it is made of already
    // hold no more than their objective or policy does.
    node.userPattern = user_is_list == 1 ? globList(user, 255)
                                         : Vexlo::globToRegex(user, false);

    std::string general_pattern = Vexlo::globToRegex(general, false);
    if (second_general_term != "*" && second_general_term != "^.*$") {
      const std::string second =
          general_regex == 1 ? "^.*" + second_general_term + ".*$"
                             : Vexlo::globToRegex(second_general_term, true);
      general_pattern = "^.*(?=" + general_pattern + ")(?" +
                        (general_exclude == 1 ? "!" : "=") + second + ").*$";
    }
    node.generalPattern = std::move(general_pattern);

    node.sourcePattern = source_text.find(',') == std::string::npos
                             ? Vexlo::globToRegex(source_text, false)
                             : globList(source_text, 259);

    // Compiled here, once per load; the matcher never compiles.
    if (!node.userAny || user_is_list == 1) {
      node.userExpressions = compileList(node.userPattern, user_is_list == 1);
    }
    if (general_regex != 1 && !node.generalAny) {
      node.generalExpression = ObjectivePattern(node.generalPattern);
    }
    if (!node.sourceAny) {
      node.sourceExpressions = compileList(node.sourcePattern, true);
    }

    nodes_.push_back(std::move(node));
    ObjectiveNode *added = &nodes_.back();
    filters_.push_back({added->low, added->high, added->eventTypeMask,
                        added->logTypeMask, added});
    if (tail_ != nullptr) {
      tail_->next = added;
    }
    tail_ = added;
    if (head_ == nullptr) {
      head_ = added;
    }
  } catch (const std::bad_alloc &) {
    VEXLO_LOG(core_log::main(), error)
        << "Memory Allocation exception: failed to add new audit "
           "policy to the list. The system may be low on memory.";
  }
}

void Core::resetCurrentNode() {
  current_node_ = head_;
  if (isTraceFlagOn()) {
    VEXLO_LOG(core_log::main(), trace) << "re-initialising currentnode to head";
  }
}

void Core::clearObjectives() {
  current_node_ = nullptr;
  candidates_.clear();
  filters_.clear();
  nodes_.clear();
  match_index_.clear();
  head_ = nullptr;
  tail_ = nullptr;
}

bool Core::FastCheckObjective(std::int32_t event_id, std::int32_t type_bit,
                              std::int32_t log_bit) {
  if (objective_count_ == 0) {
    return false;
  }
  try {
    candidates_.clear();
    current_node_ = head_;
    const bool trace = core_log::detailed(Vexlo::log::debug);
    // Records carry 16-bit ids; anything wider is compared by its low 16 bits.
    const std::int32_t id = static_cast<std::uint16_t>(event_id);
    for (const RangeFilter &filter : filters_) {
      if (filter.low != kAnyEventId && (id < filter.low || id > filter.high)) {
        continue;
      }
      if (trace) {
        VEXLO_LOG(core_log::main(), trace)
            << "FCO: Checking event " << event_id << " against " << filter.high
            << " and etype " << type_bit << " against " << filter.eventTypeMask
            << " and stype " << log_bit << " sourcename " << filter.logTypeMask;
      }
      if ((type_bit & filter.eventTypeMask) != 0 &&
          (log_bit & filter.logTypeMask) != 0) {
        candidates_.push_back(filter.node);
      }
    }
    current_node_ = nullptr;
  } catch (const std::exception &) {
    VEXLO_LOG(core_log::main(), error)
        << "FastCheckObjective: Error encountered!";
    VEXLO_LOG(core_log::main(), error)
        << " EventID is " << event_id << " etype is " << type_bit
        << "  stype is " << log_bit;
    candidates_.clear();
    return false;
  }
  return !candidates_.empty();
}

bool Core::matchCandidates(std::int32_t event_id, const std::string *user,
                           const std::string *text, const std::string *source,
                           Criticalities &criticalities, std::int32_t classic) {
  if (objective_count_ == 0) {
    return false;
  }
  const bool trace = core_log::detailed(Vexlo::log::debug);
  MatchSubjects subjects{user, text, source, {}, {}, {}};
  bool found = false;
  for (const ObjectiveNode *candidate : candidates_) {
    std::int32_t user_match = 0;
    std::int32_t general_match = 0;
    std::int32_t source_match = 0;
    Criticalities candidate_levels = criticalities;
    bool result = false;
    try {
      result = CheckObjective(*candidate, event_id, subjects, user_match,
                              general_match, source_match, classic,
                              candidate_levels);
    } catch (const std::exception &) {
      VEXLO_LOG(core_log::main(), error) << "CheckObjective CRASH";
    }
    if ((candidate->excludeflag != 0 && user_match != 0) ||
        (candidate->generalExclude != 0 && general_match != 0) ||
        (candidate->sourceExclude != 0 && source_match != 0) ||
        (result && candidate->excludeidflag != 0)) {
      if (trace) {
        VEXLO_LOG(core_log::main(), debug) << "Excluding this event";
      }
      return false;
    }
    if (result) {
      // With CritAudit the event carries the highest native level that any
      // matching objective gives it (between equal levels the later
      // objective's values): the setting is there to show the maximum, and a
      // later catch-all objective must not lower what an earlier one raised.
      if (!found || candidate_levels[0] >= criticalities[0]) {
        criticalities = candidate_levels;
      }
      found = true;
      if (trace) {
        VEXLO_LOG(core_log::main(), debug) << "Checkobjective: node found";
      }
      if (!crit_audit_) {
        return true;
      }
    }
  }
  return found;
}

bool Core::CheckObjective(const ObjectiveNode &entry, std::int32_t event_id,
                          MatchSubjects &subjects, std::int32_t &user_match,
                          std::int32_t &general_match,
                          std::int32_t &source_match, std::int32_t classic,
                          Criticalities &criticalities) {
  if (subjects.user == nullptr || subjects.text == nullptr) {
    VEXLO_LOG(core_log::main(), trace)
        << "CheckObjective: No Username or Match Term supplied";
    return false;
  }
  const bool trace = core_log::detailed(Vexlo::log::debug);
  const std::string no_source;
  const std::string &source = subjects.source ? *subjects.source : no_source;
  if (trace) {
    VEXLO_LOG(core_log::main(), debug)
        << "CheckObjective ([" << entry.generalPattern << ","
        << entry.excludeidflag << "," << entry.excludeflag << ","
        << entry.userPattern << "," << entry.sourcePattern << ","
        << entry.sourceExclude << "]," << event_id << ","
        << Vexlo::escapeControlCharacters(*subjects.user) << ","
        << Vexlo::escapeControlCharacters(*subjects.text) << ","
        << Vexlo::escapeControlCharacters(source) << ")";
  }

  // User: any item of a list, else the one pattern.
  if (entry.userIsList == 1) {
    const std::wstring &user = subjects.wide(subjects.wide_user, subjects.user);
    for (const ObjectivePattern &pattern : entry.userExpressions) {
      if (pattern.search(user)) {
        user_match = 1;
        break;
      }
    }
  } else if (entry.userAny) {
    user_match = 1;
  } else {
    const ObjectivePattern &pattern = entry.userExpressions.front();
    user_match = pattern.matchesEverything() ||
                         pattern.search(subjects.wide(subjects.wide_user, subjects.user))
                     ? 1
                     : 0;
  }
  if (trace) {
    VEXLO_LOG(core_log::main(), trace)
        << "Match->excludeflag: " << entry.excludeflag
        << " Match->excludeidflag: " << entry.excludeidflag;
    VEXLO_LOG(core_log::main(), trace) << "usermatch: " << user_match;
  }
  const auto result = [&] {
    return user_match == 1 && general_match == 1 && source_match == 1;
  };
  if ((entry.excludeflag == 0) != (user_match == 1)) {
    return result();
  }

  const bool classic_object_access = classic == 1 &&
                                     isObjectAccessEvent(event_id) &&
                                     entry.generalPattern.size() > 2;
  if (classic_object_access && trace) {
    VEXLO_LOG(core_log::main(), debug)
        << "CheckObjective: CORE03 object access..";
  }

  // General: the administrator's expression, or the pattern built from the
  // match text.
  if (entry.generalRegex == 1) {
    general_match =
        searchGeneralExpression(entry, *subjects.text, classic_object_access)
            ? 1
            : 0;
  } else if (entry.generalAny) {
    general_match = 1;
  } else {
    // A text is made wide only for a pattern that must search it.
    general_match = entry.generalExpression.matchesEverything() ||
                            entry.generalExpression.search(
                                subjects.wide(subjects.wide_text, subjects.text))
                        ? 1
                        : 0;
  }
  if ((entry.generalExclude == 0) != (general_match == 1)) {
    return result();
  }

  // Source: the first item that matches.
  if (entry.sourceAny) {
    source_match = 1;
  } else {
    const std::wstring &wide_source =
        subjects.wide(subjects.wide_source, subjects.source);
    for (const ObjectivePattern &pattern : entry.sourceExpressions) {
      if (pattern.search(wide_source)) {
        source_match = 1;
        break;
      }
    }
  }

  // Only an entry that matched, and whose match is no exclusion, gives the
  // event its criticality: an entry that merely got this far must not overwrite
  // the one that matched.
  if (result() && entry.sourceExclude == 0) {
    criticalities = entry.criticalities;
  }
  return result();
}

bool Core::searchGeneralExpression(const ObjectiveNode &entry,
                                   const std::string &text,
                                   bool classic_object_access) {
  if (!entry.compiledGeneral) {
    // The expression did not compile when it was loaded (logged then); like an
    // expression that fails while searching, it counts as found.
    return true;
  }
  try {
    return boost::regex_search(text, *entry.compiledGeneral);
  } catch (const boost::regex_error &e) {
    if (classic_object_access) {
      VEXLO_LOG(core_log::main(), error)
          << "ERROR : user match: regex_error : "
          << dynamicVolumeForm(entry.generalPattern) << " : " << e.what();
    } else {
      VEXLO_LOG(core_log::main(), error)
          << "ERROR : user match 2 : regex_error : " << e.what();
    }
  } catch (const std::runtime_error &e) {
    if (classic_object_access) {
      VEXLO_LOG(core_log::main(), error)
          << "ERROR : user match : runtime_error "
          << dynamicVolumeForm(entry.generalPattern) << " : " << e.what();
    } else {
      VEXLO_LOG(core_log::main(), error)
          << "ERROR : user match 2 : runtime_error " << e.what();
    }
  }
  return true;
}
