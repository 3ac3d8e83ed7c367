// Copy and move on the host: the checks before anything runs, the script
// that does the work with the host's own tools (transfer_script.cpp, with
// its reader), and what a run that did not end cleanly left and what its
// answer says (transfer.cpp).
//
// The script marks each step it passes on its output; the console reads
// the marks, and when the run did not end cleanly (it failed, the request
// ended and the host's processes were signalled, the connection broke) it
// also looks at the names the run used. From both it tells what happened:
// whether the new item is in place, where the old one and the source are,
// and which of the console's own folders are removed later and which are
// kept because they hold the only copy of something or are not the
// console's.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/sftp/held.h"
#include "internal/sftp/paths.h"

namespace varnok::sftp {

// Checks a copy or move before anything is run and answers the cleaned
// source and target, or the refusal's text ("src/dst are required",
// "不能复制/移动根目录", "源与目标相同", "目标不能位于源目录内部",
// "源不能位于目标目录内部"). A relative path is taken from home (the
// login's folder) when it is given, and then checked as the whole path it
// makes: ".." from "/root" is the root, refused as such. Without home a
// relative path is checked as it stands (the caller checks again once it
// knows the home).
struct CopyMovePaths {
  std::string src, dst;
};
[[nodiscard]] base::Result<CopyMovePaths> ValidateCopyMove(std::string_view src, std::string_view dst,
                                                           std::string_view home = "");

enum class Transfer { kCopy, kMove };

// The command that copies or moves src to dst (absolute, cleaned) with the
// host's GNU tar, mv and rm. tag (16 lower-case hex characters) marks its
// output and names its folders; mark is the value the console chose for
// this run, which the script writes into each folder of its own (the proof
// ProofOfWork(mark), recorded before the run, held.h).
//
// It reaches the folders of src and dst with hold (held.h), one folder at a
// time, and from then on names everything through the folders it holds,
// never by the paths again. Before anything is made it refuses a source
// that is missing, a target folder that is the source or lies in it, a
// source folder that lies in the target, and a source that is the target,
// each by what the folders are on the host (their identities), whatever
// links or mounts led there. Within one mount (and not on an overlay or
// FUSE file system, where a rename can turn into a copy) a move is a
// rename; otherwise the copy is made in the work folder
// WorkPath(dst, tag) first, and dst is touched only once it is complete,
// and then by renames: the old item (with overwrite, and only while it is
// the item that was at dst when the run began) into the work folder's
// "old", the new one in, or the old one back. A rename counts as done by
// what dst's name shows afterwards (its identity), not by the name it
// came from. Once the new one is in, the file "replaced" beside "old"
// tells a later clean-up that "old" may go; without it, "old" may be the
// only copy of the target's item and the clean-up leaves the work folder
// (held.h: removeours, "holds"). A moved source is removed only once its
// copy is in place: renamed into the aside folder AsidePath(src, tag) and
// removed there.
//
// On an overlay or FUSE file system, where renaming a folder may move
// what it holds one entry at a time, no folder of the user's is renamed:
// the old folder is removed where it is once the copy is whole, and so is a
// moved source folder once its copy is in place, each entered and shown
// from inside to be the item looked at when the run began. Stopped during
// such a removal, the old item is partly gone but the new one is whole
// (at src, and in the work folder), and the marks say so.
//
// A folder of its own is the script's only once it shows, from inside,
// that it is the one its mkdir just made: its ".." is the folder it was
// made in, it is the login's, at mode 700 (2700 where that folder passes
// on its set-group-ID bit: nobody else may write it either way) and
// empty, and, where the file system tells when a folder was born, not
// changed since (the mark "foreign" below): a folder moved to its name is
// neither used, changed nor removed.
// Besides the mark it holds the file "pid", the script's process number
// and start time ("PID START\n", START the 22nd field of /proc/PID/stat);
// the script leads its process group. Stopped (TERM, HUP, INT: the
// console's stop, or its own watcher's once the connection is gone)
// before dst is touched, it ends what runs and removes what it made; from
// then on it ignores them and finishes. Killed at any moment, it leaves a
// whole copy of each item at its own name or in one of its folders, but
// for an old folder being removed where it is, whose new item is whole.
[[nodiscard]] std::string TransferCommand(Transfer kind, std::string_view src, std::string_view dst, bool overwrite,
                                          std::string_view tag, std::string_view mark);

// The script's marks, each "<varnok-TAG WORD>" on a line of its own, and
// what each says:
//   start          the script runs;
//   refused        a walk was refused (followed by the path walked and who
//                  may change it, as hex; held.h);
//   source-held    src's folder is held (a refusal after it is dst's);
//   there          something is at dst as the run begins;
//   no-source      nothing is at src;
//   inside         dst's folder is src or lies in it;
//   around         src's folder lies in dst;
//   same           src and dst are one item;
//   no-tar         the host has no GNU tar, and a copy needs it;
//   exists         something is at dst and overwrite is not set;
//   no-work        the work folder could not be made (the tool's words);
//   foreign        the folder entered after making the work folder (or,
//                  once the new item is placed, the aside) is not the one
//                  made: left as it is, nothing done in it;
//   not-folder     (before foreign) what is at its name is no folder, or a
//                  link: never entered;
//   rename, copy   the rename within one mount, or the copy, begins;
//   unread         the copy could not read all of src;
//   failed         a step failed (the tool's words before it);
//   unwritable-target, unwritable-source
//                  (before failed) the rename was refused and the login may
//                  not change dst's folder, or src's;
//   stopped        stopped before dst was touched: what it made is gone;
//   target-changed dst's name shows another item than when the run began:
//                  not replaced (put back where it was set aside);
//   old-moving     the old item leaves dst's name: set aside, or (a folder
//                  where a rename may copy) removed where it is;
//   old-aside      the old item is whole in the work folder's "old";
//   old-split      the mv that set it aside copied and was cut short: part
//                  of it at dst, part in "old", both kept;
//   old-removing, old-removed
//                  the old folder's removal where it is begins, or ended;
//   placing        the new item goes to dst;
//   restored       the new item did not go in, the old one went back;
//   kept           neither did: the old item stays in the work folder's
//                  "old";
//   placed         the new item is at dst;
//   no-aside       the aside folder could not be made: the moved source
//                  stays (the tool's words);
//   source-changed the moved source's name shows something other than what
//                  was copied: left as it is;
//   aside-kept     (after source-changed) what came to the name and was set
//                  aside before it was found out could not go back: it
//                  stays in the aside's "item";
//   source-aside   the moved source is in the aside folder's "item";
//   source-removing, source-removed
//                  the moved source folder's removal where it is (where a
//                  rename may copy) begins, or ended;
//   source-left    what is left of it could not be removed and stays there
//                  (in the aside's "item", or at src when removed where it
//                  is);
//   old-left       what is left of the old item could not be removed and
//                  stays in the work folder's "old";
//   work-swapped, aside-swapped
//                  at the end the folder's name shows another folder than
//                  the script's own: left alone;
//   clean          everything done, and what the script made is gone.
// A tool's words come before the mark of the step they belong to, as the
// marks "said HEX" (held.h), so that no name in them can stand as a mark.
//
// Where a rename may copy, what it put at the new name is compared with
// what was looked at before (the same item, or the same kind, mode, owner,
// size and time) before anything of it is removed: an item put at the old
// name between the look and the rename goes back, and is neither replaced
// nor removed. A copy over a regular file that is itself a regular file
// takes the replaced file's owner, group and mode (as far as the login may
// give them); a move keeps the moved item's own.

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

// The run's output read: the marks in it (lines of their own only), a
// refused walk, and the rest, the tools' own words, with the names the
// script used for its folders (their descriptors, the copy's names)
// written as the paths the user knows.
struct TransferReport {
  std::set<std::string, std::less<>> marks;
  std::optional<WalkRefusal> refusal;
  std::string words;
  [[nodiscard]] bool Has(std::string_view mark) const { return marks.contains(mark); }
  // Whether the script came past its look at dst (whose finding is the
  // mark "there"): a mark it says only after that one is there.
  [[nodiscard]] bool LookedAtTarget() const;
  // Whether the script refused before it made anything (no source, a
  // target there without overwrite, into itself, ...): nothing of the
  // console's need be looked for.
  [[nodiscard]] bool RefusedBeforeWork() const;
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
  bool existedBefore = false;  // something was at dst when the run began
  // Whether existedBefore is known: false when the run's marks end before
  // its look at dst (ReadTransferOutput's LookedAtTarget).
  bool existedKnown = true;
  bool ok = false;             // the run ended with status 0
  // The run's own end reached the console (status 0, another exit status,
  // or a signal that ended it): every mark it said is in its report. Not
  // so for a run the console stopped or whose connection broke.
  bool whole = false;
  std::string runError;        // the run's error when it failed
  // Why the run was stopped when the console stopped it ("请求已结束",
  // "超过 600 秒"); nullopt when it was not.
  std::optional<std::string> stopped;
};

// What becomes of one of the console's folders (work, aside).
enum class Leftover {
  kGone,         // not there: it leaves the journal
  kRemoveLater,  // there, holding nothing anyone needs: removed later
  // Never removed by the console, and it leaves the journal: it holds what
  // may be the only copy of an item, or what is left of one that could not
  // be removed, or it is not the console's folder any more.
  kKeep,
};

struct TransferOutcome {
  bool ok = false;
  // The new item is in place, but something is not as asked (a source not
  // removed, a folder left): the message says what, as news of a change
  // made rather than of a failure.
  bool placed = false;
  std::string message;  // why not, and where each item is
  Leftover work = Leftover::kGone, aside = Leftover::kGone;
};

// True when the run ended cleanly (status 0, every step and the removal of
// what it made done): nothing need be looked at.
[[nodiscard]] bool TransferClean(const TransferRun& run, const TransferReport& report);

// The outcome of a run that did not end cleanly, from its marks and what
// was found. The new item counts as in place when the marks say so, or when
// what was found shows it (the old item moved whole into the work folder
// and something at dst, something at dst once the old folder's removal
// ended, something at dst that was not there before, or a moved source
// gone from its name); an old item in the work folder whose move there
// was not seen to end proves nothing, and a run whose marks were lost
// before they said may be answered as not known: then nothing of the work
// folder is removed. Every answer says in the user's words what became of
// the user's items by their paths, the tools' own words on lines under
// it.
[[nodiscard]] TransferOutcome SettleTransfer(const TransferRun& run, const TransferReport& report,
                                             const TransferFound& found, const TransferNames& names);

}  // namespace varnok::sftp
