// fim/vexlo_sqlite.h
//
// One connection to an integrity store's SQLite file, with the mutex that serialises its users,
// and statement helpers that report every SQLite result code to the diagnostic log in one
// uniform way ("SQL Error : (code) message"; full disk and unopenable files at ERROR, every other
// failure at WARNING). The wrapper never throws for a database error and never retries: how long a
// statement waits for a lock that another connection holds (setLockWait), and retrying a busy
// database, are the store's job. Files keep SQLite's default rollback journal, so stored
// baselines stay readable by every version of the agent.
//
// Thread: whoever works with a connection holds its mutex for the whole series of statements;
// applyPragmas and the destructor take it themselves; interrupt may be called from any thread.
// Statements are plain SQLite handles owned (and finalized) by the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace Vexlo {

class VexloSQLite {
public:
  // An unopened connection.
  VexloSQLite() = default;
  // Opens `path` read-write, creating it (mode 0600) when absent, and applies the pragmas
  // (foreign keys on; 8192-byte pages for a new file). A failed open is logged; the object then
  // answers every statement with an error code.
  explicit VexloSQLite(const std::string& path);
  ~VexloSQLite();
  VexloSQLite(const VexloSQLite&) = delete;
  VexloSQLite& operator=(const VexloSQLite&) = delete;

  std::mutex& mutex() { return mutex_; }
  const std::string& path() const { return path_; }

  void applyPragmas();
  // A further connection to the same file, opened read-write without creating it; the caller
  // holds this connection's mutex. Never empty; a failed open is logged (code 14 for a missing
  // file) and the connection then fails its statements.
  std::shared_ptr<VexloSQLite> newConnection();
  // Harmless when already closed. Callers finalize their statements first; an open transaction
  // is discarded.
  void close();
  // Closes and opens the file again as the constructor does (creating it when it is gone). The
  // caller does not hold the mutex.
  void reopen();

  // Asked by SQLite while a lock that a statement needs is held by another connection: `calls` is
  // how often it was asked before in this wait (0 the first time). True after pausing waits for
  // the lock again; false gives the statement the busy code. Kept when the file is opened again and
  // passed on to the connections newConnection makes. Without one a statement is busy at once.
  using LockWait = std::function<bool(int calls)>;
  void setLockWait(LockWait wait);

  // Runs one or more statements; the code is returned unreported.
  int executeStatement(const std::string& sql);
  // Prepares one statement into `statement` (null on failure); the code is returned unreported.
  int compileStatement(const std::string& sql, sqlite3_stmt*& statement);
  // Whether a transaction is open on this connection.
  bool inTransaction() const;
  std::int64_t lastInsertRowId() const;
  std::int32_t changes() const;
  // Stops the statement running on this connection; safe from another thread.
  void interrupt();

  // One step; with `reset` the statement is reset and unbound at once. 0 without a statement.
  static int step(sqlite3_stmt* statement, bool reset);
  static void resetStatement(sqlite3_stmt* statement);
  static int finalizeStatement(sqlite3_stmt* statement);
  static int bindInt64(sqlite3_stmt* statement, int index, std::int64_t value);
  static int bindText(sqlite3_stmt* statement, const std::string& text, int index);
  // Binds parameter 5: the only wide text the stores bind is the registry key name.
  static int bindWideText(sqlite3_stmt* statement, const std::u16string& text);
  // NULL reads as 0 and as an empty text.
  static std::int64_t columnInt64(sqlite3_stmt* statement, int column, std::int64_t& value);
  static void columnText(sqlite3_stmt* statement, int column, std::string& text);
  static void columnWideText(sqlite3_stmt* statement, int column, std::u16string& text);

  // Logs a result code: nothing for OK, ROW and DONE; for a general error with a statement text
  // the text at DEBUG first.
  static void reportError(int code, const std::string& statement_text);

private:
  // Hands the lock wait (none: busy at once) to the open handle.
  void applyLockWait();

  std::mutex mutex_;
  sqlite3* handle_ = nullptr;
  std::string path_;
  // Shared with the connections made from this one; SQLite keeps its address while a handle is
  // open.
  std::shared_ptr<const LockWait> lock_wait_;
};

using VexloSQLitePtr = std::shared_ptr<VexloSQLite>;

}  // namespace Vexlo
