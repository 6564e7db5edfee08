// vexlo/web/password_auth.h
//
// The web console's password record: a salted, iterated key derivation of the password with its
// scheme, salt and iteration count, never the password itself. Its serialised text (the one the
// settings store) is the scheme as one hex digit, the salt, the hash and the iteration count in
// hex, without separators. A record and its text are secrets: neither reaches a log line.
#pragma once

#include <cstdint>
#include <string>

namespace Vexlo {

// Thread: `matches` only reads, so several threads may check one record at once; replacing a record
// while others read it needs the owner's lock.
class PasswordAuth {
public:
  static constexpr std::int32_t kIterations = 100500;

  // An empty record: not set, matching no password.
  PasswordAuth() = default;

  // A record of scheme 0 for `password` with a fresh random salt. The password is not kept.
  static PasswordAuth fromPassword(const std::string& password);

  // Replaces the record by the one `text` describes; leaves it empty, after an error line that does
  // not show the text, when the text is not a valid record. Never throws.
  void SetFromString(const std::string& text);

  // Whether `text` is a valid serialised record: hex digits only, a known scheme, the length of
  // that scheme, and an iteration count from 1 to 7FFFFFFF. Failures are logged without the text.
  static bool isValidSerializedString(const std::string& text);

  // The serialised record; empty when the record is not set.
  std::string toString() const;

  // True when `password` derives to the stored hash. Runs the whole derivation.
  bool matches(const std::string& password) const;

  bool isSet() const { return set_; }
  std::int32_t getType() const { return type_; }

private:
  std::string hash_;  // upper-case hex as derived, or as written in a parsed text
  std::string salt_;  // hex text; its characters, not their bytes, are the salt input
  std::int32_t type_ = 0;
  std::int32_t iterations_ = 0;
  bool set_ = false;
};

}  // namespace Vexlo
