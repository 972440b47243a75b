#pragma once
// A loopback fake of the bootstrap endpoints: the session POST and the
// WebSocket upgrade on one port of 127.0.0.1, running a script of frames and
// recording every request and frame it saw.
#include <memory>
#include <string>
#include <vector>

namespace vorbix::testing {

struct WsStep {
  enum class Kind { send, expect, close, silent, oversize };
  Kind kind = Kind::send;
  std::string text;  // send: the frame
  int code = 1000;   // close: the close code
  static WsStep send(std::string frame) { return {Kind::send, std::move(frame)}; }
  static WsStep expect() { return {Kind::expect}; }
  static WsStep close(int code) { return {Kind::close, "", code}; }
  static WsStep silent() { return {Kind::silent}; }
  static WsStep oversize() { return {Kind::oversize}; }
};

struct WsFakeOptions {
  int session_status = 200;
  std::string session_body;  // empty: {"ws_url": <ws_url()>, "token": "tok-1"}
  bool refuse_upgrade = false;
  std::vector<WsStep> script;
  // The upgrade on a second port over TLS, with a certificate for
  // "localhost" from a certificate authority made for this fake.
  bool tls = false;
};

class WsFake {
 public:
  explicit WsFake(WsFakeOptions options);
  ~WsFake();
  WsFake(const WsFake&) = delete;
  WsFake& operator=(const WsFake&) = delete;

  std::string http_url() const;
  std::string ws_url() const;
  // The fake's certificate authority as PEM (tls only).
  std::string ca_pem() const;

  // Recorded so far: "POST /path" and "GET /ws" lines, each request's
  // headers as "name: value" lines, and the frames received in order.
  std::vector<std::string> request_lines() const;
  std::vector<std::string> headers(std::size_t request) const;
  std::vector<std::string> frames() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorbix::testing
