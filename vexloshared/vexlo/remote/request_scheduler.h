// vexlo/remote/request_scheduler.h
//
// The agent-manager client's timed requests. Each request has a type; at most one request per
// type waits, and queuing a type again replaces the one waiting. Requests of different types wait
// side by side and run in the order they fall due (the lower type first at the same time).
//
// The client has one transfer slot. A request that falls due while a transfer runs is held until
// that transfer has delivered its result (`slotFree`), so a timer never cancels a transfer in
// flight; a held request is still replaced when its type is queued again.
//
// Every delay is read against a `RemoteClock`, so tests move time by hand instead of waiting.
//
// Thread: all calls on the client's I/O thread; the clock's listener may fire on any thread and
// only posts to that loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace Vexlo {

// The request-type numbers; they select a request's timer and appear in its log lines.
enum class RemoteRequestType : int {
  Sleep = 0,
  ApiVersion = 1,
  Connect = 2,
  Reconnect = 3,
  Register = 4,
  Config = 5,
  Ping = 6,
  InstallerWatchdog = 7,
};

// UTC with microseconds. The system clock in the agent; tests drive one by hand.
class RemoteClock {
public:
  using time_point = std::chrono::system_clock::time_point;
  virtual ~RemoteClock() = default;
  virtual time_point now() const = 0;
  // `listener` runs (on any thread) whenever the clock jumps; an empty one is forgotten. The
  // system clock cannot tell and ignores it.
  virtual void setListener(std::function<void()> listener) { (void)listener; }
};
RemoteClock& systemRemoteClock();

class RequestScheduler {
public:
  using Handler = std::function<void()>;

  // The longest the timer waits before it reads the clock again: the system clock tells no one
  // when it is set, and a clock set back and then put right would otherwise hold a request for
  // as long as it went back.
  static constexpr std::chrono::milliseconds kClockRecheck = std::chrono::minutes(1);

  // `running`: whether requests may still run (a stopping client drops them). `busy`: whether
  // the transfer slot is taken. The clock outlives the scheduler.
  RequestScheduler(boost::asio::io_context& io, RemoteClock& clock, std::function<bool()> running,
                   std::function<bool()> busy,
                   std::chrono::milliseconds clock_recheck = kClockRecheck);
  ~RequestScheduler();
  RequestScheduler(const RequestScheduler&) = delete;
  RequestScheduler& operator=(const RequestScheduler&) = delete;

  // Due `delay_seconds` from now; 0 or less runs at the next turn of the loop, and a delay past
  // the clock's range waits until its end. Replaces the request of the same type, waiting or
  // held. Dropped without a word while not running.
  void queue(RemoteRequestType type, Handler handler, std::int64_t delay_seconds);
  // The slot is free again: runs held requests, oldest first, until one takes the slot.
  void slotFree();
  // Forgets every waiting and held request; none of them runs.
  void cancelAll();
  // The due time of the waiting request of `type`; false when none waits.
  bool dueTime(RemoteRequestType type, RemoteClock::time_point& due) const;

private:
  struct Request {
    RemoteClock::time_point due;
    Handler handler;
  };
  void arm();
  void runDue();
  void run(int type, Handler handler);
  // Reads the clock. One behind the last reading went back (a time service correcting a clock
  // that ran ahead, and leaving it there): every waiting request keeps the wait it had left,
  // rather than waiting until the clock comes round to its due time again.
  RemoteClock::time_point followClock();

  boost::asio::io_context& io_;
  RemoteClock& clock_;
  std::function<bool()> running_;
  std::function<bool()> busy_;
  std::chrono::milliseconds clock_recheck_;
  boost::asio::steady_timer timer_;
  std::map<int, Request> waiting_;            // by type
  std::deque<std::pair<int, Handler>> held_;  // fell due while the slot was taken
  std::optional<RemoteClock::time_point> seen_;  // the clock's last reading
};

}  // namespace Vexlo
