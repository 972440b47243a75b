#pragma once
// SHA-256 (OpenSSL) over strings or streamed chunks, SHA-1 for git's object
// names, and random UUIDs.
#include <memory>
#include <string>
#include <string_view>

namespace vorbix::platform::crypto {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  void update(std::string_view bytes);
  std::string hex_digest();  // lowercase; finalises

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string sha256_hex(std::string_view bytes);
// The 20-byte digest as 40 lowercase hex digits.
std::string sha1_hex(std::string_view bytes);
// 20 or 32 raw bytes as lowercase hex.
std::string bytes_hex(std::string_view bytes);
std::string uuid4();  // "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx"
std::string random_hex(std::size_t nbytes);

}  // namespace vorbix::platform::crypto
