// RFC 5424 and RFC 3164 lines delivered over TCP and UDP to a real syslog collector (rsyslogd,
// started by the test on loopback), which must parse every header field as the format wrote it.
#include <gtest/gtest.h>

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/property_tree/ptree.hpp>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "delivery_test_support.h"
#include "support/rsyslog_daemon.h"
#include "support/temp_state_root.h"
#include "vexlo/delivery/tcp_network_destination.h"
#include "vexlo/delivery/udp_network_destination.h"
#include "vexlo/events/event_cache.h"

namespace {

using Fields = std::map<std::string, std::string>;

// An event with two fields, host "agenthost", source "VexloTest", at a fixed UTC time.
class CollectorEvent : public Vexlo::Event {
public:
  CollectorEvent() : Vexlo::Event("VexloTest", "agenthost") {
    setEventTime(boost::posix_time::ptime(boost::gregorian::date(2024, 3, 5),
                                          boost::posix_time::time_duration(7, 8, 9)));
    setUseUtc(true);
  }
  boost::property_tree::ptree toPropertyTree() override { return {}; }

protected:
  void writeFields(std::ostream& out, const std::string& delimiter) override {
    out << "a" << delimiter << "b";
  }
  void writeCefExtension(std::ostream&) override {}
  void writeLeefAttributes(std::ostream&) override {}
};

// The first `count` space-separated words of `line` and the rest after them (its first byte the
// space that ended the last word), without the line end.
std::vector<std::string> words(const std::string& line, std::size_t count) {
  std::vector<std::string> result;
  std::size_t start = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t end = line.find(' ', start);
    result.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  result.push_back(line.substr(start - 1, line.size() - start));
  return result;
}

struct Case {
  const char* name;
  bool udp;
  Vexlo::OutputFormatType code;
};

TEST(SyslogCollectorTest, ParsesWhatTheDestinationsDeliver) {
  const auto program = vexlo_test::findRsyslogd();
  if (!program) {
    GTEST_SKIP() << "rsyslogd is not installed (scripts/setup installs it)";
  }
  vexlo_test::TempDir folder;
  vexlo_test::RsyslogDaemon daemon(*program, folder.path());
  ASSERT_TRUE(daemon.waitUntilReady()) << "rsyslogd did not come up";

  const std::vector<Case> cases = {
      {"Rfc5424OverTcp", false, Vexlo::SYSLOG_5424},
      {"Rfc3164OverTcp", false, Vexlo::SYSLOG},
      {"Rfc5424OverUdp", true, Vexlo::SYSLOG_5424},
      {"Rfc3164OverUdp", true, Vexlo::SYSLOG},
  };
  std::size_t expected_records = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Vexlo::DestinationSettings settings;
    settings.format.code = c.code;
    settings.format.facility = 16;
    settings.format.product = "Agent Pro 2";
    settings.format.setDelimiter(" ");  // the collector ends an RFC 3164 tag at a space
    auto event = std::make_shared<CollectorEvent>();
    const std::string line = event->format(settings.format);
    vexlo_test::Pipeline pipeline(
        [&](boost::asio::io_context& io) -> std::shared_ptr<Vexlo::NetworkDestination> {
          if (c.udp) {
            return std::make_shared<Vexlo::UDPNetworkDestination>(io, "127.0.0.1",
                                                                  daemon.udpPort());
          }
          return std::make_shared<Vexlo::TCPNetworkDestination>(io, "127.0.0.1", daemon.tcpPort());
        },
        settings);
    pipeline.queue->push(pipeline.queue->getCache()->createNode(event, false));
    ASSERT_TRUE(vexlo_test::runUntil(pipeline.io, [&] { return !pipeline.delivered.empty(); }));
    ++expected_records;
    const auto records = daemon.waitFor("agenthost", expected_records);
    ASSERT_EQ(records.size(), expected_records);
    Fields record = records.back();

    // What the format put in each header field, read back from the line itself.
    const std::string pri = line.substr(1, line.find('>') - 1);
    Fields expected;
    if (c.code == Vexlo::SYSLOG_5424) {
      // <PRI>1 TIME HOST APP-NAME PROCID MSGID STRUCTURED-DATA MSG
      const auto w = words(line, 7);
      expected = {{"pri", pri},    {"host", w[2]}, {"app", w[3]},          {"procid", w[4]},
                  {"msgid", w[5]}, {"sd", w[6]},   {"msg", w[7].substr(1)}};
      EXPECT_EQ(w[2], "agenthost");
      EXPECT_EQ(w[5], "VexloTest");
    } else {
      // <PRI>Mmm dd hh:mm:ss HOST TAG MSG; the collector keeps the space after the tag.
      const auto w = words(line, 5);
      expected = {{"pri", pri}, {"host", w[3]}, {"tag", w[4]}, {"program", w[4]}, {"msg", w[5]}};
      EXPECT_EQ(w[3], "agenthost");
    }
    for (const auto& [field, value] : expected) {
      EXPECT_EQ(record[field], value) << field;
    }
  }
}

}  // namespace
