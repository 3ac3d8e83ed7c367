#include "internal/sftp/transfer.h"

#include <fmt/format.h>

#include <initializer_list>
#include <vector>

#include "internal/base/strings.h"

namespace varnok::sftp {

namespace {

bool hasAny(const TransferReport& r, std::initializer_list<std::string_view> marks) {
  for (auto m : marks) {
    if (r.Has(m)) return true;
  }
  return false;
}

// What stays as it was when nothing was placed, by the user's paths.
std::string asTheyWere(const TransferRun& run, const TransferNames& n) {
  const std::string target =
      run.existedBefore ? fmt::format("{} 保持原样", n.dst) : fmt::format("没有建立 {}", n.dst);
  if (run.kind == Transfer::kCopy) return target;
  if (run.existedBefore) return fmt::format("{} 与 {} 都保持原样", n.src, n.dst);
  return fmt::format("{} 保持原样，{}", n.src, target);
}

// Why a tool could not make something, from its words ("mkdir: cannot
// create directory '...': Permission denied"): the reason at their end, in
// the user's words where it is a common one.
std::string reasonOf(std::string_view words) {
  std::string_view line = words.substr(0, words.find('\n'));
  auto at = line.rfind(": ");
  std::string_view reason = at == std::string_view::npos ? line : line.substr(at + 2);
  static const std::pair<std::string_view, std::string_view> kKnown[] = {
      {"Permission denied", "权限不足"},
      {"Read-only file system", "文件系统只读"},
      {"No space left on device", "空间不足"},
      {"Disk quota exceeded", "超出磁盘配额"},
      {"Operation not permitted", "不允许此操作"},
  };
  for (const auto& [text, said] : kKnown) {
    if (reason == text) return std::string(said);
  }
  return reason.empty() ? std::string("原因不明") : std::string(reason);
}

}  // namespace

base::Result<CopyMovePaths> ValidateCopyMove(std::string_view src, std::string_view dst, std::string_view home) {
  if (!ValidPath(src) || !ValidPath(dst)) return base::Fail("src/dst are required");
  auto whole = [&](std::string_view p) {
    if (p.starts_with('/') || home.empty()) return CleanPath(p);
    return CleanPath(JoinPath(home, p));
  };
  CopyMovePaths out{whole(src), whole(dst)};
  if (out.src == "/" || out.dst == "/") return base::Fail("不能复制/移动根目录");
  if (out.src == out.dst) return base::Fail("源与目标相同");
  if (out.dst.starts_with(out.src + "/")) return base::Fail("目标不能位于源目录内部");
  if (out.src.starts_with(out.dst + "/")) return base::Fail("源不能位于目标目录内部");
  return out;
}

TransferNames TransferNamesOf(std::string_view src, std::string_view dst, std::string_view tag) {
  TransferNames n{CleanPath(src), CleanPath(dst), "", ""};
  n.work = WorkPath(n.dst, tag);
  n.aside = AsidePath(n.src, tag);
  return n;
}

bool TransferClean(const TransferRun& run, const TransferReport& report) { return run.ok && report.Has("clean"); }

TransferOutcome SettleTransfer(const TransferRun& run, const TransferReport& report, const TransferFound& found,
                               const TransferNames& names) {
  TransferOutcome o;
  const bool move = run.kind == Transfer::kMove;
  const std::string words = report.words.empty() ? run.runError : report.words;
  const std::string dstDir = PathDir(names.dst), srcDir = PathDir(names.src);
  // "已中止（请求已结束）：" when the console stopped it, "已中止：" when
  // something else did and the script said so.
  std::string stopped;
  if (run.stopped) {
    stopped = fmt::format("已中止（{}）：", *run.stopped);
  } else if (report.Has("stopped")) {
    stopped = "已中止：";
  }
  auto left = [](std::optional<bool> there, bool removable) {
    if (there == false) return Leftover::kGone;
    return removable ? Leftover::kRemoveLater : Leftover::kKeep;
  };

  std::optional<bool> placed;
  if (report.Has("placed")) {
    placed = true;
  } else if (hasAny(report, {"kept", "restored", "failed", "exists", "foreign", "no-work", "no-source", "inside",
                             "around", "same", "no-tar", "stopped", "refused"})) {
    placed = false;
  } else if (found.workOld == true) {
    placed = found.dst;  // the old item moved away: whatever is at dst now is the new one
  } else if (!run.existedBefore) {
    placed = found.dst;
  } else if (move && found.src) {
    placed = !*found.src;  // a moved source leaves its name only once its copy is in place
  } else if (found.workItem == true || !hasAny(report, {"copy", "rename"})) {
    placed = false;  // the copy not yet in, or nothing begun
  }

  if (placed == true) {
    // From here on nothing the console made holds an only copy: the old
    // item was replaced, and a moved source has its copy in place. What the
    // script could not remove, or found not to be its own, is kept and
    // named.
    o.work = left(found.work, true);
    o.aside = left(found.aside, true);
    std::vector<std::string> notes;
    const bool sourceStays = move && !report.Has("rename") && !report.Has("source-aside") &&
                             (found.src == true || hasAny(report, {"no-aside", "source-changed"}));
    if (sourceStays) {
      if (report.Has("source-changed")) {
        notes.push_back(fmt::format("源 {} 在复制之后被换成了别的内容，没有删除它（{} 中是原来的内容）", names.src,
                                    names.dst));
      } else if (report.Has("foreign")) {
        notes.push_back(fmt::format("在 {} 中为删除源而建立的临时文件夹 {} 刚建立就被换成了别的文件夹（已原样保留），"
                                    "源 {} 未删除，两处各有一份完整的内容",
                                    srcDir, names.aside, names.src));
        o.aside = found.aside == false ? Leftover::kGone : Leftover::kKeep;
      } else {
        notes.push_back(fmt::format("源 {} 未能删除，两处各有一份完整的内容", names.src));
      }
    }
    // What stays in one of the console's folders, or in a folder that
    // took the place of one: said, and the folder kept.
    auto kept = [&](std::string_view mark, std::string note, Leftover& folder) {
      if (!report.Has(mark)) return;
      notes.push_back(std::move(note));
      folder = Leftover::kKeep;
    };
    auto swapped = [](const std::string& folder) {
      return fmt::format("临时文件夹 {} 在使用中被移走了，那里现在的内容不是控制台建立的，已原样保留", folder);
    };
    kept("source-left", fmt::format("源 {} 未能全部删除，剩下的部分现在位于 {}/item", names.src, names.aside),
         o.aside);
    kept("aside-swapped", swapped(names.aside), o.aside);
    kept("old-left", fmt::format("原有的 {} 未能全部删除，剩下的部分现在位于 {}/old", names.dst, names.work), o.work);
    kept("work-swapped", swapped(names.work), o.work);
    if (notes.empty()) {
      o.ok = true;
      return o;
    }
    o.placed = true;
    o.message = fmt::format("{}已{}到 {}，但{}", stopped, move && !sourceStays ? "移动" : "复制", names.dst,
                            base::Join(notes, "；"));
    if (!report.words.empty()) o.message += ": " + report.words;
    return o;
  }

  if (placed == false) {
    // Not in place: the source is whole where it was (a move's source leaves
    // its name only after that), and so is the target, unless the old item
    // could not be put back from the work folder.
    // A folder at the work folder's name that is not the console's says
    // nothing of the user's items.
    const bool foreign = report.Has("foreign");
    if (!foreign && (report.Has("kept") || (found.workOld == true && found.dst == false))) {
      o.work = left(found.work, false);
      o.aside = left(found.aside, false);
      o.message = fmt::format("{}{}（原有的 {} 现在位于 {}/old，未能移回）", stopped, words, names.dst, names.work);
      return o;
    }
    o.work = left(found.work, found.workOld == false || found.dst == true);
    o.aside = left(found.aside, false);
    // Not the console's: left where it is, and out of the journal.
    if (foreign) o.work = found.work == false ? Leftover::kGone : Leftover::kKeep;
    const std::string untouched = asTheyWere(run, names);
    if (report.Has("exists")) {
      // The browser offers to replace on this text's end.
      o.message = "目标已存在";
    } else if (report.refusal) {
      o.message = fmt::format("{}；{}", WalkRefusalText(*report.refusal), untouched);
    } else if (report.Has("no-source")) {
      o.message = fmt::format("不存在: {}；{}", names.src,
                              run.existedBefore ? fmt::format("{} 保持原样", names.dst)
                                                : fmt::format("没有建立 {}", names.dst));
    } else if (report.Has("inside")) {
      o.message = fmt::format("目标不能位于源目录内部：{} 所在的文件夹就是 {} 或在它里面（经由符号链接或挂载）；{}",
                              names.dst, names.src, untouched);
    } else if (report.Has("around")) {
      o.message = fmt::format("源不能位于目标目录内部：{} 所在的文件夹就是 {} 或在它里面（经由符号链接或挂载）；{}",
                              names.src, names.dst, untouched);
    } else if (report.Has("same")) {
      o.message = fmt::format("源与目标相同：{} 与 {} 是同一个文件或文件夹；{}", names.src, names.dst, untouched);
    } else if (report.Has("no-tar")) {
      o.message = fmt::format("主机上没有 GNU tar（复制和跨文件系统的移动要用它读取源）；{}", untouched);
    } else if (report.Has("unread")) {
      o.message = fmt::format("读取 {} 时出错，没有{}任何内容: {}", names.src, move ? "移动" : "复制", words);
    } else if (report.Has("no-work")) {
      o.message = fmt::format("无法在 {} 中建立临时文件夹（{}）；{}", dstDir, reasonOf(report.words), untouched);
    } else if (report.Has("foreign")) {
      o.message = fmt::format("在 {} 中建立的临时文件夹 {} 刚建立就被换成了别的文件夹（已原样保留），已停止；{}", dstDir,
                              names.work, untouched);
    } else if (!stopped.empty()) {
      // What the tools said as they were ended ("Terminated") is no news.
      o.message = stopped + untouched;
    } else if (run.ok && !report.Has("start")) {
      o.message = "主机没有运行复制或移动的命令（该登录可能只允许 SFTP）";
    } else {
      o.message = fmt::format("{}；{}", words, untouched);
    }
    if (report.Has("work-swapped")) {
      o.message += fmt::format("；临时文件夹 {} 在使用中被移走了，那里现在的内容不是控制台建立的，已原样保留",
                               names.work);
      o.work = Leftover::kKeep;
    }
    return o;
  }

  // Not known: nothing the console made is removed, since it may hold the
  // only copy of the old item.
  o.work = left(found.work, false);
  o.aside = left(found.aside, false);
  o.message = fmt::format("{}{}（无法确认 {} 是否已被替换；{} 保留未删{}）", stopped, words, names.dst, names.work,
                          report.Has("old-aside") ? fmt::format("，原有的 {} 在其中的 old", names.dst) : "");
  return o;
}

}  // namespace varnok::sftp
