// Remote slash paths, and the shell command line that lists the owners of a
// folder's entries (copy and move are transfer.h's).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace varnok::sftp {

// Usable as a remote path: not empty and without a NUL byte.
[[nodiscard]] bool ValidPath(std::string_view p);

// The longest path, and the longest name in one, that hosts take, in bytes
// (Linux's PATH_MAX and NAME_MAX). A longer one can name nothing, and one
// far longer ends the host's SFTP server on the message that carries it.
inline constexpr size_t kMaxPathBytes = 4096;
inline constexpr size_t kMaxNameBytes = 255;
// Why no host takes p, in the user's words: "路径过长（5000 字节，主机最多接受
// 4096 字节）", "路径中的名称过长（300 字节，主机最多接受 255 字节）";
// nullopt when it fits.
[[nodiscard]] std::optional<std::string> OverlongPath(std::string_view p);

// Names and paths whose bytes are not all UTF-8 cannot travel in JSON or be
// shown as they are. Their sendable form writes each byte that is not part of
// a valid UTF-8 sequence as a NUL followed by its two upper-case hex digits
// ("caf\xE9.txt" -> "caf\0E9.txt"). No real path holds a NUL, so the form
// never names another file, and it survives joining with "/".
[[nodiscard]] std::string EscapeName(std::string_view raw);
// The path a browser sent, in plain or sendable form, as the bytes it names;
// nullopt unless the result is usable (ValidPath) and every NUL starts an
// escape of a byte other than 0. "/tmp/caf\0E9" -> "/tmp/caf\xE9".
[[nodiscard]] std::optional<std::string> DecodePath(std::string_view sent);

// p without the slashes at its end, a path of slashes only keeping one:
// "/a/b//" -> "/a/b"; "///" -> "/".
[[nodiscard]] std::string_view TrimTrailingSlashes(std::string_view p);

// The last element: "." for "", trailing slashes ignored, "/" for slashes only.
// "/a/b/" -> "b"; "///" -> "/".
[[nodiscard]] std::string PathBase(std::string_view p);

// Lexical cleaning: repeated slashes collapsed, "." removed, ".." resolved
// against what precedes it, no trailing slash except for "/" itself; "" and
// what cleans away give ".". "/a/b/../c/" -> "/a/c"; "/.." -> "/".
[[nodiscard]] std::string CleanPath(std::string_view p);

// The parent folder, cleaned: the part before the last "/" ("." when there is
// none). "/a/b" -> "/a"; "/a" -> "/"; "a" -> ".".
[[nodiscard]] std::string PathDir(std::string_view p);

// "/" + name for the folder "/" or ""; else the folder without trailing
// slashes, "/" and the name.
[[nodiscard]] std::string JoinPath(std::string_view dir, std::string_view name);

// The file name of a path: its last element, a backslash in it being part
// of the name as on the host; "" for ".", "/" and names holding NUL
// (callers refuse it).
[[nodiscard]] std::string SanitizeFilename(std::string_view p);

// The hidden name beside path of something made for it: "." + its name +
// mark + tag ("/a/b", ".uploading-", "1f" -> "/a/.b.uploading-1f"). Where
// the whole would not fit in a host's 255 bytes, the name is cut short
// between two whole UTF-8 sequences (a byte that is no part of one counts
// alone), so that what is made for an item of a long name can be made.
[[nodiscard]] std::string HiddenSibling(std::string_view path, std::string_view mark, std::string_view tag);

// Where an item that is being replaced waits until the new one is in:
// beside it, "." + its name + ".old-" + tag (HiddenSibling). "/a/b" with
// tag "1f" -> "/a/.b.old-1f".
[[nodiscard]] std::string AsidePath(std::string_view path, std::string_view tag);
// Where a new item is made before it takes the place of path:
// "." + its name + ".tmp-" + tag, beside it (HiddenSibling).
[[nodiscard]] std::string StagedPath(std::string_view path, std::string_view tag);
// The console's own folder beside path where a copy or a move is put
// together before it takes path's place: "." + its name + ".part-" + tag
// (HiddenSibling). It is made with mode 0700, so that (where the file
// system keeps modes) nobody else can change what is made inside it.
// "/a/b" with tag "1f" -> "/a/.b.part-1f".
[[nodiscard]] std::string WorkPath(std::string_view path, std::string_view tag);
// True when path's last element is one that AsidePath (IsAside) or
// WorkPath (IsWorkPath) makes with a tag of 16 lower-case hex characters.
[[nodiscard]] bool IsAside(std::string_view path);
[[nodiscard]] bool IsWorkPath(std::string_view path);

// A path as one word of a shell command line: single-quoted, and a relative
// path gets "./" in front so that a name such as "-rf" is never an option.
[[nodiscard]] std::string ShellPath(std::string_view p);

// The command that prints, for every entry of dir, its path, NUL, its owner's
// name (or uid) and NUL.
[[nodiscard]] std::string OwnerCommand(std::string_view dir);

// The owners in that output by entry name; parsing stops at the first pair
// that lacks a NUL, and "." or "/" keys are skipped.
[[nodiscard]] std::map<std::string, std::string> ParseOwners(std::string_view out);

// The owner's name in the long name an SFTP server gives an entry of a
// directory read ("-rw-r--r--  1 alice staff  5 Jan  2 03:04 name", as
// OpenSSH's server writes it with the names of its users), so that a
// listing needs no command for its owners. Empty when the long name is not
// of that form or does not end in the entry's name, and when it shows the
// owner as a number: a server may show numbers only, and the owner command
// then still finds the name.
[[nodiscard]] std::string OwnerOfLongName(std::string_view longName, std::string_view name);

}  // namespace varnok::sftp
