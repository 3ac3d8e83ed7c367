/*
 * Builds a throwaway PKI and serves scripted answers over TLS. The constructor makes a CA and a
 * certificate signed by it, saves the CA certificate for clients to trust, binds a loopback port
 * and starts the accept loop. The loop gives each connection a worker thread, which reads one
 * request, records it, looks up the answer by request target and closes. Tests and workers share
 * the answers and the record under mu. Shutdown ends the accept loop before the workers, because
 * the loop is what adds workers.
 */
#include "tests/fakepublisher/fakepublisher.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace varnok::fakepublisher {

namespace {

struct pkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct x509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
// Frees the connection's TLS state on each early return in handle.
struct sslDeleter {
  void operator()(SSL* s) const { SSL_free(s); }
};
using pkeyPtr = std::unique_ptr<EVP_PKEY, pkeyDeleter>;
using x509Ptr = std::unique_ptr<X509, x509Deleter>;

// Aborts when OpenSSL rejects value, so a bad certificate never reaches a test. X509_add_ext
// stores a copy, which is why ext is freed here.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  if (!ext) std::abort();
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A null issuer makes a self-signed certificate; otherwise signer must be the private key
// belonging to issuer. Validity runs from an hour ago, which tolerates small clock differences, to
// a day ahead.
x509Ptr makeCert(EVP_PKEY* key, EVP_PKEY* signer, X509* issuer, const char* cn, bool ca, long serial) {
  x509Ptr cert(X509_new());
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // The subject must be filled in by now: a self-signed certificate copies its own subject as
  // issuer.
  X509* iss = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(iss));
  if (ca) {
    addExt(cert.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
    addExt(cert.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(cert.get(), iss, NID_basic_constraints, "critical,CA:FALSE");
    addExt(cert.get(), iss, NID_key_usage, "critical,digitalSignature");
    addExt(cert.get(), iss, NID_ext_key_usage, "serverAuth");
    addExt(cert.get(), iss, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost,DNS:market.test");
  }
  // Signing comes last because the signature covers all fields and extensions set above.
  X509_sign(cert.get(), signer, EVP_sha256());
  return cert;
}

SSL_CTX* sslCtx(void* p) { return static_cast<SSL_CTX*>(p); }

// Returns "" when the header is absent. lowerName must be lower case, and head must keep the line
// end of its last header. Only the search uses the lowered copy; the value keeps its case, since
// both strings have the same offsets.
std::string headerValue(const std::string& head, const std::string& lowerName) {
  std::string lower = head;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto at = lower.find("\r\n" + lowerName + ":");
  if (at == std::string::npos) return "";
  // Skips the leading CR LF and the colon: 3 bytes beyond the name.
  at += lowerName.size() + 3;
  auto end = head.find("\r\n", at);
  std::string v = head.substr(at, end - at);
  while (!v.empty() && v.front() == ' ') v.erase(0, 1);
  return v;
}

}  // namespace

FakePublisher::FakePublisher(const std::string& dir) {
  // The fake writes to clients that may have gone.
  signal(SIGPIPE, SIG_IGN);
  pkeyPtr caKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  pkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  x509Ptr caCert = makeCert(caKey.get(), caKey.get(), nullptr, "varnok test CA", true, 1);
  x509Ptr cert = makeCert(key.get(), caKey.get(), caCert.get(), "127.0.0.1", false, 2);
  caFile = dir + "/ca.pem";
  FILE* f = std::fopen(caFile.c_str(), "w");
  if (!f) std::abort();
  PEM_write_X509(f, caCert.get());
  std::fclose(f);

  SSL_CTX* c = SSL_CTX_new(TLS_server_method());
  // The context takes its own references to certificate and key, so the local pointers may free
  // theirs.
  SSL_CTX_use_certificate(c, cert.get());
  SSL_CTX_use_PrivateKey(c, key.get());
  ctx = c;

  listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 64) != 0) {
    std::abort();
  }
  // The port was bound as 0, so the kernel chose one; this reads it back for URL().
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  // Started last, since serve and its workers read ctx and listener without a lock.
  loop = std::jthread([this](std::stop_token st) { serve(st); });
}

FakePublisher::~FakePublisher() {
  loop.request_stop();
  loop.join();
  // All workers are asked to stop before clear() joins them one by one, so their delays end
  // together. The context is freed only after that, as workers create sessions from it.
  for (auto& w : workers) w.request_stop();
  workers.clear();
  ::close(listener);
  SSL_CTX_free(sslCtx(ctx));
}

std::string FakePublisher::URL(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port) + path;
}

// Replaces an earlier answer for the same target; a request already looked up keeps the copy it
// took.
void FakePublisher::Answer(const std::string& target, FakeAnswer a) {
  std::scoped_lock lock(mu);
  answers[target] = std::move(a);
}

std::vector<FakeRequest> FakePublisher::Requests() {
  std::scoped_lock lock(mu);
  return requests;
}

void FakePublisher::serve(std::stop_token st) {
  while (!st.stop_requested()) {
    pollfd p{listener, POLLIN, 0};
    // The 50 ms limit lets the loop notice a stop request while no client connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Counted before the TLS handshake, so a client that rejects the certificate still counts.
    ++connections;
    workers.emplace_back([this, fd](std::stop_token wst) {
      handle(fd, wst);
      ::close(fd);
    });
  }
}

void FakePublisher::handle(int fd, std::stop_token st) {
  // Bounds each blocking read, handshake included, so a silent client cannot hold up the
  // destructor's join forever.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::unique_ptr<SSL, sslDeleter> ssl(SSL_new(sslCtx(ctx)));
  SSL_set_fd(ssl.get(), fd);
  if (SSL_accept(ssl.get()) <= 0) return;
  std::string req;
  char buf[16384];
  size_t headEnd;
  while ((headEnd = req.find("\r\n\r\n")) == std::string::npos) {
    int n = SSL_read(ssl.get(), buf, sizeof buf);
    if (n <= 0) return;
    req.append(buf, static_cast<size_t>(n));
  }
  // The extra 2 bytes keep the last header's CR LF, which headerValue searches for.
  const std::string head = req.substr(0, headEnd + 2);
  // Without the header, strtoul reads "" as 0 and no body is awaited.
  const size_t want = std::strtoul(headerValue(head, "content-length").c_str(), nullptr, 10);
  std::string body = req.substr(headEnd + 4);
  while (body.size() < want) {
    int n = SSL_read(ssl.get(), buf, sizeof buf);
    // A request cut off before its full body is neither recorded nor answered.
    if (n <= 0) return;
    body.append(buf, static_cast<size_t>(n));
  }
  FakeRequest r;
  auto sp1 = head.find(' ');
  auto sp2 = head.find(' ', sp1 + 1);
  r.method = head.substr(0, sp1);
  // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, giving the 6 characters "/a?b=1".
  r.target = head.substr(sp1 + 1, sp2 - sp1 - 1);
  r.contentType = headerValue(head, "content-type");
  r.body = std::move(body);
  FakeAnswer a{.status = 404, .body = "{\"error\":\"no such path\"}"};
  {
    // The request is recorded before the answer goes out, so a client holding its answer can find
    // it in Requests(). The lock ends before the delay, so a slow answer does not block others.
    std::scoped_lock lock(mu);
    if (auto it = answers.find(r.target); it != answers.end()) a = it->second;
    requests.push_back(std::move(r));
  }
  // Sleeps in 10 ms steps to see a stop soon; the answer is still sent afterwards.
  for (auto until = std::chrono::steady_clock::now() + a.delay;
       std::chrono::steady_clock::now() < until && !st.stop_requested();) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Content-Length gives the full size even for a broken answer: with a 10-byte body and
  // breakAfter 4, the client is promised 10 bytes and gets 4.
  std::string resp = "HTTP/1.1 " + std::to_string(a.status) + " X\r\nContent-Length: " + std::to_string(a.body.size()) +
                     "\r\nConnection: close\r\n";
  for (const auto& [k, v] : a.headers) resp += k + ": " + v + "\r\n";
  resp += "\r\n";
  resp += a.breakAfter >= 0 ? a.body.substr(0, static_cast<size_t>(a.breakAfter)) : a.body;
  SSL_write(ssl.get(), resp.data(), static_cast<int>(resp.size()));
  // A broken answer also omits the TLS close notice, so the connection ends abruptly.
  if (a.breakAfter < 0) SSL_shutdown(ssl.get());
}

}  // namespace varnok::fakepublisher
