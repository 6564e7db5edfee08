// fim/file_facts.h
//
// The scan entry of one monitored file, taken by its byte path (names need not be UTF-8) through
// one descriptor: opened once without blocking, kept only when it is a regular file, its facts
// read from that descriptor and its content digested from it. A pipe or device swapped in for a
// file between the walk and the open is refused, never read.
//
// Thread: one reader per scan run; it keeps the account names it has looked up, by id.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <unordered_map>

#include "fim/store.h"

namespace FIM {

class FileFactsReader {
public:
  enum class Result {
    Read,        // `entry` holds the file
    NotRegular,  // something else than a regular file is at the path now
    Failed,      // the file could not be opened, examined or read: `error` says why
  };

  // Fills identity, attributes, size, times, owner and the SHA-512 digest of `path`. The owner is
  // "<HOST>\<name>", the SID text "S-1-22-1-<uid>" of an id the user database does not name, or
  // "System" when the database could not answer.
  Result read(const std::string& path, ScanEntry& entry, std::error_code& error);

private:
  const std::string& ownerName(std::uint32_t uid);

  std::unordered_map<std::uint32_t, std::string> owners_;
};

}  // namespace FIM
