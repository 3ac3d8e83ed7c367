// Removing a folder tree: with the host's own rm where a command can run
// (from the folder that holds it, reached as held.h reaches a folder, by
// the session's holder; rm works relative to the folders it holds open and
// so is never led out of the tree), and over SFTP alone for a login on
// which none can.
//
// SFTP reaches everything by path, and another user who may write a folder
// of the tree can put a link in place of a subfolder between any two
// requests. The walk looks at every folder again right before it goes into
// it and once more after reading it, and never goes into anything but a
// real folder; what a swap between such a look and the next request does
// is beyond what SFTP lets a client tell.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/sftp/session.h"
#include "internal/sshx/sshx.h"

namespace varnok::sftp {

// One name in a folder, as a folder read reports it.
struct TreeEntry {
  std::string name;
  bool isDir = false;  // its own type when read: a link to a folder is not one
};

// The remote steps of a removal; their errors are named already.
struct RemoveSteps {
  // The attributes of path itself (not following a link).
  std::function<base::Result<FileInfo>(const base::Context&, std::string_view path)> lstat;
  // The names in a folder, without "." and "..".
  std::function<base::Result<std::vector<TreeEntry>>(const base::Context&, std::string_view dir)> list;
  // Removes a file, a link or an empty folder.
  std::function<base::Status(const base::Context&, std::string_view path)> removeOne;
};

// Removes path: a file or a link itself, a folder with all it holds, depth
// first, links never entered. A subfolder found to be something else when
// looked at again (a link now) goes as that thing: only its name. A folder
// that is not a folder any more once read stops the walk with an error, as
// does the first failure; what was removed until then stays removed.
[[nodiscard]] base::Status RemoveTree(const base::Context& ctx, const RemoveSteps& steps, std::string_view path);

// Runs a shell command on the host as the session's login (through the
// console's command connections for the same credential); empty where
// the console has none.
using HostCommand = std::function<sshx::RunResult(const base::Context& ctx, std::string_view command,
                                                  base::Clock::duration timeout)>;

class Hub;
struct Entry;

// Removes path as the user asked (a file, a link itself, a folder with all
// it holds) on entry's host, within ctx and timeout. Where the login runs
// a shell, in one request of the session's holder (held.h): its folder
// held, the host's rm from there, a folder entered first and emptied from
// inside, then removed by its name only while the name still shows it.
// Nothing a mount shows is emptied: rm stays on the folder's file system,
// and the answer names the mounted folders it left; a folder that is
// itself a mount point, or that holds a mount rm cannot leave (a bind
// mount, one of its own file system, or a host whose rm cannot stay on
// one), is refused whole. Where no shell runs, the walk over SFTP (SFTP::
// Remove); for root only when nobody else may change the folder, any
// folder on the way to it, or any folder of the tree (checked before
// anything is removed), and where no mount is at or below it.
// A "/" at the end of path is dropped first: the item at that name goes,
// never what a link there leads to. The root, "." and ".." are refused; a
// refused walk fails with its refusal (ErrWalkRefused). A removal that was
// stopped is judged by a look at path afterwards: gone counts as removed;
// otherwise "删除未完成（请求已结束|超过时限|超过 600 秒|连接中断）: ..."
// says what may be left, with the cause as its cause (Unanswered).
[[nodiscard]] base::Status RemovePath(const base::Context& ctx, Hub& hub, const std::shared_ptr<Entry>& entry,
                                      std::string_view path, base::Clock::duration timeout);

// The walk over SFTP alone (SFTP::Remove) within timeout, for a login that
// runs no shell. A name below path that went missing on the way stops it,
// but path counts as removed only when a look says so.
[[nodiscard]] base::Status RemoveBySFTP(const base::Context& ctx, SFTP& sf, std::string_view path,
                                        base::Clock::duration timeout);

// What rm's output says, in the user's words: its first refusal as
// "权限不足: /x/f", with how many more it refused ("（另有 2 项无法删除）",
// of total when the host counted more than the output shows), and the
// mounted folders it left; an output of another form as it is. rm ran in
// folder, so a name it gives as "./f" is folder's "f", and "." is folder.
[[nodiscard]] std::string RemoveFailure(std::string_view output, std::string_view folder, size_t total = 0);

}  // namespace varnok::sftp
