#include "internal/sftp/remove.h"

#include "internal/sftp/client.h"
#include "internal/sftp/paths.h"

namespace varnok::sftp {

namespace {

bool realFolder(const FileInfo& info) { return info.IsDir && !info.IsLink; }

// Depth first through dir, which was a real folder when last looked at:
// files and links go at once, folders are noted in the order reached and
// removed by the caller once empty.
base::Status walk(const base::Context& ctx, const RemoveSteps& steps, const std::string& dir,
                  std::vector<std::string>& dirs) {
  auto entries = steps.list(ctx, dir);
  if (!entries) return base::Fail(entries.error());
  // Read by path: a link put in its place meanwhile would have been read
  // instead, and its names are not this tree's.
  auto still = steps.lstat(ctx, dir);
  if (!still) return base::Fail(still.error());
  if (!realFolder(*still)) return base::Fail(fmt::format("删除时文件夹被替换，已停止: {}", dir));
  for (const auto& e : *entries) {
    std::string p = JoinPath(dir, e.name);
    if (e.isDir) {
      // The listing is older than this moment: a look right before going in.
      auto now = steps.lstat(ctx, p);
      if (!now) {
        if (now.error().Is(ErrNoSuchFile)) continue;  // gone meanwhile
        return base::Fail(now.error());
      }
      if (realFolder(*now)) {
        dirs.push_back(p);
        if (auto st = walk(ctx, steps, p, dirs); !st) return st;
        continue;
      }
    }
    if (auto st = steps.removeOne(ctx, p); !st) return st;
  }
  return base::Ok();
}

}  // namespace

base::Status RemoveTree(const base::Context& ctx, const RemoveSteps& steps, std::string_view path) {
  auto info = steps.lstat(ctx, path);
  if (!info) return base::Fail(info.error());
  if (realFolder(*info)) {
    std::vector<std::string> dirs;
    if (auto st = walk(ctx, steps, std::string(path), dirs); !st) return st;
    for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
      if (auto st = steps.removeOne(ctx, *it); !st) return st;
    }
  }
  return steps.removeOne(ctx, path);
}

}  // namespace varnok::sftp
