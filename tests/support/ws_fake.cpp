/*
 * Serves a session reply and a scripted WebSocket conversation on loopback while recording what
 * the client sends. The constructor binds each port before starting its thread, and each thread
 * handles one connection to its end before accepting the next. On the plain port serve() reads one
 * request and either answers it as HTTP or hands it to run_script(); the TLS port goes from
 * handshake and request straight to the script. Both threads append to the same lists under one
 * mutex, and the accessors return copies, so a test can look while the fake is running.
 */
#include "support/ws_fake.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "support/file_io.hpp"
#include "support/temp_dirs.hpp"
#include "vorbix/platform/process.hpp"

namespace vorbix::testing {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

// A certificate authority and a "localhost" certificate it signed, made
// with the openssl tool in `dir`.
void make_certificates(const std::filesystem::path& dir) {
  namespace process = vorbix::platform::process;
  write_file(dir / "ext.cnf", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
  // The order matters, as the last step signs the request from the second with the authority from
  // the first. File names are relative to dir, where each step runs, and -nodes leaves the keys
  // unencrypted so that no passphrase is asked for.
  const std::vector<std::vector<std::string>> steps = {
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       "ca.key", "-out", "ca.pem", "-days", "1", "-subj", "/CN=fake test ca"},
      {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "srv.key",
       "-out", "srv.csr", "-subj", "/CN=localhost"},
      {"openssl", "x509", "-req", "-in", "srv.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
       "srv.pem", "-days", "1", "-extfile", "ext.cnf"},
  };
  for (const auto& argv : steps) {
    auto r = process::run(argv, {.cwd = dir, .timeout = 30});
    if (!r.ok()) throw std::runtime_error("openssl failed: " + r.err);
  }
}

}  // namespace

// The mutex guards lines, headers and frames. The options and port numbers need no lock because
// they are set before the thread that reads them starts.
struct WsFake::Impl {
  WsFakeOptions options;
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  int port = 0;
  std::atomic<bool> stopping{false};
  std::thread thread;
  mutable std::mutex mutex;
  std::vector<std::string> lines;
  std::vector<std::vector<std::string>> headers;
  std::vector<std::string> frames;
  std::unique_ptr<TempDir> cert_dir;
  std::unique_ptr<ssl::context> tls_context;
  tcp::acceptor tls_acceptor{ioc};
  int tls_port = 0;
  std::thread tls_thread;

  // Both lists grow under one lock, so entry i of lines and entry i of headers belong to the same
  // request.
  void record(const http::request<http::string_body>& req) {
    std::lock_guard lock(mutex);
    lines.push_back(std::string(req.method_string()) + " " + std::string(req.target()));
    std::vector<std::string> h;
    for (const auto& field : req) h.push_back(std::string(field.name_string()) + ": " + std::string(field.value()));
    headers.push_back(std::move(h));
  }

  // Waits for one whole message and returns false once the connection is closed or fails. The lock
  // is taken after the read, so the accessors are not held up while the client is quiet.
  template <class WS>
  bool read_frame(WS& ws) {
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws.read(buffer, ec);
    if (ec) return false;
    std::lock_guard lock(mutex);
    frames.push_back(beast::buffers_to_string(buffer.data()));
    return true;
  }

  void serve_websocket(tcp::socket socket, const http::request<http::string_body>& req) {
    websocket::stream<tcp::socket> ws(std::move(socket));
    run_script(ws, req);
  }

  // A template, so that the same script runs over a plain socket and over TLS. Any failed step
  // ends the conversation, and the steps after it are not run.
  template <class WS>
  void run_script(WS& ws, const http::request<http::string_body>& req) {
    beast::error_code ec;
    ws.read_message_max(64 * 1024 * 1024);
    ws.accept(req, ec);
    if (ec) return;
    for (const WsStep& step : options.script) {
      if (stopping) return;
      switch (step.kind) {
        case WsStep::Kind::send:
          ws.text(true);
          ws.write(net::buffer(step.text), ec);
          break;
        case WsStep::Kind::oversize: {
          // One byte more than 10 MiB (10 x 1,048,576 = 10,485,760), quotes included. The quotes
          // around the spaces make it a valid JSON string, so its size is what sets it apart.
          std::string big(10'485'761, ' ');
          big.front() = '"';
          big.back() = '"';
          ws.write(net::buffer(big), ec);
          break;
        }
        case WsStep::Kind::expect:
          if (!read_frame(ws)) return;
          break;
        case WsStep::Kind::close:
          ws.close(websocket::close_reason(static_cast<std::uint16_t>(step.code)), ec);
          return;
        case WsStep::Kind::silent:
          // Frames are still recorded but none is answered. The stop flag is looked at between
          // frames, so a read in progress ends when the client sends something or leaves.
          while (!stopping && read_frame(ws)) {
          }
          return;
      }
      if (ec) return;
    }
    // After the last step the connection stays open and further frames are recorded until the
    // client goes.
    while (read_frame(ws)) {
    }
  }

  // Handles a single request per connection; the reply turns keep-alive off and the socket is shut
  // down after it. A refused upgrade is recorded like the rest and gets a 403.
  void serve(tcp::socket socket) {
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    beast::error_code ec;
    http::read(socket, buffer, req, ec);
    if (ec) return;
    record(req);
    if (websocket::is_upgrade(req) && !options.refuse_upgrade) {
      serve_websocket(std::move(socket), req);
      return;
    }
    http::response<http::string_body> res;
    res.version(11);
    if (websocket::is_upgrade(req)) {
      res.result(http::status::forbidden);
      res.body() = "no";
    } else {
      res.result(static_cast<http::status>(options.session_status));
      // By address: a fresh root may have no /etc/hosts to name localhost.
      const std::string url = std::string(options.tls ? "wss" : "ws") + "://127.0.0.1:" +
                              std::to_string(options.tls ? tls_port : port) + "/ws";
      res.body() = options.session_body.empty() ? "{\"ws_url\": \"" + url + "\", \"token\": \"tok-1\"}"
                                                : options.session_body;
    }
    res.set(http::field::content_type, "application/json");
    res.keep_alive(false);
    res.prepare_payload();
    http::write(socket, res, ec);
    socket.shutdown(tcp::socket::shutdown_both, ec);
  }

  // A client that rejects the certificate fails the handshake and leaves no record. A request that
  // is no upgrade is recorded, but accept() in run_script then fails and no step runs.
  void serve_tls(tcp::socket socket) {
    beast::ssl_stream<tcp::socket> stream(std::move(socket), *tls_context);
    beast::error_code ec;
    stream.handshake(ssl::stream_base::server, ec);
    if (ec) return;
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    http::read(stream, buffer, req, ec);
    if (ec) return;
    record(req);
    websocket::stream<beast::ssl_stream<tcp::socket>> ws(std::move(stream));
    run_script(ws, req);
  }

  void loop(tcp::acceptor& from, bool tls) {
    while (!stopping) {
      beast::error_code ec;
      tcp::socket socket(ioc);
      from.accept(socket, ec);
      // The acceptor does not block, so the thread wakes every 5 ms to look at the stop flag
      // instead of waiting in accept for a client that may not come.
      if (ec == net::error::would_block || ec == net::error::try_again) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      if (ec) return;
      // The reads and writes that follow are synchronous and expect to wait for the client, so the
      // connection itself is put in blocking mode.
      socket.non_blocking(false, ec);
      if (tls) {
        serve_tls(std::move(socket));
      } else {
        serve(std::move(socket));
      }
    }
  }
};

namespace {

// Port 0 lets the system pick a free port, which is read back from the bound socket. Connections
// queue from listen() on, so a client may connect before the thread reaches accept.
int listen_on_loopback(tcp::acceptor& acceptor) {
  tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen();
  acceptor.non_blocking(true);
  return acceptor.local_endpoint().port();
}

}  // namespace

WsFake::WsFake(WsFakeOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->port = listen_on_loopback(impl_->acceptor);
  if (impl_->options.tls) {
    impl_->cert_dir = std::make_unique<TempDir>("vorbix-ws-fake");
    make_certificates(impl_->cert_dir->path());
    impl_->tls_context = std::make_unique<ssl::context>(ssl::context::tls_server);
    impl_->tls_context->use_certificate_chain_file((impl_->cert_dir->path() / "srv.pem").string());
    impl_->tls_context->use_private_key_file((impl_->cert_dir->path() / "srv.key").string(), ssl::context::pem);
    impl_->tls_port = listen_on_loopback(impl_->tls_acceptor);
    impl_->tls_thread = std::thread([this] { impl_->loop(impl_->tls_acceptor, true); });
  }
  // Started last, since its session reply reads tls_port, which has to be set by then.
  impl_->thread = std::thread([this] { impl_->loop(impl_->acceptor, false); });
}

WsFake::~WsFake() {
  impl_->stopping = true;
  // A connection held open by a silent step ends when the client goes; the
  // client has gone by the time a test ends.
  impl_->thread.join();
  // Without TLS this thread was never started, and joining it would throw.
  if (impl_->tls_thread.joinable()) impl_->tls_thread.join();
}

// Empty without TLS, as no certificates are made then.
std::string WsFake::ca_pem() const { return impl_->cert_dir ? read_file(impl_->cert_dir->path() / "ca.pem") : ""; }

std::string WsFake::http_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
std::string WsFake::ws_url() const { return "ws://127.0.0.1:" + std::to_string(impl_->port) + "/ws"; }

std::vector<std::string> WsFake::request_lines() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->lines;
}
std::vector<std::string> WsFake::headers(std::size_t request) const {
  std::lock_guard lock(impl_->mutex);
  return request < impl_->headers.size() ? impl_->headers[request] : std::vector<std::string>{};
}
std::vector<std::string> WsFake::frames() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->frames;
}

}  // namespace vorbix::testing
