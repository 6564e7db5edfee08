// vexlo/events/wake_batch.h
//
// `WakeBatch` is a scope on an event source's thread: while it is open, the queues that thread
// pushes to wake their delivery workers once, when the scope closes, instead of once per event.
// A source that hands over a batch of records so lets delivery take them as one transfer and
// spares a thread switch per event. A source must close its scope before it waits for delivery
// (for room in a full queue): the workers learn of the batch only then.
//
// Thread: a scope belongs to the thread that opened it; nested scopes join the outermost one.
#pragma once

#include <memory>
#include <vector>

namespace Vexlo {

class AsyncConditional;  // vexlo/events/async_conditional.h

class WakeBatch {
public:
  WakeBatch();
  // Wakes the workers the scope held back.
  ~WakeBatch();
  WakeBatch(const WakeBatch&) = delete;
  WakeBatch& operator=(const WakeBatch&) = delete;

  // For Queue::push: keeps `waiter` for the end of the scope open on this thread and answers
  // true, or answers false when none is open (the caller wakes it now).
  static bool defer(const std::shared_ptr<AsyncConditional>& waiter);

private:
  bool outermost_;
  std::vector<std::shared_ptr<AsyncConditional>> waiters_;
};

}  // namespace Vexlo
