/*
 * Splits, cleans, joins and escapes slash-separated remote paths as plain bytes, without touching
 * a file system. Names go out through EscapeName and come back through DecodePath, which undoes
 * the escapes. The hidden names made beside an item all come from HiddenSibling, built on
 * PathBase, PathDir and JoinPath, and tagged later recognises two of the marks. Owners are read
 * either from a server's long name or from the output of OwnerCommand, which ParseOwners takes
 * apart. The functions share no state.
 */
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
  // Checked before the names, so a path of many megabytes is refused without being scanned.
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
    // 0 means that no valid sequence starts here. One byte is then escaped, so each pass consumes
    // something and the loop ends.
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
    // i + 2 is the second digit's index: in "/a\0F" the NUL is at 2 and the size is 4, so the
    // escape is cut off.
    if (i + 2 >= sent.size()) return std::nullopt;
    int hi = hex(sent[i + 1]), lo = hex(sent[i + 2]);
    // An escaped 00 would put a NUL into the result, so it is refused like a character that is no
    // digit.
    if (hi < 0 || lo < 0 || (hi | lo) == 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  // No NUL can get this far, so what this refuses is an empty path.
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
  // Without this the search below would find the lone slash and return an empty name.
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
      // A ".." cancels the name before it but not another "..", so "../../x" stays whole. With
      // nothing to cancel it is kept in a relative path and dropped at the root.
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
  // The slash stays in the part handed on: for "/a" that is "/", where an empty string would clean
  // to ".".
  return CleanPath(p.substr(0, i + 1));
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty() || dir == "/") return "/" + std::string(name);
  dir = TrimTrailingSlashes(dir);
  // Slashes only, as in "///", are down to "/" by now; adding another would give "//name".
  if (dir == "/") return "/" + std::string(name);
  return std::string(dir) + "/" + std::string(name);
}

std::string SanitizeFilename(std::string_view p) {
  std::string name = PathBase(p);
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
  // With its slash left on, "/a/b/" would have "/a/b" as its folder, and the result would land
  // inside the item instead of beside it.
  path = TrimTrailingSlashes(path);
  const std::string name = PathBase(path);
  const size_t fixed = 1 + mark.size() + tag.size();
  // The sizes are unsigned, so the subtraction must not go below zero. With mark ".part-" and a
  // tag of 16, fixed is 23 and 232 bytes are left for the name.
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
  // At least one byte of name is required between the dot and the mark. The check also keeps the
  // subtraction below from wrapping.
  if (name.size() < 1 + 1 + mark.size() + kTag || name[0] != '.') return false;
  // Found by counting back from the end, so a name that itself contains the mark does no harm.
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

std::string OwnerCommand(std::string_view dir) {
  // -H follows dir when it is a symbolic link, and -mindepth 1 leaves dir itself out. The doubled
  // backslash hands \0 to find, which writes the NUL.
  return "find -H " + ShellPath(dir) + " -mindepth 1 -maxdepth 1 -printf '%p\\0%u\\0' 2>/dev/null";
}

namespace {

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A mode as "ls -l" shows it: the type, nine permission letters, and
// perhaps a mark for extended attributes or access lists.
bool lsMode(std::string_view s) {
  if (s.size() != 10 && s.size() != 11) return false;
  if (std::string_view("-dlbcps").find(s[0]) == std::string_view::npos) return false;
  return s.substr(1).find_first_not_of("rwxsStTl-+@.") == std::string_view::npos;
}

}  // namespace

std::string OwnerOfLongName(std::string_view longName, std::string_view name) {
  // The name is cut off by its length, not found by splitting, because it may contain spaces.
  if (name.empty() || longName.size() <= name.size() || !longName.ends_with(name)) return "";
  std::string_view head = longName.substr(0, longName.size() - name.size());
  // The space shows that the whole name was matched: a line ending in "xa" is not the line of "a".
  if (!head.ends_with(' ')) return "";
  // Mode, links, owner, group and size lead; the time follows in a form
  // servers differ in.
  std::vector<std::string_view> fields;
  while (fields.size() < 5) {
    auto start = head.find_first_not_of(' ');
    if (start == std::string_view::npos) return "";
    head.remove_prefix(start);
    auto end = head.find(' ');
    if (end == std::string_view::npos) return "";
    fields.push_back(head.substr(0, end));
    head.remove_prefix(end);
  }
  // Fields 1 and 4 are links and size. Checking them along with the mode keeps a line of another
  // layout from passing off some other column as the owner.
  if (!lsMode(fields[0]) || !allDigits(fields[1]) || !allDigits(fields[4]) || allDigits(fields[2])) return "";
  return std::string(fields[2]);
}

std::map<std::string, std::string> ParseOwners(std::string_view out) {
  std::map<std::string, std::string> owners;
  while (!out.empty()) {
    auto a = out.find('\0');
    if (a == std::string_view::npos) break;
    auto b = out.find('\0', a + 1);
    if (b == std::string_view::npos) break;
    // Keyed by the last element alone, so output for "/d/a" is looked up as "a"; a repeated name
    // keeps its last owner.
    std::string key = PathBase(out.substr(0, a));
    std::string user(out.substr(a + 1, b - a - 1));
    out.remove_prefix(b + 1);
    if (key == "." || key == "/") continue;
    owners[key] = std::move(user);
  }
  return owners;
}

}  // namespace varnok::sftp
