/*
 * Exercises the HTTP client over real loopback sockets, then its URL helpers on plain strings. One
 * server, built on httplib, answers ordinary routes; the other, written on bare sockets, controls
 * exactly when a kept-alive connection is dropped and counts what it accepted and answered. Each
 * server runs on its own thread while the test body acts as the client. Because the client keeps
 * connections open between calls, its idle connections have to be closed before a server that may
 * still be reading from one is torn down.
 */
#include "vorbix/platform/http.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace http = vorbix::platform::http;

namespace {

// A loopback server on a free port, serving until destruction.
class LoopbackServer {
 public:
  // All routes are registered before the listening thread starts, and the constructor returns only
  // once the server reports that it is running, so a test can send its first request at once.
  LoopbackServer() {
    server_.Get("/hello", [](const httplib::Request& req, httplib::Response& res) {
      // The same header is sent twice in different case, to show that lookup ignores case and
      // which of the two values wins.
      res.set_header("X-Thing", "first");
      res.set_header("x-thing", "second");
      res.set_content("hi " + req.get_header_value("X-Who"), "text/plain");
    });
    server_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 201;
      // The content type is echoed between the colons, so a request sent without one shows up as
      // an empty middle part, as in "POST::".
      res.set_content(req.method + ":" + req.get_header_value("Content-Type") + ":" + req.body, "text/plain");
    });
    server_.Delete("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.method + ":" + req.body, "text/plain");
    });
    server_.Get("/moved", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/hello", 302);
      res.set_content("moved", "text/plain");
    });
    server_.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mutex_);
      // Holds the answer for 10 seconds, far beyond the timeouts the tests use, unless the
      // destructor sets stopping_ first. The predicate keeps a spurious wakeup from answering
      // early.
      released_.wait_for(lock, std::chrono::seconds(10), [this] { return stopping_; });
      res.set_content("late", "text/plain");
    });
    // The client's port differs between connections open at the same time, so equal answers from
    // two requests show that they shared one.
    auto port = [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::to_string(req.remote_port), "text/plain");
    };
    server_.Get("/port", port);
    server_.Post("/port", port);
    server_.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("{\"error\":\"not found\"}", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LoopbackServer() {
    // The order matters: idle client connections go first, so that no server worker is left
    // waiting for another request on one. Then stopping_ is set under the mutex, which keeps a
    // /slow handler from missing the wakeup between its check and its wait. Only then can the
    // server stop and its thread be joined without sitting out the 10 seconds.
    http::close_idle_connections();
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    released_.notify_all();
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  httplib::Server server_;
  // Guards stopping_, which the destructor writes and a /slow handler reads on a server thread.
  std::mutex mutex_;
  std::condition_variable released_;  // lets /slow answer when the test ends
  bool stopping_ = false;
  int port_ = 0;
  std::thread thread_;
};

// A bare HTTP/1.1 server that answers with kept-alive connections and then
// hangs up on them: after each answer, or when a second request arrives on
// one (left unanswered). One connection at a time, as a lone client needs.
class ClosingServer {
 public:
  explicit ClosingServer(bool after_answer) : after_answer_(after_answer) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 16);
    // The bind asked for port 0, so the kernel chose one; it is read back here for url().
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, when the listener and every member that serve() uses are ready.
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting the listener down wakes the accept that serve() is blocked in; it then fails and the
  // loop returns. This does not reach a client connection that is still open: serve() would stay
  // in recv and the join would wait, so a test that leaves one open closes it first.
  ~ClosingServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/thing"; }
  // Returns a copy taken under the lock, since the serving thread may append at any time.
  std::vector<std::string> answered() {
    std::lock_guard lock(mutex_);
    return answered_;
  }
  // Counts connections, not requests, which is how a test tells reuse of a connection from a new
  // one.
  int accepted() {
    std::lock_guard lock(mutex_);
    return accepted_;
  }

 private:
  void serve() {
    for (;;) {
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      {
        std::lock_guard lock(mutex_);
        ++accepted_;
      }
      // Belongs to one connection: bytes received past the end of one request stay here for the
      // next.
      std::string pending;
      // The index of the request on this connection. With after_answer_ set, request 0 is answered
      // and the connection closed. Without it, request 0 is answered, request 1 is read in full
      // and dropped without a record, and the client has to send it again on a new connection,
      // where it is request 0.
      for (int served = 0;; ++served) {
        std::string method, body;
        if (!read_request(client, pending, method, body)) break;
        if (served == 1) break;  // the second request on a connection: hang up unanswered
        const std::string text = method + ":" + body;
        {
          std::lock_guard lock(mutex_);
          // Recorded before the answer is sent, so a client that holds its response can rely on
          // finding the request in answered().
          answered_.push_back(text);
        }
        const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(text.size()) +
            "\r\n\r\n" + text;
        // MSG_NOSIGNAL turns a write to a connection the client has closed into an error return;
        // otherwise SIGPIPE could end the whole test process.
        if (::send(client, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) break;
        if (after_answer_) break;
      }
      ::close(client);
    }
  }
  // One request's method and body (by Content-Length); false at the end of
  // the connection.
  static bool read_request(int fd, std::string& pending, std::string& method, std::string& body) {
    // Appends whatever has arrived to pending. Zero bytes means the client closed the connection
    // and a negative count is an error; both end the reading.
    auto fill = [&] {
      char buffer[4096];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      pending.append(buffer, static_cast<std::size_t>(n));
      return true;
    };
    std::size_t head_end;
    // TCP keeps no message boundaries, so the head may arrive in pieces; the search is repeated
    // after each read until the blank line is there.
    while ((head_end = pending.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return false;
    const std::string head = pending.substr(0, head_end);
    method = head.substr(0, head.find(' '));
    std::size_t length = 0;
    // Both spellings are 16 characters long, which is the offset to the number; stoul stops at the
    // line end after it. With neither present the length stays 0 and the body is empty.
    for (const char* name : {"Content-Length: ", "content-length: "})
      if (auto at = head.find(name); at != std::string::npos) length = std::stoul(head.substr(at + 16));
    // The 4 is the blank line's "\r\n\r\n". With a head of 80 bytes and the body "one", the loop
    // reads until pending holds 87 bytes.
    while (pending.size() < head_end + 4 + length)
      if (!fill()) return false;
    body = pending.substr(head_end + 4, length);
    // Removes exactly this request, so the next call starts at the first byte of the following
    // one.
    pending.erase(0, head_end + 4 + length);
    return true;
  }

  bool after_answer_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  // Guards answered_ and accepted_, which the serving thread writes while the test reads them.
  std::mutex mutex_;
  std::vector<std::string> answered_;
  int accepted_ = 0;
};

// A loopback port that nothing listens on: bound, read back, closed.
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace

TEST(Http, StatusBodyAndCaseInsensitiveHeaders) {
  LoopbackServer server;
  http::Response r = http::perform({.url = server.url("/hello"), .headers = {{"X-Who", "ann"}}, .timeout = 5});
  EXPECT_EQ(r.failure, http::Failure::none) << r.failure_detail;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hi ann");
  EXPECT_EQ(r.header("content-type"), "text/plain");
  // Of two headers whose names differ only in case, the later value is the one returned.
  EXPECT_EQ(r.header("X-THING"), "second");
  EXPECT_EQ(r.header("absent"), std::nullopt);

  http::Response post = http::perform({.method = "POST",
                                       .url = server.url("/echo"),
                                       .headers = {{"Content-Type", "application/json"}},
                                       .body = std::string(5000, 'x'),
                                       .timeout = 5});
  EXPECT_EQ(post.status, 201);
  EXPECT_EQ(post.body, "POST:application/json:" + std::string(5000, 'x'));
  // Without a body there is nothing to label: no content type, not even libcurl's form default.
  http::Response bare = http::perform({.method = "POST", .url = server.url("/echo"), .timeout = 5});
  EXPECT_EQ(bare.body, "POST::");

  http::Response del = http::perform({.method = "DELETE", .url = server.url("/echo"), .body = "b", .timeout = 5});
  EXPECT_EQ(del.body, "DELETE:b");

  http::Response missing = http::perform({.url = server.url("/missing"), .timeout = 5});
  // A 404 is a completed exchange: failure stays none, and the status and body reach the caller as
  // the server sent them.
  EXPECT_EQ(missing.failure, http::Failure::none);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "{\"error\":\"not found\"}");
}

// The status, the Location header and the redirect's own body must all survive; following it would
// have returned 200 and the greeting from /hello.
TEST(Http, RedirectIsReturnedNotFollowed) {
  LoopbackServer server;
  http::Response r = http::perform({.url = server.url("/moved"), .timeout = 5});
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.header("Location"), "/hello");
  EXPECT_EQ(r.body, "moved");
}

TEST(Http, TransportFailuresAreToldApart) {
  LoopbackServer server;
  http::perform({.url = server.url("/hello"), .timeout = 5});  // loads libcurl outside the measured call
  auto start = std::chrono::steady_clock::now();
  // The server has accepted the request and is silent, so this tests the limit on the whole
  // exchange rather than on connecting. Status 0 marks that no response came.
  http::Response slow = http::perform({.url = server.url("/slow"), .timeout = 0.5});
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(slow.failure, http::Failure::timeout) << slow.failure_detail;
  EXPECT_EQ(slow.status, 0);
  EXPECT_LT(elapsed, 5.0);  // the budget ended the exchange; the server would hold it for 10 s

  http::Response refused =
      http::perform({.url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/", .timeout = 5});
  EXPECT_EQ(refused.failure, http::Failure::connect) << refused.failure_detail;
  EXPECT_FALSE(refused.failure_detail.empty());

  // Only the failure kind and an empty body are checked, which shows that the URL was not handed
  // to libcurl's file support and read from disk.
  http::Response bad_scheme = http::perform({.url = "file:///etc/passwd", .timeout = 5});
  EXPECT_EQ(bad_scheme.failure, http::Failure::other);
  EXPECT_TRUE(bad_scheme.body.empty());

  // The line break inside the value would start a second header of its own on the wire, so the
  // request has to fail instead of being sent.
  http::Response injected =
      http::perform({.url = server.url("/hello"), .headers = {{"X-Who", "a\r\nX-Evil: 1"}}, .timeout = 5});
  EXPECT_EQ(injected.failure, http::Failure::other);
}

// A TLS server whose certificate no trust store knows: the client must
// refuse it rather than talk to an unchecked peer.
TEST(Http, UntrustedCertificateIsRefused) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  // Subject and issuer are the same name and the certificate is signed with its own key, so it is
  // self-signed. The name matches the host and the dates are valid, which leaves the missing trust
  // as the reason for refusal.
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  {
    // The inner block destroys the server before the certificate and key it was built from are
    // freed.
    httplib::SSLServer server(cert, key);
    server.Get("/hello", [](const httplib::Request&, httplib::Response& res) { res.set_content("hi", "text/plain"); });
    int port = server.bind_to_any_port("127.0.0.1");
    std::thread thread([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    http::Response r = http::perform({.url = "https://127.0.0.1:" + std::to_string(port) + "/hello", .timeout = 5});
    // Told as what it is, with the host, not as a network failure.
    EXPECT_EQ(r.failure, http::Failure::tls) << r.failure_detail;
    // Searching backwards from position 0 makes this a prefix test; what follows the opening
    // parenthesis is left unchecked.
    EXPECT_EQ(r.failure_detail.rfind("the TLS certificate of 127.0.0.1 is not trusted by this system (", 0), 0u)
        << r.failure_detail;
    EXPECT_TRUE(r.body.empty());
    server.stop();
    thread.join();
  }
  X509_free(cert);
  EVP_PKEY_free(key);
}

// Six threads making five requests each give 30 successes. The workers only raise an atomic
// counter, and the check is made after all of them have been joined.
TEST(Http, ParallelRequestsFromSeveralThreads) {
  LoopbackServer server;
  std::vector<std::thread> workers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i)
    workers.emplace_back([&] {
      for (int k = 0; k < 5; ++k)
        if (http::perform({.url = server.url("/hello"), .timeout = 5}).status == 200) ++ok;
    });
  for (auto& w : workers) w.join();
  EXPECT_EQ(ok.load(), 30);
}

// A thread's requests to one host go over one kept-alive connection,
// whatever their method (the client's port is the server's evidence); a
// transfer that failed leaves no connection behind for the next request.
TEST(Http, RequestsInARowShareOneConnection) {
  LoopbackServer server;
  // Returns the client port the server saw, as text, after checking that the request succeeded.
  auto port_seen = [&](const std::string& method) {
    const http::Response r = http::perform({.method = method, .url = server.url("/port"), .timeout = 5});
    EXPECT_EQ(r.status, 200) << r.failure_detail;
    return r.body;
  };
  const std::string first = port_seen("GET");
  EXPECT_EQ(port_seen("GET"), first);
  EXPECT_EQ(port_seen("POST"), first);
  EXPECT_EQ(port_seen("GET"), first);

  // The timeout leaves an answer outstanding on the shared connection; if that connection were
  // used again, the late /slow answer could be taken for the next request's.
  EXPECT_EQ(http::perform({.url = server.url("/slow"), .timeout = 0.2}).failure, http::Failure::timeout);
  // The new port is not compared with the first one; what counts is that the next request reuses
  // it, so sharing works again after a failure.
  const std::string after = port_seen("GET");
  EXPECT_FALSE(after.empty());
  EXPECT_EQ(port_seen("GET"), after);
}

// A server that hangs up kept connections: right after each answer, or when
// the next request arrives on one, without answering it (a keep-alive limit
// met just as the client sends). Every request still gets its one answer,
// and the server takes each body once.
TEST(Http, AServerClosingKeptConnectionsGetsEveryRequestThrough) {
  enum class HangUp { after_answer, on_next_request };
  for (const HangUp hang_up : {HangUp::after_answer, HangUp::on_next_request}) {
    SCOPED_TRACE(hang_up == HangUp::after_answer ? "after the answer" : "on the next request");
    ClosingServer server(hang_up == HangUp::after_answer);
    const std::vector<std::pair<std::string, std::string>> requests{
        {"GET", ""}, {"POST", "one"}, {"POST", "two"}, {"PUT", "three"}, {"GET", ""}, {"POST", "four"}};
    for (const auto& [method, body] : requests) {
      http::Request request{.method = method, .url = server.url(), .timeout = 5};
      // The body stays unset for the GET cases, so they are sent without one instead of with an
      // empty one.
      if (!body.empty()) request.body = body;
      const http::Response r = http::perform(request);
      EXPECT_EQ(r.status, 200) << method << " " << body << ": " << r.failure_detail;
      EXPECT_EQ(r.body, method + ":" + body);
    }
    // Comparing the whole list catches a lost request, a changed order and a repeat: a POST sent
    // again after it had been answered would appear twice.
    EXPECT_EQ(server.answered(), (std::vector<std::string>{"GET:", "POST:one", "POST:two", "PUT:three", "GET:",
                                                            "POST:four"}));
    // In the second mode the last connection is still open, with the server waiting in recv for
    // another request. Closing it from the client's side lets serve() go back to accept, so the
    // destructor can join the thread.
    http::close_idle_connections();
  }
}

// warm_up opens the connection to the service before the first request,
// which then goes over it (the server, serving one connection at a time,
// would leave a second one waiting). One to another address is left alone,
// and one the service refused is the request's failure to connect.
TEST(Http, TheFirstRequestTakesTheConnectionOpenedEarly) {
  {
    ClosingServer server(true);
    http::warm_up(server.url());
    // Waits at most 200 times 10 ms, about 2 seconds, for the connection to be accepted before any
    // request is made. The count still being 1 after the request shows that no second connection
    // was opened.
    for (int i = 0; i < 200 && server.accepted() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(server.accepted(), 1);
    const http::Response r = http::perform({.url = server.url(), .timeout = 5});
    EXPECT_EQ(r.status, 200) << r.failure_detail;
    EXPECT_EQ(server.accepted(), 1);
    EXPECT_EQ(server.answered(), std::vector<std::string>{"GET:"});
  }
  {
    // By name: the early connection is the lookup's first address's.
    ClosingServer server(true);
    const std::string by_name = "http://localhost:" + server.url().substr(server.url().rfind(':') + 1);
    http::warm_up(by_name);
    const http::Response r = http::perform({.url = by_name, .timeout = 5});
    EXPECT_EQ(r.status, 200) << r.failure_detail;
  }
  {
    ClosingServer server(true);
    // The early attempt goes to a different port, so the single connection this server accepts is
    // the one the request opened for itself.
    http::warm_up("http://127.0.0.1:" + std::to_string(closed_port()) + "/thing");
    const http::Response r = http::perform({.url = server.url(), .timeout = 5});
    EXPECT_EQ(r.status, 200) << r.failure_detail;
    EXPECT_EQ(server.accepted(), 1);
  }
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port()) + "/thing";
  // A failed early connection is not reported here; the request that follows must report it as a
  // connect failure.
  http::warm_up(refused);
  EXPECT_EQ(http::perform({.url = refused, .timeout = 5}).failure, http::Failure::connect);
  http::close_idle_connections();
}

// Encoding works on bytes, with uppercase hex digits: a space is %20, and "é", two bytes in UTF-8,
// becomes %C3%A9. The slash is encoded too, so a whole path passed in would lose its separators.
TEST(Http, PercentEncodeKeepsOnlyUnreserved) {
  EXPECT_EQ(http::percent_encode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(http::percent_encode("a b/c?d=e&f"), "a%20b%2Fc%3Fd%3De%26f");
  EXPECT_EQ(http::percent_encode("é"), "%C3%A9");
  EXPECT_EQ(http::percent_encode(""), "");
}

TEST(Http, SplitUrl) {
  struct Case {
    std::string url;
    std::optional<http::UrlParts> want;
  };
  const Case cases[] = {
      {"https://API.Example.com/v1/x?a=1#frag", http::UrlParts{"https", "api.example.com", "/v1/x", "a=1", {}}},
      {"HTTP://127.0.0.1:8080", http::UrlParts{"http", "127.0.0.1", "", "", 8080}},
      {"http://[::1]:9/p", http::UrlParts{"http", "::1", "/p", "", 9}},
      {"http://[::1]/", http::UrlParts{"http", "::1", "/", "", {}}},
      {"http://user:pw@host:1/x", http::UrlParts{"http", "host", "/x", "", 1}},
      {"http://host:/x", http::UrlParts{"http", "host", "/x", "", {}}},
      {"git+ssh://h/r", http::UrlParts{"git+ssh", "h", "/r", "", {}}},
      {"no-scheme.example/x", std::nullopt},
      {"mailto:a@b", std::nullopt},
      {"http:///path", std::nullopt},
      {"http://host:99999/", std::nullopt},
      {"http://host:8a/", std::nullopt},
      {"http://[::1/", std::nullopt},
      {"1http://x/", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = http::split_url(c.url);
    // Stops the test on a mismatch, because the field checks below read both values; when both are
    // empty there is nothing further to compare.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.url;
    if (!got) continue;
    EXPECT_EQ(got->scheme, c.want->scheme) << c.url;
    EXPECT_EQ(got->host, c.want->host) << c.url;
    EXPECT_EQ(got->path, c.want->path) << c.url;
    EXPECT_EQ(got->query, c.want->query) << c.url;
    EXPECT_EQ(got->port, c.want->port) << c.url;
  }
}

TEST(Http, LoopbackHosts) {
  for (const char* h : {"localhost", "LOCALHOST", "localhost.", "127.0.0.1", "127.255.0.9", "::1", "[::1]",
                        "0:0:0:0:0:0:0:1", "::ffff:127.0.0.1"})
    EXPECT_TRUE(http::is_loopback_host(h)) << h;
  for (const char* h : {"", "128.0.0.1", "10.0.0.1", "::2", "example.com", "localhost.example.com", "127.0.0.1.nip.io",
                        "0.0.0.0"})
    EXPECT_FALSE(http::is_loopback_host(h)) << h;
}
