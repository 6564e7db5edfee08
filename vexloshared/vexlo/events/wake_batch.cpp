#include "vexlo/events/wake_batch.h"

#include <algorithm>

#include "vexlo/events/async_conditional.h"

namespace Vexlo {
namespace {

thread_local WakeBatch* open_batch = nullptr;

}  // namespace

WakeBatch::WakeBatch() : outermost_(open_batch == nullptr) {
  if (outermost_) {
    open_batch = this;
  }
}

WakeBatch::~WakeBatch() {
  if (!outermost_) {
    return;
  }
  open_batch = nullptr;
  for (const std::shared_ptr<AsyncConditional>& waiter : waiters_) {
    waiter->notify();
  }
}

bool WakeBatch::defer(const std::shared_ptr<AsyncConditional>& waiter) {
  if (open_batch == nullptr) {
    return false;
  }
  std::vector<std::shared_ptr<AsyncConditional>>& waiters = open_batch->waiters_;
  // A batch feeds a handful of queues: a look through them beats a set.
  if (std::find(waiters.begin(), waiters.end(), waiter) == waiters.end()) {
    waiters.push_back(waiter);
  }
  return true;
}

}  // namespace Vexlo
