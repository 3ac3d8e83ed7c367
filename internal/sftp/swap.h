// Putting one item in place of another that is in the way, when the server
// cannot do it in one step: the old item is moved aside, the new one moved
// in, and the old one removed.
//
// The undoing and the removal never hang on the request that asked for the
// swap: a browser that went away, or a deadline that passed, between the two
// renames would otherwise leave the old item hidden at its aside name with
// nothing at its own. They run within contexts of their own.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/sftp/session.h"

namespace varnok::sftp {

// The remote steps of a swap; their errors need not be named.
struct SwapSteps {
  // A plain rename, which never replaces what is at to.
  std::function<base::Status(const base::Context&, std::string_view from, std::string_view to)> rename;
  // The attributes of path itself (not following a link).
  std::function<base::Result<FileInfo>(const base::Context&, std::string_view path)> lstat;
  // Removes path with all it holds.
  std::function<base::Status(const base::Context&, std::string_view path)> remove;
};

struct SwapOptions {
  // Putting the old item back after a failure, and looking first whether
  // a rename whose answer never came was done.
  base::Clock::duration undoTimeout = std::chrono::seconds(15);
  // Removing the old item once the new one is in (a folder may hold much).
  base::Clock::duration removeTimeout = std::chrono::seconds(60);
};

// Puts from in place of to, which exists, through aside (AsidePath, paths.h):
// to is renamed to aside, from to to, and aside is removed. A failure to move
// from in puts the old item back at to; when that fails too, the error says
// where the old item is, which stays there. A rename that failed without an
// answer is looked at first: one that was done counts as done, and when the
// look gets no answer either, the error says that the old item may be at
// aside. An aside whose removal did not finish is the answer's leftover.
// Errors are named (Named).
[[nodiscard]] base::Result<Placed> SwapIn(const base::Context& ctx, const SwapSteps& steps, std::string_view from,
                                          std::string_view to, std::string_view aside, SwapOptions options = {});

}  // namespace varnok::sftp
