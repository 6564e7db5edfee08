/*
 * Checks that the last error is kept per thread: a new thread reads success while the setting
 * thread keeps its code.
 */
#include "oslayer/common/status.h"

#include <thread>

#include <gtest/gtest.h>

namespace {

TEST(LastError, BelongsToEachThread) {
  oslayer::setLastError(oslayer::ERROR_INSUFFICIENT_BUFFER);
  oslayer::Status other = 1;
  std::thread([&] { other = oslayer::lastError(); }).join();
  EXPECT_EQ(other, oslayer::ERROR_SUCCESS);
  EXPECT_EQ(oslayer::lastError(), oslayer::ERROR_INSUFFICIENT_BUFFER);
}

}  // namespace
