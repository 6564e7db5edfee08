// vexlo/remote/store.h
//
// The upgrade directory as a small file store addressed by names relative to
// its root. `Store` is the interface the hash store and the release manifest
// wrap; `FileSystemStore` is the store over one directory of the local file
// system, owned by the agent-manager client.
//
// Names are POSIX relative paths ("sub/setup.bin"). A name that is absolute or
// holds a ".." component is refused: even names taken from signed metadata
// never reach outside the root. Contents are bytes in std::string, read and
// written without newline translation. Nothing is cached: every call goes to
// the file system.
//
// Thread: no locks; one thread at a time (the agent-manager client's).
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace Vexlo {

// The upgrade directory exists but is not safe to download into; the text says why.
class UnsafeDirectoryError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

class Store {
public:
  virtual ~Store() = default;
  // True when the name is there and is not a directory.
  virtual bool exists(const std::filesystem::path& name) const = 0;
  // The whole content of the file.
  virtual std::string read(const std::filesystem::path& name) const = 0;
  // Every regular file below the root, at any depth, as names relative to the
  // root.
  virtual std::vector<std::filesystem::path> list() const = 0;
  // Deletes the file (or an empty directory).
  virtual void remove(const std::filesystem::path& name) = 0;
  // The full path of a name; the name itself where the store has no place on
  // disk.
  virtual std::filesystem::path resolve(const std::filesystem::path& name) const { return name; }
};

class FileSystemStore : public Store {
public:
  explicit FileSystemStore(std::filesystem::path root = {}) : root_(std::move(root)) {}

  // root / name. Throws std::runtime_error when the name is absolute or holds
  // "..".
  std::filesystem::path resolve(const std::filesystem::path& name) const override;
  // Throws std::filesystem::filesystem_error when the status cannot be read for
  // a reason other than absence.
  bool exists(const std::filesystem::path& name) const override;
  // std::runtime_error "Error: <system text>" when the status cannot be read,
  // "Path Does Not exist: <name>" when nothing is there, "Error opening file
  // store." when it cannot be read.
  std::string read(const std::filesystem::path& name) const override;
  // Empty when the root cannot be walked; a sub-directory that cannot be opened
  // ends the walk with the names found so far. Throws
  // std::filesystem::filesystem_error when an entry's status cannot be read for
  // a reason other than absence.
  std::vector<std::filesystem::path> list() const override;
  // std::runtime_error "File does not exist: <resolved path>" when nothing is
  // there; std::filesystem::filesystem_error for other failures.
  void remove(const std::filesystem::path& name) override;

  void setRoot(const std::filesystem::path& root) { root_ = root; }
  std::filesystem::path getRoot() const { return root_; }
  // Creates or truncates the file (parents are not created) and writes the
  // content. std::runtime_error "Error writing file file" when it cannot be
  // opened or written, "Error opening file" on a file-system error.
  void write(const std::filesystem::path& name, const std::string& content);
  // Creates the root (one level) with mode 0700. An existing directory is kept
  // as it is, but refused (UnsafeDirectoryError) when it is not owned by this
  // process's user or when its group or others may write to it: whoever can
  // write there could swap the installer. Other failures throw
  // std::filesystem::filesystem_error.
  void createRootDirectory();
  // True when something that is not a directory is at the root path.
  bool rootIsFile() const;

private:
  std::filesystem::path root_;
};

}  // namespace Vexlo
