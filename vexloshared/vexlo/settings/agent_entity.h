// vexlo/settings/agent_entity.h
//
// AgentEntity is the common part of the list entries of the monitoring modules (log directives,
// log filters, integrity-scan directives): an identity, the settings layer it came from, whether
// that layer can be written, and its state.
//
// A plain value: no locks. The module configuration that holds the entries guards them.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace Vexlo {

// 0 off, 1 active, 2 newly created (neither on nor off yet).
enum class EntityState : std::int32_t { Off = 0, Active = 1, New = 2 };

// The state a stored digit stands for: 0, 1 and 2 as themselves, any other number New (a state
// that cannot be read is never an error).
EntityState entityStateFromNumber(std::int64_t number);

class AgentEntity {
public:
  // A fresh random uuid, no origin, writable, state New. Throws EntropyError when the platform's
  // random source fails.
  AgentEntity();
  // A copy keeps uuid, origin and the read-only flag and always starts in state New, so that an
  // edited copy is never mistaken for the stored entry it came from.
  AgentEntity(const AgentEntity& other);
  AgentEntity& operator=(const AgentEntity& other);
  virtual ~AgentEntity() = default;

  const std::string& getUuid() const { return uuid_; }
  void setUuid(std::string uuid) { uuid_ = std::move(uuid); }
  // "Remote", "SGP", "AGP", "LR", "D" (schema default), or empty for an entry made in memory.
  const std::string& getOrigin() const { return origin_; }
  void setOrigin(std::string origin) { origin_ = std::move(origin); }
  // The entry came from a layer that cannot be written; it is never written back.
  bool isReadOnly() const { return read_only_; }
  void setReadOnly(bool read_only) { read_only_ = read_only; }
  EntityState getState() const { return state_; }
  void setState(EntityState state) { state_ = state; }
  // The state as its stored digit.
  char stateDigit() const;

private:
  std::string uuid_;
  std::string origin_;
  bool read_only_ = false;
  EntityState state_ = EntityState::New;
};

}  // namespace Vexlo
