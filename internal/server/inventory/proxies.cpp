// The administrator's list of SOCKS5 and HTTP CONNECT proxies.
#include "internal/server/inventory/inventory.h"

#include "internal/base/strings.h"
#include "internal/crypto/sealer.h"
#include "internal/server/core.h"
#include "internal/server/respond.h"
#include "internal/store/store.h"

namespace varnok::server {

namespace {

// Lists, creates, changes and deletes proxy records for the administrator. A posted body is
// decoded into a payload, then checked, normalised and sealed in one helper shared by creating and
// changing, and the handlers write the result to the store. The helper reports bad input and
// internal failure separately, and the handlers test for both before they touch the record. The
// plain password stays in the payload; the store receives its sealed form.
struct proxyPayload {
  std::string name, type, host, username, password;
  int64_t port = 0;
  base::Status FromJson(const base::Json& j) {
    return base::DecodeObject(j, {{"name", name},
                                  {"type", type},
                                  {"host", host},
                                  {"port", port},
                                  {"username", username},
                                  {"password", password}});
  }
};

// The outcome of turning a payload into a record: a validation message for
// 400, or another failure for 500.
struct proxyResult {
  std::optional<store::Proxy> proxy;
  std::string validation;  // non-empty: answer 400 with it
  std::optional<base::Error> failure;
};

// Exactly one of the three result fields is set on return. The stored record is null when
// creating; when changing, it supplies the password the payload left out.
proxyResult proxyFromPayload(const crypto::Manager& crypto, const store::Proxy* stored, const proxyPayload& p) {
  store::Proxy out;
  out.name = std::string(base::TrimSpace(p.name));
  out.type = base::ToLowerASCII(base::TrimSpace(p.type));
  out.host = std::string(base::TrimSpace(p.host));
  out.username = std::string(base::TrimSpace(p.username));
  // Tested after trimming, so a name of blanks counts as empty. These checks come before sealing,
  // so refused input costs no encryption.
  if (out.name.empty() || out.host.empty()) return {.validation = "名称和主机不能为空"};
  if (out.type != "socks" && out.type != "http") return {.validation = "类型只能是 socks 或 http"};
  // 0 stands for a port that was not given: 0 becomes 1080 for both types, while 3128 stays 3128.
  out.port = p.port == 0 ? 1080 : p.port;
  if (!p.password.empty()) {
    auto sealed = crypto.Encrypt(p.password);
    if (!sealed) return {.failure = sealed.error()};
    out.passwordEnc = std::move(*sealed);
  } else if (stored) {
    // The sealed value is copied as it is, so an edit without a password neither opens nor loses
    // the old one. On creation there is nothing to copy and the field stays empty.
    out.passwordEnc = stored->passwordEnc;
  }
  return {.proxy = std::move(out)};
}

}  // namespace

void InventoryArea::handleProxies(httpd::ResponseWriter& w, httpd::Request& r) {
  if (r.Method() == "GET") {
    auto list = core.store.ListProxies();
    if (!list) return writeErr(w, 500, list.error().Message());
    return writeJSON(w, 200, base::Json{{"proxies", base::JsonList(*list)}});
  }
  if (r.Method() != "POST") return writeMethodNotAllowed(w);
  auto in = decodeBody<proxyPayload>(r);
  if (!in) return writeErr(w, 400, "invalid JSON");
  auto res = proxyFromPayload(core.crypto, nullptr, *in);
  // Both error fields must be ruled out before the proxy is dereferenced below, as it is unset in
  // either case.
  if (!res.validation.empty()) return writeErr(w, 400, res.validation);
  if (res.failure) return writeErr(w, 500, res.failure->Message());
  auto created = core.store.CreateProxy(*res.proxy);
  if (!created) return writeErr(w, 500, created.error().Message());
  writeJSON(w, 200, created->ToJson());
}

void InventoryArea::handleProxyByID(httpd::ResponseWriter& w, httpd::Request& r) {
  // Cutting by the prefix's length relies on the route being registered as "/api/proxies/"; the
  // rest must parse as one number.
  auto id = base::ParseInt(std::string_view(r.Path()).substr(std::string_view("/api/proxies/").size()));
  if (!id) return writeErr(w, 400, "invalid id");
  if (r.Method() == "PUT") {
    auto in = decodeBody<proxyPayload>(r);
    if (!in) return writeErr(w, 400, "invalid JSON");
    // The record is read before the payload is converted because its sealed password may have to
    // be carried over.
    auto stored = core.store.GetProxy(*id);
    if (!stored) return writeErr(w, 404, "proxy not found");
    auto res = proxyFromPayload(core.crypto, &*stored, *in);
    if (!res.validation.empty()) return writeErr(w, 400, res.validation);
    if (res.failure) return writeErr(w, 500, res.failure->Message());
    if (auto st = core.store.UpdateProxy(*id, *res.proxy); !st) return writeErr(w, 500, st.error().Message());
    return writeOK(w);
  }
  if (r.Method() == "DELETE") {
    if (!core.store.DeleteProxy(*id)) return writeErr(w, 404, "proxy not found");
    return writeOK(w);
  }
  writeMethodNotAllowed(w);
}

}  // namespace varnok::server
