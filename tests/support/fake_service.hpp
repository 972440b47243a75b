#pragma once
// A loopback HTTP stand-in for the hosted service: scripted answers per
// method and path, conditional GETs, recorded requests.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vorbix::testing {

struct RecordedRequest {
  std::string method;
  std::string path;   // without the query
  std::string query;  // raw query string, without "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Over https: whether the connection resumed an earlier TLS session.
  bool tls_resumed = false;
  std::optional<std::string> header(const std::string& name) const;  // case-insensitive
};

struct Scripted {
  int status = 200;
  std::string body = "{}";
  std::vector<std::pair<std::string, std::string>> headers{};  // e.g. {"ETag", "\"v1\""}
  double delay = 0;           // seconds before answering
  bool drop = false;          // close the connection without an answer
  std::string content_type = "application/json";
};

// Starts on 127.0.0.1 on a free port in the constructor; stops in the
// destructor. Unscripted routes answer 404 {"error":"not found"}.
class FakeService {
 public:
  FakeService();
  // Serves https with the certificate and key in these PEM files.
  struct Tls {
    std::string cert_file, key_file;
  };
  explicit FakeService(const Tls& tls);
  ~FakeService();
  // Connections stay open between requests, as the hosted service keeps
  // them (each is closed after one answer otherwise, so that a scripted
  // failure meets the request it was written for).
  void keep_connections_alive();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  int port() const;
  std::string url() const;  // "http://127.0.0.1:PORT" ("https://" with Tls)

  // Answers `method path` (path without query) with `answer`. Each call to
  // the route pops the next queued answer; the last one repeats.
  void on(const std::string& method, const std::string& path, Scripted answer);
  void on_sequence(const std::string& method, const std::string& path, std::vector<Scripted> answers);
  // A handler computing the answer from the request.
  void on_handler(const std::string& method, const std::string& path,
                  std::function<Scripted(const RecordedRequest&)> handler);
  // A GET route that answers 304 when If-None-Match equals `etag`, else 200
  // with the body and the ETag header.
  void on_conditional(const std::string& path, const std::string& body, const std::string& etag);
  // Every route answers after `seconds`.
  void set_global_delay(double seconds);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(const std::string& method, const std::string& path) const;
  void clear_requests();

 private:
  void start();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorbix::testing
