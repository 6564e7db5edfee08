/*
 * Checks settings values held as text: a refusal throws ValidationException with the reason, and a
 * normal return means the value passed. The text is set first and then checked, and the checks
 * here leave it unchanged. Pattern checks share one matching step, which turns the regex engine's
 * own failures into the same exception type.
 */
#include "vexlo/settings/validators.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "vexlo/foundation/common.h"

namespace Vexlo {

void Validatable::setValue(std::uint32_t number) { setText(std::to_string(number)); }

void Validatable::setText(const std::string& text) { value_ = text; }

std::optional<std::uint32_t> readUnsigned32(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  std::uint64_t number = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    number = number * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after every digit keeps the 64-bit total from overflowing, as it is at most
    // 4294967295 before each step. 4294967295 passes; 4294967296 gives no number.
    if (number > 0xFFFFFFFFull) {
      return std::nullopt;
    }
  }
  auto result = static_cast<std::uint32_t>(number);
  // A minus sign wraps modulo 2^32, so -1 gives 4294967295 and -0 gives 0.
  return negative ? static_cast<std::uint32_t>(0u - result) : result;
}

namespace detail {

void validateNumber(const std::string& value, bool bounded, std::uint32_t lower,
                    std::uint32_t upper) {
  const auto number = readUnsigned32(value);
  if (!number) {
    throw ValidationException("Value is not a number");
  }
  // Both limits are inclusive and compared after the wrap: with 0 to 100, -1 is refused because it
  // reads as 4294967295.
  if (bounded && (*number < lower || *number > upper)) {
    throw ValidationException("Number not in bounds. The valid range is:" + std::to_string(lower) +
                              " <= " + " x " + " <= " + std::to_string(upper));
  }
}

}  // namespace detail

void EmptyValidator::validate() {
  if (!value_.empty()) {
    throw ValidationException("Must Be Empty.");
  }
}

void NonEmptyValidator::validate() {
  if (value_.empty()) {
    throw ValidationException("Cannot Be Empty.");
  }
}

void RegexValidator::validate() {
  try {
    // Compiling is the whole test; the object is discarded.
    boost::regex compiled(value_);
  } catch (const boost::regex_error& e) {
    throw ValidationException(std::string(e.what()) + " : Do you mean this " +
                              globToRegex(value_, false) + " " + "in Regular Expression?");
  }
}

// The pattern is compiled once, here, so a malformed one throws boost::regex_error from the
// constructor and not from validate.
RegexMatchValidator::RegexMatchValidator(const std::string& pattern)
    : pattern_(pattern), regex_(std::make_shared<const boost::regex>(pattern)) {}

void RegexMatchValidator::validate() {
  boost::smatch results;
  validateText(results);
}

// results holds iterators into value_, so captures must be read before the text is set again.
void RegexMatchValidator::validateText(boost::smatch& results) {
  bool matched = false;
  try {
    matched = boost::regex_match(value_, results, *regex_);
  } catch (const std::runtime_error& e) {
    // Too complex a match for the engine's limits.
    throw ValidationException(e.what());
  }
  if (!matched) {
    throw ValidationException("No match to re: " + pattern_);
  }
}

SimpleFileNameValidator::SimpleFileNameValidator() : RegexMatchValidator("^[.A-Za-z0-9_-]*$") {}

void SimpleFileNameValidator::validate() {
  // The base message would quote the pattern; the catch swaps it for plain words. An empty name
  // passes, because the pattern allows zero characters.
  try {
    RegexMatchValidator::validate();
  } catch (const ValidationException&) {
    throw ValidationException(
        "Only alphanumeric characters, underscores, hyphens and periods are allowed");
  }
}

void TokensValidator::validate() {
  if (std::find(tokens_.begin(), tokens_.end(), value_) == tokens_.end()) {
    throw ValidationException("Invalid token:'" + value_ + "' ");
  }
}

void HexHashValidator::validate() {
  // Each byte takes two digits, so a 32-byte hash needs 64 characters. Both messages carry a fixed
  // text in place of the value, which keeps the hash out of logs.
  if (value_.size() != hash_bytes_ * 2) {
    throw ValidationException("HexHashValidator::validate: Invalid hash length: " +
                              std::string(kRedactedValue));
  }
  if (value_.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    throw ValidationException("HexHashValidator::validate: non hex characters are not permitted: " +
                              std::string(kRedactedValue));
  }
}

void GUIDValidator::validate() {
  const bool braced = value_.size() > 1 && value_.front() == '{' && value_.back() == '}';
  // A UUID is 32 digits and 4 hyphens, so 36 characters, or 38 with both braces. Past this check
  // the text cannot be empty, which front() below relies on.
  if (value_.size() < (braced ? 38u : 36u)) {
    throw ValidationException("Invalid GUID/UUID");
  }
  std::string_view rest = value_;
  if (rest.front() == '{') {
    rest.remove_prefix(1);
  }
  if (!rest.empty() && rest.back() == '}') {
    rest.remove_suffix(1);
  }
  // What follows the 32 digits and 4 hyphens is not examined.
  std::istringstream stream{std::string(rest)};
  boost::uuids::uuid uuid{};
  stream >> uuid;
  // A wrong digit or misplaced hyphen puts the stream in its fail state, which good() reports.
  if (!stream.good()) {
    throw ValidationException("Invalid GUID/UUID");
  }
}

}  // namespace Vexlo
