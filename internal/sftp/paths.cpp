#include "internal/sftp/paths.h"

#include <algorithm>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "internal/base/shell.h"
#include "internal/base/strings.h"

namespace varnok::sftp {

bool ValidPath(std::string_view p) { return !p.empty() && p.find('\0') == std::string_view::npos; }

std::optional<std::string> OverlongPath(std::string_view p) {
  if (p.size() > kMaxPathBytes) {
    return fmt::format("路径过长（{} 字节，主机最多接受 {} 字节）", p.size(), kMaxPathBytes);
  }
  size_t longest = 0;
  for (size_t i = 0; i < p.size();) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    longest = std::max(longest, j - i);
    i = j + 1;
  }
  if (longest > kMaxNameBytes) {
    return fmt::format("路径中的名称过长（{} 字节，主机最多接受 {} 字节）", longest, kMaxNameBytes);
  }
  return std::nullopt;
}

std::string EscapeName(std::string_view raw) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(raw.size());
  while (!raw.empty()) {
    size_t n = base::ValidUTF8Prefix(raw);
    if (n > 0) {
      out.append(raw.substr(0, n));
    } else {
      auto b = static_cast<unsigned char>(raw[0]);
      out += '\0';
      out += kHex[b >> 4];
      out += kHex[b & 15];
      n = 1;
    }
    raw.remove_prefix(n);
  }
  return out;
}

std::optional<std::string> DecodePath(std::string_view sent) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  out.reserve(sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    if (sent[i] != '\0') {
      out += sent[i];
      continue;
    }
    if (i + 2 >= sent.size()) return std::nullopt;
    int hi = hex(sent[i + 1]), lo = hex(sent[i + 2]);
    if (hi < 0 || lo < 0 || (hi | lo) == 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  if (!ValidPath(out)) return std::nullopt;
  return out;
}

std::string_view TrimTrailingSlashes(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return p;
}

std::string PathBase(std::string_view p) {
  if (p.empty()) return ".";
  p = TrimTrailingSlashes(p);
  if (p == "/") return "/";
  auto i = p.rfind('/');
  return std::string(i == std::string_view::npos ? p : p.substr(i + 1));
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    auto el = p.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string PathDir(std::string_view p) {
  auto i = p.rfind('/');
  if (i == std::string_view::npos) return ".";
  return CleanPath(p.substr(0, i + 1));
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty() || dir == "/") return "/" + std::string(name);
  dir = TrimTrailingSlashes(dir);
  if (dir == "/") return "/" + std::string(name);
  return std::string(dir) + "/" + std::string(name);
}

std::string SanitizeFilename(std::string_view p) {
  std::string s(p);
  for (auto& c : s) {
    if (c == '\\') c = '/';
  }
  std::string name = PathBase(s);
  if (name == "." || name == "/" || name.find('\0') != std::string::npos) return "";
  return name;
}

namespace {

// The first bytes of name that fit in room, cut between whole UTF-8
// sequences: a shortened name never ends in part of a character. A byte that
// is no part of valid UTF-8 counts as one of its own.
std::string_view fittedName(std::string_view name, size_t room) {
  size_t at = 0;
  while (at < name.size()) {
    size_t n = std::max<size_t>(base::ValidUTF8Prefix(name.substr(at)), 1);
    if (at + n > room) break;
    at += n;
  }
  return name.substr(0, at);
}

}  // namespace

std::string HiddenSibling(std::string_view path, std::string_view mark, std::string_view tag) {
  path = TrimTrailingSlashes(path);
  const std::string name = PathBase(path);
  const size_t fixed = 1 + mark.size() + tag.size();
  const size_t room = fixed < kMaxNameBytes ? kMaxNameBytes - fixed : 0;
  return JoinPath(PathDir(path), "." + std::string(fittedName(name, room)) + std::string(mark) + std::string(tag));
}

std::string AsidePath(std::string_view path, std::string_view tag) { return HiddenSibling(path, ".old-", tag); }

std::string StagedPath(std::string_view path, std::string_view tag) { return HiddenSibling(path, ".tmp-", tag); }

std::string WorkPath(std::string_view path, std::string_view tag) { return HiddenSibling(path, ".part-", tag); }

namespace {

// "." + a name + mark + 16 lower-case hex characters.
bool tagged(std::string_view path, std::string_view mark) {
  std::string name = PathBase(path);
  constexpr size_t kTag = 16;
  if (name.size() < 1 + 1 + mark.size() + kTag || name[0] != '.') return false;
  std::string_view tail = std::string_view(name).substr(name.size() - kTag - mark.size());
  if (!tail.starts_with(mark)) return false;
  for (char c : tail.substr(mark.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

bool IsAside(std::string_view path) { return tagged(path, ".old-"); }

bool IsWorkPath(std::string_view path) { return tagged(path, ".part-"); }

std::string ShellPath(std::string_view p) {
  if (!p.empty() && p.front() != '/') return base::ShellQuote("./" + std::string(p));
  return base::ShellQuote(p);
}

base::Result<CopyMovePaths> ValidateCopyMove(std::string_view src, std::string_view dst) {
  if (!ValidPath(src) || !ValidPath(dst)) return base::Fail("src/dst are required");
  CopyMovePaths out{CleanPath(src), CleanPath(dst)};
  if (out.src == "/" || out.dst == "/") return base::Fail("不能复制/移动根目录");
  if (out.src == out.dst) return base::Fail("源与目标相同");
  if (out.dst.starts_with(out.src + "/")) return base::Fail("目标不能位于源目录内部");
  if (out.src.starts_with(out.dst + "/")) return base::Fail("源不能位于目标目录内部");
  return out;
}

std::string TransferCommand(Transfer kind, std::string_view src, std::string_view dst, bool overwrite,
                            std::string_view tag) {
  // Arguments: copy|move, 1|0 (overwrite), SRC's folder, SRC's name, DST's
  // folder, DST's name, the tag, and the names of the work folder and of
  // the aside (WorkPath, AsidePath) in their folders. Every step names what
  // it acts on through the folders opened at the start (fd 3: SRC's, fd 4:
  // DST's, reached as /proc/self/fd/N) or relative to the folder of its own
  // it stands in, never by the paths again. Such a folder is made with
  // mkdir -m 700, entered, and taken for the one made when it stands in the
  // folder it was made in and is the login's (ours): one swapped meanwhile
  // for a folder of someone else's or a link is found out. Its mode is not
  // asked, since a file system without modes of its own (FAT, a CIFS share)
  // gives every folder the mount's.
  //
  // The copy is GNU tar's, piped into a second tar that unpacks it as
  // "item" in the work folder. tar goes through the source's tree by the
  // folders it holds open, each opened relative to the one above and never
  // through a link, so that someone who may write the source cannot lead it
  // into a folder of theirs by putting a link in place of a folder it has
  // not finished (cp opens every folder by its whole path again). A name
  // that turns into a link between tar's look and its open is not opened:
  // that read fails, and so does the copy, whole (dash has no pipefail:
  // each side's status comes last on the words' stream). tar's status 1 (a
  // file changed while it was read) counts as done, as for cp. Names are
  // bytes (LC_ALL=C), owners numbers, times to the nanosecond (the pax
  // format), holes kept; hard links within the tree stay links.
  //
  // Markers "<varnok-TAG word>" go to the output as the steps pass
  // (transfer.h reads them); a tool's own words come after the step that
  // failed, cut to 4000 bytes, so that they never crowd out the markers.
  static constexpr std::string_view kScript = R"sh(k=$1 o=$2 sn=$4 dn=$6 g=$7 t=$8 a=$9 e= rc= rx= nl='
'
S=/proc/self/fd/3 D=/proc/self/fd/4
say() { printf '\n<varnok-%s %s>\n' "$g" "$1" >&5 2>/dev/null; return 0; }
out() { [ -z "$e" ] || printf '%.4000s\n' "$e" 2>/dev/null; e=; }
taken() { [ -e "$1" ] || [ -L "$1" ]; }
ours() { [ "$(stat -c %d:%i ..)" = "$1" ] && [ "$(stat -c %u .)" = "$(id -u)" ]; }
trap '' PIPE
exec 5>&1
say start
command exec 3<"$3" 4<"$5" || { say nodir; exit 1; }
x=$(sed -n 's/^mnt_id:[[:space:]]*//p' /proc/self/fdinfo/3)
y=$(sed -n 's/^mnt_id:[[:space:]]*//p' /proc/self/fdinfo/4)
s=0
[ "$k" = move ] && [ -n "$x" ] && [ "$x" = "$y" ] && s=1
if [ $s = 0 ] && ! tar --version 2>/dev/null | grep -q 'GNU tar'; then say notar; exit 1; fi
if [ "$s$o" = 10 ]; then
  say rename
  if taken "$D/$dn"; then say exists; exit 1; fi
  e=$(mv -T -- "$S/$sn" "$D/$dn" 2>&1) || { out; say failed; exit 1; }
  say placed
  say clean
  exit 0
fi
h=$(stat -L -c %d:%i $D)
e=$(mkdir -m 700 -- "$D/$t" 2>&1) || { out; say failed; exit 1; }
cd -P -- "$D/$t" && ours "$h" || { say foreign; exit 1; }
leave() { cd $D && rmdir -- "./$t"; }
trap 'rm -rf -- ./item; leave; say stopped; exit 143' TERM HUP INT
if [ $s = 1 ]; then
  say rename
  n=$S/$sn
else
  say copy
  e=$(exec 6>&1; both=$( { { LC_ALL=C tar -C "$S" --format=posix --numeric-owner -S -cf - -- "$sn" 2>&6
    echo "c$?" >&7; } | { LC_ALL=C tar --numeric-owner --transform 's,^[^/]*,item,S' -xpf - >&6 2>&6
    echo "x$?" >&7; }; } 7>&1); printf '\n%s' "$both")
  for l in 1 2; do
    case ${e##*"$nl"} in c*) rc=${e##*"$nl"c} ;; x*) rx=${e##*"$nl"x} ;; esac
    e=${e%"$nl"*}
  done
  [ "$rx" = 0 ] || { out; rm -rf -- ./item; leave; say failed; exit 1; }
  case $rc in 0 | 1) ;; *) out; rm -rf -- ./item; leave; say unread; say failed; exit 1 ;; esac
  n=./item
fi
trap '' TERM HUP INT
if taken "$D/$dn"; then
  if [ "$o" != 1 ]; then rm -rf -- ./item; leave; say exists; exit 1; fi
  e=$(mv -T -- "$D/$dn" ./old 2>&1) || { out; rm -rf -- ./item; leave; say failed; exit 1; }
  say aside
fi
if ! e=$(mv -T -- "$n" "$D/$dn" 2>&1); then
  out
  if taken ./old; then
    e=$(mv -T -- ./old "$D/$dn" 2>&1) || { out; rm -rf -- ./item; say kept; exit 1; }
    say restored
  fi
  rm -rf -- ./item
  leave
  say failed
  exit 1
fi
say placed
c=1 r=0
if [ "$k$s" = move0 ]; then
  say source
  e=$( { cd -P $S && h=$(stat -c %d:%i .) && mkdir -m 700 -- "./$a" && cd -P -- "./$a" && ours "$h" &&
    mv -T -- "../$sn" ./item && say moved && rm -rf -- ./item && cd .. && rmdir -- "./$a"; } 2>&1) || c=
  out
  taken "$S/$sn" && r=1
  say target
fi
if taken ./old; then e=$(rm -rf -- ./old 2>&1) || { out; c=; }; fi
leave || c=
[ -n "$c" ] && say clean
exit $r)sh";
  const bool copy = kind == Transfer::kCopy;
  const std::string s = CleanPath(src), d = CleanPath(dst);
  return "sh -c " + base::ShellQuote(kScript) + " sh " + (copy ? "copy" : "move") + " " + (overwrite ? "1" : "0") +
         " " + ShellPath(PathDir(s)) + " " + base::ShellQuote(PathBase(s)) + " " + ShellPath(PathDir(d)) + " " +
         base::ShellQuote(PathBase(d)) + " " + base::ShellQuote(tag) + " " +
         base::ShellQuote(PathBase(WorkPath(d, tag))) + " " + base::ShellQuote(PathBase(AsidePath(s, tag)));
}

std::string OwnerCommand(std::string_view dir) {
  return "find -H " + ShellPath(dir) + " -mindepth 1 -maxdepth 1 -printf '%p\\0%u\\0' 2>/dev/null";
}

std::map<std::string, std::string> ParseOwners(std::string_view out) {
  std::map<std::string, std::string> owners;
  while (!out.empty()) {
    auto a = out.find('\0');
    if (a == std::string_view::npos) break;
    auto b = out.find('\0', a + 1);
    if (b == std::string_view::npos) break;
    std::string key = PathBase(out.substr(0, a));
    std::string user(out.substr(a + 1, b - a - 1));
    out.remove_prefix(b + 1);
    if (key == "." || key == "/") continue;
    owners[key] = std::move(user);
  }
  return owners;
}

}  // namespace varnok::sftp
