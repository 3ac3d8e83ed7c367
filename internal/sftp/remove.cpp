#include "internal/sftp/remove.h"

#include <chrono>
#include <optional>

#include <map>

#include "internal/base/random.h"
#include "internal/base/strings.h"
#include "internal/sftp/client.h"
#include "internal/sftp/held.h"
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

}  // namespace

base::Status RemoveOnHost(const base::Context& ctx, SFTP& sf, const HostCommand& run, std::string_view path,
                          base::Clock::duration timeout) {
  // "x/" would be read through a link x, by rm and by a look alike: the
  // name meant is x.
  path = TrimTrailingSlashes(path);
  const std::string name = PathBase(path), folder = PathDir(path);
  if (name == "/" || name == "." || name == "..") return base::Fail(fmt::format("不能删除 {}", path));
  auto [rctx, cancel] = ctx.WithTimeout(timeout);
  if (!run) {
    auto st = walkRemove(rctx, sf, path);
    cancel();
    return st;
  }
  auto tag = base::RandomHex(8);
  if (!tag) return base::Fail(tag.error());
  auto ran = run(rctx, RemovePathCommand(*tag, path), timeout);
  const auto stopped = rctx.Err();
  cancel();
  bool started = false;
  const HostMark* end = nullptr;
  std::vector<std::string> mounted;
  const auto marks = ReadHostOutput(ran.output, *tag);
  for (const auto& m : marks) {
    if (auto refusal = RefusalOf(m.words)) return base::Fail(base::Error(WalkRefusalText(*refusal), ErrWalkRefused));
    const std::string& word = m.words.front();
    if (word == "start") started = true;
    if (word == "mounted" && m.words.size() == 2) mounted.push_back(FromHex(m.words[1]));
    if (word == "removed" || word == "failed" || word == "mountpoint" || word == "mounts") end = &m;
  }
  if (!started && !stopped && (ran.status || !Unanswered(ran.status.error()))) {
    // No shell ran the command: the walk, which looks at each folder before
    // it goes in.
    auto [wctx, wcancel] = ctx.WithTimeout(timeout);
    auto st = walkRemove(wctx, sf, path);
    wcancel();
    return st;
  }
  if (end && end->words.front() == "removed") return base::Ok();
  if (end && end->words.front() == "mountpoint") {
    return base::Fail(fmt::format("{} 是另一个文件系统的挂载点，不删除挂载在那里的内容", path));
  }
  if (end && end->words.front() == "mounts") {
    return base::Fail(fmt::format("{} 中挂载着 {}，删除会清空挂载的内容，因此没有删除任何东西", path,
                                  base::Join(mounted, "、")));
  }
  // Failed or stopped half-way: what is left says what happened.
  const std::optional<bool> there = lookAt(sf, path);
  if (there == false) return base::Ok();  // removed before the stop, or the failure was beside it
  if (!end) {
    std::string why = fmt::format("超过 {} 秒", std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
    if (auto outer = ctx.Err()) why = outer->Is(base::ErrCanceled) ? "请求已结束" : "超过时限";
    if (!stopped) why = "连接中断";
    const base::Error cause = stopped ? *stopped : ran.status ? ErrConnectionLost : ran.status.error();
    return base::Fail(base::Error(there == true
                                      ? fmt::format("删除未完成（{}）: {} 仍在，其中的内容可能已删除一部分", why, path)
                                      : fmt::format("删除未完成（{}）: {} 可能已删除一部分", why, path),
                                  cause));
  }
  size_t total = 0;
  if (end->words.size() == 2) total = static_cast<size_t>(std::atoll(end->words[1].c_str()));
  auto words = base::TrimSpace(end->said);
  if (words.empty()) return base::Fail(fmt::format("删除失败: {}", path));
  return base::Fail(RemoveFailure(words, folder, total));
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
  if (what.starts_with("./")) return JoinPath(folder, what.substr(2));
  return std::string(what);
}

}  // namespace

std::string RemoveFailure(std::string_view output, std::string_view folder, size_t total) {
  // "rm: cannot remove 'PATH': REASON" and "rm: skipping 'PATH', since it's
  // on a different device", in the C locale.
  constexpr std::string_view lead = "rm: cannot remove ", skipping = "rm: skipping ",
                             otherDevice = ", since it's on a different device";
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
    if (!line.starts_with(lead)) continue;
    if (refusals++ > 0) continue;
    auto rest = line.substr(lead.size());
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
