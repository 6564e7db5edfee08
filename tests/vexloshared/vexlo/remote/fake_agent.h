// tests/vexloshared/vexlo/remote/fake_agent.h
//
// The agent's side of the manager client for tests: state values in memory, one endpoint, an
// apply whose outcome the test chooses, and a driven clock.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "vexlo/remote/remote_handler.h"

namespace vexlo_test {

// A clock the test moves; each move wakes the scheduler listening to it.
class ManualClock : public Vexlo::RemoteClock {
public:
  time_point now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void setListener(std::function<void()> listener) override {
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
  }
  // Copies the listener under the lock but calls it after the release: a listener that asks for
  // now() would otherwise block on the same mutex, which is not recursive.
  void advance(std::chrono::seconds by) {
    std::function<void()> listener;
    {
      std::lock_guard lock(mutex_);
      now_ += by;
      listener = listener_;
    }
    if (listener) {
      listener();
    }
  }
  // Sets the clock as a time service sets the system's: no listener hears of it.
  void jumpUnannounced(std::chrono::seconds by) {
    std::lock_guard lock(mutex_);
    now_ += by;
  }

private:
  mutable std::mutex mutex_;
  // Begins at the real time and then stands still until the test moves it.
  time_point now_ = std::chrono::system_clock::now();
  std::function<void()> listener_;
};

// The mutex guards the state values only, and the two counters are atomic. The other public fields
// have no lock, so a test should set them while the client is not running.
class FakeAgent : public Vexlo::RemoteHandler {
public:
  FakeAgent(Vexlo::RemoteClock& clock, unsigned short port, std::string key)
      : Vexlo::RemoteHandler(clock) {
    Vexlo::VAMServer server;
    server.network.host = "127.0.0.1";
    server.network.port = port;
    server.authKey = std::move(key);
    servers_.push_back(server);
  }
  // Stops the client here and not in the base class, because by then the fields and overrides that
  // it calls would already be gone.
  ~FakeAgent() override { stop(); }

  // A name never set reads as an empty string, just like one set to empty.
  std::string value(const std::string& name) const {
    std::lock_guard lock(mutex_);
    const auto found = state_.find(name);
    return found == state_.end() ? std::string() : found->second;
  }
  void setValue(const std::string& name, const std::string& text) {
    std::lock_guard lock(mutex_);
    state_[name] = text;
  }

  // Holds the one endpoint from the constructor; a test may change the list, and
  // getManagerEndpoints returns a copy of it.
  std::vector<Vexlo::VAMServer> servers_;
  bool strict_ = false;
  std::string agent_token_ = "00-15-5D-01-02-03";
  // The outcome of the next applies; empty: applied cleanly.
  std::function<std::optional<Vexlo::SettingErrors>(const boost::property_tree::ptree&)> apply_;
  std::atomic<int> restarts_{0};
  std::atomic<int> saves_{0};
  std::string upgrade_path_;
  // The installer starts asked for (client thread only until stopped); `start_failure_` is what
  // each returns.
  std::vector<Vexlo::InstallerStart> installer_starts_;
  std::uint32_t start_failure_ = 0;

  std::string getIpAddressesJson() override { return "[\"127.0.0.1\"]"; }
  std::vector<Vexlo::VAMServer> getManagerEndpoints() override { return servers_; }
  // Builds the JSON by joining strings without escaping, so the values must not contain quotes or
  // backslashes. An unset configuration version is reported as 0.0.0 here, while
  // getMasterConfigVersion returns it empty.
  std::string getConfigurationJson() override {
    return "{\n    \"agentToken\": \"" + agent_token_ + "\",\n    \"agentID\": \"" +
           value("AgentID") + "\",\n    \"masterConfigVersion\": \"" +
           (value("MasterConfigVersion").empty() ? "0.0.0" : value("MasterConfigVersion")) +
           "\",\n    \"VAMToken\": \"" + value("VAMCToken") + "\"\n}\n";
  }
  std::string getAgentToken() override { return agent_token_; }
  std::string getRemoteToken() override { return value("VAMCToken"); }
  bool isStrictCertificateCheck() override { return strict_; }
  void setRemoteToken(const std::string& token) override { setValue("VAMCToken", token); }
  std::string getUpgradePath() override { return upgrade_path_; }
  std::string getPackagePrefix() override { return "qv-wec-Windows-"; }
  // Records the start instead of running the installer in the test's process.
  std::uint32_t startInstaller(const Vexlo::InstallerStart& start) override {
    // Recorded before the result is returned, so starts that are told to fail are counted too.
    installer_starts_.push_back(start);
    return start_failure_;
  }
  std::optional<Vexlo::SettingErrors> applyConfiguration(
      const boost::property_tree::ptree& configuration, const Vexlo::Version&) override {
    // Without a function from the test there are no setting errors, which counts as a clean apply.
    // The version argument is ignored.
    return apply_ ? apply_(configuration) : std::nullopt;
  }
  // Only counts the request; nothing is restarted, and the test reads the number.
  void restartAfterApply() override { ++restarts_; }
  // Refuses every chain without looking at it.
  bool verifyChain(X509_STORE_CTX*, const std::string&) override { return false; }
  std::string getAgentId() override { return value("AgentID"); }
  std::string getMasterConfigId() override { return value("MasterConfigID"); }
  std::string getMasterConfigVersion() override { return value("MasterConfigVersion"); }
  std::string getMasterConfigName() override { return value("MasterConfigName"); }
  void setAgentId(const std::string& id) override { setValue("AgentID", id); }
  void setMasterConfigId(const std::string& id) override { setValue("MasterConfigID", id); }
  void setConfigGroupId(const std::string& id) override { setValue("ConfigGroupID", id); }
  void setConfigGroupName(const std::string& name) override { setValue("ConfigGroupName", name); }
  // Setters change the values in memory at once, so saving has nothing to write: it counts the
  // call and reports success.
  bool saveSettings() override {
    ++saves_;
    return true;
  }
  void setMasterConfigName(const std::string& name) override {
    setValue("MasterConfigName", name);
  }
  void setMasterConfigVersion(const std::string& version) override {
    setValue("MasterConfigVersion", version);
  }
  void setLastMasterConfigCheckTime(const std::string& time) override {
    setValue("LastMasterConfigCheckTime", time);
  }
  void setLastMasterConfigApplyTime(const std::string& time) override {
    setValue("LastMasterConfigApplyTime", time);
  }
  // Stored under MasterConfigError, the name a test has to pass to value() to read the status.
  void setMasterConfigStatus(const std::string& status) override {
    setValue("MasterConfigError", status);
  }

private:
  // Mutable because value() is const and still has to lock.
  mutable std::mutex mutex_;
  std::map<std::string, std::string> state_;
};

}  // namespace vexlo_test
