// The console's connection table on its own, with connections that hold no socket: the order in
// which its shortage messages reach the log when the threads that begin and end a shortage
// overlap.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/log/core/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/make_shared.hpp>

#include "support/log_capture.h"
#include "vexlo/foundation/log.h"
#include "vexlo/web/connection.h"
#include "vexlo/web/connection_manager.h"
#include "vexlo/web/request_handler.h"

namespace {

using namespace std::chrono_literals;
using http::server::connection_manager;
using http::server::connection_ptr;

class NoHandler : public http::server::request_handler {
public:
  void handle_request(const http::server::request&, http::server::reply&) override {}
  void onRequest(const http::server::request&) override {}
};

// A connection without a socket: the table only starts, evicts and stops it.
class BareConnection : public http::server::base_connection {
public:
  using base_connection::base_connection;
  void start() override {}
  void stop() override {}
  void evict(std::function<void()>) override {}
};

// Holds the first log record that one chosen thread logs until released: that thread then sits
// inside its logging call, wherever the call stands, while other threads go on. The record is
// held in this gate's own sink, which must come before the sink that records what was logged;
// other threads' records pass it by.
class LogGate {
public:
  LogGate() {
    sink_ = boost::make_shared<Sink>(boost::make_shared<Hold>(*this));
    sink_->set_filter([this](const boost::log::attribute_value_set&) {
      std::lock_guard lock(mutex_);
      return std::this_thread::get_id() == held_thread_ && !holding_;
    });
    boost::log::core::get()->add_sink(sink_);
  }
  ~LogGate() {
    release();
    boost::log::core::get()->remove_sink(sink_);
  }

  // Before the thread to hold starts: nothing is held yet.
  void arm() {
    std::lock_guard lock(mutex_);
    holding_ = false;
    released_ = false;
  }
  // The next record the calling thread logs is held.
  void holdThisThread() {
    std::lock_guard lock(mutex_);
    held_thread_ = std::this_thread::get_id();
  }
  void waitUntilHolding() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return holding_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    held_thread_ = {};
    changed_.notify_all();
  }

private:
  struct Hold : boost::log::sinks::basic_sink_backend<boost::log::sinks::synchronized_feeding> {
    explicit Hold(LogGate& gate) : gate(gate) {}
    void consume(const boost::log::record_view&) {
      std::unique_lock lock(gate.mutex_);
      gate.holding_ = true;
      gate.changed_.notify_all();
      gate.changed_.wait(lock, [this] { return gate.released_; });
    }
    LogGate& gate;
  };
  using Sink = boost::log::sinks::synchronous_sink<Hold>;

  boost::shared_ptr<Sink> sink_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread::id held_thread_;
  bool holding_ = false;
  bool released_ = false;
};

class ConnectionManagerTest : public testing::Test {
protected:
  void SetUp() override { Vexlo::log::setLevels("9"); }
  void TearDown() override { Vexlo::log::resetLevelsForTest(); }

  connection_ptr connection() {
    return std::make_shared<BareConnection>(manager_, handler_);
  }

  // Runs `held` on a thread whose first log record is held, and `other` on another thread once it
  // is; `other` gets a second to finish before the record is let go. Returns the spells logged
  // meanwhile, in the order they reached the log: W for "at their limit", I for "below their
  // limit again".
  std::string overlap(const std::function<void()>& held, const std::function<void()>& other) {
    log_.clear();
    gate_.arm();
    std::thread holder([&] {
      gate_.holdThisThread();
      held();
    });
    gate_.waitUntilHolding();
    auto other_done = std::async(std::launch::async, other);
    // Logged in order, the other thread waits for the held one: it cannot finish meanwhile.
    other_done.wait_for(1s);
    gate_.release();
    holder.join();
    other_done.get();
    std::string spells;
    for (const auto& record : log_.records()) {
      if (record.message.find("The console's connections are at their limit") == 0) {
        spells += 'W';
      } else if (record.message.find("The console's connections are below their limit") == 0) {
        spells += 'I';
      }
    }
    return spells;
  }

  LogGate gate_;  // its sink comes before the capture's
  vexlo_test::LogCapture log_;
  Vexlo::log::Logger logger_ = Vexlo::log::makeLogger("Web");
  NoHandler handler_;
  connection_manager manager_{{4}, logger_};
};

// A shortage's WARNING comes before the INFO that ends it, and its INFO before the next one's
// WARNING, however the threads that log them are scheduled: each used to be logged after the
// table's lock was let go, so a thread held up between the two let another thread's message of
// the next step reach the log first.
TEST_F(ConnectionManagerTest, ShortageMessagesReachTheLogInTheOrderOfTheShortages) {
  std::vector<connection_ptr> open;
  for (int i = 0; i < 4; ++i) {
    open.push_back(connection());
    ASSERT_TRUE(manager_.start(open.back(), "127.0.0.2"));
  }
  // A fifth begins the shortage (closing the oldest); two stopped meanwhile leave half the table,
  // which ends it.
  const connection_ptr fifth = connection();
  const std::string first = overlap([&] { (void)manager_.start(fifth, "127.0.0.3"); },
                                    [&] {
                                      manager_.stop(open[1]);
                                      manager_.stop(open[2]);
                                    });
  EXPECT_EQ(first, "WI");

  // The next shortage (2 open, 2 more fill the table, a third begins it) ends with a stop while
  // the table fills up again and begins the one after.
  std::vector<connection_ptr> more;
  for (int i = 0; i < 3; ++i) {
    more.push_back(connection());
    ASSERT_TRUE(manager_.start(more.back(), "127.0.0.4"));
  }
  ASSERT_EQ(manager_.size(), 4u);
  std::vector<connection_ptr> refill;
  for (int i = 0; i < 3; ++i) {
    refill.push_back(connection());
  }
  const std::string next = overlap(
      [&] {
        manager_.stop(open[3]);
        manager_.stop(fifth);  // back to half: the shortage's end
      },
      [&] {
        for (const connection_ptr& newcomer : refill) {
          (void)manager_.start(newcomer, "127.0.0.5");
        }
      });
  EXPECT_EQ(next, "IW");
}

}  // namespace
