// Reaching a folder on a host without being led elsewhere, and removing
// only what the console can show it made.
//
// The console often works as root in folders that other users own. Such a
// user may rename anything in them and put a link in its place between any
// two of the console's steps, so a path is never used again once its
// folders have been looked at: a shell on the host walks the path one
// folder at a time (HeldFunctions' hold), holding each folder as its
// working folder, so that the kernel resolves the next name from the folder
// held, never from the path. Each step is checked from inside: the folder
// entered has as its ".." the folder held before. A link is followed only
// where nobody but root and the login could have put it (a folder that
// only they may write); a link in a folder that another user, a group or
// everyone may write refuses the walk, naming the link and who can change
// it. The command then acts relative to the folder held.
//
// SFTP requests reach a held folder through the holder, a shell that holds
// the folders open (HeldFolders) while the requests name them as
// "/proc/PID/fd/N/name": the kernel takes such a path to the folder that
// the descriptor holds, whatever has become of its name.
//
// What the console leaves on a host for a later removal (a temporary file,
// an item set aside, a copy's work folder) carries a proof recorded when it
// was made: its identity (device and inode) and, for a work folder, a mark
// of the console's own inside it. The removal walks to its folder, checks
// the proof from inside, and removes relative to the folder held; what
// fails the proof is left where it is.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace varnok::sshx {
class Channel;
}

namespace varnok::sftp {

class SFTP;

// The shell functions every command that changes something on a host is
// built on, for a script that sets tag (16 lower-case hex characters) and
// then includes them. They define:
//   say WORDS            prints the mark "<varnok-TAG WORDS>" on a line of
//                        its own (through fd 5, the output, also from
//                        within $(...));
//   hold DIR             makes DIR (an absolute path; a relative one is
//                        taken from $HOME) the working folder, one name at a
//                        time as above; on a refusal it prints the mark
//                        "<varnok-TAG refused KIND>" followed by the path
//                        walked so far and who may change it, each ended by
//                        a NUL (FindWalkRefusal), and fails;
//   removeours NAME PROOF removes NAME in the working folder when PROOF
//                        (ProofOf...) shows it is what the console made,
//                        from inside it for a folder; it says "removed",
//                        "gone" (nothing there), "notours" (something else
//                        there: left alone), "busy" (a work folder whose
//                        script still runs: left alone), "holds" (a work
//                        folder holding an old item that its run set
//                        aside and did not replace, "old" without
//                        "replaced": its only copy, left alone) or
//                        "failed" (the tool's words before the mark).
[[nodiscard]] std::string_view HeldFunctions();

// A walk's refusal, from the output of a command that used hold.
struct WalkRefusal {
  // "link" (a link in a folder others may write), "swapped" (the folder
  // entered is not the one looked at), "missing", "notdir", "denied",
  // "loop" (too many links).
  std::string kind;
  std::string path;  // as walked, links resolved
  // Who may change the link (kind "link"): "u:NAME" a user, "g:NAME" a
  // group's members, "o:" everyone.
  std::string who;
};
[[nodiscard]] std::optional<WalkRefusal> FindWalkRefusal(std::string_view output, std::string_view tag);
// The refusal in the user's words: "不跟随符号链接 /home/u/m：它所在的文件夹
// 可由用户 u 修改，可能已被换成指向别处的链接", "不存在: /a/b", ...
[[nodiscard]] std::string WalkRefusalText(const WalkRefusal& r);
// A refusal of the walk: its text is WalkRefusalText's, and it Is()
// ErrWalkRefused.
inline const base::Error ErrWalkRefused = base::Error::Sentinel("无法安全地进入文件夹");

// The proofs that removeours checks.
//   ProofOfItem: the item with this identity ("DEV:INO", as stat -c %d:%i
//   prints it), a file or a folder with all it holds (a temporary file, an
//   item set aside).
//   ProofOfWork: a folder of the console's own that holds a file "mark"
//   with the text mark, that belongs to the login and that nobody else may
//   write (a copy's work folder).
[[nodiscard]] std::string ProofOfItem(std::string_view identity);
[[nodiscard]] std::string ProofOfWork(std::string_view mark);
// The mark file's name in a work folder.
inline constexpr std::string_view kWorkMarkName = "mark";

// What removeours said.
enum class Removal { kRemoved, kGone, kNotOurs, kBusy, kHolds, kFailed };
struct RemovalAnswer {
  Removal what = Removal::kFailed;
  std::string words;  // the tools' words, for kFailed
};
// The answer in the output of a command that ran removeours once; nullopt
// when it holds none (the command did not run, or was stopped).
[[nodiscard]] std::optional<RemovalAnswer> FindRemoval(std::string_view output, std::string_view tag);

// The command that removes path (absolute) on a host when proof shows it
// is what the console made: hold of its folder, then removeours. An empty
// proof shows nothing (the item is kept). Its output is read with
// FindWalkRefusal and FindRemoval.
[[nodiscard]] std::string RemoveOursCommand(std::string_view tag, std::string_view path, std::string_view proof);

// The command that removes path (absolute) and all it holds, as the user
// asked: hold of its folder, then the host's rm -rf on its name, which
// removes a link itself and works inside the tree relative to the folders
// it holds open. It prints "<varnok-TAG held>" once the folder is held.
[[nodiscard]] std::string RemovePathCommand(std::string_view tag, std::string_view path);

// The identity of something looked at by the holder: its type (as find's
// %y: "f", "d", "l", "p", "s", "c", "b") and "DEV:INO"; none when nothing
// is there.
struct Identity {
  char type = 0;  // 0: nothing there
  std::string id;
  uint32_t uid = 0;
  [[nodiscard]] bool Exists() const { return type != 0; }
};

// A shell on the host that holds folders open for SFTP requests, on the
// SFTP session's own connection. It lives until Close (or its destructor):
// the shell then reads the end of its input and ends.
//
// Threads: Path and Speak from any thread; the requests (Look, RemoveOurs,
// ChmodFolder) one at a time (they share the shell's input and output).
class HeldFolders {
 public:
  ~HeldFolders();
  HeldFolders(const HeldFolders&) = delete;
  HeldFolders& operator=(const HeldFolders&) = delete;

  // Walks to each of folders (absolute paths) on sf's host and holds them,
  // within ctx and timeout. Fails with ErrNoShell when the login runs no
  // shell (a login for SFTP only, or a session that cannot run commands),
  // with a refusal that Is() ErrWalkRefused when a walk was refused, or with
  // the error of the connection.
  [[nodiscard]] static base::Result<std::unique_ptr<HeldFolders>> Open(const base::Context& ctx, SFTP& sf,
                                                                      std::vector<std::string> folders,
                                                                      base::Clock::duration timeout);

  // The path by which SFTP reaches name in folder i: "/proc/PID/fd/N/name"
  // ("" for name: the folder itself).
  [[nodiscard]] std::string Path(size_t i, std::string_view name) const;
  // The folder's path as the user gave it.
  [[nodiscard]] const std::string& Folder(size_t i) const { return folders.at(i); }
  // err with the held paths in its text written as the user's (the
  // folder's path and the name); it still Is() what err is.
  [[nodiscard]] base::Error Speak(const base::Error& err) const;

  // What is at name in folder i (not following a link).
  [[nodiscard]] base::Result<Identity> Look(const base::Context& ctx, size_t i, std::string_view name);
  // The proof of what is at name in folder i now (ProofOfItem), for its
  // removal later; "" when nothing is there or the look failed.
  [[nodiscard]] std::string ProofOf(const base::Context& ctx, size_t i, std::string_view name);
  // removeours of name in folder i with proof (an empty one shows nothing).
  [[nodiscard]] base::Result<RemovalAnswer> RemoveOurs(const base::Context& ctx, size_t i, std::string_view name,
                                                       std::string_view proof);
  // Sets the mode (low twelve bits) of the folder name in folder i from
  // inside it, once entered as hold enters a folder: never through a link.
  [[nodiscard]] base::Status ChmodFolder(const base::Context& ctx, size_t i, std::string_view name, uint32_t mode);

  // Ends the shell. Harmless twice.
  void Close();

 private:
  struct Shell;
  HeldFolders(std::unique_ptr<Shell> shell, std::vector<std::string> folders);
  // Sends one request and answers the output up to its closing mark.
  [[nodiscard]] base::Result<std::string> ask(const base::Context& ctx, std::string_view request);
  std::unique_ptr<Shell> shell;
  std::vector<std::string> folders;
};

// The login runs no shell: nothing can be held, and the caller acts by path.
inline const base::Error ErrNoShell = base::Error::Sentinel("主机不运行命令（仅 SFTP 登录）");

// The holder's command line: the functions, hold of each of folders onto
// fds 3, 4, ..., the mark "<varnok-TAG held PID>", then one answer for each
// line of its input until it ends:
//   look FD NAME          "<varnok-TAG look MODE DEV:INO UID>" (stat's %f %d:%i %u),
//                         or "<varnok-TAG look none>";
//   remove FD NAME PROOF  removeours' answer;
//   chmod FD NAME MODE    "chmodded", "swapped" or "failed" after the tool's words,
//                         NAME entered as hold enters a folder;
// FD the folder's descriptor, NAME escaped (EscapeForPrintf). Its first
// line of input is not read as a request.
[[nodiscard]] std::string HolderCommand(std::string_view tag, const std::vector<std::string>& folders);

// The tag of a command that HolderCommand, RemoveOursCommand or
// RemovePathCommand built ("sh -c SCRIPT sh TAG ..."), for whoever answers
// in the host's place (a test); "" for any other command.
[[nodiscard]] std::string CommandTag(std::string_view command);

// name as one argument of a holder request: every byte as a "\0ooo" escape
// that printf %b turns back into it.
[[nodiscard]] std::string EscapeForPrintf(std::string_view name);

}  // namespace varnok::sftp
