/*
 * Runs a bootstrap session against the analysis service: it asks for a session over HTTP, connects
 * to the WebSocket address in the answer, sends the directory tree and then serves the agent's
 * tool calls until the service reports an end. Everything runs on one thread; each network step is
 * an asynchronous operation that Waiter drives to its end, so that deadlines and Ctrl-C are
 * noticed. The session code is a template shared by the plain and the TLS stream. Failures travel
 * as WsError up to run_bootstrap, which prints them and returns a result that is not ok.
 */
#include "vorbix/bootstrap/ws_client.hpp"

// The only unit that includes the WebSocket and TLS headers: they are heavy.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <stdexcept>

#include "vorbix/bootstrap/tool_executor.hpp"
#include "vorbix/bootstrap/tree_generator.hpp"
#include "vorbix/display/output.hpp"
#include "vorbix/paths.hpp"
#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/http.hpp"
#include "vorbix/platform/log.hpp"
#include "vorbix/platform/text.hpp"

namespace vorbix::bootstrap::ws_client {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
namespace out = display::output;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// In bytes, 10 MiB; a larger incoming message makes the read fail, which ends the session.
constexpr std::size_t kMaxIncoming = 10'485'760;
constexpr double kOpenTimeout = 30;
constexpr double kCloseTimeout = 10;

struct WsError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// Not derived from std::exception, so the handler in run_bootstrap would not catch it: code that
// waits under a deadline has to catch it itself.
struct DeadlinePassed {};

void print(std::string_view markup) { out::console().print(markup); }

// Strings come out without quotes, other values as compact JSON.
std::string text_of(const Json& value) {
  return value.is_string() ? value.get<std::string>() : platform::json::dumps(value, platform::json::DumpOptions::compact());
}

// Null, false, 0 and empty strings, arrays and objects are false. The string "false" is true,
// because only emptiness counts.
bool truthy(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
  return true;
}

// A text field of an incoming message; another kind fails the session.
std::string text_field(const Json& msg, const char* key, const char* fallback) {
  // A missing key and an explicit null both give the fallback, but an empty string is returned as
  // it is.
  if (!msg.contains(key) || msg.at(key).is_null()) return fallback;
  if (!msg.at(key).is_string()) throw WsError(std::string("field '") + key + "' is not text");
  return msg.at(key).get<std::string>();
}

// Runs one asynchronous operation to its end, waking every 100 ms to notice
// Ctrl-C and the deadline; either closes the socket before it leaves.
class Waiter {
 public:
  Waiter(net::io_context& ioc, std::function<void()> abort) : ioc_(ioc), abort_(std::move(abort)) {}
  // Sets one point in time that holds for the waits that follow until it is set again, not a fresh
  // allowance for each.
  void set_deadline(double seconds) {
    deadline_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  }

  // start must begin one operation and pass its outcome to the callback it is given. That callback
  // writes to the local variables done and result, so this frame has to outlive the operation;
  // this is why stop() runs the pending handler before an exception leaves.
  beast::error_code wait(const std::function<void(std::function<void(beast::error_code)>)>& start) {
    bool done = false;
    beast::error_code result;
    start([&](beast::error_code ec) {
      result = ec;
      done = true;
    });
    while (!done) {
      // Returns early once the handler has run and no work is left, so the 100 ms delay only how
      // soon an interrupt or deadline is seen.
      ioc_.run_for(std::chrono::milliseconds(100));
      if (done) break;
      if (platform::errors::interrupt_requested()) {
        stop(done);
        throw Interrupted{};
      }
      if (Clock::now() >= deadline_) {
        stop(done);
        throw DeadlinePassed{};
      }
    }
    // An io_context that has run out of work stays stopped, and the next run_for would return at
    // once without this.
    ioc_.restart();
    return result;
  }

  void abort() { abort_(); }

 private:
  // Closing the socket makes the pending operation finish with an error; up to 50 turns of 20 ms,
  // about one second, are given for its handler to run.
  void stop(bool& done) {
    abort_();
    ioc_.restart();
    for (int i = 0; i < 50 && !done; ++i) ioc_.run_for(std::chrono::milliseconds(20));
    ioc_.restart();
  }
  net::io_context& ioc_;
  std::function<void()> abort_;
  // Without a call to set_deadline a wait has no time limit.
  Clock::time_point deadline_ = Clock::time_point::max();
};

// host is the bare name, used for resolving and for the certificate check; host_header adds
// brackets and an explicit port as the HTTP header needs them.
struct Target {
  std::string scheme, host, port, host_header, path;
};

// Where the session may connect: wss:// (and nothing else) beside an https
// service; plain ws:// only to this machine.
Target checked_target(const std::string& ws_url, const std::string& api_url) {
  auto parts = platform::http::split_url(ws_url);
  if (!parts || (parts->scheme != "ws" && parts->scheme != "wss"))
    throw WsError("refusing WebSocket URL " + platform::http::shown_url(ws_url) + ": not a ws:// or wss:// URL");
  auto api = platform::http::split_url(api_url);
  bool api_tls = api && api->scheme == "https";
  if (parts->scheme == "ws" && (api_tls || !platform::http::is_loopback_host(parts->host)))
    throw WsError("refusing unencrypted WebSocket URL " + platform::http::shown_url(ws_url));
  Target t;
  t.scheme = parts->scheme;
  t.host = parts->host;
  // A colon in the host means an IPv6 address: "::1" with port 8080 gives the header "[::1]:8080".
  // Without an explicit port, the scheme's default is used to connect and the header leaves it
  // out.
  std::string host = t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host;
  t.port = parts->port ? std::to_string(*parts->port) : (t.scheme == "wss" ? "443" : "80");
  t.host_header = parts->port ? host + ":" + t.port : host;
  t.path = parts->path.empty() ? "/" : parts->path;
  if (!parts->query.empty()) t.path += "?" + parts->query;
  return t;
}

std::string dumps_message(const Json& msg) { return platform::json::dumps(msg); }

// Holds references only, so the request, the executor and the result must outlive it. The result
// is written during the run, apart from the bool that run() returns.
class Session {
 public:
  Session(const BootstrapRequest& request, const tool_executor::BootstrapToolExecutor& executor, BootstrapResult& result)
      : request_(request), executor_(executor), result_(result) {}

  template <class WS>
  bool run(WS& ws, Waiter& waiter, const Target& target, const Json& init) {
    // The size limit and the decorator are set before the handshake, since the decorator changes
    // the upgrade request itself.
    ws.read_message_max(kMaxIncoming);
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(beast::http::field::user_agent, "vorbix"); }));
    // One allowance covers the WebSocket handshake and the sending of the init message together.
    waiter.set_deadline(kOpenTimeout);
    try {
      check(waiter.wait([&](auto done) { ws.async_handshake(target.host_header, target.path, [done](beast::error_code ec) { done(ec); }); }),
            "handshake failed");
      send(ws, waiter, init);
    } catch (const DeadlinePassed&) {
      throw WsError("timed out opening the connection");
    }
    print("[green]Connected. Bootstrap agent is analyzing your codebase...[/green]");
    // Bounds the whole session and is not renewed by messages. It is looked at only inside a wait,
    // so a tool that is running is not cut short by it.
    waiter.set_deadline(request_.session_timeout);
    bool ok = false;
    try {
      ok = message_loop(ws, waiter);
    } catch (const DeadlinePassed&) {
      close(ws, waiter);
      print("[red]Bootstrap timed out after 10 minutes.[/red]");
      return false;
    }
    close(ws, waiter);
    return ok;
  }

 private:
  static void check(beast::error_code ec, const char* what) {
    if (ec) throw WsError(std::string(what) + ": " + ec.message());
  }

  template <class WS>
  void send(WS& ws, Waiter& waiter, const Json& msg) {
    // The buffer handed to async_write does not own its bytes; text stays alive because the wait
    // ends before this function returns.
    std::string text = dumps_message(msg);
    ws.text(true);
    check(waiter.wait([&](auto done) {
      ws.async_write(net::buffer(text), [done](beast::error_code ec, std::size_t) { done(ec); });
    }), "send failed");
  }

  template <class WS>
  void close(WS& ws, Waiter& waiter) {
    if (!ws.is_open()) return;
    waiter.set_deadline(kCloseTimeout);
    try {
      // The outcome is ignored, as the session's result is already settled by now; the abort below
      // drops the connection whether or not the peer answered.
      waiter.wait([&](auto done) { ws.async_close(websocket::close_code::normal, [done](beast::error_code ec) { done(ec); }); });
    } catch (const DeadlinePassed&) {
    }
    waiter.abort();
  }

  template <class WS>
  bool message_loop(WS& ws, Waiter& waiter) {
    for (;;) {
      beast::flat_buffer buffer;
      beast::error_code ec = waiter.wait([&](auto done) {
        ws.async_read(buffer, [done](beast::error_code e, std::size_t) { done(e); });
      });
      // The peer closed before sending "complete", so this is not a success: an ordinary close
      // code returns false, any other throws with the code and the reason, if there is one.
      if (ec == websocket::error::closed) {
        auto code = ws.reason().code;
        if (code == websocket::close_code::none || code == websocket::close_code::normal ||
            code == websocket::close_code::going_away)
          return false;
        std::string reason(ws.reason().reason.data(), ws.reason().reason.size());
        throw WsError("connection closed with code " + std::to_string(code) + (reason.empty() ? "" : " (" + reason + ")"));
      }
      check(ec, "receive failed");
      Json msg;
      try {
        msg = Json::parse(beast::buffers_to_string(buffer.data()));
      } catch (const std::exception&) {
        throw WsError("message is not JSON");
      }
      if (!msg.is_object()) throw WsError("message is not a JSON object");
      std::string type = text_field(msg, "type", "");
      if (type == "tool_call") {
        serve_call(ws, waiter, msg);
      } else if (type == "progress") {
        std::string phase = text_field(msg, "phase", "");
        std::string detail = text_field(msg, "message", "");
        // The text may come under either key; "detail" is read only when "message" is absent, null
        // or empty.
        if (detail.empty()) detail = text_field(msg, "detail", "");
        print("  [cyan]" + out::escape(phase) + "[/cyan] " + out::escape(detail));
      } else if (type == "complete") {
        report_complete(msg);
        // Success means the analysis finished; a failure to store its files is reported through
        // persisted and still returns true.
        return true;
      } else if (type == "timeout") {
        print("\n[red]" + out::escape(text_field(msg, "message", "Session timed out")) + "[/red]");
        return false;
      } else if (type == "error") {
        print("\n[red]Bootstrap error: " + out::escape(text_field(msg, "message", "Unknown error")) + "[/red]");
        return false;
      } else {
        // An unknown type does not end the session, and the loop goes on to the next message.
        platform::log::get("vorbix_divedovor.bootstrap.ws_client").debug("Unknown message type: {}", type);
      }
    }
  }

  // Calls are served one at a time: the next message is read only after this result is sent. A
  // badly shaped message throws and ends the session, while an unknown tool or a refused path goes
  // back to the agent as a result.
  template <class WS>
  void serve_call(WS& ws, Waiter& waiter, const Json& msg) {
    std::string name = text_field(msg, "name", "");
    Json args = msg.contains("args") && !msg.at("args").is_null() ? msg.at("args") : Json::object();
    if (!args.is_object()) throw WsError("field 'args' is not a map");
    // Echoed back unchanged, whatever its JSON type, so that the service can match the answer to
    // its call.
    Json id = msg.contains("id") ? msg.at("id") : Json("");
    print("  [dim]" + out::escape(name) + "(" + out::escape(detail::_summarize_args(args)) + ")[/dim]");
    Json result = executor_.execute_tool(name, args);
    send(ws, waiter, Json{{"type", "tool_result"}, {"id", id}, {"result", result}});
  }

  void report_complete(const Json& msg) {
    print("\n[green bold]Bootstrap complete![/green bold]");
    auto flag = [&](const char* key) { return msg.contains(key) && truthy(msg.at(key)); };
    if (flag("state_written")) print("  .vorbixstate written");
    if (flag("map_written")) print("  .vorbixmap written");
    if (flag("rules_written")) print("  .vorbixrules written");
    // An absent key counts as persisted; only an explicit false value brings the warning.
    result_.persisted = !msg.contains("persisted") || truthy(msg.at("persisted"));
    if (!result_.persisted) {
      std::string failures;
      if (msg.contains("persist_failures") && msg.at("persist_failures").is_array()) {
        for (const Json& f : msg.at("persist_failures")) {
          if (!failures.empty()) failures += ", ";
          failures += text_of(f);
        }
      }
      print("\n[yellow]Warning: could not sync " + out::escape(failures) +
            " to vorbix servers. Run [bold]vorbix state bootstrap --refresh[/bold] to store them again.[/yellow]");
    }
  }

  const BootstrapRequest& request_;
  const tool_executor::BootstrapToolExecutor& executor_;
  BootstrapResult& result_;
};

// Resolves and connects the lowest layer of `ws`.
template <class WS>
void open_tcp(WS& ws, Waiter& waiter, net::io_context& ioc, const Target& target) {
  tcp::resolver resolver(ioc);
  tcp::resolver::results_type endpoints;
  // Resolving and connecting share this one allowance.
  waiter.set_deadline(kOpenTimeout);
  try {
    beast::error_code ec = waiter.wait([&](auto done) {
      // The handler fills endpoints in the enclosing function, which the connect step below then
      // tries in turn.
      resolver.async_resolve(target.host, target.port, [&endpoints, done](beast::error_code e, tcp::resolver::results_type r) {
        endpoints = std::move(r);
        done(e);
      });
    });
    if (ec) throw WsError("cannot resolve " + target.host + ": " + ec.message());
    ec = waiter.wait([&](auto done) {
      beast::get_lowest_layer(ws).async_connect(endpoints, [done](beast::error_code e, const tcp::endpoint&) { done(e); });
    });
    if (ec) throw WsError("cannot connect to " + target.host_header + ": " + ec.message());
  } catch (const DeadlinePassed&) {
    throw WsError("timed out connecting to " + target.host_header);
  }
}

bool connect_and_run(const BootstrapRequest& request, const Target& target, const Json& init,
                     const tool_executor::BootstrapToolExecutor& executor, BootstrapResult& result) {
  // Declaration order matters: the stream uses ioc and the waiter's abort uses the stream, so they
  // are destroyed in the reverse order.
  net::io_context ioc;
  Session session(request, executor, result);
  if (target.scheme == "ws") {
    websocket::stream<beast::tcp_stream> ws(ioc);
    Waiter waiter(ioc, [&] { beast::get_lowest_layer(ws).close(); });
    try {
      open_tcp(ws, waiter, ioc, target);
      return session.run(ws, waiter, target, init);
    } catch (const WsError&) {
      // A failed check leaves the socket open, so it is closed before the error travels on.
      waiter.abort();
      throw;
    }
  }
  ssl::context ctx(ssl::context::tls_client);
  // A given PEM replaces the system's certificate store and does not add to it.
  if (!request.trusted_ca_pem.empty()) {
    ctx.add_certificate_authority(net::buffer(request.trusted_ca_pem));
  } else {
    ctx.set_default_verify_paths();
  }
  ctx.set_verify_mode(ssl::verify_peer);
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(ioc, ctx);
  Waiter waiter(ioc, [&] { beast::get_lowest_layer(ws).close(); });
  try {
    open_tcp(ws, waiter, ioc, target);
    // Must be in place before the handshake: verify_peer alone accepts a valid chain for any host,
    // and this ties the certificate to the one asked for.
    ws.next_layer().set_verify_callback(ssl::host_name_verification(target.host));
    if (!SSL_set_tlsext_host_name(ws.next_layer().native_handle(), target.host.c_str()))
      throw WsError("cannot set the TLS server name");
    waiter.set_deadline(kOpenTimeout);
    beast::error_code ec;
    try {
      ec = waiter.wait([&](auto done) {
        ws.next_layer().async_handshake(ssl::stream_base::client, [done](beast::error_code e) { done(e); });
      });
    } catch (const DeadlinePassed&) {
      throw WsError("timed out in the TLS handshake");
    }
    if (ec) throw WsError("TLS handshake failed: " + ec.message());
    return session.run(ws, waiter, target, init);
  } catch (const WsError&) {
    waiter.abort();
    throw;
  }
}

// The session-creation answer, or nullopt after printing why there is none.
std::optional<Json> create_session(const BootstrapRequest& request) {
  platform::http::Request req;
  req.method = "POST";
  req.url = request.api_url + "/api/agent/projects/" + std::to_string(request.project_id) + "/bootstrap/session";
  req.headers = {{"x-api-key", request.api_key}};
  req.timeout = 30;
  platform::http::Response resp = platform::http::perform(req);
  // A transport failure is tested first, because there is then no HTTP status to judge.
  if (resp.failure != platform::http::Failure::none) {
    print("[red]Failed to create session: " + out::escape(resp.failure_detail) + "[/red]");
    return std::nullopt;
  }
  if (resp.status < 200 || resp.status > 299) {
    print("[red]Failed to create session: " + std::to_string(resp.status) + " " + out::escape(resp.body) + "[/red]");
    return std::nullopt;
  }
  try {
    // Any JSON value passes here; the caller checks that it is an object.
    return Json::parse(resp.body);
  } catch (const std::exception&) {
    print("[red]Failed to create session: the response is not JSON[/red]");
    return std::nullopt;
  }
}

// Without a readable state file the bootstrap goes on from scratch, so nothing here stops the run.
std::optional<std::string> existing_state(const std::filesystem::path& repo_root) {
  std::filesystem::path file = paths::state_yaml(repo_root);
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return std::nullopt;
  try {
    std::string text = platform::fs::read_bytes(file);
    // The text goes into a JSON message, which must be UTF-8; the throw lands in the handler
    // below.
    if (!platform::text::is_valid_utf8(text)) throw std::runtime_error("not UTF-8");
    print("[dim]Loaded existing state for refresh...[/dim]");
    return text;
  } catch (const std::exception&) {
    print("[yellow]Could not read existing state, bootstrapping from scratch[/yellow]");
    return std::nullopt;
  }
}

}  // namespace

namespace {

// UTF-8 bytes after the first of a character have the form 10xxxxxx. In "é", bytes C3 A9, only A9
// is one. The cast keeps a signed char from being sign-extended.
bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::size_t code_point_count(const std::string& text) {
  std::size_t n = 0;
  for (char c : text) n += continuation(c) ? 0 : 1;
  return n;
}

// Where the code point after the first `count` ones begins.
std::size_t byte_offset_of(const std::string& text, std::size_t count) {
  // For "aéb" and a count of 2 the answer is 3: "a" starts at 0, "é" at 1, its second byte is
  // skipped, and "b" starts at 3. A text with no more than count characters gives its size.
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (continuation(text[i])) continue;
    if (seen++ == count) return i;
  }
  return text.size();
}

}  // namespace

namespace detail {

std::string _summarize_args(const Json& args) {
  std::string out;
  if (!args.is_object()) return out;
  for (const auto& [key, value] : args.items()) {
    std::string text = text_of(value);
    // Counts characters, not bytes, so a cut does not split one. A value of 60 stays whole; one of
    // 61 becomes its first 57 and three dots, again 60.
    if (code_point_count(text) > 60) text = text.substr(0, byte_offset_of(text, 57)) + "...";
    if (!out.empty()) out += ", ";
    out += key + "=" + text;
  }
  return out;
}

}  // namespace detail

// The local steps that can fail early, building the executor and reading the old state, come
// before a session is requested. Each early return hands back the result as first built, after a
// message was printed.
BootstrapResult run_bootstrap(const BootstrapRequest& request) {
  BootstrapResult result;
  // Has to come before the first wait, since Waiter only polls the flag for a requested interrupt.
  platform::errors::install_interrupt_handler();
  std::optional<tool_executor::BootstrapToolExecutor> executor;
  std::optional<std::string> state;
  try {
    executor.emplace(request.repo_root);
    if (request.refresh) state = existing_state(request.repo_root);
  } catch (const std::exception& e) {
    print("[red]Bootstrap failed: " + out::escape(e.what()) + "[/red]");
    return result;
  }
  print("[dim]Creating bootstrap session...[/dim]");
  std::optional<Json> answer = create_session(request);
  if (!answer) return result;
  if (!answer->is_object()) {
    print("[red]Bootstrap failed: the session response is not a JSON object[/red]");
    return result;
  }
  const Json& ws_url = answer->contains("ws_url") ? answer->at("ws_url") : Json();
  if (!ws_url.is_string() || ws_url.get<std::string>().empty()) {
    print("[red]Server did not return a WebSocket URL.[/red]");
    return result;
  }
  // A missing token is no error here; an empty string is sent in its place.
  std::string token = answer->contains("token") && answer->at("token").is_string() ? answer->at("token").get<std::string>() : "";

  print("[dim]Scanning directory tree...[/dim]");
  std::string tree;
  try {
    tree = tree_generator::generate_directory_tree(request.repo_root, 4);
  } catch (const std::exception& e) {
    print("[red]Bootstrap failed: " + out::escape(e.what()) + "[/red]");
    return result;
  }
  print("[dim]Connecting to analysis service...[/dim]");
  Json init = {{"type", "bootstrap_init"}, {"project_id", request.project_id}, {"directory_tree", tree}, {"token", token}};
  // Optional parts are left out of the message when empty, not sent as null.
  if (state && !state->empty()) init["existing_state"] = *state;
  if (request.clone_context && request.clone_context->is_object() && !request.clone_context->empty())
    init["clone_context"] = *request.clone_context;
  try {
    Target target = checked_target(ws_url.get<std::string>(), request.api_url);
    result.ok = connect_and_run(request, target, init, *executor, result);
  } catch (const std::exception& e) {
    result.ok = false;
    print("[red]WebSocket error: " + out::escape(e.what()) + "[/red]");
  }
  return result;
}

}  // namespace vorbix::bootstrap::ws_client
