#include "fim/file_digest.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "vexlo/foundation/common.h"
#include "vexlo/foundation/log.h"

namespace Vexlo {
namespace {

// Large reads keep the system-call count low; the digest does not depend on the block size.
constexpr std::size_t kBlockSize = 64 * 1024;

struct DigestContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

std::string unreadable(const std::string& path, const char* what, int error) {
  VEXLO_LOG(log::general(), warning)
      << "Cannot " << what << " " << path << " for its digest: " << std::strerror(error);
  return kUnknownDigest;
}

}  // namespace

std::string fileDigest(const std::string& path) {
  // "e": the descriptor is not inherited by programs the agent starts.
  const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rbe"));
  if (!file) {
    return unreadable(path, "open", errno);
  }
  std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha512(), nullptr) != 1) {
    VEXLO_LOG(log::general(), error) << "Cannot start a SHA-512 digest for " << path;
    return kUnknownDigest;
  }
  std::vector<unsigned char> block(kBlockSize);
  for (;;) {
    const std::size_t count = std::fread(block.data(), 1, block.size(), file.get());
    EVP_DigestUpdate(context.get(), block.data(), count);
    if (count < block.size()) {
      if (std::ferror(file.get()) != 0) {
        return unreadable(path, "read", errno);
      }
      break;
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &size) != 1) {
    VEXLO_LOG(log::general(), error) << "Cannot finish the SHA-512 digest for " << path;
    return kUnknownDigest;
  }
  return bytesToHex(digest, size);
}

}  // namespace Vexlo
