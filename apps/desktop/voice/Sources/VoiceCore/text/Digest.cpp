/*
 * Computes a file's SHA-256 as lower-case hex by streaming it through OpenSSL's EVP interface in 1
 * MiB reads. Small RAII holders close the descriptor and free the context on every return path.
 * Each failure records its cause in why.
 */
#include "VoiceCore/text/Digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace voicecore {
namespace {

constexpr std::size_t kBlockBytes = 1 << 20;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);  // an error on closing changes nothing for a read-only file
  }
};

struct DigestContext {
  // May be null if allocation fails; sha256OfFile checks for this before use.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~DigestContext() { EVP_MD_CTX_free(ctx); }
};

std::string hex(const unsigned char* bytes, unsigned int count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(count * 2);
  for (unsigned int i = 0; i < count; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return out;
}

}  // namespace

std::optional<std::string> sha256OfFile(const std::string& path, std::string& why) {
  const auto failed = [&why](std::string cause) -> std::optional<std::string> {
    why = std::move(cause);
    return std::nullopt;
  };
  // Non-blocking open: opening a FIFO for reading would otherwise wait for a writer.
  Fd file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  if (file.fd < 0) return failed(std::strerror(errno));
  struct stat info {};
  // Checks the descriptor that is already open, so the file whose type is tested is the same file
  // that will be read.
  if (::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode)) return failed("not a regular file");

  DigestContext digest;
  if (!digest.ctx || EVP_DigestInit_ex(digest.ctx, EVP_sha256(), nullptr) != 1) return failed("SHA-256 is unavailable");
  std::vector<unsigned char> block(kBlockBytes);
  for (;;) {
    // Interrupted reads are retried. A read of zero bytes marks end of file, so an empty file
    // still yields the digest of no input.
    const ssize_t got = ::read(file.fd, block.data(), block.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return failed(std::strerror(errno));
    }
    if (got == 0) break;
    if (EVP_DigestUpdate(digest.ctx, block.data(), static_cast<std::size_t>(got)) != 1)
      return failed("SHA-256 is unavailable");
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(digest.ctx, out, &length) != 1) return failed("SHA-256 is unavailable");
  // SHA-256 gives 32 bytes, which become 64 hex characters.
  return hex(out, length);
}

}  // namespace voicecore
