// Shared by the hub's sources; not part of the package's interface.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/sftp/client.h"
#include "internal/sftp/held.h"
#include "internal/sftp/hub.h"
#include "internal/sftp/session.h"

namespace varnok::sftp {

// Holding the folders of one action: walks are short, but a folder on a
// slow network file system may take a while.
inline constexpr auto kHoldTimeout = std::chrono::seconds(30);

// The host's tools could not remove what the proof showed to be the
// console's (the words say why): it is still there, for a later try.
inline const base::Error ErrRemovalFailed = base::Error::Sentinel("删除失败");

// The temporary file a step made and wrote, for the moment when its name is
// used again: the folder may be another user's, who can have moved it away
// and put a link or a file of their own in its place. Ok when the name
// still shows the file written (SameFile); otherwise ErrTempReplaced, and
// nothing is to be done with what is there now.
[[nodiscard]] base::Status StillWritten(const base::Context& ctx, SFTP& sf, const std::string& tempAt,
                                        const FileInfo& written, const std::string& temp);

// After the rename that put the file written in place: the target must show
// it. In a folder that others may write, what was renamed may not have
// been the file written (swapped between the look and the rename): then
// the answer says what stands at the target now, and that the bytes are
// not there.
[[nodiscard]] base::Status Landed(const base::Context& ctx, SFTP& sf, const std::string& targetAt,
                                  const FileInfo& written, const std::string& target);

// What stands at a file's target before a file written is put in its place,
// for what that file gets: the target's permission bits (following a link,
// 0644 where nothing is there), the owner and group of the regular file
// replaced (kept, as the host's own tools keep them when run as root; none
// for a new file or anything else). Looked at by path: for a login that
// runs no shell (where one does, the holder's place looks from inside).
struct Replaced {
  bool exists = false;
  uint32_t mode = 0644;
  std::optional<std::pair<uint32_t, uint32_t>> owner;  // uid, gid
};
[[nodiscard]] base::Result<Replaced> ReplacedTarget(const base::Context& ctx, SFTP& sf, const std::string& target);
// Gives the open file f (whose attributes are now) the owner and group of
// the file it replaces; where the login may not, the group alone, and
// where not even that, it stays the login's, as the host's tools leave it.
[[nodiscard]] base::Status KeepOwner(const base::Context& ctx, RemoteFile& f, const FileInfo& now,
                                     const Replaced& target);
// Removes the temporary file name in folder 0 of held, which the holder
// made with proof, while it shows that proof (removeours); something else
// at the name is left where it is. Fails with ErrRemovalFailed (naming
// temp) where the host's tools could not remove it.
[[nodiscard]] base::Status RemoveMadeTemp(const base::Context& ctx, HeldFolders& held, std::string_view name,
                                          const std::string& proof, const std::string& temp,
                                          base::Clock::duration timeout);
// For a login as root that runs no shell (hub.cpp): who may change a
// folder looked at over SFTP, in the words of a refusal ("" when only root
// may), and the refusal of an action in a folder at that writer may change.
[[nodiscard]] std::string WriterOf(const FileInfo& folder);
[[nodiscard]] base::Error SFTPOnlyRootRefusal(std::string_view at, std::string_view writer);

// The request's deadline passed (not a cancellation).
[[nodiscard]] bool deadlinePassed(const base::Context& ctx);
// The step failed because of the session, not the request: another session
// may succeed where this one could not.
[[nodiscard]] bool sessionFailed(const base::Error& err, const base::Context& ctx);
// The one rule for a temporary file after the last step on it: settled
// (removed, put in place, already gone, never made, or refused for good:
// nothing more to try) unless the step's answer never came, the host
// could not remove it, or the holder had ended so that it was never asked,
// which leaves the file on the host, for a later try.
[[nodiscard]] bool settled(const base::Status& step);

// The retry over the session's holder that every held action goes through
// (the hub's sources share it).
template <typename T, typename Ask>
base::Result<T> Hub::withHolder(const base::Context& ctx, const std::shared_ptr<Entry>& entry,
                                const std::vector<std::string>& folders, Ask ask, bool* repeated) {
  if (repeated) *repeated = false;
  // Twice at most: a holder that ended since the last action (its jobs
  // with it) is started again once.
  for (int attempt = 0;; ++attempt) {
    auto holder = holderOf(ctx, entry);
    if (!holder) return base::Fail(holder.error());
    if (!*holder) {
      if (auto st = checkRootPaths(ctx, entry, folders); !st) return base::Fail(st.error());
      return T();
    }
    auto got = ask(**holder);
    if (got) return T(std::move(*got));
    if (got.error().Is(ErrHolderEnded) && attempt == 0 && !ctx.Done()) {
      if (repeated) *repeated = got.error().Is(ErrHolderEndedUnanswered);
      continue;
    }
    return base::Fail(got.error());
  }
}

}  // namespace varnok::sftp
