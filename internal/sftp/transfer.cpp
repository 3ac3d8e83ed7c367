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

// What stays as it was when nothing was placed, by the user's paths; dst
// is what a look at the target found after the run.
std::string asTheyWere(const TransferRun& run, const TransferNames& n, std::optional<bool> dst = std::nullopt) {
  const std::string op = run.kind == Transfer::kCopy ? "复制" : "移动";
  std::string target = fmt::format("没有建立 {}", n.dst);
  if (run.existedBefore) {
    target = fmt::format("{} 保持原样", n.dst);
  } else if (dst == true) {
    // Not there when the run began: someone else's, come meanwhile.
    target = fmt::format("{} 处现在的内容是{}过程中别处放进去的，没有动它", n.dst, op);
  }
  if (run.kind == Transfer::kCopy) return target;
  if (run.existedBefore) return fmt::format("{} 与 {} 都保持原样", n.src, n.dst);
  return fmt::format("{} 保持原样，{}", n.src, target);
}

// What was put at the name of a folder of the console's as it was made.
std::string putAtFolder(const TransferReport& r) { return r.Has("not-folder") ? "别的文件或链接" : "别的文件夹"; }

// A refusal of the walk to src's or dst's folder, in the user's words; one
// for lack of rights reads as a refusal of the console's own step does
// (cannotMakeIn): what the login may not do in which of the user's folders.
std::string refusalText(const TransferReport& r, const TransferNames& n) {
  const WalkRefusal& refusal = *r.refusal;
  if (refusal.kind != "denied") return WalkRefusalText(refusal);
  const bool source = !r.Has("source-held");
  const std::string dir = PathDir(source ? n.src : n.dst);
  const std::string why = refusal.path == dir ? "" : fmt::format("（无法进入 {}）", refusal.path.empty() ? "/" : refusal.path);
  if (source) return fmt::format("该登录没有读取 {} 中文件或文件夹的权限{}", dir, why);
  return fmt::format("该登录没有在 {} 中新建文件或文件夹的权限{}", dir, why);
}

// Why a tool failed, from its words ("mkdir: cannot create directory
// '...': Permission denied"): the reason at the end of a line, in the
// user's words where it is a common one; the last line's when no line has
// a common one.
std::string reasonOf(std::string_view words) {
  static const std::pair<std::string_view, std::string_view> kKnown[] = {
      {"Permission denied", "权限不足"},
      {"Read-only file system", "文件系统只读"},
      {"No space left on device", "空间不足"},
      {"Disk quota exceeded", "超出磁盘配额"},
      {"Operation not permitted", "不允许此操作"},
      {"Device or resource busy", "正在使用"},
      {"Directory not empty", "文件夹不是空的"},
      {"Invalid cross-device link", "不能跨文件系统重命名"},
  };
  const auto lines = base::Split(words, "\n");
  std::string_view last;
  for (std::string_view line : lines) {
    auto at = line.rfind(": ");
    std::string_view reason = at == std::string_view::npos ? line : line.substr(at + 2);
    for (const auto& [text, said] : kKnown) {
      if (reason == text) return std::string(said);
    }
    if (!reason.empty()) last = reason;
  }
  return last.empty() ? std::string("原因不明") : std::string(last);
}

// The tools' words that a message ends with, on lines of their own under it.
std::string under(std::string_view words) { return words.empty() ? "" : "\n" + std::string(words); }

// What the login may not do in a folder, from the tool's words: make
// something there.
std::string cannotMakeIn(std::string_view dir, std::string_view words) {
  const std::string why = reasonOf(words);
  if (why == "权限不足") return fmt::format("该登录没有在 {} 中新建文件或文件夹的权限", dir);
  return fmt::format("无法在 {} 中新建文件或文件夹（{}）", dir, why);
}

// The step that failed, in the user's words, from the marks said before
// "failed"; "" when none tells.
std::string failedStep(Transfer kind, const TransferReport& r, const TransferNames& n) {
  const std::string why = reasonOf(r.words);
  const std::string moved = kind == Transfer::kMove ? fmt::format("{} 移到", n.src) : fmt::format("{} 的副本放到", n.src);
  if (r.Has("placing")) return fmt::format("无法把 {} {}（{}）", moved, n.dst, why);
  if (r.Has("old-moving")) return fmt::format("无法移开原有的 {}（{}）", n.dst, why);
  if (r.Has("rename")) return fmt::format("无法把 {} 移到 {}（{}）", n.src, n.dst, why);
  if (r.Has("copy")) return fmt::format("无法把 {} 复制到 {} 中（{}）", n.src, PathDir(n.dst), why);
  return "";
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

bool TransferReport::RefusedBeforeWork() const {
  return hasAny(*this, {"exists", "no-source", "inside", "around", "same", "no-tar", "refused"}) &&
         !hasAny(*this, {"copy", "rename", "no-work", "foreign"});
}

bool TransferReport::LookedAtTarget() const {
  return hasAny(*this, {"there", "no-source", "inside", "around", "same", "no-tar", "exists", "no-work", "foreign",
                        "copy", "rename"});
}

namespace {

// Whether the new item is in place, from the marks and, where they do not
// say, from what was found; nullopt when neither tells.
std::optional<bool> placedBy(const TransferRun& run, const TransferReport& report, const TransferFound& found) {
  const bool move = run.kind == Transfer::kMove;
  if (report.Has("placed")) return true;
  if (hasAny(report, {"kept", "restored", "failed", "exists", "foreign", "no-work", "no-source", "inside", "around",
                      "same", "no-tar", "stopped", "refused", "target-changed", "old-split"})) {
    return false;
  }
  // The copy still in the work folder never left it: whatever is at dst
  // (another copy, an item the user put there) is not it.
  if (found.workItem == true) return false;
  // Every mark came: a copy that never said it was placing its item never
  // moved it, whatever is at dst now (another tab's copy, a folder the user
  // made while the copy ran).
  if (run.whole && report.Has("copy") && !report.Has("placing")) return false;
  if (report.Has("old-removing")) {
    // The old folder was being removed where it was: what is at dst is
    // what is left of it, until its removal ended; after that only the new
    // item can be there (it goes in by one rename).
    if (report.Has("old-removed")) return found.dst;
    if (found.dst.has_value()) return false;
    return std::nullopt;
  }
  if (found.workOld == true) {
    // Moved there whole (its mark said so, or nothing is left at dst): what
    // is at dst now is the new one. Otherwise it may be on its way, and dst
    // holds what of it has not come yet.
    if (report.Has("old-aside") || found.dst == false) return found.dst;
    return std::nullopt;
  }
  if (!run.existedBefore) {
    // Nothing was there: what is there now came with the run, unless what
    // was there is not known (the marks ended before the look).
    if (run.existedKnown || found.dst == false) return found.dst;
    return std::nullopt;
  }
  if (move && found.src) return !*found.src;  // a moved source leaves its name only once its copy is in place
  if (!hasAny(report, {"copy", "rename"})) return false;  // nothing begun
  return std::nullopt;
}

Leftover leftover(std::optional<bool> there, bool removable) {
  if (there == false) return Leftover::kGone;
  return removable ? Leftover::kRemoveLater : Leftover::kKeep;
}

// One run being settled, and the answer for each of its three ends.
struct settling {
  const TransferRun& run;
  const TransferReport& report;
  const TransferFound& found;
  const TransferNames& names;
  bool move;
  // The tools' words, or the run's error when they said nothing.
  std::string words;
  // "已中止（请求已结束）：" when the console stopped it, "已中止：" when
  // something else did and the script said so; halted also when it ended
  // before the script said why (killed, or its connection lost).
  std::string stopped, halted;

  [[nodiscard]] TransferOutcome placed() const;
  [[nodiscard]] TransferOutcome notPlaced() const;
  [[nodiscard]] TransferOutcome notKnown() const;
};

// The new item is in place.
TransferOutcome settling::placed() const {
  TransferOutcome o;
  const std::string srcDir = PathDir(names.src);
  // From here on nothing the console made holds an only copy: the old
  // item was replaced, and a moved source has its copy in place. What the
  // script could not remove, or found not to be its own, is kept and
  // named.
  o.work = leftover(found.work, true);
  o.aside = leftover(found.aside, true);
  std::vector<std::string> notes;
  // Removed where it was (where a rename may copy): what is left stays
  // at its name.
  const bool cleared = report.Has("source-removing");
  const bool sourceStays = move && !report.Has("rename") && !report.Has("source-aside") && !cleared &&
                           (found.src == true || hasAny(report, {"no-aside", "source-changed"}));
  bool wordsTold = false;  // the words are all said in the notes
  if (sourceStays) {
    if (report.Has("source-changed")) {
      notes.push_back(fmt::format("源 {} 在复制之后被换成了别的内容，没有删除它（{} 中是原来的内容）", names.src,
                                  names.dst));
    } else if (report.Has("foreign")) {
      notes.push_back(fmt::format("在 {} 中为删除源而建立的临时文件夹 {} 刚建立就被换成了{}（已原样保留），"
                                  "源 {} 未删除，两处各有一份完整的内容",
                                  srcDir, names.aside, putAtFolder(report), names.src));
      o.aside = found.aside == false ? Leftover::kGone : Leftover::kKeep;
    } else if (report.Has("no-aside")) {
      // The aside is the console's own step: said as what the login may
      // not do in the source's folder.
      const std::string why = reasonOf(report.words);
      notes.push_back(fmt::format("源 {} 未能删除（{}），两处各有一份完整的内容", names.src,
                                  why == "权限不足" ? fmt::format("该登录没有从 {} 中删除文件或文件夹的权限", srcDir)
                                                    : fmt::format("无法从 {} 中删除它：{}", srcDir, why)));
      wordsTold = true;
    } else {
      notes.push_back(fmt::format("源 {} 未能删除，两处各有一份完整的内容", names.src));
    }
  }
  if (cleared && !report.Has("source-removed") && !report.Has("source-left") && found.src != false) {
    notes.push_back(fmt::format("源 {} 没有删除完，剩下的部分仍在 {}", names.src, names.src));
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
  if (cleared) {
    if (report.Has("source-left")) {
      notes.push_back(fmt::format("源 {} 未能全部删除，剩下的部分仍在 {}", names.src, names.src));
    }
  } else {
    kept("source-left", fmt::format("源 {} 未能全部删除，剩下的部分现在位于 {}/item", names.src, names.aside),
         o.aside);
  }
  kept("aside-kept",
       fmt::format("换到 {} 的那个内容未能移回原处，现在位于 {}/item，已原样保留", names.src, names.aside), o.aside);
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
  if (!(wordsTold && notes.size() == 1)) o.message += under(report.words);
  return o;
}

// The new item is not in place.
TransferOutcome settling::notPlaced() const {
  TransferOutcome o;
  const std::string dstDir = PathDir(names.dst);
  // Not in place: the source is whole where it was (a move's source leaves
  // its name only after that), and so is the target, unless the old item
  // could not be put back from the work folder or was being removed.
  // A folder at the work folder's name that is not the console's says
  // nothing of the user's items.
  const bool foreign = report.Has("foreign"), failed = report.Has("failed");
  const std::string sourceWhole = move ? fmt::format("；{} 保持原样", names.src) : "";
  const std::string step = failed ? failedStep(run.kind, report, names) : "";
  if (report.Has("target-changed")) {
    // Something else came to dst's name: left as it is (or, should it not
    // go back, where the work folder holds it).
    const bool held = report.Has("kept");
    o.work = held ? Leftover::kKeep : leftover(found.work, found.workOld == false);
    o.aside = leftover(found.aside, false);
    o.message = fmt::format("{}{} 在{}过程中被换成了别的文件或文件夹，没有替换它{}{}", halted, names.dst,
                            move ? "移动" : "复制",
                            held ? fmt::format("（被移开的那一个现在位于 {}/old，未能移回）", names.work) : "",
                            sourceWhole);
    return o;
  }
  if (report.Has("old-split")) {
    o.work = leftover(found.work, false);
    o.aside = leftover(found.aside, false);
    o.message = fmt::format("{}{}；原有的 {} 在移开时中断，{} 与 {}/old 中各有它的一部分，都已保留{}{}", halted,
                            step.empty() ? "移开原有的内容时出错" : step, names.dst, names.dst, names.work,
                            sourceWhole, under(report.words));
    return o;
  }
  if (!foreign && (report.Has("kept") || (found.workOld == true && found.dst == false))) {
    o.work = leftover(found.work, false);
    o.aside = leftover(found.aside, false);
    o.message = fmt::format("{}{}原有的 {} 现在位于 {}/old，未能移回{}{}", halted, step.empty() ? "" : step + "；",
                            names.dst, names.work, sourceWhole, failed ? under(report.words) : "");
    return o;
  }
  if (report.Has("old-removing")) {
    // The copy was whole and the source where it was; the old folder was
    // being removed where it is (where a rename may copy).
    o.work = leftover(found.work, true);
    o.aside = leftover(found.aside, false);
    const std::string oldNow =
        !report.Has("old-removed") && found.dst != false
            ? fmt::format("原有的 {} 没有删除完{}，剩下的部分仍在 {}", names.dst,
                          failed ? fmt::format("（{}）", reasonOf(report.words)) : "", names.dst)
            : fmt::format("原有的 {} 已删除，但{}", names.dst,
                          failed && report.Has("placing") ? step
                                                          : fmt::format("没有把新的内容放到 {}", names.dst));
    o.message = fmt::format("{}{}；{} 保持原样{}", halted, oldNow, names.src, failed ? under(report.words) : "");
    return o;
  }
  o.work = leftover(found.work, found.workOld == false || found.dst == true);
  o.aside = leftover(found.aside, false);
  // Not the console's: left where it is, and out of the journal.
  if (foreign) o.work = found.work == false ? Leftover::kGone : Leftover::kKeep;
  const std::string untouched = asTheyWere(run, names, found.dst);
  const std::string op = move ? "移动" : "复制";
  if (report.Has("exists")) {
    // The browser offers to replace on this text's end.
    o.message = run.existedBefore ? "目标已存在"
                                  : fmt::format("{}{} 是在{}过程中出现的，不是这次{}建立的，没有替换它{}；目标已存在",
                                                halted, names.dst, op, op, sourceWhole);
  } else if (report.refusal) {
    o.message = fmt::format("{}；{}", refusalText(report, names), untouched);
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
    o.message = fmt::format("读取 {} 时出错，没有{}任何内容；{}{}", names.src, move ? "移动" : "复制", untouched,
                            under(report.words));
  } else if (report.Has("no-work")) {
    // The work folder is the console's own step: said as what the login
    // may not do in the target's folder.
    o.message = fmt::format("{}；{}", cannotMakeIn(dstDir, report.words), untouched);
  } else if (report.Has("foreign")) {
    o.message = fmt::format("在 {} 中建立的临时文件夹 {} 刚建立就被换成了{}（已原样保留），已停止；{}", dstDir,
                            names.work, putAtFolder(report), untouched);
  } else if (!report.Has("start") && !run.stopped) {
    // No shell ran the script (its first mark is "start"): what the host
    // said instead, should it have said anything, under it.
    o.message = "主机没有运行复制或移动的命令（该登录可能只允许 SFTP）" + under(report.words);
  } else if (!halted.empty()) {
    // What the tools said as they were ended ("Terminated") is no news.
    o.message = halted + (!run.existedBefore && found.dst == true ? op + "没有完成；" : "") + untouched;
  } else if (failed && report.Has("unwritable-target")) {
    o.message = fmt::format("该登录没有在 {} 中新建文件或文件夹的权限；{}", dstDir, untouched);
  } else if (failed && report.Has("unwritable-source")) {
    o.message = fmt::format("该登录没有从 {} 中移走文件或文件夹的权限；{}", PathDir(names.src), untouched);
  } else if (!step.empty()) {
    o.message = fmt::format("{}；{}{}", step, untouched, under(report.words));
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

// Not known whether the new item is in place.
TransferOutcome settling::notKnown() const {
  TransferOutcome o;
  // Not known: nothing the console made is removed, since it may hold the
  // only copy of the old item.
  o.work = leftover(found.work, false);
  o.aside = leftover(found.aside, false);
  o.message = fmt::format("{}无法确认 {} 是否已被替换；{} 保留未删{}{}", halted, names.dst, names.work,
                          report.Has("old-aside") ? fmt::format("，原有的 {} 在其中的 old", names.dst) : "", under(words));
  return o;
}

}  // namespace

TransferOutcome SettleTransfer(const TransferRun& run, const TransferReport& report, const TransferFound& found,
                               const TransferNames& names) {
  settling s{.run = run,
             .report = report,
             .found = found,
             .names = names,
             .move = run.kind == Transfer::kMove,
             .words = report.words.empty() ? run.runError : report.words,
             .stopped = "",
             .halted = ""};
  if (run.stopped) {
    s.stopped = fmt::format("已中止（{}）：", *run.stopped);
  } else if (report.Has("stopped")) {
    s.stopped = "已中止：";
  }
  const bool cut = !run.ok && !hasAny(report, {"failed", "exists", "foreign", "no-work", "no-source", "inside",
                                               "around", "same", "no-tar", "refused", "target-changed"});
  s.halted = s.stopped.empty() && cut ? "已中止：" : s.stopped;
  const auto placed = placedBy(run, report, found);
  if (placed == true) return s.placed();
  if (placed == false) return s.notPlaced();
  return s.notKnown();
}

}  // namespace varnok::sftp
