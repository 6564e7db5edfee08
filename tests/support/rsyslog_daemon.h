// tests/support/rsyslog_daemon.h
//
// A private rsyslogd for tests that check how a real collector parses rendered lines: started in
// the foreground (-n) with its own configuration in a test folder, listening on loopback UDP and
// TCP ports, writing every message it parsed as one JSON object per line (the header fields, the
// tag, the program name, the message, and the line as received for formats rsyslog does not parse). The system service is never touched.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace vexlo_test {

// The rsyslogd program when one is installed.
std::optional<std::string> findRsyslogd();

class RsyslogDaemon {
public:
  using Record = std::map<std::string, std::string>;

  RsyslogDaemon(const std::string& program, const std::filesystem::path& folder);
  ~RsyslogDaemon();
  RsyslogDaemon(const RsyslogDaemon&) = delete;
  RsyslogDaemon& operator=(const RsyslogDaemon&) = delete;

  int udpPort() const { return udp_port_; }
  int tcpPort() const { return tcp_port_; }

  // Stops the daemon as an administrator does (SIGTERM) and waits until it is gone, having
  // written down every message it took (its queue is not discarded); its ports are then closed. start() brings it back on the same ports and output, as a restart does.
  void stop();
  void start();
  // Freezes the daemon (SIGSTOP), as a collector that stops answering: the kernel still takes its
  // connections and buffers what they bring until its buffers are full. thaw() lets it go on
  // (SIGCONT); a stop thaws it first.
  void freeze();
  void thaw();

  // True once the daemon parsed a probe sent over UDP and accepts TCP connections.
  bool waitUntilReady();
  // One datagram.
  void sendUdp(const std::string& line);
  // `bytes` over one TCP connection (lines framed by their line ends), then closed.
  bool sendTcp(const std::string& bytes);

  // Every record parsed so far, in order.
  std::vector<Record> records() const;
  // Polls until `count` records of host `host` are there (two minutes at most, as a loaded
  // two-core machine may need); those records.
  std::vector<Record> waitFor(const std::string& host, std::size_t count) const;

private:
  std::string program_;
  std::filesystem::path folder_;
  std::filesystem::path output_;
  int udp_port_;
  int tcp_port_;
  int socket_ = -1;
  bool frozen_ = false;
  std::optional<ChildProcess> daemon_;
};

}  // namespace vexlo_test
