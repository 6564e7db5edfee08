/*
 * Runs the passes of all registered observers on one background thread, driven by a timer that
 * arms itself again after each cycle. start arms the timer and launches the thread; stop ends the
 * loop, joins the thread and clears the queue for a later start. stop holds only thread_mutex
 * while joining, so a running cycle, which holds mutex, can finish.
 */
#include "logaudit/file_system_monitor.h"

#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "logaudit/file_system_observer.h"

namespace Vexlo {

struct FileSystemMonitor::Impl {
  void onTimer(const boost::system::error_code& error) {
    // The wait that stop cancels ends here, without a cycle and without arming the timer again.
    if (error == boost::asio::error::operation_aborted) {
      return;
    }
    std::lock_guard lock(mutex);
    for (const auto& observer : observers) {
      observer->rescan();
    }
    // Counted from the due time, not from now: with a 5 s interval, a cycle due at 5 s that ends
    // at 12 s is followed by one due at 10 s, which runs at once.
    timer.expires_at(timer.expiry() + interval);
    timer.async_wait([this](const boost::system::error_code& e) { onTimer(e); });
  }

  boost::asio::io_context io;
  boost::asio::steady_timer timer{io};
  std::chrono::milliseconds interval = kInterval;
  std::mutex mutex;
  std::set<std::shared_ptr<FileSystemObserver>> observers;  // guarded by mutex
  std::mutex thread_mutex;
  std::unique_ptr<std::thread> thread;  // guarded by thread_mutex
};

FileSystemMonitor::FileSystemMonitor() : impl_(std::make_unique<Impl>()) {}

FileSystemMonitor::~FileSystemMonitor() {
  stop();
  std::lock_guard lock(impl_->mutex);
  impl_->observers.clear();
}

void FileSystemMonitor::start(std::chrono::milliseconds interval) {
  std::lock_guard thread_lock(impl_->thread_mutex);
  if (impl_->thread) {
    return;
  }
  {
    std::lock_guard lock(impl_->mutex);
    impl_->interval = interval;
    impl_->timer.expires_after(interval);
    // Armed before the thread starts, because run returns at once when nothing is pending.
    impl_->timer.async_wait([impl = impl_.get()](const boost::system::error_code& e) {
      impl->onTimer(e);
    });
  }
  impl_->thread = std::make_unique<std::thread>([impl = impl_.get()] { impl->io.run(); });
}

void FileSystemMonitor::stop() {
  std::lock_guard thread_lock(impl_->thread_mutex);
  if (!impl_->thread) {
    return;
  }
  if (impl_->thread->get_id() == std::this_thread::get_id()) {
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
  }
  impl_->io.stop();
  impl_->thread->join();
  impl_->thread.reset();
  impl_->timer.cancel();
  // A stopped context runs no handlers, so it is restarted for the poll; the poll runs out of work
  // and stops it again, hence the second restart.
  impl_->io.restart();
  // Drop the cancelled wait so that a later start begins with an empty queue.
  impl_->io.poll();
  impl_->io.restart();
}

void FileSystemMonitor::addObserver(const std::shared_ptr<FileSystemObserver>& observer) {
  std::lock_guard lock(impl_->mutex);
  impl_->observers.insert(observer);
}

void FileSystemMonitor::removeObserver(const std::shared_ptr<FileSystemObserver>& observer) {
  std::lock_guard lock(impl_->mutex);
  impl_->observers.erase(observer);
}

}  // namespace Vexlo
