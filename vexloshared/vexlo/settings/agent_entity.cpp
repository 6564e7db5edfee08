#include "vexlo/settings/agent_entity.h"

#include "vexlo/foundation/common.h"

namespace Vexlo {

EntityState entityStateFromNumber(std::int64_t number) {
  switch (number) {
    case 0:
      return EntityState::Off;
    case 1:
      return EntityState::Active;
    default:
      return EntityState::New;
  }
}

AgentEntity::AgentEntity() : uuid_(generateUuid()) {}

AgentEntity::AgentEntity(const AgentEntity& other)
    : uuid_(other.uuid_), origin_(other.origin_), read_only_(other.read_only_) {}

AgentEntity& AgentEntity::operator=(const AgentEntity& other) {
  uuid_ = other.uuid_;
  origin_ = other.origin_;
  read_only_ = other.read_only_;
  state_ = EntityState::New;
  return *this;
}

char AgentEntity::stateDigit() const {
  return static_cast<char>('0' + static_cast<int>(state_));
}

}  // namespace Vexlo
