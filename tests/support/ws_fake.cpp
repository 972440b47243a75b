#include "support/ws_fake.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace vorbix::testing {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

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

  void record(const http::request<http::string_body>& req) {
    std::lock_guard lock(mutex);
    lines.push_back(std::string(req.method_string()) + " " + std::string(req.target()));
    std::vector<std::string> h;
    for (const auto& field : req) h.push_back(std::string(field.name_string()) + ": " + std::string(field.value()));
    headers.push_back(std::move(h));
  }

  bool read_frame(websocket::stream<tcp::socket>& ws) {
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
          while (!stopping && read_frame(ws)) {
          }
          return;
      }
      if (ec) return;
    }
    while (read_frame(ws)) {
    }
  }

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
      res.body() = options.session_body.empty()
                       ? "{\"ws_url\": \"ws://127.0.0.1:" + std::to_string(port) + "/ws\", \"token\": \"tok-1\"}"
                       : options.session_body;
    }
    res.set(http::field::content_type, "application/json");
    res.keep_alive(false);
    res.prepare_payload();
    http::write(socket, res, ec);
    socket.shutdown(tcp::socket::shutdown_both, ec);
  }

  void loop() {
    while (!stopping) {
      beast::error_code ec;
      tcp::socket socket(ioc);
      acceptor.accept(socket, ec);
      if (ec == net::error::would_block || ec == net::error::try_again) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      if (ec) return;
      socket.non_blocking(false, ec);
      serve(std::move(socket));
    }
  }
};

WsFake::WsFake(WsFakeOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->acceptor.non_blocking(true);
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->thread = std::thread([this] { impl_->loop(); });
}

WsFake::~WsFake() {
  impl_->stopping = true;
  // A connection held open by a silent step ends when the client goes; the
  // client has gone by the time a test ends.
  impl_->thread.join();
}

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
