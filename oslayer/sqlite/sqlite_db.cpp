#include "oslayer/sqlite/sqlite_db.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "oslayer/state/state_dir.h"

namespace oslayer::sqlite {
namespace {

void check(int rc) {
  if (rc != SQLITE_OK) {
    fail(rc);
  }
}

}  // namespace

bool preparePrivateFile(const std::filesystem::path& file) {
  // An existing store is never opened here: closing a descriptor drops every POSIX lock this
  // process holds on the file, so a connection already open on it would lose its locks and let
  // another process write underneath it.
  for (int attempt = 0; attempt < 2; ++attempt) {
    struct stat info {};
    if (::stat(file.c_str(), &info) == 0) {
      if ((info.st_mode & 077) != 0 && ::chmod(file.c_str(), info.st_mode & 0700) != 0) {
        return false;
      }
      // The journals hold the store's latest pages until a checkpoint, and a killed run leaves
      // them to the next one, which keeps writing to them: they are as private as the store.
      for (const char* suffix : {"-wal", "-shm", "-journal"}) {
        if (const std::error_code error = state::narrowToOwner(file.string() + suffix)) {
          errno = error.value();
          return false;
        }
      }
      return true;
    }
    if (errno != ENOENT) {
      return false;
    }
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    if (errno != EEXIST) {
      return false;
    }
    // Another process created it in between: narrow its mode on the next turn.
  }
  return false;
}

void fail(int code) { throw SqliteError{code}; }

Query& Query::bind(int index, std::int64_t value) {
  check(sqlite3_bind_int64(statement_, index, value));
  return *this;
}

Query& Query::bindNull(int index) {
  check(sqlite3_bind_null(statement_, index));
  return *this;
}

Query& Query::bindText(int index, std::string_view text) {
  check(sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                            SQLITE_UTF8));
  return *this;
}

Query& Query::bindBlob(int index, std::string_view bytes) {
  // A null pointer would bind NULL, not an empty blob.
  check(sqlite3_bind_blob64(statement_, index, bytes.empty() ? "" : bytes.data(), bytes.size(),
                            SQLITE_TRANSIENT));
  return *this;
}

bool Query::step() {
  const int rc = sqlite3_step(statement_);
  if (rc == SQLITE_ROW) {
    return true;
  }
  if (rc != SQLITE_DONE) {
    fail(rc);
  }
  return false;
}

void Query::run() {
  while (step()) {
  }
}

std::string Query::text(int column) { return std::string(textView(column)); }

std::string Query::blob(int column) { return std::string(blobView(column)); }

std::string_view Query::textView(int column) {
  const auto* data = sqlite3_column_text(statement_, column);
  return data == nullptr ? std::string_view()
                         : std::string_view(reinterpret_cast<const char*>(data),
                                            static_cast<std::size_t>(
                                                sqlite3_column_bytes(statement_, column)));
}

std::string_view Query::blobView(int column) {
  const void* data = sqlite3_column_blob(statement_, column);
  return data == nullptr ? std::string_view()
                         : std::string_view(static_cast<const char*>(data),
                                            static_cast<std::size_t>(
                                                sqlite3_column_bytes(statement_, column)));
}

Database::~Database() {
  for (auto& [sql, statement] : statements_) {
    sqlite3_finalize(statement);
  }
  sqlite3_close_v2(db_);
}

int Database::open(const std::filesystem::path& file, unsigned new_page_size) {
  if (file.has_parent_path() && state::ensureDirectory(file.parent_path(), 0700)) {
    return SQLITE_CANTOPEN;
  }
  if (!preparePrivateFile(file)) {
    return SQLITE_CANTOPEN;
  }
  const int rc =
      sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    return rc;
  }
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  if (new_page_size != 0) {
    // Only a file without content takes it, and only before the journal mode is written.
    const std::string pragma = "PRAGMA page_size=" + std::to_string(new_page_size);
    sqlite3_exec(db_, pragma.c_str(), nullptr, nullptr, nullptr);
  }
  // WAL lets readers go on beside a writer. Where the file system cannot share memory the
  // journal mode stays as it was, which is slower but as safe.
  const int journal = sqlite3_exec(db_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  if (journal != SQLITE_OK && journal != SQLITE_BUSY) {
    return journal;
  }
  sqlite3_exec(db_, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  return SQLITE_OK;
}

void Database::exec(const std::string& sql) {
  check(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr));
}

sqlite3_stmt* Database::statement(const std::string& sql) {
  auto found = statements_.find(sql);
  if (found != statements_.end()) {
    return found->second;
  }
  sqlite3_stmt* prepared = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()),
                                    SQLITE_PREPARE_PERSISTENT, &prepared, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(prepared);
    fail(rc);
  }
  statements_.emplace(sql, prepared);
  return prepared;
}

// The opening and closing statements are kept prepared like any other: a store makes a
// transaction per call, and parsing them each time cost more than a short call's own query.
Transaction::Transaction(Database& db, bool write, bool nested) : db_(db), nested_(nested) {
  Query(db_.statement(nested_ ? "SAVEPOINT call" : (write ? "BEGIN IMMEDIATE" : "BEGIN"))).run();
}

Transaction::~Transaction() {
  if (!done_) {
    // Errors are ignored: there is nothing better to do than to leave the change undone.
    sqlite3_exec(db_.handle(), nested_ ? "ROLLBACK TO call; RELEASE call" : "ROLLBACK", nullptr,
                 nullptr, nullptr);
  }
}

void Transaction::commit() {
  Query(db_.statement(nested_ ? "RELEASE call" : "COMMIT")).run();
  done_ = true;
}

int Database::checkpointWal() {
  sqlite3_busy_timeout(db_, 1000);
  const int rc =
      sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  return rc;
}

}  // namespace oslayer::sqlite
