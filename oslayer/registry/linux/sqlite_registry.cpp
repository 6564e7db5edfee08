// The registry in one SQLite file.
//
// Layout (user_version 1):
//   reg_keys(id, parent, name, folded, read_only, security, change_count)
//     The five predefined roots have the fixed ids 1-5 and parent 0. `folded` is the name in the
//     form names compare in (name_folding.h), unique among the children of one parent. `security`
//     is kept for a security descriptor per key; `change_count` grows with every change to the
//     key's values, its list of subkeys or its read-only mark.
//   reg_values(id, key_id, name, folded, type, data)
//     `id` grows with each new value, which gives the creation order; string data is UTF-16LE.
// Ids are never reused (AUTOINCREMENT), so a handle to a deleted key can never reach a new one.
//
// One connection per Registry object; a recursive mutex serialises the threads of this process
// (transact() holds it across its calls), SQLite's locks and busy timeout the processes. A write
// waits for another process's write lock with that mutex released (on a second connection kept
// for waiting), so reads of this process's other threads are not held up by it. Each call
// is one transaction: BEGIN IMMEDIATE for writes, a savepoint inside transact(). WAL journal with
// synchronous=NORMAL: a killed process loses only its open transaction; a power cut may lose the
// last commits, never the store's consistency (Windows, too, writes the registry lazily).
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "oslayer/common/process_instance.h"
#include "oslayer/common/utf.h"
#include "oslayer/registry/linux/name_folding.h"
#include "oslayer/registry/registry.h"
#include "oslayer/sqlite/sqlite_db.h"
#include "oslayer/state/state_dir.h"

namespace oslayer::registry {
namespace {

constexpr int kSchemaVersion = 1;

// Rights that reading needs; a read-only key grants these and WRITE_DAC (to lift the mark).
constexpr AccessMask kReadOnlyRights = KEY_READ | KEY_WOW64_64KEY | KEY_WOW64_32KEY | WRITE_DAC;
constexpr AccessMask kAllRights = KEY_ALL_ACCESS | WRITE_DAC | WRITE_OWNER;

struct PredefinedRoot {
  KeyHandle handle;
  std::int64_t id;
  const char* name;
};
constexpr PredefinedRoot kRoots[] = {
    {HKEY_CLASSES_ROOT, 1, "HKEY_CLASSES_ROOT"},     {HKEY_CURRENT_USER, 2, "HKEY_CURRENT_USER"},
    {HKEY_LOCAL_MACHINE, 3, "HKEY_LOCAL_MACHINE"},   {HKEY_USERS, 4, "HKEY_USERS"},
    {HKEY_CURRENT_CONFIG, 5, "HKEY_CURRENT_CONFIG"},
};

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS reg_keys(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  parent INTEGER NOT NULL,
  name TEXT NOT NULL,
  folded TEXT NOT NULL,
  read_only INTEGER NOT NULL DEFAULT 0,
  security BLOB,
  change_count INTEGER NOT NULL DEFAULT 0,
  UNIQUE(parent, folded));
CREATE TABLE IF NOT EXISTS reg_values(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  key_id INTEGER NOT NULL,
  name TEXT NOT NULL,
  folded TEXT NOT NULL,
  type INTEGER NOT NULL,
  data BLOB NOT NULL,
  UNIQUE(key_id, folded));
CREATE INDEX IF NOT EXISTS reg_values_by_key ON reg_values(key_id, id);
)sql";

// Thrown inside the implementation only; every public call turns it back into its status.
struct Failure {
  Status status;
};

Status statusOf(int sqlite_code) {
  switch (sqlite_code & 0xFF) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return ERROR_REGISTRY_CORRUPT;
    case SQLITE_NOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
    case SQLITE_CANTOPEN:
      return ERROR_ACCESS_DENIED;
    default:
      return ERROR_REGISTRY_IO_FAILED;
  }
}

[[noreturn]] void fail(Status status) { throw Failure{status}; }

bool isStringType(ValueType type) {
  return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

using sqlite::Query;

// The key a handle names, as the store has it now.
struct KeyRef {
  std::int64_t id = 0;
  bool read_only = false;
  AccessMask access = 0;  // what the handle was opened with
  std::int64_t change_count = 0;
};

// Where the last enumeration through a handle stopped. Enumeration is by index, as the platform's
// is; the cursor only lets the next index start from the last row instead of counting from the
// first, which made a whole enumeration quadratic. Any change to the key (from any process) bumps
// its change count and so voids the cursor: the index then counts afresh in the current order,
// which gives the platform's results when a key changes during an enumeration.
struct EnumCursor {
  std::int64_t change_count = -1;
  std::uint32_t next_index = 0;
  std::int64_t last_id = 0;  // values: the id of the value at next_index - 1
  std::string last_folded;   // subkeys: the folded name at next_index - 1

  bool continues(const KeyRef& key, std::uint32_t index) const {
    return index > 0 && index == next_index && change_count == key.change_count;
  }
};

struct HandleCursors {
  EnumCursor keys;
  EnumCursor values;
};

struct OpenHandle {
  std::int64_t id;
  AccessMask access;
};

// Handles are unique in the process, also across stores, so a handle of a closed store is never
// mistaken for one of the next.
std::atomic<std::uint64_t> next_handle{0x100};

std::optional<std::int64_t> rootId(KeyHandle handle) {
  for (const auto& root : kRoots) {
    if (root.handle == handle) {
      return root.id;
    }
  }
  return std::nullopt;
}

void checkName(std::string_view name, std::size_t max_length) {
  if (name.find('\0') != std::string_view::npos || !text::isValidUtf8(name) ||
      text::utf16Length(name) > max_length) {
    fail(ERROR_INVALID_PARAMETER);
  }
}

// The names of a key path; one trailing separator is allowed.
std::vector<std::string_view> splitPath(std::string_view path) {
  if (!path.empty() && path.back() == '\\') {
    path.remove_suffix(1);
  }
  std::vector<std::string_view> parts;
  if (path.empty()) {
    return parts;
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t end = path.find('\\', start);
    const std::string_view part =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty()) {
      fail(ERROR_INVALID_PARAMETER);
    }
    checkName(part, kMaxKeyNameLength);
    parts.push_back(part);
    if (end == std::string_view::npos) {
      return parts;
    }
    start = end + 1;
  }
}

void requireRight(const KeyRef& key, AccessMask right) {
  if ((key.access & right) != right) {
    fail(ERROR_ACCESS_DENIED);
  }
}

class SqliteRegistry final : public Registry {
public:
  SqliteRegistry() = default;
  SqliteRegistry(const SqliteRegistry&) = delete;
  SqliteRegistry& operator=(const SqliteRegistry&) = delete;

  int open(const std::filesystem::path& file) {
    file_ = file;
    return db_.open(file);
  }

  // Creates or checks the layout. ERROR_REGISTRY_CORRUPT for a file that is no store of ours.
  Status prepare() {
    return runCall(true, [&] {
      Query version(statement("PRAGMA user_version"));
      const std::int64_t stored = version.step() ? version.integer(0) : 0;
      if (stored > kSchemaVersion) {
        return ERROR_REGISTRY_CORRUPT;  // a newer layout: do not touch it
      }
      if (stored < kSchemaVersion) {
        exec(kSchema);
        for (const auto& root : kRoots) {
          Query insert(
              statement("INSERT OR IGNORE INTO reg_keys(id, parent, name, folded) "
                        "VALUES(?1, 0, ?2, ?3)"));
          insert.bind(1, root.id).bindText(2, root.name).bindText(3, foldName(root.name)).run();
        }
        exec("PRAGMA user_version = " + std::to_string(kSchemaVersion));
      }
      return ERROR_SUCCESS;
    });
  }

  // Registry
  Status openKey(KeyHandle parent, std::string_view sub_key, AccessMask access,
                 KeyHandle& result) override {
    std::lock_guard lock(mutex_);
    std::int64_t id = 0;
    const Status status = runCall(false, [&] {
      KeyRef key = resolve(parent);
      for (const auto part : splitPath(sub_key)) {
        const auto child = findChild(key.id, part);
        if (!child) {
          return ERROR_FILE_NOT_FOUND;
        }
        key = *child;
      }
      return grant(key, access, id);
    });
    if (status == ERROR_SUCCESS) {
      result = addHandle(id, access);
    }
    return status;
  }

  Status createKey(KeyHandle parent, std::string_view sub_key, std::uint32_t options,
                   AccessMask access, KeyHandle& result, std::uint32_t* disposition) override {
    std::lock_guard lock(mutex_);
    std::int64_t id = 0;
    bool created = false;
    const Status status = runCall(true, [&] {
      KeyRef key = resolve(parent);
      if (options != REG_OPTION_NON_VOLATILE) {
        return ERROR_INVALID_PARAMETER;
      }
      requireRight(key, KEY_CREATE_SUB_KEY);
      for (const auto part : splitPath(sub_key)) {
        if (const auto child = findChild(key.id, part)) {
          key = *child;
          continue;
        }
        if (key.read_only) {
          return ERROR_ACCESS_DENIED;
        }
        Query insert(statement("INSERT INTO reg_keys(parent, name, folded) VALUES(?1, ?2, ?3)"));
        insert.bind(1, key.id).bindText(2, part).bindText(3, foldName(part)).run();
        touch(key.id);
        key = KeyRef{sqlite3_last_insert_rowid(db_.handle()), false, 0, 0};
        created = true;
      }
      return grant(key, access, id);
    });
    if (status == ERROR_SUCCESS) {
      result = addHandle(id, access);
      if (disposition != nullptr) {
        *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
      }
    }
    return status;
  }

  Status closeKey(KeyHandle key) override {
    if (rootId(key) || key == HKEY_PERFORMANCE_DATA) {
      return ERROR_SUCCESS;
    }
    std::lock_guard lock(mutex_);
    cursors_.erase(static_cast<std::uint64_t>(key));
    return handles_.erase(static_cast<std::uint64_t>(key)) == 1 ? ERROR_SUCCESS
                                                                : ERROR_INVALID_HANDLE;
  }

  Status enumKey(KeyHandle key, std::uint32_t index, std::size_t capacity,
                 std::string& name) override {
    return runCall(false, [&] {
      const KeyRef ref = resolve(key);
      requireRight(ref, KEY_ENUMERATE_SUB_KEYS);
      EnumCursor& cursor = cursors_[static_cast<std::uint64_t>(key)].keys;
      const bool continues = cursor.continues(ref, index);
      Query query(statement(
          continues ? "SELECT folded, name FROM reg_keys WHERE parent = ?1 AND folded > ?2 "
                      "ORDER BY folded LIMIT 1"
                    : "SELECT folded, name FROM reg_keys WHERE parent = ?1 ORDER BY folded LIMIT 1 "
                      "OFFSET ?2"));
      query.bind(1, ref.id);
      if (continues) {
        query.bindText(2, cursor.last_folded);
      } else {
        query.bind(2, index);
      }
      const Status status = nameAt(query, 1, capacity, name);
      if (status == ERROR_SUCCESS) {
        cursor = EnumCursor{ref.change_count, index + 1, 0, query.text(0)};
      }
      return status;
    });
  }

  Status enumValue(KeyHandle key, std::uint32_t index, std::size_t capacity,
                   std::string& name) override {
    return runCall(false, [&] {
      const KeyRef ref = resolve(key);
      requireRight(ref, KEY_QUERY_VALUE);
      EnumCursor& cursor = cursors_[static_cast<std::uint64_t>(key)].values;
      const bool continues = cursor.continues(ref, index);
      Query query(statement(
          continues ? "SELECT id, name FROM reg_values WHERE key_id = ?1 AND id > ?2 "
                      "ORDER BY id LIMIT 1"
                    : "SELECT id, name FROM reg_values WHERE key_id = ?1 ORDER BY id LIMIT 1 "
                      "OFFSET ?2"));
      query.bind(1, ref.id).bind(2, continues ? cursor.last_id : std::int64_t{index});
      const Status status = nameAt(query, 1, capacity, name);
      if (status == ERROR_SUCCESS) {
        cursor = EnumCursor{ref.change_count, index + 1, query.integer(0), {}};
      }
      return status;
    });
  }

  Status queryValue(KeyHandle key, std::string_view name, TextForm form, ValueType& type,
                    std::size_t& size) override {
    return runCall(false, [&] {
      std::string data;
      const Status status = readValue(key, name, form, type, data);
      if (status == ERROR_SUCCESS) {
        size = data.size();
      }
      return status;
    });
  }

  Status queryValue(KeyHandle key, std::string_view name, TextForm form, std::size_t capacity,
                    ValueType& type, std::string& data) override {
    return runCall(false, [&] {
      std::string found;
      const Status status = readValue(key, name, form, type, found);
      if (status != ERROR_SUCCESS) {
        return status;
      }
      if (found.size() > capacity) {
        return ERROR_MORE_DATA;
      }
      data = std::move(found);
      return ERROR_SUCCESS;
    });
  }

  Status setValue(KeyHandle key, std::string_view name, ValueType type, std::string_view data,
                  TextForm form) override {
    return runCall(true, [&] {
      const KeyRef ref = resolve(key);
      checkName(name, kMaxValueNameLength);
      requireRight(ref, KEY_SET_VALUE);
      std::string converted;
      if (form == TextForm::Narrow && isStringType(type)) {
        converted = text::toUtf16LeBytes(text::utf8ToUtf16(data));
        data = converted;
      }
      const std::string folded = foldName(name);
      // An existing value keeps its name and its place in the order.
      Query update(statement(
          "UPDATE reg_values SET type = ?3, data = ?4 WHERE key_id = ?1 AND folded = ?2"));
      update.bind(1, ref.id).bindText(2, folded).bind(3, type).bindBlob(4, data).run();
      if (sqlite3_changes(db_.handle()) == 0) {
        Query insert(statement(
            "INSERT INTO reg_values(key_id, name, folded, type, data) VALUES(?1, ?2, ?3, ?4, ?5)"));
        insert.bind(1, ref.id).bindText(2, name).bindText(3, folded).bind(4, type);
        insert.bindBlob(5, data).run();
      }
      touch(ref.id);
      return ERROR_SUCCESS;
    });
  }

  Status deleteValue(KeyHandle key, std::string_view name) override {
    return runCall(true, [&] {
      const KeyRef ref = resolve(key);
      checkName(name, kMaxValueNameLength);
      requireRight(ref, KEY_SET_VALUE);
      Query remove(statement("DELETE FROM reg_values WHERE key_id = ?1 AND folded = ?2"));
      remove.bind(1, ref.id).bindText(2, foldName(name)).run();
      if (sqlite3_changes(db_.handle()) == 0) {
        return ERROR_FILE_NOT_FOUND;
      }
      touch(ref.id);
      return ERROR_SUCCESS;
    });
  }

  Status deleteKey(KeyHandle parent, std::string_view sub_key, AccessMask) override {
    return runCall(true, [&] {
      std::int64_t parent_id = 0;
      const auto target = walk(parent, sub_key, parent_id);
      if (!target) {
        return ERROR_FILE_NOT_FOUND;
      }
      if (parent_id == 0 || target->read_only) {
        return ERROR_ACCESS_DENIED;
      }
      if (hasRow("SELECT 1 FROM reg_keys WHERE parent = ?1 LIMIT 1", target->id)) {
        return ERROR_ACCESS_DENIED;
      }
      Query values(statement("DELETE FROM reg_values WHERE key_id = ?1"));
      values.bind(1, target->id).run();
      Query keys(statement("DELETE FROM reg_keys WHERE id = ?1"));
      keys.bind(1, target->id).run();
      touch(parent_id);
      return ERROR_SUCCESS;
    });
  }

  Status deleteTree(KeyHandle parent, std::string_view sub_key) override {
    return runCall(true, [&] {
      std::int64_t parent_id = 0;
      const auto target = walk(parent, sub_key, parent_id);
      if (!target) {
        return ERROR_FILE_NOT_FOUND;
      }
      if (parent_id == 0) {
        return ERROR_ACCESS_DENIED;
      }
      // The ids of the key and everything below it.
#define VEXLO_KEY_TREE                               \
  "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION ALL " \
  "SELECT k.id FROM reg_keys k JOIN tree t ON k.parent = t.id) "
      if (hasRow(VEXLO_KEY_TREE "SELECT 1 FROM reg_keys WHERE read_only AND id IN tree LIMIT 1",
                 target->id)) {
        return ERROR_ACCESS_DENIED;
      }
      Query values(statement(VEXLO_KEY_TREE "DELETE FROM reg_values WHERE key_id IN tree"));
      values.bind(1, target->id).run();
      Query keys(statement(VEXLO_KEY_TREE "DELETE FROM reg_keys WHERE id IN tree"));
      keys.bind(1, target->id).run();
#undef VEXLO_KEY_TREE
      touch(parent_id);
      return ERROR_SUCCESS;
    });
  }

  Status queryKeyPath(KeyHandle key, std::string& path) override {
    return runCall(false, [&] {
      std::int64_t id = resolve(key).id;
      std::vector<std::string> names;
      while (id != 0) {
        Query query(statement("SELECT parent, name FROM reg_keys WHERE id = ?1"));
        if (!query.bind(1, id).step()) {
          return ERROR_KEY_DELETED;
        }
        names.push_back(query.text(1));
        id = query.integer(0);
      }
      std::string joined;
      for (auto name = names.rbegin(); name != names.rend(); ++name) {
        if (!joined.empty()) {
          joined += '\\';
        }
        joined += *name;
      }
      path = std::move(joined);
      return ERROR_SUCCESS;
    });
  }

  Status setKeyReadOnly(KeyHandle key, bool read_only) override {
    return runCall(true, [&] {
      const KeyRef ref = resolve(key);
      requireRight(ref, WRITE_DAC);
      Query update(statement("UPDATE reg_keys SET read_only = ?2 WHERE id = ?1"));
      update.bind(1, ref.id).bind(2, read_only ? 1 : 0).run();
      touch(ref.id);
      return ERROR_SUCCESS;
    });
  }

  Status isKeyReadOnly(KeyHandle key, bool& read_only) override {
    return runCall(false, [&] {
      const KeyRef ref = resolve(key);
      requireRight(ref, READ_CONTROL);
      read_only = ref.read_only;
      return ERROR_SUCCESS;
    });
  }

  Status queryChangeCount(KeyHandle key, std::uint64_t& count) override {
    return runCall(false, [&] {
      const KeyRef ref = resolve(key);
      requireRight(ref, KEY_NOTIFY);
      Query query(statement("SELECT change_count FROM reg_keys WHERE id = ?1"));
      query.bind(1, ref.id).step();
      count = static_cast<std::uint64_t>(query.integer(0));
      return ERROR_SUCCESS;
    });
  }

  Status transact(const std::function<Status()>& body) override {
    return guarded(true, [&] {
      ++depth_;  // calls of the body become savepoints
      struct Leave {
        int& depth;
        ~Leave() { --depth; }
      } leave{depth_};
      return body();
    });
  }

  Status checkpoint() override {
    std::lock_guard lock(mutex_);
    const int rc = db_.checkpointWal();
    return rc == SQLITE_OK ? ERROR_SUCCESS : statusOf(rc);
  }

private:
  // A transaction, or a savepoint inside transact(); undone unless committed.
  class Scope {
  public:
    // `begun`: the caller has already begun the (outermost) transaction.
    Scope(SqliteRegistry& owner, bool write, bool begun)
        : owner_(owner), nested_(owner.depth_ > 0) {
      if (!begun) {
        owner_.exec(nested_ ? "SAVEPOINT call" : (write ? "BEGIN IMMEDIATE" : "BEGIN"));
      }
    }
    ~Scope() {
      if (!done_) {
        // Errors are ignored: there is nothing better to do than to leave the change undone.
        sqlite3_exec(owner_.db_.handle(), nested_ ? "ROLLBACK TO call; RELEASE call" : "ROLLBACK", nullptr,
                     nullptr, nullptr);
      }
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    void commit() {
      owner_.exec(nested_ ? "RELEASE call" : "COMMIT");
      done_ = true;
    }

  private:
    SqliteRegistry& owner_;
    bool nested_;
    bool done_ = false;
  };

  // Runs `body` in a Scope that commits when it returns ERROR_SUCCESS. Failures and the body's
  // exceptions pass on, after the change is undone.
  template <typename Body>
  Status inScope(bool write, bool begun, Body&& body) {
    Scope scope(*this, write, begun);
    const Status status = body();
    if (status == ERROR_SUCCESS) {
      scope.commit();
    }
    return status;
  }

  // Runs `body` in a Scope under mutex_, store failures turned into status codes. A write that
  // finds another connection (another process) holding the store's write lock waits for it with
  // mutex_ released, so that the other threads of this process go on reading meanwhile; the
  // whole wait is bounded by the busy timeout, as a wait inside SQLite would be.
  template <typename Body>
  Status guarded(bool write, Body&& body) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(sqlite::kBusyTimeoutMs);
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        try {
          if (!write || depth_ > 0) {
            return inScope(write, false, body);
          }
          if (beginWriteNow()) {
            return inScope(write, true, body);
          }
        } catch (const Failure& failure) {
          return failure.status;
        } catch (const sqlite::SqliteError& failure) {
          return statusOf(failure.code);
        }
      }
      if (const Status waited = waitForOtherWriter(deadline); waited != ERROR_SUCCESS) {
        return waited;
      }
    }
  }

  // Runs one call as one transaction (a savepoint inside transact()).
  template <typename Body>
  Status runCall(bool write, Body&& body) {
    try {
      return guarded(write, body);
    } catch (const std::bad_alloc&) {
      return ERROR_NOT_ENOUGH_MEMORY;
    } catch (const std::exception&) {
      return ERROR_REGISTRY_IO_FAILED;
    }
  }

  // Under mutex_: BEGIN IMMEDIATE without waiting. False when another connection holds the write
  // lock; other failures throw.
  bool beginWriteNow() {
    sqlite3* db = db_.handle();
    sqlite3_busy_timeout(db, 0);
    const int rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_busy_timeout(db, sqlite::kBusyTimeoutMs);
    if ((rc & 0xFF) == SQLITE_BUSY) {
      return false;
    }
    if (rc != SQLITE_OK) {
      sqlite::fail(rc);
    }
    return true;
  }

  // Without mutex_: waits until the write lock is free (or the deadline passes) on a connection
  // of its own, which takes the lock and gives it back at once. ERROR_SUCCESS when the caller
  // should try again.
  Status waitForOtherWriter(std::chrono::steady_clock::time_point deadline) {
    std::lock_guard lock(waiter_mutex_);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return statusOf(SQLITE_BUSY);
    }
    if (!waiter_) {
      auto waiter = std::make_unique<sqlite::Database>();
      if (const int rc = waiter->open(file_); rc != SQLITE_OK) {
        return statusOf(rc);
      }
      waiter_ = std::move(waiter);
    }
    sqlite3* db = waiter_->handle();
    sqlite3_busy_timeout(db, static_cast<int>(left.count()));
    const int rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
      return statusOf(rc);
    }
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return ERROR_SUCCESS;
  }

  // Both throw sqlite::SqliteError, which runCall and transact turn into status codes.
  void exec(const std::string& sql) { db_.exec(sql); }
  sqlite3_stmt* statement(const std::string& sql) { return db_.statement(sql); }

  // Whether `access` may be granted on `key`; its id when it may.
  static Status grant(const KeyRef& key, AccessMask access, std::int64_t& id) {
    if (key.read_only && (access & ~kReadOnlyRights) != 0) {
      return ERROR_ACCESS_DENIED;
    }
    id = key.id;
    return ERROR_SUCCESS;
  }

  bool hasRow(const std::string& sql, std::int64_t id) {
    Query query(statement(sql));
    return query.bind(1, id).step();
  }

  KeyHandle addHandle(std::int64_t id, AccessMask access) {
    const std::uint64_t handle = next_handle.fetch_add(4);
    handles_.emplace(handle, OpenHandle{id, access});
    return KeyHandle{handle};
  }

  // The key behind a handle, checked against the store.
  KeyRef resolve(KeyHandle handle) {
    KeyRef ref;
    if (const auto root = rootId(handle)) {
      ref.id = *root;
      ref.access = kAllRights;
    } else {
      const auto found = handles_.find(static_cast<std::uint64_t>(handle));
      if (found == handles_.end()) {
        fail(ERROR_INVALID_HANDLE);
      }
      ref.id = found->second.id;
      ref.access = found->second.access;
    }
    Query query(statement("SELECT read_only, change_count FROM reg_keys WHERE id = ?1"));
    if (!query.bind(1, ref.id).step()) {
      fail(ERROR_KEY_DELETED);
    }
    ref.read_only = query.integer(0) != 0;
    ref.change_count = query.integer(1);
    return ref;
  }

  std::optional<KeyRef> findChild(std::int64_t parent, std::string_view name) {
    Query query(statement("SELECT id, read_only FROM reg_keys WHERE parent = ?1 AND folded = ?2"));
    if (!query.bind(1, parent).bindText(2, foldName(name)).step()) {
      return std::nullopt;
    }
    return KeyRef{query.integer(0), query.integer(1) != 0, 0, 0};
  }

  // The key `sub_key` names below `parent`, and the id of its own parent (0 for a root).
  std::optional<KeyRef> walk(KeyHandle parent, std::string_view sub_key, std::int64_t& parent_id) {
    KeyRef key = resolve(parent);
    {
      Query query(statement("SELECT parent FROM reg_keys WHERE id = ?1"));
      query.bind(1, key.id).step();
      parent_id = query.integer(0);
    }
    for (const auto part : splitPath(sub_key)) {
      const auto child = findChild(key.id, part);
      if (!child) {
        return std::nullopt;
      }
      parent_id = key.id;
      key = *child;
    }
    return key;
  }

  // The name in `column` of the query's first row; the row stays current for the caller.
  Status nameAt(Query& query, int column, std::size_t capacity, std::string& name) {
    if (!query.step()) {
      return ERROR_NO_MORE_ITEMS;
    }
    std::string found = query.text(column);
    if (text::utf16Length(found) + 1 > capacity) {
      return ERROR_MORE_DATA;
    }
    name = std::move(found);
    return ERROR_SUCCESS;
  }

  Status readValue(KeyHandle key, std::string_view name, TextForm form, ValueType& type,
                   std::string& data) {
    const KeyRef ref = resolve(key);
    checkName(name, kMaxValueNameLength);
    requireRight(ref, KEY_QUERY_VALUE);
    Query query(statement("SELECT type, data FROM reg_values WHERE key_id = ?1 AND folded = ?2"));
    if (!query.bind(1, ref.id).bindText(2, foldName(name)).step()) {
      return ERROR_FILE_NOT_FOUND;
    }
    type = static_cast<ValueType>(query.integer(0));
    data = query.blob(1);
    if (form == TextForm::Narrow && isStringType(type)) {
      data = text::utf16ToUtf8(text::fromUtf16LeBytes(data));
    }
    return ERROR_SUCCESS;
  }

  void touch(std::int64_t id) {
    Query update(statement("UPDATE reg_keys SET change_count = change_count + 1 WHERE id = ?1"));
    update.bind(1, id).run();
  }

  sqlite::Database db_;                                     // guarded by mutex_
  std::recursive_mutex mutex_;                              // one call or transact() at a time
  std::unordered_map<std::uint64_t, OpenHandle> handles_;   // guarded by mutex_
  std::unordered_map<std::uint64_t, HandleCursors> cursors_;  // by handle; guarded by mutex_
  int depth_ = 0;  // transact() nesting; guarded by mutex_
  std::filesystem::path file_;                // set once by open()
  std::mutex waiter_mutex_;                   // one waiting writer at a time
  std::unique_ptr<sqlite::Database> waiter_;  // guarded by waiter_mutex_
};

}  // namespace

std::unique_ptr<Registry> openRegistry(const std::filesystem::path& file, Status& status) {
  if (file.has_parent_path() && state::ensureDirectory(file.parent_path(), 0700)) {
    status = ERROR_ACCESS_DENIED;
    return nullptr;
  }
  // The store holds secrets: mode 0600.
  if (!sqlite::preparePrivateFile(file)) {
    status = errno == EACCES || errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_REGISTRY_IO_FAILED;
    return nullptr;
  }
  auto registry = std::make_unique<SqliteRegistry>();
  const int rc = registry->open(file);
  if (rc != SQLITE_OK) {
    status = statusOf(rc);
    return nullptr;
  }
  status = registry->prepare();
  if (status != ERROR_SUCCESS) {
    return nullptr;
  }
  return registry;
}

std::shared_ptr<Registry> processRegistry(Status& status) {
  return processInstance<Registry>(state::registryFile(), openRegistry, status);
}

std::shared_ptr<Registry> processRegistry() {
  Status ignored = ERROR_SUCCESS;
  return processRegistry(ignored);
}

Status closeKey(KeyHandle key) {
  Status status = ERROR_SUCCESS;
  const auto registry = processRegistry(status);
  return registry ? registry->closeKey(key) : status;
}

}  // namespace oslayer::registry
