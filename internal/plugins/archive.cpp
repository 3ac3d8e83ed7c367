// Export of plugins into one zip and import of such a zip.
#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/base/timefmt.h"
#include "internal/plugins/files_internal.h"
#include "internal/plugins/market.h"
#include "internal/plugins/plugins.h"
#include "internal/plugins/repo_internal.h"
#include "internal/plugins/zip_internal.h"

namespace varnok::plugins {

namespace {

const char kErrMarketInstalled[] = "该市场插件已安装，请从插件市场更新；如需恢复备份，请先删除当前插件";

// Only plugin.json files are held while an archive is checked; everything
// else stays packed until it is written. Their total is bounded on its own,
// which no real archive comes near (a record is a few hundred bytes).
constexpr size_t kMaxImportMetadataBytes = kMaxArchiveBytes;

static_assert(kMaxImportMetadataBytes % (1 << 20) == 0);

// A file of an archive being imported: its entry and unpacked size.
struct packedFile {
  size_t entry = 0;
  size_t size = 0;
};

// One plugin folder of an archive being imported.
struct importFolder {
  std::string name;                         // the entries' first segment (not an id)
  std::map<std::string, packedFile> files;  // rest of the entry name -> its last entry
  size_t bytes = 0;                         // unpacked bytes of those files
  std::string meta;                         // the content of its plugin.json
  Plugin record;                            // its plugin.json, once checked
  std::map<std::string, size_t> paths;      // cleaned path -> entry, plugin.json left out
  std::string replaces;                     // id of the local plugin it replaces, or ""
};

// Phase one: every file entry grouped by its folder, in the order the
// folders first appear. Each entry is unpacked once here, so that a broken
// one refuses the archive before anything is written; each folder is held to
// the bounds of one plugin, and the archive to those of a whole import.
base::Result<std::vector<importFolder>> readFolders(const ZipReader& zr) {
  std::vector<importFolder> folders;
  std::map<std::string, size_t> byName;
  size_t metaBytes = 0, totalFiles = 0, totalBytes = 0;
  for (size_t i = 0; i < zr.Count(); ++i) {
    auto e = zr.Entry(i);
    if (!e) return base::Fail(e.error());
    if (e->kind == ZipKind::kDir) continue;
    const auto slash = e->name.find('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == e->name.size()) {
      return base::Fail("压缩包结构不正确");
    }
    if (++totalFiles > kMaxImportFiles) return base::Fail(fmt::format("压缩包内文件数量合计超过 {} 上限", kMaxImportFiles));
    // Links and special entries count as plain files: their stored bytes.
    auto data = zr.Read(i, kMaxFileBytes);
    if (!data) return base::Fail(data.error());
    if (data->size() > kMaxFileBytes) return base::Fail(fmt::format("压缩包内文件超过 {} 上限", BoundText(kMaxFileBytes)));
    totalBytes += data->size();
    if (totalBytes > kMaxImportBytes) {
      return base::Fail(fmt::format("压缩包解压后合计超过 {} 上限", BoundText(kMaxImportBytes)));
    }
    const std::string folder = e->name.substr(0, slash);
    const std::string rest = e->name.substr(slash + 1);
    auto [at, added] = byName.emplace(folder, folders.size());
    if (added) folders.push_back({.name = folder});
    importFolder& f = folders[at->second];
    packedFile& file = f.files[rest];  // a repeated name replaces the earlier entry
    f.bytes = f.bytes - file.size + data->size();
    file = {.entry = i, .size = data->size()};
    if (f.files.size() > kMaxArchiveEntries) {
      return base::Fail(fmt::format("压缩包内插件 {} 的文件数量超过 {} 上限", folder, kMaxArchiveEntries));
    }
    if (f.bytes > kMaxArchiveBytes) {
      return base::Fail(fmt::format("压缩包内插件 {} 解压后超过 {} 上限", folder, BoundText(kMaxArchiveBytes)));
    }
    if (rest == "plugin.json") {
      metaBytes = metaBytes - f.meta.size() + data->size();
      if (metaBytes > kMaxImportMetadataBytes) {
        return base::Fail(fmt::format("压缩包内 plugin.json 合计超过 {} 上限", BoundText(kMaxImportMetadataBytes)));
      }
      f.meta = std::move(*data);
    }
  }
  return folders;
}

// The files of a folder at their cleaned paths. Every path must pass the
// path rule, and no file may sit where another needs a folder.
base::Status checkPaths(importFolder& f) {
  for (const auto& [rest, file] : f.files) {
    if (rest == "plugin.json") continue;
    auto rel = SafeRel(rest);
    if (!rel) return base::Fail(rel.error());
    f.paths[*rel] = file.entry;
  }
  for (const auto& [path, entry] : f.paths) {
    for (size_t at = path.find('/'); at != std::string::npos; at = path.find('/', at + 1)) {
      if (f.paths.contains(path.substr(0, at))) return base::Fail("文件路径不合法");
    }
  }
  return base::Ok();
}

// Only a market installation sets a market id and version, and it checks
// both; a pair that breaks its rules never came from the market, so the
// plugin comes back as one made here.
void dropInvalidMarketFields(Plugin& p) {
  if (p.marketID.empty() && p.version.empty()) return;
  if (IDValid(p.marketID) && ValidMarketVersion(p.version)) return;
  p.marketID.clear();
  p.version.clear();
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

// Writes a checked folder's files, unpacked once more from the archive.
base::Status writeFolder(const ZipReader& zr, const importFolder& f, const std::string& folder) {
  for (const auto& [path, entry] : f.paths) {
    auto data = zr.Read(entry, kMaxFileBytes);
    if (!data) return base::Fail(data.error());
    if (auto st = writeFileIn(folder, path, *data); !st) return st;
  }
  return base::Ok();
}

// The refusal of a plugin that ImportZip would refuse, or nothing.
base::Status checkExportable(const Plugin& p, size_t files, size_t largest, size_t bytes) {
  if (files <= kMaxArchiveEntries && largest <= kMaxFileBytes && bytes <= kMaxArchiveBytes) return base::Ok();
  return base::Fail(base::Error(
      fmt::format("插件“{}”超出导入上限（最多 {} 个文件、单个文件 {}、合计 {}），导出后无法再导入", p.name,
                  kMaxArchiveEntries, BoundText(kMaxFileBytes), BoundText(kMaxArchiveBytes)),
      ErrExportTooLarge));
}

// The refusal of plugins that ImportZip would refuse together, or nothing.
// One plugin alone never meets it: its own bounds are smaller.
base::Status checkExportableTogether(size_t files, size_t bytes) {
  if (files <= kMaxImportFiles && bytes <= kMaxImportBytes) return base::Ok();
  return base::Fail(base::Error(
      fmt::format("所选插件合计超出导入上限（最多 {} 个文件、合计 {}），导出后无法再导入；请分批选择插件导出",
                  kMaxImportFiles, BoundText(kMaxImportBytes)),
      ErrExportTooLarge));
}

}  // namespace

base::Result<std::string> Repo::ExportZip(const std::vector<std::string>& ids,
                                          base::WallClock::time_point exportedAt) const {
  auto list = List();
  if (!list) return base::Fail(list.error());
  const std::set<std::string> wanted(ids.begin(), ids.end());
  ZipWriter zw(exportedAt);
  size_t chosen = 0, allFiles = 0, allBytes = 0;
  const Plugin* last = nullptr;
  for (const auto& p : *list) {
    if (!wanted.empty() && !wanted.contains(p.id)) continue;
    ++chosen;
    last = &p;
    const std::string folder = dir + "/" + p.id;
    auto entries = walkTree(folder);
    if (!entries) return base::Fail(entries.error());
    size_t files = 0, largest = 0, bytes = 0;
    for (const auto& e : *entries) {
      if (e.kind == EntryKind::kDir) continue;
      auto data = readFile(folder + "/" + e.rel);
      if (!data) return base::Fail(data.error());
      ++files;
      largest = std::max(largest, data->size());
      bytes += data->size();
      if (auto st = checkExportable(p, files, largest, bytes); !st) return base::Fail(st.error());
      ++allFiles;
      allBytes += data->size();
      if (auto st = checkExportableTogether(allFiles, allBytes); !st) return base::Fail(st.error());
      if (auto st = zw.Add(p.id + "/" + e.rel, *data); !st) return base::Fail(st.error());
    }
  }
  auto zip = zw.Finish();
  if (!zip || zip->size() <= kMaxExportBytes) return zip;
  // The bound named is the import's, which the export leaves room under.
  if (chosen == 1) {
    return base::Fail(base::Error(
        fmt::format("插件“{}”压缩后超过 {}，导出后无法再导入", last->name, BoundText(kMaxArchiveBytes)),
        ErrExportTooLarge));
  }
  return base::Fail(base::Error(
      fmt::format("导出的压缩包超过 {}，导出后无法再导入；请分批选择插件导出", BoundText(kMaxArchiveBytes)),
      ErrExportTooLarge));
}

base::Result<int> Repo::ImportZip(std::string_view archive) {
  auto zr = ZipReader::Open(archive);
  if (!zr) return base::Fail(zr.error());
  auto folders = readFolders(*zr);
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
    if (!f.files.contains("plugin.json")) return base::Fail("压缩包内缺少 plugin.json");
    auto record = decodePlugin(f.meta);
    if (!record) return base::Fail(record.error());
    f.record = std::move(*record);
    f.meta.clear();
    dropInvalidMarketFields(f.record);
    if (auto st = checkNameAndDescription(f.record.name, f.record.description); !st) return base::Fail(st.error());
    const std::string_view name = base::TrimSpace(f.record.name);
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
    base::Status written = writeFolder(*zr, f, folder);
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
