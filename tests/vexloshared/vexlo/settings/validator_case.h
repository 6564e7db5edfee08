// tests/vexloshared/vexlo/settings/validator_case.h
//
// One row of a validator table: how to build the validator, the value given to it, and the
// message it must throw (nullopt: the value passes).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "vexlo/settings/validators.h"

namespace vexlo_test {

struct ValidatorCase {
  std::string name;
  std::function<std::unique_ptr<Vexlo::Validatable>()> make;
  std::string input;
  std::optional<std::string> message;
};

inline void PrintTo(const ValidatorCase& c, std::ostream* os) { *os << c.name; }

// The message `validator` throws for `input`, or nullopt when it passes.
inline std::optional<std::string> refusalOf(Vexlo::Validatable& validator,
                                            const std::string& input) {
  validator.setText(input);
  try {
    validator.validate();
    return std::nullopt;
  } catch (const Vexlo::ValidationException& e) {
    return std::string(e.what());
  }
}

// A table of cases: each file instantiates it with its own rows (validator_case.cpp runs them).
class ValidatorTableTest : public testing::TestWithParam<ValidatorCase> {};

inline std::string caseName(const testing::TestParamInfo<ValidatorCase>& info) {
  return info.param.name;
}

template <typename V, typename... Args>
std::function<std::unique_ptr<Vexlo::Validatable>()> make(Args... args) {
  return [=] { return std::make_unique<V>(args...); };
}

}  // namespace vexlo_test
