// Several processes on one store: the command-line tool beside this process, and a writer killed
// in the middle of its work.
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "oslayer/registry/registry.h"
#include "oslayer/state/state_dir.h"
#include "support/child_process.h"
#include "support/temp_state_root.h"
#include "writer_pattern.h"

namespace {

namespace reg = oslayer::registry;
using oslayer::Status;
constexpr Status kOk = oslayer::ERROR_SUCCESS;

// Looks at the database file through its own read-only SQLite connection, past the registry code.
// A sound file gives "ok"; otherwise the result is the first problem found or SQLite's error text.
std::string integrityCheck() {
  sqlite3* db = nullptr;
  std::string result = "cannot open";
  if (sqlite3_open_v2(oslayer::state::registryFile().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
      SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr);
    // The column text belongs to the statement, so it is copied into `result` before the finalize
    // below frees it.
    result = statement != nullptr && sqlite3_step(statement) == SQLITE_ROW
                 ? reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))
                 : sqlite3_errmsg(db);
    sqlite3_finalize(statement);
  }
  // SQLite usually hands out a handle even when opening fails, so the close runs on both paths;
  // closing null does nothing.
  sqlite3_close(db);
  return result;
}

std::unique_ptr<reg::Registry> openStore() {
  Status status = kOk;
  auto registry = reg::openRegistry(oslayer::state::registryFile(), status);
  EXPECT_TRUE(registry) << "status " << status;
  return registry;
}

// A failed query comes back as "<status N>", so that a comparison in a test fails with the status
// in its message.
std::string readValue(reg::Registry& registry, reg::KeyHandle key, const std::string& name,
                      reg::ValueType& type) {
  std::string data;
  const Status status = registry.queryValue(key, name, reg::TextForm::Wide, SIZE_MAX, type, data);
  return status == kOk ? data : "<status " + std::to_string(status) + ">";
}

TEST(RegistryProcesses, ToolAndAgentWritingAtOnceLeaveAConsistentStore) {
  vexlo_test::TempStateRoot state;
  const auto registry = openStore();
  ASSERT_TRUE(registry);
  constexpr int kToolWrites = 40;
  constexpr int kOwnWrites = 400;

  // Only the tool's thread writes this, and it is read only after the join, so it needs no lock.
  std::vector<std::string> failures;
  std::thread tool([&] {
    // Each round starts a new vexloreg process that opens the store by itself, while this process
    // keeps its own registry open.
    for (int i = 0; i < kToolWrites; ++i) {
      const auto result = vexlo_test::runCommand(
          {vexlo_test::builtProgram("tools/vexloreg/vexloreg"), "add", "HKLM\\SOFTWARE\\Race", "-v",
           "tool" + std::to_string(i), "-t", "REG_SZ", "-d", "text" + std::to_string(i)});
      if (!result || result->exitCode != 0) {
        failures.push_back(result ? result->errorOutput : "cannot start vexloreg");
      }
    }
  });
  reg::KeyHandle key = reg::kNullKey;
  for (int i = 0; i < kOwnWrites; ++i) {
    // The key may be made by either side first. No ASSERT here: the tool's thread must be joined.
    Status status =
        registry->createKey(reg::HKEY_LOCAL_MACHINE, "SOFTWARE\\Race", 0, reg::KEY_ALL_ACCESS, key);
    if (status == kOk) {
      status = registry->setValue(key, "own" + std::to_string(i), reg::REG_DWORD,
                                  std::string(reinterpret_cast<const char*>(&i), 4),
                                  reg::TextForm::Wide);
      registry->closeKey(key);
    }
    EXPECT_EQ(status, kOk) << "write " << i;
  }
  tool.join();
  for (const auto& failure : failures) {
    ADD_FAILURE() << "vexloreg failed: " << failure;
  }

  EXPECT_EQ(integrityCheck(), "ok");
  ASSERT_EQ(registry->openKey(reg::HKEY_LOCAL_MACHINE, "SOFTWARE\\Race", reg::KEY_READ, key), kOk);
  reg::ValueType type = 0;
  for (int i = 0; i < kToolWrites; ++i) {
    const std::string text = "text" + std::to_string(i);
    std::string expected;
    // The tool's text is read back in wide form: a zero byte after each ASCII character, then a
    // two-byte terminator. "text7" becomes 12 bytes.
    for (char c : text) {
      expected += std::string{c, '\0'};
    }
    EXPECT_EQ(readValue(*registry, key, "tool" + std::to_string(i), type), expected + '\0' + '\0');
  }
  for (int i = 0; i < kOwnWrites; ++i) {
    EXPECT_EQ(readValue(*registry, key, "own" + std::to_string(i), type),
              std::string(reinterpret_cast<const char*>(&i), 4));
  }
}

// The writer stores its values in groups of two, "blobN" and "seqN". A group must be there whole
// or not at all after the kill, whatever the writer was doing at that moment.
TEST(RegistryProcesses, KilledWriterLosesOnlyItsOpenTransaction) {
  vexlo_test::TempStateRoot state;
  const auto registry = openStore();
  ASSERT_TRUE(registry);
  vexlo_test::ChildProcess writer(
      {vexlo_test::builtProgram("tests/oslayer/registry/registry_test_writer")});

  // Wait until the writer is well under way, then kill it wherever it is.
  reg::KeyHandle key = reg::kNullKey;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  std::uint32_t seen = 0;
  while (seen < 50 && std::chrono::steady_clock::now() < deadline) {
    // The key does not exist until the writer has made it, so a failed open only means trying
    // again until the deadline.
    if (key == reg::kNullKey &&
        registry->openKey(reg::HKEY_LOCAL_MACHINE, registry_test::kWriterKey, reg::KEY_READ, key) !=
            kOk) {
      key = reg::kNullKey;
      std::this_thread::yield();
      continue;
    }
    std::string name;
    // Group n starts at index 2n, so finding index 98 raises `seen` to 50. Only the first value of
    // each pair is looked up here.
    while (registry->enumValue(key, seen * 2, 64, name) == kOk) {
      ++seen;  // values come in pairs
    }
  }
  // SIGKILL leaves the writer no chance to clean up. Any other result means that it was not this
  // kill that ended it, and the test would prove nothing.
  ASSERT_EQ(writer.stop(SIGKILL), SIGKILL) << "the writer ended on its own before it was killed";
  // Tells a loop that ran into its deadline from one that saw enough groups.
  ASSERT_GE(seen, 50u);

  EXPECT_EQ(integrityCheck(), "ok");
  // Every group is whole, and the groups run without a gap up to the one the kill cut off.
  std::uint32_t groups = 0;
  reg::ValueType type = 0;
  std::string name;
  // Relies on enumeration in the order of writing: group 3 is at indexes 6 and 7. Sorted by name,
  // "blob10" would follow "blob1" and the pairs would fall apart.
  while (registry->enumValue(key, groups * 2, 64, name) == kOk) {
    ASSERT_EQ(name, "blob" + std::to_string(groups));
    ASSERT_EQ(registry->enumValue(key, groups * 2 + 1, 64, name), kOk)
        << "group " << groups << " is half written";
    ASSERT_EQ(name, "seq" + std::to_string(groups));
    EXPECT_EQ(readValue(*registry, key, "blob" + std::to_string(groups), type),
              registry_test::writerBlob(groups));
    EXPECT_EQ(readValue(*registry, key, "seq" + std::to_string(groups), type),
              std::string(reinterpret_cast<const char*>(&groups), 4));
    ++groups;
  }
  // What this process could already read had been committed, so the kill must not take it back;
  // more groups may have been added since the last look.
  EXPECT_GE(groups, seen);

  // The store takes new writes after the kill.
  ASSERT_EQ(registry->closeKey(key), kOk);
  ASSERT_EQ(registry->createKey(reg::HKEY_LOCAL_MACHINE, registry_test::kWriterKey, 0,
                                reg::KEY_ALL_ACCESS, key),
            kOk);
  EXPECT_EQ(registry->setValue(key, "after", reg::REG_SZ, "x", reg::TextForm::Narrow), kOk);
}

}  // namespace
