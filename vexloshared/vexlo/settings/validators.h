// vexlo/settings/validators.h
//
// The validator base and the validators of plain values. A validator holds one value text; the
// caller gives it the value (setText, or setValue for a number) and calls validate(), which
// returns, or throws ValidationException whose message is the text the administrator sees in the
// web console or the settings loader writes to the diagnostic log. Web form fields derive from the
// same base, so fields and validators are driven alike.
//
// Thread: a validator is used by one thread at a time; none of these takes a lock or logs.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/regex.hpp>

namespace Vexlo {

// What a refusal shows in place of a secret value (keys, password records).
inline constexpr std::string_view kRedactedValue = "<redacted>";

// The one exception of every validator; what() is the message for the administrator.
class ValidationException : public std::exception {
public:
  explicit ValidationException(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

private:
  std::string message_;
};

class Validatable {
public:
  Validatable() = default;
  explicit Validatable(std::string value) : value_(std::move(value)) {}
  Validatable(const Validatable&) = default;
  Validatable& operator=(const Validatable&) = default;

  // The value becomes the number in decimal. Goes through setText, so a validator that forwards
  // its text (the disjunction) sees numbers too.
  virtual void setValue(std::uint32_t number);
  virtual void setText(const std::string& text);
  // Returns when the value given last is acceptable; throws ValidationException otherwise.
  virtual void validate() = 0;
  virtual ~Validatable() = default;

  const std::string& getValue() const { return value_; }

protected:
  std::string value_;
};

// The reading of every number validator: an optional "+" or "-" and one or more decimal digits,
// nothing else; "-" negates modulo 2^32 ("-1" is 4294967295). Empty when the text is not such a
// number or exceeds 4294967295.
std::optional<std::uint32_t> readUnsigned32(std::string_view text);

namespace detail {
// Throws the number validators' messages; shared by every NumberValidator instance.
void validateNumber(const std::string& value, bool bounded, std::uint32_t lower,
                    std::uint32_t upper);
}  // namespace detail

// A decimal number, with the bounded flag on also lower <= number <= upper (compared unsigned).
// <0,0,0> takes its bounds from the constructor; <0,1,1> is the 0/1 flag check.
template <std::uint32_t Lower = 0, std::uint32_t Upper = 0, std::uint32_t Bounded = 0>
class NumberValidator : public Validatable {
public:
  NumberValidator() = default;
  NumberValidator(std::uint32_t lower, std::uint32_t upper)
      : lower_(lower), upper_(upper), bounded_(true) {}

  void validate() override { detail::validateNumber(value_, bounded_, lower_, upper_); }

private:
  std::uint32_t lower_ = Lower;
  std::uint32_t upper_ = Upper;
  bool bounded_ = Bounded != 0;
};

// The four criticality scales of the output families.
class VexloCriticalityValidator : public NumberValidator<0, 0, 0> {
public:
  VexloCriticalityValidator() : NumberValidator(0, 4) {}
};
class SyslogCriticalityValidator : public NumberValidator<0, 0, 0> {
public:
  SyslogCriticalityValidator() : NumberValidator(0, 7) {}
};
class CEFCriticalityValidator : public NumberValidator<0, 0, 0> {
public:
  CEFCriticalityValidator() : NumberValidator(0, 10) {}
};
class LEEFCriticalityValidator : public NumberValidator<0, 0, 0> {
public:
  LEEFCriticalityValidator() : NumberValidator(1, 10) {}
};

class NoValidator : public Validatable {
public:
  void validate() override {}
};

// Only the empty text; blanks are not empty.
class EmptyValidator : public Validatable {
public:
  void validate() override;
};

class NonEmptyValidator : public Validatable {
public:
  void validate() override;
};

// A text that compiles as a regular expression (Perl syntax). The message of a refusal suggests
// the anchored glob reading of the value.
class RegexValidator : public Validatable {
public:
  void validate() override;
};

// A text that the pattern matches as a whole. Copies share the compiled pattern.
class RegexMatchValidator : public Validatable {
public:
  // Throws boost::regex_error when the pattern does not compile.
  explicit RegexMatchValidator(const std::string& pattern);

  void validate() override;
  // The same check, also handing back the sub-expression matches. They point into the value, so
  // they stay valid until the value changes.
  virtual void validateText(boost::smatch& results);

  const std::string& pattern() const { return pattern_; }

private:
  std::string pattern_;
  std::shared_ptr<const boost::regex> regex_;
};

// Letters, digits, ".", "_" and "-" only (the empty text too).
class SimpleFileNameValidator : public RegexMatchValidator {
public:
  SimpleFileNameValidator();
  void validate() override;
};

// One of the tokens exactly: case matters, nothing is trimmed.
class TokensValidator : public Validatable {
public:
  explicit TokensValidator(std::vector<std::string> tokens) : tokens_(std::move(tokens)) {}
  void validate() override;

private:
  std::vector<std::string> tokens_;
};

// Exactly 2 * hash_bytes hexadecimal digits. The value it checks is a key (Config/AgentKey), so a
// refusal never shows it.
class HexHashValidator : public Validatable {
public:
  explicit HexHashValidator(std::size_t hash_bytes = 32) : hash_bytes_(hash_bytes) {}
  void validate() override;

private:
  std::size_t hash_bytes_;
};

// A GUID text in the 8-4-4-4-12 form, with or without braces.
class GUIDValidator : public Validatable {
public:
  void validate() override;
};

namespace detail {
// What either member accepts. Both members always run; a refusal carries the first member's
// message.
template <typename Unused, typename A, typename B>
class DisjunctionValidator : public Validatable {
public:
  void validate() override {
    const auto [a_passed, a_message] = run(a_);
    const auto [b_passed, b_message] = run(b_);
    if (!a_passed && !b_passed) {
      throw ValidationException(a_message);
    }
  }

protected:
  A a_;
  B b_;

private:
  static std::pair<bool, std::string> run(Validatable& member) {
    try {
      member.validate();
      return {true, {}};
    } catch (const std::exception& e) {
      return {false, e.what()};
    }
  }
};
}  // namespace detail

template <typename A, typename B>
class DisjunctionValidator : public detail::DisjunctionValidator<void, A, B> {
public:
  void setText(const std::string& text) override {
    Validatable::setText(text);
    this->a_.setText(text);
    this->b_.setText(text);
  }
};

// One field of a schedule expression, as the integrity scans' schedule checks use it.
struct RangeRestriction {
  RangeRestriction(std::int32_t min, std::int32_t max)
      : current(min), minimum(min), maximum(max), lower_restriction(min), upper_restriction(max) {}

  // Without a fixed value the field starts at its lower restriction.
  void fillDefault() {
    if (fixed == 0) {
      current = lower_restriction;
    }
  }

  std::int32_t fixed = 0;
  std::int32_t current;
  std::int32_t minimum;
  std::int32_t maximum;
  std::int32_t step = 1;
  std::int32_t lower_restriction;
  std::int32_t upper_restriction;
};

}  // namespace Vexlo
