// tests/support/write_targets.h
//
// Points a file writer at every kind of node a user may name (a regular file, a missing file, a
// FIFO, a character device, a symbolic link, a directory, a socket) and checks that it replaces
// only what is missing or regular, writes through a device or FIFO without changing the node, and
// refuses the rest, leaving everything as it was.
#pragma once

#include <filesystem>
#include <functional>

namespace vexlo_test {

// Writes the writer's content to `target`; true when the writer reports success.
using FileWriter = std::function<bool(const std::filesystem::path& target)>;

// Runs `write` once per kind of target, each in a fresh temporary folder, with EXPECTs naming the
// kind. The content a writer produces must be the same each time and shorter than a pipe's buffer
// (64 KiB). A link to a regular file is refused when `refuses_links`, else the file it points at
// is replaced and the link stays. The character device (made with mknod) is skipped, with a
// message, unless the test runs as root.
void checkWriterOnEveryTarget(const FileWriter& write, bool refuses_links);

}  // namespace vexlo_test
