// The administrator's inventory: groups, servers, the connection test and the
// per-server dispatcher.
#include "internal/server/inventory/inventory.h"

#include <chrono>

#include "internal/base/strings.h"
#include "internal/crypto/sealer.h"
#include "internal/server/core.h"
#include "internal/server/respond.h"
#include "internal/store/store.h"

namespace varnok::server {

// Puts the group, server, proxy and session routes on the mux and serves the group and server
// ones. Requests are decoded into small payload structs, checked, and written to the store, with
// server secrets sealed on the way. Paths below one server pass through a dispatcher that handles
// the record and its connection test here and offers the rest to the core's route table. The guest
// session route is registered without a login, because it is how a guest obtains one.
void InventoryArea::registerRoutes(httpd::Mux& mux) {
  mux.Handle("/api/groups", core.requireAuth(handlerOf(*this, &InventoryArea::handleGroups)));
  mux.Handle("/api/groups/", core.requireAuth(handlerOf(*this, &InventoryArea::handleGroupByID)));
  mux.Handle("/api/servers", core.requireAuth(handlerOf(*this, &InventoryArea::handleServers)));
  mux.Handle("/api/servers/", core.requireAuth(handlerOf(*this, &InventoryArea::handleServerByID)));
  mux.Handle("/api/proxies", core.requireAuth(handlerOf(*this, &InventoryArea::handleProxies)));
  mux.Handle("/api/proxies/", core.requireAuth(handlerOf(*this, &InventoryArea::handleProxyByID)));
  mux.Handle("/api/guest/session", handlerOf(*this, &InventoryArea::handleQuickSession));
  mux.Handle("/api/admin/quick", core.requireAuth(handlerOf(*this, &InventoryArea::handleQuickSession)));
}

namespace {

struct groupBody {
  std::string name;
  base::Status FromJson(const base::Json& j) { return base::DecodeObject(j, {{"name", name}}); }
};

// A port or secret that is left out stays 0 or empty, which the code below reads as "use the
// default" or "keep the stored one".
struct serverPayload {
  // Optional, so that a server without a group or proxy is distinct from one that names an id.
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

// Used twice in the connection test: as the deadline of the context and as the limit handed to the
// run.
constexpr auto kTestTimeout = std::chrono::seconds(10);

}  // namespace

namespace {

// Builds a complete record from the payload, used for creating and changing alike. It does not
// check for empty names; creation does that beforehand.
base::Result<store::Server> serverFromPayload(const crypto::Manager& crypto, const serverPayload& p) {
  store::Server s;
  s.groupID = p.groupID;
  s.proxyID = p.proxyID;
  s.name = p.name;
  s.host = p.host;
  s.port = p.port == 0 ? 22 : p.port;
  s.username = p.username;
  s.authType = p.authType;
  // Just the secret that matches auth_type is sealed: with "password", a key sent along is
  // ignored. With another auth_type, or an empty secret, both sealed fields stay empty, which a
  // change takes as a sign to keep the old ones.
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

void InventoryArea::handleGroups(httpd::ResponseWriter& w, httpd::Request& r) {
  if (r.Method() == "GET") {
    auto groups = core.store.ListGroups();
    if (!groups) return writeErr(w, 500, groups.error().Message());
    return writeJSON(w, 200, base::Json{{"groups", base::JsonList(*groups)}});
  }
  if (r.Method() != "POST") return writeMethodNotAllowed(w);
  auto in = decodeBody<groupBody>(r);
  // A failed decode is tested first, as the name can be read only from a decoded body.
  if (!in || in->name.empty()) return writeErr(w, 400, "name is required");
  auto g = core.store.CreateGroup(in->name);
  if (!g) return writeErr(w, 500, g.error().Message());
  writeJSON(w, 200, g->ToJson());
}

void InventoryArea::handleGroupByID(httpd::ResponseWriter& w, httpd::Request& r) {
  // The remainder after the prefix must be a single number; "1/2" or an empty rest gives 400
  // before the method is considered.
  auto id = base::ParseInt(std::string_view(r.Path()).substr(std::string_view("/api/groups/").size()));
  if (!id) return writeErr(w, 400, "invalid id");
  if (r.Method() == "PUT") {
    auto in = decodeBody<groupBody>(r);
    if (!in || in->name.empty()) return writeErr(w, 400, "name is required");
    if (!core.store.RenameGroup(*id, in->name)) return writeErr(w, 404, "group not found");
    return writeOK(w);
  }
  if (r.Method() == "DELETE") {
    if (!core.store.DeleteGroup(*id)) return writeErr(w, 404, "group not found");
    return writeOK(w);
  }
  writeMethodNotAllowed(w);
}

void InventoryArea::handleServers(httpd::ResponseWriter& w, httpd::Request& r) {
  if (r.Method() == "GET") {
    auto servers = core.store.ListServers();
    if (!servers) return writeErr(w, 500, servers.error().Message());
    return writeJSON(w, 200, base::Json{{"servers", base::JsonList(*servers)}});
  }
  if (r.Method() != "POST") return writeMethodNotAllowed(w);
  auto in = decodeBody<serverPayload>(r);
  if (!in) return writeErr(w, 400, "invalid JSON");
  // Creation needs these three, compared as sent and without trimming. auth_type is not required
  // here; credentialFor reports an unknown one when the server is used.
  if (in->name.empty() || in->host.empty() || in->username.empty()) {
    return writeErr(w, 400, "name/host/username are required");
  }
  // Checked before the record is built, so that an unknown proxy gives 400 and nothing is sealed
  // or stored. A payload without a proxy skips the lookup.
  if (in->proxyID && !core.store.GetProxy(*in->proxyID)) return writeErr(w, 400, "代理不存在");
  auto rec = serverFromPayload(core.crypto, *in);
  if (!rec) return writeErr(w, 500, rec.error().Message());
  auto created = core.store.CreateServer(*rec);
  if (!created) return writeErr(w, 500, created.error().Message());
  writeJSON(w, 200, created->ToJson());
}

// Dispatches by what follows the id: "7" is the server itself, "7/test" the connection test, and
// "7/services" goes to the route table with the rest {"services"}.
void InventoryArea::handleServerByID(httpd::ResponseWriter& w, httpd::Request& r) {
  auto segs = splitPath(std::string_view(r.Path()).substr(std::string_view("/api/servers/").size()));
  // Must come before segs[0] is read: "/api/servers/" leaves no segments.
  if (segs.empty()) return writeErr(w, 400, "invalid id");
  auto id = base::ParseInt(segs[0]);
  if (!id) return writeErr(w, 400, "invalid id");
  std::vector<std::string> rest(segs.begin() + 1, segs.end());
  if (rest.empty()) return handleServerItself(w, r, *id);
  if (rest.size() == 1 && rest[0] == "test") return handleTestConnection(w, r, *id);
  // Serve returns true when it has taken the request, and the answer is then already given;
  // writing another would spoil it.
  if (core.Routes().Serve(w, r, *id, rest)) return;
  // An unknown sub-path never acts on the server itself: a mistyped DELETE
  // or PUT must not delete or blank a record.
  writeErr(w, 404, "not found");
}

void InventoryArea::handleServerItself(httpd::ResponseWriter& w, httpd::Request& r, int64_t id) {
  if (r.Method() == "GET") {
    auto srv = core.store.GetServer(id);
    if (!srv) return writeErr(w, 404, "server not found");
    return writeJSON(w, 200, srv->ToJson());
  }
  if (r.Method() == "PUT") {
    auto in = decodeBody<serverPayload>(r);
    if (!in) return writeErr(w, 400, "invalid JSON");
    // Read ahead of the update for two reasons: a missing server answers 404, and its sealed
    // secrets may be needed below.
    auto stored = core.store.GetServer(id);
    if (!stored) return writeErr(w, 404, "server not found");
      if (in->proxyID && !core.store.GetProxy(*in->proxyID)) return writeErr(w, 400, "代理不存在");
    auto rec = serverFromPayload(core.crypto, *in);
    if (!rec) return writeErr(w, 500, rec.error().Message());
    // Both secrets are kept or neither is. A payload with a new key leaves passwordEnc empty, so
    // the old password is dropped; one without a secret takes over both stored fields unopened,
    // even if auth_type changed.
    if (rec->passwordEnc.empty() && rec->keyEnc.empty()) {
      rec->passwordEnc = stored->passwordEnc;
      rec->keyEnc = stored->keyEnc;
    }
    // Replaces the whole record: apart from the secrets, fields missing from the payload are
    // blanked or set to their default, so callers must send the complete server.
    if (auto st = core.store.UpdateServer(id, *rec); !st) return writeErr(w, 500, st.error().Message());
    return writeOK(w);
  }
  if (r.Method() == "DELETE") {
    if (!core.store.DeleteServer(id)) return writeErr(w, 404, "server not found");
    // Announced after the store has removed the record; a failed deletion returns above and
    // announces nothing.
    core.serverDeleted(id);
    return writeOK(w);
  }
  writeMethodNotAllowed(w);
}

void InventoryArea::handleTestConnection(httpd::ResponseWriter& w, httpd::Request& r, int64_t id) {
  // Fails for an unknown id as well as for a record that yields no usable credential, such as one
  // with an empty auth_type; both answer 400 before a connection is tried.
  auto cred = core.credentialFor(id);
  if (!cred) return writeErr(w, 400, cred.error().Message());
  auto [ctx, cancel] = r.Context().WithTimeout(kTestTimeout);
  // A harmless command is enough: a run that succeeds shows that the host was reached, the login
  // accepted and a command executed. Its output is not compared.
  auto res = core.ssh.Run(ctx, *cred, "echo ok", kTestTimeout);
  // Called before the status is examined, so the context is ended on both outcomes.
  cancel();
  if (!res.status) {
    // A failed connection is a valid result of the test, hence status 200 with "ok" false; the
    // caller must read that field and not the HTTP status.
    return writeJSON(w, 200, base::Json{{"ok", false}, {"error", "连接失败: " + res.status.error().Message()}});
  }
  writeJSON(w, 200, base::Json{{"ok", true}});
}

}  // namespace varnok::server
