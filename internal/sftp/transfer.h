// What a copy or a move on the host (TransferCommand, paths.h) left, and
// what its answer says.
//
// The script marks each step it passes on its output; the console reads
// the marks, and when the run did not end cleanly (it failed, the request
// ended and the host's processes were signalled, the connection broke) it
// also looks at the names the run used. From both it tells what happened:
// whether the new item is in place, where the old one and the source are,
// and which of the console's own folders are removed later and which are
// kept because they hold the only copy of something.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "internal/sftp/paths.h"

namespace varnok::sftp {

// The paths of one copy or move with its tag.
struct TransferNames {
  std::string src, dst;  // cleaned
  // WorkPath(dst): the copy is made in its "item", an item replaced waits in
  // its "old".
  std::string work;
  // AsidePath(src): a moved source waits in its "item" for its removal once
  // its copy is in place (a move across mounts).
  std::string aside;
};
[[nodiscard]] TransferNames TransferNamesOf(std::string_view src, std::string_view dst, std::string_view tag);

// The run's output read: the marks in it, and the rest, the tools' own
// words, trimmed, with the names the script used for what it opened (its
// folders, the work folder) written as the paths the user knows.
struct TransferReport {
  std::set<std::string, std::less<>> marks;
  std::string words;
  [[nodiscard]] bool Has(std::string_view mark) const { return marks.contains(mark); }
};
[[nodiscard]] TransferReport ReadTransferOutput(std::string_view output, std::string_view tag,
                                                const TransferNames& names);

// What a look (not following links) found at each name after the run:
// true or false, nullopt when the look got no answer.
struct TransferFound {
  std::optional<bool> dst, src, work, workItem, workOld, aside;
};

// The request as it ran.
struct TransferRun {
  Transfer kind = Transfer::kCopy;
  bool existedBefore = false;  // something was at dst when the request began
  bool ok = false;             // the run ended with status 0
  std::string runError;        // the run's error when it failed
  // Why the run was stopped when the console stopped it ("请求已结束",
  // "超过 600 秒"); nullopt when it was not.
  std::optional<std::string> stopped;
};

// What becomes of one of the console's folders (work, aside).
enum class Leftover {
  kGone,         // not there: it leaves the journal
  kRemoveLater,  // there, holding nothing anyone needs: removed later
  kKeep,         // holds what may be the only copy of an item: never removed, it leaves the journal
};

struct TransferOutcome {
  bool ok = false;
  std::string message;  // why not, and where each item is
  Leftover work = Leftover::kGone, aside = Leftover::kGone;
};

// True when the run ended cleanly (status 0, every step and the removal of
// what it made done): nothing need be looked at.
[[nodiscard]] bool TransferClean(const TransferRun& run, const TransferReport& report);

// The outcome of a run that did not end cleanly, from its marks and what
// was found. The new item counts as in place when the marks say so, or when
// what was found shows it (the old item in the work folder and something at
// dst, something at dst that was not there before, or a moved source gone
// from its name); a copy whose marks were lost before they said may be
// answered as not known, and then nothing of the work folder is removed.
[[nodiscard]] TransferOutcome SettleTransfer(const TransferRun& run, const TransferReport& report,
                                             const TransferFound& found, const TransferNames& names);

}  // namespace varnok::sftp
