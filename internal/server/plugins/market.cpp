// The plugin market: its index with what is installed here, and install or
// update of one entry. The exchanges with the publisher's service happen
// outside the plugin lock; only the repository calls hold it.
#include "internal/server/plugins/plugins.h"

#include "internal/plugins/market.h"
#include "internal/server/core.h"
#include "internal/server/respond.h"

namespace varnok::server {

namespace {

// Room enough for two short strings; a longer body is answered with 400 like one that does not
// parse.
constexpr size_t kInstallBodyLimit = 4096;

struct installRequest {
  std::string marketID;
  std::string version;
  base::Status FromJson(const base::Json& j) {
    return base::DecodeObject(j, {{"market_id", marketID}, {"version", version}});
  }
};

}  // namespace

// Joins the downloaded index with the local list by market id. An index that cannot be loaded is a
// 502, a local list that cannot be read a 500.
void PluginsArea::handlePluginMarket(httpd::ResponseWriter& w, httpd::Request& r) {
  if (r.Method() != "GET") return writeMethodNotAllowed(w);
  auto index = plugins::LoadMarket(r.Context(), options.client, indexURL());
  if (!index) return writeErr(w, 502, index.error().Message());
  std::vector<plugins::Plugin> local;
  {
    std::scoped_lock lock(pluginMu);
    auto list = repo.List();
    if (!list) return writeErr(w, 500, "读取本地插件失败");
    // Moved out of the locked block, so matching and answering run without the lock.
    local = std::move(*list);
  }
  for (auto& e : index->plugins) {
    // With several local plugins of one market id, the last in list order counts.
    for (const auto& p : local) {
      if (p.marketID != e.marketID) continue;
      e.installedID = p.id;
      e.installedVersion = p.version;
      // Offered version against installed one: 1.1.0 over 1.0.0 gives true, equal versions give
      // false.
      e.updateAvailable = plugins::MarketVersionNewer(e.version, p.version);
    }
  }
  writeJSON(w, 200, base::Json{{"schema_version", 1}, {"plugins", base::JsonList(index->plugins)}});
}

void PluginsArea::handlePluginMarketConfig(httpd::ResponseWriter& w, httpd::Request& r) {
  if (r.Method() != "GET") return writeErr(w, 405, "插件市场使用固定官方地址，不支持修改");
  writeJSON(w, 200, base::Json{{"url", indexURL()}});
}

void PluginsArea::handlePluginMarketInstall(httpd::ResponseWriter& w, httpd::Request& r) {
  if (r.Method() != "POST") return writeMethodNotAllowed(w);
  auto in = decodeBody<installRequest>(r, kInstallBodyLimit);
  if (!in) return writeErr(w, 400, "无效的安装请求");
  // Loaded anew for each install, so the requested version is checked against what is offered now,
  // not against what the client saw earlier.
  auto index = plugins::LoadMarket(r.Context(), options.client, indexURL());
  if (!index) return writeErr(w, 502, index.error().Message());
  const plugins::MarketEntry* entry = nullptr;
  for (const auto& e : index->plugins) {
    // Points into index, which must stay alive and unchanged until the download below is done.
    if (e.marketID == in->marketID) entry = &e;
  }
  if (!entry) return writeErr(w, 404, "市场中未找到该插件，请刷新清单");
  if (entry->version != in->version) return writeErr(w, 409, "市场版本已变化，请刷新后重试");
  // The address comes from the index entry, never from the request.
  auto package = plugins::FetchMarket(r.Context(), options.client, entry->download, plugins::kMaxPackageBytes);
  if (!package) return writeErr(w, 502, package.error().Message());
  std::scoped_lock lock(pluginMu);
  // The id and version go along so that the package's own manifest is held against them: a package
  // that says 0.9.0 for a requested 1.0.0 is refused with 400.
  auto installed = repo.InstallMarket(*package, in->marketID, in->version);
  if (!installed) return writeErr(w, 400, installed.error().Message());
  writeJSON(w, 200, installed->ToJson());
}

}  // namespace varnok::server
