#include "oslayer/eventlog/linux/store_files.h"

#include <fcntl.h>
#include <unistd.h>

namespace oslayer::eventlog {

std::filesystem::path notifyFileOf(const std::filesystem::path& store_file) {
  auto file = store_file;
  file += ".notify";
  return file;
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
  const char byte = '1';
  (void)!::pwrite(fd, &byte, 1, 0);
  ::close(fd);
}

}  // namespace oslayer::eventlog
