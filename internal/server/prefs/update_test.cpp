// The update check against a loopback HTTPS publisher with a certificate
// authority of the test's own, made fresh for each run.
#include "internal/server/prefs/update.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/server/testing/apptest.h"

namespace varnok::server {
namespace {

namespace fs = std::filesystem;

struct pkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct x509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct sslCtxDeleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct sslDeleter {
  void operator()(SSL* s) const { SSL_free(s); }
};
using pkeyPtr = std::unique_ptr<EVP_PKEY, pkeyDeleter>;
using x509Ptr = std::unique_ptr<X509, x509Deleter>;

void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  ASSERT_NE(ext, nullptr) << value;
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for key, signed by signer (self-signed when issuer is null).
x509Ptr makeCert(EVP_PKEY* key, EVP_PKEY* signer, X509* issuer, const char* cn, bool ca, long serial) {
  x509Ptr cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* iss = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(iss));
  if (ca) {
    addExt(cert.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
    addExt(cert.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(cert.get(), iss, NID_basic_constraints, "critical,CA:FALSE");
    addExt(cert.get(), iss, NID_key_usage, "critical,digitalSignature");
    addExt(cert.get(), iss, NID_ext_key_usage, "serverAuth");
    addExt(cert.get(), iss, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  EXPECT_GT(X509_sign(cert.get(), signer, EVP_sha256()), 0);
  return cert;
}

// What the fake publisher answers.
struct publisherAnswer {
  int status = 200;
  std::string body;
};

// An HTTPS server on 127.0.0.1 that answers every request with the answer it
// is told, one connection at a time, and counts the requests.
class fakePublisher {
 public:
  explicit fakePublisher(const fs::path& dir) {
    pkeyPtr caKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    pkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    x509Ptr caCert = makeCert(caKey.get(), caKey.get(), nullptr, "varnok test CA", true, 1);
    x509Ptr cert = makeCert(key.get(), caKey.get(), caCert.get(), "127.0.0.1", false, 2);
    caFile = (dir / "ca.pem").string();
    FILE* f = std::fopen(caFile.c_str(), "w");
    PEM_write_X509(f, caCert.get());
    std::fclose(f);

    ctx.reset(SSL_CTX_new(TLS_server_method()));
    SSL_CTX_use_certificate(ctx.get(), cert.get());
    SSL_CTX_use_PrivateKey(ctx.get(), key.get());

    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener, 16), 0);
    socklen_t len = sizeof addr;
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    loop = std::jthread([this](std::stop_token st) { serve(st); });
  }
  ~fakePublisher() {
    loop.request_stop();
    loop.join();
    ::close(listener);
  }

  std::string URL(const std::string& path = "/download.php?api=version") const {
    return "https://127.0.0.1:" + std::to_string(port) + path;
  }
  void Answer(publisherAnswer a) {
    std::scoped_lock lock(mu);
    answer = std::move(a);
  }
  // Holds every answer back until the test ends (a publisher that hangs).
  void Hang() { hang = true; }
  int Requests() const { return requests; }
  std::string LastTarget() {
    std::scoped_lock lock(mu);
    return lastTarget;
  }

  std::string caFile;

 private:
  void serve(std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) continue;
      timeval tv{5, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      handle(fd, st);
      ::close(fd);
    }
  }

  void handle(int fd, std::stop_token st) {
    std::unique_ptr<SSL, sslDeleter> ssl(SSL_new(ctx.get()));
    SSL_set_fd(ssl.get(), fd);
    if (SSL_accept(ssl.get()) <= 0) return;
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      int n = SSL_read(ssl.get(), buf, sizeof buf);
      if (n <= 0) return;
      req.append(buf, static_cast<size_t>(n));
    }
    ++requests;
    publisherAnswer a;
    {
      std::scoped_lock lock(mu);
      auto sp1 = req.find(' ');
      auto sp2 = req.find(' ', sp1 + 1);
      lastTarget = req.substr(sp1 + 1, sp2 - sp1 - 1);
      a = answer;
    }
    while (hang && !st.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::string resp = "HTTP/1.1 " + std::to_string(a.status) + " X\r\nContent-Length: " +
                       std::to_string(a.body.size()) + "\r\nConnection: close\r\n\r\n" + a.body;
    SSL_write(ssl.get(), resp.data(), static_cast<int>(resp.size()));
    SSL_shutdown(ssl.get());
  }

  std::unique_ptr<SSL_CTX, sslCtxDeleter> ctx;
  int listener = -1;
  int port = 0;
  std::atomic<int> requests = 0;
  std::atomic<bool> hang = false;
  std::mutex mu;
  publisherAnswer answer;  // guarded by mu
  std::string lastTarget;  // guarded by mu
  std::jthread loop;       // last: joined first
};

// The update handler behind a real HTTP server, with a clock the test moves.
class updateRig {
 public:
  explicit updateRig(UpdateCheckOptions opt, std::string version = "1.6.1") {
    opt.now = [this] { return now.load(); };
    server = std::make_unique<httpd::Server>(
        httpd::ServerOptions{.addr = "127.0.0.1:0", .handler = newUpdateHandler(std::move(version), std::move(opt))});
    if (!server->Listen()) std::abort();
    serving = std::jthread([this] { (void)server->Serve(); });
  }
  ~updateRig() {
    server->Stop();
    serving.join();
  }

  testing::Response Get() { return testing::Client(server->Port()).Get("/api/update"); }
  std::string Body() { return Get().body; }
  void Advance(std::chrono::seconds d) { now = now.load() + d; }

  std::atomic<std::chrono::steady_clock::time_point> now{std::chrono::steady_clock::time_point{} + std::chrono::hours(1000)};
  std::unique_ptr<httpd::Server> server;
  std::jthread serving;
};

std::string status(const std::string& latest, bool available) {
  return "{\"current_version\":\"1.6.1\",\"latest_version\":\"" + latest +
         "\",\"update_available\":" + (available ? "true" : "false") + "}\n";
}

class UpdateCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake publisher writes to clients that stop reading early.
    signal(SIGPIPE, SIG_IGN);
    // The check honours proxies from the environment; these tests talk to
    // loopback only.
    for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);
    char tmpl[] = "/tmp/varnok-update-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    publisher = std::make_unique<fakePublisher>(dir);
  }
  void TearDown() override {
    publisher.reset();
    fs::remove_all(dir);
  }
  UpdateCheckOptions options() const { return {.endpoint = publisher->URL(), .caBundle = publisher->caFile}; }

  fs::path dir;
  std::unique_ptr<fakePublisher> publisher;
};

TEST_F(UpdateCheck, AnswersOfThePublisher) {
  struct Case {
    publisherAnswer answer;
    std::string latest;
    bool available;
  };
  const Case cases[] = {
      {{200, "1.7.0\n"}, "1.7.0", true},
      {{200, "v1.6.1"}, "1.6.1", false},
      {{200, "1.7"}, "1.7", true},
      {{200, "2"}, "2", true},
      {{200, "1.6.1-beta"}, "1.6.1-beta", false},
      {{200, "1.6.2-rc.1"}, "1.6.2-rc.1", true},
      {{200, " \t1.6.1+build.7\r\n"}, "1.6.1+build.7", false},
      {{200, "1.6.0"}, "1.6.0", false},
      {{200, "1.6.10"}, "1.6.10", true},
      {{200, std::string(1019, ' ') + "1.7.0"}, "1.7.0", true},  // 1024 bytes: still a version
      // Not counted: no version, too long, not 200.
      {{200, "vv1.7.0"}, "", false},
      {{200, "1.07.0"}, "", false},
      {{200, "1.7-beta"}, "", false},
      {{200, ""}, "", false},
      {{200, "<html>1.7.0</html>"}, "", false},
      {{200, std::string(1020, ' ') + "1.7.0"}, "", false},  // 1025 bytes
      {{200, std::string(200000, '1')}, "", false},
      {{404, "1.7.0"}, "", false},
      {{500, "1.7.0"}, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.body.substr(0, 40) + " status " + std::to_string(c.answer.status));
    publisher->Answer(c.answer);
    updateRig rig(options());
    auto r = rig.Get();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("cache-control"), "no-store");
    EXPECT_EQ(r.Header("content-type"), "application/json");
    EXPECT_EQ(r.body, status(c.latest, c.available));
  }
  EXPECT_EQ(publisher->LastTarget(), "/download.php?api=version");
}

TEST_F(UpdateCheck, AsksOnceAnHourAfterSuccessAndOnceAMinuteAfterFailure) {
  publisher->Answer({404, ""});
  updateRig rig(options());
  EXPECT_EQ(rig.Body(), status("", false));
  EXPECT_EQ(publisher->Requests(), 1);

  publisher->Answer({200, "1.7.0"});
  rig.Advance(std::chrono::seconds(59));
  EXPECT_EQ(rig.Body(), status("", false));
  EXPECT_EQ(publisher->Requests(), 1);
  rig.Advance(std::chrono::seconds(2));
  EXPECT_EQ(rig.Body(), status("1.7.0", true));
  EXPECT_EQ(publisher->Requests(), 2);

  // Fresh for an hour, whatever the publisher says meanwhile.
  publisher->Answer({200, "1.8.0"});
  rig.Advance(std::chrono::minutes(59));
  EXPECT_EQ(rig.Body(), status("1.7.0", true));
  EXPECT_EQ(publisher->Requests(), 2);
  rig.Advance(std::chrono::minutes(2));
  EXPECT_EQ(rig.Body(), status("1.8.0", true));
  EXPECT_EQ(publisher->Requests(), 3);

  // A failed re-check forgets the announced version at once.
  publisher->Answer({200, "garbage"});
  rig.Advance(std::chrono::minutes(61));
  EXPECT_EQ(rig.Body(), status("", false));
  EXPECT_EQ(publisher->Requests(), 4);
}

TEST_F(UpdateCheck, UnreachableOrSlowPublisher) {
  // A closed port.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  {
    updateRig rig({.endpoint = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/download.php?api=version",
                   .caBundle = publisher->caFile});
    EXPECT_EQ(rig.Body(), status("", false));
  }
  // A certificate that the client does not trust (the system's CAs only).
  {
    publisher->Answer({200, "1.7.0"});
    updateRig rig({.endpoint = publisher->URL()});
    EXPECT_EQ(rig.Body(), status("", false));
    EXPECT_EQ(publisher->Requests(), 0);
  }
  // No answer within the time-out; the next request within the minute does
  // not ask again.
  {
    publisher->Hang();
    auto opt = options();
    opt.timeout = std::chrono::milliseconds(300);
    updateRig rig(opt);
    EXPECT_EQ(rig.Body(), status("", false));
    EXPECT_EQ(rig.Body(), status("", false));
    EXPECT_EQ(publisher->Requests(), 1);
  }
}

TEST_F(UpdateCheck, OnlyGet) {
  publisher->Answer({200, "1.7.0"});
  updateRig rig(options());
  for (const char* method : {"POST", "PUT", "DELETE", "HEAD"}) {
    SCOPED_TRACE(method);
    auto r = testing::Client(rig.server->Port()).Do(method, "/api/update");
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.Header("allow"), "GET");
    EXPECT_EQ(r.body, "");
  }
  EXPECT_EQ(publisher->Requests(), 0);
}

TEST_F(UpdateCheck, ConcurrentRequestsShareOneCheck) {
  publisher->Answer({200, "1.7.0"});
  updateRig rig(options());
  std::vector<std::jthread> browsers;
  std::atomic<int> good = 0;
  for (int i = 0; i < 8; ++i) {
    browsers.emplace_back([&] {
      if (rig.Body() == status("1.7.0", true)) ++good;
    });
  }
  browsers.clear();
  EXPECT_EQ(good, 8);
  EXPECT_EQ(publisher->Requests(), 1);
}

TEST(Semver, ValidityAndOrder) {
  for (const char* v : {"v1", "v1.2", "v1.2.3", "v0.0.0", "v1.2.3-alpha", "v1.2.3-alpha.1", "v1.2.3-0a.1",
                        "v1.2.3+build", "v1.2.3-rc.1+b.2", "v10.20.30"}) {
    EXPECT_TRUE(semverValid(v)) << v;
  }
  for (const char* v : {"", "v", "1.2.3", "vv1", "v1.", "v01", "v1.02", "v1.2.3.4", "v1.2-pre", "v1.2.3-",
                        "v1.2.3-01", "v1.2.3-a..b", "v1.2.3+", "v1.2.3+a..b", "v1.2.3 ", "V1.2.3"}) {
    EXPECT_FALSE(semverValid(v)) << v;
  }
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  const Case cases[] = {
      {"v1.7", "v1.7.0", 0},          {"v2", "v1.99.99", 1},
      {"v1.6.1-beta", "v1.6.1", -1},  {"v1.6.1+x", "v1.6.1+y", 0},
      {"v1.0.0-alpha", "v1.0.0-alpha.1", -1}, {"v1.0.0-alpha.1", "v1.0.0-alpha.beta", -1},
      {"v1.0.0-beta.2", "v1.0.0-beta.11", -1}, {"v1.0.0-rc.1", "v1.0.0", -1},
      {"v1.10.0", "v1.9.0", 1},       {"bad", "v0.0.0", -1},
      {"bad", "worse", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(semverCompare(c.a, c.b), c.want) << c.a << " " << c.b;
    EXPECT_EQ(semverCompare(c.b, c.a), -c.want) << c.b << " " << c.a;
  }
}

}  // namespace
}  // namespace varnok::server
