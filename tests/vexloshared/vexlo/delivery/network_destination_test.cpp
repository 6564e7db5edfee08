/*
 * Tests the state texts, the delay and the ready callback that network destinations share, without
 * making a connection. A small subclass opens the protected transitions, so a test can put the
 * destination in a state and read back its text. Time comes from a clock that the test moves by
 * hand, and handlers run when the test drains the io_context, so a test moves the time first and
 * drains afterwards. Results are gathered in locals that the callbacks hold by reference.
 */
#include "vexlo/delivery/network_destination.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>

#include "delivery_test_support.h"

namespace {

using Vexlo::NetworkDestinationState;
using vexlo_test::ManualDeliveryClock;

struct StateCase {
  std::int32_t number;
  std::string status;
  std::string html;
};

// The second argument is the number of seconds left, and it shows in the two delay states alone.
// In states 13 and 14 the HTML leaves out the word TLS that the plain text carries. The numbers
// just outside the range, -1 and 15, must give an empty text and an empty class.
TEST(NetworkDestinationStateTest, TextsOfEveryState) {
  const std::vector<StateCase> cases = {
      {0, "Initial", "<span class='error'>Initial</span>"},
      {1, "Resolving", "<span class='success'>Resolving</span>"},
      {2, "Resolve Failed", "<span class='error'>Resolve Failed</span>"},
      {3, "Resolve Delay (29)", "<span class='error'>Resolve Delay (29)</span>"},
      {4, "Connecting", "<span class='informational'>Connecting</span>"},
      {5, "Connect Failed", "<span class='error'>Connect Failed</span>"},
      {6, "Connect Delay (29)", "<span class='error'>Connect Delay (29)</span>"},
      {7, "Connected", "<span class='success'>Connected</span>"},
      {8, "Disconnected", "<span class='error'>Disconnected</span>"},
      {9, "Sending", "<span class='success'>Sending</span>"},
      {10, "Send Failed", "<span class='error'>Send Failed</span>"},
      {11, "Handshake", "<span class='success'>Handshake</span>"},
      {12, "Handshake Failed", "<span class='error'>Handshake Failed</span>"},
      {13, "Authenticating TLS", "<span class='success'>Authenticating</span>"},
      {14, "TLS Authentication Failed", "<span class='error'>Authentication Failed</span>"},
      {-1, "", "<span class=''></span>"},
      {15, "", "<span class=''></span>"},
  };
  for (const StateCase& c : cases) {
    SCOPED_TRACE(c.number);
    EXPECT_EQ(Vexlo::networkStateStatusText(c.number, 29), c.status);
    EXPECT_EQ(Vexlo::networkStateHtml(c.number, 29), c.html);
  }
}

// A network destination whose transitions the test makes.
class ScriptedDestination : public Vexlo::NetworkDestination {
public:
  using NetworkDestination::NetworkDestination;
  // The answer comes back as the ending of stateText(): Connected reads as Available:1, while the
  // unknown state 99 reads as Available:0.
  bool isAvailable() const override {
    const auto state = getState();
    return state == static_cast<std::int32_t>(NetworkDestinationState::Connected) ||
           state == static_cast<std::int32_t>(NetworkDestinationState::Sending);
  }
  std::string getStatusText() const override { return "collector:6161:TCP:" + stateText(); }
  std::string getDisplayName() const override { return "collector:6161"; }
  void send(std::string, Completion) override {}

  using NetworkDestination::cancelDelay;
  using NetworkDestination::postReady;
  using NetworkDestination::setState;
  using NetworkDestination::setStateNumber;
  using NetworkDestination::waitDelay;
};

TEST(NetworkDestinationTest, DelayCountsDownWholeSeconds) {
  ManualDeliveryClock clock;
  boost::asio::io_context io;
  ScriptedDestination destination(io);
  EXPECT_EQ(destination.getStatusText(), "collector:6161:TCP:Initial:Available:0");

  std::vector<boost::system::error_code> ends;
  destination.setState(NetworkDestinationState::ResolveDelay);
  // The text shows the whole seconds left, cut down and not rounded. One microsecond into the 30
  // seconds, 29.999999 are left and 29 is shown; after 29.5 seconds more, 0.499999 are left and 0
  // is shown. The handler must still wait for the real end, so a shown 0 does not mean that the
  // delay is over.
  destination.waitDelay(std::chrono::seconds(30),
                        [&](const boost::system::error_code& error) { ends.push_back(error); });
  clock.advance(std::chrono::microseconds(1));
  EXPECT_EQ(destination.stateText(), "Resolve Delay (29):Available:0");
  clock.advance(std::chrono::milliseconds(29500));
  EXPECT_EQ(destination.getStatusHtml(), "<span class='error'>Resolve Delay (0)</span>");
  vexlo_test::drain(io);
  EXPECT_TRUE(ends.empty());
  clock.advance(std::chrono::seconds(1));
  vexlo_test::drain(io);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_FALSE(ends[0]);

  destination.setState(NetworkDestinationState::Connected);
  EXPECT_EQ(destination.getStatusText(), "collector:6161:TCP:Connected:Available:1");
  destination.setStateNumber(99);
  EXPECT_EQ(destination.stateText(), ":Available:0");
}

TEST(NetworkDestinationTest, CancelledOrOrphanedDelaysEndQuietly) {
  ManualDeliveryClock clock;
  boost::asio::io_context io;
  // Declared outside the block because both handlers hold it by reference and it must outlive the
  // destination.
  std::vector<boost::system::error_code> ends;
  {
    ScriptedDestination destination(io);
    destination.waitDelay(std::chrono::seconds(30),
                          [&](const boost::system::error_code& error) { ends.push_back(error); });
    // Cancelling does not drop the handler: it is called once, from the loop, with
    // operation_aborted.
    destination.cancelDelay();
    vexlo_test::drain(io);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0], boost::asio::error::operation_aborted);
    destination.waitDelay(std::chrono::seconds(30),
                          [&](const boost::system::error_code& error) { ends.push_back(error); });
  }
  // The destination is gone before its delay's handler ran: the handler does nothing.
  clock.advance(std::chrono::seconds(31));
  vexlo_test::drain(io);
  EXPECT_EQ(ends.size(), 1u);
}

TEST(NetworkDestinationTest, NoReadyCallbackAfterClose) {
  boost::asio::io_context io;
  ScriptedDestination destination(io);
  int ready = 0;
  destination.setReadyCallback([&](const boost::system::error_code& error) {
    EXPECT_FALSE(error);
    ++ready;
  });
  destination.postReady();
  EXPECT_EQ(ready, 0);  // posted, never run inside the destination's own call
  vexlo_test::drain(io);
  EXPECT_EQ(ready, 1);
  destination.close();
  // Even in the Connected state a closed destination must stay silent, so the count remains at 1.
  destination.setState(NetworkDestinationState::Connected);
  destination.postReady();
  vexlo_test::drain(io);
  EXPECT_EQ(ready, 1);
}

}  // namespace
