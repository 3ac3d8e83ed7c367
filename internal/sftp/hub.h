// The SFTP hub: sessions kept open between requests, and chunked uploads.
//
// The hub caches one session per session key (a prefix naming the target,
// then the SHA-256 of the whole credential), so browsing a server costs one
// SSH handshake, not one per click. A session is dropped at the first sign
// that it is broken, closed after sessionTTL without use (unless an upload
// rides on it), and closed with its server or guest. It also holds the
// uploads in progress: each writes its chunks into a temporary file beside
// the target and puts it in place at commit, so the target is never touched
// by an upload that breaks off. Temporary files that could not be removed
// when their upload ended (a broken session) are removed in the background,
// by the next session of the same key, and, through the journal, by the
// next start of the console when this one stopped first.
//
// Threads: every operation may be called from any thread. The hub lock
// guards the tables and the time stamps only and is never held across a
// remote step; an upload's own lock is held (shared) across each of its
// chunk writes and (alone) across its commit, and is always taken before
// the hub lock. One task of the hub's own runs the background clean-up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/sftp/held.h"
#include "internal/sftp/remove.h"
#include "internal/sftp/session.h"
#include "internal/sshx/sshx.h"

namespace varnok::sftp {

using DialFunc = std::function<base::Result<std::unique_ptr<SFTP>>(
    const base::Context& ctx, const sshx::Credential& cred, base::Clock::duration timeout)>;

// The upload commit found a temporary file of another size than announced.
inline const base::Error ErrRemoteSizeMismatch = base::Error::Sentinel("远端文件大小不符");
// The upload ended (cancelled, committed, idled out) while a request for it
// waited for its turn.
inline const base::Error ErrUploadGone = base::Error::Sentinel("上传会话不存在或已过期");
// A chunk that would end past the size declared when the upload started.
inline const base::Error ErrChunkPastEnd = base::Error::Sentinel("分片超出上传声明的文件大小");
// The name of a temporary file no longer shows the file the console wrote
// (moved away, a link or another file put in its place): nothing is put in
// place of the target, and what is there now is left alone.
inline const base::Error ErrTempReplaced = base::Error::Sentinel("临时文件已被移走或替换");
// The mode a temporary file is made with: only the login may read what it
// receives before the target's mode is set on it.
inline constexpr uint32_t kTempMode = 0600;

// Something the console left on a host to be removed later: its path, and
// the proof that it is what the console made (ProofOfItem, ProofOfWork:
// held.h), recorded when it was made; "" where none could be (a login for
// SFTP only, a note of an earlier version).
struct Noted {
  std::string path;
  std::string proof;
  bool operator==(const Noted&) const = default;
};

// Where the hub notes the temporary files it made and has not removed yet,
// so that they outlive the process: a console that was killed removes after
// its next start what it left (RemoveStale). Keys are session keys; an
// implementation keeps what it can reach again after a restart (a stored
// server's) and may ignore the rest (a guest's credential lives in memory
// only). Called from any thread, never with the hub's lock held.
class TempFileJournal {
 public:
  virtual ~TempFileJournal() = default;
  // path is about to be made on the target of key, or was made, with the
  // proof of it (a path noted again gets the new proof).
  virtual void Made(std::string_view key, std::string_view path, std::string_view proof) = 0;
  // path is gone from the target of key (removed, put in place, or past
  // saving).
  virtual void Gone(std::string_view key, std::string_view path) = 0;
};

// The byte ranges of a file that whole chunks have written, merged: a chunk
// sent again covers the same range once, and the bytes of a chunk that broke
// off count as unknown until one arrives whole.
//
// Each write is an attempt with a number, counted up as attempts begin. A
// range remembers the latest attempt that wrote it whole, so that an attempt
// which broke off late (the browser had long sent the chunk again, and that
// later attempt arrived whole) does not make unknown what the later one
// wrote.
class ByteRanges {
 public:
  // [start, end) was written whole by attempt.
  void Add(int64_t start, int64_t end, uint64_t attempt = 0);
  // What [start, end) holds is unknown again (attempt broke off there),
  // except where an attempt begun after it wrote whole.
  void Remove(int64_t start, int64_t end, uint64_t attempt = std::numeric_limits<uint64_t>::max());
  // Bytes covered.
  [[nodiscard]] int64_t Covered() const;
  // True when the ranges are exactly [0, size): no gap, nothing past it.
  [[nodiscard]] bool CoversExactly(int64_t size) const;

 private:
  struct span {
    int64_t end;
    uint64_t attempt;  // the latest attempt that wrote it whole
  };
  // Makes at a boundary: no span runs across it.
  void split(int64_t at);
  // Joins touching spans of one attempt from before start to end.
  void merge(int64_t start, int64_t end);
  std::map<int64_t, span> spans;  // by start; disjoint
};

// Runs a shell command on the host of cred, as its login (the console's
// command connections): what sshx::SSHService::Run answers.
using CommandFunc = std::function<sshx::RunResult(const base::Context& ctx, const sshx::Credential& cred,
                                                  std::string_view command, base::Clock::duration timeout)>;

struct HubOptions {
  base::Clock::duration sessionTTL = std::chrono::minutes(15);
  base::Clock::duration uploadTTL = std::chrono::hours(1);
  base::Clock::duration reapEvery = std::chrono::seconds(30);
  // Opening a session; the clean-up of an ended upload or a failed save.
  base::Clock::duration dialTimeout = std::chrono::seconds(10);
  base::Clock::duration cleanupTimeout = std::chrono::seconds(15);
  // Notes the temporary files of uploads and saves, and the old items that
  // a replace set aside and could not remove; nullptr for none. Outlives
  // the hub.
  TempFileJournal* journal = nullptr;
  // Removes the console's own folders left on a host (asides, work folders)
  // with the host's rm (RemoveOursCommand, held.h); empty: over SFTP alone. Removing
  // one such folder may take this long.
  CommandFunc run;
  base::Clock::duration removeTimeout = std::chrono::minutes(10);
};

// A save's or an upload's work folder beside its target, made by MakeWork.
struct MadeWork {
  // What holds the file made in it open (HeldFolders::MadePath) until
  // released; nullptr where the login runs no shell (nothing was made:
  // the caller makes its temporary file by path).
  std::unique_ptr<HeldFolders> held;
  std::string path;   // the work folder (for a login without a shell: the temporary file to make)
  std::string proof;  // ProofOfWork of its mark
  std::string file;   // the identity of the file made in it
};

// What became of a work folder's file that Place was asked to put in place.
struct PlaceOutcome {
  bool placed = false;  // it went to the target
  bool intact = false;  // it is still in its work folder, at its name
};

// The prefix of a session key: "srv:" + id + ":" for a stored server,
// "quick:" + the guest token for a guest.
[[nodiscard]] std::string ServerKeyPrefix(int64_t serverID);
[[nodiscard]] std::string GuestKeyPrefix(std::string_view token);
// prefix + the lower-case hex SHA-256 of the credential's compact JSON
// ({"Host","Port","Username","Password","KeyPEM" as Base64 or null,
// "Proxy" as {"Type","Host","Port","Username","Password"} or null}).
[[nodiscard]] std::string SessionKey(std::string_view prefix, const sshx::Credential& cred);

// One cached session.
struct Entry {
  std::string key;
  std::unique_ptr<SFTP> sf;
  bool root = false;                 // the login is root
  base::Clock::time_point lastUsed;  // guarded by the hub's lock

  // The session's holder (Holder, held.h), started at the first action
  // that holds a folder and kept with the session: one channel on the
  // session's connection, whatever the number of actions and uploads.
  std::mutex startMu;  // one start at a time; held across the start's round trips
  std::mutex holderMu;
  std::shared_ptr<Holder> holder;  // guarded by holderMu
  bool noShell = false;            // guarded by holderMu: the login runs no shell
};

// One upload in progress.
struct Upload {
  std::string id;  // 32 lower-case hex characters
  std::shared_ptr<Entry> entry;
  std::string final;  // the target path
  std::string temp;   // "." + name + ".uploading-" + 16 hex beside the target (HiddenSibling)
  // The proof of the temporary file (ProofOfItem of the identity of the
  // file the holder made); "" where the login runs no shell. Nothing is
  // held between the upload's requests: the chunks go to the open file,
  // and the commit and the cancel hold the target's folder again.
  std::string proof;
  std::string made;  // the identity of the file in it (HeldFolders::MadeIdentity), where held
  std::unique_ptr<RemoteFile> f;
  int64_t total = 0;

  // Held shared across each chunk write, so that the chunks of one upload
  // go out side by side, and alone across the whole commit, which so waits
  // for the chunks being written.
  std::shared_mutex mu;

  // Bytes that whole chunks have written (the commit needs [0, total)).
  [[nodiscard]] int64_t Received() const;

  base::Clock::time_point lastSeen;  // guarded by the hub's lock

 private:
  friend class Hub;
  mutable std::mutex rangesMu;
  ByteRanges written;     // guarded by rangesMu
  uint64_t attempts = 0;  // guarded by rangesMu: chunk writes begun
};

class Hub {
 public:
  // Starts the reaper, which runs every options.reapEvery.
  explicit Hub(DialFunc dial, HubOptions options = {});
  ~Hub();  // stops the reaper and closes every session
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // The live session for prefix and cred, dialled within ctx and the dial
  // time-out when there is none. Of two racing dials for one key, one session
  // is kept and the other closed at once. Dial failures are returned as they
  // are; nothing is stored.
  [[nodiscard]] base::Result<std::shared_ptr<Entry>> Acquire(const base::Context& ctx, std::string_view prefix,
                                                             const sshx::Credential& cred);
  // Runs a remote step bounded by ctx on the caller's thread. A failure that
  // says the session is broken closes it (Kill), and so does a step that
  // failed once ctx's deadline had passed: a session that did not answer in
  // time is not trusted with the next request, which dials anew. A step that
  // ended because ctx was cancelled (the browser went away) leaves the
  // session to the other requests on it.
  [[nodiscard]] base::Status Do(const base::Context& ctx, const std::shared_ptr<Entry>& entry,
                                const std::function<base::Status(const base::Context&)>& step);
  // Runs a clean-up step on entry (removing what a failed step left) within
  // a context of its own (cleanupTimeout). Unlike Do, running out of time
  // leaves the session to the others on it; only a broken connection closes it.
  [[nodiscard]] base::Status Cleanup(const std::shared_ptr<Entry>& entry,
                                     const std::function<base::Status(const base::Context&)>& step);
  // Holds folders on entry's host for one action (Holder::Hold, through the
  // session's holder, started at need) within ctx, so that its steps name
  // them through the holder. nullptr where the login runs no shell: the action
  // then goes by path, except as root in a folder that another user can
  // write, which is refused (ErrWalkRefused), since nothing would keep
  // such a user from leading it elsewhere. A refused walk is returned as it
  // is; a broken session is closed, as Do closes it.
  // looks[i], where given, is a name in folder i looked at by the same
  // request (HeldFolders::Looked).
  [[nodiscard]] base::Result<std::unique_ptr<HeldFolders>> Hold(const base::Context& ctx,
                                                                const std::shared_ptr<Entry>& entry,
                                                                std::vector<std::string> folders,
                                                                const std::vector<std::string>& looks = {});
  // One request of the session's holder that walks to folder and does verb
  // on name there (Holder::At), within ctx; nullopt where the login runs no
  // shell, after the same refusal as Hold's for root. repeated, where
  // given, is set when the answer is a second holder's after the first
  // ended without answering (withHolder): a change that the answer finds
  // made ("missing", "exists") may then be the first one's.
  [[nodiscard]] base::Result<std::optional<Holder::Answer>> At(const base::Context& ctx,
                                                               const std::shared_ptr<Entry>& entry,
                                                               const std::string& folder, std::string_view verb,
                                                               std::string_view name, std::string_view extra = "",
                                                               std::unique_ptr<HeldFolders>* kept = nullptr,
                                                               bool* repeated = nullptr);
  // ---- the work folders of saves and uploads ----
  // Makes the work folder path (its folder held, Holder::MakeWork) with a
  // file new in it, for a save or an upload to target. The folder is noted
  // in the journal with its proof before it is asked for, so that a console
  // or a holder that ends before the answer still has it removed later; a
  // holder that ended before it answered leaves that try to a removal,
  // and the folder is made once more under a new tag. Refusals name
  // makeNamed where they name the work folder.
  [[nodiscard]] base::Result<MadeWork> MakeWork(const base::Context& ctx, const std::shared_ptr<Entry>& entry,
                                                const std::string& path, std::string_view makeNamed);
  // Puts the file of the work folder path (made with proof and file) in
  // place of target (Holder::Place), of size bytes where given; the
  // answer says what became of it, and the journal forgets the work
  // folder once it is gone or left to nobody, and keeps it otherwise.
  // outcome tells whether the file went to target, or is still in its
  // work folder, which the caller then removes (RemoveMade).
  // work, where given, is what MakeWork held, still held: the file goes in
  // place through its job, without a walk (HeldFolders::Place), unless
  // that job has ended.
  [[nodiscard]] base::Status Place(const base::Context& ctx, const std::shared_ptr<Entry>& entry,
                                   const std::string& path, const std::string& proof, const std::string& file,
                                   const std::string& target, std::optional<int64_t> size, PlaceOutcome& outcome,
                                   HeldFolders* work = nullptr);
  // Removes the work folder (or the temporary file, by path, where proof is
  // empty) path while proof shows it is the console's, within a context of
  // its own (Cleanup); settled or kept for later as TempSettled says.
  // Returns whether it is settled.
  bool RemoveMade(const std::shared_ptr<Entry>& entry, const std::string& path, const std::string& proof);
  // ---- end of the work folders ----

  // ---- removals (remove.h) ----
  // At without a name's extra words, bound by timeout in place of a look's
  // (a removal of a large tree takes its time).
  [[nodiscard]] base::Result<std::optional<Holder::Answer>> AtWithin(const base::Context& ctx,
                                                                     const std::shared_ptr<Entry>& entry,
                                                                     const std::string& folder, std::string_view verb,
                                                                     std::string_view name,
                                                                     base::Clock::duration timeout,
                                                                     bool* repeated = nullptr);
  // ---- end of removals ----
  // Marks entry used now (a long transfer keeps its session from idling out).
  void Touch(const std::shared_ptr<Entry>& entry);
  // Removes and closes entry, ending its uploads first (their temporary
  // files are removed while the session still works). Harmless twice.
  void Kill(const std::shared_ptr<Entry>& entry);
  // Kills every session whose key begins with prefix.
  void ClosePrefix(std::string_view prefix);
  // Kills the sessions of one guest token (and so its uploads).
  void CloseGuest(std::string_view token);

  // ---- uploads ----
  // Makes the work folder beside target with its file through the holder
  // (MakeWork), opens the file and records the upload with the folder's
  // proof.
  [[nodiscard]] base::Result<std::shared_ptr<Upload>> StartUpload(const base::Context& ctx,
                                                                   const std::shared_ptr<Entry>& entry,
                                                                   std::string_view target, int64_t total);
  // The upload with id when it was started under the session key `key`;
  // nullptr otherwise.
  [[nodiscard]] std::shared_ptr<Upload> GetUpload(std::string_view id, std::string_view key) const;
  // Why the upload id, started under key, ended without its browser asking
  // ("与主机的连接已断开": its session broke); nullopt for any other upload.
  [[nodiscard]] std::optional<std::string> EndedUpload(std::string_view id, std::string_view key) const;
  // Whether an upload with id is in progress, under any key.
  [[nodiscard]] bool UploadKnown(std::string_view id) const;
  // Writes one chunk at offset, from source as its bytes arrive, alongside
  // the other chunks of the upload; its range counts as written once all of
  // it is, and a chunk that fails makes what it covered unknown again (the
  // browser sends it anew). Bytes that would end past the declared size
  // stop it with ErrChunkPastEnd before any of them is sent, a failure of
  // source stops it with source's error, which never counts against the
  // session, and an upload that ended meanwhile (a cancel) with
  // ErrUploadGone.
  [[nodiscard]] base::Status UploadChunk(const base::Context& ctx, const std::shared_ptr<Upload>& u, int64_t offset,
                                         const ByteSource& source);
  // The same for a chunk already in memory.
  [[nodiscard]] base::Status UploadChunk(const base::Context& ctx, const std::shared_ptr<Upload>& u, int64_t offset,
                                         std::string_view bytes);
  // Checks that whole chunks wrote every byte of [0, total) (else
  // "上传不完整（已接收 n/total 字节）", n the bytes covered) and puts the
  // temporary file in place of the target with the target's mode (0644 for
  // a new file), set on the open file; the upload ends either way. When the
  // temporary name no longer shows the file written (ErrTempReplaced),
  // nothing is renamed and what is at the name is left as it is.
  [[nodiscard]] base::Status CommitUpload(const base::Context& ctx, const std::shared_ptr<Upload>& u);
  // Ends an upload and removes its temporary file, without waiting for its
  // chunks still being written (they fail). When the removal fails because
  // the session broke or did not answer in time, the file's path is kept
  // and removed through the next session dialled under the same key (and
  // stays in the journal); the session itself is closed only when broken.
  void AbortUpload(const std::shared_ptr<Upload>& u);
  // The console stops: every upload ends as AbortUpload ends it, side by
  // side, and no upload starts any more. Returns once their removals are
  // done or have given up (cleanupTimeout).
  void StopUploads();

  // Removes in the background the temporary files paths that an earlier
  // run of the console left on the target of cred (from the journal, under
  // prefix): a session of its own is dialled for them and closed after.
  // Each path removed, or found missing, leaves the journal; a target that
  // does not answer keeps them there for a later start. A path whose step
  // got no answer (the session broke on it, or ran out of time) stays too,
  // and the rest go on through a newly dialled session.
  void RemoveStale(std::string_view prefix, const sshx::Credential& cred, std::vector<Noted> noted);
  // Waits until the background clean-up has run every job queued so far.
  void WaitForCleanup();

  // ---- temporary files of other steps (the editor's save, asides) ----
  // path is about to be made on entry's host, or was made with proof: it
  // stays in the journal until TempSettled says it is gone.
  void TempMade(const std::shared_ptr<Entry>& entry, const std::string& path, const std::string& proof = "");
  // The last step on path (its removal, the rename that put it in place, or
  // the creation that failed) ended with step. Unless its answer never came
  // (Unanswered: client.h) path is settled: gone, never made, or refused for
  // good, and it leaves the journal. Otherwise it may still be on the host
  // and is removed later, through the next session dialled under entry's
  // key or after the next start.
  // proof: the proof of it, should it be kept for later.
  void TempSettled(const std::shared_ptr<Entry>& entry, const std::string& path, const base::Status& step,
                   const std::string& proof = "");
  // path, an item that a replace set aside (Placed::leftover), is removed
  // later as an unsettled temporary file is, when proof shows it is the one.
  void RemoveLater(const std::shared_ptr<Entry>& entry, const std::string& path, const std::string& proof = "");

  // Commands on cred's host as its login (options.run bound to cred), for
  // removals with the host's rm (RemoveOursCommand, held.h); empty without options.run.
  [[nodiscard]] HostCommand CommandsFor(const sshx::Credential& cred) const;

  // One round of the reaper at `now` (tests call it directly).
  void Reap(base::Clock::time_point now);

  [[nodiscard]] size_t SessionCount() const;
  [[nodiscard]] size_t UploadCount() const;
  // Temporary files waiting for a new session to remove them.
  [[nodiscard]] size_t LeftoverCount() const;
  [[nodiscard]] const HubOptions& Options() const { return options; }

 private:
  using Step = std::function<base::Status(const base::Context&)>;

  void reapLoop(std::stop_token st);
  void cleanLoop(std::stop_token st);
  // Queues a job for the clean-up task; it gets a context that ends when
  // the hub is destroyed.
  void later(std::function<void(const base::Context& hubLife)> job);
  void forgetUpload(const std::shared_ptr<Upload>& u);
  void touchUpload(const std::shared_ptr<Upload>& u);
  [[nodiscard]] bool registered(const std::shared_ptr<Upload>& u) const;
  // Removes u's temporary file; false when it may still be there.
  bool removeTemp(const std::shared_ptr<Upload>& u, bool closeFirst);
  [[nodiscard]] base::Status removeUploadTemp(const base::Context& c, const std::shared_ptr<Upload>& u);
  // CommitUpload of an upload whose file lies in a work folder (MakeWork).
  [[nodiscard]] base::Status commitFromWork(const base::Context& ctx, const std::shared_ptr<Upload>& u);
  // entry's holder, started when there is none; nullptr where the login
  // runs no shell.
  [[nodiscard]] base::Result<std::shared_ptr<Holder>> holderOf(const base::Context& ctx,
                                                                const std::shared_ptr<Entry>& entry);
  void closeHolder(const std::shared_ptr<Entry>& entry);
  // ask(holder) with entry's holder, started at need, and once more with a
  // new one where that holder had ended; T() where the login runs no shell,
  // after checkRootPaths of folders. repeated, where given, is set when the
  // result is that of the second ask after the first holder ended before it
  // answered (ErrHolderEndedUnanswered): the first may have done its work.
  template <typename T, typename Ask>
  [[nodiscard]] base::Result<T> withHolder(const base::Context& ctx, const std::shared_ptr<Entry>& entry,
                                           const std::vector<std::string>& folders, Ask ask,
                                           bool* repeated = nullptr);
  // For a login as root that runs no shell: each of folders must be one
  // that only root may change (ErrWalkRefused otherwise).
  [[nodiscard]] base::Status checkRootPaths(const base::Context& ctx, const std::shared_ptr<Entry>& entry,
                                            const std::vector<std::string>& folders);
  void keepLeftover(const std::string& key, Noted noted);
  void removeLeftovers(const std::shared_ptr<Entry>& entry, const sshx::Credential& cred,
                       const base::Context& hubLife);
  // Removes what the console noted and left on a host (removeNoted's rule).
  [[nodiscard]] base::Status removeNoted(const base::Context& hubLife, SFTP& sf, const HostCommand& run,
                                         const Noted& noted, bool root) const;
  // removeNoted's rule through entry's holder, for a hub without the host's commands.
  [[nodiscard]] base::Status removeHeld(const base::Context& hubLife, const std::shared_ptr<Entry>& entry,
                                        const Noted& noted);
  // Kill for a session found broken (why: the step's error): its uploads
  // remember that they ended so (EndedUpload).
  void killBroken(const std::shared_ptr<Entry>& entry, const base::Error& why);
  void Kill(const std::shared_ptr<Entry>& entry, std::string_view why);
  void closeMatching(const std::function<bool(const std::string& key)>& match);
  void journalMade(const std::string& key, const std::string& path, const std::string& proof = "");
  void journalGone(const std::string& key, const std::string& path);

  const DialFunc dial;
  const HubOptions options;

  mutable std::mutex mu;
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> sessions;  // guarded by mu
  std::map<std::string, std::shared_ptr<Upload>, std::less<>> uploads;  // guarded by mu
  // Temporary files of uploads that ended on a broken session, by session key.
  std::map<std::string, std::vector<Noted>, std::less<>> leftovers;  // guarded by mu
  bool stopping = false;  // guarded by mu: StopUploads ran
  struct endedUpload {
    std::string id, key, why;
  };
  std::deque<endedUpload> endedUploads;  // guarded by mu: the latest kMaxEndedUploads

  // The clean-up task's jobs: at most one per dialled session with
  // leftovers and one per stored server at start, so the queue stays short.
  std::mutex jobsMu;
  std::deque<std::function<void(const base::Context&)>> jobs;  // guarded by jobsMu
  bool jobRunning = false;                                     // guarded by jobsMu
  std::condition_variable_any jobsChanged;
  const std::pair<base::Context, base::CancelFunc> life = base::Context::Background().WithCancel();

  std::condition_variable_any wake;
  std::jthread reaper;   // last two: stopped and joined first
  std::jthread cleaner;
};

// Saves bytes as target through the temporary file temp beside it: the old
// file is replaced only once the new content is completely written, and
// keeps its mode (0644 for a new file), set on the open temporary file. A
// temporary name that no longer shows the file written fails the save with
// ErrTempReplaced and is left alone. Only when no temporary file can be
// made in the folder is the target written in place, and only a regular
// file (or a new one), never through a link; a failure of that says that
// the file may be incomplete.
[[nodiscard]] base::Status AtomicWrite(const base::Context& ctx, Hub& hub, const std::shared_ptr<Entry>& entry,
                                       std::string_view target, std::string_view temp, std::string_view bytes);

// Sets the permission bits (mode's low twelve) of path itself, its folder
// held (Hub::Hold): never of what a link there points to (refused). Where
// the server cannot do that by name (no lsetstat@openssh.com), on what was
// looked at: a folder from inside it, a regular file on an open handle
// that shows the file looked at; anything else is refused. Where nothing
// can be held, SFTP::Chmod by path.
[[nodiscard]] base::Status SetMode(const base::Context& ctx, Hub& hub, const std::shared_ptr<Entry>& entry,
                                   std::string_view path, uint32_t mode);

}  // namespace varnok::sftp
