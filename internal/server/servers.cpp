// The administrator's inventory: groups, servers, the connection test and the
// per-server dispatcher; and credentialFor, the one place where a stored
// server becomes an unsealed SSH credential.
#include <chrono>

#include "internal/base/strings.h"
#include "internal/crypto/sealer.h"
#include "internal/server/app.h"
#include "internal/server/respond.h"
#include "internal/store/store.h"

namespace varnok::server {

namespace {

// Both group handlers test for an empty name themselves after decoding.
struct groupBody {
  std::string name;
  base::Status FromJson(const base::Json& j) { return base::DecodeObject(j, {{"name", name}}); }
};

// The body of both creating and updating a server. Password and key arrive here as plain text and
// are sealed by serverFromPayload; a port of 0 stands for "not given".
struct serverPayload {
  std::optional<int64_t> groupID;
  std::optional<int64_t> proxyID;
  std::string name, host, username, authType, password, key;
  int64_t port = 0;
  base::Status FromJson(const base::Json& j) {
    return base::DecodeObject(j, {{"group_id", groupID},
                                  {"proxy_id", proxyID},
                                  {"name", name},
                                  {"host", host},
                                  {"port", port},
                                  {"username", username},
                                  {"auth_type", authType},
                                  {"password", password},
                                  {"key", key}});
  }
};

constexpr auto kTestTimeout = std::chrono::seconds(10);

}  // namespace

// Empty pieces are dropped, so doubled and trailing slashes do not matter: "7//test/" gives {"7",
// "test"}, and "/" gives an empty list.
std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> out;
  for (auto& piece : base::Split(path, "/")) {
    if (piece.empty()) continue;
    out.push_back(base::ReplaceInvalidUTF8(piece));
  }
  return out;
}

// The result holds the secrets as plain text. Any step that fails ends the call with its error, so
// a caller never gets a half-filled credential.
base::Result<sshx::Credential> App::credentialFor(int64_t serverID) {
  auto srv = store.GetServer(serverID);
  if (!srv) return std::unexpected(srv.error());
  sshx::Credential c;
  c.Host = srv->host;
  c.Port = static_cast<int>(srv->port);
  c.Username = srv->username;
  // Only the secret of the chosen type is decrypted; a sealed value of the other type is ignored.
  if (srv->authType == "key") {
    auto key = crypto.Decrypt(srv->keyEnc);
    if (!key) return std::unexpected(key.error());
    c.KeyPEM = std::move(*key);
  } else if (srv->authType == "password") {
    auto pw = crypto.Decrypt(srv->passwordEnc);
    if (!pw) return std::unexpected(pw.error());
    c.Password = std::move(*pw);
  } else {
    // Stops here rather than returning a credential without a secret.
    return base::Fail("unknown auth_type " + base::Quote(srv->authType));
  }
  // A proxy that cannot be read fails the whole call. Leaving it out instead would connect to the
  // host directly, past the configured proxy.
  if (srv->proxyID) {
    auto p = store.GetProxy(*srv->proxyID);
    if (!p) return std::unexpected(base::Wrap("读取代理配置失败", p.error()));
    sshx::ProxyConfig pc;
    pc.Type = p->type;
    pc.Host = p->host;
    pc.Port = static_cast<int>(p->port);
    pc.Username = p->username;
    // An empty sealed value means a proxy without a password, so there is nothing to decrypt.
    if (!p->passwordEnc.empty()) {
      auto pw = crypto.Decrypt(p->passwordEnc);
      if (!pw) return std::unexpected(base::Wrap("解密代理密码失败", pw.error()));
      pc.Password = std::move(*pw);
    }
    c.Proxy = std::move(pc);
  }
  return c;
}

namespace {

// Seals only the secret that matches authType: a password sent with type "key" is dropped. Without
// a matching secret both sealed fields stay empty, which handleServerItself reads as "keep the
// stored ones".
base::Result<store::Server> serverFromPayload(const crypto::Manager& crypto, const serverPayload& p) {
  store::Server s;
  s.groupID = p.groupID;
  s.proxyID = p.proxyID;
  s.name = p.name;
  s.host = p.host;
  s.port = p.port == 0 ? 22 : p.port;
  s.username = p.username;
  s.authType = p.authType;
  if (p.authType == "password" && !p.password.empty()) {
    auto sealed = crypto.Encrypt(p.password);
    if (!sealed) return std::unexpected(sealed.error());
    s.passwordEnc = std::move(*sealed);
  } else if (p.authType == "key" && !p.key.empty()) {
    auto sealed = crypto.Encrypt(p.key);
    if (!sealed) return std::unexpected(sealed.error());
    s.keyEnc = std::move(*sealed);
  }
  return s;
}

}  // namespace

void App::handleGroups(httpd::ResponseWriter& w, httpd::Request& r) {
  if (r.Method() == "GET") {
    auto groups = store.ListGroups();
    if (!groups) return writeErr(w, 500, groups.error().Message());
    return writeJSON(w, 200, base::Json{{"groups", base::JsonList(*groups)}});
  }
  if (r.Method() != "POST") return writeMethodNotAllowed(w);
  auto in = decodeBody<groupBody>(r);
  // A body that does not decode gets the same answer as an empty name; the order matters, since in
  // may be read only after it is known to hold a value.
  if (!in || in->name.empty()) return writeErr(w, 400, "name is required");
  auto g = store.CreateGroup(in->name);
  if (!g) return writeErr(w, 500, g.error().Message());
  writeJSON(w, 200, g->ToJson());
}

void App::handleGroupByID(httpd::ResponseWriter& w, httpd::Request& r) {
  // The path must be at least as long as the prefix, because substr throws when it starts past the
  // end. "/api/groups/12" leaves "12".
  auto id = base::ParseInt(std::string_view(r.Path()).substr(std::string_view("/api/groups/").size()));
  if (!id) return writeErr(w, 400, "invalid id");
  if (r.Method() == "PUT") {
    auto in = decodeBody<groupBody>(r);
    if (!in || in->name.empty()) return writeErr(w, 400, "name is required");
    if (!store.RenameGroup(*id, in->name)) return writeErr(w, 404, "group not found");
    return writeOK(w);
  }
  if (r.Method() == "DELETE") {
    if (!store.DeleteGroup(*id)) return writeErr(w, 404, "group not found");
    return writeOK(w);
  }
  writeMethodNotAllowed(w);
}

void App::handleServers(httpd::ResponseWriter& w, httpd::Request& r) {
  if (r.Method() == "GET") {
    auto servers = store.ListServers();
    if (!servers) return writeErr(w, 500, servers.error().Message());
    return writeJSON(w, 200, base::Json{{"servers", base::JsonList(*servers)}});
  }
  if (r.Method() != "POST") return writeMethodNotAllowed(w);
  auto in = decodeBody<serverPayload>(r);
  if (!in) return writeErr(w, 400, "invalid JSON");
  if (in->name.empty() || in->host.empty() || in->username.empty()) {
    return writeErr(w, 400, "name/host/username are required");
  }
  // Checked before anything is sealed or stored, so a refused request leaves no record behind.
  if (in->proxyID && !store.GetProxy(*in->proxyID)) return writeErr(w, 400, "代理不存在");
  auto rec = serverFromPayload(crypto, *in);
  if (!rec) return writeErr(w, 500, rec.error().Message());
  auto created = store.CreateServer(*rec);
  if (!created) return writeErr(w, 500, created.error().Message());
  writeJSON(w, 200, created->ToJson());
}

// Tries the record itself, then the connection test, then the dispatcher: "/api/servers/7/test"
// splits into "7" and "test" and runs the test for server 7.
void App::handleServerByID(httpd::ResponseWriter& w, httpd::Request& r) {
  auto segs = splitPath(std::string_view(r.Path()).substr(std::string_view("/api/servers/").size()));
  if (segs.empty()) return writeErr(w, 400, "invalid id");
  auto id = base::ParseInt(segs[0]);
  if (!id) return writeErr(w, 400, "invalid id");
  std::vector<std::string> rest(segs.begin() + 1, segs.end());
  if (rest.empty()) return handleServerItself(w, r, *id);
  if (rest.size() == 1 && rest[0] == "test") return handleTestConnection(w, r, *id);
  // True means that the sub-path was handled and answered, so nothing more may be written.
  if (dispatchServerSubpath(w, r, *id, rest)) return;
  // An unknown sub-path never acts on the server itself: a mistyped DELETE
  // or PUT must not delete or blank a record.
  writeErr(w, 404, "not found");
}

void App::handleServerItself(httpd::ResponseWriter& w, httpd::Request& r, int64_t id) {
  if (r.Method() == "GET") {
    auto srv = store.GetServer(id);
    if (!srv) return writeErr(w, 404, "server not found");
    return writeJSON(w, 200, srv->ToJson());
  }
  if (r.Method() == "PUT") {
    auto in = decodeBody<serverPayload>(r);
    if (!in) return writeErr(w, 400, "invalid JSON");
    // Read first for two reasons: an unknown id gets its 404 before anything is sealed, and the
    // stored secrets are needed below.
    auto stored = store.GetServer(id);
    if (!stored) return writeErr(w, 404, "server not found");
      if (in->proxyID && !store.GetProxy(*in->proxyID)) return writeErr(w, 400, "代理不存在");
    auto rec = serverFromPayload(crypto, *in);
    if (!rec) return writeErr(w, 500, rec.error().Message());
    // A client can change the other fields without sending the secret again. When a new secret
    // does come, nothing is copied: a new key goes to UpdateServer with an empty passwordEnc, not
    // with the old password beside it.
    if (rec->passwordEnc.empty() && rec->keyEnc.empty()) {
      rec->passwordEnc = stored->passwordEnc;
      rec->keyEnc = stored->keyEnc;
    }
    if (auto st = store.UpdateServer(id, *rec); !st) return writeErr(w, 500, st.error().Message());
    return writeOK(w);
  }
  if (r.Method() == "DELETE") {
    if (!store.DeleteServer(id)) return writeErr(w, 404, "server not found");
    // Runs only after the record has been deleted, so a failed delete leaves the server's sessions
    // alone.
    closeServerSessions(id);
    return writeOK(w);
  }
  writeMethodNotAllowed(w);
}

// An unusable credential answers 400, while a host that cannot be reached is a valid test result:
// 200 with ok false and the reason.
void App::handleTestConnection(httpd::ResponseWriter& w, httpd::Request& r, int64_t id) {
  auto cred = credentialFor(id);
  if (!cred) return writeErr(w, 400, cred.error().Message());
  // Derived from the request's context, so the test ends with the request or after ten seconds,
  // whichever comes first.
  auto [ctx, cancel] = r.Context().WithTimeout(kTestTimeout);
  auto res = ssh.Run(ctx, *cred, "echo ok", kTestTimeout);
  // Called before the status is looked at, so both outcomes release the context.
  cancel();
  if (!res.status) {
    return writeJSON(w, 200, base::Json{{"ok", false}, {"error", "连接失败: " + res.status.error().Message()}});
  }
  writeJSON(w, 200, base::Json{{"ok", true}});
}

}  // namespace varnok::server
