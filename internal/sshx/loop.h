// The I/O thread of one SSH connection and the channels it drives.
//
// A Connection owns a non-blocking libssh session and one thread that alone
// calls libssh for it, in an ssh_event loop woken by an eventfd. Every run,
// terminal or subsystem is a channel whose shared state (ChannelState) the
// callers' threads change under its lock and then Wake() the loop; the loop
// drives each channel as a state machine (queued, opening, pty request,
// start request, running, closing) after every poll and reports back through
// the same state and its condition variable. Internal to the SSH layer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/sshx/internal.h"
#include "internal/sshx/net.h"
#include "internal/sshx/sshx.h"

struct ssh_session_struct;

namespace varnok::sshx {

enum class ChannelKind { kSession, kExec, kShell, kSubsystem };

// What happens when a running channel reaches its deadline.
enum class DeadlineAction {
  kSignal,     // TERM, after 1 s KILL and close, after 1 s more close the connection
  kInterrupt,  // Ctrl-C, after 1 s TERM and close (pseudo-terminal runs)
};

// How the channel's output reaches the caller.
enum class OutputMode {
  kCollect,  // into a capped commandOutput; never holds the server back
  kStream,   // raw chunks (stdout and stderr) into a bounded queue
  kTerminal, // raw stdout chunks into a bounded queue; stderr discarded
};

struct PtySpec {
  std::string term;
  uint32_t rows = 24;
  uint32_t cols = 80;
};

// The queued output of a stream is bounded; past it the loop stops taking
// data from the channel, which holds the server back through the SSH window.
inline constexpr size_t kMaxQueuedOutput = 1 << 20;
// Writes wait while this much input is queued and not yet sent.
inline constexpr size_t kMaxQueuedInput = 1 << 20;

enum class ChannelPhase {
  kPending,  // not open yet (queued or opening)
  kOpen,     // open, waiting for its start request (terminals)
  kStarted,  // the shell, command or subsystem runs
  kEnded,    // finished: result, failure and output are final
};

// The state of one channel shared by the loop and the callers' threads. Every
// field below mu is guarded by it; the loop never calls libssh while holding
// it, and callers never block while holding it except in cv waits.
struct ChannelState {
  // Fixed before the channel is posted.
  OutputMode mode = OutputMode::kCollect;
  DeadlineAction onDeadline = DeadlineAction::kSignal;
  std::optional<base::Clock::time_point> deadline;
  base::Context ctx = base::Context::Background();  // names the deadline's error
  commandOutput* collector = nullptr;                // kCollect: owned by the caller, outlives the run

  std::mutex mu;
  std::condition_variable cv;

  // Requests of the callers.
  bool startRequested = false;
  ChannelKind kind = ChannelKind::kSession;
  std::string command;  // exec command or subsystem name
  std::optional<PtySpec> pty;
  bool eofAfterStart = false;  // exec runs: standard input is empty
  std::string input;           // bytes for the channel's input
  bool inputEOF = false;
  std::optional<std::pair<uint32_t, uint32_t>> resize;  // rows, cols
  bool closeRequested = false;
  std::optional<base::Error> cancelled;  // the caller's context was cancelled

  // Reports of the loop, made through SetPhaseLocked.
  ChannelPhase phase = ChannelPhase::kPending;
  bool started = false;  // phase was kStarted once: a command may end before its starter wakes
  std::optional<base::Error> failure;  // open/start failure, connection loss, deadline
  std::deque<std::string> chunks;      // kStream/kTerminal output not yet taken
  size_t queuedBytes = 0;
  size_t frontOffset = 0;  // bytes of chunks.front() already taken by Read
  bool paused = false;     // the loop stopped taking output: wake it after taking some
  std::optional<int> exitStatus;
  std::optional<std::string> exitSignal;

  // A terminal's output handed on as it arrives instead of queued in chunks.
  // The loop calls it holding sinkMu, and Close clears it holding sinkMu, so
  // it never runs once Close has returned. sinkMu is taken before mu.
  std::mutex sinkMu;
  std::unique_ptr<TerminalOutput> sink;  // guarded by sinkMu
  bool sinkEnded = false;                // guarded by sinkMu: sink->ended has run

  // The result once kEnded: failure if set, else the exit result.
  [[nodiscard]] base::Status ResultLocked() const;
  // Moves to phase p, remembering that the channel started.
  void SetPhaseLocked(ChannelPhase p);
  // With sinkMu held: hands the queued chunks, then more, to the sink, and
  // the end once the channel has ended; false (nothing done) without a sink.
  bool FeedSinkLocked(std::string_view more);
};

class Connection {
 public:
  // Takes over session (connected, authenticated, non-blocking), the socket
  // handed to it (closed once the session is freed) and the dup of that
  // socket used to shut it down from other threads, and starts the I/O
  // thread.
  Connection(ssh_session_struct* session, int handedSocket, UniqueFd socketDup, std::string name);
  ~Connection();  // closes the connection and joins the thread
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Hands a channel to the loop. On a dead connection the channel ends at
  // once with the connection's error.
  void Post(std::shared_ptr<ChannelState> ch);
  // Wakes the loop after a caller changed a posted channel's state.
  void Wake();
  // Closes the connection from any thread: the socket is shut down at once
  // and every channel ends with cause (an ErrConnectionLost error).
  void Kill(const base::Error& cause);
  // An orderly close (disconnect message), then the thread is joined. Not
  // from the loop's own thread.
  void Close();
  [[nodiscard]] bool Alive() const;

  // Sends a keepalive request every interval; a reply (accept or refusal)
  // must come within timeout, else the connection is killed. onDead runs on
  // the I/O thread when the connection dies for any reason; it must not
  // block or call back into this connection; without one, an earlier
  // onDead stays.
  void EnableKeepalive(base::Clock::duration interval, base::Clock::duration timeout, std::function<void()> onDead);
  // Kills the connection at `at` unless disarmed first (the start deadline of
  // a terminal that owns its connection).
  void ArmKillTimer(base::Clock::time_point at);
  void DisarmKillTimer();

 private:
  struct Loop;
  void run(std::stop_token st);

  const std::string name;
  const int handedSocket;  // the descriptor libssh works on; see closeHandedSocket
  UniqueFd socketDup;
  Waker waker;

  mutable std::mutex mu;
  std::vector<std::shared_ptr<ChannelState>> posted;  // guarded by mu; taken each iteration
  bool dead = false;                                  // guarded by mu
  std::optional<base::Error> deathCause;              // guarded by mu
  std::optional<base::Error> killRequested;           // guarded by mu
  bool closeRequested = false;                        // guarded by mu
  struct KeepaliveConfig {
    base::Clock::duration interval;
    base::Clock::duration timeout;
  };
  std::optional<KeepaliveConfig> keepalive;              // guarded by mu
  std::function<void()> onDead;                          // guarded by mu
  std::optional<base::Clock::time_point> killAt;         // guarded by mu

  std::unique_ptr<Loop> loop;  // used by the I/O thread only
  std::mutex joinMu;           // serialises joining thread (Close from several threads)
  std::jthread thread;         // last: joined before the rest goes
};

class Client;
class Terminal;

// The layer's own access to the private parts of Client and TerminalSession.
struct ClientAccess {
  // A Client over a connection (dial.cpp).
  static std::unique_ptr<Client> make(std::shared_ptr<Connection> conn);
  static std::shared_ptr<Connection> connection(Client& c);
  // Opens a terminal on client that owns it: until the terminal has started,
  // the connection is closed at `deadline` or when ctx is cancelled
  // (client.cpp).
  [[nodiscard]] static base::Result<std::unique_ptr<Terminal>> openOwnedTerminal(std::unique_ptr<Client> client,
                                                                                base::Clock::time_point deadline,
                                                                                const base::Context& ctx);
};

}  // namespace varnok::sshx
