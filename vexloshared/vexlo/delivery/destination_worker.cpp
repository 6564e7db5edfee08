#include "vexlo/delivery/destination_worker.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "vexlo/delivery/delivery_timer.h"
#include "vexlo/delivery/destination.h"
#include "vexlo/delivery/detail/delivery_log.h"
#include "vexlo/events/async_conditional.h"
#include "vexlo/events/destination_settings.h"
#include "vexlo/events/event.h"
#include "vexlo/events/queue.h"

namespace Vexlo {

struct DestinationWorker::Retry {
  explicit Retry(boost::asio::io_context& io) : timer(io) {}
  DeliveryTimer timer;
};

namespace {

// Asks the destination's limiter for one more event and reports each change between limited and
// not limited once through the queue.
bool allowOneMore(Destination& destination, Queue& queue, std::uint32_t limit) {
  destination.setRateLimit(limit);
  bool changed = false;
  const bool allowed = destination.checkRateLimit(changed);
  if (changed) {
    queue.notifyStatus(nullptr,
                       allowed ? EventStatus::RateLimitLifted : EventStatus::RateLimitReached);
  }
  return allowed;
}

}  // namespace

DestinationWorker::DestinationWorker(boost::asio::io_context& io, std::shared_ptr<Queue> queue,
                                     std::shared_ptr<Destination> destination,
                                     DeliveredCallback delivered)
    : io_(io),
      retry_(std::make_unique<Retry>(io)),
      spillCheck_(std::make_unique<Retry>(io)),
      queue_(std::move(queue)),
      destination_(std::move(destination)),
      delivered_(std::move(delivered)) {}

DestinationWorker::~DestinationWorker() {
  stop();
}

void DestinationWorker::start() {
  queue_->setConditional(std::make_shared<AsyncConditional>(io_.get_executor()));
  attached_ = true;
  // The waiter and the ready callback hold the worker weakly: they are stored in the queue and the
  // destination, which the worker itself holds.
  std::weak_ptr<DestinationWorker> weak = weak_from_this();
  destination_->setReadyCallback([weak](const boost::system::error_code& error) {
    if (auto self = weak.lock()) {
      self->onAvailable(error);
    }
  });
  wake();
  armSpillCheck();
}

void DestinationWorker::armSpillCheck() {
  spillCheck_->timer.expires_after(std::chrono::microseconds(kSpillCheckMicros));
  spillCheck_->timer.async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
    auto self = weak.lock();
    if (!self || error == boost::asio::error::operation_aborted || !self->running_) {
      return;
    }
    self->checkSpill(self->destination_->isAvailable(), true);
    self->armSpillCheck();
  });
}

void DestinationWorker::checkSpill(bool available, bool tick) {
  const DeliveryClock::time_point now = DeliveryClock::now();
  if (available) {
    down_ = false;
  } else if (!down_) {
    down_ = true;
    downSince_ = now;
  }
  if (spilling_) {
    lookMissed_ = lookMissed_ || tick;  // its end looks again, as the periodic look would have
    return;
  }
  tick = tick || std::exchange(lookMissed_, false);
  if (!queue_->wantsSpill(down_ && now - downSince_ >= Queue::kSpillAfter, tick)) {
    if (syncThread_) {
      // A file that stopped growing is synced at its step all the same.
      boost::asio::post(*syncThread_, [queue = queue_] { queue->syncSpill(); });
    }
    return;
  }
  spilling_ = true;
  if (!spillThread_) {
    spillThread_ = std::make_unique<boost::asio::thread_pool>(1);
    syncThread_ = std::make_unique<boost::asio::thread_pool>(1);
  }
  boost::asio::post(*spillThread_, [queue = queue_, keep = inFlightFromRing_, &io = io_,
                                    &sync = *syncThread_, weak = weak_from_this(),
                                    going = spillGoesOn_] {
    for (;;) {
      std::vector<std::shared_ptr<Event>> let_go;
      queue->spill(&let_go, keep);
      // The disk's wait for a sync takes a tenth of a second and more while the file grows fast:
      // on a thread of its own it holds back no write.
      boost::asio::post(sync, [queue] { queue->syncSpill(); });
      // While the destination stays down and its sources refill the ring, the next window is
      // written at once: a round trip through the delivery thread between windows left this
      // thread idle a quarter of the time, and the sources waiting on it.
      const bool last =
          keep != 0 || !going->load(std::memory_order_relaxed) || !queue->spillsAnotherWindow();
      boost::asio::post(io, [weak, last, let_go = std::move(let_go)] {
        if (auto self = weak.lock()) {
          if (last) {
            self->spillDone(let_go);
          } else {
            self->reportLetGo(let_go);
          }
        }
      });
      if (last) {
        return;
      }
    }
  });
}

void DestinationWorker::spillDone(const std::vector<std::shared_ptr<Event>>& letGo) {
  spilling_ = false;
  reportLetGo(letGo);
  handleQueue(boost::system::error_code());
}

void DestinationWorker::reportLetGo(const std::vector<std::shared_ptr<Event>>& letGo) {
  // For the sources an event this queue wrote to its file is done with as a delivered one is:
  // those now sent by every queue are reported so, in order (the event-log bookmark moves on).
  // The destination's own figures count deliveries only.
  const Queue::StatusCallback report = queue_->getStatusCallback();
  if (report) {
    for (const std::shared_ptr<Event>& event : letGo) {
      if (event->isSent()) {
        report(event, queue_, EventStatus::Delivered);
      }
    }
  }
}

void DestinationWorker::stop() {
  spillGoesOn_->store(false, std::memory_order_relaxed);
  retry_->timer.cancel();
  spillCheck_->timer.cancel();
  if (attached_) {
    // Only once: a worker of an earlier run, released later (from a web page's hold), must not
    // detach the waiter that the next run's worker attached to the same queue.
    queue_->setConditional(nullptr);
    attached_ = false;
  }
  if (running_) {
    destination_->setReadyCallback(nullptr);
    destination_->close();
  }
  running_ = false;
}

void DestinationWorker::postStop() {
  boost::asio::post(io_, [self = shared_from_this()] { self->stop(); });
}

void DestinationWorker::finishAndStop(std::function<void()> finished) {
  stopping_ = true;
  if (sending_) {
    finished_ = std::move(finished);
    return;
  }
  stop();
  if (finished) {
    finished();
  }
}

void DestinationWorker::wake() {
  running_ = true;
  handleQueue(boost::system::error_code());
}

void DestinationWorker::handleQueue(const boost::system::error_code& error) {
  if (!running_ || stopping_ || error == boost::asio::error::operation_aborted) {
    return;
  }
  if (sending_) {
    // A second wake-up (a push and the ready callback queued together) while a transfer is in
    // flight: its completion takes the next step. Sending now would send the head event twice.
    return;
  }
  // What the queue's sources go by: a full queue of a ready destination holds them back.
  const bool available = destination_->isAvailable();
  queue_->setDestinationReady(available);
  checkSpill(available, false);
  if (spilling_ && (!available || !queue_->hasSpilled())) {
    return;  // the ring is being written to the file; the spill's end takes the next step
  }
  if (queue_->empty()) {
    // Armed under the queue's lock: should an event have arrived since the test above, the
    // waiter fires at once.
    std::weak_ptr<DestinationWorker> weak = weak_from_this();
    queue_->asyncWait([weak] {
      if (auto self = weak.lock()) {
        self->wake();
      }
    });
    return;
  }
  if (!available) {
    VEXLO_LOG(detail::dmLog(), trace)
        << " " << destination_->getStatusText()
        << " destination is unavailable, waiting for it to become available";
    // Sources wait while the queue holds its window: it goes to the file at once, not at the
    // next tick.
    std::weak_ptr<DestinationWorker> weak = weak_from_this();
    queue_->asyncWaitForWindow([weak] {
      if (auto self = weak.lock()) {
        self->wake();
      }
    });
    return;
  }

  const DestinationSettings settings = queue_->getDestinationSettings();
  const bool limited = settings.rateLimits.isEnabled();
  const std::uint32_t limit = settings.rateLimits.getLimit();
  if (limited && !allowOneMore(*destination_, *queue_, limit)) {
    armRetry();
    return;
  }

  if (queue_->hasSpilled()) {
    sendSpilled(settings, limited, limit);  // the file holds the oldest events
    return;
  }

  // The oldest event; released nodes and events that cannot be rendered in this format are
  // dropped from this queue on the way (and logged there).
  std::optional<Queue::Rendered> first = queue_->nextRendered(settings.format);
  if (!first) {
    boost::asio::post(
        io_, [self = shared_from_this()] { self->handleQueue(boost::system::error_code()); });
    return;
  }
  const std::size_t max_batch = destination_->maxBatchEvents();
  const std::size_t max_bytes = destination_->maxBatchBytes();
  std::vector<std::shared_ptr<Event>> events{first->event};
  // The following events are rendered one at a time straight into the reused batch buffer: a
  // batch allocates no text per event, and the memory of one batch serves the next.
  batchText_.clear();
  batchSizes_.clear();
  if (max_batch > 1 && first->line.size() < max_bytes) {
    std::vector<std::shared_ptr<Event>> following = queue_->frontEvents(max_batch);
    events.reserve(following.size());
    // Only when the head is still the event just rendered; otherwise send that one alone.
    if (!following.empty() && following.front() == first->event) {
      for (std::size_t i = 1; i < following.size() && batchText_.size() < max_bytes; ++i) {
        if (limited && !allowOneMore(*destination_, *queue_, limit)) {
          break;  // the next step meets the limit again and waits for the tick
        }
        std::string text;
        try {
          text = following[i]->format(settings.format);
        } catch (const EventFormatException&) {
          break;  // logged and skipped once it reaches the head
        }
        if (batchSizes_.empty()) {
          batchText_.append(first->line);
          batchSizes_.push_back(first->line.size());
        }
        batchText_.append(text);
        batchSizes_.push_back(text.size());
        events.push_back(std::move(following[i]));
      }
    }
  }

  transfer(std::move(events), std::move(first->line), false);
}

void DestinationWorker::sendSpilled(const DestinationSettings& settings, bool limited,
                                    std::uint32_t limit) {
  std::vector<std::shared_ptr<Event>> events = queue_->spilledFront(destination_->maxBatchEvents());
  if (events.empty()) {
    // Damaged lines were skipped or the file is done; a file that cannot be read is tried again
    // a second later.
    if (queue_->hasSpilled()) {
      armRetry();
    } else {
      postNextStep();
    }
    return;
  }
  const std::size_t max_bytes = destination_->maxBatchBytes();
  batchText_.clear();
  batchSizes_.clear();
  std::size_t taken = 0;
  for (const std::shared_ptr<Event>& event : events) {
    // The first event passed the limiter already.
    if (taken > 0 && (batchText_.size() >= max_bytes ||
                      (limited && !allowOneMore(*destination_, *queue_, limit)))) {
      break;
    }
    std::string text;
    try {
      text = event->format(settings.format);
    } catch (const EventFormatException& error) {
      if (taken > 0) {
        break;  // sent alone at its turn
      }
      VEXLO_LOG(detail::dmLog(), error)
          << "Queue: Unable to render event for destination \"" << settings.describeTarget()
          << "\", event skipped: " << error.what();
      queue_->eraseSpilled(1);
      postNextStep();
      return;
    }
    batchText_.append(text);
    batchSizes_.push_back(text.size());
    ++taken;
  }
  events.resize(taken);
  std::string single;
  if (taken == 1) {
    single = std::move(batchText_);
    batchText_.clear();
    batchSizes_.clear();
  }
  transfer(std::move(events), std::move(single), true);
}

void DestinationWorker::transfer(std::vector<std::shared_ptr<Event>> events, std::string single,
                                 bool spilled) {
  const std::size_t count = events.size();
  auto completion = [self = shared_from_this(), sent = std::move(events),
                     spilled](const boost::system::error_code& send_error) {
    self->onSendComplete(send_error, sent, spilled);
    if (self->stopping_ && self->finished_) {
      // The transfer a stop waited for has been settled.
      self->stop();
      std::function<void()> finished = std::move(self->finished_);
      self->finished_ = nullptr;
      finished();
    }
  };
  sending_ = true;
  inFlightFromRing_ = spilled ? 0 : count;
  try {
    if (batchSizes_.empty()) {
      destination_->send(std::move(single), std::move(completion));
    } else {
      destination_->sendBatch(batchText_, batchSizes_, std::move(completion));
    }
  } catch (const std::exception& send_error) {
    sending_ = false;
    inFlightFromRing_ = 0;
    // A destination that refuses instead of completing: keep the events and try again later
    // rather than let the error end the delivery thread.
    VEXLO_LOG(detail::dmLog(), error)
        << destination_->getStatusText() << " refused an event: " << send_error.what();
    armRetry();
  }
}

void DestinationWorker::armRetry() {
  retry_->timer.expires_after(std::chrono::microseconds(kRetryMicros));
  retry_->timer.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
    self->handleQueue(error);
  });
}

void DestinationWorker::onAvailable(const boost::system::error_code& error) {
  VEXLO_LOG(detail::dmLog(), trace) << destination_->getStatusText() << " has become available";
  handleQueue(error);
}

void DestinationWorker::onSendComplete(const boost::system::error_code& error,
                                       const std::vector<std::shared_ptr<Event>>& events,
                                       bool spilled) {
  sending_ = false;
  inFlightFromRing_ = 0;
  if (error == boost::asio::error::message_size) {
    // These texts can never go through this destination (a datagram limit), which has logged
    // it: sending them again would hold back every later event for ever. They leave this queue
    // without being reported delivered.
    if (spilled) {
      queue_->eraseSpilled(events.size());
    } else {
      for (const std::shared_ptr<Event>& event : events) {
        queue_->erase(event);
      }
    }
    postNextStep();
    return;
  }
  if (error) {
    // The destination is recovering by itself; its ready callback resumes this worker, which
    // then sends the same events again. Meanwhile its full queue holds no source back.
    queue_->setDestinationReady(false);
    return;
  }
  // The whole transfer leaves the queue under one lock (which lets go of the events here: the
  // last queue to let one go makes it sent), then each event is reported in order; the status
  // callback is taken once for the transfer.
  if (spilled) {
    queue_->eraseSpilled(events.size());
  } else {
    queue_->erase(events);
  }
  const Queue::StatusCallback report = queue_->getStatusCallback();
  for (const std::shared_ptr<Event>& event : events) {
    if (delivered_) {
      delivered_(event);
    }
    if (report) {
      report(event, queue_, EventStatus::Delivered);
    }
  }
  postNextStep();
}

void DestinationWorker::postNextStep() {
  // Posted, never called in place: a destination that completes at once cannot recurse.
  if (running_) {
    boost::asio::post(
        io_, [self = shared_from_this()] { self->handleQueue(boost::system::error_code()); });
  }
}

}  // namespace Vexlo
