// The loopback fake on cpp-httplib. Every method reaches one dispatcher that
// records the request, finds the scripted answer and plays it (delay, drop,
// status, headers, body). Paths are matched as sent (percent-encoding kept).
#include "support/fake_service.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <httplib.h>

#include "vorbix/platform/http.hpp"

#include <condition_variable>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace vorbix::testing {

namespace {

bool iequals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

bool is_pseudo_header(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

int port_of(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return -1;
}

// httplib hands handlers no socket, so the server side of the connection is
// found among this process's descriptors by its two ports and shut down:
// the client then sees the connection close with no answer at all.
void shutdown_connection(int local_port, int remote_port) {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return;
  while (dirent* entry = readdir(dir)) {
    int fd = std::atoi(entry->d_name);
    if (fd <= 2) continue;
    sockaddr_storage local{}, peer{};
    socklen_t local_len = sizeof local, peer_len = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) continue;
    if (port_of(local) != local_port) continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) continue;
    if (port_of(peer) != remote_port) continue;
    ::shutdown(fd, SHUT_RDWR);
  }
  closedir(dir);
}

}  // namespace

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

struct FakeService::Impl {
  struct Route {
    std::vector<Scripted> answers;
    size_t next = 0;
    std::function<Scripted(const RecordedRequest&)> handler;
  };

  explicit Impl(std::unique_ptr<httplib::Server> made, bool tls) : owned(std::move(made)), server(*owned), tls(tls) {}
  std::unique_ptr<httplib::Server> owned;
  httplib::Server& server;
  bool tls;
  std::thread thread;
  int port = 0;

  mutable std::mutex mutex;
  std::condition_variable stop_signal;
  bool stopping = false;
  std::map<std::pair<std::string, std::string>, Route> routes;
  std::vector<RecordedRequest> recorded;
  double global_delay = 0;

  RecordedRequest record(const httplib::Request& req) const {
    RecordedRequest rec;
    rec.method = req.method;
    const std::string& target = req.target;
    auto question = target.find('?');
    rec.path = target.substr(0, question);
    if (question != std::string::npos) rec.query = target.substr(question + 1);
    for (const auto& [name, value] : req.headers) {
      if (!is_pseudo_header(name)) rec.headers.emplace_back(name, value);
    }
    rec.body = req.body;
    rec.tls_resumed = req.ssl != nullptr && SSL_session_reused(req.ssl) == 1;
    return rec;
  }

  Scripted answer_for(const RecordedRequest& rec, const std::string& decoded_path) {
    std::function<Scripted(const RecordedRequest&)> handler;
    {
      std::lock_guard lock(mutex);
      auto it = routes.find({rec.method, rec.path});
      if (it == routes.end()) it = routes.find({rec.method, decoded_path});
      if (it == routes.end()) return Scripted{404, R"({"error":"not found"})"};
      Route& route = it->second;
      if (!route.handler) {
        const Scripted& answer = route.answers[std::min(route.next, route.answers.size() - 1)];
        if (route.next < route.answers.size()) ++route.next;
        return answer;
      }
      handler = route.handler;
    }
    return handler(rec);
  }

  // Waits, waking early when the fake is being stopped.
  void wait(double seconds) {
    if (seconds <= 0) return;
    std::unique_lock lock(mutex);
    stop_signal.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return stopping; });
  }

  void dispatch(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec = record(req);
    Scripted answer = answer_for(rec, req.path);
    double delay;
    {
      std::lock_guard lock(mutex);
      recorded.push_back(rec);
      delay = global_delay + answer.delay;
    }
    wait(delay);
    if (answer.drop) {
      shutdown_connection(req.local_port, req.remote_port);
      // Should the shutdown miss, a body that fails to stream still breaks
      // the exchange for the client.
      res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink&) { return false; });
      return;
    }
    res.status = answer.status;
    for (const auto& [name, value] : answer.headers) res.set_header(name, value);
    bool bodiless = answer.status == 204 || answer.status == 304 || (answer.status >= 100 && answer.status < 200);
    if (!bodiless) res.set_content(answer.body, answer.content_type);
  }
};

FakeService::FakeService() : impl_(std::make_unique<Impl>(std::make_unique<httplib::Server>(), false)) { start(); }

FakeService::FakeService(const Tls& tls)
    : impl_(std::make_unique<Impl>(
          std::make_unique<httplib::SSLServer>(tls.cert_file.c_str(), tls.key_file.c_str()), true)) {
  if (!impl_->server.is_valid()) throw std::runtime_error("fake service: cannot load " + tls.cert_file);
  start();
}

void FakeService::start() {
  auto& server = impl_->server;
  server.set_keep_alive_max_count(1);
  // An answer's head and body leave at once, as a service's do: with Nagle's
  // rule on, the body of an answer on a kept connection waits for the
  // client's delayed acknowledgement of the head.
  server.set_tcp_nodelay(true);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { impl_->dispatch(req, res); };
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.Put(".*", handler);
  server.Patch(".*", handler);
  server.Delete(".*", handler);
  server.Options(".*", handler);
  impl_->port = server.bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) throw std::runtime_error("fake service: cannot bind 127.0.0.1");
  impl_->thread = std::thread([&server] { server.listen_after_bind(); });
  // Connections queue in the bound socket's backlog until the loop runs,
  // so nothing is lost; waiting keeps the first request from timing out.
  for (int i = 0; i < 2000 && !server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeService::~FakeService() {
  // This process's kept-alive connections hang up, so that no server thread
  // waits out its keep-alive time for them.
  vorbix::platform::http::close_idle_connections();
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->stop_signal.notify_all();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void FakeService::keep_connections_alive() { impl_->server.set_keep_alive_max_count(100); }

int FakeService::port() const { return impl_->port; }

std::string FakeService::url() const {
  return (impl_->tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(impl_->port);
}

void FakeService::on(const std::string& method, const std::string& path, Scripted answer) {
  on_sequence(method, path, {std::move(answer)});
}

void FakeService::on_sequence(const std::string& method, const std::string& path, std::vector<Scripted> answers) {
  if (answers.empty()) throw std::invalid_argument("fake service: a route needs at least one answer");
  std::lock_guard lock(impl_->mutex);
  impl_->routes[{method, path}] = Impl::Route{std::move(answers), 0, nullptr};
}

void FakeService::on_handler(const std::string& method, const std::string& path,
                             std::function<Scripted(const RecordedRequest&)> handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[{method, path}] = Impl::Route{{}, 0, std::move(handler)};
}

void FakeService::on_conditional(const std::string& path, const std::string& body, const std::string& etag) {
  on_handler("GET", path, [body, etag](const RecordedRequest& req) {
    if (req.header("If-None-Match") == etag) return Scripted{304, ""};
    return Scripted{200, body, {{"ETag", etag}}};
  });
}

void FakeService::set_global_delay(double seconds) {
  std::lock_guard lock(impl_->mutex);
  impl_->global_delay = seconds;
}

std::vector<RecordedRequest> FakeService::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}

std::vector<RecordedRequest> FakeService::requests_to(const std::string& method, const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<RecordedRequest> out;
  for (const auto& req : impl_->recorded) {
    if (req.method == method && req.path == path) out.push_back(req);
  }
  return out;
}

void FakeService::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->recorded.clear();
}

}  // namespace vorbix::testing
