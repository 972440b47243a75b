#include "vorbix/platform/http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dirent.h>
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/fs_containment.hpp"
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
  // From the TLS library libcurl loaded; `tls` only when it is OpenSSL and
  // every one of these was found.
  bool tls = false;
  decltype(&X509_STORE_new) store_new;
  decltype(&X509_STORE_free) store_free;
  decltype(&X509_STORE_up_ref) store_up_ref;
  decltype(&X509_STORE_load_locations) store_load_locations;
  decltype(&X509_STORE_add_lookup) store_add_lookup;
  decltype(&X509_LOOKUP_hash_dir) lookup_hash_dir;
  decltype(&X509_LOOKUP_ctrl) lookup_ctrl;
  decltype(&X509_get_default_cert_file) default_cert_file;
  decltype(&X509_get_default_cert_dir) default_cert_dir;
  decltype(&X509_verify_cert) verify_cert;
  decltype(&SSL_CTX_set_cert_store) ctx_set_cert_store;
  decltype(&SSL_CTX_set_cert_verify_callback) ctx_set_verify_callback;
  decltype(&SSL_CTX_set_info_callback) ctx_set_info_callback;
  decltype(&SSL_CTX_sess_set_new_cb) ctx_set_new_session;
  decltype(&SSL_CTX_sess_get_new_cb) ctx_get_new_session;
  decltype(&SSL_CTX_ctrl) ctx_ctrl;
  decltype(&SSL_CTX_set_ex_data) ctx_set_ex_data;
  decltype(&SSL_CTX_get_ex_data) ctx_get_ex_data;
  decltype(&SSL_get_SSL_CTX) ssl_ctx_of;
  decltype(&SSL_get_session) get_session;
  decltype(&SSL_set_session) set_session;
  decltype(&SSL_get_verify_result) verify_result;
  decltype(&SSL_get_servername) servername;
  decltype(&SSL_session_reused) session_reused;
  decltype(&SSL_SESSION_free) session_free;
  decltype(&SSL_SESSION_dup) session_dup;
  decltype(&SSL_SESSION_is_resumable) session_resumable;
  decltype(&SSL_SESSION_get_time) session_time;
  decltype(&SSL_SESSION_get_timeout) session_timeout;
  decltype(&SSL_SESSION_get0_hostname) session_hostname;
  decltype(&i2d_SSL_SESSION) session_to_der;
  decltype(&d2i_SSL_SESSION) session_from_der;
  decltype(&TLS_client_method) client_method;
  decltype(&SSL_CTX_new) ctx_new;
  decltype(&SSL_CTX_free) ctx_free;
  decltype(&SSL_new) ssl_new;
  decltype(&SSL_free) ssl_free;
  decltype(&ERR_clear_error) clear_errors;
};

template <typename F>
bool bind(void* lib, const char* name, F& fn) {
  fn = reinterpret_cast<F>(::dlsym(lib, name));
  return fn != nullptr;
}

bool bind_tls(void* lib, CurlApi& api) {
  const curl_version_info_data* info = api.version_info(CURLVERSION_NOW);
  if (!info->ssl_version || std::string_view(info->ssl_version).rfind("OpenSSL", 0) != 0) return false;
  return bind(lib, "X509_STORE_new", api.store_new) && bind(lib, "X509_STORE_free", api.store_free) &&
         bind(lib, "X509_STORE_up_ref", api.store_up_ref) &&
         bind(lib, "X509_STORE_load_locations", api.store_load_locations) &&
         bind(lib, "X509_STORE_add_lookup", api.store_add_lookup) &&
         bind(lib, "X509_LOOKUP_hash_dir", api.lookup_hash_dir) && bind(lib, "X509_LOOKUP_ctrl", api.lookup_ctrl) &&
         bind(lib, "X509_get_default_cert_file", api.default_cert_file) &&
         bind(lib, "X509_get_default_cert_dir", api.default_cert_dir) &&
         bind(lib, "X509_verify_cert", api.verify_cert) &&
         bind(lib, "SSL_CTX_set_cert_store", api.ctx_set_cert_store) &&
         bind(lib, "SSL_CTX_set_cert_verify_callback", api.ctx_set_verify_callback) &&
         bind(lib, "SSL_CTX_set_info_callback", api.ctx_set_info_callback) &&
         bind(lib, "SSL_CTX_sess_set_new_cb", api.ctx_set_new_session) &&
         bind(lib, "SSL_CTX_sess_get_new_cb", api.ctx_get_new_session) && bind(lib, "SSL_CTX_ctrl", api.ctx_ctrl) &&
         bind(lib, "SSL_CTX_set_ex_data", api.ctx_set_ex_data) &&
         bind(lib, "SSL_CTX_get_ex_data", api.ctx_get_ex_data) && bind(lib, "SSL_get_SSL_CTX", api.ssl_ctx_of) &&
         bind(lib, "SSL_get_session", api.get_session) && bind(lib, "SSL_set_session", api.set_session) &&
         bind(lib, "SSL_get_verify_result", api.verify_result) &&
         bind(lib, "SSL_get_servername", api.servername) && bind(lib, "SSL_session_reused", api.session_reused) &&
         bind(lib, "SSL_SESSION_free", api.session_free) &&
         bind(lib, "SSL_SESSION_dup", api.session_dup) &&
         bind(lib, "SSL_SESSION_is_resumable", api.session_resumable) &&
         bind(lib, "SSL_SESSION_get_time", api.session_time) &&
         bind(lib, "SSL_SESSION_get_timeout", api.session_timeout) &&
         bind(lib, "SSL_SESSION_get0_hostname", api.session_hostname) &&
         bind(lib, "i2d_SSL_SESSION", api.session_to_der) && bind(lib, "d2i_SSL_SESSION", api.session_from_der) &&
         bind(lib, "TLS_client_method", api.client_method) && bind(lib, "SSL_CTX_new", api.ctx_new) &&
         bind(lib, "SSL_CTX_free", api.ctx_free) && bind(lib, "SSL_new", api.ssl_new) &&
         bind(lib, "SSL_free", api.ssl_free) && bind(lib, "ERR_clear_error", api.clear_errors);
}

// The loaded API, for the TLS library's callbacks, which take no argument
// of ours; set before any request can start.
const CurlApi* tls_api = nullptr;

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
    api.tls = bind_tls(lib, api);
    tls_api = &api;
    ready = true;
  });
  return ready ? &api : nullptr;
}

// ---- trust

// Whether `dir` holds a certificate under its subject's hash ("1a2b3c4d.0"),
// as OpenSSL's hashed lookup reads it.
bool holds_hashed_certificates(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(d)) {
    const std::string_view name(entry->d_name);
    const auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (name.size() >= 10 && name[8] == '.' && std::all_of(name.begin(), name.begin() + 8, hex) &&
        std::all_of(name.begin() + 9, name.end(), digit)) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// The process's trust store. Its certificates are read when a full
// handshake first checks a peer, not before: a resumed session checks
// none, and the system's bundle of some hundred authorities costs tens of
// milliseconds to parse. Without a bundle of the user's choosing the
// system's hashed folder is looked up instead, which reads the issuer's
// certificate alone.
struct Trust {
  const CurlApi* api = nullptr;
  X509_STORE* store = nullptr;
  std::string bundle;  // read on first use; empty when the hashed folder serves
  bool chosen = false;  // the bundle is the user's, not the system's
  std::string system_dir, system_bundle;
  std::once_flag filled;

  void add_hashed_dir(const std::string& dir) const {
    if (X509_LOOKUP* lookup = api->store_add_lookup(store, api->lookup_hash_dir()))
      api->lookup_ctrl(lookup, X509_L_ADD_DIR, dir.c_str(), X509_FILETYPE_PEM, nullptr);
  }
  void fill() {
    std::call_once(filled, [this] {
      if (bundle.empty() || api->store_load_locations(store, bundle.c_str(), nullptr) == 1 || !chosen) return;
      // A chosen bundle that cannot be read leaves the system's trust.
      if (holds_hashed_certificates(system_dir))
        add_hashed_dir(system_dir);
      else
        api->store_load_locations(store, system_bundle.c_str(), nullptr);
    });
  }
};

Trust* build_trust(const CurlApi& api) {
  if (!api.tls) return nullptr;
  const char* bundle = nullptr;
  const char* folder = nullptr;
  CURL* probe = api.easy_init();
  if (probe) {
    api.getinfo(probe, CURLINFO_CAINFO, &bundle);
    api.getinfo(probe, CURLINFO_CAPATH, &folder);
  }
  auto trust = std::make_unique<Trust>();
  trust->api = &api;
  trust->system_bundle = bundle ? bundle : api.default_cert_file();
  trust->system_dir = folder ? folder : api.default_cert_dir();
  if (probe) api.easy_cleanup(probe);
  trust->store = api.store_new();
  if (!trust->store) return nullptr;
  // The variable OpenSSL names for a trust store of the user's choosing (a
  // company's own authority, a test service's).
  if (const char* chosen = std::getenv("SSL_CERT_FILE"); chosen && *chosen) {
    trust->bundle = chosen;
    trust->chosen = true;
  } else if (holds_hashed_certificates(trust->system_dir)) {
    trust->add_hashed_dir(trust->system_dir);
  } else {
    trust->bundle = trust->system_bundle;
  }
  return trust.release();  // kept for the process
}

// Null when no store of this process's own can be built (libcurl then
// loads its bundle for each connection).
Trust* trust(const CurlApi& api) {
  static std::once_flag once;
  static Trust* made = nullptr;
  std::call_once(once, [&] { made = build_trust(api); });
  return made;
}

// OpenSSL's check of the peer's chain, once the store holds its certificates.
int verify_with_trust(X509_STORE_CTX* chain, void* user) {
  auto* t = static_cast<Trust*>(user);
  t->fill();
  return t->api->verify_cert(chain);
}

// ---- sessions kept across processes

// A TLS session ticket lets the next process's handshake with the same
// service skip the certificate and its check. One file a host and port
// under ~/.vorbix/tls-sessions/, 0600, in a folder 0700: it is a
// credential for the session, never shown or logged.
constexpr std::size_t kMostSessionBytes = 16 * 1024;
constexpr std::string_view kSessionMagic = "vorbix tls session 1\n";
// A process that keeps talking rewrites its host's file at most this often.
constexpr auto kSessionRewrite = std::chrono::minutes(10);

std::filesystem::path sessions_dir() {
  const std::filesystem::path vorbix = fs::home_dir() / ".vorbix";
  fs::contain_under(vorbix);
  return vorbix / "tls-sessions";
}

// "host_port", the host's characters outside [a-z0-9.-] as '_'; the file
// names its host and port again inside, which is what is checked.
std::string session_file_name(const std::string& host, int port) {
  std::string name;
  for (char c : host) name += std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' ? c : '_';
  return name + "_" + std::to_string(port);
}

// One service's session in this process: what its file held, then each
// newer ticket the service sent.
class SessionSlot {
 public:
  SessionSlot(const CurlApi& api, std::string host, int port)
      : api_(api), host_(std::move(host)), label_(host_ + ":" + std::to_string(port)),
        name_(session_file_name(host_, port)) {}

  const std::string& host() const { return host_; }

  // A copy of the session to offer, the caller's to drop; null when none.
  // Each connection gets its own: one that ends uncleanly marks the
  // session it used as not to be resumed.
  SSL_SESSION* take() {
    std::lock_guard lock(mutex_);
    load_locked();
    return session_ ? api_.session_dup(session_) : nullptr;
  }
  // Reads the file ahead of the first handshake; whether a session is at
  // hand.
  bool load() {
    std::lock_guard lock(mutex_);
    load_locked();
    return session_ != nullptr;
  }

  // A ticket from a handshake whose peer passed its check (or that resumed
  // a session which had): kept for this process, and written for the next
  // one unless the file's own resumed and is not yet half through its life
  // (the write would only delay the answer).
  void keep(SSL_SESSION* fresh, bool resumed) {
    std::lock_guard lock(mutex_);
    loaded_ = true;
    if (api_.session_resumable(fresh) != 1) return;
    SSL_SESSION* copy = api_.session_dup(fresh);  // the connection's own stays its own
    if (!copy) return;
    if (session_) api_.session_free(session_);
    session_ = copy;
    if (resumed && file_fresh_until_ && std::time(nullptr) < *file_fresh_until_) return;
    const auto now = std::chrono::steady_clock::now();
    if (written_ && now - *written_ < kSessionRewrite) return;
    written_ = now;
    file_fresh_until_.reset();
    save_locked();
  }

 private:
  void load_locked() {
    if (loaded_) return;
    loaded_ = true;
    try {
      session_ = read_file();
    } catch (...) {
      session_ = nullptr;
    }
  }

  // The file's session, or null when it is missing, damaged, for another
  // service, expired, or not this user's alone.
  SSL_SESSION* read_file() {
    const std::filesystem::path dir = sessions_dir();
    fs::DataFile file = fs::try_open_data(dir / name_, dir.parent_path());
    if (!file) return nullptr;
    struct stat st{};
    if (::fstat(file.fd(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 ||
        file.size() > kMostSessionBytes)
      return nullptr;
    const std::string bytes = fs::read_data_range(file, 0, static_cast<std::size_t>(file.size()));
    const std::string head = std::string(kSessionMagic) + label_ + "\n";
    if (bytes.size() <= head.size() || bytes.compare(0, head.size(), head) != 0) return nullptr;
    const auto* der = reinterpret_cast<const unsigned char*>(bytes.data() + head.size());
    SSL_SESSION* read = api_.session_from_der(nullptr, &der, static_cast<long>(bytes.size() - head.size()));
    if (!read) return nullptr;
    const char* named = api_.session_hostname(read);
    const long started = api_.session_time(read);
    const long now = static_cast<long>(std::time(nullptr));
    const bool usable = api_.session_resumable(read) == 1 && (!named || lower(named) == host_) && started <= now + 60 &&
                        now < started + api_.session_timeout(read);
    if (usable) {
      file_fresh_until_ = started + api_.session_timeout(read) / 2;
      return read;
    }
    api_.session_free(read);
    return nullptr;
  }

  void save_locked() noexcept {
    try {
      const int size = api_.session_to_der(session_, nullptr);
      const std::string head = std::string(kSessionMagic) + label_ + "\n";
      if (size <= 0 || head.size() + static_cast<std::size_t>(size) > kMostSessionBytes) return;
      std::string content = head;
      content.resize(head.size() + static_cast<std::size_t>(size));
      auto* out = reinterpret_cast<unsigned char*>(content.data() + head.size());
      if (api_.session_to_der(session_, &out) != size) return;
      const std::filesystem::path dir = sessions_dir();
      fs::make_dirs(dir, std::filesystem::perms::owner_all);
      struct stat st{};
      if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
          (st.st_mode & 077) != 0)
        return;
      const std::filesystem::path path = dir / name_;
      // Whatever else stands at the file's name (a link above all) goes:
      // a session is never written through it.
      if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) fs::remove_no_follow(path);
      fs::WriteOptions options;
      options.mode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
      options.force_mode = true;
      options.make_parents = false;
      options.durable = false;  // a lost file costs one full handshake
      options.replace_odd = true;
      fs::write_atomic(path, content, options);
    } catch (...) {
    }
  }

  const CurlApi& api_;
  const std::string host_, label_, name_;
  std::mutex mutex_;
  bool loaded_ = false;
  SSL_SESSION* session_ = nullptr;
  std::optional<std::chrono::steady_clock::time_point> written_;
  std::optional<long> file_fresh_until_;  // while the file's session is usable
};

// The process's slots, one a host and port, kept to its end.
SessionSlot* session_slot(const CurlApi& api, const std::optional<UrlParts>& parts) {
  if (!api.tls || !parts || parts->scheme != "https") return nullptr;
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<SessionSlot>> slots;
  const int port = parts->port.value_or(443);
  const std::string key = parts->host + " " + std::to_string(port);
  std::lock_guard lock(mutex);
  auto& slot = slots[key];
  if (!slot) slot = std::make_unique<SessionSlot>(api, parts->host, port);
  return slot.get();
}

std::atomic<int (*)(SSL*, SSL_SESSION*)> curl_new_session{nullptr};

// The slot of the connection's service, when the handshake is with that
// service (not with a proxy on the way, whose name it would carry).
SessionSlot* slot_of(const SSL* ssl) {
  auto* slot = static_cast<SessionSlot*>(tls_api->ctx_get_ex_data(tls_api->ssl_ctx_of(ssl), 0));
  if (!slot) return nullptr;
  const char* sni = tls_api->servername(ssl, TLSEXT_NAMETYPE_host_name);
  return !sni || lower(sni) == slot->host() ? slot : nullptr;
}

// Before the ClientHello: the kept session goes on a connection for which
// libcurl has none of its own.
void on_tls_state(const SSL* ssl, int where, int) {
  if (!(where & SSL_CB_HANDSHAKE_START) || tls_api->get_session(ssl)) return;
  SessionSlot* slot = slot_of(ssl);
  if (!slot) return;
  if (SSL_SESSION* session = slot->take()) {
    tls_api->set_session(const_cast<SSL*>(ssl), session);
    tls_api->session_free(session);
  }
}

// Each new ticket is kept, then handed on to libcurl's own cache.
int on_new_session(SSL* ssl, SSL_SESSION* session) {
  if (SessionSlot* slot = slot_of(ssl); slot && tls_api->verify_result(ssl) == X509_V_OK)
    slot->keep(session, tls_api->session_reused(ssl) == 1);
  const auto chained = curl_new_session.load();
  return chained ? chained(ssl, session) : 0;
}

// ---- the first connection, opened early

// A hook's upload waits for its record, then for a connection. The
// connection's TCP handshake starts as the process does, beside that work,
// and goes to the first request that opens a connection to that address;
// libcurl then speaks on it as on one of its own. Only where libcurl would
// connect straight to the service, never through a proxy.
bool same_address(const sockaddr* a, const sockaddr* b, socklen_t len) {
  if (a->sa_family != b->sa_family) return false;
  if (a->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    const auto* x = reinterpret_cast<const sockaddr_in*>(a);
    const auto* y = reinterpret_cast<const sockaddr_in*>(b);
    return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
  }
  if (a->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    const auto* x = reinterpret_cast<const sockaddr_in6*>(a);
    const auto* y = reinterpret_cast<const sockaddr_in6*>(b);
    return x->sin6_port == y->sin6_port && x->sin6_scope_id == y->sin6_scope_id &&
           std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0;
  }
  return false;
}

class EarlyConnection {
 public:
  // Starts the handshake with `addr`, in place of an earlier one no
  // request took. `sole`: the host has no other address.
  void start(const sockaddr* addr, socklen_t len, bool sole) {
    if (len > sizeof(sockaddr_storage)) return;
    const int fd = ::socket(addr->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return;
    int rc;
    do rc = ::connect(fd, addr, len);
    while (rc != 0 && errno == EINTR);
    if (rc != 0 && errno != EINPROGRESS) {
      ::close(fd);
      return;
    }
    std::lock_guard lock(mutex_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    std::memcpy(&addr_, addr, len);
    len_ = len;
    sole_ = sole;
  }
  // The early socket, connected, for a request opening a connection to
  // `addr`; -1 when there is none for that address or its handshake failed.
  // For a host's only address the handshake has the request's `wait_ms` to
  // finish, as libcurl's own would; where libcurl would try the next
  // address of several when this one is slow, only a finished one is taken.
  int take(const sockaddr* addr, socklen_t len, long wait_ms) {
    int fd;
    {
      std::lock_guard lock(mutex_);
      if (fd_ < 0 || len != len_ || !same_address(addr, reinterpret_cast<const sockaddr*>(&addr_), len)) return -1;
      fd = std::exchange(fd_, -1);
      if (!sole_) wait_ms = 0;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
      pollfd p{fd, POLLOUT, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      const int n = ::poll(&p, 1, static_cast<int>(std::max<long>(0, left.count())));
      if (n < 0 && errno == EINTR && !errors::interrupt_requested()) continue;
      int error = 0;
      socklen_t error_len = sizeof error;
      if (n == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &error_len) == 0 && error == 0) return fd;
      ::close(fd);
      return -1;
    }
  }

 private:
  std::mutex mutex_;
  int fd_ = -1;
  sockaddr_storage addr_{};
  socklen_t len_ = 0;
  bool sole_ = false;
};

EarlyConnection early_connection;

// Whether libcurl would reach this host through a proxy of the environment.
bool proxied(const UrlParts& parts) {
  if (is_loopback_host(parts.host)) return false;  // never proxied: see perform
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    if (const char* value = std::getenv(name); value && *value) return true;
  return false;
}

// The service's address when its host is an address already; else nullopt.
std::optional<sockaddr_storage> literal_address(const UrlParts& parts, socklen_t& len) {
  const auto port = static_cast<std::uint16_t>(parts.port.value_or(parts.scheme == "https" ? 443 : 80));
  sockaddr_storage out{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  if (::inet_pton(AF_INET, parts.host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof(sockaddr_in);
    return out;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (::inet_pton(AF_INET6, parts.host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
    return out;
  }
  return std::nullopt;
}

// A name's first address, the one libcurl's own lookup gives it first. A
// lookup that does not answer within its wait is left to finish alone:
// what it fills is never freed.
void start_by_name(const UrlParts& parts) {
  struct Lookup {
    std::string host, port;
    addrinfo hints{};
    gaicb request{};
  };
  auto* lookup = new Lookup{parts.host, std::to_string(parts.port.value_or(parts.scheme == "https" ? 443 : 80))};
  lookup->hints.ai_socktype = SOCK_STREAM;
  lookup->hints.ai_flags = AI_NUMERICSERV;
  lookup->request.ar_name = lookup->host.c_str();
  lookup->request.ar_service = lookup->port.c_str();
  lookup->request.ar_request = &lookup->hints;
  gaicb* list[] = {&lookup->request};
  if (::getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr) != 0) {
    delete lookup;
    return;
  }
  const timespec wait{1, 0};
  while (::gai_error(&lookup->request) == EAI_INPROGRESS)
    if (::gai_suspend(list, 1, &wait) == EAI_AGAIN) return;  // left running
  if (::gai_error(&lookup->request) == 0 && lookup->request.ar_result) {
    const addrinfo* first = lookup->request.ar_result;
    early_connection.start(first->ai_addr, first->ai_addrlen, first->ai_next == nullptr);
    ::freeaddrinfo(lookup->request.ar_result);
  }
  delete lookup;
}

// libcurl's socket for a new connection: the early one where it is for the
// same address.
struct SocketChoice {
  long wait_ms = 0;
  curl_socket_t handed = CURL_SOCKET_BAD;
};

curl_socket_t open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* choice = static_cast<SocketChoice*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN && address->socktype == SOCK_STREAM) {
    const int fd = early_connection.take(&address->addr, address->addrlen, choice->wait_ms);
    if (fd >= 0) return choice->handed = fd;
  }
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

int socket_options(void* user, curl_socket_t fd, curlsocktype) {
  return fd == static_cast<SocketChoice*>(user)->handed ? CURL_SOCKOPT_ALREADY_CONNECTED : CURL_SOCKOPT_OK;
}

struct TlsSetup {
  const CurlApi* api;
  Trust* trust;
  SessionSlot* slot;
};

CURLcode install_tls(CURL*, void* ssl_ctx, void* user) {
  const auto* setup = static_cast<const TlsSetup*>(user);
  const CurlApi& api = *setup->api;
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  api.store_up_ref(setup->trust->store);
  api.ctx_set_cert_store(ctx, setup->trust->store);
  api.ctx_set_verify_callback(ctx, verify_with_trust, setup->trust);
  if (!setup->slot) return CURLE_OK;
  api.ctx_set_ex_data(ctx, 0, setup->slot);
  api.ctx_set_info_callback(ctx, on_tls_state);
  if (auto* theirs = api.ctx_get_new_session(ctx); theirs && theirs != on_new_session) curl_new_session = theirs;
  api.ctx_ctrl(ctx, SSL_CTRL_SET_SESS_CACHE_MODE, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL, nullptr);
  api.ctx_set_new_session(ctx, on_new_session);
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
  const std::optional<UrlParts> parts = split_url(url);
  const bool direct = parts && (parts->scheme == "http" || parts->scheme == "https") && !proxied(*parts);
  socklen_t len = 0;
  const std::optional<sockaddr_storage> literal = direct ? literal_address(*parts, len) : std::nullopt;
  if (literal) early_connection.start(reinterpret_cast<const sockaddr*>(&*literal), len, true);
  const CurlApi* api = curl_api();
  if (direct && !literal && api) {
    try {
      start_by_name(*parts);
    } catch (...) {
    }
  }
  if (!api || !parts || parts->scheme != "https") return;
  Trust* t = trust(*api);
  // The kept session is read here, beside the caller's work. A handshake
  // that will check the peer's certificate finds the store filled; one
  // that resumes the session needs none.
  SessionSlot* slot = session_slot(*api, parts);
  if (t && !(slot && slot->load())) t->fill();
  // The TLS library sets up its algorithms on its first context and
  // connection, which the request would otherwise wait for.
  if (SSL_CTX* ctx = api->ctx_new(api->client_method())) {
    if (SSL* ssl = api->ssl_new(ctx)) api->ssl_free(ssl);
    api->ctx_free(ctx);
  }
  api->clear_errors();  // what failed here is no later call's failure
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
  TlsSetup tls{api, parts && parts->scheme == "https" ? trust(*api) : nullptr, nullptr};
  if (tls.trust) {
    tls.slot = session_slot(*api, parts);
    api->setopt(h, CURLOPT_CAINFO, nullptr);
    api->setopt(h, CURLOPT_CAPATH, nullptr);
    api->setopt(h, CURLOPT_SSL_CTX_FUNCTION, install_tls);
    api->setopt(h, CURLOPT_SSL_CTX_DATA, &tls);
  }
  if (parts && is_loopback_host(parts->host))
    api->setopt(h, CURLOPT_PROXY, "");  // loopback traffic never goes through a proxy
  SocketChoice socket_choice{budget_ms};
  api->setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  api->setopt(h, CURLOPT_OPENSOCKETDATA, &socket_choice);
  api->setopt(h, CURLOPT_SOCKOPTFUNCTION, socket_options);
  api->setopt(h, CURLOPT_SOCKOPTDATA, &socket_choice);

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
