// Preferences, backups and the update notice: the interface's look kept on
// the server with its background images, backup export and import of the
// whole inventory, and whether a newer version is announced.
//
// Serves "/api/ui/settings" (GET for anyone, PUT for the administrator),
// "/api/ui/background", "/api/ui/files/" (GET for anyone, DELETE for the
// administrator), "/api/backup/export", "/api/backup/export-file",
// "/api/backup/import" and "/api/update". Owns the update check's state and
// the background folder under the data directory. Uses the core's store,
// sealer, data directory and guards.
#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/httpd/httpd.h"
#include "internal/server/prefs/update.h"

namespace varnok::server {

class Core;

struct PrefsOptions {
  // The update check's version endpoint ("" for the publisher's) and client.
  UpdateCheckOptions update;
};

class PrefsArea {
 public:
  PrefsArea(Core& core, PrefsOptions options);
  void registerRoutes(httpd::Mux& mux);

  // "/api/ui/settings": GET for anyone, PUT for the administrator.
  void handleUISettings(httpd::ResponseWriter& w, httpd::Request& r);
  // "/api/ui/background" (behind requireAuth): POST of a multipart "image".
  void handleUIBackgroundUpload(httpd::ResponseWriter& w, httpd::Request& r);
  // "/api/ui/files/<name>": GET for anyone, DELETE for the administrator.
  void handleUIFile(httpd::ResponseWriter& w, httpd::Request& r);
  void handleBackupExport(httpd::ResponseWriter& w, httpd::Request& r);
  void handleBackupExportFile(httpd::ResponseWriter& w, httpd::Request& r);
  void handleBackupImport(httpd::ResponseWriter& w, httpd::Request& r);

 private:
  // The background folder "<dataDir>/ui/backgrounds", created (0700) when
  // missing; fails with "未配置数据目录" without a data directory.
  [[nodiscard]] base::Result<std::string> uiFilesDir();

  Core& core;
  httpd::Handler update;  // the update check, with its own state
};

}  // namespace varnok::server
