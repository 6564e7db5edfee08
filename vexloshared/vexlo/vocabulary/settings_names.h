// vexlo/vocabulary/settings_names.h
//
// The names under which the agent's settings live: layer names, the registry keys that hold the
// layers, module names, section names and the value names of every section (plain names, prefixes
// of indexed names such as Destination1Host, and suffixes). Every subsystem that reads or writes a
// setting names it through these constants.
//
// All of them are compile-time constants: they exist before any static initialiser runs and can be
// read from any thread. Where two constants share a text they still have different roles (the
// layer `Remote`, the section `Remote`, the key suffix `Remote`), so each role has its own name.
#pragma once

#include <array>
#include <string_view>

#include "vexlo/vocabulary/detail/joined_text.h"

namespace Vexlo {

// Layer names, by layer number 1..4. Only `LR` is writable.
namespace layer_name {
inline constexpr std::string_view kRemote = "Remote";  // 1: pushed by the agent manager
inline constexpr std::string_view kSGP = "SGP";        // 2: super group policy
inline constexpr std::string_view kAGP = "AGP";        // 3: agent group policy
inline constexpr std::string_view kLR = "LR";          // 4: local registry
}  // namespace layer_name

// Registry roots, relative to HKEY_LOCAL_MACHINE. The maker's root comes first; the others are
// joined from it.
namespace registry_root {
namespace detail {
inline constexpr std::string_view kSoftware = "SOFTWARE\\";
inline constexpr std::string_view kPolicies = "SOFTWARE\\Policies\\";
inline constexpr std::string_view kSuperGroupPolicy = "\\Super Group Policy";
inline constexpr std::string_view kVersionSuffix = "\\5.0.0.0";
}  // namespace detail

inline constexpr std::string_view kMaker = "Quorvane";
inline constexpr std::string_view kLocal = Vexlo::detail::joinedText<detail::kSoftware, kMaker>;
inline constexpr std::string_view kAgentPolicy =
    Vexlo::detail::joinedText<detail::kPolicies, kMaker>;
inline constexpr std::string_view kSuperGroupPolicy =
    Vexlo::detail::joinedText<kAgentPolicy, detail::kSuperGroupPolicy>;
inline constexpr std::string_view kVersionedSuperGroupPolicy =
    Vexlo::detail::joinedText<kSuperGroupPolicy, detail::kVersionSuffix>;
}  // namespace registry_root

// The registry keys of the layers and the other keys below the local root.
namespace registry_key {
namespace detail {
inline constexpr std::string_view kProduct = "\\VexloWEC";
inline constexpr std::string_view kProductLayerJoin = "\\VexloWEC-";
inline constexpr std::string_view kStatus = "\\Status";
inline constexpr std::string_view kLumbra = "\\Lumbra";
inline constexpr std::string_view kVersionSuffix = "\\5.0.0.0";
}  // namespace detail

// The key suffix of the remote layer (the thirteenth entry of the section list; no section).
inline constexpr std::string_view kRemoteSuffix = "Remote";

// SOFTWARE\Quorvane\VexloWEC: the local layer; also opened by the command line and the import of
// the sibling agent's settings.
inline constexpr std::string_view kLocalLayer =
    Vexlo::detail::joinedText<registry_root::kLocal, detail::kProduct>;
// SOFTWARE\Quorvane\VexloWEC-Remote: the remote layer (a hyphen, no backslash).
inline constexpr std::string_view kRemoteLayer =
    Vexlo::detail::joinedText<registry_root::kLocal, detail::kProductLayerJoin, kRemoteSuffix>;
inline constexpr std::string_view kAgentPolicyLayer =
    Vexlo::detail::joinedText<registry_root::kAgentPolicy, detail::kProduct>;
inline constexpr std::string_view kVersionedAgentPolicyLayer =
    Vexlo::detail::joinedText<kAgentPolicyLayer, detail::kVersionSuffix>;
// SOFTWARE\Quorvane\VexloWEC\Status: the event-log bookmarks.
inline constexpr std::string_view kStatus = Vexlo::detail::joinedText<kLocalLayer, detail::kStatus>;
// SOFTWARE\Quorvane\Lumbra: the maker's sibling log agent.
inline constexpr std::string_view kLumbra =
    Vexlo::detail::joinedText<registry_root::kLocal, detail::kLumbra>;
}  // namespace registry_key

// One registry source of the settings store: the program's entry registers the six in the order
// of `layerKeys`; within a layer the store reads the first one whose key exists.
struct LayerKey {
  int layer;
  std::string_view name;
  std::string_view keyPath;
  int schemaVersion;  // 5000, 4000, or 0: identified from the content
  bool writable;
};

inline constexpr std::array<LayerKey, 6> layerKeys{{
    {1, layer_name::kRemote, registry_key::kRemoteLayer, 5000, false},
    {2, layer_name::kSGP, registry_root::kVersionedSuperGroupPolicy, 5000, false},
    {2, layer_name::kSGP, registry_root::kSuperGroupPolicy, 4000, false},
    {3, layer_name::kAGP, registry_key::kVersionedAgentPolicyLayer, 5000, false},
    {3, layer_name::kAGP, registry_key::kAgentPolicyLayer, 4000, false},
    {4, layer_name::kLR, registry_key::kLocalLayer, 0, true},
}};

// Module names: keys of the service's module map and names of the latest-events buffers.
namespace module_name {
inline constexpr std::string_view kEventLog = "EventLog";
inline constexpr std::string_view kLogAudit = "LogAudit";
inline constexpr std::string_view kFIM = "FIM";  // file integrity monitoring
inline constexpr std::string_view kRIM = "RIM";  // registry integrity monitoring
}  // namespace module_name

// Section names, in the order of the section-number table (numbers 1..15, see program.h).
namespace section {
inline constexpr std::string_view kConfig = "Config";
inline constexpr std::string_view kNetwork = "Network";
inline constexpr std::string_view kObjective = "Objective";
inline constexpr std::string_view kAdvObjective = "AdvObjective";
inline constexpr std::string_view kFAM = "FAM";
inline constexpr std::string_view kRAM = "RAM";
inline constexpr std::string_view kLog = "Log";
inline constexpr std::string_view kFilter = "Filter";
inline constexpr std::string_view kRemote = "Remote";
inline constexpr std::string_view kVAM = "VAM";
inline constexpr std::string_view kCertificate = "Certificate";
inline constexpr std::string_view kState = "State";
inline constexpr std::string_view kSetup = "Setup";
inline constexpr std::string_view kService = "Service";
}  // namespace section

namespace config_key {
inline constexpr std::string_view kClientname = "Clientname";
inline constexpr std::string_view kAgentLog = "AgentLog";
inline constexpr std::string_view kHeartBeat = "HeartBeat";
inline constexpr std::string_view kHeartBeatFileExport = "HeartBeatFileExport";
inline constexpr std::string_view kHeartBeatOutputPath = "HeartBeatOutputPath";
inline constexpr std::string_view kCachePath = "CachePath";
inline constexpr std::string_view kUseUTC = "UseUTC";
inline constexpr std::string_view kUseHostIP = "UseHostIP";
inline constexpr std::string_view kHostIP = "HostIP";
inline constexpr std::string_view kHostGUID = "HostGUID";
inline constexpr std::string_view kChecksum = "Checksum";
inline constexpr std::string_view kFilecheckpast = "filecheckpast";
inline constexpr std::string_view kEventSourceId = "EventSourceId";
inline constexpr std::string_view kEventSourceIdType = "EventSourceIdType";
inline constexpr std::string_view kEventSourceIdText = "EventSourceIdText";
inline constexpr std::string_view kAgentKey = "AgentKey";
inline constexpr std::string_view kInstalled = "Installed";
// Also the suffix of Destination<n>Delimiter and FileOutput<n>Delimiter in `Network`.
inline constexpr std::string_view kDelimiter = "Delimiter";
inline constexpr std::string_view kTLS13Minimum = "TLS13Minimum";
inline constexpr std::string_view kFileSize = "FileSize";
inline constexpr std::string_view kUpgradePath = "UpgradePath";
inline constexpr std::string_view kIISLogFlush = "IISLogFlush";
inline constexpr std::string_view kAudit = "Audit";
inline constexpr std::string_view kAuditAll = "AuditAll";
}  // namespace config_key

namespace network_key {
inline constexpr std::string_view kCacheSize = "CacheSize";
inline constexpr std::string_view kCacheSizeM = "CacheSizeM";
inline constexpr std::string_view kDestinationPrefix = "Destination";
inline constexpr std::string_view kFileOutputPrefix = "FileOutput";
inline constexpr std::string_view kHostSuffix = "Host";
inline constexpr std::string_view kPortSuffix = "Port";
inline constexpr std::string_view kSocketTypeSuffix = "SocketType";
inline constexpr std::string_view kFormatSuffix = "Format";
inline constexpr std::string_view kTLSAuthKeySuffix = "TLSAuthKey";  // stored enciphered
inline constexpr std::string_view kFileNameSuffix = "FileName";
inline constexpr std::string_view kCheckTime = "CheckTime";
inline constexpr std::string_view kSyslogFacility = "SyslogFacility";
inline constexpr std::string_view kSyslogPriority = "SyslogPriority";
inline constexpr std::string_view kSyslogTAGTerminator = "SyslogTAGTerminator";
inline constexpr std::string_view kSyslogDynamicCritic = "SyslogDynamicCritic";
inline constexpr std::string_view kRateLimit = "RateLimit";
inline constexpr std::string_view kNotifyMsgLimit = "NotifyMsgLimit";
inline constexpr std::string_view kNotifyMsgLimitFrequency = "NotifyMsgLimitFrequency";
}  // namespace network_key

namespace remote_key {
inline constexpr std::string_view kWebPort = "WebPort";
inline constexpr std::string_view kAllow = "Allow";
inline constexpr std::string_view kRestrict = "Restrict";
inline constexpr std::string_view kRestrictIP = "RestrictIP";
inline constexpr std::string_view kAccessKey = "AccessKey";
inline constexpr std::string_view kAccessKeyAuth = "AccessKeyAuth";
inline constexpr std::string_view kMaxFailAttempt = "MaxFailAttempt";
inline constexpr std::string_view kLockTime = "LockTime";
}  // namespace remote_key

// Agent-manager servers: VAM<n>IP, VAM<n>Port, VAM<n>AuthKey in section `VAM`.
namespace vam_key {
inline constexpr std::string_view kPrefix = "VAM";
inline constexpr std::string_view kIPSuffix = "IP";
inline constexpr std::string_view kPortSuffix = "Port";
inline constexpr std::string_view kAuthKeySuffix = "AuthKey";  // stored enciphered
}  // namespace vam_key

namespace certificate_key {
inline constexpr std::string_view kDestinationCertPreference = "DestinationCertPreference";
inline constexpr std::string_view kDestinationCertPreferenceVAM = "DestinationCertPreferenceVAM";
inline constexpr std::string_view kWebCertID = "WebCertID";
}  // namespace certificate_key

namespace state_key {
inline constexpr std::string_view kVAMCToken = "VAMCToken";
inline constexpr std::string_view kAgentID = "AgentID";
inline constexpr std::string_view kConfigGroupID = "ConfigGroupID";
inline constexpr std::string_view kConfigGroupName = "ConfigGroupName";
inline constexpr std::string_view kMasterConfigID = "MasterConfigID";
inline constexpr std::string_view kMasterConfigName = "MasterConfigName";
inline constexpr std::string_view kLastMasterConfigCheckTime = "LastMasterConfigCheckTime";
inline constexpr std::string_view kLastMasterConfigApplyTime = "LastMasterConfigApplyTime";
inline constexpr std::string_view kMasterConfigError = "MasterConfigError";
inline constexpr std::string_view kMasterConfigVersion = "MasterConfigVersion";
inline constexpr std::string_view kDebugLogPath = "DebugLogPath";
inline constexpr std::string_view kDebugLogDuration = "DebugLogDuration";
inline constexpr std::string_view kAgentLocked = "AgentLocked";
inline constexpr std::string_view kLoginAttempts = "LoginAttempts";
inline constexpr std::string_view kAgentLockEndTime = "AgentLockEndTime";
}  // namespace state_key

// Prefixes of the log-file monitoring values: Log<n> in `Log`, Filter<n> in `Filter`, and
// Objective<n> in `Filter` and in `Objective`.
namespace log_audit_prefix {
inline constexpr std::string_view kLog = "Log";
inline constexpr std::string_view kFilter = "Filter";
inline constexpr std::string_view kObjective = "Objective";
}  // namespace log_audit_prefix

// Names of schema 4000, read once by the upgrade to 5000 and then removed from the layer.
// `WebHttps` is removed from every loaded layer, whatever its schema.
namespace retired_key {
inline constexpr std::string_view kDestination = "Destination";  // Network: hosts, comma-separated
inline constexpr std::string_view kDestPort = "DestPort";
inline constexpr std::string_view kSocketType = "SocketType";
inline constexpr std::string_view kSyslog = "Syslog";
inline constexpr std::string_view kSyslogAlt = "SyslogAlt";
inline constexpr std::string_view kSyslogHeaderFormat = "SyslogHeaderFormat";
inline constexpr std::string_view kSyslogDest = "SyslogDest";
inline constexpr std::string_view kSyslogDynamicCritic = "SyslogDynamicCritic";
inline constexpr std::string_view kEnableCookies = "EnableCookies";  // Remote
inline constexpr std::string_view kWebPortChange = "WebPortChange";
inline constexpr std::string_view kWebHttps = "WebHttps";
inline constexpr std::string_view kFileExport = "FileExport";  // Config
inline constexpr std::string_view kOutputFilePath = "OutputFilePath";
}  // namespace retired_key

// The adapter address prefixes that are never reported live with the host facts that apply them:
// Vexlo::kAdapterAddressPrefixes in vexlo/platform/system.h.

// The diagnostic-log channel of the service's heartbeat records.
inline constexpr std::string_view kHeartbeatChannel = "HEARTBEAT";

// The name of the agent's application-data directory.
inline constexpr std::string_view kAppDataDirectoryName = "Vexlo";

}  // namespace Vexlo
