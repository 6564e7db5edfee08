// The validators every setting passes through, whatever its origin (the registry, a posted form,
// a configuration document, the manager): one text through each kind. A refusal is a
// ValidationException; nothing else may leave a validator.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "vexlo/settings/host_validators.h"
#include "vexlo/settings/key_validators.h"
#include "vexlo/settings/path_validators.h"
#include "vexlo/settings/validators.h"

namespace {

// Builds a new set on each call, so a text or other state left in a validator by one fuzz input
// cannot reach the next, and a finding can be repeated from its input alone.
std::vector<std::unique_ptr<Vexlo::Validatable>> validators() {
  std::vector<std::unique_ptr<Vexlo::Validatable>> list;
  list.push_back(std::make_unique<Vexlo::NumberValidator<>>());
  list.push_back(std::make_unique<Vexlo::NumberValidator<0, 1, 1>>());
  list.push_back(std::make_unique<Vexlo::LEEFCriticalityValidator>());
  list.push_back(std::make_unique<Vexlo::NonEmptyValidator>());
  list.push_back(std::make_unique<Vexlo::RegexValidator>());
  list.push_back(std::make_unique<Vexlo::SimpleFileNameValidator>());
  list.push_back(std::make_unique<Vexlo::TokensValidator>(std::vector<std::string>{"UDP", "TCP"}));
  list.push_back(std::make_unique<Vexlo::HexHashValidator>());
  list.push_back(std::make_unique<Vexlo::GUIDValidator>());
  list.push_back(
      std::make_unique<Vexlo::DisjunctionValidator<Vexlo::EmptyValidator, Vexlo::GUIDValidator>>());
  // Names are never resolved here: a fuzzer must not send queries to the network.
  list.push_back(std::make_unique<Vexlo::HostValidator>(Vexlo::HostValidator::kIPv4, false));
  list.push_back(
      std::make_unique<Vexlo::HostValidator>(Vexlo::HostValidator::kIPv4OrHostName, false));
  list.push_back(std::make_unique<Vexlo::HostValidatorList>(false, ",; ", true));
  auto path = std::make_unique<Vexlo::PathValidator>("", Vexlo::PathValidator::kFileOrDirectory,
                                                     true, false);
  list.push_back(std::move(path));
  auto watched = std::make_unique<Vexlo::PathValidator>("");
  // This call comes before the move: afterwards `watched` is null, and the list holds the object
  // only as a Validatable.
  watched->skipExistenceCheck();
  list.push_back(std::move(watched));
  list.push_back(std::make_unique<Vexlo::RootPathValidatorWindows>());
  list.push_back(std::make_unique<Vexlo::RootPathValidatorUnix>());
  list.push_back(std::make_unique<Vexlo::RegistryPathValidator>(""));
  list.push_back(std::make_unique<Vexlo::DirFilterValidator>());
  list.push_back(std::make_unique<Vexlo::FileFilterValidator>());
  list.push_back(std::make_unique<Vexlo::AuthKeyValidator>(
      "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF",
      "FFEEDDCCBBAA99887766554433221100FFEEDDCCBBAA99887766554433221100", ""));
  list.push_back(std::make_unique<Vexlo::VAMAuthKeyValidator>());
  list.push_back(std::make_unique<Vexlo::PasswordAuthStringValidator>());
  return list;
}

}  // namespace

// The try block sits inside the loop, so a refusal by one validator does not keep the text from
// the others. Only ValidationException is caught; an exception of another type leaves the
// function, and libFuzzer reports it as a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vexlo_fuzz::quietLogs();
  const std::string text(vexlo_fuzz::asText(data, size));
  // The range-for keeps the returned vector alive until the loop ends, so the references stay
  // valid without a named list.
  for (const auto& validator : validators()) {
    validator->setText(text);
    try {
      validator->validate();
    } catch (const Vexlo::ValidationException&) {
    }
  }
  // The last two calls take the raw text outside the try block: whatever they throw, a
  // ValidationException included, ends the run as a finding.
  std::string root, key_path, last_name;
  Vexlo::RegistryPathValidator::splitRootKey(text, root, key_path, last_name);
  (void)Vexlo::readUnsigned32(text);
  return 0;
}
