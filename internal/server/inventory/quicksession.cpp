// The route that opens a guest (or the administrator's quick) session.
#include "internal/server/inventory/inventory.h"

#include <chrono>

#include "internal/base/strings.h"
#include "internal/server/core.h"
#include "internal/server/guests.h"
#include "internal/server/respond.h"

namespace varnok::server {

namespace {

// Turns posted SSH credentials into a session token. The body is copied into the name and value
// map that credentialFromQuery takes, so its rules and messages hold here too. The resulting
// credential must then pass a trial login before it is entered in the guest table.
constexpr auto kQuickDialTimeout = std::chrono::seconds(10);

struct quickSessionBody {
  std::string hostname, host, username, password, key, authType;
  int64_t port = 0;
  base::Status FromJson(const base::Json& j) {
    return base::DecodeObject(j, {{"hostname", hostname},
                                  {"host", host},
                                  {"username", username},
                                  {"password", password},
                                  {"key", key},
                                  {"auth_type", authType},
                                  {"port", port}});
  }
};

}  // namespace

void InventoryArea::handleQuickSession(httpd::ResponseWriter& w, httpd::Request& r) {
  if (r.Method() != "POST") return writeMethodNotAllowed(w);
  auto in = decodeBody<quickSessionBody>(r);
  if (!in) return writeErr(w, 400, "invalid JSON");
  // Fields left empty are mostly not entered in the map, which lets credentialFromQuery apply its
  // defaults, such as port 22.
  std::map<std::string, std::string> values;
  std::string host(base::TrimSpace(in->hostname));
  // "hostname" wins; "host" is used when the former is empty or blank.
  if (host.empty()) host = std::string(base::TrimSpace(in->host));
  values["hostname"] = host;
  values["username"] = std::string(base::TrimSpace(in->username));
  values["password"] = in->password;
  if (!in->key.empty()) values["key"] = in->key;
  if (!in->authType.empty()) values["auth_type"] = in->authType;
  // Port 0 means not given. Other values pass through as text, so 70000 is refused there as
  // invalid port "70000".
  if (in->port != 0) values["port"] = std::to_string(in->port);
  auto cred = credentialFromQuery(values);
  if (!cred) return writeErr(w, 400, cred.error().Message());

  // A token is a login to this console, so it is handed out only for
  // credentials that were seen to log in.
  auto client = sshx::Dial(r.Context(), *cred, kQuickDialTimeout, core.hostKeys);
  if (!client) {
    const auto& err = client.error();
    // 502 is left for a host that could not be reached or connected to. A refused login, and
    // failures of other kinds, answer 400.
    bool badInput = err.Is(sshx::ErrAuthFailed) || !(err.Is(sshx::ErrHostUnreachable) || err.Is(sshx::ErrConnectFailed));
    return writeErr(w, badInput ? 400 : 502, err.Message());
  }
  (void)(*client)->Close();

  // The table gets the same credential that has just logged in, and the trial connection is
  // already closed.
  auto token = core.Guests().create(*cred);
  if (!token) return writeErr(w, 500, "创建游客会话失败");
  writeJSON(w, 200, base::Json{{"token", *token}});
}

}  // namespace varnok::server
