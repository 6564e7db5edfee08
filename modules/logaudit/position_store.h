// logaudit/position_store.h
//
// Where each log watch stopped reading, kept in the state directory so that a restart of the agent
// (a reboot, an upgrade, a crash) continues every file instead of starting it at its end. One file
// per directive uuid, "logpositions/<uuid>", rewritten whole and renamed into place. Per watched
// file it holds the path, the file's identity (device and inode, and a digest of its first bytes,
// so that a rotated or replaced file is told apart), the byte position, the carried tail and the
// file's size when it was saved (so that a file gone with an unread rest is told; older files
// lack it).
//
// The positions written are those of delivered text: a watch records the events it handed over,
// and a file's position only moves past an event once the delivery side marked it sent (or it
// left memory otherwise). A kill may therefore repeat lines after the last stored position, but
// never loses one.
//
// Thread: the driver's calls (polling thread, or start and stop on the service thread).
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace LogAudit {

class WatchFiles;

struct StoredPosition {
  std::string path;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t head_length = 0;  // bytes the digest covers
  std::string head_digest;        // SHA-256 hex of those bytes; empty when unknown
  std::uint64_t position = 0;
  std::string carried;
  std::uint64_t size = 0;  // the file's size at the save; 0 when unknown
  std::timespec saved{};   // when the positions were stored (their file's time); 0 when unknown
};

class PositionStore {
 public:
  // Files below `directory` (created mode 0700 on the first save).
  explicit PositionStore(std::filesystem::path directory);

  // Writes the delivered positions of every file of `files`. False (after a log line) when the
  // file cannot be written; the old one then stays.
  bool save(const std::string& uuid, WatchFiles& files);
  // What was stored for the directive; nothing when nothing was (a directive never seen before).
  // A damaged or foreign file is logged and set aside as "<uuid>.damaged", never trusted.
  std::optional<std::vector<StoredPosition>> load(const std::string& uuid);
  // Applies stored positions to the files a watch found at set-up (each at its current end).
  // Every stored file is looked up by its identity in its folder, one level below and above it:
  // the same file continues, a shrunk or rewritten one starts again, a renamed one continues
  // under its new name when the watch reads it and is otherwise followed from its position
  // before anything else under its old name (which need not exist yet), followed by the files
  // renamed after it (a second rotation while stopped) from their start, and a new file at an
  // old name starts at 0. Under another name a file is the stored one only when the stored head
  // matches or, when nothing of it was read (no head), when its name is made from the stored
  // name and it is text: the number of a deleted file goes to the next new file, anywhere. A
  // stored file found nowhere is followed by the files a rotator made from its name since the
  // save (a second rotation while stopped renamed the file after it and compressed it). A stored
  // file found shorter under its name (copied and truncated while stopped) continues from its
  // position in the copy that holds its head, then starts again. A stored file with an unread
  // rest that is found nowhere, a file truncated without such a copy, and a later rotation that
  // cannot be read as text (compressed), are logged as a WARNING.
  static void restore(const std::vector<StoredPosition>& stored, WatchFiles& files);
  // The bytes of every positions file as last written.
  std::size_t writtenBytes() const;

 private:
  std::optional<std::filesystem::path> fileOf(const std::string& uuid) const;
  std::filesystem::path directory_;
  // What each directive's file holds now: an unchanged list is not written (and synced) again.
  std::map<std::string, std::string> written_;
};

}  // namespace LogAudit
