#include "support/rsyslog_daemon.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace vexlo_test {
namespace {

namespace fs = std::filesystem;

// A loopback port of `type` that was free a moment ago.
int freeLoopbackPort(int type) {
  const int fd = ::socket(AF_INET, type, 0);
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
std::vector<RsyslogDaemon::Record> readRecords(const fs::path& file) {
  std::vector<RsyslogDaemon::Record> records;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    std::istringstream text(line);
    boost::property_tree::ptree tree;
    try {
      boost::property_tree::read_json(text, tree);
    } catch (const boost::property_tree::json_parser_error&) {
      continue;  // a line still being written
    }
    RsyslogDaemon::Record record;
    for (const auto& [key, value] : tree) {
      record[key] = value.data();
    }
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace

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

RsyslogDaemon::RsyslogDaemon(const std::string& program, const fs::path& folder)
    : output_(folder / "parsed.log"),
      udpPort_(freeLoopbackPort(SOCK_DGRAM)),
      tcpPort_(freeLoopbackPort(SOCK_STREAM)) {
  const fs::path config = folder / "rsyslog.conf";
  std::ofstream(config) << R"(global(workDirectory=")" << folder.string()
                        << R"(" parser.escapeControlCharactersOnReceive="off")
module(load="imudp")
module(load="imtcp")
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
                        << udpPort_ << R"(" ruleset="capture")
input(type="imtcp" address="127.0.0.1" port=")"
                        << tcpPort_ << R"(" ruleset="capture")
)";
  daemon_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{program, "-n", "-f", config.string(), "-i",
                               (folder / "rsyslogd.pid").string()},
      folder / "rsyslogd.out");
  socket_ = ::socket(AF_INET, SOCK_DGRAM, 0);
}

RsyslogDaemon::~RsyslogDaemon() {
  if (socket_ >= 0) {
    ::close(socket_);
  }
  if (daemon_) {
    daemon_->stop(SIGTERM);
  }
}

void RsyslogDaemon::send(const std::string& line) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(udpPort_));
  ::sendto(socket_, line.data(), line.size(), 0, reinterpret_cast<sockaddr*>(&address),
           sizeof address);
}

std::vector<RsyslogDaemon::Record> RsyslogDaemon::waitFor(const std::string& host,
                                                          std::size_t count,
                                                          const std::string& resend) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::vector<Record> found;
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
      send(resend);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return found;
}

}  // namespace vexlo_test
