#include "vexlo/settings/key_validators.h"

#include <stdexcept>
#include <string_view>

#include <boost/regex.hpp>

#include "vexlo/foundation/cipher.h"
#include "vexlo/foundation/log.h"
#include "vexlo/vocabulary/web_console.h"

namespace Vexlo {
namespace {

constexpr std::size_t kMinKeyLength = 8;
constexpr std::size_t kMaxKeyLength = 4096;

// Every character a key may not hold. POSIX basic syntax: a backslash inside the brackets is an
// ordinary character, so keys may contain it.
const std::string& keyClassPattern() {
  static const std::string pattern = std::string("[^A-Za-z0-9~!@$%\\^*\\(\\)_+=") + "`" + "\\-]";
  return pattern;
}

const boost::regex& keyClass() {
  static const boost::regex compiled(keyClassPattern(),
                                     boost::regex::basic | boost::regex::no_except);
  return compiled;
}

// The refusal lists what a key may not hold.
constexpr std::string_view kForbiddenKeyCharacters =
    "[ ] { } # | , . ? : ' <SPACE> \" /; not permitted : ";

Vexlo::log::Logger& logger() {
  static Vexlo::log::Logger& general = Vexlo::log::general();
  return general;
}

// The messages of one key validator. Each refusal shows kRedactedValue where the key would be.
struct KeyTexts {
  const char* length;         // logged and thrown
  const char* bad_class_log;  // followed by the class pattern
  const char* refusal;        // followed by the forbidden characters
  const char* regex_error_log;
  const char* regex_error;
  const char* runtime_error_log;
  const char* runtime_error;
};

// Throws when `key` has the wrong length or holds a character outside the key class.
void checkKey(const std::string& key, const KeyTexts& texts) {
  if (key.size() < kMinKeyLength || key.size() > kMaxKeyLength) {
    VEXLO_LOG(logger(), error) << texts.length;
    throw ValidationException(texts.length);
  }
  const std::string refusal =
      texts.refusal + std::string(kForbiddenKeyCharacters) + std::string(kRedactedValue);
  if (keyClass().status() != 0) {
    VEXLO_LOG(logger(), error) << texts.bad_class_log << keyClassPattern();
    throw ValidationException(refusal);
  }
  const auto failure = [&](const char* log_prefix, const char* prefix, const char* reason) {
    VEXLO_LOG(logger(), error) << log_prefix << kRedactedValue << " : " << reason;
    return ValidationException(prefix + std::string(kRedactedValue) + " : " + reason);
  };
  bool forbidden = false;
  try {
    forbidden = boost::regex_search(key, keyClass());
  } catch (const boost::regex_error& e) {
    throw failure(texts.regex_error_log, texts.regex_error, e.what());
  } catch (const std::runtime_error& e) {
    throw failure(texts.runtime_error_log, texts.runtime_error, e.what());
  }
  if (forbidden) {
    throw ValidationException(refusal);
  }
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The type of a well-formed serialised password record: the type as one hex digit, salt and hash
// of 2k hex digits each (k the type's key length), then 1 to 8 hex digits of an iteration count
// that fits a signed 32-bit number. -1 when the text is not such a record.
int serialisedPasswordRecordType(const std::string& text) {
  if (text.empty()) {
    return -1;
  }
  for (char c : text) {
    if (!isHexDigit(c)) {
      return -1;
    }
  }
  const int type = std::stoi(text.substr(0, 1), nullptr, 16);
  if (type < 0 || static_cast<std::size_t>(type) >= passwordHashTypes.size()) {
    return -1;
  }
  const auto key_bytes =
      static_cast<std::size_t>(passwordHashTypes[static_cast<std::size_t>(type)].keyLength);
  const std::size_t fixed_length = 1 + 4 * key_bytes;
  if (text.size() < fixed_length + 1 || text.size() > fixed_length + 8) {
    return -1;
  }
  if (std::stoull(text.substr(fixed_length), nullptr, 16) > 0x7FFFFFFFull) {
    return -1;
  }
  return type;
}

}  // namespace

void AuthKeyValidator::validate() {
  static const KeyTexts texts = {
      "AuthKeyValidator: Invalid key : Authkey must be 8-4096 characters long",
      "AuthKeyValidator: Invalid Authkey regex: ",
      "AuthKeyValidator: Invalid authkey : ",
      "AuthKeyValidator: Invalid authkey : threw regex_error : ",
      "AuthKeyValidator: Invalid authkey : threw regex_error : ",
      "AuthKeyValidator: Invalid authkey : threw runtime_error : ",
      "AuthKeyValidator: Invalid authkey : threw runtime_error : ",
  };
  // The key in clear: deciphered under the agent key, else under the legacy key, else as stored.
  AES256CipherAuth record(value_, agent_key_, true);
  if (record.isValid()) {
    checkKey(record.getPlainText(), texts);
  } else if (aes256CanDecrypt(value_, legacy_key_, legacy_iv_)) {
    checkKey(AES256DecryptCipher(value_, legacy_key_, legacy_iv_), texts);
  } else {
    checkKey(value_, texts);
  }
}

void VAMAuthKeyValidator::validate() {
  static const KeyTexts texts = {
      "VAMAuthKeyValidator: Invalid key : Apikey must be 8-4096 characters long",
      "VAMAuthKeyValidator: Invalid Apikey regex: ",
      "VAMAuthKeyValidator: Invalid key : ",
      "VAMAuthKeyValidator: threw exception regex_error : ",
      "VAMAuthKeyValidator: threw exception : ",
      "VAMAuthKeyValidator: threw exception runtime_error : ",
      "VAMAuthKeyValidator: threw runtime_error : ",
  };
  checkKey(value_, texts);
}

void PasswordAuthStringValidator::validate() {
  if (serialisedPasswordRecordType(value_) != expected_type_) {
    throw ValidationException(
        "PasswordAuthStringValidator::validate: Invalid password auth string: " +
        std::string(kRedactedValue));
  }
}

}  // namespace Vexlo
