#include "oslayer/files/change_notice.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace oslayer::files {

namespace {

// What a reader of appended text needs to hear about: a file written or closed after writing,
// and a file coming or going under a name (a log rotator's rename, a new file).
constexpr std::uint32_t kFolderChanges =
    IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

// Reads everything pending from a non-blocking descriptor.
void drain(int descriptor) {
  alignas(inotify_event) char buffer[4096];
  while (::read(descriptor, buffer, sizeof buffer) > 0) {
  }
}

}  // namespace

ChangeNotice::ChangeNotice()
    : inotify_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)),
      event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ChangeNotice::~ChangeNotice() {
  if (inotify_ >= 0) {
    ::close(inotify_);
  }
  if (event_ >= 0) {
    ::close(event_);
  }
}

bool ChangeNotice::watchFolder(const std::filesystem::path& folder) {
  if (folders_.contains(folder.string())) {
    return true;
  }
  if (inotify_ < 0 || ::inotify_add_watch(inotify_, folder.c_str(), kFolderChanges | IN_ONLYDIR) < 0) {
    return false;
  }
  folders_.insert(folder.string());
  return true;
}

void ChangeNotice::clear() {
  if (inotify_ >= 0) {
    // A new instance drops every watch at once; the old one's pending notices go with it.
    ::close(inotify_);
    inotify_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  }
  folders_.clear();
}

void ChangeNotice::wake() {
  if (event_ >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(event_, &one, sizeof one);
  }
}

ChangeNotice::Woken ChangeNotice::wait(std::chrono::milliseconds timeout, bool changes) {
  pollfd descriptors[2] = {{event_, POLLIN, 0}, {inotify_, POLLIN, 0}};
  const nfds_t count = changes && inotify_ >= 0 ? 2 : 1;
  int result = 0;
  do {
    result = ::poll(descriptors, count, static_cast<int>(timeout.count()));
  } while (result < 0 && errno == EINTR);
  if (result <= 0) {
    return Woken::Timeout;
  }
  Woken woken = Woken::Change;
  if ((descriptors[0].revents & POLLIN) != 0) {
    drain(event_);
    woken = Woken::Wake;
  }
  if (count == 2 && (descriptors[1].revents & POLLIN) != 0) {
    drain(inotify_);
  }
  return woken;
}

}  // namespace oslayer::files
