/*
 * Keeps the audit policy and the access lists in one SQLite database and turns its failures into
 * Status codes. Callers get the shared store from processSecurityStore, or from
 * administratorStore, which first checks the privilege holder. A new store has to pass open, which
 * checks the layout version and creates the tables, before it is handed out. From then on each
 * operation passes its work as a lambda to run, which takes the mutex, opens a transaction and
 * commits only if the lambda returns ERROR_SUCCESS.
 */
#include "oslayer/security/linux/security_store.h"

#include <sqlite3.h>

#include <cerrno>
#include <exception>
#include <mutex>
#include <new>

#include "oslayer/common/process_instance.h"
#include "oslayer/security/privilege.h"
#include "oslayer/sqlite/sqlite_db.h"
#include "oslayer/state/state_dir.h"

namespace oslayer::security {
namespace {

// Compared with the database's user_version, which SQLite starts at 0, so a new file counts as
// older and gets the tables.
constexpr int kSchemaVersion = 1;

// The primary keys are what make INSERT OR REPLACE overwrite a row instead of adding a second one.
// The CHECK holds audit_mode to a single row.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS audit_mode(
  id INTEGER PRIMARY KEY CHECK(id = 1),
  enabled INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS audit_subcategories(
  guid TEXT PRIMARY KEY,
  bits INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS sacls(
  object_type INTEGER NOT NULL,
  name TEXT NOT NULL,
  acl BLOB NOT NULL,
  PRIMARY KEY(object_type, name));
)sql";

Status statusOf(int sqlite_code) {
  // SQLite keeps the primary code in the low byte of an extended one. For example 1032 (0x408) is
  // reduced to 8, SQLITE_READONLY, and becomes ERROR_ACCESS_DENIED.
  switch (sqlite_code & 0xFF) {
    case SQLITE_NOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
    case SQLITE_CANTOPEN:
      return ERROR_ACCESS_DENIED;
    case SQLITE_FULL:
      return ERROR_DISK_FULL;
    default:
      return ERROR_INVALID_DATA;
  }
}

using sqlite::Query;
using Bits = std::vector<std::pair<std::string, std::uint32_t>>;

class SqliteSecurityStore final : public SecurityStore {
public:
  Status open(const std::filesystem::path& file) {
    const int rc = db_.open(file);
    if (rc != SQLITE_OK) {
      return statusOf(rc);
    }
    // The version check, the tables and the new version number share one transaction, so a failure
    // part way does not leave a version number without its tables.
    return run(true, [&] {
      Query version(db_.statement("PRAGMA user_version"));
      const std::int64_t stored = version.step() ? version.integer(0) : 0;
      if (stored > kSchemaVersion) {
        return ERROR_INVALID_DATA;  // a newer layout: leave it alone
      }
      if (stored < kSchemaVersion) {
        db_.exec(kSchema);
        db_.exec("PRAGMA user_version = " + std::to_string(kSchemaVersion));
      }
      return ERROR_SUCCESS;
    });
  }

  Status readAudit(bool& auditing_mode, Bits& bits) override {
    return run(false, [&] {
      Query mode(db_.statement("SELECT enabled FROM audit_mode WHERE id = 1"));
      auditing_mode = mode.step() && mode.integer(0) != 0;
      bits.clear();
      Query rows(db_.statement("SELECT guid, bits FROM audit_subcategories"));
      while (rows.step()) {
        // Only the two defined bits are let through: a stored 7 reads as 3. writeAudit masks the
        // same way.
        bits.emplace_back(rows.text(0), static_cast<std::uint32_t>(rows.integer(1) & 3));
      }
      return ERROR_SUCCESS;
    });
  }

  Status writeAudit(std::optional<bool> auditing_mode, const Bits& bits) override {
    return run(true, [&] {
      if (auditing_mode) {
        Query mode(db_.statement("INSERT OR REPLACE INTO audit_mode(id, enabled) VALUES(1, ?1)"));
        mode.bind(1, *auditing_mode ? 1 : 0).run();
      }
      // Subcategories not listed in `bits` keep their rows. To turn one off, the caller must list
      // it with 0.
      for (const auto& [guid, value] : bits) {
        Query row(
            db_.statement("INSERT OR REPLACE INTO audit_subcategories(guid, "
                          "bits) VALUES(?1, ?2)"));
        row.bindText(1, guid).bind(2, value & 3).run();
      }
      return ERROR_SUCCESS;
    });
  }

  Status readSacl(std::uint32_t type, const std::string& name, std::optional<Acl>& sacl) override {
    return run(false, [&] {
      Query row(db_.statement("SELECT acl FROM sacls WHERE object_type = ?1 AND name = ?2"));
      row.bind(1, type).bindText(2, name);
      // No row is a normal answer, not an error. A damaged list returns before the assignment
      // below, so `sacl` is then left as it was.
      if (!row.step()) {
        sacl.reset();
        return ERROR_SUCCESS;
      }
      auto acl = aclFromBytes(row.blob(0));
      if (!acl) {
        return ERROR_INVALID_ACL;
      }
      sacl = std::move(*acl);
      return ERROR_SUCCESS;
    });
  }

  Status writeSacl(std::uint32_t type, const std::string& name, const Acl* sacl) override {
    return run(true, [&] {
      // Null deletes the row, and succeeds even if there was none. A list without entries is still
      // stored as a row, which keeps "empty list" apart from "no list".
      if (sacl == nullptr) {
        Query row(db_.statement("DELETE FROM sacls WHERE object_type = ?1 AND name = ?2"));
        row.bind(1, type).bindText(2, name).run();
      } else {
        Query row(
            db_.statement("INSERT OR REPLACE INTO sacls(object_type, "
                          "name, acl) VALUES(?1, ?2, ?3)"));
        row.bind(1, type).bindText(2, name).bindBlob(3, aclToBytes(*sacl)).run();
      }
      return ERROR_SUCCESS;
    });
  }

  Status listSacls(std::vector<Row>& rows) override {
    return run(false, [&] {
      rows.clear();
      Query query(
          db_.statement("SELECT object_type, name, acl FROM sacls "
                        "ORDER BY object_type, name"));
      while (query.step()) {
        // Unlike readSacl, a list that does not decode does not stop the read: the row is kept
        // with an empty `sacl`, so the caller still learns its type and name.
        rows.push_back(Row{static_cast<std::uint32_t>(query.integer(0)), query.text(1),
                           aclFromBytes(query.blob(2))});
      }
      return ERROR_SUCCESS;
    });
  }

private:
  // The mutex is taken before the transaction and held until it has ended, as all threads share
  // one connection. It is not recursive, so a body must not call another public method of the
  // store: that would deadlock. Exceptions end here as a Status; the std::exception handler must
  // stay last, because it would also catch bad_alloc.
  template <typename Body>
  Status run(bool write, Body&& body) {
    std::lock_guard lock(mutex_);
    try {
      sqlite::Transaction transaction(db_, write);
      const Status status = body();
      if (status == ERROR_SUCCESS) {
        transaction.commit();
      }
      return status;
    } catch (const sqlite::SqliteError& failure) {
      return statusOf(failure.code);
    } catch (const std::bad_alloc&) {
      return ERROR_NOT_ENOUGH_MEMORY;
    } catch (const std::exception&) {
      return ERROR_INVALID_DATA;
    }
  }

  std::mutex mutex_;
  sqlite::Database db_;  // guarded by mutex_
};

// The status is set on both outcomes. A store that failed to open is destroyed here and never
// reaches a caller.
std::unique_ptr<SecurityStore> openSecurityStore(const std::filesystem::path& file,
                                                 Status& status) {
  auto store = std::make_unique<SqliteSecurityStore>();
  status = store->open(file);
  if (status != ERROR_SUCCESS) {
    return nullptr;
  }
  return store;
}

}  // namespace

std::shared_ptr<SecurityStore> processSecurityStore(Status& status) {
  return processInstance<SecurityStore>(state::securityFile(), openSecurityStore, status);
}

std::shared_ptr<SecurityStore> administratorStore(Status& status) {
  // Checked before the store is touched, so a process that is not the holder does not open the
  // database through this call.
  if (!isPrivilegeHolder()) {
    status = ERROR_PRIVILEGE_NOT_HELD;
    return nullptr;
  }
  return processSecurityStore(status);
}

}  // namespace oslayer::security
