#include "oslayer/common/process_instance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <thread>

namespace {

namespace fs = std::filesystem;

// A store that counts how often one was closed.
struct Store {
  Store(int n, std::atomic<int>& closed_count) : number(n), closed(closed_count) {}
  ~Store() { ++closed; }
  int number;
  std::atomic<int>& closed;
};

// One type for every open below, so that all of them share one process instance.
using Open = std::function<std::shared_ptr<Store>(const fs::path&, oslayer::Status&)>;

// A thread whose open is slow must not hold up another thread that asks for the store meanwhile
// (an open takes the store's own locks, which a caller may hold while it asks). Both end up with
// the store that was ready first; the other is closed again.
TEST(ProcessInstance, AnOpenHoldsUpNoOtherCallerAndTheFirstStoreReadyIsKept) {
  const fs::path file = "stores/concurrent.db";
  std::atomic<int> closed{0};
  std::promise<void> slow_opening;
  std::promise<void> fast_done;
  std::shared_future<void> fast_done_seen = fast_done.get_future().share();
  const Open slow = [&](const fs::path&, oslayer::Status& status) {
    slow_opening.set_value();
    // Bounded, so that a caller held up behind this open fails the test instead of hanging it.
    fast_done_seen.wait_for(std::chrono::seconds(30));
    status = oslayer::ERROR_SUCCESS;
    return std::make_shared<Store>(1, closed);
  };
  const Open fast = [&](const fs::path&, oslayer::Status& status) {
    status = oslayer::ERROR_SUCCESS;
    return std::make_shared<Store>(2, closed);
  };

  std::shared_ptr<Store> slow_store;
  oslayer::Status slow_status = 1;
  std::thread slow_thread(
      [&] { slow_store = oslayer::processInstance<Store>(file, slow, slow_status); });
  slow_opening.get_future().wait();
  oslayer::Status fast_status = 1;
  const std::shared_ptr<Store> fast_store = oslayer::processInstance<Store>(file, fast, fast_status);
  fast_done.set_value();
  slow_thread.join();

  ASSERT_NE(fast_store, nullptr);
  EXPECT_EQ(fast_store->number, 2);
  EXPECT_EQ(slow_store, fast_store);
  EXPECT_EQ(fast_status, oslayer::ERROR_SUCCESS);
  EXPECT_EQ(slow_status, oslayer::ERROR_SUCCESS);
  EXPECT_EQ(closed, 1);

  const Open never = [](const fs::path&, oslayer::Status&) {
    ADD_FAILURE() << "opened again";
    return std::shared_ptr<Store>();
  };
  oslayer::Status status = 1;
  EXPECT_EQ(oslayer::processInstance<Store>(file, never, status), fast_store);
  EXPECT_EQ(status, oslayer::ERROR_SUCCESS);
}

}  // namespace
