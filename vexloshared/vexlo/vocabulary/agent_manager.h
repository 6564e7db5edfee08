// vexlo/vocabulary/agent_manager.h
//
// The vocabulary of the agent's traffic with the agent manager and of its JSON settings document:
// the API version, the keys of the agent identity object, the supported version ranges, the agent
// token of this process, and the constants of the enciphered settings values.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vexlo/foundation/version.h"

namespace Vexlo {

// Top-level key of the configuration document and the only value written under it.
inline constexpr std::string_view kAPIVersionKey = "APIVersion";
inline constexpr std::string_view kAPIVersion = "2";

// Keys of the agent identity object (the document's `Header`, also sent alone to the agent
// manager), in the order the object lists them.
namespace identity_key {
inline constexpr std::string_view kName = "name";
inline constexpr std::string_view kVendor = "vendor";
inline constexpr std::string_view kOs = "os";
inline constexpr std::string_view kType = "type";
inline constexpr std::string_view kHostname = "hostname";
inline constexpr std::string_view kVersion = "version";
inline constexpr std::string_view kAgentToken = "agentToken";
inline constexpr std::string_view kStaticName = "staticName";
inline constexpr std::string_view kAgentID = "agentID";
inline constexpr std::string_view kConfigGroupID = "configGroupID";
inline constexpr std::string_view kConfigGroupName = "configGroupName";
inline constexpr std::string_view kMasterConfigID = "masterConfigID";
inline constexpr std::string_view kMasterConfigVersion = "masterConfigVersion";
inline constexpr std::string_view kVAMToken = "VAMToken";
inline constexpr std::string_view kBuildDate = "buildDate";
inline constexpr std::string_view kIps = "ips";
inline constexpr std::string_view kWebPort = "WebPort";
inline constexpr std::string_view kAccessKey = "AccessKey";
inline constexpr std::string_view kAllow = "Allow";
inline constexpr std::string_view kFeatures = "features";
inline constexpr std::string_view kSupportedVersions = "supportedVersions";

inline constexpr std::array<std::string_view, 21> kOrder{
    kName,
    kVendor,
    kOs,
    kType,
    kHostname,
    kVersion,
    kAgentToken,
    kStaticName,
    kAgentID,
    kConfigGroupID,
    kConfigGroupName,
    kMasterConfigID,
    kMasterConfigVersion,
    kVAMToken,
    kBuildDate,
    kIps,
    kWebPort,
    kAccessKey,
    kAllow,
    kFeatures,
    kSupportedVersions,
};
}  // namespace identity_key

// The agent-manager version ranges this agent supports, each (lowest, highest): one range,
// 5.8.0 to 999.999.999.
const std::vector<std::pair<Version, Version>>& supportedVersions();

// The agent token of this process: the first call stores what `generate` returns, every later call
// returns that text, so the token stays the same for the life of the process. Safe to call from
// several threads; `generate` runs once (again only if it threw).
const std::string& agentTokenCache(const std::function<std::string()>& generate);

// Constants of the enciphered settings values: 64 upper-case hex digits (32 key bytes) each.
// Values stored by policy tools and by earlier runs were enciphered with them, so they cannot
// change. An empty IV text selects the cipher's built-in IV; these keys only ever decipher.
//
// Deciphers VAM<n>AuthKey when section VAM comes from a read-only (group-policy) layer.
inline constexpr std::string_view kManagerPolicyKey =
    "B7E41C09D2A35F68E1C0B74D29F83A56C71E0D94B2A6F35E8C17D0A94B62E3F1";
inline constexpr std::string_view kManagerPolicyIv = "";
// Deciphers Destination<n>TLSAuthKey when section Network comes from a read-only layer.
inline constexpr std::string_view kDestinationPolicyKey =
    "4F9A2C7E1B5D830C6E9F2A41D7B03C58E2A91F64C0D8B73E5A12C9F406B8D3E7";
inline constexpr std::string_view kDestinationPolicyIv = "";
// The constant from which, together with Config/AgentKey, the agent key in use is derived.
inline constexpr std::string_view kDefaultAgentKey =
    "9C3E61A8F05B2D47C8E93A16B5F04D72A9C1E38F65B0D24A7E9C3B58F1D06A2C";

}  // namespace Vexlo
