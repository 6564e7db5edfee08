// The layout of the store files: tables, indexes, the internal version row and the views that
// compare the oldest recorded scan with the baseline (which earlier versions read; this one
// compares in one pass, fim/store.h). Table names, column order, declared types and constraints
// are a file format; the views are dropped and recreated at every open, so their texts may
// change between versions.
#include <sqlite3.h>

#include <string>

#include "fim/store.h"

namespace FIM {
namespace {

// Subquery for the id of the scan that has waited longest: AUTOINCREMENT ids grow, so the smallest
// is the oldest. With the scan table empty it is NULL, and a comparison with NULL is not true:
// additions and modifications are then empty, while removals lists the whole baseline, since there
// are no scanned nodes to subtract.
constexpr const char* kOldestScan = "(SELECT ROWID FROM scan ORDER BY ROWID ASC LIMIT 1)";

// Opens the transaction that the end of kUnionViews closes, so a createSchema script must begin
// with this text and end with that one. `minor` goes into the version row: FileStore passes 1 and
// records 1.1.0, RegistryStore passes 0 and records 1.0.0.
std::string commonTables(int minor) {
  std::string script = "BEGIN TRANSACTION;\n";
  script +=
      "CREATE TABLE IF NOT EXISTS VexloInternal(x INTEGER PRIMARY KEY AUTOINCREMENT, "
      "major INTEGER, minor INTEGER, patch INTEGER, autoCommit INTEGER, sharedCache INTEGER, "
      "cacheSize INTEGER, timestamp CURRENT_DATE);\n";
  script +=
      "INSERT OR IGNORE INTO VexloInternal(major, minor, patch, autoCommit, sharedCache, "
      "cacheSize) VALUES(1, " +
      std::to_string(minor) + ", 0, 0, 0, 0);\n";
  script +=
      "CREATE TABLE IF NOT EXISTS scan(scanId INTEGER PRIMARY KEY AUTOINCREMENT, "
      "type TEXT NOT NULL, complete INTEGER NOT NULL);\n";
  return script;
}

const char* const kScanInfoTable =
    "CREATE TABLE IF NOT EXISTS scaninfo(sinfoId INTEGER PRIMARY KEY AUTOINCREMENT, "
    "starttime TEXT NOT NULL, scantime TEXT NOT NULL, totaltime TEXT NOT NULL, "
    "size INTEGER NOT NULL);\n";

// CREATE VIEW IF NOT EXISTS keeps a view that is already there, so without these drops a store
// would go on using its old texts.
const char* const kDropViews =
    "DROP VIEW IF EXISTS updates_ext;\n"
    "DROP VIEW IF EXISTS updates;\n"
    "DROP VIEW IF EXISTS modifications;\n"
    "DROP VIEW IF EXISTS removals;\n"
    "DROP VIEW IF EXISTS additions;\n";

// The comparison walks a scan's rows and the baseline in node order; these give that order
// without a sort, and find a scan's rows without reading the others'.
std::string nodeIndexes(const std::string& entry_table) {
  return "CREATE INDEX IF NOT EXISTS " + entry_table + "_by_scan_and_node ON " + entry_table +
         "(scanId, nodeId);\nCREATE INDEX IF NOT EXISTS master_by_node ON master(nodeId);\n";
}

// UNION matches columns by position, so additions, removals and modifications must list the same
// number of columns in the same order. In updates_ext a 'NEW' row has NULL in the baseline
// columns, as its node is not in master.
const char* const kUnionViews =
    "CREATE VIEW IF NOT EXISTS updates AS SELECT * FROM additions UNION SELECT * FROM removals "
    "UNION SELECT * FROM modifications;\n"
    "CREATE VIEW IF NOT EXISTS updates_ext AS SELECT * FROM updates LEFT OUTER JOIN master ON "
    "updates.nodeId = master.nodeId;\n"
    "END TRANSACTION;";

}  // namespace

// Both the additions and the modifications look at the oldest scan only: while several scans
// wait, a later scan's rows must not turn into changes of the oldest one.
void FileStore::createSchema() {
  const std::string oldest = kOldestScan;
  // Held from the column check to the end of the script. The mutex is not recursive, so hasColumn,
  // which runs under it, must not lock it.
  std::lock_guard<std::mutex> guard(own_connection_.mutex());
  // An older store's scan table lacks the completion mark: its scans count as incomplete.
  bool present = false;
  // hasColumn runs first and sets `present`. In a new file there is no scan table, so it returns
  // false and no ALTER is added, because commonTables creates the column; adding it twice would
  // fail the script. An old table gives true with `present` false, and gets the ALTER.
  const bool needs_column = hasColumn("scan", "complete", present) && !present;
  std::string script = commonTables(1);
  if (needs_column) {
    script += "ALTER TABLE scan ADD COLUMN complete INTEGER DEFAULT 0 NOT NULL;\n";
  }
  script += kScanInfoTable;
  // A node is a name together with its inode and device: a file replaced under the same name but
  // with a new inode gets a second row, and so a second nodeId.
  script +=
      "CREATE TABLE IF NOT EXISTS node(nodeId INTEGER PRIMARY KEY AUTOINCREMENT, "
      "inode INTEGER NOT NULL, device INTEGER NOT NULL, nameId TEXT NOT NULL, "
      "CONSTRAINT unique_node UNIQUE(inode, device, nameId));\n";
  // The order of these columns matters to the removals view, which takes them as m.*. The cascades
  // here and in files work only on a connection with foreign_keys on.
  script +=
      "CREATE TABLE IF NOT EXISTS master(nodeId INT NOT NULL REFERENCES node ON DELETE CASCADE, "
      "attributes INTEGER NOT NULL, mtime INTEGER NOT NULL, atime INTEGER NOT NULL, "
      "ctime INTEGER NOT NULL, filesize INTEGER NOT NULL, checksum TEXT NOT NULL, "
      "filename TEXT NOT NULL, digest TEXT NOT NULL, owner TEXT NOT NULL);\n";
  script +=
      "CREATE TABLE IF NOT EXISTS files(scanId INT NOT NULL REFERENCES scan ON DELETE CASCADE, "
      "nodeId INT NOT NULL REFERENCES node ON DELETE CASCADE, attributes INTEGER NOT NULL, "
      "mtime INTEGER NOT NULL, atime INTEGER NOT NULL, ctime INTEGER NOT NULL, "
      "filesize INTEGER NOT NULL, checksum TEXT NOT NULL, filename TEXT NOT NULL, "
      "digest TEXT NOT NULL, owner TEXT NOT NULL);\n";
  script += nodeIndexes("files");
  // A replaced file's other node, found by its name.
  script += "CREATE INDEX IF NOT EXISTS node_by_name ON node(nameId);\n";
  script += kDropViews;
  // The WHERE on defines.nodeId drops the rows that the outer join left unmatched, so it acts as
  // an inner join. If the oldest scan holds nodes 1, 2 and 3 and master holds 2, 3 and 4,
  // additions gives node 1 and removals node 4.
  script +=
      "CREATE VIEW IF NOT EXISTS additions AS select n.*, f.nodeId, f.attributes, f.mtime, "
      "f.atime, f.ctime, f.filesize, f.checksum, f.filename, f.digest, f.owner, 'NEW' as action "
      "from node n, files f left outer join (select nodeId from files where scanId = " +
      oldest +
      " except select nodeId from master) defines where defines.nodeId = f.nodeId and "
      "n.nodeId = f.nodeId and f.scanId = " +
      oldest + ";\n";
  script +=
      "CREATE VIEW IF NOT EXISTS removals AS select n.*, m.*, 'DELETE' as action from node n, "
      "master m left outer join (select nodeId from master except select nodeId from files "
      "where scanId = " +
      oldest + ") defines where defines.nodeId = m.nodeId and n.nodeId = m.nodeId;\n";
  // Size, digest and the three times are not compared, so a new mtime alone is no change. An owner
  // counts only if neither side is 'System': 'alice' against 'bob' is a change, 'System' against
  // 'bob' is not.
  script +=
      "CREATE VIEW IF NOT EXISTS modifications AS select n.*, f.nodeId, f.attributes, f.mtime, "
      "f.atime, f.ctime, f.filesize, f.checksum, f.filename, f.digest, f.owner, 'CHANGE' as "
      "action from node n, files f left outer join (select m.* from master m inner join files "
      "on m.nodeId = files.nodeId AND files.scanId = " +
      oldest +
      " AND (m.checksum != files.checksum OR m.filename != files.filename OR "
      "(m.owner != 'System' AND files.owner != 'System' AND m.owner != files.owner) OR "
      "m.attributes != files.attributes)) defines where f.scanId = " +
      oldest + " and defines.nodeId = f.nodeId and n.nodeId = f.nodeId;\n";
  script += kUnionViews;
  runSchema(script);
}

void RegistryStore::createSchema() {
  std::lock_guard<std::mutex> guard(own_connection_.mutex());
  const std::string oldest = kOldestScan;
  std::string script = commonTables(0);
  script += kScanInfoTable;
  // A key is known by its name alone. The UNIQUE constraint brings its own index on nameId, so
  // lookups by name need no further one here.
  script +=
      "CREATE TABLE IF NOT EXISTS node(nodeId INTEGER PRIMARY KEY AUTOINCREMENT, "
      "nameId TEXT NOT NULL, CONSTRAINT unique_node UNIQUE(nameId));\n";
  script +=
      "CREATE TABLE IF NOT EXISTS master(nodeId INT NOT NULL REFERENCES node ON DELETE CASCADE, "
      "keytype INTEGER NOT NULL, checksum TEXT NOT NULL, keyname TEXT NOT NULL, "
      "digest TEXT NOT NULL, valuesize INTEGER NOT NULL, owner TEXT NOT NULL);\n";
  script +=
      "CREATE TABLE IF NOT EXISTS keys(scanId INT NOT NULL REFERENCES scan ON DELETE CASCADE, "
      "nodeId INT NOT NULL REFERENCES node ON DELETE CASCADE, keytype INT NOT NULL, "
      "checksum TEXT NOT NULL, keyname TEXT NOT NULL, digest TEXT NOT NULL, "
      "valuesize INTEGER NOT NULL, owner TEXT NOT NULL);\n";
  script += nodeIndexes("keys");
  script += kDropViews;
  script +=
      "CREATE VIEW IF NOT EXISTS additions AS select n.*, k.nodeId, k.valuesize, k.checksum, "
      "k.keyname, k.keytype, k.digest, k.owner, 'NEW' as action from node n, keys k left outer "
      "join (select nodeId from keys where scanId = " +
      oldest +
      " except select nodeId from master) defines where defines.nodeId = k.nodeId and "
      "n.nodeId = k.nodeId and k.scanId = " +
      oldest + ";\n";
  // Spelled out instead of m.*, because this master table stores keytype second and valuesize
  // sixth, while the views put valuesize second and keytype fifth after the node's columns. With
  // m.* the UNION would mix them.
  script +=
      "CREATE VIEW IF NOT EXISTS removals AS select n.*, m.nodeId, m.valuesize, m.checksum, "
      "m.keyname, m.keytype, m.digest, m.owner, 'DELETE' as action from node n, master m left "
      "outer join (select nodeId from master except select nodeId from keys where scanId = " +
      oldest + ") defines where defines.nodeId = m.nodeId and n.nodeId = m.nodeId;\n";
  script +=
      "CREATE VIEW IF NOT EXISTS modifications AS select n.*, k.nodeId, k.valuesize, "
      "k.checksum, k.keyname, k.keytype, k.digest, k.owner, 'CHANGE' as action from node n, "
      "keys k left outer join (select m.* from master m inner join keys on m.nodeId = "
      "keys.nodeId AND keys.scanId = " +
      oldest +
      " AND (m.checksum != keys.checksum OR m.keytype != keys.keytype OR (m.owner != 'System' "
      "AND keys.owner != 'System' AND m.owner != keys.owner))) defines where k.scanId = " +
      oldest + " and defines.nodeId = k.nodeId and n.nodeId = k.nodeId;\n";
  script += kUnionViews;
  runSchema(script);
}

// Answers in two parts: the return value says whether the table's columns could be read, `present`
// whether `column` is among them. A table that does not exist yields no rows and so returns false,
// like a failed statement.
bool FileStore::hasColumn(const std::string& table, const std::string& column, bool& present) {
  present = false;
  sqlite3_stmt* statement = nullptr;
  if (own_connection_.compileStatement("PRAGMA table_info(" + table + ");", statement) !=
      SQLITE_OK) {
    return false;
  }
  if (Vexlo::VexloSQLite::step(statement, false) != SQLITE_ROW) {
    Vexlo::VexloSQLite::finalizeStatement(statement);
    return false;
  }
  do {
    std::string name;
    Vexlo::VexloSQLite::columnText(statement, 1, name);
    if (name == column) {
      present = true;
      break;
    }
  } while (Vexlo::VexloSQLite::step(statement, false) == SQLITE_ROW);
  // Also reached by the break, with rows still unread: finalizing ends the read before the
  // caller's script alters the table.
  Vexlo::VexloSQLite::finalizeStatement(statement);
  return true;
}

}  // namespace FIM
