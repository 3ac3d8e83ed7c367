// Saves of text and mode changes reached through the hub: the editor's
// save beside its target (a temporary file renamed into place) or in place,
// and a mode set on the item itself, never through a link.
#include <fmt/format.h>

#include "internal/sftp/held.h"
#include "internal/sftp/hub.h"
#include "internal/sftp/hub_internal.h"
#include "internal/sftp/paths.h"

namespace varnok::sftp {

namespace {

// Writes bytes into target itself, when no temporary file can be made
// beside it: into the regular file that a look found there (and that the
// opened handle shows, SameFile), or into a file made new. A link, or
// anything else, is not written through. touched says whether the file's
// bytes may have changed.
base::Status writeInPlace(const base::Context& ctx, SFTP& sf, std::string_view target, std::string_view bytes,
                          bool& touched) {
  auto look = sf.Lstat(ctx, target);
  if (!look && !look.error().Is(ErrNoSuchFile)) return base::Fail(look.error());
  if (look && (look->Mode & 0170000) != 0100000) {
    return base::Fail(fmt::format("{}: {}", look->IsLink ? "是符号链接，不直接覆盖" : "不是普通文件，不直接覆盖", target));
  }
  // Nothing there: made new, so that a link put there meanwhile is refused.
  auto f = look ? sf.OpenFile(ctx, target, kOpenWrite, std::nullopt) : sf.CreateFile(ctx, target, std::nullopt);
  if (!f) return base::Fail(f.error());
  if (look) {
    auto opened = (*f)->Stat(ctx);
    if (!opened) return base::Fail(opened.error());
    if (!SameFile(*opened, *look)) return base::Fail(fmt::format("保存时文件被替换，不直接覆盖: {}", target));
  }
  touched = true;
  if (!bytes.empty()) {
    if (auto s = (*f)->WriteAt(ctx, bytes, 0); !s) return s;
  }
  // The old content's tail past the new one.
  if (look && look->Size > static_cast<int64_t>(bytes.size())) {
    if (auto s = (*f)->Truncate(ctx, static_cast<int64_t>(bytes.size())); !s) return s;
  }
  return (*f)->Close(ctx);
}

// Sets the mode of name in the folder held (path as the user gave it): of
// the item itself, never of what a link there points to. Where the server
// cannot do that by name (no lsetstat@openssh.com), on what was looked at:
// a folder from inside it, a regular file on an open handle that shows the
// file looked at; anything else is refused.
base::Status setModeHeld(const base::Context& ctx, SFTP& sf, HeldFolders& held, const std::string& name,
                         const std::string& path, uint32_t mode) {
  const std::string at = held.Path(0, name);
  auto st = sf.LChmod(ctx, at, mode);
  if (st || !st.error().Is(ErrOpUnsupported)) return st;
  auto look = sf.Lstat(ctx, at);
  if (!look) return base::Fail(look.error());
  if (look->IsLink) return base::Fail(fmt::format("是符号链接: {}（不修改它指向的文件的权限）", path));
  if (look->IsDir) return held.ChmodFolder(ctx, 0, name, mode);
  if ((look->Mode & 0170000) != 0100000) {
    return base::Fail(fmt::format("不是普通文件或文件夹: {}（这台主机的 SFTP 服务不能只修改它本身的权限）", path));
  }
  auto f = sf.OpenFile(ctx, at, kOpenRead, std::nullopt);
  if (!f) return base::Fail(f.error());
  auto opened = (*f)->Stat(ctx);
  base::Status done = base::Ok();
  if (!opened) {
    done = base::Fail(opened.error());
  } else if (!SameFile(*opened, *look)) {
    done = base::Fail(fmt::format("{} 在修改前被替换，没有修改", path));
  } else {
    done = (*f)->Chmod(ctx, mode);
  }
  (void)(*f)->Close(ctx);
  return done;
}

}  // namespace

base::Status AtomicWrite(const base::Context& ctx, Hub& hub, const std::shared_ptr<Entry>& entry,
                         std::string_view target, std::string_view temp, std::string_view bytes) {
  auto& sf = *entry->sf;
  const std::string targetPath(target), tempPath(temp);
  // The target's folder, held for the whole save: the temporary file is
  // made in it and put in place there.
  auto heldOr = hub.Hold(ctx, entry, {PathDir(targetPath)});
  if (!heldOr) return base::Fail(heldOr.error());
  const std::unique_ptr<HeldFolders> held = std::move(*heldOr);
  const std::string targetAt = held ? held->Path(0, PathBase(targetPath)) : targetPath;
  const std::string tempAt = held ? held->Path(0, PathBase(tempPath)) : tempPath;
  auto speak = [&](base::Status st) -> base::Status {
    if (st || !held) return st;
    return base::Fail(held->Speak(st.error()));
  };
  uint32_t mode = 0644;
  bool tempMade = false;
  bool noTemp = false;
  // The creation's outcome while no temporary file is known to exist: a
  // creation without an answer may still have made one.
  base::Status created = base::Ok();
  std::string aside, asideProof, tempProof;
  // Noted before it exists: a console killed in the middle of the save
  // still knows of it at its next start.
  hub.TempMade(entry, tempPath);
  auto main = hub.Do(ctx, entry, [&](const base::Context& c) -> base::Status {
    if (auto info = sf.Stat(c, targetAt)) mode = info->Mode & 0777;
    // Made new (never a file or a link already at the name), and readable
    // by nobody else until it has the target's mode and takes its place.
    auto f = sf.CreateFile(c, tempAt, kTempMode);
    if (!f) {
      created = base::Fail(f.error());
      noTemp = !IsConnectionError(f.error());
      return base::Fail(base::Wrap("创建临时文件失败", f.error()));
    }
    tempMade = true;
    if (held) tempProof = held->ProofOf(c, 0, PathBase(tempPath));
    if (!bytes.empty()) {
      if (auto s = (*f)->WriteAt(c, bytes, 0); !s) return base::Fail(base::Wrap("写入临时文件失败", s.error()));
    }
    // On the file written, not on its name, which may lead elsewhere by now.
    if (auto s = (*f)->Chmod(c, mode); !s) return base::Fail(base::Wrap("设置文件权限失败", s.error()));
    auto written = (*f)->Stat(c);
    if (!written) return base::Fail(base::Wrap("校验临时文件失败", written.error()));
    if (auto s = (*f)->Close(c); !s) return base::Fail(base::Wrap("关闭临时文件失败", s.error()));
    if (auto s = StillWritten(c, sf, tempAt, *written, tempPath); !s) {
      tempMade = false;  // what is at the name now is not the console's: left as it is
      return s;
    }
    if (held) asideProof = held->ProofOf(c, 0, PathBase(targetPath));
    auto replaced = sf.Replace(c, tempAt, targetAt);
    if (!replaced) return base::Fail(base::Wrap("替换目标文件失败", replaced.error()));
    tempMade = false;
    aside = replaced->leftover;
    return Landed(c, sf, targetAt, *written, targetPath);
  });
  if (held && !aside.empty()) aside = JoinPath(PathDir(targetPath), PathBase(aside));
  hub.RemoveLater(entry, aside, asideProof);
  if (main) {
    hub.TempSettled(entry, tempPath, main);
    return main;
  }
  main = speak(main);
  if (tempMade) {
    auto removal = hub.Cleanup(entry, [&](const base::Context& c) -> base::Status {
      if (!held) return sf.RemoveFile(c, tempAt);
      auto answer = held->RemoveOurs(c, 0, PathBase(tempPath), tempProof);
      if (!answer) return base::Fail(answer.error());
      return base::Ok();
    });
    hub.TempSettled(entry, tempPath, removal, tempProof);
  } else {
    hub.TempSettled(entry, tempPath, main.error().Is(ErrTempReplaced) ? base::Ok() : created);
  }
  // The old file is untouched unless no temporary file could be made at all
  // (a folder the user cannot write, a file the user can): then in place.
  if (!noTemp || ctx.Done()) return main;
  bool touched = false;
  auto fallback =
      speak(hub.Do(ctx, entry, [&](const base::Context& c) { return writeInPlace(c, sf, targetAt, bytes, touched); }));
  if (fallback) return fallback;
  // Neither a file beside it nor the file itself may be written: that is
  // all there is to say, about the file the user saves.
  if (!touched && main.error().Is(ErrPermissionDenied) && fallback.error().Is(ErrPermissionDenied)) {
    return fallback;
  }
  return base::Fail(base::Errorf("{}（直接覆盖保存也失败{}: {}）", main.error(),
                                 touched ? "，文件可能不完整" : "", fallback.error()));
}

base::Status SetMode(const base::Context& ctx, Hub& hub, const std::shared_ptr<Entry>& entry, std::string_view path,
                     uint32_t mode) {
  const std::string trimmed(TrimTrailingSlashes(path));
  auto held = hub.Hold(ctx, entry, {PathDir(trimmed)});
  if (!held) return base::Fail(held.error());
  const auto& h = *held;
  auto st = hub.Do(ctx, entry, [&](const base::Context& c) -> base::Status {
    if (!h) return entry->sf->Chmod(c, path, mode);
    return setModeHeld(c, *entry->sf, *h, PathBase(trimmed), trimmed, mode);
  });
  if (st || !h) return st;
  return base::Fail(h->Speak(st.error()));
}

}  // namespace varnok::sftp
