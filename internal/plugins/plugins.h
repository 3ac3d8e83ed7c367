// The plugin repository: the administrator's plugins as folders on disk.
//
// A plugin is one folder below the repository's base folder (the "plugins"
// folder of the data directory), named by the plugin's id. It holds the
// metadata file "plugin.json", the page "index.html" and any further files
// the page loads. Nothing of a plugin lives in the database.
//
// Repo is the only way to these folders. It keeps no state in memory (every
// operation reads the disk afresh) and has no lock of its own: callers
// serialise every use of one base folder with the plugin lock of the HTTP
// area. Every file is written through a temporary file and a rename, so a
// crash never leaves a half-written file in place of the old one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/timefmt.h"

namespace varnok::plugins {

// The repository's error for a missing plugin or file (and for an id that
// breaks the id pattern): "plugin not found".
inline const base::Error ErrPluginNotFound = base::Error::Sentinel("plugin not found");

// The page and every file written through the repository: at most 2 MiB.
inline constexpr size_t kMaxFileBytes = 2 * 1024 * 1024;
// Names and descriptions, in Unicode code points.
inline constexpr size_t kMaxNameChars = 64;
inline constexpr size_t kMaxDescriptionChars = 500;
// One plugin in an archive (a plugin of an import, a market package, a
// submission): entries and unpacked bytes. An import's upload is bounded by
// kMaxArchiveBytes too.
inline constexpr size_t kMaxArchiveEntries = 1024;
inline constexpr size_t kMaxArchiveBytes = 32 * 1024 * 1024;
// A whole import (every plugin of the archive together): file entries and
// unpacked bytes, so that a small archive of many folders cannot fill the
// disk. An export is held to the same bounds.
inline constexpr size_t kMaxImportFiles = 8192;
inline constexpr size_t kMaxImportBytes = 128 * 1024 * 1024;
// An export leaves room for the envelope of the form that uploads it again
// within the import's kMaxArchiveBytes.
inline constexpr size_t kMaxExportBytes = kMaxArchiveBytes - 64 * 1024;

// A byte bound as the refusals write it, in whole mebibytes: 2 MiB -> "2MB".
// Every number a refusal names comes from the bound it enforces.
inline std::string BoundText(size_t bytes) { return std::to_string(bytes >> 20) + "MB"; }
static_assert(kMaxFileBytes % (1 << 20) == 0 && kMaxArchiveBytes % (1 << 20) == 0 &&
              kMaxImportBytes % (1 << 20) == 0);

// The cause of an export refused because the import could not take it back;
// the error's own text names the plugin or says what to do.
inline const base::Error ErrExportTooLarge = base::Error::Sentinel("export too large");

// A plugin's metadata, stored as "plugin.json" in its folder.
struct Plugin {
  std::string marketID;  // the market entry it was installed from; "" for a plugin made here
  std::string version;   // the installed market version; "" for a plugin made here
  std::string id;        // always its folder's name
  std::string name;
  std::string description;
  int64_t sortOrder = 0;  // position in the list, ascending
  std::string createdAt;  // RFC 3339 UTC to the second
  std::string updatedAt;

  // {"market_id", "version", "id", "name", "description", "sort_order",
  //  "created_at", "updated_at"}; market_id and version left out when empty.
  [[nodiscard]] base::Json ToJson() const;
  // Keys other than the record's are ignored.
  [[nodiscard]] base::Status FromJson(const base::Json& j);
};

// A plugin and its page.
struct PluginWithCode {
  Plugin plugin;
  std::string code;
};

// True for ids of the form ^[a-z0-9][a-z0-9-]{0,63}$. Plugin ids and market
// ids both follow it; only folders whose name follows it count as plugins.
bool IDValid(std::string_view id);

// The number of Unicode code points of s; a byte that is not valid UTF-8
// counts as one.
size_t CharCount(std::string_view s);

// The page a new plugin gets when it is created without one: an HTML5
// document that loads the bridge script.
std::string_view DefaultPage();

class Repo {
 public:
  // Records the base folder; nothing is created until first use.
  explicit Repo(std::string dir);

  [[nodiscard]] const std::string& Dir() const { return dir; }

  // Every plugin, ordered by sort order, then name, then id (bytes). Entries
  // of the base folder that are not folders or whose name is no id are
  // skipped; any other folder without a readable plugin.json fails the whole
  // list ("读取插件 %s 元数据失败: %w").
  [[nodiscard]] base::Result<std::vector<Plugin>> List() const;
  // The plugin's metadata; ErrPluginNotFound without plugin.json.
  [[nodiscard]] base::Result<Plugin> Meta(std::string_view id) const;
  // The metadata and the page (at most 2 MiB).
  [[nodiscard]] base::Result<PluginWithCode> Get(std::string_view id) const;
  // The raw bytes of index.html, whatever their size.
  [[nodiscard]] base::Result<std::string> Render(std::string_view id) const;

  // A new plugin with sort order 0; a blank page becomes DefaultPage(). The
  // name is stored trimmed, the description as given. A refused or failed
  // create leaves nothing behind.
  [[nodiscard]] base::Result<PluginWithCode> Create(std::string_view name, std::string_view description,
                                                    std::string_view code);
  // Replaces name, description and sort order; with a page, replaces it too
  // (a blank one by DefaultPage()), else keeps it and answers the current one.
  // Id, market id, version and creation time never change here.
  [[nodiscard]] base::Result<PluginWithCode> Update(std::string_view id, std::string_view name,
                                                    std::string_view description, int64_t sortOrder,
                                                    const std::optional<std::string>& code);
  // Removes the plugin's folder; a valid id without a folder is no error.
  [[nodiscard]] base::Status Delete(std::string_view id);

  // The plugin's files relative to its folder ("/" between segments, byte
  // order), without the top-level plugin.json.
  [[nodiscard]] base::Result<std::vector<std::string>> ListFiles(std::string_view id) const;
  // One file of the plugin, by a relative path that passes the path rule.
  [[nodiscard]] base::Result<std::string> ReadFile(std::string_view id, std::string_view path) const;
  // Writes one file (at most 2 MiB) of an existing plugin, creating its
  // folders; "index.html" may be replaced this way.
  [[nodiscard]] base::Status WriteFile(std::string_view id, std::string_view path, std::string_view data);
  // Removes one file or empty folder; index.html cannot be removed.
  [[nodiscard]] base::Status DeleteFile(std::string_view id, std::string_view path);

  // One zip of the chosen plugins (every plugin for an empty list), each file
  // under "<id>/<relative path>", deflated, dated `exportedAt`, without modes.
  // What ImportZip would refuse is refused here first, with ErrExportTooLarge
  // as the cause: a plugin over the bounds of one plugin in an archive (named
  // in the error), plugins over the bounds of a whole import together, or an
  // archive over kMaxExportBytes.
  [[nodiscard]] base::Result<std::string> ExportZip(const std::vector<std::string>& ids,
                                                    base::WallClock::time_point exportedAt) const;
  // Imports every plugin folder of an archive as a new plugin and answers how
  // many were imported. A local plugin (no market id) replaces the first
  // local plugin of the same name that existed before the import; a market
  // id or version that breaks the market's rules is dropped. The whole
  // archive is checked before anything is written (per plugin folder at most
  // 1,024 files and 32 MiB unpacked, 2 MiB per file; in all at most 8,192
  // file entries and 128 MiB unpacked; every folder complete, every path
  // allowed); a refused archive changes nothing.
  [[nodiscard]] base::Result<int> ImportZip(std::string_view archive);

  // Installs a market package (a zip of at most 32 MiB) as the plugin with
  // this market id and version, or updates the installed one to it in place
  // (keeping its id, creation time and sort order). The package is checked
  // whole first: one top folder, at most 1,024 entries, 2 MiB per file and
  // 32 MiB in all, no links or special files, no unsafe or case-duplicate
  // paths, a plugin.json naming this market id and version, a non-blank
  // index.html. The new folder is built in a staging folder and swapped in;
  // either the installation completes or the installed plugin stays exactly
  // as it was, and no staging folder outlives the call.
  [[nodiscard]] base::Result<Plugin> InstallMarket(std::string_view package, std::string_view marketID,
                                                   std::string_view version);
  // Removes what an installation that ended abruptly left behind: staging
  // folders, and backups of updated plugins, except that a backup whose
  // plugin folder is missing is put back in its place.
  [[nodiscard]] base::Status RemoveStaging();

  // The submission package of a plugin for the review service: its files
  // under "<market id>/", with plugin.json cut down to market id, version,
  // name and description. The same files, market id and version always give
  // the same bytes. Errors are shown to the administrator.
  [[nodiscard]] base::Result<std::string> PublicationZip(std::string_view id, std::string_view marketID,
                                                         std::string_view version) const;

  // The folder of a valid id; ErrPluginNotFound for any other id. Creates the
  // base folder when it is missing.
  [[nodiscard]] base::Result<std::string> pluginDir(std::string_view id) const;

 private:
  [[nodiscard]] base::Status ensureBase() const;
  [[nodiscard]] base::Result<Plugin> readMeta(std::string_view id) const;
  [[nodiscard]] base::Result<std::string> readCode(const std::string& folder) const;

  std::string dir;
};

// The path rule of the file operations: trimmed, backslashes read as "/",
// and refused with "文件路径不合法" when it is empty, absolute, climbs out of
// the folder or names the folder itself or the top-level plugin.json (also
// once cleaned). Answers the cleaned relative path.
[[nodiscard]] base::Result<std::string> SafeRel(std::string_view path);

}  // namespace varnok::plugins
