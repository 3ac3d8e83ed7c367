// Test support: a real App behind a real HTTP server on 127.0.0.1, and a
// small blocking HTTP client that keeps the session cookie like a browser.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/json.h"
#include "internal/crypto/sealer.h"
#include "internal/httpd/httpd.h"
#include "internal/server/app.h"
#include "internal/sshx/sshx.h"
#include "internal/store/store.h"

namespace varnok::server::testing {

// A blocking TCP socket connected to 127.0.0.1:port; -1 when the connection
// was refused. The caller owns (and closes) it.
[[nodiscard]] int DialLoopback(int port);

struct Response {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names; repeated ones joined with "\n"
  std::string body;

  // The body parsed as JSON (null when it is not JSON).
  [[nodiscard]] base::Json Json() const;
  [[nodiscard]] std::string Header(const std::string& lowerName) const;
};

// Sends one request per connection ("Connection: close") to 127.0.0.1:port.
// Cookies set by answers are kept and sent back, so one Client is one browser.
class Client {
 public:
  explicit Client(int port) : port(port) {}
  Response Do(const std::string& method, const std::string& target, const std::string& body = "",
              const std::map<std::string, std::string>& headers = {});
  Response Get(const std::string& target) { return Do("GET", target); }
  Response Post(const std::string& target, const std::string& body) { return Do("POST", target, body); }
  Response Put(const std::string& target, const std::string& body) { return Do("PUT", target, body); }
  Response Delete(const std::string& target) { return Do("DELETE", target); }

  // The value of the Cookie header this client sends: every kept cookie as
  // "name=value", joined with "; " ("" when it keeps none).
  [[nodiscard]] std::string CookieHeader() const;

  std::map<std::string, std::string> cookies;

 private:
  int port;
};

// One request and the answer it must get: its status and its "error" text
// ("" for an answer without one).
struct AnswerCase {
  std::string method, path, body;
  int status = 0;
  std::string error;
};

// Sends every case with c and checks its status and "error" text; a failure
// names the case's method and path.
void ExpectAnswers(Client& c, const std::vector<AnswerCase>& cases);

// An upload chunk's multipart/form-data body as the browser sends it, and
// the header that goes with it.
std::pair<std::string, std::map<std::string, std::string>> ChunkBody(const std::string& uploadID, int64_t offset,
                                                                     std::string_view bytes);

// A temporary data directory with a store, a sealer, an in-memory host-key
// record, a pool and SSH service, the App and its HTTP server. Everything is
// torn down in reverse order by the destructor.
class Harness {
 public:
  // configure, when given, may change the App's options before it is built.
  explicit Harness(std::function<void(AppOptions&)> configure = nullptr);
  ~Harness();

  [[nodiscard]] int Port() const { return server->Port(); }
  Client NewClient() const { return Client(Port()); }
  // A client logged in as the administrator (running first-run setup with
  // password "admin-pw" when no password is set yet).
  Client AdminClient();

  std::filesystem::path dir;
  std::unique_ptr<store::Store> store;
  std::unique_ptr<crypto::Manager> crypto;
  std::unique_ptr<sshx::HostKeyStore> hostKeys;
  std::unique_ptr<sshx::Pool> pool;
  std::unique_ptr<sshx::SSHService> ssh;
  std::unique_ptr<App> app;
  std::unique_ptr<httpd::Server> server;

 private:
  std::jthread serving;
};

}  // namespace varnok::server::testing
