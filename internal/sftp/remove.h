// Removing a folder tree: with the host's own rm where a command can run
// (from the folder that holds it, reached as held.h reaches a folder; rm
// works relative to the folders it holds open and so is never led out of
// the tree), and over SFTP alone for a login on which none can.
//
// SFTP reaches everything by path, and another user who may write a folder
// of the tree can put a link in place of a subfolder between any two
// requests. The walk looks at every folder again right before it goes into
// it and once more after reading it, and never goes into anything but a
// real folder; what a swap between such a look and the next request does
// is beyond what SFTP lets a client tell.
#pragma once

#include <functional>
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

// Removes path (a file, a link itself, a folder with all it holds) with the
// host's rm through run, from path's folder held (RemovePathCommand,
// held.h), and through the walk over sf (SFTP::Remove) only where no
// command can run: run is empty, or no shell ran it (a login for SFTP
// only). ctx and timeout bound it. A refused walk fails with its refusal
// (ErrWalkRefused) and removes nothing. A run that failed or was stopped
// is judged by a look at path afterwards: gone counts as removed; still
// there gives rm's first refusal (RemoveFailure), or, when stopped,
// "删除未完成（请求已结束|超过时限|超过 600 秒）: ..." saying what may be
// left, with the context's error as its cause (Unanswered: a removal to be
// tried again). What is mounted inside is never emptied: rm stays on the
// folder's file system and the answer names the mounted folders it left;
// a folder that is itself a mount point, or that holds a mount rm cannot
// leave (one of its own file system, or a host whose rm cannot stay on
// one), is refused whole. A "/" at the end of path is dropped first: the
// item at that name goes, never what a link there leads to. The root, "."
// and ".." are refused.
[[nodiscard]] base::Status RemoveOnHost(const base::Context& ctx, SFTP& sf, const HostCommand& run,
                                        std::string_view path, base::Clock::duration timeout);

// What rm's output says, in the user's words: its first refusal as
// "权限不足: /x/f", with how many more it refused ("（另有 2 项无法删除）",
// of total when the host counted more than the output shows), and the
// mounted folders it left; an output of another form as it is. rm ran in
// folder, so a name it gives as "./f" is folder's "f".
[[nodiscard]] std::string RemoveFailure(std::string_view output, std::string_view folder, size_t total = 0);

}  // namespace varnok::sftp
