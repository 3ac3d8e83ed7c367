// The plugin list, each plugin with its page and files, and export and
// import. Every handler reads its whole (bounded) body before it takes the
// plugin lock, so a slow client never holds up the other plugin requests.
#include "internal/server/plugins/plugins.h"

#include <optional>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/base/timefmt.h"
#include "internal/plugins/content.h"
#include "internal/server/core.h"
#include "internal/server/respond.h"

#ifndef VARNOK_PUBLISHER_HOST
#error "VARNOK_PUBLISHER_HOST must name the publisher's host"
#endif

namespace varnok::server {

namespace {

// A JSON body of a create or update: the page may be a few MiB once escaped.
constexpr size_t kPluginBodyLimit = 16 << 20;
// Applied to the whole form, so the part headers and boundaries count too and the archive itself
// must be a little smaller.
constexpr size_t kImportLimit = plugins::kMaxArchiveBytes;

// Serves both create and update. The optional fields keep "not sent" apart from 0 or an empty
// text, and the handlers decide what that means.
struct pluginPayload {
  std::string name;
  std::string description;
  std::optional<int64_t> sortOrder;  // absent: 0
  std::optional<std::string> code;   // absent: keep the page on update

  base::Status FromJson(const base::Json& j) {
    return base::DecodeObject(j, {{"name", name}, {"description", description}, {"sort_order", sortOrder}, {"code", code}});
  }
};

struct exportPayload {
  std::vector<std::string> ids;
  base::Status FromJson(const base::Json& j) { return base::DecodeObject(j, {{"ids", ids}}); }
};

// The plugin with its page: all nine keys, market id and version as "" for a
// plugin made here.
void writePluginWithCode(httpd::ResponseWriter& w, int status, const plugins::PluginWithCode& p) {
  writeJSON(w, status,
            base::Json{{"market_id", p.plugin.marketID},
                       {"version", p.plugin.version},
                       {"id", p.plugin.id},
                       {"name", p.plugin.name},
                       {"description", p.plugin.description},
                       {"sort_order", p.plugin.sortOrder},
                       {"created_at", p.plugin.createdAt},
                       {"updated_at", p.plugin.updatedAt},
                       {"code", p.code}});
}

// Raw bytes that a frame of the interface may show.
void writeFramed(httpd::ResponseWriter& w, const std::string& type, std::string_view data) {
  w.Header().Set("Content-Type", type);
  w.Header().Set("X-Frame-Options", "SAMEORIGIN");
  // Both headers have to be set before this call, which sends them.
  w.WriteHeader(200);
  (void)w.Write(data);
}

// Answers a failed repository call: a missing plugin or file with 404 and
// `missing`, any other failure with `status` and `text` (the error's own
// text when empty).
void writeRepoErr(httpd::ResponseWriter& w, const base::Error& e, std::string_view missing, int status,
                  std::string_view text = "") {
  if (e.Is(plugins::ErrPluginNotFound)) return writeErr(w, 404, missing);
  // The view may point into the error's own message, so the error must outlive this call, as it
  // does for callers that pass the error of a local result.
  writeErr(w, status, text.empty() ? std::string_view(e.Message()) : text);
}

// The archive of an import form's "file" part. The whole form is read, so
// a body that breaks off after the file is refused too.
base::Result<std::string> readImportFile(httpd::Request& r) {
  const base::Error noForm("请选择 zip 文件");
  // Refuses by the declared length before reading anything; the limit set next covers a body that
  // is longer than declared or declares no length. The limit is cast, not the length, so that a
  // negative length does not turn into a huge one.
  if (r.ContentLength() > static_cast<int64_t>(kImportLimit)) return base::Fail(noForm);
  r.SetBodyLimit(kImportLimit);
  auto form = r.Multipart();
  if (!form) return base::Fail(noForm);
  std::optional<std::string> archive;
  for (;;) {
    auto part = (*form)->NextPart();
    // Two levels: a failed result is a broken or oversized form, while a success holding a null
    // part is the regular end.
    if (!part) return base::Fail(noForm);
    if (!*part) break;
    // The first part named "file" that has a file name wins. Others are skipped, yet the loop goes
    // on, because only reaching the end proves the form complete.
    if (archive || (*part)->FormName() != "file" || (*part)->FileName().empty()) continue;
    auto data = (*part)->ReadAll(kImportLimit);
    // An archive that is too large gets the same text as a missing one; only other read failures
    // have their own.
    if (!data) return base::Fail(data.error().Is(httpd::ErrBodyTooLarge) ? noForm : base::Error("读取 zip 文件失败"));
    archive = std::move(*data);
  }
  if (!archive) return base::Fail(noForm);
  return std::move(*archive);
}

}  // namespace

// In the initializers, core is the parameter, which the member is set from. Without a data
// directory the repository gets an empty path instead of "/plugins", which would lie at the root
// of the file system.
PluginsArea::PluginsArea(Core& core, PluginsOptions opts)
    : core(core),
      options(std::move(opts)),
      repo(core.dataDir.empty() ? std::string() : core.dataDir + "/plugins") {
  if (options.publisher.empty()) options.publisher = "https://" VARNOK_PUBLISHER_HOST;
  // An update cut short by the end of the process leaves its staging folder
  // (and maybe the old version aside); nothing else can use them later.
  (void)repo.RemoveStaging();
}

// The publisher must come without a trailing slash, or the address would contain two in a row.
std::string PluginsArea::indexURL() const { return options.publisher + "/market/index.json"; }

void PluginsArea::registerRoutes(httpd::Mux& mux) {
  // Wraps a handler in the login check. Each route below goes through it, so a new one should be
  // registered the same way.
  auto admin = [&](void (PluginsArea::*fn)(httpd::ResponseWriter&, httpd::Request&)) {
    return core.requireAuth(handlerOf(*this, fn));
  };
  mux.Handle("/api/plugins", admin(&PluginsArea::handlePlugins));
  mux.Handle("/api/plugins/market", admin(&PluginsArea::handlePluginMarket));
  mux.Handle("/api/plugins/market/config", admin(&PluginsArea::handlePluginMarketConfig));
  mux.Handle("/api/plugins/market/install", admin(&PluginsArea::handlePluginMarketInstall));
  mux.Handle("/api/plugins/publication", admin(&PluginsArea::handlePluginPublication));
  mux.Handle("/api/plugins/publish", admin(&PluginsArea::handlePluginPublish));
  mux.Handle("/api/plugins/export", admin(&PluginsArea::handlePluginExport));
  mux.Handle("/api/plugins/import", admin(&PluginsArea::handlePluginImport));
  // Takes what lies below /api/plugins/ and has no route of its own above. Names such as market or
  // export are therefore not seen as plugin ids.
  mux.Handle("/api/plugins/", admin(&PluginsArea::handlePluginItem));
}

void PluginsArea::handlePlugins(httpd::ResponseWriter& w, httpd::Request& r) {
  if (r.Method() == "GET") {
    // The lock is taken in each branch, not at the top, because the POST branch must read its body
    // first.
    std::scoped_lock lock(pluginMu);
    auto list = repo.List();
    if (!list) return writeErr(w, 500, "读取插件列表失败");
    return writeJSON(w, 200, base::Json{{"plugins", base::JsonList(*list)}});
  }
  if (r.Method() != "POST") return writeMethodNotAllowed(w);
  auto in = decodeBody<pluginPayload>(r, kPluginBodyLimit);
  if (!in) return writeErr(w, 400, "invalid JSON");
  std::scoped_lock lock(pluginMu);
  // A new plugin always comes first in the order: "sort_order" is not taken.
  auto made = repo.Create(in->name, in->description, in->code.value_or(""));
  if (!made) return writeErr(w, 400, made.error().Message());
  writePluginWithCode(w, 200, *made);
}

void PluginsArea::handlePluginItem(httpd::ResponseWriter& w, httpd::Request& r) {
  // Cutting the prefix by its length relies on the route, which matches only paths that begin with
  // it.
  const auto segs = splitPath(std::string_view(r.Path()).substr(std::string_view("/api/plugins/").size()));
  if (segs.empty()) return writeErr(w, 400, "invalid id");
  const std::string& id = segs[0];
  if (segs.size() == 1) return handlePluginItself(w, r, id);
  // Comes before the GET check below, because file operations also write and delete. As second and
  // last segment, "file", "render" and "files" are reserved, so a plugin's top-level file of such
  // a name is not served by this route.
  if (segs.size() == 2 && segs[1] == "file") return handlePluginFileOp(w, r, id);
  if (r.Method() != "GET") return writeMethodNotAllowed(w);
  // Covers all three reads below, including handlePluginRuntimeFile, which takes no lock itself.
  std::scoped_lock lock(pluginMu);
  if (segs.size() == 2 && segs[1] == "render") {
    auto page = repo.Render(id);
    if (!page) return writeRepoErr(w, page.error(), "插件不存在", 500, "读取插件失败");
    return writeFramed(w, "text/html; charset=utf-8", *page);
  }
  if (segs.size() == 2 && segs[1] == "files") {
    auto files = repo.ListFiles(id);
    if (!files) return writeErr(w, 404, "插件不存在");
    return writeJSON(w, 200, base::Json{{"files", base::JsonList(*files)}});
  }
  std::vector<std::string> rest(segs.begin() + 1, segs.end());
  handlePluginRuntimeFile(w, r, id, base::Join(rest, "/"));
}

void PluginsArea::handlePluginItself(httpd::ResponseWriter& w, httpd::Request& r, const std::string& id) {
  if (r.Method() == "GET") {
    std::scoped_lock lock(pluginMu);
    auto p = repo.Get(id);
    if (!p) return writeRepoErr(w, p.error(), "插件不存在", 500, "读取插件失败");
    return writePluginWithCode(w, 200, *p);
  }
  if (r.Method() == "PUT") {
    auto in = decodeBody<pluginPayload>(r, kPluginBodyLimit);
    if (!in) return writeErr(w, 400, "invalid JSON");
    std::scoped_lock lock(pluginMu);
    // An absent "sort_order" sets 0 and does not keep the old value, so a client must send it with
    // each update. An absent "code" is passed on as absent and keeps the page.
    auto p = repo.Update(id, in->name, in->description, in->sortOrder.value_or(0), in->code);
    if (!p) return writeRepoErr(w, p.error(), "插件不存在", 400);
    return writePluginWithCode(w, 200, *p);
  }
  if (r.Method() == "DELETE") {
    std::scoped_lock lock(pluginMu);
    auto st = repo.Delete(id);
    if (!st) return writeRepoErr(w, st.error(), "插件不存在", 500, "删除插件失败");
    return writeOK(w);
  }
  writeMethodNotAllowed(w);
}

void PluginsArea::handlePluginFileOp(httpd::ResponseWriter& w, httpd::Request& r, const std::string& id) {
  const std::string path = r.Query("path");
  // Trimmed for this check only; the path is used as it was sent.
  if (base::TrimSpace(path).empty()) return writeErr(w, 400, "缺少文件路径");
  if (r.Method() == "GET") {
    std::scoped_lock lock(pluginMu);
    auto data = repo.ReadFile(id, path);
    if (!data) return writeRepoErr(w, data.error(), "文件不存在", 400);
    const bool binary = plugins::IsBinaryContent(*data);
    base::Json out{{"path", path}, {"binary", binary}};
    // Content is added for text only, so a client has to look at "binary" first: an image gives
    // just its path and "binary": true.
    if (!binary) out["content"] = *data;
    return writeJSON(w, 200, out);
  }
  if (r.Method() == "PUT") {
    // The body is the file's raw content, not JSON, and one over the limit is refused before the
    // plugin is touched.
    auto body = r.ReadBody(plugins::kMaxFileBytes);
    if (!body) return writeErr(w, 400, "读取文件内容失败");
    std::scoped_lock lock(pluginMu);
    auto st = repo.WriteFile(id, path, *body);
    // The 404 speaks of the plugin here, since a file that does not exist yet is no error when
    // writing. Reading and deleting speak of the file.
    if (!st) return writeRepoErr(w, st.error(), "插件不存在", 400);
    return writeOK(w);
  }
  if (r.Method() == "DELETE") {
    std::scoped_lock lock(pluginMu);
    auto st = repo.DeleteFile(id, path);
    if (!st) return writeRepoErr(w, st.error(), "文件不存在", 400);
    return writeOK(w);
  }
  writeMethodNotAllowed(w);
}

// The caller must hold pluginMu. Locking it here as well would lock the same mutex twice in one
// thread.
void PluginsArea::handlePluginRuntimeFile(httpd::ResponseWriter& w, httpd::Request& r, const std::string& id,
                                          const std::string& path) {
  auto data = repo.ReadFile(id, path);
  if (!data) return writeRepoErr(w, data.error(), "文件不存在", 400);
  // The type is chosen by the path alone, not by looking at the data.
  writeFramed(w, plugins::ContentTypeFor(path), *data);
}

void PluginsArea::handlePluginExport(httpd::ResponseWriter& w, httpd::Request& r) {
  if (r.Method() != "POST") return writeMethodNotAllowed(w);
  auto in = decodeBody<exportPayload>(r);
  if (!in) return writeErr(w, 400, "invalid JSON");
  std::scoped_lock lock(pluginMu);
  // The archive is complete in memory before a header is written, so a failure can still be
  // answered with an error status.
  auto zip = repo.ExportZip(in->ids, base::WallClock::now());
  // Tested before the general failure below: the client can choose fewer plugins, so this is a 400
  // with the error's own text and not a 500.
  if (!zip && zip.error().Is(plugins::ErrExportTooLarge)) return writeErr(w, 400, zip.error().Message());
  if (!zip) return writeErr(w, 500, "导出插件失败");
  w.Header().Set("Content-Type", "application/zip");
  w.Header().Set("Content-Disposition", "attachment; filename=plugins.zip");
  w.WriteHeader(200);
  (void)w.Write(*zip);
}

void PluginsArea::handlePluginImport(httpd::ResponseWriter& w, httpd::Request& r) {
  if (r.Method() != "POST") return writeMethodNotAllowed(w);
  // The form is read to its end before the lock is taken, so a broken upload never reaches the
  // repository.
  auto archive = readImportFile(r);
  if (!archive) return writeErr(w, 400, archive.error().Message());
  std::scoped_lock lock(pluginMu);
  auto n = repo.ImportZip(*archive);
  if (!n) return writeErr(w, 400, n.error().Message());
  writeJSON(w, 200, base::Json{{"ok", true}, {"imported", *n}});
}

}  // namespace varnok::server
