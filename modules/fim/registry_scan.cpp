#include "fim/registry_scan.h"

#include <algorithm>
#include <boost/regex.hpp>
#include <exception>
#include <set>
#include <utility>

#include "oslayer/registry/registry.h"
#include "vexlo/foundation/common.h"

namespace Vexlo {

namespace reg = oslayer::registry;

namespace {

// The expressions match code points, as over UTF-16 text: a wide character
// holds a whole one here, so "." stands for one character whatever its
// encoding.
std::wstring codePoints(const std::u16string& text) {
  std::wstring result;
  result.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char32_t unit = text[i];
    if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] < 0xE000) {
      result.push_back(
          static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00)));
      ++i;
    } else {
      result.push_back(static_cast<wchar_t>(unit));
    }
  }
  return result;
}

std::wstring codePoints(const std::string& utf8) { return codePoints(toWideString(utf8)); }

bool matches(const boost::wregex& expression, const std::u16string& text) {
  return boost::regex_match(codePoints(text), expression);
}

RegistryValueType typeCode(reg::ValueType type) {
  switch (type) {
    case reg::REG_DWORD:
      return RegistryValueType::Dword;
    case reg::REG_SZ:
      return RegistryValueType::String;
    case reg::REG_QWORD:
      return RegistryValueType::Qword;
    case reg::REG_BINARY:
      return RegistryValueType::Binary;
    case reg::REG_MULTI_SZ:
      return RegistryValueType::MultiString;
    case reg::REG_EXPAND_SZ:
      return RegistryValueType::ExpandString;
    default:
      return RegistryValueType::Other;
  }
}

bool endsAtItsFirstZero(RegistryValueType type) {
  return type == RegistryValueType::String || type == RegistryValueType::ExpandString;
}

}  // namespace

bool digestsText(RegistryValueType type) {
  return type != RegistryValueType::Binary && type != RegistryValueType::Other;
}

struct RegistryFilter::Expressions {
  boost::wregex key_path;
  boost::wregex inclusions;
  std::unique_ptr<boost::wregex> exclusions;

  bool accept(const boost::wregex& expression, const std::u16string& text) const {
    try {
      return matches(expression, text) && !(exclusions && matches(*exclusions, text));
    } catch (const std::exception&) {
      // An expression too complex for the matcher refuses rather than ends the
      // walk.
      return false;
    }
  }
};

RegistryFilter::RegistryFilter(const std::string& key_path_expression,
                               const std::string& inclusions_expression,
                               const std::string& exclusions_expression)
    : expressions_(std::make_unique<Expressions>(
          Expressions{boost::wregex(codePoints(key_path_expression)),
                      boost::wregex(codePoints(inclusions_expression)), nullptr})) {
  if (!exclusions_expression.empty()) {
    expressions_->exclusions = std::make_unique<boost::wregex>(codePoints(exclusions_expression));
  }
}

RegistryFilter::~RegistryFilter() = default;

bool RegistryFilter::acceptKey(const std::u16string& key_path) const {
  return expressions_->accept(expressions_->key_path, key_path);
}

bool RegistryFilter::acceptValue(const std::u16string& value_name) const {
  return expressions_->accept(expressions_->inclusions, value_name);
}

WinRegistryObserver::WinRegistryObserver(KeyHandle root_key, std::string base_key_path,
                                         std::shared_ptr<RegistryFilter> filter, int recursive)
    : WinRegistry(root_key, ""),
      recursive_(recursive),
      base_key_path_(std::move(base_key_path)),
      filter_(std::move(filter)) {}

WinRegistryObserver::~WinRegistryObserver() = default;

WinRegistry::KeyHandle WinRegistryObserver::openBaseKey(const std::u16string& path) const {
  const auto registry = reg::processRegistry();
  KeyHandle key = reg::kNullKey;
  if (!registry ||
      registry->openKey(root, toNarrow(path), reg::KEY_READ, key) != oslayer::ERROR_SUCCESS) {
    return reg::kNullKey;
  }
  return key;
}

bool WinRegistryObserver::scan(RegistryPathRecorder& recorder) {
  const std::u16string base_path = toWide(base_key_path_);
  const KeyHandle key = openBaseKey(base_path);
  if (root == reg::kNullKey) {
    if (key != reg::kNullKey) {
      reg::closeKey(key);
    }
    return true;
  }
  const bool result = walk(key, toWide(rootKeyName(root)), base_path, recorder);
  if (key != reg::kNullKey) {
    reg::closeKey(key);
  }
  return result;
}

bool WinRegistryObserver::walk(KeyHandle key, const std::u16string& root_name,
                               const std::u16string& path, RegistryPathRecorder& recorder) {
  const std::u16string key_prefix = path.empty() ? path : path + u"\\";
  const std::u16string value_prefix = root_name + u"\\" + key_prefix;
  if (key == reg::kNullKey) {
    return true;
  }
  bool result = true;
  // Every name the registry allows is listed; a listing that fails all the same keeps what was
  // recorded under the key, as a walk that cannot see something must not report it deleted.
  std::vector<std::u16string> value_names;
  oslayer::Status status = oslayer::ERROR_SUCCESS;
  if (listValueNames(key, value_names, status)) {
    for (const auto& name : value_names) {
      if (!active_ || !result) {
        return false;
      }
      if (filter_->acceptValue(name)) {
        RegistryEntry entry;
        entry.name = value_prefix + name;
        if (readValue(key, name, entry)) {
          result = recorder.record(entry);
        }
      }
    }
  } else {
    value_names.clear();
    result = recorder.keepUnlisted(value_prefix, false, value_names, status);
  }
  if (recursive_ != 1 || !result) {
    return result;
  }
  std::vector<std::u16string> names;
  if (!listSubKeyNames(key, names, status)) {
    return recorder.keepUnlisted(value_prefix, true, value_names, status);
  }
  const auto registry = reg::processRegistry();
  for (const auto& name : names) {
    if (!active_ || !result) {
      break;
    }
    const std::u16string sub_path = key_prefix + name;
    if (filter_->acceptKey(sub_path)) {
      KeyHandle sub_key = reg::kNullKey;
      if (!registry || registry->openKey(key, toNarrow(name), reg::KEY_READ, sub_key) !=
                           oslayer::ERROR_SUCCESS) {
        sub_key = reg::kNullKey;
      }
      result = walk(sub_key, root_name, sub_path, recorder);
      if (sub_key != reg::kNullKey) {
        reg::closeKey(sub_key);
      }
    }
  }
  return result;
}

bool WinRegistryObserver::listValueNames(KeyHandle key, std::vector<std::u16string>& names,
                                         oslayer::Status& status) const {
  return getAllValueNames(key, names, status);
}

bool WinRegistryObserver::listSubKeyNames(KeyHandle key, std::vector<std::u16string>& names,
                                          oslayer::Status& status) const {
  return getAllSubKeyNames(key, names, status);
}

bool WinRegistryObserver::readValue(KeyHandle key, const std::u16string& value_name,
                                    RegistryEntry& entry) const {
  const auto registry = reg::processRegistry();
  reg::ValueType type = reg::REG_NONE;
  std::size_t size = 0;
  if (registry && registry->queryValue(key, toNarrow(value_name), reg::TextForm::Wide, type,
                                       size) == oslayer::ERROR_SUCCESS) {
    entry.type = typeCode(type);
  }
  if (!getValueAsString(key, value_name, entry.data)) {
    return false;
  }
  if (endsAtItsFirstZero(entry.type)) {
    // The text stops at the first zero character; what is stored after it is read all the same
    // (a value that grew since it was measured is its text alone until the next scan).
    if (size == 0 || !registry ||
        registry->queryValue(key, toNarrow(value_name), reg::TextForm::Wide, size, type,
                             entry.bytes) != oslayer::ERROR_SUCCESS) {
      entry.bytes.clear();
    }
    return true;
  }
  return digestsText(entry.type) || getRawValue(key, toNarrow(value_name), entry.bytes);
}

}  // namespace Vexlo

namespace FIM {

namespace {

// The expression of an empty exclusions text would be "^$", which names the
// default value of every key: no exclusions must leave nothing out.
std::string exclusionsExpression(const RegistryScanDirective& directive) {
  return directive.getExclusions().empty() ? std::string() : directive.getExclusionsRegex();
}

}  // namespace

RegistryExclusions::RegistryExclusions(const std::string& glob) {
  if (glob.empty()) {
    return;
  }
  try {
    expression_ = std::make_unique<boost::wregex>(
        Vexlo::codePoints(Vexlo::globToRegex(glob, false)));
  } catch (const boost::regex_error&) {
    expression_.reset();
  }
}

RegistryExclusions::~RegistryExclusions() = default;

bool RegistryExclusions::excludes(const std::u16string& name) const {
  try {
    return expression_ && Vexlo::matches(*expression_, name);
  } catch (const std::exception&) {
    // A name the matcher cannot decide on is recorded: leaving it out would hide it.
    return false;
  }
}

namespace {

// Bytes other than zero stored after a single string's text (its terminator and any padding are
// zeros).
bool holdsMoreThanItsText(const Vexlo::RegistryEntry& entry) {
  const std::size_t text_bytes = entry.data.size() * sizeof(char16_t);
  return Vexlo::endsAtItsFirstZero(entry.type) && entry.bytes.size() > text_bytes &&
         entry.bytes.find_first_not_of('\0', text_bytes) != std::string::npos;
}

}  // namespace

RegistryScan::RegistryScan(std::shared_ptr<Store> store, const std::string& exclusions, Pause pause)
    : Scan(std::move(store), std::move(pause)), exclusions_(exclusions) {}

RegistryScan::~RegistryScan() = default;

bool RegistryScan::execute(const std::shared_ptr<Vexlo::WinRegistryObserver>& observer) {
  pending_.clear();
  return observer->scan(*this);
}

bool RegistryScan::record(const Vexlo::RegistryEntry& entry) {
  if (exclusions_.excludes(entry.name)) {
    return true;
  }
  ScanEntry scan_entry;
  scan_entry.keyname = entry.name;
  scan_entry.type = static_cast<std::int64_t>(entry.type);
  scan_entry.size = static_cast<std::int64_t>(entry.data.size());
  // Even-length bytes digest as their UTF-16 text did, so older baselines still match. A string
  // with more than zeros after its text is digested whole: what is hidden there can change too.
  scan_entry.checksum = Vexlo::digestsText(entry.type) && !holdsMoreThanItsText(entry)
                            ? Vexlo::sha512Hex(std::u16string_view(entry.data))
                            : Vexlo::sha512Hex(std::string_view(entry.bytes));
  scan_entry.nameId = Vexlo::sha1Hex(std::u16string_view(entry.name));
  scan_entry.digest = "SHA-512";
  return addEntry(scan_entry);
}

bool RegistryScan::keepUnlisted(const std::u16string& value_prefix, bool subkeys,
                                const std::vector<std::u16string>& listed,
                                oslayer::Status status) {
  const std::string key =
      Vexlo::escapeControlCharacters(Vexlo::toNarrowString(value_prefix.substr(
          0, value_prefix.empty() ? 0 : value_prefix.size() - 1)));
  VEXLO_LOG(scannerLog(), warning)
      << "Cannot list the " << (subkeys ? "subkeys" : "values") << " of the registry key " << key
      << " (error " << status << "): "
      << (subkeys ? "the values below its subkeys keep" : "its values keep")
      << " their last recorded state";
  auto* keys = dynamic_cast<RegistryStore*>(store().get());
  ScanBatch rows;
  if (keys == nullptr) {
    return true;
  }
  if (!withConnection([&](const ConnectionLock& lock, Vexlo::VexloSQLite& connection) {
        return keys->lastRecordedEntries(lock, connection, value_prefix, rows);
      })) {
    return false;
  }
  // A key's own values have no "\" after the prefix, the values below its subkeys have one; a
  // value name may hold "\" too, and those the walk listed are recorded already.
  const std::set<std::u16string> recorded(listed.begin(), listed.end());
  ScanBatch kept;
  for (auto& row : rows) {
    const std::u16string rest = row.keyname.substr(value_prefix.size());
    const bool below = rest.find(u'\\') != std::u16string::npos;
    if (subkeys ? below && recorded.count(rest) == 0 : !below) {
      kept.push_back(std::move(row));
    }
  }
  return addEntries(kept);
}

RegistryScanner::RegistryScanner(std::shared_ptr<RegistryScanDirective> directive,
                                 std::shared_ptr<Store> store, Scan::Pause pause)
    : Scanner(directive, std::move(store), std::move(pause)),
      Vexlo::WinRegistryObserver(
          directive->getRootKey(), directive->getBaseKey(),
          std::make_shared<Vexlo::RegistryFilter>(directive->getPathRegex(),
                                                  directive->getInclusionsRegex(),
                                                  exclusionsExpression(*directive)),
          (directive->getFeatures() & RegistryScanDirective::kRecursive) != 0 ? 1 : 0),
      exclusions_(directive->getExclusions()) {}

RegistryScanner::~RegistryScanner() = default;

bool RegistryScanner::keepsChange(const Change& change) const {
  return covers(Vexlo::toNarrowString(change.keyname));
}

bool RegistryScanner::covers(const std::string& name) const {
  const std::u16string full = Vexlo::toWideString(name);
  if (exclusions_.excludes(full)) {
    return false;
  }
  const std::u16string base = toWide(baseKeyPath());
  const std::u16string key_prefix = base.empty() ? base : base + u"\\";
  const std::u16string value_prefix = toWide(rootKeyName(root)) + u"\\" + key_prefix;
  if (full.size() < value_prefix.size() ||
      full.compare(0, value_prefix.size(), value_prefix) != 0) {
    return false;
  }
  const std::u16string rest = full.substr(value_prefix.size());
  // Key names hold no "\" but value names may: the value's own name begins at the start of the
  // rest or after any of its "\".
  std::vector<std::size_t> starts{0};
  for (auto separator = rest.find(u'\\'); separator != std::u16string::npos;
       separator = rest.find(u'\\', separator + 1)) {
    starts.push_back(separator + 1);
  }
  // The walk enters a subkey only when it is recursive and the filter accepts the subkey's path,
  // and records a value whose own name the filter accepts.
  const auto recorded = [&](std::size_t value_name) {
    if (value_name != 0 && !isRecursive()) {
      return false;
    }
    for (auto separator = rest.find(u'\\'); separator < value_name;
         separator = rest.find(u'\\', separator + 1)) {
      if (!filter().acceptKey(key_prefix + rest.substr(0, separator))) {
        return false;
      }
    }
    return filter().acceptValue(rest.substr(value_name));
  };
  // Only a verdict that depends on where the name begins asks the registry, key by key.
  const bool deepest = recorded(starts.back());
  if (std::all_of(starts.begin(), starts.end() - 1,
                  [&](std::size_t start) { return recorded(start) == deepest; })) {
    return deepest;
  }
  return recorded(valueNameStart(base, rest, starts));
}

std::size_t RegistryScanner::valueNameStart(const std::u16string& base, const std::u16string& rest,
                                            const std::vector<std::size_t>& starts) const {
  const auto registry = oslayer::registry::processRegistry();
  const auto holds = [&](std::size_t start) {
    const std::u16string below = rest.substr(0, start == 0 ? 0 : start - 1);
    const KeyHandle key =
        openBaseKey(base.empty() || below.empty() ? base + below : base + u"\\" + below);
    if (key == oslayer::registry::kNullKey) {
      return false;
    }
    oslayer::registry::ValueType type = oslayer::registry::REG_NONE;
    std::size_t size = 0;
    const bool found = registry && registry->queryValue(key, toNarrow(rest.substr(start)),
                                                        oslayer::registry::TextForm::Wide, type,
                                                        size) == oslayer::ERROR_SUCCESS;
    oslayer::registry::closeKey(key);
    return found;
  };
  // The deepest key that holds a value of the remaining name is the one the walk recorded it in.
  for (auto start = starts.rbegin(); start != starts.rend(); ++start) {
    if (holds(*start)) {
      return *start;
    }
  }
  // A value gone since it was recorded is taken as named by what follows its last "\", as nearly
  // every value is.
  return starts.back();
}

void RegistryScanner::run() {
  const auto scan = std::make_shared<RegistryScan>(store_, directive_->getExclusions(), pause_);
  const std::shared_ptr<Vexlo::WinRegistryObserver> observer(
      shared_from_this(), static_cast<Vexlo::WinRegistryObserver*>(this));
  runScan(scan, [&] { return scan->execute(observer); });
}

}  // namespace FIM
