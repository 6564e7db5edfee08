/*
 * Runs a private rsyslogd as a child process and reads back what it parsed. The constructor picks
 * two ports, writes the configuration, starts the daemon and opens the sending socket; messages
 * then go in over UDP or TCP and come back only through the output file, which is read afresh for
 * each query. Since nothing signals that a message was parsed, the waiting methods poll that file.
 * Ports, configuration and output file outlive a stop, so the daemon can be started again in the
 * same place.
 */
#include "support/rsyslog_daemon.h"
#include "support/polling.h"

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

// A loopback port of `type` that was free a moment ago; -1 when none could be had.
int freePort(int type) {
  // The port is only known to have been free, not reserved, so another process may still take it
  // before rsyslogd binds it.
  const std::uint16_t port = freeLoopbackPort(type);
  return port == 0 ? -1 : port;
}

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

}  // namespace

// The two fixed folders are searched before those of PATH, so a program found there wins; with
// PATH unset they are the only ones searched.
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
    : program_(program),
      folder_(folder),
      output_(folder / "parsed.log"),
      udp_port_(freePort(SOCK_DGRAM)),
      tcp_port_(freePort(SOCK_STREAM)) {
  const fs::path config = folder / "rsyslog.conf";
  // Messages up to 64 KiB are taken whole (rsyslog's own default cuts them at 8 KiB): the tests
  // check that long records arrive whole.
  std::ofstream(config) << R"(global(workDirectory=")" << folder.string()
                        << R"(" parser.escapeControlCharactersOnReceive="off" maxMessageSize="64k")
# A stop writes down everything the daemon took before it exits: rsyslog's default discards what
# its queue still holds after a second and a half, which a loaded machine leaves behind.
main_queue(queue.timeoutShutdown="120000" queue.timeoutActionCompletion="120000")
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
  property(outname="raw" name="rawmsg" format="jsonf")
}
ruleset(name="capture") {
  action(type="omfile" file=")"
                        << output_.string() << R"(" template="fields")
}
input(type="imudp" address="127.0.0.1" port=")"
                        << udp_port_ << R"(" ruleset="capture")
input(type="imtcp" address="127.0.0.1" port=")"
                        << tcp_port_ << R"(" ruleset="capture")
)";
  // The std::ofstream above is a temporary that ends with its statement, so the configuration is
  // flushed and closed before the daemon opens it.
  start();
  socket_ = ::socket(AF_INET, SOCK_DGRAM, 0);
}

// Reuses the configuration the constructor wrote, which is what keeps ports and output the same.
// The old ChildProcess is gone before the new one is made.
void RsyslogDaemon::start() {
  daemon_.reset();
  daemon_.emplace(std::vector<std::string>{program_, "-n", "-f", (folder_ / "rsyslog.conf").string(),
                                           "-i", (folder_ / "rsyslogd.pid").string()},
                  folder_ / "rsyslogd.out");
}

void RsyslogDaemon::stop() {
  // A process halted by SIGSTOP does not act on SIGTERM until it is continued, so the thaw has to
  // come before the stop.
  thaw();
  if (daemon_) {
    daemon_->stop(SIGTERM);
    // With the optional empty, a later freeze, thaw or destructor finds no process to signal.
    daemon_.reset();
  }
}

void RsyslogDaemon::freeze() {
  if (daemon_ && !frozen_) {
    ::kill(daemon_->pid(), SIGSTOP);
    frozen_ = true;
  }
}

void RsyslogDaemon::thaw() {
  if (daemon_ && frozen_) {
    ::kill(daemon_->pid(), SIGCONT);
  }
  // Cleared even when no daemon runs, so that the mark is not carried over to the next one.
  frozen_ = false;
}

RsyslogDaemon::~RsyslogDaemon() {
  if (socket_ >= 0) {
    ::close(socket_);
  }
  thaw();
  if (daemon_) {
    daemon_->stop(SIGTERM);
  }
}

// UDP gives no sign of delivery, so the probe is sent again in each round until its record turns
// up in the output. Several probes may therefore end up there, and tests should pick records by
// host instead of counting them all. Only then is TCP tried, with a new socket for each attempt.
// False after two minutes.
bool RsyslogDaemon::waitUntilReady() {
  const std::string probe = "<14>Jan 01 00:00:00 probehost probe ready\n";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  bool udp_ready = false;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!udp_ready) {
      sendUdp(probe);
      for (const Record& record : records()) {
        // at() cannot throw here, because records() gives each record a "host".
        udp_ready = udp_ready || record.at("host") == "probehost";
      }
    }
    if (udp_ready) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      const sockaddr_in address = loopback(tcp_port_);
      const bool connected = fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address),
                                                  sizeof address) == 0;
      if (fd >= 0) {
        ::close(fd);
      }
      if (connected) {
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

void RsyslogDaemon::sendUdp(const std::string& line) {
  const sockaddr_in address = loopback(udp_port_);
  ::sendto(socket_, line.data(), line.size(), 0, reinterpret_cast<const sockaddr*>(&address),
           sizeof address);
}

// True means that the kernel took all the bytes, not that the daemon has parsed them; waitFor()
// tells that. Empty `bytes` just connect and close.
bool RsyslogDaemon::sendTcp(const std::string& bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    return false;
  }
  const sockaddr_in address = loopback(tcp_port_);
  bool sent = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  for (std::size_t offset = 0; sent && offset < bytes.size();) {
    // send() may take only a part, so the loop goes on from `offset`. MSG_NOSIGNAL turns a
    // connection closed by the daemon into an error return; without it SIGPIPE would by default
    // end the test process.
    const ssize_t written = ::send(fd, bytes.data() + offset, bytes.size() - offset, MSG_NOSIGNAL);
    sent = written > 0;
    offset += sent ? static_cast<std::size_t>(written) : 0;
  }
  ::close(fd);
  return sent;
}

// Reads the file from its beginning each time, so records from before a restart are included. A
// file that does not exist yet gives an empty list.
std::vector<RsyslogDaemon::Record> RsyslogDaemon::records() const {
  std::vector<Record> records;
  std::ifstream in(output_);
  for (std::string line; std::getline(in, line);) {
    std::istringstream text(line);
    boost::property_tree::ptree tree;
    try {
      boost::property_tree::read_json(text, tree);
    } catch (const boost::property_tree::json_parser_error&) {
      continue;  // a line still being written
    }
    Record record;
    for (const auto& [key, value] : tree) {
      record[key] = value.data();
    }
    // emplace() keeps a host that was parsed and adds an empty one only when the key is absent.
    record.emplace("host", "");
    records.push_back(std::move(record));
  }
  return records;
}

// On a timeout the records found so far are returned, possibly fewer than `count`, so the caller
// has to check the size.
std::vector<RsyslogDaemon::Record> RsyslogDaemon::waitFor(const std::string& host,
                                                          std::size_t count) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  std::vector<Record> found;
  while (std::chrono::steady_clock::now() < deadline) {
    found.clear();
    for (Record& record : records()) {
      if (record["host"] == host) {
        found.push_back(std::move(record));
      }
    }
    if (found.size() >= count) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return found;
}

}  // namespace vexlo_test
