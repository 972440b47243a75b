// Each answer is a 200 with a JSON-looking start and then filler, produced
// chunk by chunk in the content provider as the client reads.
#include "support/hostile_server.hpp"

#include <httplib.h>

#include "vorbix/platform/http.hpp"
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace vorbix::testing {

namespace {

constexpr std::size_t kGigabyte = std::size_t{1} << 30;
constexpr std::size_t kChunk = 64 * 1024;

}  // namespace

// State shared between the owning thread and httplib's threads. The content providers keep a
// pointer to it after answer() has returned, so it must outlive the server thread, which the
// destructor joins.
struct HostileServer::Impl {
  HostileBody body;
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::atomic<long long> sent{0};
  // Atomic because write() reads it without the mutex.
  std::atomic<bool> stopping{false};
  std::mutex mutex;
  std::condition_variable stop_signal;
  const std::string filler = std::string(kChunk, ' ');

  // True when the full time passed, false as soon as the server is stopping, including when it
  // already was before the call.
  bool pause(double seconds) {
    std::unique_lock lock(mutex);
    return !stop_signal.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return stopping.load(); });
  }

  // Counts bytes only once the sink has taken them, the opening bracket included. False travels
  // back through the provider and makes httplib give up the body.
  bool write(httplib::DataSink& sink, const char* data, std::size_t n) {
    if (stopping || !sink.write(data, n)) return false;
    sent += static_cast<long long>(n);
    return true;
  }

  void answer(const httplib::Request&, httplib::Response& res) {
    switch (body) {
      case HostileBody::gigabyte:
        // httplib calls the provider again and again with the offset reached and the length still
        // owed, until the announced size is met.
        res.set_content_provider(kGigabyte, "application/json",
                                 [this](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                   const std::size_t n = std::min(length, kChunk);
                                   // The bracket takes one byte of the first chunk, so the filler
                                   // gives n - 1 and the call still sends 65536 bytes. At that
                                   // size the whole body takes 16384 calls.
                                   if (offset == 0) return write(sink, "[", 1) && write(sink, filler.data(), n - 1);
                                   return write(sink, filler.data(), n);
                                 });
        break;
      case HostileBody::endless:
        // The sink's done() is never called, so the stream ends only when a write fails or the
        // server stops.
        res.set_chunked_content_provider("application/json", [this](std::size_t offset, httplib::DataSink& sink) {
          if (offset == 0 && !write(sink, "[", 1)) return false;
          return write(sink, filler.data(), filler.size());
        });
        break;
      case HostileBody::drip:
        res.set_chunked_content_provider("application/json", [this](std::size_t offset, httplib::DataSink& sink) {
          // The first byte leaves at once and each later one waits first; a stop during the wait
          // ends the stream without another byte.
          if (offset > 0 && !pause(0.2)) return false;
          return write(sink, offset == 0 ? "[" : " ", 1);
        });
        break;
    }
  }
};

HostileServer::HostileServer(HostileBody body) : impl_(std::make_unique<Impl>()) {
  // Set before the server thread starts, so the handlers can read it without a lock.
  impl_->body = body;
  auto& server = impl_->server;
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { impl_->answer(req, res); };
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.Put(".*", handler);
  server.Delete(".*", handler);
  impl_->port = server.bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) throw std::runtime_error("hostile server: cannot bind 127.0.0.1");
  impl_->thread = std::thread([&server] { server.listen_after_bind(); });
  // Polls for about two seconds at most until the accept loop runs.
  for (int i = 0; i < 2000 && !server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HostileServer::~HostileServer() {
  // This process's kept-alive connections hang up, so that no server thread
  // waits out its keep-alive time for them.
  vorbix::platform::http::close_idle_connections();
  {
    // The flag is atomic, yet it is set under the mutex: otherwise it could change between pause()
    // testing it and going to sleep, and the wake-up would be missed.
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  // Sleeping drips are woken before the server is stopped, and the join comes last because the
  // thread still uses the server inside Impl.
  impl_->stop_signal.notify_all();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string HostileServer::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

long long HostileServer::bytes_sent() const { return impl_->sent.load(); }

const char* name_of(HostileBody body) {
  switch (body) {
    case HostileBody::gigabyte: return "a 1 GB body";
    case HostileBody::endless: return "an endless chunked body";
    case HostileBody::drip: return "a drip of one byte per 0.2 s";
  }
  // Reached only by a value outside the enumerators.
  return "?";
}

struct UntrustedTlsServer::Impl {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;

  // Makes a fresh P-256 key and certificate in memory for each server, so no files are needed.
  Impl() {
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    // Valid from now for 3600 seconds.
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    // Issuer and subject are the same name, which with its own key makes the certificate
    // self-signed. Signing has to come last, since the signature covers the fields set above.
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    server = std::make_unique<httplib::SSLServer>(cert, key);
  }
  ~Impl() {
    // The server goes before the certificate and key it was built from.
    server.reset();
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

UntrustedTlsServer::UntrustedTlsServer() : impl_(std::make_unique<Impl>()) {
  auto& server = *impl_->server;
  server.Get(".*", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  impl_->port = server.bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) throw std::runtime_error("untrusted TLS server: cannot bind 127.0.0.1");
  impl_->thread = std::thread([&server] { server.listen_after_bind(); });
  for (int i = 0; i < 2000 && !server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

UntrustedTlsServer::~UntrustedTlsServer() {
  // Stopping ends the listen loop, without which the join would not return; the thread must be
  // finished before Impl is destroyed.
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string UntrustedTlsServer::url() const { return "https://127.0.0.1:" + std::to_string(impl_->port); }

}  // namespace vorbix::testing
