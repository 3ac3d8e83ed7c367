#include "internal/sftp/remove.h"

#include <chrono>
#include <map>
#include <optional>
#include <span>

#include "internal/base/random.h"
#include "internal/base/strings.h"
#include "internal/sftp/client.h"
#include "internal/sftp/held.h"
#include "internal/sftp/hub.h"
#include "internal/sftp/hub_internal.h"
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

namespace {

// Whether something is at path now, within a time of its own (the removal's
// context may have ended); nullopt when the look got no answer.
std::optional<bool> lookAt(SFTP& sf, std::string_view path) {
  auto [ctx, cancel] = base::Context::Background().WithTimeout(std::chrono::seconds(15));
  auto now = sf.Lstat(ctx, path);
  cancel();
  if (now || now.error().Is(ErrNoSuchFile)) return now.has_value();
  return std::nullopt;
}

// The walk over SFTP. A name below path that went missing on the way (the
// folder's owner moved it) stops the walk, but path is removed only when a
// look says so: the failure is not that path is missing.
base::Status walkRemove(const base::Context& ctx, SFTP& sf, std::string_view path) {
  auto st = sf.Remove(ctx, path);
  if (st || !st.error().Is(ErrNoSuchFile)) return st;
  if (lookAt(sf, path) == false) return base::Ok();
  return base::Fail(st.error().Message());
}

std::string mountedAt(std::string_view path) {
  return fmt::format("{} 是另一个文件系统的挂载点，不删除挂载在那里的内容", path);
}
std::string boundAt(std::string_view path) {
  return fmt::format("{} 是挂载点（挂载着同一文件系统中的文件夹），不删除挂载在那里的内容", path);
}
std::string mountsIn(std::string_view path, const std::vector<std::string>& mounts) {
  return fmt::format("{} 中挂载着 {}，删除会清空挂载的内容，因此没有删除任何东西", path, base::Join(mounts, "、"));
}

// The mount points of the SFTP server's own view (its /proc/self/mountinfo,
// the fifth field of each line, unescaped); nullopt where it cannot be read.
std::optional<std::vector<std::string>> mountPoints(const base::Context& ctx, SFTP& sf) {
  auto opened = sf.OpenReader(ctx, "/proc/self/mountinfo");
  if (!opened) return std::nullopt;
  std::string text;
  std::string buf(64 * 1024, '\0');
  for (;;) {
    auto n = opened->reader->Read(ctx, std::span<char>(buf.data(), buf.size()));
    if (!n) {
      opened->reader->Close();
      return std::nullopt;
    }
    if (*n == 0) break;
    text.append(buf.data(), *n);
    if (text.size() > (16u << 20)) break;  // no host has mounts past this
  }
  opened->reader->Close();
  std::vector<std::string> out;
  for (const auto& line : base::Split(text, "\n")) {
    auto fields = base::Split(line, " ");
    if (fields.size() < 5) continue;
    // Blanks, tabs, line ends and backslashes in a path come as \ooo.
    out.push_back(base::DecodeEscapes(fields[4], "\\", 3, 8));
  }
  return out;
}

bool realFolderAt(const base::Result<FileInfo>& info) { return info && info->IsDir && !info->IsLink; }

// For root over SFTP alone, before anything of path is removed: the walk
// reaches every name by path, so every folder of the tree must be one that
// only root may change (the folders on the way to it are checked by the
// hub), and nothing may be mounted at it or below it.
base::Status rootMayWalk(const base::Context& ctx, SFTP& sf, std::string_view path) {
  auto top = sf.Lstat(ctx, path);
  if (!realFolderAt(top)) return base::Ok();  // one name, or the walk's own failure
  std::vector<std::pair<std::string, FileInfo>> todo{{std::string(path), *top}};
  while (!todo.empty()) {
    auto [dir, info] = std::move(todo.back());
    todo.pop_back();
    if (auto w = WriterOf(info); !w.empty()) return base::Fail(SFTPOnlyRootRefusal(dir, w));
    auto entries = sf.List(ctx, dir);
    if (!entries) return base::Fail(entries.error());
    for (const auto& e : *entries) {
      if (!e.IsDir) continue;
      const std::string sub = JoinPath(dir, e.Name);
      auto now = sf.Lstat(ctx, sub);
      if (!now) return base::Fail(now.error());
      if (realFolderAt(now)) todo.emplace_back(sub, *now);
    }
  }
  auto real = sf.RealPath(ctx, path);
  if (!real) return base::Fail(real.error());
  auto mounts = mountPoints(ctx, sf);
  if (!mounts) return base::Ok();  // a server that shows none (a chroot): nothing to go by
  std::vector<std::string> below;
  for (const auto& m : *mounts) {
    if (m == *real) return base::Fail(fmt::format("{} 是挂载点，不删除挂载在那里的内容", path));
    if (m.starts_with(*real + "/")) below.push_back(m);
  }
  if (!below.empty()) return base::Fail(mountsIn(path, below));
  return base::Ok();
}

// What the holder's rmpath answered, for path; repeated: asked again after
// a holder that ended before it answered (Hub::At).
base::Status removal(const Holder::Answer& answer, std::string_view path, bool repeated) {
  const auto& w = answer.words;
  const std::string word = w.empty() ? "" : w.front();
  if (word == "removed" && w.size() == 1) return base::Ok();
  if (word == "missing") {
    // Asked again after a holder that ended before it answered: that one
    // may have removed it, and nothing is there now, as a removal cut short
    // that got that far.
    if (repeated) return base::Ok();
    return base::Fail(base::Error(fmt::format("不存在: {}", path), ErrNoSuchFile));
  }
  if (word == "mountpoint") return base::Fail(mountedAt(path));
  if (word == "bound") return base::Fail(boundAt(path));
  if (word == "mounts") {
    std::vector<std::string> mounts;
    for (const auto& m : base::Split(answer.said, "\n")) {
      if (!m.empty()) mounts.push_back(m);
    }
    return base::Fail(mountsIn(path, mounts));
  }
  if (word == "swapped") return base::Fail(fmt::format("{} 在进入时被换成了别的项目，已停止，没有删除任何东西", path));
  if (word == "moved") {
    return base::Fail(fmt::format("{} 在删除时被移走或换成了别的项目：原来的文件夹中的内容已删除，"
                                  "现在位于这个名称的项目没有删除",
                                  path));
  }
  if (word != "failed") return base::Fail(fmt::format("无法删除 {}", path));
  size_t total = 0;
  if (w.size() == 2) total = static_cast<size_t>(std::atoll(w[1].c_str()));
  auto said = base::TrimSpace(answer.said);
  if (said.empty()) return base::Fail(fmt::format("无法删除 {}", path));
  return base::Fail(RemoveFailure(said, path, total));
}

}  // namespace

base::Status RemoveBySFTP(const base::Context& ctx, SFTP& sf, std::string_view path, base::Clock::duration timeout) {
  auto [wctx, cancel] = ctx.WithTimeout(timeout);
  auto st = walkRemove(wctx, sf, TrimTrailingSlashes(path));
  cancel();
  return st;
}

base::Status RemovePath(const base::Context& ctx, Hub& hub, const std::shared_ptr<Entry>& entry, std::string_view path,
                        base::Clock::duration timeout) {
  // "x/" would be read through a link x, by rm and by a look alike: the
  // name meant is x.
  path = TrimTrailingSlashes(path);
  const std::string name = PathBase(path), folder = PathDir(path);
  if (name == "/" || name == "." || name == "..") return base::Fail(fmt::format("不能删除 {}", path));
  auto [rctx, cancel] = ctx.WithTimeout(timeout);
  bool repeated = false;
  auto answer = hub.AtWithin(rctx, entry, folder, "rmpath", name, timeout, &repeated);
  const auto stopped = rctx.Err();
  cancel();
  if (answer && *answer) return removal(**answer, path, repeated);
  if (answer) {
    // No shell runs: the walk, which looks at each folder before it goes
    // in; root's folders were checked on the way to path already.
    return hub.Do(ctx, entry, [&](const base::Context& c) -> base::Status {
      auto [wctx, wcancel] = c.WithTimeout(timeout);
      base::Status st = entry->root ? rootMayWalk(wctx, *entry->sf, path) : base::Ok();
      if (st) st = walkRemove(wctx, *entry->sf, path);
      wcancel();
      return st;
    });
  }
  const base::Error& err = answer.error();
  const bool cut = err.Is(ErrHolderEnded) || err.Is(base::ErrDeadlineExceeded) || err.Is(base::ErrCanceled);
  if (err.Is(ErrWalkRefused) || (!stopped && !cut)) return base::Fail(err);
  // Stopped half-way: what is left says what happened.
  const std::optional<bool> there = lookAt(*entry->sf, path);
  if (there == false) return base::Ok();  // removed before the stop
  std::string why = fmt::format("超过 {} 秒", std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
  if (auto outer = ctx.Err()) why = outer->Is(base::ErrCanceled) ? "请求已结束" : "超过时限";
  if (!stopped && err.Is(ErrHolderEnded)) why = "连接中断";
  const base::Error cause = stopped ? *stopped : err.Is(ErrHolderEnded) ? ErrConnectionLost : err;
  return base::Fail(base::Error(there == true
                                    ? fmt::format("删除未完成（{}）: {} 仍在，其中的内容可能已删除一部分", why, path)
                                    : fmt::format("删除未完成（{}）: {} 可能已删除一部分", why, path),
                                cause));
}

namespace {

// A name as rm wrote it, as the user's path: rm ran in folder, so "./f"
// is folder's "f"; a name rm had to quote otherwise (a quote or a control
// byte in it) is shown as rm printed it.
std::string rmsName(std::string_view what, std::string_view folder) {
  if (what.size() >= 2 && what.front() == '\'' && what.back() == '\'' &&
      what.substr(1, what.size() - 2).find('\'') == std::string_view::npos) {
    what = what.substr(1, what.size() - 2);
  }
  if (what == ".") return std::string(folder);
  if (what.starts_with("./")) return JoinPath(folder, what.substr(2));
  return std::string(what);
}

}  // namespace

std::string RemoveFailure(std::string_view output, std::string_view folder, size_t total) {
  // "rm: cannot remove 'PATH': REASON" ("can't" from BusyBox's rm) and "rm:
  // skipping 'PATH', since it's on a different device", in the C locale.
  constexpr std::string_view lead = "rm: cannot remove ", busyboxLead = "rm: can't remove ",
                             skipping = "rm: skipping ", otherDevice = ", since it's on a different device";
  static const std::map<std::string_view, std::string_view> kWords = {
      {"Permission denied", "权限不足"},    {"Operation not permitted", "权限不足"},
      {"Read-only file system", "写保护"},  {"Directory not empty", "文件夹不为空"},
      {"Device or resource busy", "正在使用"}, {"No such file or directory", "不存在"},
  };
  std::string first;
  std::vector<std::string> skipped;
  size_t refusals = 0;
  for (const auto& text : base::Split(output, "\n")) {
    std::string_view line = base::TrimRight(text, "\r");
    if (line.starts_with(skipping) && line.ends_with(otherDevice)) {
      skipped.push_back(rmsName(line.substr(skipping.size(), line.size() - skipping.size() - otherDevice.size()), folder));
      continue;
    }
    const size_t at = line.starts_with(lead) ? lead.size() : line.starts_with(busyboxLead) ? busyboxLead.size() : 0;
    if (at == 0) continue;
    if (refusals++ > 0) continue;
    auto rest = line.substr(at);
    auto colon = rest.rfind(": ");
    if (colon == std::string_view::npos) return std::string(output);
    auto reason = rest.substr(colon + 2);
    auto word = kWords.find(reason);
    first = fmt::format("{}: {}", word == kWords.end() ? reason : word->second, rmsName(rest.substr(0, colon), folder));
  }
  // The host counted them all; its words may have been cut.
  refusals = std::max(refusals, total);
  if (refusals > 1) first += fmt::format("（另有 {} 项无法删除）", refusals - 1);
  if (!skipped.empty()) {
    const std::string left = fmt::format("{} 挂载着别的文件系统，它和它所在的文件夹都已保留，挂载的内容没有删除",
                                         base::Join(skipped, "、"));
    first = first.empty() ? left + "，其余的已删除" : first + "；" + left;
  }
  if (first.empty()) return std::string(output);
  return first;
}

}  // namespace varnok::sftp
