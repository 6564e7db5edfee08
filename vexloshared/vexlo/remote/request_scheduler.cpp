/*
 * Runs handlers at due times read from an injected wall clock, with at most one waiting per
 * request type. queue stores a request in waiting_ and arms the single timer; the timer, or a
 * clock jump posted to the loop, enters runDue, which takes out what is due and passes it to run.
 * run calls the handler, or parks it in held_ while the slot is taken until slotFree drains it.
 * Due times are set and compared with readings from followClock, which first shifts the waiting
 * requests when the clock went back.
 */
#include "vexlo/remote/request_scheduler.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "vexlo/foundation/log.h"

namespace Vexlo {
namespace {

log::Logger& remoteLog() {
  static log::Logger logger = log::makeLogger("Remote");
  return logger;
}

class SystemRemoteClock : public RemoteClock {
public:
  time_point now() const override { return std::chrono::system_clock::now(); }
};

// The date-time library's default text of a UTC time, e.g. 2024-Jan-05 13:07:09.250000.
std::string utcText(RemoteClock::time_point time) {
  // Counts from 1970 in whole microseconds, cutting off finer parts: 1704460029250000 gives the
  // text in the example above.
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
  const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
  return boost::posix_time::to_simple_string(epoch + boost::posix_time::microseconds(micros));
}

// A manager may name a pause of centuries, longer than the clock counts: such a request waits
// until the clock's end instead of wrapping into the past and running at once.
RemoteClock::time_point dueAfter(RemoteClock::time_point now, std::int64_t delay_seconds) {
  using std::chrono::seconds;
  // The whole seconds left are compared before anything is added, so the sum below cannot
  // overflow. With 100 s left, a delay of 100 gives the clock's end and 99 gives now + 99 s; -5 is
  // raised to 0 and gives now.
  const auto room = std::chrono::duration_cast<seconds>(RemoteClock::time_point::max() - now);
  if (delay_seconds >= room.count()) {
    return RemoteClock::time_point::max();
  }
  return now + seconds(std::max<std::int64_t>(delay_seconds, 0));
}

}  // namespace

RemoteClock& systemRemoteClock() {
  static SystemRemoteClock clock;
  return clock;
}

RequestScheduler::RequestScheduler(boost::asio::io_context& io, RemoteClock& clock,
                                   std::function<bool()> running, std::function<bool()> busy,
                                   std::chrono::milliseconds clock_recheck)
    : io_(io),
      clock_(clock),
      running_(std::move(running)),
      busy_(std::move(busy)),
      clock_recheck_(clock_recheck),
      timer_(io) {
  clock_.setListener([this] { boost::asio::post(io_, [this] { runDue(); }); });
}

// The listener captures this and the clock lives longer, so it must be taken back here.
RequestScheduler::~RequestScheduler() { clock_.setListener({}); }

void RequestScheduler::queue(RemoteRequestType request_type, Handler handler,
                             std::int64_t delay_seconds) {
  if (!running_()) {
    return;
  }
  const int type = static_cast<int>(request_type);
  VEXLO_LOG(remoteLog(), trace) << "Queuing Retry in " << delay_seconds << " seconds";
  // The assignment to waiting_ below replaces only a waiting request; a held one of the same type
  // has to be removed separately.
  held_.erase(std::remove_if(held_.begin(), held_.end(),
                             [type](const auto& held) { return held.first == type; }),
              held_.end());
  // followClock runs before the new entry is stored; otherwise a step back would also be
  // subtracted from a due time already based on the new reading.
  const RemoteClock::time_point due = dueAfter(followClock(), delay_seconds);
  waiting_[type] = Request{due, std::move(handler)};
  VEXLO_LOG(remoteLog(), trace) << "scheduleNextRequest: requestType " << type
                                << " to run at (UTC) " << utcText(due);
  arm();
}

void RequestScheduler::arm() {
  timer_.cancel();
  if (waiting_.empty()) {
    return;  // nothing to wait for: the loop may run out of work
  }
  auto earliest = waiting_.begin()->second.due;
  for (const auto& entry : waiting_) {
    earliest = std::min(earliest, entry.second.due);
  }
  // An overdue request gives a wait of zero, a distant one is cut to clock_recheck_. With a
  // recheck of 60 s, a request due in 150 s wakes the loop after 60, 120 and 150 s; the first two
  // find nothing due and arm again.
  const auto wait = std::clamp(earliest - clock_.now(), RemoteClock::time_point::duration::zero(),
                               std::chrono::duration_cast<RemoteClock::time_point::duration>(
                                   clock_recheck_));
  timer_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait));
  timer_.async_wait([this](const boost::system::error_code& code) {
    // Replacing or destroying the timer ends its wait with operation_aborted; that call must not
    // touch the scheduler.
    if (code != boost::asio::error::operation_aborted) {
      runDue();
    }
  });
}

RemoteClock::time_point RequestScheduler::followClock() {
  const RemoteClock::time_point now = clock_.now();
  // With a last reading of 12:00:00, a request due at 12:00:30 and a clock now at 11:00:00, the
  // due time moves to 11:00:30 and 30 s remain. Requests parked at the clock's end stay there.
  if (seen_ && now < *seen_) {
    const auto back = *seen_ - now;
    for (auto& [type, request] : waiting_) {
      if (request.due != RemoteClock::time_point::max()) {
        request.due -= back;
      }
    }
    VEXLO_LOG(remoteLog(), info)
        << "The clock went back "
        << std::chrono::duration_cast<std::chrono::seconds>(back).count()
        << " s: the waiting requests keep the wait they had left";
  }
  seen_ = now;
  return now;
}

void RequestScheduler::runDue() {
  const RemoteClock::time_point now = followClock();
  std::vector<std::pair<RemoteClock::time_point, int>> due;
  for (const auto& [type, request] : waiting_) {
    if (request.due <= now) {
      due.emplace_back(request.due, type);
    }
  }
  std::sort(due.begin(), due.end());
  // Handlers are moved out of waiting_ before the first one runs, because a handler may queue its
  // own type again and so change the map.
  std::vector<std::pair<int, Handler>> handlers;
  for (const auto& [time, type] : due) {
    handlers.emplace_back(type, std::move(waiting_[type].handler));
    waiting_.erase(type);
  }
  for (auto& [type, handler] : handlers) {
    run(type, std::move(handler));
  }
  if (!handlers.empty() || !waiting_.empty()) {
    arm();
  }
}

void RequestScheduler::run(int type, Handler handler) {
  if (!running_()) {
    return;
  }
  if (busy_()) {
    // Keeps one held request per type; the newer one joins at the back.
    held_.erase(std::remove_if(held_.begin(), held_.end(),
                               [type](const auto& held) { return held.first == type; }),
                held_.end());
    held_.emplace_back(type, std::move(handler));
    return;
  }
  handler();
}

void RequestScheduler::slotFree() {
  // The conditions are read again for each handler: one that takes the slot ends the loop, one
  // that does not lets the next run.
  while (!held_.empty() && running_() && !busy_()) {
    // Taken out of held_ before the call, since the handler may itself queue a request and edit
    // held_.
    Handler handler = std::move(held_.front().second);
    held_.pop_front();
    handler();
  }
}

void RequestScheduler::cancelAll() {
  timer_.cancel();
  waiting_.clear();
  held_.clear();
}

bool RequestScheduler::dueTime(RemoteRequestType type, RemoteClock::time_point& due) const {
  const auto found = waiting_.find(static_cast<int>(type));
  if (found == waiting_.end()) {
    return false;
  }
  due = found->second.due;
  return true;
}

}  // namespace Vexlo
