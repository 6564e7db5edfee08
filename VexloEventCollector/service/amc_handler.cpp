#include "VexloEventCollector/service/amc_handler.h"

#include <unistd.h>

#include <sstream>

#include <boost/asio/ssl/verify_context.hpp>
#include <boost/property_tree/ptree.hpp>

#include "VexloEventCollector/service/agent_service.h"
#include "oslayer/process/process.h"
#include "oslayer/service/service_control.h"
#include "oslayer/state/state_dir.h"
#include "vexlo/foundation/formatter.h"
#include "vexlo/foundation/log.h"
#include "vexlo/platform/certificate_store.h"
#include "vexlo/platform/system.h"
#include "vexlo/settings/agent_settings.h"
#include "vexlo/settings/validators.h"
#include "vexlo/vocabulary/settings_names.h"

namespace Vexlo {
namespace {

log::Logger& vamLog() {
  static log::Logger logger = log::makeLogger("VAM");
  return logger;
}

}  // namespace

AMCHandler::AMCHandler(AgentService& service, AgentSettings& settings, RemoteClock& clock)
    : RemoteHandler(clock), service_(service), settings_(settings) {}

AMCHandler::~AMCHandler() { stop(); }

std::string AMCHandler::state(std::string_view key) {
  Settings::Lock lock(settings_);
  return settings_.getOptionalString(lock, std::string(section::kState), std::string(key))
      .value_or(std::string());
}

void AMCHandler::setState(std::string_view key, const std::string& value) {
  settings_.setStringLocked(std::string(section::kState), std::string(key), value);
}

std::string AMCHandler::getIpAddressesJson() {
  boost::property_tree::ptree list;
  for (const NetworkAdapter& adapter : settings_.getIPAddresses()) {
    for (const auto& address : adapter.addresses) {
      boost::property_tree::ptree entry;
      entry.put_value(address.to_string());
      list.push_back({"", entry});
    }
  }
  std::ostringstream out;
  JSONFormatter().write(list, out);
  return out.str();
}

std::vector<VAMServer> AMCHandler::getManagerEndpoints() { return settings_.getVAMServers(); }

std::string AMCHandler::getConfigurationJson() {
  return AgentJSONConfigFormatter(settings_).getHeaderJson();
}

std::string AMCHandler::getAgentToken() { return settings_.generateAgentToken(); }

std::string AMCHandler::getRemoteToken() { return settings_.getVAMCToken(); }

bool AMCHandler::isStrictCertificateCheck() {
  Settings::Lock lock(settings_);
  return settings_
             .getOptionalString(lock, std::string(section::kCertificate),
                                std::string(certificate_key::kDestinationCertPreferenceVAM))
             .value_or(std::string()) == "STRICT";
}

void AMCHandler::setRemoteToken(const std::string& token) { settings_.setVAMCToken(token); }

std::string AMCHandler::getUpgradePath() {
  // The default upgrade folder lies in the agent's temporary folder, which, unlike the system's
  // temporary folder it stands in for, is not there from the start.
  if (const std::error_code error = oslayer::state::ensureDirectory(oslayer::state::tempDir())) {
    VEXLO_LOG(vamLog(), warning) << "Cannot create the temporary folder "
                                 << oslayer::state::tempDir().string() << ": " << error.message();
  }
  return settings_.getUpgradePath();
}

std::string AMCHandler::getPackagePrefix() { return settings_.getPackagePrefix(); }

std::uint32_t AMCHandler::startInstaller(const InstallerStart& start) {
  if (!oslayer::service::startedByServiceManager()) {
    return RemoteHandler::startInstaller(start);
  }
  // The agent's unit ends every process of its own when it stops, as the installer will make it
  // do; a transient unit of the installer's own outlives that. systemd-run returns once the
  // installer runs (or could not be run).
  std::string program;
  for (const char* candidate : {"/usr/bin/systemd-run", "/bin/systemd-run"}) {
    if (::access(candidate, X_OK) == 0) {
      program = candidate;
      break;
    }
  }
  if (program.empty()) {
    return oslayer::ERROR_FILE_NOT_FOUND;
  }
  std::vector<std::string> argv{program,
                                "--quiet",
                                "--collect",
                                "--service-type=exec",
                                "--working-directory=" + start.working_directory.string(),
                                "--"};
  argv.insert(argv.end(), start.argv.begin(), start.argv.end());
  std::uint32_t exit_code = 0;
  const oslayer::Status status = oslayer::process::runProcess(argv, exit_code);
  if (status != oslayer::ERROR_SUCCESS) {
    return status;
  }
  if (exit_code != 0) {
    VEXLO_LOG(vamLog(), error) << "systemd-run could not start the installer: exit code "
                               << exit_code;
    return oslayer::ERROR_GEN_FAILURE;
  }
  return oslayer::ERROR_SUCCESS;
}

std::optional<SettingErrors> AMCHandler::applyConfiguration(
    const boost::property_tree::ptree& configuration, const Version& /*api_version*/) {
  VEXLO_LOG(vamLog(), trace) << "Config: " << Settings::treeToString(configuration);
  SettingErrors errors;
  bool applied = false;
  try {
    applied = service_.ApplyRemoteConfiguration(configuration, errors);
  } catch (const ValidationException& error) {
    VEXLO_LOG(vamLog(), error) << "The received configuration is not valid: " << error.what();
  }
  if (!applied) {
    VEXLO_LOG(vamLog(), error) << "Failed to update configuration.";
    // The manager learns this configuration was refused, with what its import recorded.
    errors.push_back(ValidationMessage::now(16));
    return errors;
  }
  if (!errors.empty()) {
    VEXLO_LOG(vamLog(), warning)
        << "Some of the received configuration settings could not be applied";
    return errors;
  }
  VEXLO_LOG(vamLog(), info)
      << "Configuration has succesfully been applied. Restarting all services... ";
  return std::nullopt;
}

void AMCHandler::restartAfterApply() { service_.requestPassEnd(); }

bool AMCHandler::verifyChain(X509_STORE_CTX* store, const std::string& host) {
  boost::asio::ssl::verify_context context(store);
  return System::instance()->getCertificateStore().verifyCertificateChain(false, context, host);
}

std::string AMCHandler::getAgentId() { return settings_.getAgentID(); }
std::string AMCHandler::getMasterConfigId() { return settings_.getMasterConfigID(); }
std::string AMCHandler::getMasterConfigVersion() { return settings_.getMasterConfigVersion(); }
std::string AMCHandler::getMasterConfigName() { return settings_.getMasterConfigName(); }

void AMCHandler::setAgentId(const std::string& id) { setState(state_key::kAgentID, id); }
void AMCHandler::setMasterConfigId(const std::string& id) {
  setState(state_key::kMasterConfigID, id);
}
void AMCHandler::setConfigGroupId(const std::string& id) {
  setState(state_key::kConfigGroupID, id);
}
void AMCHandler::setConfigGroupName(const std::string& name) {
  setState(state_key::kConfigGroupName, name);
}
bool AMCHandler::saveSettings() { return settings_.save(); }
void AMCHandler::setMasterConfigName(const std::string& name) {
  setState(state_key::kMasterConfigName, name);
}
void AMCHandler::setMasterConfigVersion(const std::string& version) {
  setState(state_key::kMasterConfigVersion, version);
}
void AMCHandler::setLastMasterConfigCheckTime(const std::string& time) {
  setState(state_key::kLastMasterConfigCheckTime, time);
}
void AMCHandler::setLastMasterConfigApplyTime(const std::string& time) {
  setState(state_key::kLastMasterConfigApplyTime, time);
}
void AMCHandler::setMasterConfigStatus(const std::string& status) {
  // Other parts of the agent save the settings at moments of their own; a status line changed
  // only in memory would leave a stale one (say "Pending..." from the start of a run) on disk.
  if (state(state_key::kMasterConfigError) == status) {
    return;
  }
  setState(state_key::kMasterConfigError, status);
  if (!settings_.save()) {
    VEXLO_LOG(vamLog(), warning) << "Cannot save the managed-configuration status";
  }
}

}  // namespace Vexlo
