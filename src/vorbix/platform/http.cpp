#include "vorbix/platform/http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dlfcn.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/regex.hpp"

namespace vorbix::platform::http {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// libcurl and the TLS stack below it are loaded on the first request, not
// at start-up: they bring some thirty shared libraries, which would triple
// the start-up time of every command, most of which never go online.
struct CurlApi {
  decltype(&curl_global_init) global_init;
  decltype(&curl_version_info) version_info;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_setopt) setopt;
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_getinfo) getinfo;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_reset) easy_reset;
  decltype(&curl_easy_strerror) strerror;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
  // From the TLS library libcurl loaded; all null when it is not OpenSSL.
  decltype(&X509_STORE_new) store_new;
  decltype(&X509_STORE_free) store_free;
  decltype(&X509_STORE_up_ref) store_up_ref;
  decltype(&X509_STORE_load_locations) store_load_locations;
  decltype(&X509_get_default_cert_file) default_cert_file;
  decltype(&SSL_CTX_set_cert_store) ctx_set_cert_store;
};

template <typename F>
bool bind(void* lib, const char* name, F& fn) {
  fn = reinterpret_cast<F>(::dlsym(lib, name));
  return fn != nullptr;
}

X509_STORE* load_ca_store(const CurlApi& api) {
  const curl_version_info_data* info = api.version_info(CURLVERSION_NOW);
  if (!info->ssl_version || std::string_view(info->ssl_version).rfind("OpenSSL", 0) != 0 || !api.store_new ||
      !api.store_free || !api.store_up_ref || !api.store_load_locations || !api.default_cert_file ||
      !api.ctx_set_cert_store)
    return nullptr;
  const char* bundle = nullptr;
  CURL* probe = api.easy_init();
  if (probe) api.getinfo(probe, CURLINFO_CAINFO, &bundle);
  std::string path = bundle ? bundle : api.default_cert_file();
  if (probe) api.easy_cleanup(probe);
  // The variable OpenSSL names for a trust store of the user's choosing (a
  // company's own authority, a test service's).
  if (const char* chosen = std::getenv("SSL_CERT_FILE"); chosen && *chosen) path = chosen;
  X509_STORE* store = api.store_new();
  if (store && api.store_load_locations(store, path.c_str(), nullptr) == 1) return store;
  if (store) api.store_free(store);
  return nullptr;
}

const CurlApi* curl_api() {
  static std::once_flag once;
  static CurlApi api{};
  static bool ready = false;
  std::call_once(once, [] {
    // Functions bind on their first call: most of the libraries' thousands
    // are never called, and a commit's upload waits for this load.
    void* lib = ::dlopen("libcurl.so.4", RTLD_LAZY | RTLD_LOCAL);
    if (!lib) lib = ::dlopen("libcurl.so", RTLD_LAZY | RTLD_LOCAL);
    if (!lib) return;
    bool ok = bind(lib, "curl_global_init", api.global_init) && bind(lib, "curl_version_info", api.version_info) &&
              bind(lib, "curl_easy_init", api.easy_init) && bind(lib, "curl_easy_setopt", api.setopt) &&
              bind(lib, "curl_easy_perform", api.easy_perform) && bind(lib, "curl_easy_getinfo", api.getinfo) &&
              bind(lib, "curl_easy_cleanup", api.easy_cleanup) && bind(lib, "curl_easy_reset", api.easy_reset) &&
              bind(lib, "curl_easy_strerror", api.strerror) &&
              bind(lib, "curl_slist_append", api.slist_append) &&
              bind(lib, "curl_slist_free_all", api.slist_free_all);
    if (!ok || api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return;
    bind(lib, "X509_STORE_new", api.store_new);
    bind(lib, "X509_STORE_free", api.store_free);
    bind(lib, "X509_STORE_up_ref", api.store_up_ref);
    bind(lib, "X509_STORE_load_locations", api.store_load_locations);
    bind(lib, "X509_get_default_cert_file", api.default_cert_file);
    bind(lib, "SSL_CTX_set_cert_store", api.ctx_set_cert_store);
    ready = true;
  });
  return ready ? &api : nullptr;
}

// The trust store, parsed on the first TLS request and kept for the
// process; null when it cannot be built (libcurl then loads its bundle for
// each connection).
X509_STORE* ca_store(const CurlApi& api) {
  static std::once_flag once;
  static X509_STORE* store = nullptr;
  std::call_once(once, [&] { store = load_ca_store(api); });
  return store;
}

struct TlsSetup {
  const CurlApi* api;
  X509_STORE* store;
};

CURLcode install_ca_store(CURL*, void* ssl_ctx, void* user) {
  const auto* setup = static_cast<const TlsSetup*>(user);
  setup->api->store_up_ref(setup->store);
  setup->api->ctx_set_cert_store(static_cast<SSL_CTX*>(ssl_ctx), setup->store);
  return CURLE_OK;
}

struct Exchange {
  Response* response;
  std::size_t max_body;
  bool too_large = false;
};

// A chunked or lying answer has no length to refuse up front, so the cap
// is also kept while the bytes arrive; a short count ends the transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  if (n > ex->max_body - std::min(ex->max_body, ex->response->body.size())) {
    ex->too_large = true;
    return 0;
  }
  ex->response->body.append(data, n);
  return n;
}

std::string size_text(std::size_t bytes) {
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MB";
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KB";
  return std::to_string(bytes) + " bytes";
}

// Collects the header lines of the last response block; a new status line
// (after an interim 1xx answer) starts the collection over.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  auto& headers = ex->response->headers;
  if (line.rfind("HTTP/", 0) == 0) {
    headers.clear();
  } else if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    if (!headers.empty()) {
      std::string_view more = trim(line);
      if (!more.empty()) {
        std::string& value = headers.back().second;
        value += ' ';
        value.append(more.data(), more.size());
      }
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  return size * count;
}

Failure classify(CURLcode code) {
  switch (code) {
    case CURLE_OK:
      return Failure::none;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Failure::connect;
    case CURLE_OPERATION_TIMEDOUT:
      return Failure::timeout;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return Failure::tls;
    default:
      return Failure::other;
  }
}

// Ends a transfer once the user pressed Ctrl-C, so that a slow answer does
// not hold an interrupted command for its whole timeout.
int on_progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return errors::interrupt_requested() ? 1 : 0;
}

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Each thread keeps the handle of its last request, and with it the
// connection libcurl keeps alive: a hook's upload and refresh speak to one
// host several times, and a new connection for each would cost a handshake
// each. The handle of a thread that ends joins the idle ones, for the next
// thread. Handles are left to the process's end, which closes their
// sockets: nothing at exit waits on a peer.
class IdleHandles {
 public:
  explicit IdleHandles(const CurlApi& api) : api_(api) {}

  CURL* take() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    return api_.easy_init();
  }
  void close_all() {
    std::lock_guard lock(mutex_);
    for (CURL* h : idle_) api_.easy_cleanup(h);
    idle_.clear();
    ++generation_;
  }
  // The request's options are dropped; its connection stays.
  void give_back(CURL* h) {
    std::lock_guard lock(mutex_);
    if (idle_.size() < kMostIdle) {
      idle_.push_back(h);
      return;
    }
    api_.easy_cleanup(h);
  }
  void cleanup(CURL* h) { api_.easy_cleanup(h); }
  // Bumped by close_all, so that a thread's kept handle from before it is
  // closed too on the thread's next request.
  unsigned generation() {
    std::lock_guard lock(mutex_);
    return generation_;
  }

 private:
  static constexpr std::size_t kMostIdle = 8;
  const CurlApi& api_;
  std::mutex mutex_;
  std::vector<CURL*> idle_;
  unsigned generation_ = 0;
};

std::atomic<IdleHandles*> idle_pool{nullptr};

IdleHandles& idle_handles(const CurlApi& api) {
  static auto* handles = [&] {
    auto* made = new IdleHandles(api);
    idle_pool.store(made);
    return made;
  }();
  return *handles;
}

// The calling thread's kept handle, between its requests.
struct KeptHandle {
  CURL* handle = nullptr;
  unsigned generation = 0;
  ~KeptHandle() {
    if (IdleHandles* pool = idle_pool.load(); pool && handle) pool->give_back(handle);
  }
};
thread_local KeptHandle kept_handle;

CURL* take_handle(const CurlApi& api) {
  IdleHandles& pool = idle_handles(api);
  CURL* h = std::exchange(kept_handle.handle, nullptr);
  if (h && kept_handle.generation != pool.generation()) {
    pool.cleanup(h);
    h = nullptr;
  }
  return h ? h : pool.take();
}

// One request's handle: the thread's kept one, given back with its
// connection; a transfer that failed closes its handle, so that no
// connection of uncertain state is offered to the next request.
struct EasyHandle {
  const CurlApi& api;
  CURL* handle = take_handle(api);
  curl_slist* headers = nullptr;
  bool reusable = false;
  ~EasyHandle() {
    if (handle && reusable) {
      api.easy_reset(handle);
      kept_handle.handle = handle;
      kept_handle.generation = idle_handles(api).generation();
    } else if (handle) {
      api.easy_cleanup(handle);
    }
    if (headers) api.slist_free_all(headers);
  }
};

}  // namespace

void close_idle_connections() noexcept {
  IdleHandles* pool = idle_pool.load();
  if (!pool) return;
  if (CURL* h = std::exchange(kept_handle.handle, nullptr)) pool->cleanup(h);
  pool->close_all();
}

void warm_up(std::string_view url) noexcept {
  const CurlApi* api = curl_api();
  const std::optional<UrlParts> parts = split_url(url);
  if (api && parts && parts->scheme == "https") ca_store(*api);
}

std::optional<std::jthread> warm_up_beside(std::string url) noexcept {
  try {
    regex::prepare_thread();
    return std::jthread([url = std::move(url)] { warm_up(url); });
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> Response::header(const std::string& name) const {
  const std::string wanted = lower(name);
  std::optional<std::string> found;
  for (const auto& [key, value] : headers)
    if (lower(key) == wanted) found = value;
  return found;
}

Response perform(const Request& request) {
  Response response;
  auto fail = [&](Failure f, std::string detail) {
    response.failure = f;
    response.failure_detail = std::move(detail);
    response.status = 0;
    return response;
  };
  const CurlApi* api = curl_api();
  if (!api) return fail(Failure::other, "cannot load libcurl");
  EasyHandle easy{*api};
  if (!easy.handle) return fail(Failure::other, "cannot create an HTTP handle");
  CURL* h = easy.handle;

  for (const auto& [name, value] : request.headers) {
    if (name.empty() || has_line_break(name) || has_line_break(value))
      return fail(Failure::other, "header " + name + " holds a line break");
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    easy.headers = api->slist_append(easy.headers, line.c_str());
  }
  // Never wait for a 100-continue before sending the body.
  easy.headers = api->slist_append(easy.headers, "Expect:");
  // libcurl labels even an empty POST as a form; a request without a body
  // carries no content type but one its caller chose.
  const bool caller_typed = std::any_of(request.headers.begin(), request.headers.end(), [](const auto& h) {
    return lower(h.first) == "content-type";
  });
  if (!request.body && !caller_typed) easy.headers = api->slist_append(easy.headers, "Content-Type:");

  const long budget_ms = std::max(1L, static_cast<long>(std::ceil(request.timeout * 1000.0)));
  Exchange exchange{&response, request.max_body};
  char error[CURL_ERROR_SIZE] = {0};
  api->setopt(h, CURLOPT_URL, request.url.c_str());
  api->setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  api->setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Every method goes on the kept connection. One the server closed while
  // it was idle is seen closed before the request is sent and replaced; one
  // it closes as the request arrives, before a byte of answer, gets the
  // request once more on a fresh connection (libcurl's own resend, which
  // never repeats on that fresh one): what a server does that hangs up kept
  // connections at its idle limit.
  const std::string method = request.method.empty() ? "GET" : request.method;
  api->setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  api->setopt(h, CURLOPT_TIMEOUT_MS, budget_ms);
  api->setopt(h, CURLOPT_CONNECTTIMEOUT_MS, budget_ms);
  api->setopt(h, CURLOPT_HTTPHEADER, easy.headers);
  api->setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body));
  api->setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  api->setopt(h, CURLOPT_WRITEDATA, &exchange);
  api->setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  api->setopt(h, CURLOPT_HEADERDATA, &exchange);
  api->setopt(h, CURLOPT_ERRORBUFFER, error);
  api->setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  api->setopt(h, CURLOPT_NOPROGRESS, 0L);
  api->setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  api->setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  const std::optional<UrlParts> parts = split_url(request.url);
  TlsSetup tls{api, parts && parts->scheme == "https" ? ca_store(*api) : nullptr};
  if (tls.store) {
    api->setopt(h, CURLOPT_CAINFO, nullptr);
    api->setopt(h, CURLOPT_CAPATH, nullptr);
    api->setopt(h, CURLOPT_SSL_CTX_FUNCTION, install_ca_store);
    api->setopt(h, CURLOPT_SSL_CTX_DATA, &tls);
  }
  if (parts && is_loopback_host(parts->host))
    api->setopt(h, CURLOPT_PROXY, "");  // loopback traffic never goes through a proxy

  if (method == "HEAD") {
    api->setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.body || method == "POST") {
    static const std::string kNoBody;
    const std::string& body = request.body ? *request.body : kNoBody;  // must outlive the transfer
    api->setopt(h, CURLOPT_POSTFIELDS, body.data());
    api->setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    if (method != "POST") api->setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    api->setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  errors::check_interrupt();
  CURLcode code = api->easy_perform(h);
  if (code == CURLE_ABORTED_BY_CALLBACK && errors::interrupt_requested()) throw Interrupted{};
  if (code != CURLE_OK) {
    response.headers.clear();
    std::string().swap(response.body);
    if (exchange.too_large || code == CURLE_FILESIZE_EXCEEDED)
      return fail(Failure::too_large, "the answer is larger than " + size_text(request.max_body));
    const std::string reason = error[0] ? error : api->strerror(code);
    const Failure failure = classify(code);
    // Said as what it is, with the host: a certificate this system does not
    // trust is no question of keys or of the network.
    if (failure == Failure::tls) {
      const std::string host = parts ? parts->host : std::string("the service");
      return fail(failure, code == CURLE_PEER_FAILED_VERIFICATION
                               ? "the TLS certificate of " + host + " is not trusted by this system (" + reason + ")"
                               : "TLS failure with " + host + " (" + reason + ")");
    }
    return fail(failure, reason);
  }
  api->getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  easy.reusable = true;
  return response;
}

std::string percent_encode(std::string_view value, std::string_view also_kept) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    const bool kept = std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' ||
                      also_kept.find(static_cast<char>(c)) != std::string_view::npos;
    if (kept) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

std::string shown_url(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const auto authority_start = scheme_end + 3;
  const auto authority_end = url.find_first_of("/?#", authority_start);
  const auto at = url.rfind('@', authority_end == std::string_view::npos ? url.size() : authority_end);
  if (at == std::string_view::npos || at < authority_start) return std::string(url);
  return std::string(url.substr(0, authority_start)) + std::string(url.substr(at + 1));
}

std::optional<UrlParts> split_url(std::string_view url) {
  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(url[0])))
    return std::nullopt;
  for (char c : url.substr(0, colon))
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  UrlParts parts;
  parts.scheme = lower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return std::nullopt;
  rest.remove_prefix(2);

  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    parts.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  parts.path = slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash));

  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority, port;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (auto pc = authority.rfind(':'); pc != std::string_view::npos) {
    host = authority.substr(0, pc);
    port = authority.substr(pc + 1);
  }
  if (host.empty()) return std::nullopt;
  parts.host = lower(host);
  if (!port.empty()) {
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    int n = std::stoi(std::string(port));
    if (n > 65535) return std::nullopt;
    parts.port = n;
  }
  return parts;
}

bool is_loopback_host(std::string_view host) {
  std::string h = lower(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (!h.empty() && h.back() == '.') h.pop_back();
  if (h == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace vorbix::platform::http
