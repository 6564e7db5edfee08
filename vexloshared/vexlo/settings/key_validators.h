// vexlo/settings/key_validators.h
//
// Validators of secrets: the authentication keys of TLS_AUTH destinations and of the agent-manager
// connection, and the serialised password record of the web console. A refusal never shows the
// value, neither in the message (which the settings loader logs with the key path) nor in the
// lines these validators log themselves (channel "---", ERROR).
#pragma once

#include <cstdint>
#include <string>

#include "vexlo/settings/validators.h"

namespace Vexlo {

// A stored key: enciphered under the agent key, enciphered under a legacy key, or plain. The plain
// key must be 8 to 4096 bytes of letters, digits and ~ ! @ $ % \ ^ * ( ) _ + = - `.
class AuthKeyValidator : public Validatable {
public:
  // `legacy_iv` empty selects the cipher's built-in IV. Keep one validator per agent key.
  AuthKeyValidator(std::string agent_key, std::string legacy_key, std::string legacy_iv)
      : agent_key_(std::move(agent_key)),
        legacy_key_(std::move(legacy_key)),
        legacy_iv_(std::move(legacy_iv)) {}

  void validate() override;

private:
  std::string agent_key_;
  std::string legacy_key_;
  std::string legacy_iv_;
};

// The agent-manager key field: the same rules on the text as typed, nothing deciphered.
class VAMAuthKeyValidator : public Validatable {
public:
  void validate() override;
};

// A serialised password record (hash type digit, salt, hash, iteration count in hex) of the
// expected hash type (0, PBKDF2 with SHA3-512).
class PasswordAuthStringValidator : public Validatable {
public:
  explicit PasswordAuthStringValidator(std::int32_t expected_type = 0)
      : expected_type_(expected_type) {}

  void validate() override;

private:
  std::int32_t expected_type_;
};

}  // namespace Vexlo
