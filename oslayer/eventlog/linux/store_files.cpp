/*
 * Names the notice file beside a store, rewrites it to wake watchers, and folds ASCII case so
 * names can be compared.
 */
#include "oslayer/eventlog/linux/store_files.h"

#include <algorithm>

#include <fcntl.h>
#include <unistd.h>

namespace oslayer::eventlog {

std::filesystem::path notifyFileOf(const std::filesystem::path& store_file) {
  auto file = store_file;
  // Appends to the file name itself, where /= would add a path component: "a.db" gives
  // "a.db.notify" in the same folder.
  file += ".notify";
  return file;
}

bool sameFoldedName(std::string_view a, std::string_view b) {
  const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return fold(x) == fold(y); });
}

std::string foldName(std::string_view name) {
  std::string folded(name);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return folded;
}

void touchNotifyFile(const std::filesystem::path& notify_file) {
  const int fd = ::open(notify_file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return;
  }
  // Overwriting offset 0 raises a modify event without the file growing at each notice.
  const char byte = '1';
  (void)!::pwrite(fd, &byte, 1, 0);
  ::close(fd);
}

}  // namespace oslayer::eventlog
