// The work folders of saves and uploads: a folder of the console's own
// beside the target, which only the login may write, holding the file
// written; the holder renames that file into place from inside it.
#include <vector>

#include "internal/base/log.h"
#include "internal/base/random.h"
#include "internal/base/strings.h"
#include "internal/sftp/hub.h"
#include "internal/sftp/hub_internal.h"
#include "internal/sftp/paths.h"

namespace varnok::sftp {

namespace {

// path with a new tag in place of its last 16 characters (the tag that
// HiddenSibling put there).
base::Result<std::string> retagged(const std::string& path) {
  auto tag = base::RandomHex(8);
  if (!tag) return base::Fail(tag.error());
  return path.substr(0, path.size() - std::min<size_t>(16, path.size())) + *tag;
}

std::string kindOfType(char type) {
  switch (type) {
    case 'f': return "另一个文件";
    case 'd': return "文件夹";
    case 'l': return "符号链接";
    case 'p': return "命名管道";
    case 's': return "套接字";
    case 'c':
    case 'b': return "设备文件";
    default: return "别的东西";
  }
}

// The mark of a work folder's proof ("work:MARK").
std::string markOf(const std::string& proof) {
  constexpr std::string_view lead = "work:";
  return proof.starts_with(lead) ? proof.substr(lead.size()) : "";
}

// A failure of the rename that was to put a file at target, in the user's
// words, the tool's own after them.
std::string renameRefusal(const std::string& said, const std::string& target) {
  if (base::Contains(said, "cannot overwrite directory") || base::Contains(said, "Is a directory")) {
    return fmt::format("是文件夹: {}", target);
  }
  return ToolFailure(said, target).Message();
}

}  // namespace

base::Result<MadeWork> Hub::MakeWork(const base::Context& ctx, const std::shared_ptr<Entry>& entry,
                                     const std::string& path, std::string_view makeNamed) {
  const std::string folder = PathDir(path);
  struct attempt {
    std::string path, proof;
    base::Status answer = base::Ok();
  };
  std::vector<attempt> tries;
  auto made = withHolder<std::unique_ptr<HeldFolders>>(
      ctx, entry, {folder}, [&](Holder& h) -> base::Result<std::unique_ptr<HeldFolders>> {
        auto mark = base::RandomHex(16);
        if (!mark) return base::Fail(mark.error());
        auto at = tries.empty() ? base::Result<std::string>(path) : retagged(path);
        if (!at) return base::Fail(at.error());
        tries.push_back({*at, ProofOfWork(*mark)});
        // Noted before it is asked for: whatever becomes of the holder or
        // the console, a folder made is known, with its proof.
        journalMade(entry->key, tries.back().path, tries.back().proof);
        auto held = h.MakeWork(ctx, folder, PathBase(*at), *mark, kHoldTimeout);
        if (!held) tries.back().answer = base::Fail(held.error());
        return held;
      });
  for (const auto& t : tries) {
    if (t.answer) continue;
    // Refused with a reason: nothing of the console's is there.
    if (settled(t.answer)) {
      journalGone(entry->key, t.path);
      continue;
    }
    // Its answer never came: it may have been made, and goes now where a
    // holder answers, or later.
    if (made && *made) {
      (void)RemoveMade(entry, t.path, t.proof);
    } else {
      keepLeftover(entry->key, Noted{t.path, t.proof});
    }
  }
  if (!made) {
    if (makeNamed.empty()) return base::Fail(made.error());
    std::string text = made.error().Message();
    for (const auto& t : tries) text = base::ReplaceAll(text, t.path, std::string(makeNamed));
    return base::Fail(base::Error(std::move(text), made.error()));
  }
  if (!*made) return MadeWork{.held = nullptr, .path = path, .proof = "", .file = ""};
  const std::string file = (*made)->MadeIdentity();
  return MadeWork{.held = std::move(*made), .path = tries.back().path, .proof = tries.back().proof, .file = file};
}

base::Status Hub::Place(const base::Context& ctx, const std::shared_ptr<Entry>& entry, const std::string& path,
                        const std::string& proof, const std::string& file, const std::string& target,
                        std::optional<int64_t> size, PlaceOutcome& outcome, HeldFolders* work) {
  outcome = {};
  const std::string folder = PathDir(path);
  base::Result<std::optional<Placement>> answer = std::optional<Placement>();
  if (work) {
    auto through = work->Place(ctx, PathBase(path), markOf(proof), PathBase(target), size, kHoldTimeout);
    answer = through ? base::Result<std::optional<Placement>>(std::move(*through))
                     : base::Result<std::optional<Placement>>(base::Fail(through.error()));
  }
  // Without a job that still holds the work folder: walked to again.
  if (!work || (!answer && answer.error().Is(ErrHolderEnded) && !ctx.Done())) {
    answer = withHolder<std::optional<Placement>>(ctx, entry, {folder}, [&](Holder& h) {
      return h.Place(ctx, folder, PathBase(path), markOf(proof), file, PathBase(target), size, kHoldTimeout);
    });
  }
  if (!answer || !*answer) {
    // Asked of no holder, or without an answer: the work folder may still
    // be there, for a later removal.
    base::Error err = answer ? base::Error(fmt::format("无法确认临时文件 {}，没有放到目标位置", path), ErrHolderEnded)
                             : answer.error();
    TempSettled(entry, path, base::Fail(err), proof);
    return base::Fail(err);
  }
  const Placement& p = **answer;
  const base::Error replaced(
      fmt::format("{}: {}（没有放到目标位置，也没有改动它）", ErrTempReplaced.Message(), path), ErrTempReplaced);
  switch (p.kind) {
    case Placement::Kind::kPlaced:
      outcome.placed = true;
      // Emptied, its mark gone: what was left is nothing to prove or remove.
      if (!p.workRemoved) base::Logf("没有删除 {}: 它已不在原处（被移走或替换），已清空，留在那里", path);
      journalGone(entry->key, path);
      if (!p.now) return base::Ok();
      if (!p.now->Exists()) {
        return base::Fail(fmt::format("写入的内容已放到 {}，原有的文件已被替换；但随后 {} 被移走了，那里现在没有文件",
                                      target, target));
      }
      return base::Fail(fmt::format("写入的内容已放到 {}，原有的文件已被替换；但随后 {} 被换成了{}，那里现在不是写入的内容",
                                    target, target, kindOfType(p.now->type)));
    case Placement::Kind::kMoved:
      // Nothing of the console's at the name: left to whoever moved it.
      journalGone(entry->key, path);
      return base::Fail(replaced);
    case Placement::Kind::kSwapped:
      outcome.intact = true;
      return base::Fail(replaced);
    case Placement::Kind::kSize:
      outcome.intact = true;
      return base::Fail(base::Error(
          fmt::format("{}（期望 {}，实际 {}）", ErrRemoteSizeMismatch.Message(), size.value_or(0), p.size),
          ErrRemoteSizeMismatch));
    case Placement::Kind::kFailed:
      outcome.intact = true;
      if (p.step == "mode") return base::Fail(base::Wrap("设置文件权限失败", ToolFailure(p.said, target)));
      return base::Fail(base::Errorf("替换目标文件失败: {}", renameRefusal(p.said, target)));
  }
  return base::Fail(replaced);
}

bool Hub::RemoveMade(const std::shared_ptr<Entry>& entry, const std::string& path, const std::string& proof) {
  auto st = Cleanup(entry, [&](const base::Context& c) -> base::Status {
    if (proof.empty()) return entry->sf->RemoveFile(c, path);
    auto held = Hold(c, entry, {PathDir(path)});
    if (!held) return base::Fail(held.error());
    if (!*held) return base::Fail(fmt::format("无法确认 {} 是控制台建立的临时文件夹，没有删除", path));
    return RemoveMadeTemp(c, **held, PathBase(path), proof, path, options.cleanupTimeout);
  });
  TempSettled(entry, path, st, proof);
  return settled(st) || st.error().Is(ErrNoSuchFile);
}

}  // namespace varnok::sftp
