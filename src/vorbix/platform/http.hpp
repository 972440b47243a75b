#pragma once
// HTTP/1.1 client on libcurl: connections kept alive within the process,
// TLS sessions resumed across processes (a ticket a service kept under
// ~/.vorbix/tls-sessions/, private to the user), redirects never followed,
// a whole-exchange timeout, a cap on the answer's size, and the transport
// failures told apart.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vorbix::platform::http {

// `too_large`: the answer's body passed Request::max_body and was cut off.
// `tls`: the TLS handshake failed (an untrusted certificate above all); its
// detail says so and names the host.
enum class Failure { none, connect, timeout, too_large, tls, other };

// The most body bytes a request keeps unless it asks for another cap.
inline constexpr std::size_t DEFAULT_MAX_BODY = 32u << 20;

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::optional<std::string> body;
  double timeout = 30.0;  // whole exchange, connect included (seconds, fractional)
  // Body bytes kept at most: a longer answer (by its Content-Length, or as
  // it streams in) ends the transfer as Failure::too_large.
  std::size_t max_body = DEFAULT_MAX_BODY;
};

struct Response {
  Failure failure = Failure::none;
  std::string failure_detail;  // libcurl's text, or the cap's, when failure != none
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Header value by name, case-insensitive; the last one wins.
  std::optional<std::string> header(const std::string& name) const;
};

// Never throws for transport problems; they come back in `failure`. After
// Ctrl-C (errors::install_interrupt_handler) the transfer stops at once and
// Interrupted is thrown, as by every interruptible wait.
Response perform(const Request& request);

// Closes the connections kept alive for later requests (a server that
// waits for its clients to hang up can then stop at once). Never throws.
void close_idle_connections() noexcept;

// Loads the transport ahead of the first request, so that a caller can
// overlap it with other work: the TCP handshake with the URL's host (when
// no proxy is set for it), which the next request that opens a connection
// to that address takes over; for an https URL the TLS library's set-up
// and the kept session, or without one the trust store's certificates.
// Never throws.
void warm_up(std::string_view url) noexcept;

// warm_up on a thread of its own, beside the caller's work; none when no
// thread could be started. While a library loads, a thread's first use of
// its thread-local state waits for the load: the calling thread's is set up
// first. Never throws.
std::optional<std::jthread> warm_up_beside(std::string url) noexcept;

// RFC 3986 percent-encoding of one path segment or query value
// (unreserved characters kept, and those in `also_kept`), uppercase hex.
std::string percent_encode(std::string_view value, std::string_view also_kept = {});

struct UrlParts {
  std::string scheme, host, path, query;
  std::optional<int> port;
};
// Splits a URL by RFC 3986's generic syntax (lowercases scheme and host);
// nullopt when it has no scheme or host.
std::optional<UrlParts> split_url(std::string_view url);
bool is_loopback_host(std::string_view host);
// The URL as it may be shown to the user: its user information (which can
// hold a password or token) is left out, the rest kept as written.
std::string shown_url(std::string_view url);

}  // namespace vorbix::platform::http
