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
  if (auto refusal = FindWalkRefusal(ran.output, *tag)) {
    cancel();
    return base::Fail(base::Error(WalkRefusalText(*refusal), ErrWalkRefused));
  }
  const std::string heldMark = fmt::format("<varnok-{} held>", *tag);
  const size_t mark = ran.output.find(heldMark);
  if (mark == std::string::npos && !stopped && (ran.status || !Unanswered(ran.status.error()))) {
    // No shell ran the command: the walk, which looks at each folder before
    // it goes in.
    auto st = walkRemove(rctx, sf, path);
    cancel();
    return st;
  }
  cancel();
  if (mark != std::string::npos && ran.status) return base::Ok();
  // Failed or stopped half-way: what is left says what happened.
  const std::optional<bool> there = lookAt(sf, path);
  if (there == false) return base::Ok();  // removed before the stop, or the failure was beside it
  if (stopped || mark == std::string::npos) {
    std::string why = fmt::format("超过 {} 秒", std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
    if (auto outer = ctx.Err()) why = outer->Is(base::ErrCanceled) ? "请求已结束" : "超过时限";
    if (!stopped) why = "连接中断";
    return base::Fail(base::Error(there == true
                                      ? fmt::format("删除未完成（{}）: {} 仍在，其中的内容可能已删除一部分", why, path)
                                      : fmt::format("删除未完成（{}）: {} 可能已删除一部分", why, path),
                                  stopped ? *stopped : ran.status.error()));
  }
  auto out = base::TrimSpace(std::string_view(ran.output).substr(mark + heldMark.size()));
  return base::Fail(out.empty() ? ran.status.error().Message() : RemoveFailure(out, folder));
}

std::string RemoveFailure(std::string_view output, std::string_view folder) {
  // "rm: cannot remove 'PATH': REASON", in the C locale.
  constexpr std::string_view lead = "rm: cannot remove ";
  static const std::map<std::string_view, std::string_view> kWords = {
      {"Permission denied", "权限不足"},    {"Operation not permitted", "权限不足"},
      {"Read-only file system", "写保护"},  {"Directory not empty", "文件夹不为空"},
      {"Device or resource busy", "正在使用"}, {"No such file or directory", "不存在"},
  };
  std::string first;
  size_t more = 0;
  for (const auto& text : base::Split(output, "\n")) {
    std::string_view line = base::TrimRight(text, "\r");
    if (!line.starts_with(lead)) continue;
    if (!first.empty()) {
      ++more;
      continue;
    }
    auto rest = line.substr(lead.size());
    auto colon = rest.rfind(": ");
    if (colon == std::string_view::npos) return std::string(output);
    auto what = rest.substr(0, colon);
    auto reason = rest.substr(colon + 2);
    // A name rm had to quote otherwise (a quote or a control byte in it) is
    // shown as rm printed it.
    if (what.size() >= 2 && what.front() == '\'' && what.back() == '\'' &&
        what.substr(1, what.size() - 2).find('\'') == std::string_view::npos) {
      what = what.substr(1, what.size() - 2);
    }
    std::string named(what);
    if (what.starts_with("./")) named = JoinPath(folder, what.substr(2));
    auto word = kWords.find(reason);
    first = fmt::format("{}: {}", word == kWords.end() ? reason : word->second, named);
  }
  if (first.empty()) return std::string(output);
  if (more > 0) first += fmt::format("（另有 {} 项无法删除）", more);
  return first;
}

}  // namespace varnok::sftp
