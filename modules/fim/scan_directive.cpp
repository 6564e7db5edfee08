/*
 * Reads one-line directive texts into file or registry scan directives and writes them back in the
 * current form. A text passes through assignMatch, which tries the current and then the older
 * form; each try runs checkFields, then stores the schedule, the filters and last the common
 * fields. parse runs the same field checks and stores nothing. For registry directives, storing
 * the filters also derives the base key and the expressions. The numbered groups tie reading to
 * writing: commonText and coverage have to emit the fields in the order in which checkFields and
 * assign pick them out.
 */
#include "fim/scan_directive.h"

#include <charconv>
#include <span>
#include <stdexcept>
#include <vector>

#include <boost/lexical_cast.hpp>
#include <boost/regex.hpp>

#include "vexlo/foundation/common.h"
#include "vexlo/foundation/log.h"
#include "vexlo/platform/win_registry.h"
#include "vexlo/settings/criticality_set.h"
#include "vexlo/settings/path_validators.h"
#include "vexlo/settings/validators.h"
#include "vexlo/vocabulary/integrity.h"

namespace FIM {
namespace {

using Vexlo::ValidationException;
namespace integrity = Vexlo::integrity;

Vexlo::log::Logger& logger() { return Vexlo::log::general(); }

// The compiled expressions, shared by every check (copies of a validator share its pattern).
const Vexlo::RegexMatchValidator& matcher(std::string_view pattern) {
  // Braces: with parentheses, `T name(std::string(x))` can read as a function declaration.
  static const Vexlo::RegexMatchValidator file{
      std::string(integrity::kFileDirectiveTenCriticalitiesPattern)};
  // Built once, on the first call, and compared by pattern text below, so a caller has to pass one
  // of these five patterns.
  static const Vexlo::RegexMatchValidator file_older{std::string(integrity::kFileDirectivePattern)};
  static const Vexlo::RegexMatchValidator registry{
      std::string(integrity::kRegistryDirectiveTenCriticalitiesPattern)};
  static const Vexlo::RegexMatchValidator registry_older{
      std::string(integrity::kRegistryDirectivePattern)};
  static const Vexlo::RegexMatchValidator type{std::string(integrity::kDirectiveTypePattern)};
  for (const auto* candidate : {&file, &file_older, &registry, &registry_older, &type}) {
    if (candidate->pattern() == pattern) {
      return *candidate;
    }
  }
  // A logic_error passes through both handlers of assignEitherForm, so a pattern missing from the
  // list above surfaces as a programming error and not as a refused directive.
  throw std::logic_error("unknown directive pattern");
}

// lexical_cast takes the whole text or throws, so an empty text, "12a" and a number beyond 32 bits
// are all refused. The exception is converted because bad_lexical_cast is no runtime_error:
// unconverted, it would escape assignEitherForm and the older form would not be tried.
std::int32_t toInt(const std::string& text) {
  try {
    return boost::lexical_cast<std::int32_t>(text);
  } catch (const boost::bad_lexical_cast& e) {
    throw ValidationException(e.what());
  }
}

template <typename Validator>
void check(const std::string& value) {
  Validator validator;
  validator.setText(value);
  validator.validate();
}

// `file` selects the group numbering as well as the expected type. Groups 1 to 4 are type,
// algorithm, criticality and schedule in both kinds; a registry text then has its root key as
// group 5, which moves each later field up by one.
struct Form {
  std::string_view pattern;
  bool file;
};
constexpr Form kFileForm{integrity::kFileDirectiveTenCriticalitiesPattern, true};
constexpr Form kFileOlderForm{integrity::kFileDirectivePattern, true};
constexpr Form kRegistryForm{integrity::kRegistryDirectiveTenCriticalitiesPattern, false};
constexpr Form kRegistryOlderForm{integrity::kRegistryDirectivePattern, false};

// Matches the whole text against one form and checks its fields; the groups, index 0 the whole
// text. Throws ValidationException.
std::vector<std::string> checkFields(const std::string& text, const Form& form) {
  // A copy, because setText changes the validator and the shared one is const.
  Vexlo::RegexMatchValidator validator = matcher(form.pattern);
  validator.setText(text);
  boost::smatch match;
  validator.validateText(match);
  // Ten fields for files and eleven for registry keys, plus group 0, the whole text.
  const std::size_t needed = form.file ? 11 : 12;
  if (match.size() < needed) {
    throw ValidationException(form.file ? "File Scan Directive does not have enough fields"
                                        : "Registry Scan Directive does not have enough fields");
  }
  // The match only points into the text it searched, so the groups are copied into strings that
  // outlive the local validator.
  std::vector<std::string> groups(match.begin(), match.end());
  const int type = toInt(groups[1]);
  // The algorithm and, on the next line, the features are converted only to have a bad number
  // refused here, before assign has changed a member.
  toInt(groups[2]);
  toInt(groups[form.file ? 8 : 9]);
  if (type != (form.file ? ScanDirective::kFileType : ScanDirective::kRegistryType)) {
    throw ValidationException("Incorrect Scan Directive Type");
  }
  if (form.file) {
    check<Vexlo::DirFilterValidator>(groups[5]);
    check<Vexlo::FileFilterValidator>(groups[6]);
    check<Vexlo::FileFilterValidator>(groups[7]);
  } else {
    check<Vexlo::DirFilterValidator>(groups[6]);
    check<Vexlo::FileFilterValidator>(groups[7]);
    check<Vexlo::FileFilterValidator>(groups[8]);
  }
  return groups;
}

// How a validator begins its refusal of a text that does not have a form's shape at all.
constexpr std::string_view kNoMatch = "No match to re: ";

std::string quoted(const std::string& name, const std::string& value) {
  return "," + name + "=\"" + value + "\"";
}

std::string glob(const std::string& text) { return Vexlo::globToRegex(text, false); }

}  // namespace

int scanDirectiveType(const std::string& text) {
  Vexlo::RegexMatchValidator validator = matcher(integrity::kDirectiveTypePattern);
  validator.setText(text);
  boost::smatch match;
  validator.validateText(match);
  return toInt(match[1].str());
}

// --- ScanDirective

ScanDirective::ScanDirective(int type)
    : type_(type), schedule_(std::make_shared<Vexlo::midnight_schedule>()) {}

std::string ScanDirective::algorithmName(std::int32_t algorithm) {
  switch (algorithm) {
    case SHA256:
      return "SHA256";
    case SHA512:
      return "SHA512";
    default:
      return "Unknown";
  }
}

// The six stored criticalities are padded with four zeros to the ten the current form has: the
// defaults are written as "criticality=0,4,4,4,0,1,0,0,0,0". The text ends without a comma, since
// each piece added after it brings its own.
std::string ScanDirective::commonText() const {
  std::string text = "type=" + std::to_string(type_) + ",alg=" + std::to_string(algorithm_) +
                     ",criticality=";
  for (const std::int32_t value : criticality_) {
    text += std::to_string(value) + ",";
  }
  text += "0,0,0,0,schedule=" + scheduleToText(*schedule_);
  return text;
}

// Splices the given coverage between this directive's own common fields and its state and uuid,
// then lets a clone read the result like any settings line. The clone shares the schedule at
// first, but reading gives it a new one through setSchedule, so this directive's schedule is not
// touched.
std::shared_ptr<ScanDirective> ScanDirective::withCoverage(const std::string& coverage) const {
  auto copy = clone();
  const std::string text =
      commonText() + coverage + ",state=" + stateDigit() + ",uuid=" + getUuid();
  try {
    if (copy->assignMatch(text, "4")) {
      return copy;
    }
  } catch (const std::exception&) {
    // Treated as a text that does not read.
  }
  return nullptr;
}

// Only a ValidationException from the current form leads to a second try. When this returns false,
// `reason`, if given, has been filled on every path.
bool ScanDirective::assignEitherForm(const std::function<bool(bool current_form)>& assign,
                                     std::string* reason) {
  // Tests for the prefix at position 0 only. It has to stay equal to the start of the message
  // validateText throws; otherwise a mere mismatch of shape would be reported in place of the more
  // useful refusal.
  const auto shapeless = [](const std::string& refusal) { return refusal.rfind(kNoMatch, 0) == 0; };
  std::string current_refusal;
  try {
    return assign(true);
  } catch (const ValidationException& e) {
    current_refusal = e.what();
  } catch (const std::runtime_error& e) {
    // A schedule that does not read: the older form would name the same one.
    if (reason != nullptr) {
      *reason = e.what();
    }
    return false;
  }
  std::string older_refusal;
  try {
    return assign(false);
  } catch (const ValidationException& e) {
    older_refusal = e.what();
  } catch (const std::runtime_error& e) {
    older_refusal = e.what();
  }
  if (reason != nullptr) {
    // The more specific refusal wins. For an older-form text with a bad filter, the current form
    // only says that nothing matched, while the older form names the filter problem, so the older
    // refusal is reported.
    if (!shapeless(current_refusal)) {
      *reason = current_refusal;
    } else if (!shapeless(older_refusal)) {
      *reason = older_refusal;
    } else {
      *reason = "the text has the fields of no directive form";
    }
  }
  return false;
}

void ScanDirective::assignCommon(const std::string& algorithm, const std::string& criticality,
                                 const std::string& syslog_default, const std::string& state,
                                 const std::string& uuid) {
  algorithm_ = toInt(algorithm);
  CriticalitySet set;
  set.parse(criticality, syslog_default);
  // The fixed-size span compiles only while kUsed equals the length of Criticality, so the two
  // have to change together.
  CriticalitySet::toNumbers(std::span<std::int32_t, CriticalitySet::kUsed>(criticality_), set);
  // A state number other than 0, 1 and 2 leaves the state as it was.
  int number = -1;
  // from_chars does not throw: for an empty, non-numeric or overflowing text `number` keeps its
  // -1, and the state stays as it was.
  std::from_chars(state.data(), state.data() + state.size(), number);
  if (number >= 0 && number <= 2) {
    setState(static_cast<Vexlo::EntityState>(number));
  }
  setUuid(uuid);
}

// --- FileScanDirective

FileScanDirective::FileScanDirective() : ScanDirective(kFileType) {}

void FileScanDirective::setFilters(std::uint32_t features, const std::string& dir_filter,
                                   const std::string& file_filter,
                                   const std::string& exclusions) {
  exclusions_ = exclusions;
  FileWatchDirective::setFilters(features | Vexlo::FeatureBits::kCaseInsensitive, dir_filter, file_filter);
}

std::string FileScanDirective::toString() const {
  return commonText() + coverage() + ",state=" + stateDigit() + ",uuid=" + getUuid();
}

// These are groups 5 to 8 of the file form, in that order. withCoverage reads this text back, so a
// field added here also needs its place in the pattern, checkFields and assign.
std::string FileScanDirective::coverage() const {
  return quoted("dirfilter", getDirFilter()) + quoted("filefilter", getFileFilter()) +
         quoted("exclusions", exclusions_) + ",features=" + std::to_string(getFeatures());
}

std::string FileScanDirective::walkStart() const { return getBaseDirectory(); }

bool FileScanDirective::assign(const std::string& text, bool current_form,
                               const std::string& syslog_default) {
  // The field checks and makeSchedule both run before the first member is set, so a text refused
  // by either leaves the directive unchanged.
  const auto groups = checkFields(text, current_form ? kFileForm : kFileOlderForm);
  setSchedule(makeSchedule(groups[4]));
  setFilters(static_cast<std::uint32_t>(toInt(groups[8])), groups[5], groups[6], groups[7]);
  assignCommon(groups[2], groups[3], syslog_default, groups[9], groups[10]);
  return true;
}

bool FileScanDirective::assignMatch(const std::string& text, std::string syslog_default,
                                    std::string* reason) {
  return assignEitherForm(
      [&](bool current_form) { return assign(text, current_form, syslog_default); }, reason);
}

void FileScanDirective::parse(const std::string& text) {
  std::string reason;
  // The lambda returns true or throws. makeSchedule is not called, which is why a text with an
  // unreadable schedule can pass here and still be refused by assignMatch.
  if (!assignEitherForm(
          [&](bool current_form) {
            checkFields(text, current_form ? kFileForm : kFileOlderForm);
            return true;
          },
          &reason)) {
    throw ValidationException(reason);
  }
}

ScanDirectivePtr FileScanDirective::clone() const {
  return std::make_shared<FileScanDirective>(*this);
}

// --- RegistryScanDirective

RegistryScanDirective::RegistryScanDirective() : ScanDirective(kRegistryType) {}

// compile may add bits to the features stored here, and coverage() writes the result: the filter
// `Software\*` with features 0 is written with features=16. Reading that text again adds nothing
// new. A runtime_error from compile is logged and not passed on, so assign carries on after it.
void RegistryScanDirective::setFilters(KeyHandle root_key, std::int32_t features,
                                       const std::string& path_filter,
                                       const std::string& inclusions,
                                       const std::string& exclusions) {
  root_key_ = root_key;
  features_ = features;
  path_filter_ = path_filter;
  inclusions_ = inclusions;
  exclusions_ = exclusions;
  if (path_filter_.empty()) {
    VEXLO_LOG(logger(), error) << "No path filter specified";
    return;
  }
  try {
    compile();
  } catch (const std::runtime_error& e) {
    VEXLO_LOG(logger(), error) << "Registry Scan directive error: " << e.what();
  }
}

// Moves leading components without "*" into base_key_, then picks the expression by what is left.
// `A\B*\C` gives base `A`, an expression for the whole filter and both feature bits; `A\*` gives
// base `A` and kRecursive; plain `A\B` gives base `A\B` and an expression for just that key.
void RegistryScanDirective::compile() {
  // append builds on what is already there, so a second run on the same directive has to start
  // from empty.
  base_key_.clear();
  auto append = [this](const std::string& component) {
    // The separator goes only between components, and a doubled one collapses: `A\\B` yields `A`,
    // then `A\` for the empty component, then `A\B`.
    if (!base_key_.empty() && base_key_.back() != '\\') {
      base_key_ += '\\';
    }
    base_key_ += component;
  };
  std::string rest = path_filter_;
  bool wildcard_inside = false;
  for (auto separator = rest.find('\\'); separator != std::string::npos;
       separator = rest.find('\\')) {
    const std::string component = rest.substr(0, separator);
    if (component.find('*') != std::string::npos) {
      // The scan must start above the wildcard: every key the filter can name lies below it.
      features_ |= kWildcardComponent;
      wildcard_inside = true;
      break;
    }
    append(component);
    rest.erase(0, separator + 1);
  }
  // With no base key, as for the filter `*`, the tail stands alone; joining would put a separator
  // in front that key paths below the root do not have.
  const auto below_base = [this](const std::string& tail) {
    return base_key_.empty() ? tail : base_key_ + "\\" + tail;
  };
  const auto star = rest.find('*');
  if (wildcard_inside) {
    features_ |= kRecursive;
    path_regex_ = glob(below_base(rest));
  } else if (rest == "*") {
    features_ |= kRecursive;
    path_regex_ = glob(below_base("*"));
  } else if (star != std::string::npos && star == rest.size() - 1) {
    // kRecursive is left as configured here: `A\B*` gives base `A` and an expression for `A\B*`,
    // and adds no feature bit.
    path_regex_ = glob(base_key_ + "\\" + rest);
  } else if (star != std::string::npos) {
    path_regex_ = glob(base_key_);
  } else if (rest.find('%') != std::string::npos) {
    path_regex_ = glob(base_key_ + "\\" + rest);
  } else {
    // `rest` is empty when the filter ends in a separator: for `A\B\` the loop has already put
    // both components into the base key.
    if (!rest.empty()) {
      append(rest);
    }
    path_regex_ = glob(base_key_);
  }
  inclusions_regex_ = glob(inclusions_);
  exclusions_regex_ = glob(exclusions_);
}

std::string RegistryScanDirective::toString() const {
  return commonText() + coverage() + ",state=" + stateDigit() + ",uuid=" + getUuid();
}

// Groups 5 to 9 of the registry form, in that order. The path filter is written as configured, not
// as the derived base key, so that reading the text derives the same values again.
std::string RegistryScanDirective::coverage() const {
  return quoted("regrootkey", Vexlo::WinRegistry::rootKeyName(root_key_)) +
         quoted("pathfilter", path_filter_) + quoted("inclusions", inclusions_) +
         quoted("exclusions", exclusions_) + ",features=" + std::to_string(features_);
}

// With an empty base key this is the root key's name followed by a single "\".
std::string RegistryScanDirective::walkStart() const {
  return Vexlo::WinRegistry::rootKeyName(root_key_) + "\\" + base_key_;
}

bool RegistryScanDirective::assign(const std::string& text, bool current_form,
                                   const std::string& syslog_default) {
  const auto groups = checkFields(text, current_form ? kRegistryForm : kRegistryOlderForm);
  setSchedule(makeSchedule(groups[4]));
  // The features stand after the filters in the text but come second in the call; root key, path
  // filter, inclusions and exclusions are groups 5 to 8.
  setFilters(Vexlo::WinRegistry::rootKeyFromName(groups[5]), toInt(groups[9]), groups[6],
             groups[7], groups[8]);
  assignCommon(groups[2], groups[3], syslog_default, groups[10], groups[11]);
  return true;
}

bool RegistryScanDirective::assignMatch(const std::string& text, std::string syslog_default,
                                        std::string* reason) {
  return assignEitherForm(
      [&](bool current_form) {
        const char* form = current_form ? "criticality for each destination format"
                                        : "old criticality format";
        try {
          return assign(text, current_form, syslog_default);
        } catch (const ValidationException& e) {
          VEXLO_LOG(logger(), debug) << "Failed with V5 Schema with " << form << e.what();
          // Rethrown because assignEitherForm decides by the exception whether the older form gets
          // its turn. A valid older-form text therefore still logs one debug line for the current
          // form before it is accepted.
          throw;
        } catch (const std::runtime_error& e) {
          VEXLO_LOG(logger(), debug)
              << "Runtime Errors: Failed with V5 Schema with " << form << e.what();
          throw;
        }
      },
      reason);
}

void RegistryScanDirective::parse(const std::string& text) {
  std::string reason;
  if (!assignEitherForm(
          [&](bool current_form) {
            try {
              checkFields(text, current_form ? kRegistryForm : kRegistryOlderForm);
            } catch (const ValidationException& e) {
              if (current_form) {
                VEXLO_LOG(logger(), debug)
                    << "Failed with V5 Schema with criticality for each destination format"
                    << e.what();
              }
              // Without the rethrow, control would reach the `return true` below and accept the
              // refused text. Only the current form's refusal is logged here; both forms' refusals
              // still reach assignEitherForm, which picks the reason to throw.
              throw;
            }
            return true;
          },
          &reason)) {
    throw ValidationException(reason);
  }
}

ScanDirectivePtr RegistryScanDirective::clone() const {
  return std::make_shared<RegistryScanDirective>(*this);
}

}  // namespace FIM
