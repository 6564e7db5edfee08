// vexlo/remote/remote_handler.h
//
// RemoteHandler is the agent-manager client: a worker thread with its own I/O loop on which every
// request, timer and result handler of the manager exchanges runs, one at a time. It owns one
// HTTPS transfer slot, the list of manager endpoints and the current one, the remote token, the
// timed requests, and the state of the configuration poll. It finds an endpoint that answers
// (API version), connects or reconnects, pings at the pace the manager sets, registers, and pulls,
// applies and acknowledges the configuration the manager assigns, and downloads, verifies and
// starts the upgrades it asks for.
//
// What the exchanges read and store of the agent (settings, identity, the service that applies a
// configuration) is the subclass's: the pure operations below.
//
// Thread: start, stop and isRunning from the owning thread; everything else runs on the client's
// own thread. The static helpers are pure and run anywhere.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/property_tree/ptree_fwd.hpp>

#include "vexlo/events/destination_settings.h"
#include "vexlo/foundation/thread.h"
#include "vexlo/foundation/version.h"
#include "vexlo/remote/request_scheduler.h"
#include "vexlo/settings/settings_layer.h"

typedef struct x509_store_ctx_st X509_STORE_CTX;

namespace Vexlo {

// The URL forms of the manager's requests. Each starts with `prefix` ("https://" host ":" port);
// the tokens and ids go in as they are, without escaping.
namespace remote_url {
// prefix + path.
std::string base(const std::string& prefix, const std::string& path);
// prefix + "/api/v1/" + remote token [+ "/" + segment when not empty] + path.
std::string token(const std::string& prefix, const std::string& remote_token,
                  const std::string& path, const std::string& segment);
// prefix + "/api/v1/" + remote token [+ "/" + agent token + "/" + agents path when the agent
// token is not empty].
std::string agents(const std::string& prefix, const std::string& remote_token,
                   const std::string& agents_path, const std::string& agent_token);
// prefix + "/api/v1/" + remote token [+ "/" + agent token + "/" + agents path + "/" + agent id
// when all three are not empty] + path.
std::string agent(const std::string& prefix, const std::string& remote_token,
                  const std::string& path, const std::string& agents_path,
                  const std::string& agent_token, const std::string& agent_id);
}  // namespace remote_url

// What starts a verified installer: its argument vector (argv[0] the installer's path), the
// directory it runs in, and a descriptor open on the file that was checked.
struct InstallerStart {
  std::vector<std::string> argv;
  std::filesystem::path working_directory;
  int program = -1;
};

// Settings errors sent back with the acknowledgement of a configuration.
using SettingErrors = std::vector<ValidationMessage>;

class RemoteHandler : public Thread {
public:
  // Transfer limits of every request; tests shorten them.
  static constexpr long kTransferTimeoutMs = 35000;
  static constexpr long kConnectTimeoutMs = 30000;
  // The largest installer downloaded; a manager that sends more is refused.
  static constexpr std::uint64_t kMaxInstallerBytes = std::uint64_t{1} << 30;
  // Delays the manager names are taken within these bounds (seconds).
  static constexpr std::int64_t kShortestManagerDelay = 1;
  static constexpr std::int64_t kLongestPollInterval = 7 * 24 * 3600;

  // The ids of the two configuration groups with a meaning of their own (compared without case).
  static constexpr std::string_view kUnmanagedGroupId = "2C3DCF44-C11D-4BED-AF61-C7487CA23F0F";
  static constexpr std::string_view kUnsyncedGroupId = "39839374-F83B-4C8A-889E-172B7D213BDC";

  // `clock` outlives the handler.
  explicit RemoteHandler(RemoteClock& clock = systemRemoteClock());
  ~RemoteHandler() override;

  // --- Pure helpers.
  // A whole number drawn uniformly from center - spread to center + spread, both included.
  static std::int64_t jitteredDelay(std::int64_t center, std::int64_t spread);
  // The poll delay for a manager's interval: the interval taken within 1 second .. 7 days,
  // jittered by half of it.
  static std::int64_t pollDelay(std::uint64_t interval);
  // 1 to 255 bytes of A-Z a-z 0-9, space, "-", "." and "_"; a refusal is logged on "---".
  static bool isValidConfigGroupName(std::string name);
  // Whole seconds of a "nextPing" duration text (hours[:minutes[:seconds[.fraction]]], a leading
  // "-" negative), at least 1. Throws std::exception with the reader's text when it is no duration.
  static std::int64_t nextPingDelay(const std::string& text);
  // Green "ACTIVE" for an empty text, otherwise the text in red.
  static std::string statusHtml(const std::string& text);
  // Local time as "%d-%m-%Y %H:%M:%S".
  static std::string formatTime(std::time_t seconds);
  // True, or throws: std::runtime_error "Invalid Version:..." for a text that is no version, and a
  // validation exception "invalid version for MasterConfig" for 0.0.0.
  static bool isValidMasterConfigVersion(const std::string& text);
  // The acknowledgement body: {"settingErrors":[{"settingErrorCode":n,"settingErrorTime":t}...]}.
  static std::string acknowledgementBody(const SettingErrors& errors);
  // The identity document with its "masterConfigVersion" claimed as "0.0.0".
  static std::string claimUnsynchronised(const std::string& identity);

  // The URL forms (remote_url) for the current endpoint and remote token.
  std::string makeBaseUrl(const std::string& path) const;
  std::string makeTokenUrl(const std::string& path, const std::string& segment) const;
  std::string makeAgentsUrl(const std::string& agents_path, const std::string& agent_token) const;
  std::string makeAgentUrl(const std::string& path, const std::string& agents_path,
                           const std::string& agent_token, const std::string& agent_id) const;

  // True when the text is a GUID; a refusal is logged at TRACE.
  bool isValidGuid(const std::string& text) const;

  // Shortens the transfer limits of every later request (tests).
  void setTransferTimeouts(long total_ms, long connect_ms);
  // Lowers the largest installer downloaded (tests).
  void setMaxInstallerBytes(std::uint64_t bytes);

  // --- What the subclass supplies (the agent's side).
  // The host's IPv4 addresses as a JSON array of texts.
  virtual std::string getIpAddressesJson() = 0;
  virtual std::vector<VAMServer> getManagerEndpoints() = 0;
  virtual std::string getConfigurationJson() = 0;
  virtual std::string getAgentToken() = 0;
  virtual std::string getRemoteToken() = 0;
  virtual bool isStrictCertificateCheck() = 0;
  virtual void setRemoteToken(const std::string& token) = 0;
  // The manager asked for an upgrade to `version`: fetch the release, its signed metadata and
  // its installer, check them and start the installer. Returns at once.
  virtual void startUpgrade(const std::string& version);
  // The upgrade directory the settings name; read once, at the first upgrade of the client.
  virtual std::string getUpgradePath() = 0;
  // The package prefix of the release requests ("qv-wec-Windows-").
  virtual std::string getPackagePrefix() = 0;
  // Starts the installer without waiting for it; 0 or the platform's error code. This form runs
  // the descriptor's file directly, in a session of its own.
  virtual std::uint32_t startInstaller(const InstallerStart& start);
  // Nothing when the configuration was applied cleanly (the run is then to restart); the setting
  // errors to acknowledge otherwise.
  virtual std::optional<SettingErrors> applyConfiguration(
      const boost::property_tree::ptree& configuration, const Version& api_version) = 0;
  // Asks the agent to restart its run with the settings just applied; never blocks.
  virtual void restartAfterApply() = 0;
  // The certificate check of STRICT for the current endpoint's host.
  virtual bool verifyChain(X509_STORE_CTX* store, const std::string& host) = 0;
  virtual std::string getAgentId() = 0;
  virtual std::string getMasterConfigId() = 0;
  virtual std::string getMasterConfigVersion() = 0;
  virtual std::string getMasterConfigName() = 0;
  virtual std::string getAgentsPath() { return "agents"; }
  virtual void setAgentId(const std::string& id) = 0;
  virtual void setMasterConfigId(const std::string& id) = 0;
  virtual void setConfigGroupId(const std::string& id) = 0;
  virtual void setConfigGroupName(const std::string& name) = 0;
  virtual bool saveSettings() = 0;
  virtual void setMasterConfigName(const std::string& name) = 0;
  virtual void setMasterConfigVersion(const std::string& version) = 0;
  virtual void setLastMasterConfigCheckTime(const std::string& time) = 0;
  virtual void setLastMasterConfigApplyTime(const std::string& time) = 0;
  virtual void setMasterConfigStatus(const std::string& status) = 0;

protected:
  void run() override;
  void onStop() override;
  // Queues `handler` as a request of `type` after `delay` seconds (see RequestScheduler).
  void queueRequest(RemoteRequestType type, std::function<void()> handler, std::int64_t delay);

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  friend struct Impl;
};

}  // namespace Vexlo
