// tests/support/test_manager.h
//
// An agent manager of our own for the agent-manager client's tests: HTTPS on 127.0.0.1 (port
// chosen by the system) with a certificate the test made, one request per connection, answered in
// HTTP/1.0 and closed. It checks basic authentication (user "Qorth", the configured key) and
// answers 401 otherwise, keeps the manager's side of the exchange (tokens, agent and group ids,
// the master configuration and its version compared with the one the agent claims,
// acknowledgements), serves one upgrade release (the release reply, its metadata as one chunk and
// its installer in the chunks asked for) and records failure reports, lets a test script the
// replies of a route, and records every request.
//
// Thread: the server runs on a thread of its own; every public call is safe from the test thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vexlo_test {

class TestManager {
public:
  struct Request {
    std::chrono::steady_clock::time_point time;
    // version, connect, reconnect, ping, register, config, acknowledge, release, download,
    // upgrade, other
    std::string route;
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
    std::string body;
    bool authorised = false;
    unsigned short peer_port = 0;  // the client's port: a new one per connection
    // Every value of the header `name` (without case), in the order sent.
    std::vector<std::string> header(const std::string& name) const;
  };

  struct Reply {
    int status = 200;
    std::string body{};
    std::chrono::milliseconds delay{0};  // before the answer
    bool drop = false;                   // close the connection instead of answering
    bool silent = false;                 // never answer (until the manager goes)
    bool pass = false;                   // answer as the manager would (keeps a script's order)
    std::uint64_t filler = 0;            // bytes of "A" streamed after `body`, never held whole
    bool announce_length = true;         // with a Content-Length header
  };

  // The master configuration the manager assigns to the agent's group.
  struct MasterConfig {
    std::string id = "6f1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
    std::string name = "Master 1.0";
    std::string version;        // empty: no configuration assigned yet
    std::string configuration;  // JSON object text: the settings tree
  };

  // The release served to an upgrading agent.
  struct UpgradeRelease {
    std::string version = "5.9.0";
    std::string static_name = "QV-WEC-WINDOWS";
    // The release's "metaHash" list as JSON; empty: one element naming the metadata's SHA-256.
    std::string meta_hashes;
    int manifest_version = 1;
    std::string metadata;  // the metadata file, served for either of its digests
    std::string payload;   // the installer, served for any other digest
  };

  TestManager(const std::filesystem::path& certificate, const std::filesystem::path& key,
              std::string auth_key);
  ~TestManager();
  TestManager(const TestManager&) = delete;
  TestManager& operator=(const TestManager&) = delete;

  unsigned short port() const { return port_; }

  // The next request of `route` gets `reply` instead of the manager's own answer (first in,
  // first out; each scripted reply is used once).
  void script(const std::string& route, Reply reply);
  void setMasterConfig(MasterConfig config);
  void setNextPing(const std::string& text);
  void setNextCallAfter(std::uint64_t seconds);
  void setGroup(const std::string& id, const std::string& name);
  void setRelease(UpgradeRelease release);

  std::vector<Request> requests() const;
  std::vector<Request> requests(const std::string& route) const;
  // The bodies of the acknowledgements received.
  std::vector<std::string> acknowledgements() const;
  // The "msg" of each upgrade failure report received.
  std::vector<std::string> upgradeReports() const;
  std::string agentId() const { return agent_id_; }
  std::string lastToken() const;

  // Polls the records until `condition` holds or `timeout` passes; false on time-out.
  bool waitUntil(const std::function<bool(const std::vector<Request>&)>& condition,
                 std::chrono::seconds timeout = std::chrono::seconds(60)) const;
  // Until `count` requests of `route` arrived.
  bool waitFor(const std::string& route, std::size_t count = 1,
               std::chrono::seconds timeout = std::chrono::seconds(60)) const;

private:
  struct Server;
  friend struct Server;
  // The manager's answer to a request that has no scripted reply (called under mutex_).
  Reply answer(const Request& request);

  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<Request> requests_;                     // guarded by mutex_
  std::map<std::string, std::deque<Reply>> scripts_;  // guarded by mutex_
  MasterConfig master_;                               // guarded by mutex_
  std::string next_ping_ = "00:05:00";                // guarded by mutex_
  std::uint64_t next_call_after_ = 3600;              // guarded by mutex_
  std::string group_id_ = "0a1b2c3d-4e5f-4061-8293-a4b5c6d7e8f9";  // guarded by mutex_
  std::string group_name_ = "Group 1";                             // guarded by mutex_
  std::vector<std::string> tokens_;                                // guarded by mutex_
  std::vector<std::string> acknowledgements_;                      // guarded by mutex_
  UpgradeRelease release_;                                         // guarded by mutex_
  std::vector<std::string> upgrade_reports_;                       // guarded by mutex_
  const std::string agent_id_ = "1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f";
  std::string auth_key_;
  unsigned short port_ = 0;
  std::unique_ptr<Server> server_;
};

}  // namespace vexlo_test
