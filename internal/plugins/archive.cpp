// Export of plugins into one zip and import of such a zip.
#include <map>
#include <set>

#include "internal/base/strings.h"
#include "internal/base/timefmt.h"
#include "internal/plugins/files_internal.h"
#include "internal/plugins/plugins.h"
#include "internal/plugins/repo_internal.h"
#include "internal/plugins/zip_internal.h"

namespace varnok::plugins {

namespace {

const char kErrMarketInstalled[] = "该市场插件已安装，请从插件市场更新；如需恢复备份，请先删除当前插件";

// One plugin folder of an archive being imported.
struct importFolder {
  std::string name;                         // the entries' first segment (not an id)
  std::map<std::string, std::string> files;  // rest of the entry name -> content
  Plugin record;                             // its plugin.json, once checked
  std::map<std::string, std::string> paths;  // cleaned path -> content, plugin.json left out
  std::string replaces;                      // id of the local plugin it replaces, or ""
};

// Phase one: every file entry grouped by its folder, in the order the
// folders first appear, within the entry and size caps.
base::Result<std::vector<importFolder>> readFolders(std::string_view archive) {
  auto zr = ZipReader::Open(archive);
  if (!zr) return base::Fail(zr.error());
  if (zr->Count() > kMaxArchiveEntries) return base::Fail("压缩包文件数量超过 1024 上限");
  std::vector<importFolder> folders;
  std::map<std::string, size_t> byName;
  size_t total = 0;
  for (size_t i = 0; i < zr->Count(); ++i) {
    auto e = zr->Entry(i);
    if (!e) return base::Fail(e.error());
    if (e->kind == ZipKind::kDir) continue;
    const auto slash = e->name.find('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == e->name.size()) {
      return base::Fail("压缩包结构不正确");
    }
    // Links and special entries count as plain files: their stored bytes.
    auto data = zr->Read(i, kMaxFileBytes);
    if (!data) return base::Fail(data.error());
    if (data->size() > kMaxFileBytes) return base::Fail("压缩包内文件超过 2MB 上限");
    total += data->size();
    if (total > kMaxArchiveBytes) return base::Fail("压缩包解压后超过 32MB 上限");
    const std::string folder = e->name.substr(0, slash);
    auto [it, added] = byName.emplace(folder, folders.size());
    if (added) folders.push_back({.name = folder});
    folders[it->second].files[e->name.substr(slash + 1)] = std::move(*data);
  }
  return folders;
}

// The files of a folder at their cleaned paths. Every path must pass the
// path rule, and no file may sit where another needs a folder.
base::Status checkPaths(importFolder& f) {
  for (const auto& [rest, data] : f.files) {
    if (rest == "plugin.json") continue;
    auto rel = SafeRel(rest);
    if (!rel) return base::Fail(rel.error());
    f.paths[*rel] = data;
  }
  for (const auto& [path, data] : f.paths) {
    for (size_t at = path.find('/'); at != std::string::npos; at = path.find('/', at + 1)) {
      if (f.paths.contains(path.substr(0, at))) return base::Fail("文件路径不合法");
    }
  }
  return base::Ok();
}

// The first local plugin without a market id named `name` that no earlier
// folder of this import replaces already.
std::string replacementFor(const std::vector<Plugin>& before, const std::set<std::string>& claimed,
                           std::string_view name) {
  for (const auto& p : before) {
    if (p.marketID.empty() && p.name == name && !claimed.contains(p.id)) return p.id;
  }
  return "";
}

}  // namespace

base::Result<std::string> Repo::ExportZip(const std::vector<std::string>& ids) const {
  auto list = List();
  if (!list) return base::Fail(list.error());
  const std::set<std::string> wanted(ids.begin(), ids.end());
  ZipWriter zw;
  for (const auto& p : *list) {
    if (!wanted.empty() && !wanted.contains(p.id)) continue;
    const std::string folder = dir + "/" + p.id;
    auto entries = walkTree(folder);
    if (!entries) return base::Fail(entries.error());
    for (const auto& e : *entries) {
      if (e.kind == EntryKind::kDir) continue;
      auto data = readFile(folder + "/" + e.rel);
      if (!data) return base::Fail(data.error());
      if (auto st = zw.Add(p.id + "/" + e.rel, *data); !st) return base::Fail(st.error());
    }
  }
  return zw.Finish();
}

base::Result<int> Repo::ImportZip(std::string_view archive) {
  auto folders = readFolders(archive);
  if (!folders) return base::Fail(folders.error());
  // The plugins to replace are chosen among those that existed before the
  // import, each at most once, so that no folder of the archive replaces
  // another one of the same archive.
  auto before = List();
  if (!before) return base::Fail(before.error());
  std::set<std::string> marketIDs;
  for (const auto& p : *before) {
    if (!p.marketID.empty()) marketIDs.insert(p.marketID);
  }
  std::set<std::string> claimed;

  // Phase two: every folder is checked before anything is written.
  for (auto& f : *folders) {
    auto meta = f.files.find("plugin.json");
    if (meta == f.files.end()) return base::Fail("压缩包内缺少 plugin.json");
    auto record = decodePlugin(meta->second);
    if (!record) return base::Fail(record.error());
    f.record = std::move(*record);
    const std::string_view name = base::TrimSpace(f.record.name);
    if (name.empty()) return base::Fail("插件名称不能为空");
    if (!f.record.marketID.empty()) {
      if (!marketIDs.insert(f.record.marketID).second) return base::Fail(kErrMarketInstalled);
    } else {
      f.replaces = replacementFor(*before, claimed, name);
      if (!f.replaces.empty()) claimed.insert(f.replaces);
    }
    if (!f.files.contains("index.html")) return base::Fail("插件缺少 index.html");
    if (auto st = checkPaths(f); !st) return base::Fail(st.error());
  }

  // Phase three: each folder becomes a new plugin, then replaces its old one.
  if (auto st = ensureBase(); !st) return base::Fail(st.error());
  int imported = 0;
  for (auto& f : *folders) {
    auto id = newID();
    if (!id) return base::Fail(id.error());
    const std::string folder = dir + "/" + *id;
    if (auto st = makeDir(folder, 0700); !st) return base::Fail(st.error());
    base::Status written = base::Ok();
    for (const auto& [path, data] : f.paths) {
      written = writeFileIn(folder, path, data);
      if (!written) break;
    }
    if (written) {
      Plugin p = f.record;
      p.id = *id;
      p.createdAt = p.updatedAt = base::FormatRFC3339UTC(base::WallClock::now());
      written = atomicWriteJSON(folder + "/plugin.json", p.ToJson());
    }
    if (!written) {
      (void)removeAll(folder);
      return base::Fail(written.error());
    }
    if (!f.replaces.empty()) {
      if (auto st = Delete(f.replaces); !st) return base::Fail(st.error());
    }
    ++imported;
  }
  return imported;
}

}  // namespace varnok::plugins
