#pragma once
// A loopback HTTP server whose every answer is a body no client should hold
// whole: a gigabyte with its length announced, an endless chunked stream, or
// a drip of one byte every 0.2 s. Bodies are streamed, never held here. And
// an https server no client should trust.
#include <memory>
#include <string>

namespace vorbix::testing {

enum class HostileBody { gigabyte, endless, drip };

class HostileServer {
 public:
  explicit HostileServer(HostileBody body);
  ~HostileServer();  // stops the streams at once
  HostileServer(const HostileServer&) = delete;
  HostileServer& operator=(const HostileServer&) = delete;

  std::string url() const;  // "http://127.0.0.1:PORT"
  // Body bytes sent so far, over all requests.
  long long bytes_sent() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

const char* name_of(HostileBody body);

// A loopback https server whose certificate (self-signed, for 127.0.0.1) no
// trust store knows; it would answer every request with 200 "{}".
class UntrustedTlsServer {
 public:
  UntrustedTlsServer();
  ~UntrustedTlsServer();
  UntrustedTlsServer(const UntrustedTlsServer&) = delete;
  UntrustedTlsServer& operator=(const UntrustedTlsServer&) = delete;

  std::string url() const;  // "https://127.0.0.1:PORT"

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorbix::testing
