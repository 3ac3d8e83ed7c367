// The copy and move script (TransferCommand) and its reader
// (ReadTransferOutput): the marks the one prints are the marks the other
// reads (their list is in transfer.h).
#include <fmt/format.h>

#include <vector>

#include "internal/base/shell.h"
#include "internal/base/strings.h"
#include "internal/sftp/host/scripts.h"
#include "internal/sftp/transfer.h"

namespace varnok::sftp {

namespace {

// What the script calls a folder, as the user names it: "/" for "/", else
// the folder and "/".
std::string inFolder(std::string_view dir) { return dir == "/" ? "/" : std::string(dir) + "/"; }

}  // namespace

std::string TransferCommand(Transfer kind, std::string_view src, std::string_view dst, bool overwrite,
                            std::string_view tag, std::string_view mark) {
  const std::string s = CleanPath(src), d = CleanPath(dst);
  return fmt::format("sh -c {} sh {} {} {} {} {} {} {} {} {} {}",
                     base::ShellQuote(ComposeHostScript("$7", host::TransferScript())),
                     kind == Transfer::kCopy ? "copy" : "move", overwrite ? "1" : "0",
                     base::ShellQuote(PathDir(s)), base::ShellQuote(PathBase(s)), base::ShellQuote(PathDir(d)),
                     base::ShellQuote(PathBase(d)), base::ShellQuote(tag),
                     base::ShellQuote(PathBase(WorkPath(d, tag))), base::ShellQuote(PathBase(AsidePath(s, tag))),
                     base::ShellQuote(mark));
}

TransferReport ReadTransferOutput(std::string_view output, std::string_view tag, const TransferNames& names) {
  TransferReport r;
  const std::string srcDir = inFolder(PathDir(names.src)), dstDir = inFolder(PathDir(names.dst));
  // The folders' descriptors, as the tools name what is in them.
  const std::pair<std::string, std::string> held[] = {
      {"/proc/self/fd/3/", srcDir},
      {"/proc/self/fd/4/", dstDir},
      {"/proc/self/fd/6/", names.work + "/"},
      {"/proc/self/fd/8/", names.aside + "/"},
  };
  // tar names what it read as the source's name and what lies below it,
  // what it unpacked as "item" and below, and ends with a line that only
  // says that it failed.
  const std::string srcName = PathBase(names.src);
  const std::pair<std::string, std::string> tarNames[] = {{srcName, srcDir + srcName}, {"item", names.work + "/item"}};
  auto spoken = [&](std::string line) -> std::string {
    constexpr std::string_view tarLead = "tar: ", ended = "tar: Exiting with failure status due to previous errors",
                               loop = ": Cannot open: Too many levels of symbolic links";
    if (line == ended) return "";
    if (line.starts_with(tarLead)) {
      const std::string rest = line.substr(tarLead.size());
      for (const auto& [from, to] : tarNames) {
        if (rest.starts_with(from + "/") || rest.starts_with(from + ": ")) {
          line = std::string(tarLead) + to + rest.substr(from.size());
          break;
        }
      }
      // The name became a link between tar's look and its open.
      if (line.ends_with(loop)) {
        line = fmt::format("{} 在读取时被换成了符号链接（没有跟随）",
                           std::string_view(line).substr(tarLead.size(), line.size() - tarLead.size() - loop.size()));
      }
    }
    for (const auto& [from, to] : held) line = base::ReplaceAll(line, from, to);
    return line;
  };
  // A folder removed where it is (where a rename may copy) is emptied from
  // inside: rm names what it could not remove from there ("./x").
  std::string emptied;
  const std::pair<std::string_view, std::string> clearing[] = {
      {"old-removing", names.dst + "/"}, {"source-removing", names.src + "/"}};
  std::vector<std::string> words;
  auto heard = [&](std::string_view said) {
    std::string text(base::TrimSpace(said));
    if (text.empty()) return;
    if (!emptied.empty()) text = base::ReplaceAll(text, "'./", "'" + emptied);
    if (auto said = spoken(std::move(text)); !said.empty()) words.push_back(std::move(said));
  };
  // The tools' words come as the marks "said HEX", a text cut into pieces
  // that may end inside a line: put together until the next mark.
  std::string pending;
  auto flush = [&] {
    for (std::string_view line : base::Split(pending, "\n")) heard(line);
    pending.clear();
  };
  for (size_t at = 0; at < output.size();) {
    size_t end = output.find('\n', at);
    if (end == std::string_view::npos) end = output.size();
    const std::string_view line = output.substr(at, end - at);
    at = end + 1;
    if (auto mark = ParseMarkLine(line, tag)) {
      if (mark->size() == 2 && mark->front() == "said") {
        pending += FromHex((*mark)[1]);
        continue;
      }
      flush();
      // A walk's refusal ends the script.
      if (auto refusal = RefusalOf(*mark)) {
        r.marks.insert("refused");
        r.refusal = std::move(refusal);
        break;
      }
      const std::string joined = base::Join(*mark, " ");
      emptied.clear();
      for (const auto& [begins, folder] : clearing) {
        if (joined == begins) emptied = folder;
      }
      r.marks.insert(joined);
      continue;
    }
    // Blank lines (each mark's lead, the watcher's beat) say nothing; any
    // other line is the shell's own words (a redirection it could not
    // make), taken as a tool's.
    if (base::TrimSpace(line).empty()) continue;
    flush();
    heard(line);
  }
  flush();
  r.words = base::Join(words, "\n");
  return r;
}

}  // namespace varnok::sftp
