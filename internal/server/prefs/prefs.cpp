/*
 * Builds the update handler once, from the build's version and the given options, and binds each
 * URL to its handler. Upload and backup routes are wrapped in requireAuth whole. Settings and
 * files are not, since anyone may read them; their handlers check isAdmin themselves before a PUT
 * or DELETE.
 */
#include "internal/server/prefs/prefs.h"

#include "internal/app/bootstrap.h"
#include "internal/server/core.h"
#include "internal/server/prefs/update.h"

namespace varnok::server {

PrefsArea::PrefsArea(Core& core, PrefsOptions options)
    : core(core), update(newUpdateHandler(app::kVersion, std::move(options.update))) {}

void PrefsArea::registerRoutes(httpd::Mux& mux) {
  mux.Handle("/api/update", update);
  mux.Handle("/api/ui/settings", handlerOf(*this, &PrefsArea::handleUISettings));
  mux.Handle("/api/ui/background", core.requireAuth(handlerOf(*this, &PrefsArea::handleUIBackgroundUpload)));
  mux.Handle("/api/ui/files/", handlerOf(*this, &PrefsArea::handleUIFile));
  mux.Handle("/api/backup/export", core.requireAuth(handlerOf(*this, &PrefsArea::handleBackupExport)));
  mux.Handle("/api/backup/export-file", core.requireAuth(handlerOf(*this, &PrefsArea::handleBackupExportFile)));
  mux.Handle("/api/backup/import", core.requireAuth(handlerOf(*this, &PrefsArea::handleBackupImport)));
}

}  // namespace varnok::server
