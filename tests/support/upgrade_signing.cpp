/*
 * Signs upgrade metadata by passing files to the `openssl` command and returning the signature it
 * writes as Base64. The verification constant goes in front of the text before signing, and it
 * also names the line that carries the code. Inputs, signatures and the spare key share one
 * temporary folder under fixed names, so two signing calls must not overlap. A failed command
 * throws, which keeps a signature left from an earlier call from being returned.
 */
#include "support/upgrade_signing.h"

#include <fstream>
#include <stdexcept>
#include <vector>

#include "support/child_process.h"
#include "support/temp_state_root.h"
#include "vexlo/foundation/common.h"
#include "vexlo/remote/upgrade_key.h"

namespace vexlo_test {
namespace {

std::string readBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeBytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

void run(const std::vector<std::string>& argv) {
  const auto result = runCommand(argv);
  if (!result || result->exitCode != 0) {
    // Without a result there is no error output to quote, so the message names the program
    // instead.
    throw std::runtime_error("openssl failed: " + (result ? result->errorOutput : argv[0]));
  }
}

TempDir& folder() {
  static TempDir dir;
  return dir;
}

std::string sha1Bytes(const std::string& data) {
  const std::string hex = Vexlo::sha1Hex(data);
  std::string bytes;
  // Each pair of hex digits becomes one raw byte: "a9" gives 0xA9, and 40 digits give 20 bytes.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

}  // namespace

std::filesystem::path otherSigningKey() {
  // The initializer runs on the first call; if key generation throws, the next call tries again.
  static const std::filesystem::path key = [] {
    const std::filesystem::path path = folder().path() / "other.pem";
    run({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
         path.string()});
    return path;
  }();
  return key;
}

std::string verificationConstant() {
  return std::string(Vexlo::upgrade_key::kVerificationConstant);
}

std::string verificationCode(const std::string& signed_text, const std::filesystem::path& key) {
  const std::filesystem::path digest = folder().path() / "digest.bin";
  const std::filesystem::path signature = folder().path() / "signature.bin";
  writeBytes(digest, sha1Bytes(verificationConstant() + signed_text));
  run({"openssl", "pkeyutl", "-sign", "-inkey", key.string(), "-pkeyopt", "rsa_padding_mode:pkcs1",
       "-in", digest.string(), "-out", signature.string()});
  return Vexlo::base64Encode(readBytes(signature));
}

std::string standardSignature(const std::string& signed_text, const std::filesystem::path& key) {
  const std::filesystem::path data = folder().path() / "data.bin";
  const std::filesystem::path signature = folder().path() / "signature.bin";
  // dgst hashes the file itself and wraps the digest in a DigestInfo header before padding.
  // pkeyutl above pads the bare 20 bytes, so the two signatures of one text differ.
  writeBytes(data, verificationConstant() + signed_text);
  run({"openssl", "dgst", "-sha1", "-sign", key.string(), "-out", signature.string(),
       data.string()});
  return Vexlo::base64Encode(readBytes(signature));
}

std::string signedMetadata(const std::string& lines, const std::filesystem::path& key) {
  // The code covers `lines` as given, the final newline included, but not the code line itself.
  return lines + verificationConstant() + " = " +
         verificationCode(lines, key.empty() ? upgradeSigningKey() : key) + "\n";
}

std::string metadataLines(const std::string& static_name, const std::string& executable,
                          const std::string& version, const std::string& digests) {
  return "PRODUCT_NAME = Vexlo Event Collector\nPRODUCT_NAME_STATIC = " + static_name +
         "\nEXECUTABLE_NAME = " + executable + "\nVERSION = " + version +
         "\nBUILD_DATE = 2026-12-01\n" + digests;
}

}  // namespace vexlo_test
