// Installation and in-place update of market plugins.
#include <stdlib.h>

#include <map>
#include <set>

#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/base/timefmt.h"
#include "internal/plugins/files_internal.h"
#include "internal/plugins/market.h"
#include "internal/plugins/package_internal.h"
#include "internal/plugins/plugins.h"
#include "internal/plugins/repo_internal.h"
#include "internal/plugins/zip_internal.h"

namespace varnok::plugins {

namespace {

// RemoveStaging finds leftovers by this prefix and tells backups by the suffix, as in
// ".market-stage-XXXXXX-backup". Changing either would leave folders from earlier runs
// unrecognized.
constexpr std::string_view kStagePrefix = ".market-stage-";
constexpr std::string_view kBackupSuffix = "-backup";

// The files of a checked package, by their path inside its top folder.
using packageFiles = std::map<std::string, std::string>;

// Checks and unpacks the archive in one pass, wholly in memory, so a refused package has not
// touched the disk. Folder entries are checked but not returned.
base::Result<packageFiles> readPackage(std::string_view package) {
  auto zr = ZipReader::Open(package);
  if (!zr) return base::Fail(zr.error());
  if (zr->Count() > kMaxArchiveEntries) return base::Fail(fmt::format("插件包文件数量超过 {} 上限", kMaxArchiveEntries));
  packageFiles files;
  std::string top;
  std::set<std::string> seen;
  size_t total = 0;
  for (size_t i = 0; i < zr->Count(); ++i) {
    auto e = zr->Entry(i);
    if (!e) return base::Fail(e.error());
    std::string_view name = e->name;
    // Without the slash a folder "demo/Lib/" and a file "demo/lib" fold to the same key and are
    // caught as duplicates.
    if (name.ends_with('/')) name.remove_suffix(1);
    const auto segments = base::Split(name, "/");
    for (const auto& seg : segments) {
      if (!portableSegment(seg)) return base::Fail("插件包路径不合法");
    }
    if (i == 0) top = segments[0];
    if (segments[0] != top) return base::Fail("插件包只能包含一个顶层目录");
    if (!seen.insert(foldCase(name)).second) return base::Fail("插件包包含重复路径");
    if (e->kind == ZipKind::kLink || e->kind == ZipKind::kOther) return base::Fail("插件包不允许链接或特殊文件");
    if (e->kind == ZipKind::kDir) continue;
    // The cut of the top folder below relies on this: with top "demo", "demo/a.js" is cut at 5 and
    // stored as "a.js".
    if (segments.size() < 2) return base::Fail("插件包文件必须位于顶层插件目录内");
    auto data = zr->Read(i, kMaxFileBytes);
    if (!data) return base::Fail(data.error());
    // Counts the bytes really unpacked. Checking the total inside the loop stops at the entry that
    // crosses the bound, before the rest is unpacked.
    total += data->size();
    if (data->size() > kMaxFileBytes || total > kMaxArchiveBytes) {
      return base::Fail(
          fmt::format("插件包解压大小超限（单文件 {}，总计 {}）", BoundText(kMaxFileBytes), BoundText(kMaxArchiveBytes)));
    }
    files[std::string(name.substr(top.size() + 1))] = std::move(*data);
  }
  return files;
}

// Removes path (a staging folder) when the call ends, whichever way.
class removeOnExit {
 public:
  explicit removeOnExit(std::string p) : path(std::move(p)) {}
  ~removeOnExit() { (void)removeAll(path); }
  removeOnExit(const removeOnExit&) = delete;
  removeOnExit& operator=(const removeOnExit&) = delete;

 private:
  std::string path;
};

}  // namespace

// Works in three stages: check the package and the version order without writing, build the new
// folder under a staging name, then swap it in by rename. An update keeps the old folder as a
// backup until the swap has succeeded.
base::Result<Plugin> Repo::InstallMarket(std::string_view package, std::string_view marketID,
                                         std::string_view version) {
  if (!IDValid(marketID) || !ValidMarketVersion(version)) return base::Fail("市场标识或版本不合法");
  if (package.size() > kMaxPackageBytes) return base::Fail(fmt::format("插件包超过 {} 上限", BoundText(kMaxPackageBytes)));
  auto files = readPackage(package);
  if (!files) return base::Fail(files.error());

  auto meta = files->find("plugin.json");
  // A missing file is turned into a failed result, so that it and a file that does not decode end
  // in the same message.
  auto decoded = meta == files->end() ? base::Result<Plugin>(base::Fail("")) : decodePlugin(meta->second);
  if (!decoded) return base::Fail("插件缺少有效的 plugin.json");
  Plugin record = std::move(*decoded);
  if (record.marketID != marketID || record.version != version) {
    return base::Fail("插件包的 market_id 或 version 与清单不一致");
  }
  record.name = std::string(base::TrimSpace(record.name));
  if (record.name.empty() || CharCount(record.name) > kMaxNameChars ||
      CharCount(record.description) > kMaxDescriptionChars) {
    return base::Fail("插件名称或介绍不合法");
  }
  auto page = files->find("index.html");
  if (page == files->end() || base::TrimSpace(page->second).empty()) return base::Fail("插件缺少非空 index.html");

  auto list = List();
  if (!list) return base::Fail(list.error());
  // Points into list, which must stay alive and unchanged while installed is used. The loop does
  // not stop at the first match, since a second one has to be refused.
  const Plugin* installed = nullptr;
  for (const auto& p : *list) {
    if (p.marketID != marketID) continue;
    if (installed) return base::Fail("存在重复市场标识，请先清理重复插件");
    installed = &p;
  }
  auto id = newID();
  if (!id) return base::Fail(id.error());
  // Replaces whatever id the package brought along; an update then puts the installed plugin's id
  // back below.
  record.id = *id;
  record.createdAt = record.updatedAt = base::FormatRFC3339UTC(base::WallClock::now());
  record.sortOrder = 0;
  if (installed) {
    if (!MarketVersionNewer(version, installed->version)) {
      return base::Fail("只能更新到更高版本；当前版本无效时请先导出并删除旧插件");
    }
    record.id = installed->id;
    record.createdAt = installed->createdAt;
    record.sortOrder = installed->sortOrder;
  }

  // Built beside the plugins, so that the swap is one rename on one file
  // system; the name starts with "." so the listing never counts it.
  std::string stage = dir + "/" + std::string(kStagePrefix) + "XXXXXX";
  // mkdtemp writes the real name over the X's, so stage is the finished path from here on.
  if (!mkdtemp(stage.data())) return base::Fail(osError("mkdtemp", stage, errno));
  // After a successful swap the staging path no longer exists and this removal does nothing. The
  // backup has another name and is not covered by it.
  removeOnExit cleanup(stage);
  for (const auto& [path, data] : *files) {
    // The package's own copy is left out, and the record with the local id, times and order is
    // written in its place. Only the top-level path matches, so "sub/plugin.json" is kept.
    if (path == "plugin.json") continue;
    if (auto st = writeFileIn(stage, path, data); !st) return base::Fail(st.error());
  }
  if (auto st = atomicWriteJSON(stage + "/plugin.json", record.ToJson()); !st) return base::Fail(st.error());

  const std::string target = dir + "/" + record.id;
  const std::string backup = stage + std::string(kBackupSuffix);
  // rename cannot replace a folder that has files in it, so the old version has to move away
  // first. Until the second rename the plugin is missing from its place; RemoveStaging repairs an
  // end at that point.
  if (installed) {
    if (auto st = renamePath(target, backup); !st) return base::Fail(base::Wrap("旧插件无法暂存，更新已取消", st.error()));
  }
  auto swapped = renamePath(stage, target);
  if (swapped) {
    // A failure here is ignored because the new version is already in place; RemoveStaging deletes
    // the leftover later.
    if (installed) (void)removeAll(backup);
    return record;
  }
  if (!installed) return base::Fail(swapped.error());
  // Puts the old version back. If that fails too, the backup stays on disk and the message names
  // its path.
  if (auto back = renamePath(backup, target); !back) {
    return base::Fail(base::Error(fmt::format("更新失败；旧插件保存在 {}: {}", backup, back.error()), back.error()));
  }
  return base::Fail(swapped.error());
}

// Must not overlap with InstallMarket on the same folder, since a staging folder in use looks just
// like a leftover.
base::Status Repo::RemoveStaging() {
  if (base::TrimSpace(dir).empty()) return base::Ok();
  auto entries = readDirEntries(dir);
  if (!entries) return notFound(entries.error()) ? base::Ok() : base::Fail(entries.error());
  for (const auto& e : *entries) {
    if (e.kind != EntryKind::kDir || !e.rel.starts_with(kStagePrefix)) continue;
    const std::string path = dir + "/" + e.rel;
    if (e.rel.ends_with(kBackupSuffix)) {
      // The old version of a plugin whose update was cut short between its
      // two renames: put back when nothing took its place.
      auto text = readFile(path + "/plugin.json");
      auto record = text ? decodePlugin(*text) : base::Result<Plugin>(base::Fail(text.error()));
      // entryKind fails when nothing is at the plugin's place. A backup with an unreadable record,
      // or one whose place is taken, falls through to the removal below.
      if (record && IDValid(record->id) && !entryKind(dir + "/" + record->id)) {
        if (auto st = renamePath(path, dir + "/" + record->id); !st) return st;
        continue;
      }
    }
    if (auto st = removeAll(path); !st) return st;
  }
  return base::Ok();
}

}  // namespace varnok::plugins
