// Reaching a folder on a host without being led elsewhere, and removing
// only what the console can show it made.
//
// The console often works as root in folders that other users own. Such a
// user may rename anything in them and put a link in its place between any
// two of the console's steps, so a path is never used again once its
// folders have been looked at: a shell on the host walks the path one
// folder at a time (the functions' hold, host/functions.sh), holding each
// folder as its working folder, so that the kernel resolves the next name
// from the folder held, never from the path. Each step is checked from
// inside: the folder entered has as its ".." the folder held before (and
// a step to ".." arrives at the folder that ".." was). A link is followed
// only where nobody but root and the login could have put it (a folder
// that only they may write); a link in a folder that another user, a group
// or everyone may write refuses the walk, naming the link and who can
// change it. The command then acts relative to the folder held.
//
// SFTP requests reach a held folder through the holder (Holder), a shell
// on the SFTP session's own connection whose jobs hold the folders, and
// the files they make, while the requests name them as
// "/proc/PID/cwd/NAME" and "/proc/PID/fd/3": the kernel takes such a path
// to what the process holds, whatever has become of the names.
//
// What the console leaves on a host for a later removal (a temporary file,
// an item set aside, a copy's work folder) carries a proof taken from the
// thing itself: a temporary file's identity (device and inode) read from
// the file the holder opened as it made it; an item set aside, the
// identity seen at its name by the step that set it aside; a work folder,
// a mark of the console's own inside the folder its script made and
// identified from inside. The removal walks to its folder, checks the
// proof from inside, and removes relative to the folder held; what fails
// the proof is left where it is.
//
// Everything these scripts print is read by one reader (ReadHostOutput): a
// mark of the console's is a line of its own whose words are the script's
// (numbers, identities, hex), never a name; every name and every tool's
// words go as hex, so that no name on the host can stand as a mark.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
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

// The script of a command that changes something on a host: tag set from
// tagFrom (an argument such as "$1", or the tag itself), then the shell
// functions every such command is built on (host/functions.sh: say, said,
// refused, hold, removeours, as that file describes them), then body.
[[nodiscard]] std::string ComposeHostScript(std::string_view tagFrom, std::string_view body);

// What a host script printed, as the one reader takes it: every mark of
// tag (a line "<varnok-TAG WORD...>" of its own, its words of the script's
// own letters only: anything else on the line makes it no mark), in
// order, and the tools' words (the marks "said HEX") decoded. A holder's
// marks begin with the number of the request they answer (id); a
// command's have none.
struct HostMark {
  std::string id;                  // "" for a command's own marks
  std::vector<std::string> words;  // {"held", "1234", "64768:12"}
  std::string said;                // the tools' words said before it (for the same id)
};
[[nodiscard]] std::vector<HostMark> ReadHostOutput(std::string_view output, std::string_view tag);
// One line (without its end), as ReadHostOutput reads it: the mark's words
// with the id first, or nullopt.
[[nodiscard]] std::optional<std::vector<std::string>> ParseMarkLine(std::string_view line, std::string_view tag);
// The bytes of hex as a refusal or "said" gives them ("-" for none); ""
// for anything that is not hex.
[[nodiscard]] std::string FromHex(std::string_view hex);

// A walk's refusal.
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
// The refusal that a mark's words ({"refused", KIND, PATH, WHO}) say.
[[nodiscard]] std::optional<WalkRefusal> RefusalOf(const std::vector<std::string>& words);
// The first refusal in the output of a command that used hold.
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
// The answer of removeours in a mark's words, or nullopt for another mark.
[[nodiscard]] std::optional<RemovalAnswer> RemovalOf(const HostMark& mark);
// The answer in the output of a command that ran removeours once; nullopt
// when it holds none (the command did not run, or was stopped).
[[nodiscard]] std::optional<RemovalAnswer> FindRemoval(std::string_view output, std::string_view tag);

// The command that removes path (absolute) on a host when proof shows it
// is what the console made: hold of its folder, then removeours. An empty
// proof shows nothing (the item is kept). It says "start" before anything
// else, so that an output without any mark tells that no shell ran it. Its
// output is read with FindWalkRefusal and FindRemoval.
[[nodiscard]] std::string RemoveOursCommand(std::string_view tag, std::string_view path, std::string_view proof);

// What a host tool's words (in the C locale) say of a refusal about path,
// in the words of the SFTP server's own refusals ("权限不足: PATH", "写保护:
// PATH", "磁盘空间不足: PATH", "超出磁盘配额: PATH"); nullopt for other words.
[[nodiscard]] std::optional<base::Error> ToolRefusal(std::string_view words, std::string_view path);
// The same refusal, or for other words "主机未能完成操作: PATH（WORDS）"
// (without the brackets where the tool said nothing).
[[nodiscard]] base::Error ToolFailure(std::string_view words, std::string_view path);

// The identity of something looked at by the holder: its type (as find's
// %y: "f", "d", "l", "p", "s", "c", "b") and "DEV:INO"; none when nothing
// is there.
struct Identity {
  char type = 0;  // 0: nothing there
  std::string id;
  uint32_t uid = 0, gid = 0;
  uint32_t mode = 0;  // the permission bits (low twelve)
  [[nodiscard]] bool Exists() const { return type != 0; }
};

class HeldFolders;

// ---- the work folders of saves and uploads ----
// What Holder::Place answered.
struct Placement {
  enum class Kind {
    kPlaced,   // the file is at the target (or was, until something else came there: now)
    kMoved,    // the work folder is no longer at its name: nothing placed
    kSwapped,  // the work folder holds another file than the one made: nothing placed
    kSize,     // the file has another size than the one asked for: nothing placed
    kFailed,   // the mode could not be set (step "mode") or the rename failed ("rename")
  };
  Kind kind = Kind::kFailed;
  bool workRemoved = false;      // kPlaced: the emptied work folder went
  std::optional<Identity> now;   // kPlaced: what the target shows, when not the file placed
  int64_t size = 0;              // kSize: the size found
  std::string step;              // kFailed
  std::string said;              // the tools' words
};
// ---- end of the work folders ----

// A shell on the host that holds folders, and files it makes, for one SFTP
// session's requests, on that session's own connection (one channel,
// whatever the number of requests). Each request to it is a job of its
// own on the host, so that requests go side by side; one that holds
// something stays until released (HeldFolders). It lives until Close (or
// its destructor): its input then ends, and the shell ends with its jobs.
//
// Threads: every operation from any thread, at the same time.
class Holder : public std::enable_shared_from_this<Holder> {
 public:
  ~Holder();
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  // Starts the holder on sf's connection within ctx and timeout. Fails
  // with ErrNoShell when the login runs no shell (a login for SFTP only,
  // or a session that cannot run commands), or with the error of the
  // connection.
  [[nodiscard]] static base::Result<std::shared_ptr<Holder>> Start(const base::Context& ctx, SFTP& sf,
                                                                  base::Clock::duration timeout);

  // Walks to each of folders (absolute paths) and holds them, the walks
  // side by side, within ctx and timeout. Fails with a refusal that Is()
  // ErrWalkRefused when a walk was refused, or with ErrHolderEnded when the
  // holder ended; a failed Hold leaves no folder held.
  // looks[i], where given and not empty, is a name in folder i that the
  // same request looks at once the folder is held (HeldFolders::Looked).
  [[nodiscard]] base::Result<std::unique_ptr<HeldFolders>> Hold(const base::Context& ctx,
                                                                std::vector<std::string> folders,
                                                                base::Clock::duration timeout,
                                                                const std::vector<std::string>& looks = {});

  // What a request answered: its words, and the tools' words said before.
  struct Answer {
    std::vector<std::string> words;
    std::string said;
  };
  // One request that walks to folder (absolute) and does verb on name
  // there at once ("look", "chmod MODE", "mkdir": holder.sh), holding
  // nothing afterwards: one round trip for an action that needs the folder
  // for that moment only. Fails as Hold does (a refusal, ErrHolderEnded).
  // An answer whose job stays holding the folder ("regular PID") gives it
  // to kept, released when that ends.
  [[nodiscard]] base::Result<Answer> At(const base::Context& ctx, std::string_view folder, std::string_view verb,
                                        std::string_view name, std::string_view extra, base::Clock::duration timeout,
                                        std::unique_ptr<HeldFolders>* kept = nullptr);

  // ---- the work folders of saves and uploads (holder.sh: work, place) ----
  // Walks to folder (absolute) and makes there the folder name, the
  // login's, mode 0700, on folder's own file system, with the file "mark"
  // holding mark (its proof: ProofOfWork(mark)), and in it a file made
  // new, held open: HeldFolders::MadePath reaches it and MadeIdentity is
  // the file's identity. Since only the login may write the work folder,
  // nobody else can put anything at the file's name. Fails with a refusal,
  // ErrHolderEnded, "已存在: PATH", ErrPermissionDenied, or ErrFailure with
  // the tools' words, PATH the work folder's. The job stays in the work
  // folder, so that Path(0, NAME) reaches NAME in it, until Release;
  // HeldFolders::Place puts the file in place through it.
  [[nodiscard]] base::Result<std::unique_ptr<HeldFolders>> MakeWork(const base::Context& ctx, std::string_view folder,
                                                                    std::string_view name, std::string_view mark,
                                                                    base::Clock::duration timeout);
  // Walks to folder and, while name there is the work folder that MakeWork
  // made with mark holding the file of identity file (of size bytes, where
  // given), gives that file the mode of what is at target (and a regular
  // file's owner and group, where the login may) and renames it over
  // target, in one request; then removes the emptied work folder. Fails
  // with a refusal or ErrHolderEnded; everything else is the answer.
  [[nodiscard]] base::Result<Placement> Place(const base::Context& ctx, std::string_view folder,
                                              std::string_view name, std::string_view mark, std::string_view file,
                                              std::string_view target, std::optional<int64_t> size,
                                              base::Clock::duration timeout);
  // ---- end of the work folders ----

  // True once the shell has ended (or Close ran): nothing it held is held.
  [[nodiscard]] bool Ended() const;
  // The holder's process on the host.
  [[nodiscard]] const std::string& Pid() const;
  // Ends the shell and its jobs. Harmless twice, from any thread.
  void Close();

 private:
  friend class HeldFolders;
  struct Shell;
  explicit Holder(std::unique_ptr<Shell> shell);
  // Sends each request ("VERB ARG...") at once and waits for every answer
  // within ctx and timeout; ids[i] is request i's number. When it fails
  // (time-out, ended context, ended holder) the job of every request is
  // ended, answered or not.
  [[nodiscard]] base::Result<std::vector<Answer>> ask(const base::Context& ctx,
                                                      const std::vector<std::string>& requests,
                                                      base::Clock::duration timeout, std::vector<uint64_t>* ids);
  // Ends the jobs of requests ids without waiting for the holder's word.
  void release(const std::vector<uint64_t>& ids);
  std::unique_ptr<Shell> shell;
};

// What a holder holds for one action: folders (and, from MakeWork, a file
// made in its work folder), released when this ends. Paths through it are good only
// while the holder runs (Live).
//
// Threads: any, at the same time.
class HeldFolders {
 public:
  ~HeldFolders();
  HeldFolders(const HeldFolders&) = delete;
  HeldFolders& operator=(const HeldFolders&) = delete;

  // The path by which SFTP reaches name in folder i: "/proc/PID/cwd/name"
  // ("" for name: the folder itself).
  [[nodiscard]] std::string Path(size_t i, std::string_view name) const;
  // The folder's path as the user gave it.
  [[nodiscard]] const std::string& Folder(size_t i) const { return folders.at(i); }
  // Ok while the holder runs; ErrHolderEnded once it has ended, when no
  // path through it may be used any more.
  [[nodiscard]] base::Status Live() const;
  // err with the held paths in its text written as the user's (the
  // folder's path and the name); it still Is() what err is.
  [[nodiscard]] base::Error Speak(const base::Error& err) const;

  // The file that MakeWork made: its path through the holder
  // ("/proc/PID/fd/3", the very file made) and its identity ("DEV:INO",
  // read from what was opened).
  [[nodiscard]] const std::string& MadePath() const { return madePath; }
  [[nodiscard]] const std::string& MadeIdentity() const { return madeIdentity; }

  // What is at name in folder i (not following a link).
  [[nodiscard]] base::Result<Identity> Look(const base::Context& ctx, size_t i, std::string_view name);
  // What Hold's look at looks[i] found, as the folder was held; none where
  // no look was asked for.
  [[nodiscard]] std::optional<Identity> Looked(size_t i) const;
  // The proof of what is at name in folder i now (ProofOfItem), for its
  // removal later; "" when nothing is there or the look failed.
  [[nodiscard]] std::string ProofOf(const base::Context& ctx, size_t i, std::string_view name);
  // removeours of name in folder i with proof (an empty one shows nothing),
  // within timeout.
  [[nodiscard]] base::Result<RemovalAnswer> RemoveOurs(const base::Context& ctx, size_t i, std::string_view name,
                                                       std::string_view proof, base::Clock::duration timeout);
  // Opens name in folder i for writing in place, through the holder: only
  // a regular file, and only while it is what a look found there, never
  // through a link and never a FIFO (whose open would wait). Answers the
  // path by which SFTP reaches the very file opened ("/proc/PID/fd/3"),
  // good until Release. Refusals name the path: "是符号链接，不直接覆盖",
  // "不是普通文件，不直接覆盖", "保存时文件被替换，不直接覆盖", or not
  // found (ErrNoSuchFile).
  [[nodiscard]] base::Result<std::string> OpenInPlace(const base::Context& ctx, size_t i, std::string_view name);
  // For what MakeWork made, the folder name (as it was made) with mark: as
  // Holder::Place, in the folders its job holds, the work folder and the one
  // it was made in, which it finds again without a walk. Fails with
  // ErrHolderEnded when that job no longer holds them (the caller then
  // places by the walk, Holder::Place).
  [[nodiscard]] base::Result<Placement> Place(const base::Context& ctx, std::string_view name, std::string_view mark,
                                              std::string_view target, std::optional<int64_t> size,
                                              base::Clock::duration timeout);

  // Ends the holds now (also done at destruction); a request through this
  // afterwards fails with ErrHolderEnded.
  void Release();

 private:
  friend class Holder;
  HeldFolders(std::shared_ptr<Holder> holder, std::vector<std::string> folders, std::vector<std::string> pids,
              std::vector<uint64_t> jobs);
  // One request about name in folder i, answered by a job of its own.
  // keep: the job stays (it holds what it answers about) until Release.
  [[nodiscard]] base::Result<Holder::Answer> ask(const base::Context& ctx, std::string_view verb, size_t i,
                                                 std::string_view name, std::string_view extra,
                                                 base::Clock::duration timeout, bool keep = false);
  // Fixed once made.
  std::shared_ptr<Holder> holder;
  std::vector<std::string> folders;
  std::vector<std::string> pids;  // the job holding each folder
  std::vector<std::optional<Identity>> looked;  // Hold's looks, by folder
  std::string madePath;      // MakeWork's file
  std::string madeIdentity;

  mutable std::mutex mu;
  std::vector<uint64_t> jobs;  // guarded by mu: the requests whose jobs hold each folder
  std::vector<uint64_t> kept;  // guarded by mu: jobs that stay with what they answered about (keep)
  bool released = false;       // guarded by mu: Release ran
};

// The login runs no shell: nothing can be held, and the caller acts by path.
inline const base::Error ErrNoShell = base::Error::Sentinel("主机不运行命令（仅 SFTP 登录）");
// The holder ended (its connection broke, or it was stopped): what it held
// is held no more, and no path through it is used.
inline const base::Error ErrHolderEnded = base::Error::Sentinel("保持文件夹的进程已结束，没有继续操作");
// The holder ended after a request was sent to it and before its answer
// came: what the request was to change may have been changed all the same.
// It Is() ErrHolderEnded.
inline const base::Error ErrHolderEndedUnanswered = base::Error(ErrHolderEnded.Message(), ErrHolderEnded);

// The holder's command line (host/holder.sh after the functions).
[[nodiscard]] std::string HolderCommand(std::string_view tag);

// The tag of a command that HolderCommand or RemoveOursCommand built ("sh -c SCRIPT sh TAG ..."), for whoever answers
// in the host's place (a test); "" for any other command.
[[nodiscard]] std::string CommandTag(std::string_view command);

// name as one argument of a holder request, as printf %b turns it back
// into name: every byte but letters, digits and "._-/+,:@=" as a "\0ooo"
// escape (never a blank, a backslash or a quote).
[[nodiscard]] std::string EscapeForPrintf(std::string_view name);

}  // namespace varnok::sftp
