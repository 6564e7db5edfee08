// tests/support/rsyslog_daemon.h
//
// A real syslog collector for tests: `rsyslogd -n` with its own configuration, work folder and pid
// file, listening on 127.0.0.1 only (UDP and TCP, ports that were free a moment before), writing
// every message it parsed as one JSON object of header fields per line. The system's service is
// never touched.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace vexlo_test {

// The rsyslogd program, when installed.
std::optional<std::string> findRsyslogd();

class RsyslogDaemon {
public:
  using Record = std::map<std::string, std::string>;  // pri, time, host, app, procid, msgid, sd,
                                                      // tag, program, msg, and the time parts

  // Starts `program` with its files in `folder`.
  RsyslogDaemon(const std::string& program, const std::filesystem::path& folder);
  ~RsyslogDaemon();
  RsyslogDaemon(const RsyslogDaemon&) = delete;
  RsyslogDaemon& operator=(const RsyslogDaemon&) = delete;

  int udpPort() const { return udpPort_; }
  int tcpPort() const { return tcpPort_; }

  // Sends `line` as one datagram to the UDP input.
  void send(const std::string& line);
  // Polls the output until `count` records of host `host` are there (30 s at most), sending
  // `resend` again at each turn when given (the daemon may not be listening yet); those records,
  // in order.
  std::vector<Record> waitFor(const std::string& host, std::size_t count,
                              const std::string& resend = {});

private:
  std::filesystem::path output_;
  int udpPort_;
  int tcpPort_;
  int socket_ = -1;
  std::unique_ptr<ChildProcess> daemon_;
};

}  // namespace vexlo_test
