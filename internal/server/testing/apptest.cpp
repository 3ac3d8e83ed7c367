/*
 * Runs a real App behind an HTTP server on a loopback port inside the test process and talks to it
 * over plain sockets. Harness builds the parts in dependency order, listens, and serves from its
 * own thread; a Client made from its port sends requests, parses the raw answers and carries
 * cookies from one call to the next. The destructor stops the server before it releases what the
 * handlers use. The remaining helpers build upload bodies and check tables of expected answers
 * through such a Client.
 */
#include "internal/server/testing/apptest.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "internal/base/strings.h"

namespace varnok::server::testing {

namespace {

std::string lower(std::string s) { return base::ToLowerASCII(s); }

// Joins the pieces of a chunked body. In "5", CRLF, "hello", CRLF, "0" the size line ends at index
// 1, five bytes are taken from index 3 and the next size line starts at 10. strtoul stops at the
// first non-hex character, so an extension after the size is ignored. A size of 0 or a missing
// line end stops the loop.
std::string dechunk(const std::string& raw) {
  std::string out;
  size_t pos = 0;
  while (pos < raw.size()) {
    size_t eol = raw.find("\r\n", pos);
    if (eol == std::string::npos) break;
    size_t n = std::strtoul(raw.substr(pos, eol - pos).c_str(), nullptr, 16);
    if (n == 0) break;
    out.append(raw, eol + 2, n);
    pos = eol + 2 + n + 2;
  }
  return out;
}

}  // namespace

base::Json Response::Json() const {
  auto j = base::ParseJSON(body);
  return j ? *j : base::Json(nullptr);
}

// lowerName must already be in lower case, because Do stores the names that way. An absent header
// and an empty one both give "".
std::string Response::Header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  return it == headers.end() ? "" : it->second;
}

int DialLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string Client::CookieHeader() const {
  std::string out;
  for (const auto& [k, v] : cookies) out += (out.empty() ? "" : "; ") + k + "=" + v;
  return out;
}

// A failed connection or an answer without a complete head leaves status at 0, so the caller's own
// status check reports it.
Response Client::Do(const std::string& method, const std::string& target, const std::string& body,
                    const std::map<std::string, std::string>& headers) {
  Response resp;
  // The request is built before the connection opens: the server's header
  // time-out runs from the connection's start, and copying a large body on a
  // busy machine can take longer than that.
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n";
  bool hasType = false;
  for (const auto& [k, v] : headers) {
    req += k + ": " + v + "\r\n";
    if (lower(k) == "content-type") hasType = true;
  }
  if (!body.empty() && !hasType) req += "Content-Type: application/json\r\n";
  // POST and PUT state a length even for an empty body, so the server reads "Content-Length: 0"
  // and waits for nothing more.
  if (!body.empty() || method == "POST" || method == "PUT") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (!cookies.empty()) req += "Cookie: " + CookieHeader() + "\r\n";
  req += "\r\n";
  req += body;
  int fd = DialLoopback(port);
  if (fd < 0) return resp;
  size_t sent = 0;
  // A failed send ends the loop but not the call: the server may have answered early, for instance
  // to refuse a large body. MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE
  // that would end the test process.
  while (sent < req.size()) {
    ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  // The server's close marks the end of the answer, which is why the request asks for "Connection:
  // close".
  std::string raw;
  char buf[65536];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) raw.append(buf, static_cast<size_t>(n));
  ::close(fd);

  size_t headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string::npos) return resp;
  auto lines = base::Split(raw.substr(0, headEnd), "\r\n");
  // "HTTP/1.1 200" has 12 characters, with the code at indexes 9 to 11.
  if (lines.empty() || lines[0].size() < 12) return resp;
  resp.status = std::atoi(lines[0].substr(9, 3).c_str());
  for (size_t i = 1; i < lines.size(); ++i) {
    auto colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    std::string name = lower(lines[i].substr(0, colon));
    std::string value(base::TrimSpace(lines[i].substr(colon + 1)));
    auto& slot = resp.headers[name];
    slot = slot.empty() ? value : slot + "\n" + value;
    if (name == "set-cookie") {
      auto semi = value.find(';');
      // For "sid=abc; Path=/" the pair is "sid=abc"; without a semicolon substr takes the whole
      // value.
      std::string pair = value.substr(0, semi);
      auto eq = pair.find('=');
      if (eq == std::string::npos) continue;
      std::string cname = pair.substr(0, eq), cval = pair.substr(eq + 1);
      bool expired = base::Contains(value, "Max-Age=0") || cval.empty();
      if (expired) {
        cookies.erase(cname);
      } else {
        cookies[cname] = cval;
      }
    }
  }
  resp.body = raw.substr(headEnd + 4);
  if (base::Contains(lower(resp.Header("transfer-encoding")), "chunked")) resp.body = dechunk(resp.body);
  return resp;
}

Harness::Harness(std::function<void(AppOptions&)> configure) {
  // Together with the process id this keeps harnesses apart, both within one test binary and
  // between binaries running at once.
  static std::atomic<int> counter = 0;
  dir = std::filesystem::temp_directory_path() /
        ("varnok-app-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  store = std::move(*store::Store::Open((dir / "varnok.db").string()));
  crypto = std::make_unique<crypto::Manager>(*crypto::NewManager("test-master-key"));
  hostKeys = std::make_unique<sshx::HostKeyStore>();
  pool = sshx::NewPool(*hostKeys, std::chrono::seconds(60), std::chrono::seconds(15), std::chrono::seconds(5));
  ssh = sshx::NewSSHService(*pool);
  // The App gets plain pointers into this Harness, so these members must outlive it.
  AppOptions options{.store = store.get(),
                     .crypto = crypto.get(),
                     .ssh = ssh.get(),
                     .hostKeys = hostKeys.get(),
                     .dataDir = dir.string()};
  if (configure) configure(options);
  app = std::make_unique<App>(std::move(options));
  // Port 0 lets the system choose a free port, which Port() reports after Listen.
  server = std::make_unique<httpd::Server>(httpd::ServerOptions{.addr = "127.0.0.1:0", .handler = app->Handler()});
  // Listening comes before the serving thread starts, so a client may connect as soon as the
  // constructor returns.
  if (auto st = server->Listen(); !st) std::abort();
  serving = std::jthread([this] { (void)server->Serve(); });
}

// Stop makes Serve return, and the join waits for that before anything the serving thread uses is
// released.
Harness::~Harness() {
  server->Stop();
  if (serving.joinable()) serving.join();
  // No handler may still use an area (a live monitor socket in the middle
  // of a snapshot) when the areas go.
  server->Drain();
  // The areas go while the server's I/O context still exists: a terminal's
  // writer may drop the last reference to a browser socket, whose teardown
  // needs the context that the socket was made on.
  app.reset();
  server.reset();
  ssh.reset();
  pool.reset();
  std::filesystem::remove_all(dir);
}

std::pair<std::string, std::map<std::string, std::string>> ChunkBody(const std::string& uploadID, int64_t offset,
                                                                     std::string_view bytes) {
  const std::string b = "----varnokchunkboundary";
  std::string body;
  body += "--" + b + "\r\nContent-Disposition: form-data; name=\"upload_id\"\r\n\r\n" + uploadID + "\r\n";
  body += "--" + b + "\r\nContent-Disposition: form-data; name=\"offset\"\r\n\r\n" + std::to_string(offset) + "\r\n";
  body += "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"blob\"\r\n";
  body += "Content-Type: application/octet-stream\r\n\r\n";
  // The bytes are appended by length, so zero bytes in a chunk survive.
  body.append(bytes);
  body += "\r\n--" + b + "--\r\n";
  return {body, {{"Content-Type", "multipart/form-data; boundary=" + b}}};
}

void ExpectAnswers(Client& c, const std::vector<AnswerCase>& cases) {
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.path);
    // The cases share one client and run in order, so a cookie set by one answer goes out with the
    // next case.
    auto res = c.Do(tc.method, tc.path, tc.body);
    EXPECT_EQ(res.status, tc.status);
    auto err = res.Json();
    EXPECT_EQ(err.is_object() && err.contains("error") ? err["error"].get<std::string>() : "", tc.error);
  }
}

Client Harness::AdminClient() {
  Client c = NewClient();
  auto r = c.Post("/api/setup", R"({"password":"admin-pw"})");
  // Setup is tried first; any refusal is taken to mean that a password exists, and the login then
  // fills the cookies of c.
  if (r.status != 200) c.Post("/api/login", R"({"password":"admin-pw"})");
  return c;
}

}  // namespace varnok::server::testing
