/*
 * Carries out the plugin operations as reads and writes below one base folder. A caller's id is
 * checked by pluginDir, and a caller's file path by SafeRel, before it is joined to a path on
 * disk. Metadata is read through readMeta, which also compares the stored id with the folder's
 * name; operations that need an existing plugin start there, and List depends on it for every
 * plugin folder. Input is checked before the first write, so a refused call leaves the stored
 * files as they were.
 */
#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "internal/base/random.h"
#include "internal/base/strings.h"
#include "internal/base/timefmt.h"
#include "internal/plugins/files_internal.h"
#include "internal/plugins/plugins.h"
#include "internal/plugins/repo_internal.h"

namespace varnok::plugins {

namespace {

constexpr std::string_view kDefaultPage =
    "<!doctype html>\n"
    "<html lang=\"zh-CN\">\n"
    "  <head>\n"
    "    <meta charset=\"utf-8\">\n"
    "    <style>body { margin: 0; padding: 16px; font-family: system-ui, sans-serif; }</style>\n"
    "  </head>\n"
    "  <body>\n"
    "    <div id=\"app\"></div>\n"
    "    <script src=\"/api/plugins/bridge.js\"></script>\n"
    "    <script>\n"
    "      // 在这里编写插件 UI 与逻辑\n"
    "    </script>\n"
    "  </body>\n"
    "</html>";

// Built from the bounds during start-up, so the texts follow a changed bound. Initialisers in
// other source files may run earlier and must not depend on them.
const std::string kErrName = fmt::format("插件名称不能为空且最长 {} 字符", kMaxNameChars);
const std::string kErrDescription = fmt::format("插件介绍最长 {} 字符", kMaxDescriptionChars);
const std::string kErrCodeSize = fmt::format("插件代码超过 {} 上限", BoundText(kMaxFileBytes));
const char kErrPath[] = "文件路径不合法";

// Plain ASCII ranges, so the process locale has no say in what an id is.
bool isIDByte(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Go's path.Clean for a relative path: "." segments and repeated "/"
// dropped, "x/.." pairs removed; "" becomes ".".
std::string cleanRel(std::string_view p) {
  std::vector<std::string> out;
  for (const auto& seg : base::Split(p, "/")) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // Only a real name can be taken back: "a/b/../c" pushes "a" and "b", drops "b" and gives
      // "a/c". A ".." already kept is no name, so "../.." stays whole.
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else {
        // Kept rather than dropped, so that SafeRel can see that the path climbs out.
        out.push_back("..");
      }
      continue;
    }
    out.push_back(seg);
  }
  if (out.empty()) return ".";
  return base::Join(out, "/");
}

std::string nowRFC3339() { return base::FormatRFC3339UTC(base::WallClock::now()); }

}  // namespace

// Trims the name itself, so callers may pass it either way; the description is counted with its
// blanks. Both bounds are in code points: 64 Chinese characters fit, although they take 192 bytes.
base::Status checkNameAndDescription(std::string_view name, std::string_view description) {
  const std::string_view trimmed = base::TrimSpace(name);
  if (trimmed.empty() || CharCount(trimmed) > kMaxNameChars) return base::Fail(kErrName);
  if (CharCount(description) > kMaxDescriptionChars) return base::Fail(kErrDescription);
  return base::Ok();
}

// ---- Plugin ----

base::Json Plugin::ToJson() const {
  base::Json j = base::Json::object();
  if (!marketID.empty()) j["market_id"] = marketID;
  if (!version.empty()) j["version"] = version;
  j["id"] = id;
  j["name"] = name;
  j["description"] = description;
  j["sort_order"] = sortOrder;
  j["created_at"] = createdAt;
  j["updated_at"] = updatedAt;
  return j;
}

base::Status Plugin::FromJson(const base::Json& j) {
  return base::DecodeObject(j, {{"market_id", marketID},
                                {"version", version},
                                {"id", id},
                                {"name", name},
                                {"description", description},
                                {"sort_order", sortOrder},
                                {"created_at", createdAt},
                                {"updated_at", updatedAt}});
}

// ---- free helpers ----

bool IDValid(std::string_view id) {
  // The empty test must come before id[0]. As neither "." nor "/" passes, a valid id joined to the
  // base folder names a direct child of it.
  if (id.empty() || id.size() > 64 || !isIDByte(id[0])) return false;
  return std::all_of(id.begin() + 1, id.end(), [](char c) { return isIDByte(c) || c == '-'; });
}

size_t CharCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    size_t len = base::ValidUTF8Prefix(s);
    // Stepping over a broken byte keeps the loop from standing still. "aé" and a stray 0xFF are 1
    // + 2 + 1 bytes and count as 3.
    s.remove_prefix(len == 0 ? 1 : len);
    ++n;
  }
  return n;
}

std::string_view DefaultPage() { return kDefaultPage; }

// Tests the path twice, as written and once cleaned, since either form can hide what the other
// shows. "img\logo.png" comes out as "img/logo.png", and "a//b/./c" as "a/b/c".
base::Result<std::string> SafeRel(std::string_view path) {
  std::string p = base::ReplaceAll(base::TrimSpace(path), "\\", "/");
  // A NUL would cut the path short inside the system's calls.
  if (p.find('\0') != std::string::npos) return base::Fail(kErrPath);
  // A ".." in the middle is refused even where it would stay inside: "a/../b" fails here.
  if (p.empty() || p.starts_with('/') || p.starts_with("../") || base::Contains(p, "/../") || p == "." ||
      p == ".." || p == "plugin.json") {
    return base::Fail(kErrPath);
  }
  std::string clean = cleanRel(p);
  // Catches what only cleaning brings out: "./plugin.json" becomes "plugin.json" and "a/.."
  // becomes ".". A "sub/plugin.json" is an ordinary file and passes.
  if (clean == "." || clean == ".." || clean == "plugin.json" || clean.starts_with("../")) {
    return base::Fail(kErrPath);
  }
  return clean;
}

// The result has to keep to the pattern of IDValid, or List would skip the new folder and
// pluginDir would refuse its id.
base::Result<std::string> newID() {
  auto hex = base::RandomHex(12);
  if (!hex) return base::Fail(hex.error());
  return "plg-" + *hex;
}

base::Status atomicWriteJSON(const std::string& path, const base::Json& v) {
  std::string text = base::EncodeJSONIndent(v, "  ");
  // Drops one closing line break, so that the file ends with the JSON text itself.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return atomicWriteFile(path, text);
}

base::Status writeFileIn(const std::string& folder, const std::string& rel, std::string_view data) {
  const std::string target = folder + "/" + rel;
  // The join puts in a "/", so the search always finds one. For "img/a.png" the folder "img" is
  // made; for "a.png" the parent is the plugin folder itself. rel must already have passed a path
  // rule, as none is applied here.
  const auto slash = target.find_last_of('/');
  if (auto st = makeDirs(target.substr(0, slash), 0700); !st) return st;
  return atomicWriteFile(target, data);
}

// Checks form only: names, lengths and the match of id and folder are left to the callers.
base::Result<Plugin> decodePlugin(std::string_view text) {
  auto j = base::ParseJSON(text);
  if (!j) return base::Fail(j.error());
  Plugin p;
  // Valid JSON that is no object, such as "[]" or "null", is refused before the fields are read.
  if (!j->is_object()) return base::Fail(base::jsonTypeError(*j, "object"));
  if (auto st = p.FromJson(*j); !st) return base::Fail(st.error());
  return p;
}

// ---- Repo ----

Repo::Repo(std::string dir) : dir(std::move(dir)) {}

base::Status Repo::ensureBase() const {
  // With an empty base folder, the later joins would give "/<id>", a folder at the root of the
  // file system.
  if (base::TrimSpace(dir).empty()) return base::Fail("插件数据目录未配置");
  return makeDirs(dir, 0700);
}

// The id comes first, so a malformed one creates nothing. Success does not mean that the plugin
// exists; callers find that out when they read.
base::Result<std::string> Repo::pluginDir(std::string_view id) const {
  if (!IDValid(id)) return base::Fail(ErrPluginNotFound);
  if (auto st = ensureBase(); !st) return base::Fail(st.error());
  return dir + "/" + std::string(id);
}

base::Result<Plugin> Repo::readMeta(std::string_view id) const {
  auto folder = pluginDir(id);
  if (!folder) return base::Fail(folder.error());
  auto text = readFile(*folder + "/plugin.json");
  if (!text) {
    if (notFound(text.error())) return base::Fail(ErrPluginNotFound);
    return base::Fail(text.error());
  }
  auto p = decodePlugin(*text);
  if (!p) return base::Fail(p.error());
  // A folder copied by hand under another name still carries the old id and is refused here.
  // Otherwise List would answer an id that leads to a different folder.
  if (p->id != id) return base::Fail("插件 ID 与目录不一致");
  return p;
}

// Only for pages that are edited, hence the size bound. A missing page counts as a missing plugin,
// even when plugin.json is there.
base::Result<std::string> Repo::readCode(const std::string& folder) const {
  auto code = readFile(folder + "/index.html", kMaxFileBytes);
  if (!code) {
    if (notFound(code.error())) return base::Fail(ErrPluginNotFound);
    return base::Fail(code.error());
  }
  if (code->size() > kMaxFileBytes) return base::Fail(kErrCodeSize);
  return code;
}

base::Result<std::vector<Plugin>> Repo::List() const {
  if (auto st = ensureBase(); !st) return base::Fail(st.error());
  auto entries = readDirEntries(dir);
  if (!entries) return base::Fail(entries.error());
  std::vector<Plugin> out;
  for (const auto& e : *entries) {
    // Skipped before any metadata is read, so a stray file or a folder named "old.bak" cannot fail
    // the list.
    if (e.kind != EntryKind::kDir || !IDValid(e.rel)) continue;
    auto p = readMeta(e.rel);
    if (!p) return base::Fail(base::Error(fmt::format("读取插件 {} 元数据失败: {}", e.rel, p.error()), p.error()));
    out.push_back(std::move(*p));
  }
  // std::sort may reorder equal elements, so the id settles the last tie and the same disk content
  // gives the same list. Names compare by bytes: "B" comes before "a".
  std::sort(out.begin(), out.end(), [](const Plugin& a, const Plugin& b) {
    if (a.sortOrder != b.sortOrder) return a.sortOrder < b.sortOrder;
    if (a.name != b.name) return a.name < b.name;
    return a.id < b.id;
  });
  return out;
}

base::Result<Plugin> Repo::Meta(std::string_view id) const { return readMeta(id); }

base::Result<PluginWithCode> Repo::Get(std::string_view id) const {
  auto p = readMeta(id);
  if (!p) return base::Fail(p.error());
  // The id can be joined directly, because readMeta has put it through pluginDir.
  auto code = readCode(dir + "/" + std::string(id));
  if (!code) return base::Fail(code.error());
  return PluginWithCode{std::move(*p), std::move(*code)};
}

// Does without the metadata, so a page can still be served while its plugin.json is unreadable.
base::Result<std::string> Repo::Render(std::string_view id) const {
  auto folder = pluginDir(id);
  if (!folder) return base::Fail(folder.error());
  auto page = readFile(*folder + "/index.html");
  if (!page && notFound(page.error())) return base::Fail(ErrPluginNotFound);
  return page;
}

base::Result<PluginWithCode> Repo::Create(std::string_view name, std::string_view description,
                                          std::string_view code) {
  const std::string_view trimmed = base::TrimSpace(name);
  if (auto st = checkNameAndDescription(trimmed, description); !st) return base::Fail(st.error());
  // A page that is not blank is kept byte for byte, with its outer blanks.
  std::string page = base::TrimSpace(code).empty() ? std::string(kDefaultPage) : std::string(code);
  if (page.size() > kMaxFileBytes) return base::Fail(kErrCodeSize);
  if (auto st = ensureBase(); !st) return base::Fail(st.error());
  auto id = newID();
  if (!id) return base::Fail(id.error());
  const std::string folder = dir + "/" + *id;
  if (auto st = makeDir(folder, 0700); !st) return base::Fail(st.error());

  const std::string now = nowRFC3339();
  // Market id and version stay empty, which marks a plugin made here; ToJson then leaves both keys
  // out.
  Plugin p{.id = *id,
           .name = std::string(trimmed),
           .description = std::string(description),
           .createdAt = now,
           .updatedAt = now};
  auto written = atomicWriteJSON(folder + "/plugin.json", p.ToJson());
  // The page is written only once the metadata is in place, and either failure ends in the same
  // clean-up.
  if (written) written = atomicWriteFile(folder + "/index.html", page);
  if (!written) {
    // A folder without its plugin.json would break every later listing.
    (void)removeAll(folder);
    return base::Fail(written.error());
  }
  return PluginWithCode{std::move(p), std::move(page)};
}

// Starts from the stored record and changes a copy, so that fields without a parameter here, such
// as the market id, are written back as they were.
base::Result<PluginWithCode> Repo::Update(std::string_view id, std::string_view name, std::string_view description,
                                          int64_t sortOrder, const std::optional<std::string>& code) {
  auto stored = readMeta(id);
  if (!stored) return base::Fail(stored.error());
  const std::string_view trimmed = base::TrimSpace(name);
  if (auto st = checkNameAndDescription(trimmed, description); !st) return base::Fail(st.error());
  // Measured before the first write, so that an oversized page cannot leave the metadata already
  // changed.
  if (code && code->size() > kMaxFileBytes) return base::Fail(kErrCodeSize);

  const std::string folder = dir + "/" + std::string(id);
  Plugin p = std::move(*stored);
  p.name = std::string(trimmed);
  p.description = std::string(description);
  p.sortOrder = sortOrder;
  p.updatedAt = nowRFC3339();
  if (auto st = atomicWriteJSON(folder + "/plugin.json", p.ToJson()); !st) return base::Fail(st.error());
  if (!code) {
    auto current = readCode(folder);
    if (!current) return base::Fail(current.error());
    return PluginWithCode{std::move(p), std::move(*current)};
  }
  // Needs no second size test: the bound was checked on the given page, and the default one is far
  // below it.
  std::string page = base::TrimSpace(*code).empty() ? std::string(kDefaultPage) : *code;
  if (auto st = atomicWriteFile(folder + "/index.html", page); !st) return base::Fail(st.error());
  return PluginWithCode{std::move(p), std::move(page)};
}

// Reads no metadata, so a plugin whose broken plugin.json makes List fail can still be removed.
base::Status Repo::Delete(std::string_view id) {
  auto folder = pluginDir(id);
  if (!folder) return base::Fail(folder.error());
  return removeAll(*folder);
}

base::Result<std::vector<std::string>> Repo::ListFiles(std::string_view id) const {
  auto folder = pluginDir(id);
  if (!folder) return base::Fail(folder.error());
  auto entries = walkTree(*folder);
  if (!entries) return base::Fail(entries.error());
  std::vector<std::string> out;
  for (const auto& e : *entries) {
    // Empty folders do not show up, while links and a plugin.json in a subfolder do.
    if (e.kind == EntryKind::kDir || e.rel == "plugin.json") continue;
    out.push_back(e.rel);
  }
  // Orders whole paths, not folder by folder: "a.txt" comes before "a/b", as "." is the smaller
  // byte.
  std::sort(out.begin(), out.end());
  return out;
}

// The path is judged first, so a bad one gives the path error for an unknown plugin too. After
// that, a missing plugin and a missing file give the same error.
base::Result<std::string> Repo::ReadFile(std::string_view id, std::string_view path) const {
  auto rel = SafeRel(path);
  if (!rel) return base::Fail(rel.error());
  auto folder = pluginDir(id);
  if (!folder) return base::Fail(folder.error());
  auto data = readFile(*folder + "/" + *rel);
  if (!data && notFound(data.error())) return base::Fail(ErrPluginNotFound);
  return data;
}

base::Status Repo::WriteFile(std::string_view id, std::string_view path, std::string_view data) {
  auto rel = SafeRel(path);
  if (!rel) return base::Fail(rel.error());
  if (data.size() > kMaxFileBytes) return base::Fail(fmt::format("文件超过 {} 上限", BoundText(kMaxFileBytes)));
  // Only into an existing plugin: creating the folder here would leave one
  // without plugin.json, which breaks every later listing.
  auto meta = readMeta(id);
  // Only the success of the read matters. plugin.json is not written again, so the plugin's update
  // time stays as it was.
  if (!meta) return base::Fail(meta.error());
  return writeFileIn(dir + "/" + std::string(id), *rel, data);
}

base::Status Repo::DeleteFile(std::string_view id, std::string_view path) {
  auto rel = SafeRel(path);
  if (!rel) return base::Fail(rel.error());
  // Compares the cleaned path, so "./index.html" is refused as well.
  if (*rel == "index.html") return base::Fail("index.html 不能删除");
  auto folder = pluginDir(id);
  if (!folder) return base::Fail(folder.error());
  const std::string target = *folder + "/" + *rel;
  // The C library's remove takes a file or an empty folder; a folder with content fails and is
  // answered as a system error. errno is read at once, before another call can change it.
  if (::remove(target.c_str()) != 0) {
    auto err = osError("remove", target, errno);
    if (notFound(err)) return base::Fail(ErrPluginNotFound);
    return base::Fail(err);
  }
  return base::Ok();
}

}  // namespace varnok::plugins
