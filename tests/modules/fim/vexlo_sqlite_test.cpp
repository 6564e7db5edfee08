/*
 * Runs the SQLite wrapper against real database files under a temporary state root and checks
 * result codes, log lines and values read back. A statement is compiled into a raw pointer, bound
 * if needed, stepped, read by column and finalized before the pointer is used again. Error
 * reporting is checked apart from any connection, by capturing the log around a single call.
 */
#include "fim/vexlo_sqlite.h"

#include <sqlite3.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/temp_state_root.h"
#include "vexlo/foundation/log.h"

namespace {

using Vexlo::VexloSQLite;
using Vexlo::log::severity_level;

class VexloSQLiteTest : public ::testing::Test {
protected:
  // One expected line below is logged at debug, so the levels are raised before each test and
  // reset after it; the fixture object does not hold them.
  void SetUp() override { Vexlo::log::setLevels("9"); }
  void TearDown() override { Vexlo::log::resetLevelsForTest(); }

  std::vector<std::pair<severity_level, std::string>> reported(int code, const std::string& text) {
    vexlo_test::LogCapture log;
    VexloSQLite::reportError(code, text);
    std::vector<std::pair<severity_level, std::string>> lines;
    for (const auto& record : log.records()) {
      lines.emplace_back(record.severity.value_or(Vexlo::log::trace), record.message);
    }
    return lines;
  }

  vexlo_test::TempStateRoot root_;
};

TEST_F(VexloSQLiteTest, ReportsEachResultCodeAtItsLevel) {
  using Lines = std::vector<std::pair<severity_level, std::string>>;
  const std::string locked = sqlite3_errstr(SQLITE_BUSY);
  EXPECT_EQ(reported(SQLITE_DONE, "SELECT 1;"), Lines{});
  EXPECT_EQ(reported(SQLITE_ROW, ""), Lines{});
  EXPECT_EQ(reported(SQLITE_BUSY, "SELECT 1;"),
            (Lines{{Vexlo::log::warning, "SQL Error : (5) " + locked}}));
  EXPECT_EQ(reported(SQLITE_CANTOPEN, ""),
            (Lines{{Vexlo::log::error,
                    "SQL Error : (14) " + std::string(sqlite3_errstr(SQLITE_CANTOPEN))}}));
  EXPECT_EQ(reported(SQLITE_FULL, "")[0].first, Vexlo::log::error);
  const std::string general = sqlite3_errstr(SQLITE_ERROR);
  // With statement text a general error gives two lines, the debug one first; with empty text only
  // the warning is left. SQLITE_BUSY above gives one line despite its text.
  EXPECT_EQ(reported(SQLITE_ERROR, "SELEC 1;"),
            (Lines{{Vexlo::log::debug, "(1) " + general + " Statement: \"SELEC 1;\""},
                   {Vexlo::log::warning, "SQL Error : (1) " + general}}));
  EXPECT_EQ(reported(SQLITE_ERROR, ""), (Lines{{Vexlo::log::warning, "SQL Error : (1) " + general}}));
}

TEST_F(VexloSQLiteTest, CreatesOnlyWithTheConstructor) {
  const auto path = root_.path() / "store";
  VexloSQLite connection(path.string());
  ASSERT_TRUE(std::filesystem::exists(path));
  // The mask drops the set-id and sticky bits, so the permissions must be exactly 0600.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(connection.executeStatement("CREATE TABLE t(a INTEGER, b TEXT);"
                                        "INSERT INTO t VALUES (NULL, NULL);"),
            SQLITE_OK);

  sqlite3_stmt* statement = nullptr;
  // SQLite fixes the page size once a database has content, short of a VACUUM, so 8192 had to be
  // set before the CREATE TABLE above.
  ASSERT_EQ(connection.compileStatement("PRAGMA page_size;", statement), SQLITE_OK);
  ASSERT_EQ(VexloSQLite::step(statement, false), SQLITE_ROW);
  std::int64_t page_size = 0;
  EXPECT_EQ(VexloSQLite::columnInt64(statement, 0, page_size), 8192);
  VexloSQLite::finalizeStatement(statement);

  ASSERT_EQ(connection.compileStatement("SELECT a, b FROM t;", statement), SQLITE_OK);
  ASSERT_EQ(VexloSQLite::step(statement, false), SQLITE_ROW);
  // Non-default starting values show that a NULL column overwrites the target with 0 or an empty
  // string instead of leaving it as it was.
  std::int64_t number = 7;
  std::string text = "x";
  std::u16string wide = u"x";
  VexloSQLite::columnInt64(statement, 0, number);
  VexloSQLite::columnText(statement, 1, text);
  VexloSQLite::columnWideText(statement, 1, wide);
  EXPECT_EQ(number, 0);
  EXPECT_EQ(text, "");
  EXPECT_EQ(wide, u"");
  VexloSQLite::finalizeStatement(statement);
  EXPECT_EQ(VexloSQLite::step(nullptr, true), 0);

  std::filesystem::remove(path);
  vexlo_test::LogCapture log;
  // newConnection() goes back to the same path but does not create the file: SQLITE_CANTOPEN (14)
  // is logged, yet an object is still returned and its statements fail.
  const auto again = connection.newConnection();
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(log.contains("SQL Error : (14)"));
  EXPECT_NE(again->executeStatement("SELECT 1 FROM t;"), SQLITE_OK);
}

TEST_F(VexloSQLiteTest, WideTextsGoToParameterFiveAndComeBackUnchanged) {
  VexloSQLite connection((root_.path() / "store").string());
  ASSERT_EQ(connection.executeStatement("CREATE TABLE t(a, b, c, d, e TEXT);"), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(connection.compileStatement("INSERT INTO t VALUES (?1, ?2, ?3, ?4, ?5);", statement),
            SQLITE_OK);
  const std::u16string name = u"HKEY_LOCAL_MACHINE\\Software\\\u00c4gent\\\u6f22";
  // bindWideText() takes no index and fills ?5; the four parameters left unbound are stored as
  // NULL, which the read of column a confirms below.
  EXPECT_EQ(VexloSQLite::bindWideText(statement, name), SQLITE_OK);
  EXPECT_EQ(VexloSQLite::step(statement, true), SQLITE_DONE);
  VexloSQLite::finalizeStatement(statement);
  ASSERT_EQ(connection.compileStatement("SELECT e, a FROM t;", statement), SQLITE_OK);
  ASSERT_EQ(VexloSQLite::step(statement, false), SQLITE_ROW);
  std::u16string read;
  VexloSQLite::columnWideText(statement, 0, read);
  EXPECT_EQ(read, name);
  EXPECT_EQ(sqlite3_column_type(statement, 1), SQLITE_NULL);
  VexloSQLite::finalizeStatement(statement);
}

}  // namespace
