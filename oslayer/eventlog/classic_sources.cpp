/*
 * Writes the registry entries of a classic event source: a key for the source below its log's key,
 * and up to three values that name its message files. The names are checked before the registry is
 * touched. The rest runs inside one registry transaction, where the first status other than
 * ERROR_SUCCESS ends the work and becomes the callback's result.
 */
#include "oslayer/eventlog/classic_sources.h"

#include <memory>
#include <string_view>

#include "oslayer/eventlog/event_store.h"
#include "oslayer/registry/registry.h"

namespace oslayer::eventlog {
namespace {

// An empty value stands for no value. Deleting one that is not there counts as success, so
// registering a source again with the same fields succeeds too.
Status setOrRemove(registry::Registry& reg, registry::KeyHandle key, std::string_view name,
                   const std::string& value) {
  if (value.empty()) {
    const Status status = reg.deleteValue(key, name);
    return status == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : status;
  }
  return reg.setValue(key, name, registry::REG_EXPAND_SZ, value, registry::TextForm::Narrow);
}

}  // namespace

Status registerEventSource(const EventSourceRegistration& registration) {
  if (registration.log.empty() || registration.source.empty() ||
      registration.event_message_file.empty() || registration.log.find('\\') != std::string::npos ||
      registration.source.find('\\') != std::string::npos) {
    return ERROR_INVALID_PARAMETER;
  }
  Status status = ERROR_SUCCESS;
  const std::shared_ptr<registry::Registry> reg = registry::processRegistry(status);
  if (!reg) {
    return status;
  }
  return reg->transact([&]() -> Status {
    std::string log_path(kEventLogServiceKey);
    log_path.append("\\").append(registration.log);
    registry::KeyHandle log_key = registry::kNullKey;
    Status result =
        reg->openKey(registry::HKEY_LOCAL_MACHINE, log_path, registry::KEY_CREATE_SUB_KEY, log_key);
    if (result != ERROR_SUCCESS) {
      return result;
    }
    registry::KeyHandle source_key = registry::kNullKey;
    result = reg->createKey(log_key, registration.source, registry::REG_OPTION_NON_VOLATILE,
                            registry::KEY_SET_VALUE, source_key);
    // The log key is needed only to create the source's key below it. Closing it before `result`
    // is looked at keeps the early return from leaking the handle.
    reg->closeKey(log_key);
    if (result != ERROR_SUCCESS) {
      return result;
    }
    result = setOrRemove(*reg, source_key, "EventMessageFile", registration.event_message_file);
    if (result == ERROR_SUCCESS) {
      result = setOrRemove(*reg, source_key, "ParameterMessageFile",
                           registration.parameter_message_file);
    }
    if (result == ERROR_SUCCESS) {
      result =
          setOrRemove(*reg, source_key, "CategoryMessageFile", registration.category_message_file);
    }
    // Reached whether the values were written or one of them failed, so the handle is closed on
    // both paths.
    reg->closeKey(source_key);
    return result;
  });
}

}  // namespace oslayer::eventlog
