// vexlo/foundation/adaptive_mutex.h
//
// `AdaptiveMutex` is a mutex that spins a little before it sleeps (the C library's adaptive kind),
// for locks held a few hundred nanoseconds at a time by threads on other cores: an event queue's,
// taken by its sources for each event and by its delivery thread for each transfer. A plain mutex
// puts the waiter to sleep at once, and its holder then pays a system call to wake it, which on
// such a lock costs more than the work it guards. Meets Lockable: std::lock_guard, std::unique_lock
// and std::condition_variable_any take it.
#pragma once

#include <pthread.h>

namespace Vexlo {

class AdaptiveMutex {
public:
  AdaptiveMutex() {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&mutex_, &attributes);
    pthread_mutexattr_destroy(&attributes);
  }
  ~AdaptiveMutex() { pthread_mutex_destroy(&mutex_); }
  AdaptiveMutex(const AdaptiveMutex&) = delete;
  AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;

  void lock() { pthread_mutex_lock(&mutex_); }
  bool try_lock() { return pthread_mutex_trylock(&mutex_) == 0; }
  void unlock() { pthread_mutex_unlock(&mutex_); }

private:
  pthread_mutex_t mutex_;
};

}  // namespace Vexlo
