#include "internal/sftp/swap.h"

#include <string>

#include "internal/sftp/client.h"

namespace varnok::sftp {

namespace {

bool missing(const base::Result<FileInfo>& r) { return !r && r.error().Is(ErrNoSuchFile); }

// The move in failed and the old item could not be put back: the error says
// where it is, so that nobody takes it for lost.
base::Error notPutBack(const base::Error& failed, std::string_view to, std::string_view aside,
                       const base::Error& back) {
  return base::Error(fmt::format("{}（原有的 {} 现在位于 {}，未能移回: {}）", failed.Message(), to, aside,
                                 Named(back, fmt::format("{} → {}", aside, to)).Message()),
                     failed);
}

}  // namespace

base::Result<Placed> SwapIn(const base::Context& ctx, const SwapSteps& steps, std::string_view from,
                            std::string_view to, std::string_view aside, SwapOptions options) {
  auto undoContext = [&] { return base::Context::Background().WithTimeout(options.undoTimeout); };
  if (auto st = steps.rename(ctx, to, aside); !st) {
    base::Error failed = Named(st.error(), to);
    if (!Unanswered(st.error())) return base::Fail(failed);
    // It may have been done without its answer: then the old item is at
    // aside and nothing at to.
    auto [undo, cancel] = undoContext();
    auto atTo = steps.lstat(undo, to);
    base::Status back = base::Ok();
    // Whether the old item may be at aside with nobody knowing: the look at
    // to, or (to being empty) the one at aside, got no answer either.
    bool perhapsAside = !atTo && !missing(atTo);
    if (missing(atTo)) {
      auto atAside = steps.lstat(undo, aside);
      if (atAside) {
        back = steps.rename(undo, aside, to);
      } else {
        perhapsAside = !missing(atAside);
      }
    }
    cancel();
    if (!back) return base::Fail(notPutBack(failed, to, aside, back.error()));
    if (perhapsAside) {
      return base::Fail(base::Error(fmt::format("{}（原有的 {} 可能已移到 {}）", failed.Message(), to, aside), failed));
    }
    return base::Fail(failed);
  }
  if (auto st = steps.rename(ctx, from, to); !st) {
    base::Error failed = Named(st.error(), fmt::format("{} → {}", from, to));
    auto [undo, cancel] = undoContext();
    // The answer may be all that failed: from gone and something at to
    // means that it was moved in.
    bool movedIn = Unanswered(st.error()) && missing(steps.lstat(undo, from)) && steps.lstat(undo, to).has_value();
    base::Status back = movedIn ? base::Ok() : steps.rename(undo, aside, to);
    cancel();
    if (!back) return base::Fail(notPutBack(failed, to, aside, back.error()));
    if (!movedIn) return base::Fail(failed);
  }
  auto [removal, cancel] = base::Context::Background().WithTimeout(options.removeTimeout);
  auto removed = steps.remove(removal, aside);
  cancel();
  if (!removed && !removed.error().Is(ErrNoSuchFile)) return Placed{.leftover = std::string(aside)};
  return Placed{};
}

}  // namespace varnok::sftp
