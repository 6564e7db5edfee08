/*
 * Streams file content through SHA-512 in blocks. fileDigest opens the path, checks the open
 * descriptor with fstat and hands it to descriptorDigest, which reads from the current offset and
 * leaves closing to its caller. Errors come back as an error_code, which fileDigest turns into a
 * log line and kUnknownDigest.
 */
#include "fim/file_digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

std::string unreadable(const std::string& path, const char* what, const std::error_code& error) {
  VEXLO_LOG(log::general(), warning) << "Cannot " << what << " " << escapeControlCharacters(path)
                                     << " for its digest: " << error.message();
  return kUnknownDigest;
}

}  // namespace

std::string descriptorDigest(int descriptor, std::error_code& error) {
  error.clear();
  std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha512(), nullptr) != 1) {
    error = std::make_error_code(std::errc::not_enough_memory);
    return {};
  }
  // One block per thread: a scan reads many files, and a fresh 64 KiB block each is waste.
  thread_local std::vector<unsigned char> block(kBlockSize);
  for (;;) {
    // A 150,000-byte file typically arrives as 65,536, 65,536 and 18,928 bytes, then 0, which ends
    // the loop; a short read merely adds fewer bytes.
    const ssize_t count = ::read(descriptor, block.data(), block.size());
    if (count < 0) {
      // A signal arrived before any data was read, so the offset has not moved and the read can be
      // repeated.
      if (errno == EINTR) {
        continue;
      }
      error = std::error_code(errno, std::generic_category());
      return {};
    }
    if (count == 0) {
      break;
    }
    EVP_DigestUpdate(context.get(), block.data(), static_cast<std::size_t>(count));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &size) != 1) {
    error = std::make_error_code(std::errc::io_error);
    return {};
  }
  // SHA-512 sets size to 64, giving 128 hex digits; the buffer has room for the largest digest EVP
  // supports.
  return bytesToHex(digest, size);
}

std::string fileDigest(const std::string& path) {
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (descriptor < 0) {
    return unreadable(path, "open", std::error_code(errno, std::generic_category()));
  }
  struct stat facts {};
  std::error_code error;
  std::string digest;
  // Examining the descriptor rather than the path ensures that the file checked is the file read.
  if (::fstat(descriptor, &facts) != 0) {
    error = std::error_code(errno, std::generic_category());
  } else if (!S_ISREG(facts.st_mode)) {
    error = std::make_error_code(std::errc::invalid_argument);
  } else {
    digest = descriptorDigest(descriptor, error);
  }
  ::close(descriptor);
  // The error was captured before close, which may overwrite errno.
  return error ? unreadable(path, "read", error) : digest;
}

}  // namespace Vexlo
