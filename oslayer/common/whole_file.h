// oslayer/common/whole_file.h
//
// "Write this file whole", for every writer that replaces a file through a temporary file and a
// rename (registry and settings exports, the configuration document, certificate and key files,
// cache files). A rename replaces whatever has the target's name, so a user naming /dev/null, a
// pipe or a link would have that node swapped for a regular file; these functions look at the
// target first:
//  - missing, or a regular file: a new file beside it (mode 0600 unless said otherwise) is written,
//    synced and renamed over it, and the folder synced, so a reader sees the old content or the
//    whole new one;
//  - a character device or a FIFO (/dev/null, /dev/stdout's terminal, a pipe): written directly,
//    never created, renamed or changed (opening a FIFO waits for its reader, as a shell's
//    redirection does);
//  - a symbolic link: what it points at, by the same rules, or refused where the writer asks so
//    (files that hold secrets: a link could send them somewhere else);
//  - a directory, a socket or a block device: refused.
// Refusals come as codes of `wholeFileCategory()`, whose messages say what the target is; other
// failures as the system's errno (generic category). Nothing here throws or logs.
#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

namespace oslayer::files {

// Writes all of `content` to `fd`, again after a signal or a short write. On failure the errno
// value (generic category), and errno is left as the failed write set it.
std::error_code writeAll(int fd, std::string_view content);

enum class Links {
  Follow,  // write to what the link points at
  Refuse,  // the file holds secrets: a link in its place is refused
};

enum class Refusal {
  Directory = 1,
  Socket,
  BlockDevice,
  SymbolicLink,
  NotRegular,  // a writer that replaces only regular files met a device or FIFO
};

const std::error_category& wholeFileCategory();
std::error_code make_error_code(Refusal refusal);
// The errno value for callers that report errno: the system's own, or EISDIR, ELOOP (a link) or
// EINVAL for a refusal.
int toErrno(const std::error_code& error);

// What a writer does with its target.
struct WriteTarget {
  enum Kind { Replace, Direct, Refused } kind = Refused;
  std::filesystem::path path;  // the target, or what its links lead to
  std::error_code error;       // why it is refused (kind Refused)
};

// Looks at `target` without changing anything. Replace: `path` is missing or a regular file;
// Direct: a character device or FIFO; Refused with the reason otherwise (also ELOOP after 40
// links, and the errno of a status that cannot be read).
WriteTarget inspectWriteTarget(const std::filesystem::path& target, Links links);

// Writes `content` as the whole content of `target` by the rules above; `mode` is the mode of a
// file it creates. An empty error code on success; on failure `target` is as it was (a device or
// FIFO may have taken part of the content).
std::error_code writeWholeFile(const std::filesystem::path& target, std::string_view content,
                               Links links, unsigned mode = 0600);

// For writers that build the temporary file beside `target` themselves: renames `temporary` over
// `target` when `target` is missing or a regular file, then syncs the folder. Anything else there
// (a link included) is refused and `temporary` left in place.
std::error_code replaceWithFile(const std::filesystem::path& temporary,
                                const std::filesystem::path& target);

}  // namespace oslayer::files

template <>
struct std::is_error_code_enum<oslayer::files::Refusal> : std::true_type {};
