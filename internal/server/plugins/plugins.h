// Plugins: the administrator's plugins with their pages and files, export
// and import of plugin archives, the plugin market and publication to the
// publisher's review service.
//
// Serves, all behind the administrator guard: "/api/plugins" (list,
// create), "/api/plugins/" followed by a plugin id (the plugin, "render",
// "files", "file" and every other path as a file the page loads),
// "/api/plugins/export", "/api/plugins/import", "/api/plugins/market",
// "/api/plugins/market/config", "/api/plugins/market/install",
// "/api/plugins/publication" and "/api/plugins/publish". A rendered page and
// the files it loads answer X-Frame-Options "SAMEORIGIN", so the interface
// can show them in a frame; every other answer keeps the core's "DENY".
//
// Owns the plugin repository (the "plugins" folder of the data directory),
// the plugin lock and the publication lock. Uses the core's guards, store
// (the publication records in the settings) and sealer (their status
// tokens).
#pragma once

#include <mutex>
#include <string>

#include "internal/httpd/httpd.h"
#include "internal/plugins/market.h"
#include "internal/plugins/plugins.h"

namespace varnok::server {

class Core;

struct PluginsOptions {
  // The publisher's service, "https://host[:port]"; "" for the one the
  // program was built for. The market index is its "/market/index.json",
  // the review service its "/main/submit.php" and "/main/status.php".
  std::string publisher;
  // The client of the publisher's service (trusted CAs, time-outs; only test
  // builds let loopback addresses through).
  plugins::MarketClientOptions client;
};

class PluginsArea {
 public:
  // Removes what an installation cut short left in the plugin folder.
  PluginsArea(Core& core, PluginsOptions options);
  void registerRoutes(httpd::Mux& mux);

  // "/api/plugins": GET the list, POST a new plugin.
  void handlePlugins(httpd::ResponseWriter& w, httpd::Request& r);
  // "/api/plugins/<id>[/...]": the plugin, its page, its files.
  void handlePluginItem(httpd::ResponseWriter& w, httpd::Request& r);
  // POST {"ids"}: a zip of those plugins (all for none).
  void handlePluginExport(httpd::ResponseWriter& w, httpd::Request& r);
  // POST multipart "file": imports an archive.
  void handlePluginImport(httpd::ResponseWriter& w, httpd::Request& r);
  // GET: the market's index with what is installed of it.
  void handlePluginMarket(httpd::ResponseWriter& w, httpd::Request& r);
  // GET: the fixed index address.
  void handlePluginMarketConfig(httpd::ResponseWriter& w, httpd::Request& r);
  // POST {"market_id", "version"}: installs or updates that entry.
  void handlePluginMarketInstall(httpd::ResponseWriter& w, httpd::Request& r);
  // GET or POST ?plugin_id=: the submission's state; POST asks the review
  // service for the verdict.
  void handlePluginPublication(httpd::ResponseWriter& w, httpd::Request& r);
  // POST {"plugin_id", "market_id", "version", "confirmed"}: submits.
  void handlePluginPublish(httpd::ResponseWriter& w, httpd::Request& r);

  [[nodiscard]] plugins::Repo& Repo() { return repo; }

 private:
  void handlePluginItself(httpd::ResponseWriter& w, httpd::Request& r, const std::string& id);
  void handlePluginFileOp(httpd::ResponseWriter& w, httpd::Request& r, const std::string& id);
  void handlePluginRuntimeFile(httpd::ResponseWriter& w, httpd::Request& r, const std::string& id,
                               const std::string& path);
  [[nodiscard]] std::string indexURL() const;

  Core& core;
  PluginsOptions options;
  // Serialises every use of the repository: the list, item, export and
  // import requests (after their bodies are read) and the repository calls
  // of the market and publication routes; never held across a request to
  // the publisher's service.
  std::mutex pluginMu;
  plugins::Repo repo;  // guarded by pluginMu
  // Held by one publication request at a time, across its requests to the
  // review service; only ever tried, and taken before pluginMu.
  std::mutex publicationMu;
};

}  // namespace varnok::server
