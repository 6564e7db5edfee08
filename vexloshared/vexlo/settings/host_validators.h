// vexlo/settings/host_validators.h
//
// Validators of collector and allow-list addresses: an IPv4 address or a host name, alone or as a
// separated list. Name resolution, when asked for, blocks the calling thread until the system
// resolver answers.
#pragma once

#include <cstdint>
#include <string>

#include "vexlo/settings/validators.h"

namespace Vexlo {

// Blanks are removed from the value before the check, and the value keeps that form afterwards.
class HostValidator : public Validatable {
public:
  enum Kind : std::int32_t { kIPv4 = 0, kIPv4OrHostName = 2 };

  HostValidator(std::int32_t kind, bool resolve_names)
      : kind_(kind), resolve_names_(resolve_names) {}

  void validate() override;

private:
  std::int32_t kind_;
  bool resolve_names_;
};

// A host name as it is shown in place of the host's own: letters, digits, "-" and "." only (the
// empty text too, which keeps the host's name).
class HostNameTextValidator : public Validatable {
public:
  void validate() override;
};

// Items cut at any of `separators` (empty items kept), trimmed, each an address or a host name.
class HostValidatorList : public Validatable {
public:
  HostValidatorList(bool resolve_names, std::string separators, bool list_required)
      : resolve_names_(resolve_names),
        separators_(std::move(separators)),
        list_required_(list_required) {}

  void validate() override;

private:
  bool resolve_names_;
  std::string separators_;
  bool list_required_;
};

}  // namespace Vexlo
