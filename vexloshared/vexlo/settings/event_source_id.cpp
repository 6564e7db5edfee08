/*
 * Checks the type and text of an event source id, makes a text fit the same limits, and reads a
 * text from a registry value named by a path. The validators work on the text set beforehand and
 * report refusal with ValidationException, which the record's type check turns into a bool.
 * Checking and sanitizing share one character class and one length limit, so a change to either
 * constant affects both.
 */
#include "vexlo/settings/event_source_id.h"

#include <stdexcept>

#include <boost/regex.hpp>

#include "vexlo/foundation/log.h"
#include "vexlo/platform/win_registry.h"
#include "vexlo/settings/path_validators.h"

namespace Vexlo {
namespace {

// Counted in bytes, not characters; a text of exactly 128 passes.
constexpr std::size_t kMaxIdTextBytes = 128;

// Every character an id text may not hold.
constexpr const char* kIdClassPattern = "[^-a-zA-Z0-9,:&_~!@%/.*?+()^$]";

}  // namespace

void EventSourceIdTypeValidator::validate() {
  const auto type = readUnsigned32(value_);
  if (!type) {
    throw ValidationException("Event Source ID Type is not a number");
  }
  // The type is unsigned, so this one bound limits it to 0, 1 and 2, the keys of
  // eventSourceIdTypeNames. A new type needs a change in both places.
  if (*type > 2) {
    throw ValidationException("Invalid Event Source ID Type");
  }
}

// Length is checked before the pattern, so an overlong text is never searched. An empty text
// passes both checks.
void EventSourceIdTextValidator::validate() {
  static Vexlo::log::Logger& logger = Vexlo::log::general();
  if (value_.size() > kMaxIdTextBytes) {
    VEXLO_LOG(logger, error)
        << "EventSourceIdTextValidator: Text is too long (more than 128 characters): "
        << escapeControlCharacters(value_);
    throw ValidationException("Event Source Id Text is too long (more than 128 characters): " +
                              value_);
  }
  // Compiled once, on the first check that gets this far, and reused by later calls.
  static const boost::regex id_class(kIdClassPattern,
                                     boost::regex::basic | boost::regex::no_except);
  bool invalid = false;
  try {
    // The search looks for one character outside the allowed set, so a match means the text is
    // invalid. regex_error derives from runtime_error, which is why its handler comes first.
    invalid = boost::regex_search(value_, id_class);
  } catch (const boost::regex_error& e) {
    VEXLO_LOG(logger, error) << "EventSourceIdTextValidator: regex_error : " << e.what();
    throw ValidationException("EventSourceIdTextValidator: regex_error : " + value_ + " : " +
                              e.what());
  } catch (const std::runtime_error& e) {
    VEXLO_LOG(logger, error) << "EventSourceIdTextValidator: runtime_error : " << e.what();
    throw ValidationException("EventSourceIdTextValidator: runtime_error : " + value_ + " : " +
                              e.what());
  }
  if (invalid) {
    VEXLO_LOG(logger, error)
        << "EventSourceIdTextValidator: Invalid character in Event Source Id text: "
        << escapeControlCharacters(value_);
    throw ValidationException("Invalid character in Event Source Id text: " + value_);
  }
}

std::string sanitizeEventSourceIdText(const std::string& text) {
  static const boost::regex id_class(kIdClassPattern);
  // Each refused byte becomes one underscore, so a character stored in two bytes turns into two.
  // The length does not change here, and since only single-byte characters remain, the cut below
  // cannot split one.
  std::string sanitized = boost::regex_replace(text, id_class, "_");
  if (sanitized.size() > kMaxIdTextBytes) {
    sanitized.resize(kMaxIdTextBytes);
  }
  return sanitized;
}

bool readRegistryPathValue(const std::string& path, std::string& text) {
  // Cleared first, so a false return leaves the caller with an empty text rather than an old
  // value.
  text.clear();
  std::string root;
  std::string key_path;
  std::string value_name;
  RegistryPathValidator::splitRootKey(path, root, key_path, value_name);
  const WinRegistry key(WinRegistry::rootKeyFromName(root), key_path);
  const WinRegistry::KeyHandle handle = key.openKey(false);
  if (handle == oslayer::registry::kNullKey) {
    return false;
  }
  std::u16string wide;
  const bool read = key.getValueAsString(handle, WinRegistry::toWide(value_name), wide);
  // Closed before the result is tested, so the handle is released whether or not the value could
  // be read.
  oslayer::registry::closeKey(handle);
  if (!read) {
    return false;
  }
  text = WinRegistry::toNarrow(wide);
  return true;
}

// Type 0 is "NONE", so a cleared record names no source; the typeValidator keeps its last text.
void EventSourceIdRecord::clear() {
  type = 0;
  registryPath.clear();
  idText.clear();
  statusText.clear();
  modified = false;
}

// Leaves the record's type alone but overwrites the text in its typeValidator, so threads must not
// call this on one record at the same time.
bool EventSourceIdRecord::isValidType(std::int32_t number) {
  typeValidator.setText(std::to_string(number));
  try {
    typeValidator.validate();
    return true;
  } catch (const ValidationException&) {
    return false;
  }
}

// Returns a copy of the static map, so a caller may change its result without affecting others.
std::map<std::int32_t, std::string> eventSourceIdTypeNames() {
  static const std::map<std::int32_t, std::string> names{
      {0, "NONE"}, {1, "Free Text"}, {2, "Registry Path"}};
  return names;
}

}  // namespace Vexlo
