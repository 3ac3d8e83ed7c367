// Browser terminals that outlive the page showing them.
//
// The terminal hub keeps one persistent terminal per terminal session key: a
// remote shell whose output is copied, as the SSH connection's thread
// receives it, into a replay buffer of the last 1 MiB and out to every
// browser socket attached at that moment (a terminal that cannot hand its
// output over so gets a reader thread). A page
// reload attaches again to the same shell and first receives the replay. A
// terminal ends when its shell's output ends, when it is closed by key or by
// key prefix, or when no browser has been attached for the idle time; every
// browser attached at that moment gets the text frame {"error":"远程会话已结束"}.
//
// A slow browser never slows the shell or the other browsers: each attached
// socket has a bounded queue of its own (256 output chunks, output arriving
// while earlier output waits joined onto it up to 64 KiB, plus the replay),
// sent one frame at a time, each started on the socket's I/O thread when the
// one before it has been written, so no thread waits for a browser; a socket
// whose queue is full is dropped, and its tab re-attaches and gets the
// replay. Keystrokes may be queued for the shell straight from the socket's
// I/O thread (tryWrite), so they reach the SSH connection's thread without a
// stop on another.
//
// Threads: every operation may be called from any thread. Locks: the hub's
// `mu`, each terminal's `mu` and `writeMu`, each client's `mu`. The reaper
// holds the hub's lock while it takes each terminal's lock in turn; a
// terminal's lock is held while a client's queue lock is taken; nothing takes
// them the other way round, and no lock is held while a terminal is opened or
// closed or while a frame is sent. Output arrives under the SSH session's
// own lock, which closing the shell takes too: so the shell is never closed
// from inside broadcast.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/httpd/httpd.h"
#include "internal/sshx/sshx.h"

namespace varnok::server {

// The text frame every browser attached to a terminal receives when it ends,
// whatever the reason (shell exit, close route, server deletion, idle time).
inline constexpr std::string_view kTerminalEndedFrame = "{\"error\":\"远程会话已结束\"}";

// A tab identifier as a part of a terminal session key: of its first 64 bytes
// only the ASCII letters, digits, "-", "." and "_" are kept; an empty result
// is "default". "a/b c" -> "abc"; "终端" -> "default".
[[nodiscard]] std::string sanitizeSessionID(std::string_view id);

// The terminal session key of a socket request: base ("srv:12", or "quick:"
// and the guest token), ":" and the sanitised first "sid" query value.
[[nodiscard]] std::string terminalSessionKey(const httpd::Request& r, std::string_view base);

// Opens and starts a remote shell; called by the hub with no lock held.
// `closed` is cancelled when the key is closed while the shell is still
// opening: the opener may give up then (the hub ends a shell that opens all
// the same).
using terminalOpener = std::function<base::Result<std::unique_ptr<sshx::Terminal>>(const base::Context& closed)>;

// getOrCreate's answer when the key was closed while its shell was opening,
// or shortly before (a tab's close that overtook its socket's request): the
// browser is told the session ended, as it would have been had the shell
// been open.
inline const base::Error ErrTerminalClosedWhileOpening = base::Error::Sentinel("远程会话已结束");

class persistentTerm;
class termClient;

// Threads started by one owner and joined by it: each is joined soon after
// its function returns (by the next Spawn or Sweep), and all of them by the
// destructor, which first asks them to stop.
class taskSet {
 public:
  taskSet() = default;
  ~taskSet();
  taskSet(const taskSet&) = delete;
  taskSet& operator=(const taskSet&) = delete;

  void Spawn(std::function<void(std::stop_token)> fn);
  // Joins the threads whose function has returned.
  void Sweep();
  [[nodiscard]] size_t Size() const;

 private:
  mutable std::mutex mu;
  std::list<std::jthread> running;         // guarded by mu
  std::vector<std::thread::id> finished;   // guarded by mu: returned, not yet joined
};

class terminalHub {
 public:
  using Clock = std::chrono::steady_clock;

  // The replay buffer keeps the last this many bytes of output.
  static constexpr size_t kReplayBytes = 1 << 20;
  // Output chunks (of up to 64 KiB once joined) a browser may be behind
  // before it is dropped.
  static constexpr size_t kClientChunks = 256;
  // Control messages a browser may be behind.
  static constexpr size_t kClientControls = 8;
  // A close that finds no opening of its key is held this long for an
  // opening of the key that comes after it; at most this many such keys are
  // held per owner, the owner's oldest forgotten first. The owner of a key is
  // the one who may close it: the administrator for every "srv:" key, and
  // each guest (or quick session) for the "quick:<token>:" keys of its
  // token. So a guest's closes never push the administrator's out.
  static constexpr Clock::duration kClosedKeyTTL = std::chrono::seconds(30);
  static constexpr size_t kMaxClosedKeys = 1024;

  // Starts the reaper, which every reapPeriod ends the terminals without a
  // browser for longer than idleTTL.
  terminalHub(Clock::duration idleTTL, Clock::duration reapPeriod);
  // Ends every terminal and joins every thread of the hub.
  ~terminalHub();
  terminalHub(const terminalHub&) = delete;
  terminalHub& operator=(const terminalHub&) = delete;

  // The live terminal of key, or a new one made with open when there is none
  // (an ended one is forgotten first). The opener runs with no lock held; its
  // error is returned unchanged and nothing is stored. When two callers open
  // the same new key at once, the first stored wins and the other's terminal
  // is closed. A close (or closePrefix) that names the key while it opens
  // cancels the opener's `closed` context and ends what it opens:
  // ErrTerminalClosedWhileOpening, and nothing is stored. So does a close
  // that came before and lies less than kClosedKeyTTL back, unless an
  // opening took it already: then the opener is not called. Such a close is
  // honoured once; the next opening of the key opens a shell. (The interface
  // never reuses a closed tab's identifier; a reload keeps it but sends no
  // close.)
  [[nodiscard]] base::Result<std::shared_ptr<persistentTerm>> getOrCreate(const std::string& key,
                                                                         const terminalOpener& open);
  // Attaches a browser socket: queues the replay for it (the clear-screen
  // bytes and the buffer from its first line feed when output was dropped
  // from the front), then live output, and starts sending. Returns nullptr
  // when the terminal has already ended; the socket is then closed.
  std::shared_ptr<termClient> attach(const std::shared_ptr<persistentTerm>& pt,
                                     std::shared_ptr<httpd::WebSocket> conn);
  // Keystrokes for the shell, serialised with other writers; failures are
  // ignored (the reader notices a dead shell).
  void write(persistentTerm& pt, std::string_view bytes);
  // The same without waiting, for a socket's I/O thread: false, with
  // nothing written, when it would wait (another writer is busy, the shell's
  // input is full, or the shell does not take input this way); the caller
  // then uses write().
  [[nodiscard]] bool tryWrite(persistentTerm& pt, std::string_view bytes);
  // A window change, rows first.
  base::Status resize(persistentTerm& pt, uint32_t rows, uint32_t cols);
  // The browser's socket has ended; the shell keeps running. Refreshes the
  // idle clock only when the client was still attached.
  void detach(persistentTerm& pt, const std::shared_ptr<termClient>& client);
  // Ends the terminal of key, if there is one, and any still opening. When
  // no opening was under way, the close is held for one that follows it (see
  // getOrCreate): a socket's request may reach the hub after its tab's close.
  void close(std::string_view key);
  // Ends every terminal whose key begins with prefix, and those still opening.
  void closePrefix(std::string_view prefix);

  // One reaper tick at `now`: ends every terminal without a browser whose last
  // attach or detach lies more than the idle time before now, and forgets
  // ended ones and held closes older than kClosedKeyTTL. The reaper thread
  // calls it every period; tests call it too.
  void reap(Clock::time_point now);

  // The number of terminals held.
  [[nodiscard]] size_t size() const;
  // The number of terminals still opening (for tests).
  [[nodiscard]] size_t opening() const;
  // The number of the hub's own threads (those that open and end terminals) not yet joined (for tests).
  [[nodiscard]] size_t threads() const { return tasks.Size(); }

 private:
  std::shared_ptr<persistentTerm> lookupLive(const std::string& key);
  void startReader(const std::shared_ptr<persistentTerm>& pt);
  void readLoop(const std::shared_ptr<persistentTerm>& pt);
  void broadcast(persistentTerm& pt, std::string_view chunk);
  void shutdown(persistentTerm& pt);
  void remove(const std::string& key, const persistentTerm& pt);
  void reapLoop(std::stop_token st);

  // One getOrCreate's opener at work.
  struct pendingOpen {
    base::CancelFunc cancel;  // cancels the opener's `closed` context
    bool closed = false;      // guarded by mu: a close named it meanwhile
  };
  // Marks the openings whose key pred accepts as closed and answers their
  // cancel functions, to be called once mu is released.
  template <typename Pred>
  std::vector<base::CancelFunc> closeOpeningsLocked(Pred pred);
  // Holds a close of key that no opening took, as of now.
  void holdCloseLocked(std::string_view key, Clock::time_point now);
  // Whether a close of key is held and younger than kClosedKeyTTL; takes it
  // either way.
  bool takeHeldCloseLocked(const std::string& key, Clock::time_point now);
  // Forgets the held closes older than kClosedKeyTTL, and owners left with none.
  void forgetStaleClosesLocked(Clock::time_point now);

  const Clock::duration idleTTL;
  const Clock::duration reapPeriod;

  mutable std::mutex mu;
  std::map<std::string, std::shared_ptr<persistentTerm>, std::less<>> sessions;  // guarded by mu
  std::multimap<std::string, pendingOpen, std::less<>> openings;                   // guarded by mu
  using heldKeys = std::map<std::string, Clock::time_point, std::less<>>;         // key -> when
  std::map<std::string, heldKeys, std::less<>> heldCloses;                         // guarded by mu: by owner

  taskSet tasks;         // readers
  std::jthread reaper;   // last: stopped and joined first
};

// The hub with the reaper ticking every 30 s.
[[nodiscard]] std::unique_ptr<terminalHub> newTerminalHubTTL(terminalHub::Clock::duration idleTTL);

}  // namespace varnok::server
