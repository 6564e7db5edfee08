// tools/vexloreg/commands.h
//
// vexloreg, the command-line editor of the stand-in registry: query, add, delete, export, import
// and the read-only mark of keys. Each command is one atomic change of the store.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "oslayer/registry/registry.h"
#include "tools/vexloreg/reg_file.h"

namespace vexloreg {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// A key named from the root: "HKEY_LOCAL_MACHINE\SOFTWARE\Name" or "HKLM\SOFTWARE\Name" (root
// names in any case).
struct KeyPath {
  oslayer::registry::KeyHandle root;
  std::string sub_key;
};
std::optional<KeyPath> parseKeyPath(std::string_view path);

// A short text for a status the registry returned.
std::string describeStatus(oslayer::Status status);

// Applies `changes` in one transaction: all of them, or, when one fails, none (then `error` names
// the line and the reason).
bool importChanges(oslayer::registry::Registry& registry, const std::vector<RegChange>& changes,
                   std::string& error);

// The key at `path` and every key below it, in file order.
oslayer::Status collectTree(oslayer::registry::Registry& registry, const KeyPath& path,
                            std::vector<RegKey>& keys);

// Runs one command line (without the program name). Returns the exit status: kExitOk, kExitFailed
// (with a message on `err`) or kExitUsage.
int runCommand(oslayer::registry::Registry& registry, const std::vector<std::string>& args,
               std::ostream& out, std::ostream& err);

std::string_view usageText();

}  // namespace vexloreg
