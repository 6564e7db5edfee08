// oslayer/certstore/linux/files.h
//
// File operations of the certificate store: bounded reads and private files written whole
// through a temporary file. Internal to oslayer/certstore/linux.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "oslayer/certstore/certstore.h"
#include "oslayer/common/errno_status.h"
#include "oslayer/common/whole_file.h"

namespace oslayer::certstore::detail {

// The store folder's child `name`, created mode 0700 (with the store folder) when missing.
Status ensureStoreFolder(std::string_view name, std::filesystem::path& folder);

// The whole file into `content`. ERROR_FILE_NOT_FOUND when it is missing, NTE_BAD_DATA when it is
// longer than `max_bytes`.
Status readFile(const std::filesystem::path& file, std::size_t max_bytes, std::string& content);

// Writes `content` to a new hidden file (mode 0600) in `folder` and syncs it; `temporary` names
// it. The caller renames or links it into place and then removes the name.
Status writeTemporaryFile(const std::filesystem::path& folder, std::string_view content,
                          std::filesystem::path& temporary);

// Replaces `file` with `content` (mode 0600) in one rename, by the rules of
// oslayer/common/whole_file.h: a link in its place is followed or refused as `links` says, anything
// else that is not a regular file is never replaced (a refusal gives ERROR_ACCESS_DENIED or
// ERROR_INVALID_PARAMETER).
Status replaceFile(const std::filesystem::path& file, std::string_view content,
                   files::Links links);

// Names of the regular files (or links to them) in `folder` that do not start with ".", in
// ascending byte order.
Status listFiles(const std::filesystem::path& folder, std::vector<std::string>& names);

}  // namespace oslayer::certstore::detail
