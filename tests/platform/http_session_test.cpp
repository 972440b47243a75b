// A TLS session kept across processes: the next process resumes it, and
// a session file that is not plainly this user's, this service's and
// whole is ignored and replaced.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <string>

#include "support/fake_routes.hpp"
#include "support/fake_service.hpp"
#include "support/file_io.hpp"
#include "support/temp_dirs.hpp"
#include "vorbix/platform/http.hpp"

namespace vorbix::testing {
namespace {

namespace stdfs = std::filesystem;

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  ASSERT_NE(ext, nullptr);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* make_certificate(EVP_PKEY* key, const char* name, X509* issuer, EVP_PKEY* issuer_key, bool authority) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), authority ? 1 : 2);
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(issuer ? issuer : cert));
  if (authority) {
    add_extension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert, cert, NID_key_usage, "critical,keyCertSign");
  } else {
    add_extension(cert, issuer, NID_subject_alt_name, "IP:127.0.0.1");
  }
  X509_sign(cert, issuer_key, EVP_sha256());
  return cert;
}

void write_pem(const stdfs::path& file, X509* cert, EVP_PKEY* key) {
  FILE* out = std::fopen(file.c_str(), "w");
  ASSERT_NE(out, nullptr);
  if (cert) PEM_write_X509(out, cert);
  if (key) PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(out);
}

// An authority, and the service's certificate for 127.0.0.1 signed by it.
struct Authority {
  TempDir dir{"vorbix-tls"};
  stdfs::path ca = dir.path() / "ca.pem", cert = dir.path() / "service.pem", key = dir.path() / "service.key";
  Authority() {
    EVP_PKEY* ca_key = EVP_EC_gen("P-256");
    EVP_PKEY* service_key = EVP_EC_gen("P-256");
    X509* ca_cert = make_certificate(ca_key, "test authority", nullptr, ca_key, true);
    X509* service_cert = make_certificate(service_key, "127.0.0.1", ca_cert, ca_key, false);
    write_pem(ca, ca_cert, nullptr);
    write_pem(cert, service_cert, nullptr);
    write_pem(key, nullptr, service_key);
    X509_free(service_cert);
    X509_free(ca_cert);
    EVP_PKEY_free(service_key);
    EVP_PKEY_free(ca_key);
  }
};

class TlsSessionAcrossProcesses : public ::testing::Test {
 protected:
  Authority authority;
  TempHome home;
  FakeService fake{FakeService::Tls{authority.cert.string(), authority.key.string()}};
  stdfs::path file = home.path() / ".vorbix" / "tls-sessions" / ("127.0.0.1_" + std::to_string(fake.port()));

  void SetUp() override {
    home.unsetenv("VORBIX_API_KEY");
    home.setenv("VORBIX_API_URL", fake.url());
    home.setenv("SSL_CERT_FILE", authority.ca.string());
    routes::projects(fake, Json::array());
  }

  // One process's request to the service (the key's check); whether its
  // connection resumed a session.
  bool next_process_resumes() {
    fake.clear_requests();
    RunOptions options;
    options.stdin_data = "test-key";
    const RunResult run = run_vorbix({"setup", "auth", "-"}, options);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    const auto requests = fake.requests_to("GET", "/api/agent/projects");
    EXPECT_EQ(requests.size(), 1u) << run.out << run.err;
    return !requests.empty() && requests.back().tls_resumed;
  }

  void expect_private_file() const {
    struct stat st {};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::lstat(file.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
};

TEST_F(TlsSessionAcrossProcesses, TheNextProcessResumesTheSessionTheFirstWasGiven) {
  EXPECT_FALSE(next_process_resumes());
  expect_private_file();
  const std::string saved = read_file(file);
  EXPECT_EQ(saved.rfind("vorbix tls session 1\n127.0.0.1:" + std::to_string(fake.port()) + "\n", 0), 0u);
  EXPECT_EQ(saved.find("test-key"), std::string::npos);
  EXPECT_TRUE(next_process_resumes());
  EXPECT_TRUE(next_process_resumes());
  expect_private_file();
}

// The header and the session of a file the first process wrote.
struct SessionFile {
  std::string head, der;
};

SessionFile split(const std::string& bytes) {
  const auto second_line = bytes.find('\n', bytes.find('\n') + 1);
  return {bytes.substr(0, second_line + 1), bytes.substr(second_line + 1)};
}

// The same session, started `age` seconds ago.
std::string aged(const std::string& der, long age) {
  const auto* in = reinterpret_cast<const unsigned char*>(der.data());
  SSL_SESSION* session = d2i_SSL_SESSION(nullptr, &in, static_cast<long>(der.size()));
  if (!session) return {};
  SSL_SESSION_set_time(session, static_cast<long>(std::time(nullptr)) - age);
  std::string out(static_cast<std::size_t>(i2d_SSL_SESSION(session, nullptr)), '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  i2d_SSL_SESSION(session, &p);
  SSL_SESSION_free(session);
  return out;
}

// Each file a full handshake follows: the process checks the certificate
// as ever, and a file of its own, whole and private, takes the place.
TEST_F(TlsSessionAcrossProcesses, AFileNotPlainlyThisServicesSessionIsIgnoredAndReplaced) {
  ASSERT_FALSE(next_process_resumes());
  const SessionFile good = split(read_file(file));
  ASSERT_FALSE(good.der.empty());
  TempDir elsewhere;
  const stdfs::path target = elsewhere.path() / "session";
  struct Case {
    const char* name;
    std::function<void()> spoil;
  };
  const std::vector<Case> cases = {
      {"damaged", [&] { write_file(file, good.head + good.der.substr(0, good.der.size() / 2)); }},
      {"not a session", [&] { write_file(file, "api_key: test-key\n"); }},
      {"another service's",
       [&] { write_file(file, "vorbix tls session 1\n127.0.0.1:1\n" + good.der); }},
      {"expired", [&] { write_file(file, good.head + aged(good.der, 3 * 86400)); }},
      {"readable by others",
       [&] {
         write_file(file, good.head + good.der);
         stdfs::permissions(file, stdfs::perms(0644));
       }},
      {"a link to a session",
       [&] {
         write_file(target, good.head + good.der);
         stdfs::permissions(target, stdfs::perms(0600));
         stdfs::remove(file);
         stdfs::create_symlink(target, file);
       }},
  };
  // Each case starts from the private file the case before left.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    EXPECT_FALSE(next_process_resumes());
    expect_private_file();
    EXPECT_EQ(split(read_file(file)).head, good.head);
    EXPECT_TRUE(next_process_resumes());
  }
  // The link's target was neither followed nor written.
  EXPECT_EQ(read_file(target), good.head + good.der);
}

// The TLS library's trust is set up once a process: the tests that speak
// TLS in this process share one authority.
const Authority& in_process_authority() {
  static const Authority authority;
  return authority;
}

// Within one process, a new connection (the one before broke off, and
// libcurl's cache went with its handle) resumes the session the first was
// given.
TEST(TlsSessionInProcess, ANewConnectionAfterOneThatBrokeOffResumes) {
  namespace http = vorbix::platform::http;
  const Authority& authority = in_process_authority();
  TempHome home;
  home.setenv("SSL_CERT_FILE", authority.ca.string());
  FakeService fake{FakeService::Tls{authority.cert.string(), authority.key.string()}};
  fake.keep_connections_alive();
  fake.on("GET", "/ok", Scripted{200, "{}"});
  fake.on("GET", "/hang-up", Scripted{.drop = true});
  auto get = [&](const std::string& path) { return http::perform({.url = fake.url() + path, .timeout = 10}); };
  ASSERT_EQ(get("/ok").status, 200);
  EXPECT_EQ(get("/hang-up").status, 0);
  const http::Response again = get("/ok");
  ASSERT_EQ(again.status, 200) << again.failure_detail;
  const auto requests = fake.requests_to("GET", "/ok");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests.front().tls_resumed);
  EXPECT_TRUE(requests.back().tls_resumed);
}

// The connection warm_up opened carries the TLS handshake and the request.
TEST(TlsSessionInProcess, ARequestOverTheConnectionOpenedEarlyIsChecked) {
  namespace http = vorbix::platform::http;
  const Authority& authority = in_process_authority();
  TempHome home;
  home.setenv("SSL_CERT_FILE", authority.ca.string());
  FakeService fake{FakeService::Tls{authority.cert.string(), authority.key.string()}};
  fake.on("GET", "/ok", Scripted{200, "{}"});
  http::warm_up(fake.url() + "/ok");
  const http::Response r = http::perform({.url = fake.url() + "/ok", .timeout = 10});
  EXPECT_EQ(r.status, 200) << r.failure_detail;
  EXPECT_EQ(fake.requests_to("GET", "/ok").size(), 1u);
  http::close_idle_connections();
}

}  // namespace
}  // namespace vorbix::testing
