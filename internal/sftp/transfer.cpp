#include "internal/sftp/transfer.h"

#include <fmt/format.h>

#include <initializer_list>
#include <vector>

#include "internal/base/strings.h"

namespace varnok::sftp {

namespace {

// What the script calls a folder, as the user names it: "/" + name for "/",
// else the folder, "/" and the name.
std::string inFolder(std::string_view dir) { return dir == "/" ? "/" : std::string(dir) + "/"; }

bool hasAny(const TransferReport& r, std::initializer_list<std::string_view> marks) {
  for (auto m : marks) {
    if (r.Has(m)) return true;
  }
  return false;
}

}  // namespace

TransferNames TransferNamesOf(std::string_view src, std::string_view dst, std::string_view tag) {
  TransferNames n{CleanPath(src), CleanPath(dst), "", ""};
  n.work = WorkPath(n.dst, tag);
  n.aside = AsidePath(n.src, tag);
  return n;
}

TransferReport ReadTransferOutput(std::string_view output, std::string_view tag, const TransferNames& names) {
  TransferReport r;
  const std::string open = fmt::format("<varnok-{} ", tag);
  const std::string srcDir = inFolder(PathDir(names.src)), dstDir = inFolder(PathDir(names.dst));
  // The tools' words between two marks, with the names the script gave them
  // written as the user's paths. Words between "source" and "target" came
  // from within the source's folder (its "../" is that folder, its "./" the
  // aside); all others from within the work folder.
  bool sourceSide = false;
  std::vector<std::string> words;
  const std::string srcName = PathBase(names.src);
  // tar names what it read as the source's name and what lies below it,
  // what it unpacked as "item" and below, and ends with a line that only
  // says that it failed.
  const std::pair<std::string, std::string> tarNames[] = {{srcName, srcDir + srcName}, {"item", names.work + "/item"}};
  auto tarLine = [&](std::string line) -> std::string {
    constexpr std::string_view lead = "tar: ", ended = "tar: Exiting with failure status due to previous errors",
                               loop = ": Cannot open: Too many levels of symbolic links";
    if (line == ended) return "";
    if (!line.starts_with(lead)) return line;
    for (const auto& [from, to] : tarNames) {
      const std::string rest = line.substr(lead.size());
      if (rest.starts_with(from + "/") || rest.starts_with(from + ": ")) {
        line = std::string(lead) + to + rest.substr(from.size());
        break;
      }
    }
    // The name became a link between tar's look and its open.
    if (line.ends_with(loop)) {
      line = fmt::format("{} 在读取时被换成了符号链接（没有跟随）",
                         std::string_view(line).substr(lead.size(), line.size() - lead.size() - loop.size()));
    }
    return line;
  };
  auto take = [&](std::string_view text) {
    std::vector<std::string> lines;
    for (const auto& line : base::Split(text, "\n")) {
      if (auto l = tarLine(std::string(line)); !l.empty()) lines.push_back(std::move(l));
    }
    std::string w(base::TrimSpace(base::Join(lines, "\n")));
    if (w.empty()) return;
    w = base::ReplaceAll(w, "/proc/self/fd/3/", srcDir);
    w = base::ReplaceAll(w, "/proc/self/fd/4/", dstDir);
    if (sourceSide) {
      w = base::ReplaceAll(w, "'../", "'" + srcDir);
      w = base::ReplaceAll(w, "'./", "'" + names.aside + "/");
    } else {
      w = base::ReplaceAll(w, "'./", "'" + names.work + "/");
    }
    words.push_back(std::move(w));
  };
  while (!output.empty()) {
    size_t at = output.find(open);
    size_t end = at == std::string_view::npos ? at : output.find('>', at + open.size());
    if (end == std::string_view::npos) {
      take(output);
      break;
    }
    take(output.substr(0, at));
    std::string mark(output.substr(at + open.size(), end - at - open.size()));
    if (mark == "source") sourceSide = true;
    if (mark == "target") sourceSide = false;
    r.marks.insert(std::move(mark));
    output.remove_prefix(end + 1);
  }
  r.words = base::Join(words, "\n");
  return r;
}

bool TransferClean(const TransferRun& run, const TransferReport& report) { return run.ok && report.Has("clean"); }

TransferOutcome SettleTransfer(const TransferRun& run, const TransferReport& report, const TransferFound& found,
                               const TransferNames& names) {
  TransferOutcome o;
  const bool move = run.kind == Transfer::kMove;
  const std::string words = report.words.empty() ? run.runError : report.words;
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
  } else if (hasAny(report, {"kept", "restored", "failed", "exists", "foreign", "nodir", "notar", "stopped"})) {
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
    // item was replaced, and a moved source has its copy in place.
    o.work = left(found.work, true);
    o.aside = left(found.aside, true);
    if (move && found.src == true && !report.Has("rename")) {
      o.message = fmt::format("{}已复制到 {}，但源 {} 未能删除，两处各有一份完整的内容", stopped, names.dst, names.src);
      if (!report.words.empty()) o.message += ": " + report.words;
      return o;
    }
    o.ok = true;
    return o;
  }

  if (placed == false) {
    // Not in place: the source is whole where it was (a move's source leaves
    // its name only after that), and so is the target, unless the old item
    // could not be put back from the work folder.
    if (report.Has("kept") || (found.workOld == true && found.dst == false)) {
      o.work = left(found.work, false);
      o.aside = left(found.aside, false);
      o.message = fmt::format("{}{}（原有的 {} 现在位于 {}/old，未能移回）", stopped, words, names.dst, names.work);
      return o;
    }
    o.work = left(found.work, found.workOld == false || found.dst == true);
    o.aside = left(found.aside, false);
    if (report.Has("exists")) {
      o.message = "目标已存在";
    } else if (report.Has("notar")) {
      o.message = "主机上没有 GNU tar（复制和跨文件系统的移动要用它读取源），源与目标都未改动";
    } else if (report.Has("unread")) {
      o.message = fmt::format("读取 {} 时出错，没有{}任何内容: {}", names.src, move ? "移动" : "复制", words);
    } else if (report.Has("foreign")) {
      o.message = fmt::format("临时文件夹 {} 刚建立就被换成了别的，已停止；源与目标都未改动", names.work);
    } else if (!stopped.empty()) {
      // What the tools said as they were ended ("Terminated") is no news.
      o.message = stopped + (move ? fmt::format("{} 与 {} 都保持原样", names.src, names.dst)
                                  : fmt::format("{} 保持原样", names.dst));
    } else if (run.ok && !report.Has("start")) {
      o.message = "主机没有运行复制或移动的命令（该登录可能只允许 SFTP）";
    } else {
      o.message = words;
    }
    return o;
  }

  // Not known: nothing the console made is removed, since it may hold the
  // only copy of the old item.
  o.work = left(found.work, false);
  o.aside = left(found.aside, false);
  o.message = fmt::format("{}{}（无法确认 {} 是否已被替换；{} 保留未删）", stopped, words, names.dst, names.work);
  return o;
}

}  // namespace varnok::sftp
