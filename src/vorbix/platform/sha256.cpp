#include "vorbix/platform/sha256.hpp"

// OpenSSL's digest-only interface: the provider-based one (EVP) and its
// random generator first initialise the library, reading its configuration
// and registering every algorithm, which costs a hook run about 1.5 ms more
// than the rest of its work. The digest is the same.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>
#include <sys/random.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

#include "vorbix/platform/errors.hpp"

namespace vorbix::platform::crypto {
namespace {

constexpr char kHex[] = "0123456789abcdef";

std::string to_hex(const unsigned char* bytes, std::size_t n) {
  std::string out(n * 2, '0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 0xF];
  }
  return out;
}

// From the kernel's generator, as the system's own random source.
std::vector<unsigned char> random_bytes(std::size_t n) {
  std::vector<unsigned char> bytes(n);
  for (std::size_t got = 0; got < n;) {
    const ssize_t r = ::getrandom(bytes.data() + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) throw Error("cannot gather random bytes from the system");
    got += static_cast<std::size_t>(r);
  }
  return bytes;
}

}  // namespace

struct Sha256::Impl {
  SHA256_CTX ctx;
  bool finished = false;
  std::string digest;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  if (SHA256_Init(&impl_->ctx) != 1) throw Error("cannot start a SHA-256 digest");
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  if (impl_->finished) throw Error("SHA-256 digest already finalised");
  if (!bytes.empty() && SHA256_Update(&impl_->ctx, bytes.data(), bytes.size()) != 1) {
    throw Error("SHA-256 digest update failed");
  }
}

std::string Sha256::hex_digest() {
  if (!impl_->finished) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    if (SHA256_Final(md, &impl_->ctx) != 1) throw Error("SHA-256 digest failed");
    impl_->digest = to_hex(md, sizeof md);
    impl_->finished = true;
  }
  return impl_->digest;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 digest;
  digest.update(bytes);
  return digest.hex_digest();
}

std::string sha1_hex(std::string_view bytes) {
  // The one-shot SHA1() goes through the provider interface; see above.
  SHA_CTX ctx;
  unsigned char md[SHA_DIGEST_LENGTH];
  if (SHA1_Init(&ctx) != 1 || (!bytes.empty() && SHA1_Update(&ctx, bytes.data(), bytes.size()) != 1) ||
      SHA1_Final(md, &ctx) != 1)
    throw Error("SHA-1 digest failed");
  return to_hex(md, sizeof md);
}

std::string bytes_hex(std::string_view bytes) {
  return to_hex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string uuid4() {
  auto b = random_bytes(16);
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  const std::string hex = to_hex(b.data(), b.size());
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' + hex.substr(16, 4) + '-' +
         hex.substr(20);
}

std::string random_hex(std::size_t nbytes) {
  const auto b = random_bytes(nbytes);
  return to_hex(b.data(), b.size());
}

}  // namespace vorbix::platform::crypto
