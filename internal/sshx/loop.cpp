#include "internal/sshx/loop.h"

#include <poll.h>
#include <sys/socket.h>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>

#include <algorithm>
#include <array>
#include <list>
#include <optional>

#include "internal/sshx/slots.h"
#include "internal/sshx/sshx.h"

namespace varnok::sshx {

namespace {

using Clock = base::Clock;
using namespace std::chrono_literals;

// Retry of an open refused for the session limit: the slot of a closed
// channel is freed a moment after its close reached the server.
constexpr auto kRetryFirst = 10ms;
constexpr auto kRetryMax = 250ms;
// Teardown of a run at its deadline: signal, then 1 s later KILL and close,
// then 1 s later the whole connection when the server did not let go.
constexpr auto kTeardownStep = 1s;
// A reply to a request in flight, or the server's close after ours.
constexpr auto kReplyGrace = 2s;
constexpr auto kMaxPollWait = 1000ms;
constexpr size_t kReadSlice = 64 * 1024;

base::Error lostError(std::string_view detail) {
  return base::Error(fmt::format("ssh: connection lost: {}", detail), ErrConnectionLost);
}

}  // namespace

base::Status ChannelState::ResultLocked() const {
  if (failure) return base::Fail(*failure);
  return exitResult(exitStatus, exitSignal);
}

void ChannelState::SetPhaseLocked(ChannelPhase p) {
  phase = p;
  if (p == ChannelPhase::kStarted) started = true;
}

bool ChannelState::FeedSinkLocked(std::string_view more) {
  if (!sink) return false;
  // Output queued before the sink was set is rare: the queue is taken only
  // when it holds some (an empty deque still allocates its map).
  std::optional<std::deque<std::string>> queued;
  size_t skip = 0;
  bool ended;
  {
    std::scoped_lock lock(mu);
    if (!chunks.empty()) {
      queued.emplace().swap(chunks);
      skip = frontOffset;
    }
    frontOffset = 0;
    queuedBytes = 0;
    ended = phase == ChannelPhase::kEnded;
  }
  if (queued) {
    for (auto& c : *queued) {
      sink->data(std::string_view(c).substr(skip));
      skip = 0;
    }
  }
  if (!more.empty()) sink->data(more);
  if (ended && !sinkEnded) {
    sinkEnded = true;
    sink->ended();
  }
  return true;
}

// One channel as the I/O thread sees it.
struct LoopChannel {
  enum class S { kQueued, kOpening, kOpen, kPty, kStart, kRunning, kClosing, kGone };

  std::shared_ptr<ChannelState> st;
  ssh_channel ch = nullptr;
  ssh_channel_callbacks_struct cb{};
  commandOutput* collector = nullptr;  // cleared once the caller has its result
  Clock::time_point* heard = nullptr;  // the loop's lastHeard
  S s = S::kQueued;

  Clock::time_point retryAt{};
  int refusals = 0;
  bool counted = false;     // holds one of the connection's session slots
  bool aboveLimit = false;  // its open tries above the learned session limit
  bool confirmed = false;   // the server confirmed the open

  bool finished = false;  // the caller has its result
  std::optional<base::Error> endError;  // deadline or cancellation: the result once the channel is gone
  bool abandoned = false;               // a request is in flight past the deadline or a close
  Clock::time_point abandonAt{};
  int teardownStage = 0;
  Clock::time_point teardownAt{};
  std::optional<Clock::time_point> closeWaitUntil;
  bool killOnCloseTimeout = false;

  bool remoteClosed = false;
  bool eofSent = false;
  bool inputEOF = false;
  bool withPty = false;
  std::string outPending;
};

struct Connection::Loop {
  Connection& conn;
  ssh_session session;
  ssh_event event = nullptr;
  std::list<std::unique_ptr<LoopChannel>> channels;
  sessionSlots slots;

  std::optional<KeepaliveConfig> keepalive;
  Clock::time_point nextProbe{};
  bool probeInFlight = false;
  Clock::time_point probeDeadline{};
  Clock::time_point lastHeard{};  // when the server last sent a channel's data
  std::optional<Clock::time_point> killAt;

  bool died = false;

  Loop(Connection& c, ssh_session s) : conn(c), session(s) {}

  // --- libssh callbacks: they only record; no libssh calls from here ---

  static int onData(ssh_session, ssh_channel, void* data, uint32_t len, int isStderr, void* userdata) {
    auto* c = static_cast<LoopChannel*>(userdata);
    if (c->heard) *c->heard = Clock::now();
    std::string_view bytes(static_cast<const char*>(data), len);
    if (c->finished) return static_cast<int>(len);
    auto& st = *c->st;
    if (st.mode == OutputMode::kCollect) {
      if (c->collector) c->collector->Write(bytes);
      return static_cast<int>(len);
    }
    if (st.mode == OutputMode::kTerminal && isStderr) return static_cast<int>(len);
    if (st.mode == OutputMode::kTerminal) {
      std::scoped_lock sinkLock(st.sinkMu);
      if (st.FeedSinkLocked(bytes)) return static_cast<int>(len);
    }
    size_t take;
    {
      std::scoped_lock lock(st.mu);
      if (st.closeRequested) return static_cast<int>(len);
      if (st.queuedBytes >= kMaxQueuedOutput) {
        st.paused = true;
        return 0;
      }
      take = std::min<size_t>(len, kMaxQueuedOutput - st.queuedBytes);
      st.chunks.emplace_back(bytes.substr(0, take));
      st.queuedBytes += take;
      if (take < len) st.paused = true;
    }
    st.cv.notify_all();
    return static_cast<int>(take);
  }

  static void onClose(ssh_session, ssh_channel, void* userdata) {
    static_cast<LoopChannel*>(userdata)->remoteClosed = true;
  }

  static void onExitStatus(ssh_session, ssh_channel, int status, void* userdata) {
    auto& st = *static_cast<LoopChannel*>(userdata)->st;
    std::scoped_lock lock(st.mu);
    st.exitStatus = status;
  }

  static void onExitSignal(ssh_session, ssh_channel, const char* signal, int, const char*, const char*,
                           void* userdata) {
    auto& st = *static_cast<LoopChannel*>(userdata)->st;
    std::scoped_lock lock(st.mu);
    st.exitSignal = signal ? signal : "";
  }

  static int onWake(socket_t fd, int, void* userdata) {
    static_cast<Loop*>(userdata)->conn.waker.Clear();
    return 0;
  }

  // --- reporting to the caller ---

  void finish(LoopChannel& c, std::optional<base::Error> failure) {
    if (c.finished) return;
    c.finished = true;
    c.collector = nullptr;
    {
      std::scoped_lock lock(c.st->mu);
      if (failure && !c.st->failure) c.st->failure = std::move(failure);
      c.st->SetPhaseLocked(ChannelPhase::kEnded);
    }
    c.st->cv.notify_all();
    if (c.st->mode == OutputMode::kTerminal) {
      std::scoped_lock sinkLock(c.st->sinkMu);
      (void)c.st->FeedSinkLocked({});
    }
  }

  // Output the loop took from libssh's buffer: to the terminal's sink, or
  // into the queue.
  void queueOutput(LoopChannel& c, std::string_view bytes) {
    if (c.st->mode == OutputMode::kTerminal) {
      std::scoped_lock sinkLock(c.st->sinkMu);
      if (c.st->FeedSinkLocked(bytes)) return;
    }
    {
      std::scoped_lock lock(c.st->mu);
      c.st->chunks.emplace_back(bytes);
      c.st->queuedBytes += bytes.size();
    }
    c.st->cv.notify_all();
  }

  void setPhase(LoopChannel& c, ChannelPhase p) {
    {
      std::scoped_lock lock(c.st->mu);
      c.st->SetPhaseLocked(p);
    }
    c.st->cv.notify_all();
  }

  // --- channel handles ---

  void releaseSlot(LoopChannel& c) {
    if (c.counted) slots.Released(c.confirmed, Clock::now());
    settleAbove(c);
    c.counted = false;
    c.confirmed = false;
  }

  void settleAbove(LoopChannel& c) {
    if (!c.aboveLimit) return;
    slots.TriedAbove();
    c.aboveLimit = false;
  }

  // Frees the libssh channel. Never ssh_channel_close on a refused open:
  // closing names a remote channel that is not ours and sshd drops the link.
  void freeChannel(LoopChannel& c) {
    if (c.ch != nullptr) {
      ssh_remove_channel_callbacks(c.ch, &c.cb);
      ssh_channel_free(c.ch);
      c.ch = nullptr;
    }
    releaseSlot(c);
  }

  void gone(LoopChannel& c, std::optional<base::Error> failure) {
    finish(c, std::move(failure));
    freeChannel(c);
    c.s = LoopChannel::S::kGone;
  }

  // Sends our close on an open channel and waits for the server's.
  void startClose(LoopChannel& c, bool killOnTimeout) {
    if (c.ch != nullptr && !c.remoteClosed) ssh_channel_close(c.ch);
    c.s = LoopChannel::S::kClosing;
    c.closeWaitUntil = Clock::now() + (killOnTimeout ? kTeardownStep : kReplyGrace);
    c.killOnCloseTimeout = killOnTimeout;
  }

  // Takes what libssh still buffers for a stream that was paused, so that a
  // command that ended normally hands over all of its output.
  void drainBuffered(LoopChannel& c) {
    if (c.ch == nullptr || c.st->mode == OutputMode::kCollect) return;
    std::array<char, kReadSlice> buf;
    for (int isStderr = 0; isStderr <= 1; ++isStderr) {
      for (;;) {
        int n = ssh_channel_read_nonblocking(c.ch, buf.data(), buf.size(), isStderr);
        if (n <= 0) break;
        if (c.finished || (c.st->mode == OutputMode::kTerminal && isStderr)) continue;
        queueOutput(c, std::string_view(buf.data(), static_cast<size_t>(n)));
      }
    }
  }

  // The channel ended on the server's side: the result is final.
  void complete(LoopChannel& c) {
    drainBuffered(c);
    gone(c, c.endError);
  }

  // Resumes taking output once the caller has taken some of the queue.
  void resume(LoopChannel& c) {
    std::array<char, kReadSlice> buf;
    for (;;) {
      {
        std::scoped_lock lock(c.st->mu);
        if (c.st->queuedBytes >= kMaxQueuedOutput) {
          c.st->paused = true;
          return;
        }
      }
      bool any = false;
      for (int isStderr = 0; isStderr <= 1; ++isStderr) {
        int n = ssh_channel_read_nonblocking(c.ch, buf.data(), buf.size(), isStderr);
        if (n <= 0) continue;
        any = true;
        if (c.st->mode == OutputMode::kTerminal && isStderr) continue;
        queueOutput(c, std::string_view(buf.data(), static_cast<size_t>(n)));
      }
      if (!any) return;
    }
  }

  std::chrono::milliseconds retryDelay(int refusals) {
    auto d = kRetryFirst * (1 << std::min(refusals, 5));
    return std::min<std::chrono::milliseconds>(d, kRetryMax);
  }

  // --- the deadline of a run ---

  void onDeadline(LoopChannel& c, const base::Error& err) {
    if (c.finished || c.endError) return;
    c.endError = err;
    using S = LoopChannel::S;
    switch (c.s) {
      case S::kQueued: gone(c, err); return;
      case S::kOpening:
      case S::kPty:
      case S::kStart:
        // A request is on its way: wait a moment for its reply, so that the
        // channel can be closed properly; a server that never answers costs
        // the connection.
        c.abandoned = true;
        c.abandonAt = Clock::now() + kReplyGrace;
        return;
      case S::kOpen: startClose(c, false); finish(c, err); return;
      case S::kRunning:
        if (c.st->onDeadline == DeadlineAction::kSignal) {
          // Closing alone leaves the remote process running: signal it.
          ssh_channel_request_send_signal(c.ch, "TERM");
        } else {
          ssh_channel_write(c.ch, "\x03", 1);
        }
        c.teardownStage = 1;
        c.teardownAt = Clock::now() + kTeardownStep;
        return;
      case S::kClosing:
      case S::kGone: return;
    }
  }

  void teardownStep(LoopChannel& c) {
    if (c.teardownStage != 1 || Clock::now() < c.teardownAt) return;
    c.teardownStage = 2;
    if (c.st->onDeadline == DeadlineAction::kSignal) {
      ssh_channel_request_send_signal(c.ch, "KILL");
      startClose(c, true);
      return;
    }
    // A pseudo-terminal run had its Ctrl-C and a second of grace.
    ssh_channel_request_send_signal(c.ch, "TERM");
    startClose(c, true);
    c.closeWaitUntil = Clock::now() + kReplyGrace;
    finish(c, c.endError);
  }

  // --- driving one channel ---

  struct Requests {
    bool close = false;
    std::optional<base::Error> cancelled;
    bool start = false;
    std::optional<std::pair<uint32_t, uint32_t>> resize;
    bool resume = false;
  };

  Requests takeRequests(LoopChannel& c) {
    Requests r;
    bool wroteSpace = false;
    {
      std::scoped_lock lock(c.st->mu);
      r.close = c.st->closeRequested;
      r.cancelled = c.st->cancelled;
      r.start = c.st->startRequested;
      if (c.s == LoopChannel::S::kRunning) {
        r.resize = c.st->resize;
        c.st->resize.reset();
        if (c.outPending.empty() && !c.st->input.empty()) {
          c.outPending.swap(c.st->input);
          wroteSpace = true;
        }
        if (c.st->inputEOF) c.inputEOF = true;
        r.resume = c.st->paused && c.st->queuedBytes < kMaxQueuedOutput;
        if (r.resume) c.st->paused = false;
      }
    }
    if (wroteSpace) c.st->cv.notify_all();
    return r;
  }

  void drive(LoopChannel& c) {
    using S = LoopChannel::S;
    auto now = Clock::now();
    Requests r = takeRequests(c);
    if (!c.finished && !c.endError) {
      if (r.cancelled) {
        onDeadline(c, *r.cancelled);
      } else if (c.st->deadline && now >= *c.st->deadline) {
        onDeadline(c, c.st->ctx.Err().value_or(base::ErrDeadlineExceeded));
      }
    }
    if (r.close && !c.abandoned && (c.s == S::kOpening || c.s == S::kPty || c.s == S::kStart)) {
      c.abandoned = true;
      c.abandonAt = now + kReplyGrace;
    }
    if (c.abandoned && now >= c.abandonAt && c.s != S::kClosing && c.s != S::kGone) {
      // The server never answered the request: only closing the connection
      // ends it.
      killConnection(c);
      return;
    }

    switch (c.s) {
      case S::kQueued: {
        if (r.close || c.endError) return gone(c, c.endError);
        if (now < c.retryAt || !slots.MayOpen(now)) return;
        c.ch = ssh_channel_new(session);
        if (c.ch == nullptr) return gone(c, base::Error(fmt::format("ssh: new channel: {}", ssh_get_error(session))));
        c.cb = {};
        c.cb.userdata = &c;
        c.heard = &lastHeard;
        c.cb.channel_data_function = &Loop::onData;
        c.cb.channel_close_function = &Loop::onClose;
        c.cb.channel_exit_status_function = &Loop::onExitStatus;
        c.cb.channel_exit_signal_function = &Loop::onExitSignal;
        ssh_callbacks_init(&c.cb);
        ssh_set_channel_callbacks(c.ch, &c.cb);
        c.counted = true;
        c.aboveLimit = slots.Opening();
        c.s = S::kOpening;
        [[fallthrough]];
      }
      case S::kOpening: {
        int rc = ssh_channel_open_session(c.ch);
        if (rc == SSH_AGAIN) return;
        if (rc != SSH_OK) return openRefused(c);
        c.confirmed = true;
        slots.Confirmed(Clock::now());
        settleAbove(c);
        if (c.abandoned || c.endError) {
          startClose(c, false);
          return finish(c, c.endError);
        }
        c.s = S::kOpen;
        setPhase(c, ChannelPhase::kOpen);
        [[fallthrough]];
      }
      case S::kOpen: {
        if (r.close) {
          startClose(c, false);
          return finish(c, std::nullopt);
        }
        if (!r.start) return;
        bool withPty;
        {
          std::scoped_lock lock(c.st->mu);
          withPty = c.st->pty.has_value();
        }
        c.withPty = withPty;
        c.s = S::kPty;
        [[fallthrough]];
      }
      case S::kPty: {
        if (c.withPty) {
          PtySpec pty;
          {
            std::scoped_lock lock(c.st->mu);
            pty = *c.st->pty;
          }
          // libssh 0.10 sends an empty mode list: the server's defaults apply.
          int rc = ssh_channel_request_pty_size(c.ch, pty.term.c_str(), static_cast<int>(pty.cols),
                                                static_cast<int>(pty.rows));
          if (rc == SSH_AGAIN) return;
          if (!requestAnswered(c, rc, "ssh: pty-req failed")) return;
        }
        c.s = S::kStart;
        [[fallthrough]];
      }
      case S::kStart: {
        ChannelKind kind;
        std::string command;
        bool eofAfterStart;
        {
          std::scoped_lock lock(c.st->mu);
          kind = c.st->kind;
          command = c.st->command;
          eofAfterStart = c.st->eofAfterStart;
        }
        int rc;
        std::string refusal;
        switch (kind) {
          case ChannelKind::kExec:
            rc = ssh_channel_request_exec(c.ch, command.c_str());
            refusal = fmt::format("ssh: command {} failed", command);
            break;
          case ChannelKind::kSubsystem:
            rc = ssh_channel_request_subsystem(c.ch, command.c_str());
            refusal = "ssh: subsystem request failed";
            break;
          default:
            rc = ssh_channel_request_shell(c.ch);
            refusal = "ssh: could not start shell";
            break;
        }
        if (rc == SSH_AGAIN) return;
        if (!requestAnswered(c, rc, refusal)) return;
        c.s = S::kRunning;
        if (eofAfterStart) c.inputEOF = true;
        setPhase(c, ChannelPhase::kStarted);
        if (c.endError) {
          // Started just as its deadline passed: tear it down like a run.
          auto err = *c.endError;
          c.endError.reset();
          onDeadline(c, err);
        }
        return drive(c);
      }
      case S::kRunning: {
        if (c.remoteClosed) return complete(c);
        if (r.close && !c.endError) {
          startClose(c, false);
          return finish(c, std::nullopt);
        }
        if (r.resize && c.withPty) ssh_channel_change_pty_size(c.ch, static_cast<int>(r.resize->second),
                                                               static_cast<int>(r.resize->first));
        writePending(c);
        if (r.resume) resume(c);
        teardownStep(c);
        return;
      }
      case S::kClosing: {
        if (c.remoteClosed) return complete(c);
        if (c.closeWaitUntil && now >= *c.closeWaitUntil) {
          if (c.killOnCloseTimeout) return killConnection(c);
          return gone(c, c.endError);
        }
        return;
      }
      case S::kGone: return;
    }
  }

  // After a pty or start request: true when accepted. A refusal ends the
  // channel with refusal's text; an abandoned channel is closed either way.
  bool requestAnswered(LoopChannel& c, int rc, const std::string& refusal) {
    if (rc != SSH_OK) {
      if (!connected()) return false;
      startClose(c, false);
      finish(c, c.endError ? *c.endError : base::Error(refusal));
      return false;
    }
    if (c.abandoned) {
      startClose(c, false);
      finish(c, c.endError);
      return false;
    }
    return true;
  }

  void openRefused(LoopChannel& c) {
    if (!connected()) return;  // the connection's death fails it
    std::string why = ssh_get_error(session);
    freeChannel(c);
    if (c.abandoned || c.endError) return gone(c, c.endError);
    if (slots.Refused(Clock::now()) == sessionSlots::Refusal::kFail) {
      return gone(c, base::Error(fmt::format("ssh: open session: {}", why)));
    }
    // Refused while other sessions hold slots, or have just left them: the
    // server's session limit (MaxSessions). Queue and retry once a slot
    // frees.
    c.retryAt = Clock::now() + retryDelay(c.refusals++);
    c.s = LoopChannel::S::kQueued;
  }

  void writePending(LoopChannel& c) {
    while (!c.outPending.empty()) {
      int n = ssh_channel_write(c.ch, c.outPending.data(), static_cast<uint32_t>(c.outPending.size()));
      if (n <= 0) break;
      c.outPending.erase(0, static_cast<size_t>(n));
      if (c.outPending.empty()) {
        // Take what the writers queued meanwhile.
        {
          std::scoped_lock lock(c.st->mu);
          c.outPending.swap(c.st->input);
        }
        c.st->cv.notify_all();
      }
    }
    if (c.outPending.empty() && c.inputEOF && !c.eofSent) {
      ssh_channel_send_eof(c.ch);
      c.eofSent = true;
    }
  }

  // The channel's teardown did not complete: the run learns that the whole
  // connection was closed for it, every other channel that it was lost.
  void killConnection(LoopChannel& c) {
    auto err = c.endError ? closedTransportError(*c.endError)
                          : lostError("the server did not answer a channel request in time");
    finish(c, err);
    die(lostError("closed to end a run that the server did not let go"));
  }

  bool connected() const {
    return ssh_is_connected(session) != 0 && (ssh_get_status(session) & (SSH_CLOSED | SSH_CLOSED_ERROR)) == 0;
  }

  // --- the connection ---

  void die(const base::Error& cause) {
    if (died) return;
    died = true;
    std::vector<std::shared_ptr<ChannelState>> late;
    std::function<void()> notify;
    {
      std::scoped_lock lock(conn.mu);
      conn.dead = true;
      conn.deathCause = cause;
      late.swap(conn.posted);
      notify = conn.onDead;
    }
    // The list itself stays: driveAll may be iterating it.
    for (auto& c : channels) {
      // A run already in its deadline's teardown learns that the connection
      // was closed for it.
      finish(*c, c->endError ? closedTransportError(*c->endError) : cause);
      if (c->ch != nullptr) {
        ssh_remove_channel_callbacks(c->ch, &c->cb);
        ssh_channel_free(c->ch);
      }
      c->ch = nullptr;
      c->s = LoopChannel::S::kGone;
    }
    // After the channels: disconnecting frees whatever channels are left.
    ssh_disconnect(session);
    // The socket stays open until the session is freed (and the dup kept for
    // Kill longer): shut it down so that the server sees the end now.
    ::shutdown(conn.socketDup.get(), SHUT_RDWR);
    for (auto& st : late) {
      {
        std::scoped_lock lock(st->mu);
        st->failure = cause;
        st->SetPhaseLocked(ChannelPhase::kEnded);
      }
      st->cv.notify_all();
    }
    if (notify) notify();
  }

  void probe() {
    if (!keepalive || died) return;
    auto now = Clock::now();
    if (probeInFlight) {
      // While the keepalive is pending this sends nothing: it only reports
      // the pending global request's state.
      int rc = ssh_channel_cancel_forward(session, "", 0);
      if (rc == SSH_AGAIN) {
        // The server reads the request only after all this side sent before
        // it: behind an upload on a slow link the answer comes late. A server
        // that keeps sending in the meantime is alive all the same.
        const auto heardUntil = lastHeard + keepalive->timeout;
        if (now >= probeDeadline && now < heardUntil) probeDeadline = heardUntil;
        if (now >= probeDeadline) die(lostError("keepalive timed out"));
        return;
      }
      if (rc == SSH_OK || ssh_get_error_code(session) == SSH_REQUEST_DENIED) {
        probeInFlight = false;
        return;
      }
      die(lostError(fmt::format("keepalive: {}", ssh_get_error(session))));
      return;
    }
    if (now >= nextProbe) {
      ssh_send_keepalive(session);
      probeInFlight = true;
      probeDeadline = now + keepalive->timeout;
      nextProbe = now + keepalive->interval;
    }
  }

  int pollTimeout() {
    auto now = Clock::now();
    auto until = now + kMaxPollWait;
    auto consider = [&](Clock::time_point t) { until = std::min(until, t); };
    for (auto& c : channels) {
      if (c->st->deadline && !c->endError && !c->finished) consider(*c->st->deadline);
      if (c->abandoned) consider(c->abandonAt);
      if (c->teardownStage == 1) consider(c->teardownAt);
      if (c->closeWaitUntil) consider(*c->closeWaitUntil);
      if (c->s == LoopChannel::S::kQueued) consider(std::max(c->retryAt, slots.NextOpen(now)));
    }
    if (keepalive) consider(probeInFlight ? std::min(probeDeadline, now + 50ms) : nextProbe);
    if (killAt) consider(*killAt);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
    return static_cast<int>(std::clamp<long long>(ms + (until > now ? 1 : 0), 0, kMaxPollWait.count()));
  }

  void driveAll() {
    // A channel that ends frees a slot that a queued one may take at once.
    for (int pass = 0; pass < 4; ++pass) {
      size_t before = slots.Used();
      for (auto& c : channels) {
        if (died) return;
        drive(*c);
      }
      if (died) return;
      channels.remove_if([](const std::unique_ptr<LoopChannel>& c) { return c->s == LoopChannel::S::kGone; });
      if (slots.Used() >= before) break;
    }
  }

  void run(std::stop_token stop) {
    event = ssh_event_new();
    if (event == nullptr || ssh_event_add_session(event, session) != SSH_OK ||
        ssh_event_add_fd(event, conn.waker.get(), POLLIN, &Loop::onWake, this) != SSH_OK) {
      die(lostError("cannot set up the event loop"));
      cleanup();
      return;
    }
    while (!died) {
      std::vector<std::shared_ptr<ChannelState>> fresh;
      std::optional<base::Error> kill;
      bool close;
      std::optional<KeepaliveConfig> ka;
      {
        std::scoped_lock lock(conn.mu);
        fresh.swap(conn.posted);
        kill = conn.killRequested;
        close = conn.closeRequested || stop.stop_requested();
        ka = conn.keepalive;
        killAt = conn.killAt;
      }
      for (auto& st : fresh) {
        auto c = std::make_unique<LoopChannel>();
        c->st = std::move(st);
        c->collector = c->st->collector;
        channels.push_back(std::move(c));
      }
      if (kill) {
        die(*kill);
        break;
      }
      if (close) {
        die(lostError("connection closed"));
        break;
      }
      if (killAt && Clock::now() >= *killAt) {
        die(lostError("the terminal did not start before its deadline"));
        break;
      }
      if (ka && !keepalive) nextProbe = Clock::now() + ka->interval;
      keepalive = ka;

      driveAll();
      if (died) break;
      if (!connected()) {
        die(lostError(ssh_get_error(session)));
        break;
      }
      probe();
      if (died) break;
      ssh_event_dopoll(event, pollTimeout());
      if (!connected()) die(lostError(ssh_get_error(session)));
    }
    cleanup();
  }

  void cleanup() {
    if (event != nullptr) {
      ssh_event_remove_fd(event, conn.waker.get());
      ssh_event_remove_session(event, session);
      ssh_event_free(event);
      event = nullptr;
    }
    ssh_free(session);
    session = nullptr;
    closeHandedSocket(conn.handedSocket, conn.socketDup);
  }
};

Connection::Connection(ssh_session_struct* session, int handedSocket, UniqueFd socketDup, std::string name)
    : name(std::move(name)),
      handedSocket(handedSocket),
      socketDup(std::move(socketDup)),
      loop(std::make_unique<Loop>(*this, session)) {
  thread = std::jthread([this](std::stop_token st) { run(st); });
}

Connection::~Connection() { Close(); }

void Connection::run(std::stop_token st) { loop->run(st); }

void Connection::Post(std::shared_ptr<ChannelState> ch) {
  {
    std::scoped_lock lock(mu);
    if (!dead) {
      // Bounded by the callers: each posts its channel and waits for it.
      posted.push_back(ch);
      ch.reset();
    }
  }
  if (ch) {
    std::optional<base::Error> cause;
    {
      std::scoped_lock lock(mu);
      cause = deathCause;
    }
    {
      std::scoped_lock lock(ch->mu);
      ch->failure = cause.value_or(lostError("connection closed"));
      ch->SetPhaseLocked(ChannelPhase::kEnded);
    }
    ch->cv.notify_all();
    return;
  }
  Wake();
}

void Connection::Wake() { waker.Signal(); }

void Connection::Kill(const base::Error& cause) {
  {
    std::scoped_lock lock(mu);
    if (!killRequested) killRequested = cause;
  }
  // Wakes a loop stuck on a frozen peer at once; the loop frees the session.
  ::shutdown(socketDup.get(), SHUT_RDWR);
  Wake();
}

void Connection::Close() {
  {
    std::scoped_lock lock(mu);
    closeRequested = true;
  }
  Wake();
  if (thread.get_id() == std::this_thread::get_id()) return;
  // Several threads may close at once (two runs reaching their deadlines on
  // one frozen connection): one joins, the others wait for that join.
  std::scoped_lock join(joinMu);
  if (thread.joinable()) thread.join();
}

bool Connection::Alive() const {
  std::scoped_lock lock(mu);
  return !dead && !killRequested && !closeRequested;
}

void Connection::EnableKeepalive(base::Clock::duration interval, base::Clock::duration timeout,
                                 std::function<void()> fn) {
  {
    std::scoped_lock lock(mu);
    keepalive = KeepaliveConfig{interval, timeout};
    if (fn) onDead = std::move(fn);  // none given: the one set before stays
  }
  Wake();
}

void Connection::ArmKillTimer(base::Clock::time_point at) {
  {
    std::scoped_lock lock(mu);
    killAt = at;
  }
  Wake();
}

void Connection::DisarmKillTimer() {
  std::scoped_lock lock(mu);
  killAt.reset();
}

}  // namespace varnok::sshx
