// tests/support/upgrade_signing.h
//
// Signed upgrade metadata made at test time. Verification codes are made with
// the `openssl` command (`pkeyutl -sign` with PKCS#1 v1.5 padding over the
// 20-byte SHA-1 digest), so the agent's check is held against the standard
// tool, with the private key the build made beside the public key it built in,
// or with a key made here for forgeries.
#pragma once

#include <filesystem>
#include <string>

namespace vexlo_test {

// The build's private signing key; empty when the build was given a publisher's
// public key (tests that sign then skip).
std::filesystem::path upgradeSigningKey();
// Another RSA-2048 key, made once per test process.
std::filesystem::path otherSigningKey();
// The verification constant built into the agent.
std::string verificationConstant();

// The verification code of `signed_text` (the text before the code line,
// without carriage returns) made with `key`.
std::string verificationCode(const std::string& signed_text, const std::filesystem::path& key);
// A standard RSA-SHA1 signature (`openssl dgst -sha1 -sign`) of the same data,
// in Base64.
std::string standardSignature(const std::string& signed_text, const std::filesystem::path& key);

// `lines` (key lines, each ending in "\n") followed by the verification-code
// line signed with `key` (the build's key when empty).
std::string signedMetadata(const std::string& lines, const std::filesystem::path& key = {});

// Metadata lines for an installer: PRODUCT_NAME, PRODUCT_NAME_STATIC,
// EXECUTABLE_NAME, VERSION, BUILD_DATE, then `digests` (for example "SHA512 =
// ...\n").
std::string metadataLines(const std::string& static_name, const std::string& executable,
                          const std::string& version, const std::string& digests);

}  // namespace vexlo_test
