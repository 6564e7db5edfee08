#include "VexloEventCollector/service/amc_handler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <vector>

#include <boost/asio/ssl/verify_context.hpp>
#include <boost/property_tree/ptree.hpp>

#include "VexloEventCollector/service/agent_service.h"
#include "oslayer/common/errno_status.h"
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

// systemd-run from the service's PATH (absolute folders only), else from its usual places; empty
// when there is none.
std::string findSystemdRun() {
  std::vector<std::string> folders;
  if (const char* path = std::getenv("PATH")) {
    std::istringstream list(path);
    for (std::string folder; std::getline(list, folder, ':');) {
      if (!folder.empty() && folder.front() == '/') {
        folders.push_back(folder);
      }
    }
  }
  folders.insert(folders.end(), {"/usr/bin", "/bin"});
  for (const std::string& folder : folders) {
    const std::string candidate = folder + "/systemd-run";
    if (::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return {};
}

// Copies what `program` (the checked installer's descriptor) holds into `name` in a new folder
// of the agent's temporary folder that only the agent's user may enter, mode 0700; `copy` is
// its path. 0 or the platform's error code.
std::uint32_t copyCheckedInstaller(int program, const std::filesystem::path& name,
                                   std::filesystem::path& copy) {
  const std::filesystem::path folder = oslayer::state::tempDir() / "installer";
  if (const std::error_code made = oslayer::state::ensureDirectory(oslayer::state::tempDir())) {
    return oslayer::statusFromErrno(made.value());
  }
  // A copy of an earlier upgrade goes; whatever stands at the name is never reused.
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  if (::mkdir(folder.c_str(), 0700) != 0) {
    return oslayer::statusFromErrno(errno);
  }
  copy = folder / name.filename();
  const int out = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (out < 0) {
    return oslayer::statusFromErrno(errno);
  }
  int failure = 0;
  char buffer[65536];
  for (off_t offset = 0; failure == 0;) {
    const ssize_t got = ::pread(program, buffer, sizeof buffer, offset);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      failure = got < 0 ? errno : 0;
      break;
    }
    offset += got;
    for (ssize_t written = 0; written < got && failure == 0;) {
      const ssize_t put = ::write(out, buffer + written, static_cast<std::size_t>(got - written));
      if (put < 0 && errno != EINTR) {
        failure = errno;
      } else if (put > 0) {
        written += put;
      }
    }
  }
  if (failure == 0 && (::fchmod(out, 0700) != 0 || ::fsync(out) != 0)) {
    failure = errno;
  }
  if (::close(out) != 0 && failure == 0) {
    failure = errno;
  }
  if (failure != 0) {
    std::filesystem::remove_all(folder, ignored);
    return oslayer::statusFromErrno(failure);
  }
  return oslayer::ERROR_SUCCESS;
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
  const std::string program = findSystemdRun();
  if (program.empty() || start.argv.empty()) {
    return oslayer::ERROR_FILE_NOT_FOUND;
  }
  // systemd-run starts the installer by its path, later and from another process: what it is
  // given is a copy of the checked file, in a folder no other user can enter, so nothing put in
  // the upgrade folder after the check is what runs.
  std::filesystem::path copy;
  if (const std::uint32_t copied = copyCheckedInstaller(start.program, start.argv.front(), copy);
      copied != oslayer::ERROR_SUCCESS) {
    VEXLO_LOG(vamLog(), error) << "Could not copy the checked installer for systemd-run: "
                               << systemErrorText(copied);
    return copied;
  }
  std::vector<std::string> argv{program,
                                "--quiet",
                                "--collect",
                                "--service-type=exec",
                                "--working-directory=" + start.working_directory.string(),
                                "--",
                                copy.string()};
  argv.insert(argv.end(), start.argv.begin() + 1, start.argv.end());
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
    VEXLO_LOG(vamLog(), error) << "The received configuration is not valid: "
                               << Vexlo::escapeControlCharacters(error.what());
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
