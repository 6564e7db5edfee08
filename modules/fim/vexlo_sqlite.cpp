#include "fim/vexlo_sqlite.h"

#include <sqlite3.h>

#include <exception>
#include <utility>

#include "oslayer/sqlite/sqlite_db.h"
#include "vexlo/foundation/common.h"
#include "vexlo/foundation/log.h"

namespace Vexlo {
namespace {

log::Logger& logger() { return log::general(); }

int askLockWait(void* wait, int calls) {
  return (*static_cast<const VexloSQLite::LockWait*>(wait))(calls) ? 1 : 0;
}

}  // namespace

VexloSQLite::VexloSQLite(const std::string& path) : path_(path) { reopen(); }

void VexloSQLite::reopen() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    close();
    // Baselines name every monitored file: keep them private to the agent. A file that cannot be
    // prepared is left to the open below, which reports why.
    (void)oslayer::sqlite::preparePrivateFile(path_);
    const int code = sqlite3_open_v2(path_.c_str(), &handle_,
                                     SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    reportError(code, "");
    applyLockWait();
  }
  // Outside the block above because applyPragmas locks the same mutex, which is not recursive.
  applyPragmas();
}

void VexloSQLite::setLockWait(LockWait wait) {
  // SQLite still holds the address of the old function, which this assignment may destroy, so
  // applyLockWait must follow before a statement runs. An empty function is stored as null, which
  // removes the handler.
  lock_wait_ = wait ? std::make_shared<const LockWait>(std::move(wait)) : nullptr;
  applyLockWait();
}

void VexloSQLite::applyLockWait() {
  if (handle_ == nullptr) {
    return;
  }
  if (lock_wait_) {
    sqlite3_busy_handler(handle_, askLockWait, const_cast<LockWait*>(lock_wait_.get()));
  } else {
    sqlite3_busy_handler(handle_, nullptr, nullptr);
  }
}

VexloSQLite::~VexloSQLite() {
  std::lock_guard<std::mutex> guard(mutex_);
  close();
}

void VexloSQLite::applyPragmas() {
  std::lock_guard<std::mutex> guard(mutex_);
  // Foreign keys are a setting of the connection, not of the file; while they are off, ON DELETE
  // CASCADE does nothing.
  executeStatement("PRAGMA foreign_keys = ON;");
  // The page size takes effect only while the file is still empty.
  executeStatement("PRAGMA page_size = 8192;");
}

std::shared_ptr<VexloSQLite> VexloSQLite::newConnection() {
  auto connection = std::make_shared<VexloSQLite>();
  const int code =
      sqlite3_open_v2(path_.c_str(), &connection->handle_, SQLITE_OPEN_READWRITE, nullptr);
  reportError(code, "");
  connection->path_ = path_;
  connection->lock_wait_ = lock_wait_;
  connection->applyLockWait();
  sqlite3_exec(connection->handle_, "PRAGMA foreign_keys = ON;", nullptr, nullptr, nullptr);
  return connection;
}

void VexloSQLite::close() {
  if (handle_ != nullptr) {
    sqlite3_close(handle_);
    handle_ = nullptr;
  }
}

// SQLite runs the statements in order and stops at the first that fails. A script that fails after
// its BEGIN can therefore leave the transaction open, which inTransaction shows.
int VexloSQLite::executeStatement(const std::string& sql) {
  VEXLO_LOG(logger(), trace) << "executeStatement: " << sql;
  char* message = nullptr;
  const int code = sqlite3_exec(handle_, sql.c_str(), nullptr, nullptr, &message);
  sqlite3_free(message);
  return code;
}

int VexloSQLite::compileStatement(const std::string& sql, sqlite3_stmt*& statement) {
  VEXLO_LOG(logger(), debug) << "compileStatement: " << sql;
  statement = nullptr;
  return sqlite3_prepare_v2(handle_, sql.c_str(), static_cast<int>(sql.size()), &statement,
                            nullptr);
}

bool VexloSQLite::inTransaction() const {
  return handle_ != nullptr && sqlite3_get_autocommit(handle_) == 0;
}

std::int64_t VexloSQLite::lastInsertRowId() const { return sqlite3_last_insert_rowid(handle_); }

std::int32_t VexloSQLite::changes() const { return sqlite3_changes(handle_); }

void VexloSQLite::interrupt() {
  if (handle_ != nullptr) {
    sqlite3_interrupt(handle_);
  }
}

int VexloSQLite::step(sqlite3_stmt* statement, bool reset) {
  if (statement == nullptr) {
    return SQLITE_OK;
  }
  // The reset comes after the code is taken and ends the row, so a caller that wants to read
  // columns passes false for `reset`, as hasColumn does.
  const int code = sqlite3_step(statement);
  if (reset) {
    resetStatement(statement);
  }
  return code;
}

void VexloSQLite::resetStatement(sqlite3_stmt* statement) {
  if (statement == nullptr) {
    return;
  }
  // sqlite3_reset keeps the bound values; clearing them makes a parameter that is not bound again
  // NULL instead of the last row's value.
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
}

int VexloSQLite::finalizeStatement(sqlite3_stmt* statement) {
  // sqlite3_finalize returns the error of the last step if the statement was not reset since, so a
  // step that failed unreported is logged here. A null statement gives SQLITE_OK.
  const int code = sqlite3_finalize(statement);
  reportError(code, "");
  return code;
}

int VexloSQLite::bindInt64(sqlite3_stmt* statement, int index, std::int64_t value) {
  const int code = sqlite3_bind_int64(statement, index, value);
  reportError(code, "");
  return code;
}

int VexloSQLite::bindText(sqlite3_stmt* statement, const std::string& text, int index) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so `text` may go away before the step.
  const int code = sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()),
                                     SQLITE_TRANSIENT);
  reportError(code, "");
  return code;
}

int VexloSQLite::bindWideText(sqlite3_stmt* statement, const std::u16string& text) {
  // The size is in bytes, two for each UTF-16 unit: 3 units give 6.
  const int code = sqlite3_bind_text16(statement, 5, text.data(),
                                       static_cast<int>(text.size() * 2), SQLITE_TRANSIENT);
  reportError(code, "");
  return code;
}

std::int64_t VexloSQLite::columnInt64(sqlite3_stmt* statement, int column, std::int64_t& value) {
  value = sqlite3_column_int64(statement, column);
  return value;
}

void VexloSQLite::columnText(sqlite3_stmt* statement, int column, std::string& text) {
  // The text is fetched first because that may convert the value to UTF-8; the size asked for
  // afterwards is that of the converted text.
  const auto* bytes = sqlite3_column_text(statement, column);
  const int size = sqlite3_column_bytes(statement, column);
  try {
    text = bytes == nullptr ? std::string()
                            : std::string(reinterpret_cast<const char*>(bytes),
                                          static_cast<std::size_t>(size));
  } catch (const std::exception& e) {
    text.clear();
    VEXLO_LOG(logger(), error) << "Error reading string value from the database: " << e.what();
  }
}

void VexloSQLite::columnWideText(sqlite3_stmt* statement, int column, std::u16string& text) {
  std::string narrow;
  columnText(statement, column, narrow);
  text = toWideString(narrow);
}

void VexloSQLite::reportError(int code, const std::string& statement_text) {
  if (code == SQLITE_OK || code == SQLITE_ROW || code == SQLITE_DONE) {
    return;
  }
  const char* message = sqlite3_errstr(code);
  if ((code == SQLITE_ERROR || code == SQLITE_INTERNAL) && !statement_text.empty()) {
    VEXLO_LOG(logger(), debug) << "(" << code << ") " << message << " Statement: \""
                               << statement_text << "\"";
  }
  if (code == SQLITE_FULL || code == SQLITE_CANTOPEN) {
    VEXLO_LOG(logger(), error) << "SQL Error : (" << code << ") " << message;
  } else {
    VEXLO_LOG(logger(), warning) << "SQL Error : (" << code << ") " << message;
  }
}

}  // namespace Vexlo
