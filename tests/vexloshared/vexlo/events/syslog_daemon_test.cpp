// Sends rendered syslog lines to a real syslog daemon (rsyslogd, started by the test on a loopback
// port with its own configuration) and checks every header field as the daemon parsed it.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/temp_state_root.h"
#include "vexloshared/vexlo/events/fixture_event.h"

namespace Vexlo {
namespace {

using boost::posix_time::ptime;
namespace fs = std::filesystem;

std::optional<std::string> findRsyslogd() {
  std::vector<fs::path> folders = {"/usr/sbin", "/sbin"};
  if (const char* path = std::getenv("PATH")) {
    std::stringstream list(path);
    for (std::string folder; std::getline(list, folder, ':');) {
      folders.emplace_back(folder);
    }
  }
  for (const fs::path& folder : folders) {
    const fs::path candidate = folder / "rsyslogd";
    if (::access(candidate.c_str(), X_OK) == 0) {
      return candidate.string();
    }
  }
  return std::nullopt;
}

// A loopback UDP port that was free a moment ago.
int freeUdpPort() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) {
      ::close(fd);
    }
    return -1;
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

// One parsed message per line of the daemon's output file, each a JSON object of the fields.
std::vector<std::map<std::string, std::string>> readRecords(const fs::path& file) {
  std::vector<std::map<std::string, std::string>> records;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    std::istringstream text(line);
    boost::property_tree::ptree tree;
    try {
      boost::property_tree::read_json(text, tree);
    } catch (const boost::property_tree::json_parser_error&) {
      continue;  // a line still being written
    }
    std::map<std::string, std::string> record;
    for (const auto& [key, value] : tree) {
      record[key] = value.data();
    }
    records.push_back(std::move(record));
  }
  return records;
}

class RsyslogDaemon {
public:
  RsyslogDaemon(const std::string& program, const fs::path& folder)
      : output_(folder / "parsed.log"), port_(freeUdpPort()) {
    const fs::path config = folder / "rsyslog.conf";
    std::ofstream(config) << R"(global(workDirectory=")" << folder.string()
                          << R"(" parser.escapeControlCharactersOnReceive="off")
module(load="imudp")
template(name="fields" type="list" option.jsonf="on") {
  property(outname="pri" name="pri" format="jsonf")
  property(outname="time" name="timereported" dateFormat="rfc3339" format="jsonf")
  property(outname="month" name="timereported" dateFormat="month" format="jsonf")
  property(outname="day" name="timereported" dateFormat="day" format="jsonf")
  property(outname="hour" name="timereported" dateFormat="hour" format="jsonf")
  property(outname="minute" name="timereported" dateFormat="minute" format="jsonf")
  property(outname="second" name="timereported" dateFormat="second" format="jsonf")
  property(outname="host" name="hostname" format="jsonf")
  property(outname="app" name="app-name" format="jsonf")
  property(outname="procid" name="procid" format="jsonf")
  property(outname="msgid" name="msgid" format="jsonf")
  property(outname="sd" name="structured-data" format="jsonf")
  property(outname="tag" name="syslogtag" format="jsonf")
  property(outname="program" name="programname" format="jsonf")
  property(outname="msg" name="msg" format="jsonf")
}
ruleset(name="capture") {
  action(type="omfile" file=")"
                          << output_.string() << R"(" template="fields")
}
input(type="imudp" address="127.0.0.1" port=")"
                          << port_ << R"(" ruleset="capture")
)";
    daemon_.emplace(std::vector<std::string>{program, "-n", "-f", config.string(), "-i",
                                             (folder / "rsyslogd.pid").string()},
                    folder / "rsyslogd.out");
    socket_ = ::socket(AF_INET, SOCK_DGRAM, 0);
  }
  ~RsyslogDaemon() {
    if (socket_ >= 0) {
      ::close(socket_);
    }
    if (daemon_) {
      daemon_->stop(SIGTERM);
    }
  }

  void send(const std::string& line) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    ::sendto(socket_, line.data(), line.size(), 0, reinterpret_cast<sockaddr*>(&address),
             sizeof address);
  }

  // Polls the output until `count` records of host `host` are there; those records, in order.
  std::vector<std::map<std::string, std::string>> waitFor(const std::string& host,
                                                          std::size_t count,
                                                          const std::string& resend = {}) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::vector<std::map<std::string, std::string>> found;
    while (std::chrono::steady_clock::now() < deadline) {
      found.clear();
      for (auto& record : readRecords(output_)) {
        if (record["host"] == host) {
          found.push_back(std::move(record));
        }
      }
      if (found.size() >= count) {
        break;
      }
      if (!resend.empty()) {
        send(resend);  // the daemon may not be listening yet
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return found;
  }

private:
  fs::path output_;
  int port_;
  int socket_ = -1;
  std::optional<vexlo_test::ChildProcess> daemon_;
};

ptime at(int hour, int minute, int second, int micros) {
  return ptime(boost::gregorian::date(2024, 3, 5),
               boost::posix_time::time_duration(hour, minute, second) +
                   boost::posix_time::microseconds(micros));
}

std::unique_ptr<vexlo_test::FixtureEvent> daemonEvent() {
  auto event = std::make_unique<vexlo_test::FixtureEvent>("VexloTest", "agenthost");
  event->fields = {"a", "b"};
  event->tree.put("Event.System.Computer", "agenthost");
  event->tree.put("Event.Data.User", "alice");
  event->setCriticalities({2, 13, 3, 10, 7, 8});
  event->setEventTime(at(7, 8, 9, 250));
  event->setUseUtc(true);
  event->setEventSourceId(true, "SRC1");
  return event;
}

OutputFormat daemonFormat(OutputFormatType code) {
  OutputFormat format;
  format.code = code;
  format.facility = 16;
  format.product = "Agent Pro 2";
  format.checksum = true;
  return format;
}

std::string withoutLineEnd(const std::string& line) { return line.substr(0, line.size() - 1); }

TEST(SyslogDaemonTest, ParsesEveryHeaderFieldOfTheSyslogLines) {
  const auto program = findRsyslogd();
  if (!program) {
    GTEST_SKIP() << "rsyslogd is not installed (scripts/setup installs it)";
  }
  vexlo_test::TempDir folder;
  RsyslogDaemon daemon(*program, folder.path());
  ASSERT_EQ(daemon.waitFor("probehost", 1, "<14>Jan 01 00:00:00 probehost probe ready\n").size(),
            1u)
      << "rsyslogd did not come up";

  // RFC 3164: the daemon ends the tag at a space, so these lines use the space delimiter.
  OutputFormat syslog = daemonFormat(SYSLOG);
  syslog.setDelimiter(" ");
  const std::string line3164 = daemonEvent()->format(syslog);
  OutputFormat alt = daemonFormat(SYSLOG_ALT);
  alt.setDelimiter(" ");
  const std::string lineAlt = daemonEvent()->format(alt);

  // RFC 5424 in local time with a fractional second and a half-hour offset.
  const char* old_zone = std::getenv("TZ");
  const std::optional<std::string> previous_zone =
      old_zone ? std::optional<std::string>(old_zone) : std::nullopt;
  ::setenv("TZ", "<-0330>3:30", 1);
  ::tzset();
  auto local_event = daemonEvent();
  local_event->setUseUtc(false);
  const std::string line5424 = local_event->format(daemonFormat(SYSLOG_5424));
  const std::string lineJson = local_event->format(daemonFormat(JSON));
  const std::string local_time = local_event->get5424Time();
  if (previous_zone) {
    ::setenv("TZ", previous_zone->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  ASSERT_EQ(local_time, "2024-03-05T03:38:09.000250-03:30");

  for (const std::string* line : {&line3164, &lineAlt, &line5424, &lineJson}) {
    daemon.send(*line);
  }
  auto records = daemon.waitFor("agenthost", 4);
  ASSERT_EQ(records.size(), 4u);

  struct Expected {
    const char* name;
    std::map<std::string, std::string> fields;
  };
  const std::string tag_end = "agenthost VexloTest";
  const Expected expected[] = {
      {"Rfc3164",
       {{"pri", "133"},
        {"month", "03"},
        {"day", "05"},
        {"hour", "07"},
        {"minute", "08"},
        {"second", "09"},
        {"tag", "VexloTest"},
        {"program", "VexloTest"},
        // The daemon keeps the separator that ended the tag as the message's first byte.
        {"msg", withoutLineEnd(line3164.substr(line3164.find(tag_end) + tag_end.size()))}}},
      {"Rfc3164Alt",
       {{"pri", "131"},
        {"month", "03"},
        {"day", "05"},
        {"hour", "07"},
        {"minute", "08"},
        {"second", "09"},
        {"tag", "VexloTest[3]:"},
        {"program", "VexloTest"},
        {"procid", "3"},
        {"msg", withoutLineEnd(lineAlt.substr(lineAlt.find("]:") + 2))}}},
      {"Rfc5424",
       {{"pri", "130"},
        {"time", local_time},
        {"app", "Agent_Pro_2"},
        {"procid", "-"},
        {"msgid", "VexloTest"},
        {"sd", "-"},
        {"msg", withoutLineEnd(line5424.substr(line5424.find(" - VexloTest - ") + 15))}}},
      {"Json",
       {{"pri", "130"},
        {"time", local_time},
        {"app", "Agent_Pro_2"},
        {"procid", "-"},
        {"msgid", "VexloTest"},
        {"sd", "-"},
        {"msg", withoutLineEnd(lineJson.substr(lineJson.find(" - VexloTest - ") + 15))}}},
  };
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(expected[i].name);
    auto record = records[i];
    EXPECT_EQ(record["host"], "agenthost");
    for (const auto& [field, value] : expected[i].fields) {
      EXPECT_EQ(record[field], value) << field;
    }
  }
  EXPECT_THAT(records[0]["msg"], testing::StartsWith(" 13 a b EventSourceId=SRC1 EventChecksum="));
  EXPECT_THAT(records[1]["msg"], testing::StartsWith("a b EventSourceId=SRC1 EventChecksum="));
  EXPECT_THAT(records[2]["msg"],
              testing::StartsWith("10\ta\tb\tEventSourceId=SRC1\tEventChecksum="));
  EXPECT_THAT(records[3]["msg"], testing::StartsWith("10\t{\"Event\":"));
}

}  // namespace
}  // namespace Vexlo
