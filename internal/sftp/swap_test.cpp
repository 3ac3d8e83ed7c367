#include "internal/sftp/swap.h"

#include <map>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "internal/sftp/client.h"

namespace varnok::sftp {
namespace {

using namespace std::chrono_literals;

const base::Context bg = base::Context::Background();

// A host of named items, each with its content. Renames and removals go
// through a script of what the host does with the n-th call: succeed, fail
// before doing it, or do it and lose the answer.
class fakeHost {
 public:
  enum class Then { kDo, kRefuse, kBreak, kDoButNoAnswer };

  std::map<std::string, std::string, std::less<>> items;
  std::vector<Then> renames;  // by call; past the end: kDo
  Then removal = Then::kDo;
  // Paths whose look gets no answer (the session broke meanwhile).
  std::set<std::string, std::less<>> unanswered;
  // Called after each rename the host did: what the browser does meanwhile.
  std::function<void(int call)> afterRename;
  int renameCalls = 0;

  SwapSteps steps() {
    return SwapSteps{
        .rename = [this](const base::Context& ctx, std::string_view from, std::string_view to) -> base::Status {
          int call = renameCalls++;
          Then then = call < static_cast<int>(renames.size()) ? renames[call] : Then::kDo;
          if (auto err = ctx.Err()) return base::Fail(*err);  // a request that never left
          if (then == Then::kBreak) return base::Fail(ErrClosed);
          if (then == Then::kRefuse) return base::Fail(StatusError(4, "Failure"));
          auto it = items.find(from);
          if (it == items.end()) return base::Fail(StatusError(2, "No such file"));
          if (items.contains(to)) return base::Fail(StatusError(4, "Failure"));  // a plain rename
          items[std::string(to)] = it->second;
          items.erase(it);
          if (afterRename) afterRename(call);
          if (then == Then::kDoButNoAnswer) return base::Fail(base::ErrCanceled);
          return base::Ok();
        },
        .lstat = [this](const base::Context& ctx, std::string_view path) -> base::Result<FileInfo> {
          if (auto err = ctx.Err()) return base::Fail(*err);
          if (unanswered.contains(path)) return base::Fail(ErrClosed);
          if (!items.contains(path)) return base::Fail(StatusError(2, "No such file"));
          return FileInfo{};
        },
        .remove = [this](const base::Context& ctx, std::string_view path) -> base::Status {
          if (auto err = ctx.Err()) return base::Fail(*err);
          if (removal == Then::kRefuse) return base::Fail(Named(StatusError(3, ""), path));
          if (removal == Then::kBreak) return base::Fail(ErrClosed);
          items.erase(std::string(path));
          return base::Ok();
        },
    };
  }
};

using Then = fakeHost::Then;
const std::string kFrom = "/d/.f.uploading-1", kTo = "/d/f", kAside = "/d/.f.old-1";

// Whatever happens to the request, the old item is never left hidden: it is
// put back, or the answer says where it is; a swap whose answers got lost is
// taken for what the host did.
TEST(SwapIn, TheOldItemIsNeverLeftHidden) {
  struct Case {
    std::string name;
    std::vector<Then> renames;
    bool cancelAfterFirst;  // the browser goes away once the old item is aside
    Then removal;
    std::set<std::string, std::less<>> unanswered;
    bool ok;
    std::map<std::string, std::string, std::less<>> after;
    std::string leftover;
    std::string error;  // a part of the error's text
  };
  const Case cases[] = {
      {"swapped", {}, false, Then::kDo, {}, true, {{kTo, "new"}}, "", ""},
      {"the request ends between the renames: put back on a context of its own",
       {},
       true,
       Then::kDo,
       {},
       false,
       {{kFrom, "new"}, {kTo, "old"}},
       "",
       "context canceled"},
      {"the move in is refused: put back",
       {Then::kDo, Then::kRefuse},
       false,
       Then::kDo,
       {},
       false,
       {{kFrom, "new"}, {kTo, "old"}},
       "",
       "主机未能完成操作: " + kFrom + " → " + kTo},
      {"the put-back fails too: the answer says where the old item is",
       {Then::kDo, Then::kRefuse, Then::kBreak},
       false,
       Then::kDo,
       {},
       false,
       {{kFrom, "new"}, {kAside, "old"}},
       "",
       "（原有的 " + kTo + " 现在位于 " + kAside + "，未能移回: sftp: session closed）"},
      {"the move in was done, its answer lost: done",
       {Then::kDo, Then::kDoButNoAnswer},
       false,
       Then::kDo,
       {},
       true,
       {{kTo, "new"}},
       "",
       ""},
      {"the move aside was done, its answer lost, and the look at the aside got none: the answer says where the "
       "old item may be",
       {Then::kDoButNoAnswer},
       false,
       Then::kDo,
       {kAside},
       false,
       {{kFrom, "new"}, {kAside, "old"}},
       "",
       "（原有的 " + kTo + " 可能已移到 " + kAside + "）"},
      {"the move aside was done, its answer lost: put back",
       {Then::kDoButNoAnswer},
       false,
       Then::kDo,
       {},
       false,
       {{kFrom, "new"}, {kTo, "old"}},
       "",
       "context canceled"},
      {"the aside's removal is cut short: left for later",
       {},
       false,
       Then::kBreak,
       {},
       true,
       {{kTo, "new"}, {kAside, "old"}},
       kAside,
       ""},
      {"the aside's removal is refused: left for later",
       {},
       false,
       Then::kRefuse,
       {},
       true,
       {{kTo, "new"}, {kAside, "old"}},
       kAside,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeHost host;
    host.items = {{kFrom, "new"}, {kTo, "old"}};
    host.renames = c.renames;
    host.removal = c.removal;
    host.unanswered = c.unanswered;
    auto [ctx, cancel] = bg.WithCancel();
    if (c.cancelAfterFirst) {
      host.afterRename = [&, cancel = cancel](int call) {
        if (call == 0) cancel();
      };
    }
    auto r = SwapIn(ctx, host.steps(), kFrom, kTo, kAside);
    cancel();
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().Message());
    EXPECT_EQ(host.items, c.after);
    if (r) {
      EXPECT_EQ(r->leftover, c.leftover);
    } else {
      EXPECT_NE(r.error().Message().find(c.error), std::string::npos) << r.error().Message();
    }
  }
}

}  // namespace
}  // namespace varnok::sftp
