// oslayer/sqlite/sqlite_db.h
//
// The SQLite handling the stand-in stores share: one connection per store object, opened on a
// private file (mode 0600) with a WAL journal, synchronous=NORMAL and a busy timeout, so that
// several processes use one store; prepared statements kept for the connection's life; and
// statements whose failures are thrown as SqliteError for the store to turn into its status codes.
// Only the stores' .cpp files include this (it includes <sqlite3.h>).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>

namespace oslayer::sqlite {

// A failed SQLite call, by its result code.
struct SqliteError {
  int code;
};
[[noreturn]] void fail(int code);

inline constexpr int kBusyTimeoutMs = 30000;

// Creates `file` with mode 0600, or narrows an existing one to it: stores may hold secrets.
// False, with errno set, when the file cannot be created or its mode cannot be read or set.
[[nodiscard]] bool preparePrivateFile(const std::filesystem::path& file);

// A prepared statement in use: reset (keeping it prepared) when the use ends.
class Query {
public:
  explicit Query(sqlite3_stmt* statement) : statement_(statement) {}
  ~Query() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  Query& bind(int index, std::int64_t value);
  Query& bindNull(int index);
  Query& bindText(int index, std::string_view text);
  Query& bindBlob(int index, std::string_view bytes);

  // True while there is a row.
  bool step();
  void run();

  std::int64_t integer(int column) { return sqlite3_column_int64(statement_, column); }
  bool isNull(int column) { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }
  std::string text(int column);
  std::string blob(int column);
  // The same as views of the row, valid until the next step() or the end of the Query.
  std::string_view textView(int column);
  std::string_view blobView(int column);

private:
  sqlite3_stmt* statement_;
};

// One connection with its prepared statements. Not thread-safe: its owner serialises calls.
class Database {
public:
  Database() = default;
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Opens `file`, creating it (and its folder, mode 0700) with mode 0600, or narrowing an
  // existing file to 0600. A file made new gets pages of `new_page_size` bytes (a power of two
  // from 512 to 65536; 0 for SQLite's default); an existing file keeps its own. Returns
  // SQLITE_OK or the code that stopped it (SQLITE_CANTOPEN for a file or folder that cannot be
  // made).
  int open(const std::filesystem::path& file, unsigned new_page_size = 0);

  sqlite3* handle() const { return db_; }
  void exec(const std::string& sql);           // throws SqliteError
  sqlite3_stmt* statement(const std::string& sql);  // prepared once, then reused

  // Copies the write-ahead log into the database and empties it. Another process still reading
  // may hold it for a moment: this waits a second for it, and a checkpoint that cannot finish now
  // is left for later. Returns SQLITE_OK or the code that stopped it.
  int checkpointWal();

private:
  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> statements_;
};

// A transaction, or a savepoint when `nested`; rolled back unless committed.
class Transaction {
public:
  Transaction(Database& db, bool write, bool nested = false);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();

private:
  Database& db_;
  bool nested_;
  bool done_ = false;
};

}  // namespace oslayer::sqlite
