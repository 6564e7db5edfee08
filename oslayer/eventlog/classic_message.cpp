#include "oslayer/eventlog/classic_message.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "oslayer/eventlog/event_store.h"
#include "oslayer/eventlog/message_text.h"
#include "oslayer/host/host.h"
#include "oslayer/state/state_dir.h"

namespace oslayer::eventlog {
namespace {

constexpr std::size_t kMaxSystemMessageChars = 64 * 1024;

std::string pathKey(std::string_view path) {
  std::string key(path);
  std::transform(key.begin(), key.end(), key.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return key;
}

// A message as the catalogue holds it, with the language of its file.
struct CatalogueMessage {
  std::string text;
  std::uint32_t locale = LANG_EN_US;
};

struct LoadedFile {
  std::string path;  // as the catalogue names it
  std::string key;   // `path` folded, for comparing
  // The store it was read from: a process that moves to another state directory (tests do) must
  // not be served the messages of the one before.
  std::filesystem::path store;
  std::size_t references = 0;
  // Messages read so far; nullopt for an id the file does not hold.
  std::map<std::uint32_t, std::optional<CatalogueMessage>> messages;
};

// Loaded message files of this process.
struct LoadedFiles {
  std::mutex mutex;
  std::map<std::uint64_t, LoadedFile> files;  // guarded by mutex
  std::uint64_t next_handle = 1;              // guarded by mutex
};

LoadedFiles& loadedFiles() {
  static LoadedFiles* files = new LoadedFiles;  // lives to the end of the process
  return *files;
}

bool isDefaultLanguage(std::uint32_t language_id) {
  return language_id == LANG_NEUTRAL || language_id == LANG_USER_DEFAULT ||
         language_id == LANG_SYSTEM_DEFAULT;
}

// Adds a reference to the loaded file `key` of `store`; false when it is not loaded. Needs the
// lock.
bool referenceLoaded(LoadedFiles& loaded, const std::string& key,
                     const std::filesystem::path& store, MessageFileHandle& handle) {
  for (auto& [id, file] : loaded.files) {
    if (file.key == key && file.store == store) {
      ++file.references;
      handle = MessageFileHandle{id};
      return true;
    }
  }
  return false;
}

// Message `id` of the loaded file `handle`, read from the catalogue on first use.
Status fileMessage(MessageFileHandle handle, std::uint32_t id,
                   std::optional<CatalogueMessage>& message) {
  LoadedFiles& loaded = loadedFiles();
  std::string path;
  {
    std::lock_guard lock(loaded.mutex);
    const auto file = loaded.files.find(static_cast<std::uint64_t>(handle));
    if (file == loaded.files.end()) {
      return ERROR_INVALID_HANDLE;
    }
    if (const auto known = file->second.messages.find(id); known != file->second.messages.end()) {
      message = known->second;
      return ERROR_SUCCESS;
    }
    path = file->second.path;
  }
  // Read outside the lock: the store may wait for another process.
  Status status = ERROR_SUCCESS;
  const std::shared_ptr<EventStore> store = processEventStore(status);
  if (!store) {
    return status;
  }
  CatalogueMessage read;
  status = store->findMessage(path, id, read.text, read.locale);
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
    return status;
  }
  message = status == ERROR_SUCCESS ? std::optional(std::move(read)) : std::nullopt;
  std::lock_guard lock(loaded.mutex);
  if (const auto file = loaded.files.find(static_cast<std::uint64_t>(handle));
      file != loaded.files.end()) {
    file->second.messages.emplace(id, message);
  }
  return ERROR_SUCCESS;
}

}  // namespace

Status loadMessageFile(std::string_view path, MessageFileHandle& handle) {
  if (path.empty()) {
    return ERROR_INVALID_PARAMETER;
  }
  const std::string key = pathKey(path);
  const std::filesystem::path store_file = state::eventLogFile();
  LoadedFiles& loaded = loadedFiles();
  {
    std::lock_guard lock(loaded.mutex);
    if (referenceLoaded(loaded, key, store_file, handle)) {
      return ERROR_SUCCESS;
    }
  }
  Status status = ERROR_SUCCESS;
  const std::shared_ptr<EventStore> store = processEventStore(status);
  if (!store) {
    return status;
  }
  bool exists = false;
  if (status = store->hasMessageFile(path, exists); status != ERROR_SUCCESS) {
    return status;
  }
  if (!exists) {
    return ERROR_MOD_NOT_FOUND;
  }
  std::lock_guard lock(loaded.mutex);
  if (referenceLoaded(loaded, key, store_file, handle)) {  // another thread loaded it meanwhile
    return ERROR_SUCCESS;
  }
  const std::uint64_t id = loaded.next_handle++;
  loaded.files.emplace(id, LoadedFile{std::string(path), key, store_file, 1, {}});
  handle = MessageFileHandle{id};
  return ERROR_SUCCESS;
}

Status freeMessageFile(MessageFileHandle handle) {
  LoadedFiles& loaded = loadedFiles();
  std::lock_guard lock(loaded.mutex);
  const auto file = loaded.files.find(static_cast<std::uint64_t>(handle));
  if (file == loaded.files.end()) {
    return ERROR_INVALID_HANDLE;
  }
  if (--file->second.references == 0) {
    loaded.files.erase(file);
  }
  return ERROR_SUCCESS;
}

Status formatMessage(std::uint32_t flags, MessageFileHandle file, std::uint32_t message_id,
                     std::uint32_t language_id, std::string& out, std::size_t size,
                     const std::vector<std::string>& args, std::string_view text) {
  if ((flags & FORMAT_MESSAGE_MAX_WIDTH_MASK) != 0) {
    return ERROR_INVALID_PARAMETER;
  }
  std::string message;
  Status status = ERROR_MR_MID_NOT_FOUND;
  if ((flags & FORMAT_MESSAGE_FROM_STRING) != 0) {
    message.assign(text);
    status = ERROR_SUCCESS;
  } else {
    if ((flags & FORMAT_MESSAGE_FROM_HMODULE) != 0 && file != kNullMessageFile) {
      std::optional<CatalogueMessage> found;
      if (status = fileMessage(file, message_id, found); status != ERROR_SUCCESS) {
        return status;
      }
      if (!found) {
        status = ERROR_MR_MID_NOT_FOUND;
      } else if (!isDefaultLanguage(language_id) && language_id != found->locale) {
        status = ERROR_RESOURCE_LANG_NOT_FOUND;
      } else {
        message = std::move(found->text);
      }
    }
    if (status != ERROR_SUCCESS && (flags & FORMAT_MESSAGE_FROM_SYSTEM) != 0) {
      if (!isDefaultLanguage(language_id) && language_id != LANG_EN_US) {
        status = ERROR_RESOURCE_LANG_NOT_FOUND;
      } else if (host::formatSystemMessage(message_id, message, kMaxSystemMessageChars) ==
                 ERROR_SUCCESS) {
        status = ERROR_SUCCESS;
      }
    }
  }
  if (status != ERROR_SUCCESS) {
    return status;
  }
  // Ignored inserts are inserts without arguments: they stay as written.
  const bool ignore_inserts = (flags & FORMAT_MESSAGE_IGNORE_INSERTS) != 0;
  std::string formatted =
      expandMessage(message, ignore_inserts ? std::vector<std::string>{} : args).text;
  if ((flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) == 0 && formatted.size() + 1 > size) {
    return ERROR_INSUFFICIENT_BUFFER;
  }
  out = std::move(formatted);
  return ERROR_SUCCESS;
}

}  // namespace oslayer::eventlog
