// Client: command runs, terminals and subsystem channels, each a channel
// posted to the connection's I/O thread. The caller's thread waits on the
// channel's state and runs the caller's callbacks itself, so no callback
// ever runs on the I/O thread or after its run has returned.
#include <algorithm>
#include <cstring>

#include "internal/sshx/internal.h"
#include "internal/sshx/loop.h"
#include "internal/sshx/proxy.h"
#include "internal/sshx/sshx.h"

namespace varnok::sshx {

namespace {

using Clock = base::Clock;
using namespace std::chrono_literals;

// A waiting caller gives the I/O thread this long past the run's deadline
// (whose teardown takes at most about 2 s) before it closes the connection
// itself; it never comes to that while the loop works.
constexpr auto kWaitSafety = 10s;

Clock::time_point runDeadline(const base::Context& ctx, Clock::duration timeout) {
  auto at = Clock::now() + timeout;
  if (auto d = ctx.Deadline(); d && *d < at) at = *d;
  return at;
}

base::Error sessionEnded() { return base::Error("ssh: session ended", ErrEOF); }

// The state of a command run: the loop opens the channel and starts command
// at once, and ends the run at deadline (or when ctx is cancelled).
std::shared_ptr<ChannelState> newRunState(const base::Context& ctx, std::string_view command, OutputMode mode,
                                          Clock::time_point deadline) {
  auto st = std::make_shared<ChannelState>();
  st->mode = mode;
  st->deadline = deadline;
  st->ctx = ctx;
  st->startRequested = true;
  st->kind = ChannelKind::kExec;
  st->command = std::string(command);
  return st;
}

// Registers a cancellation of ctx as a request of the channel.
base::Context::Registration watchCancel(const base::Context& ctx, const std::shared_ptr<ChannelState>& st,
                                        Connection& conn) {
  return ctx.OnCancel([st, &conn] {
    {
      std::scoped_lock lock(st->mu);
      st->cancelled = base::ErrCanceled;
    }
    conn.Wake();
  });
}

// Waits under lk until pred holds. Past `safety` the connection is closed,
// which ends every channel on it promptly.
template <typename Pred>
void waitOrKill(std::unique_lock<std::mutex>& lk, ChannelState& st, Connection& conn, Clock::time_point safety,
                Pred pred) {
  bool killed = false;
  while (!pred()) {
    if (killed) {
      st.cv.wait(lk);
      continue;
    }
    if (st.cv.wait_until(lk, safety) == std::cv_status::timeout && !pred()) {
      lk.unlock();
      conn.Kill(base::Error("ssh: connection lost: a run did not end in time", ErrConnectionLost));
      lk.lock();
      killed = true;
    }
  }
}

// Hands the queued chunks to fn one at a time until the channel ends. After
// a failure (deadline, lost connection) what is left is dropped.
base::Status streamToEnd(ChannelState& st, Connection& conn, Clock::time_point deadline, const ChunkFunc& fn) {
  std::unique_lock lk(st.mu);
  const Clock::time_point safety = deadline + kWaitSafety;
  for (;;) {
    waitOrKill(lk, st, conn, safety, [&] { return !st.chunks.empty() || st.phase == ChannelPhase::kEnded; });
    if (st.phase == ChannelPhase::kEnded && st.failure) break;
    if (st.chunks.empty()) break;
    std::string chunk = std::move(st.chunks.front());
    st.chunks.pop_front();
    st.queuedBytes -= chunk.size();
    bool resume = st.paused;
    lk.unlock();
    if (resume) conn.Wake();
    fn(chunk);
    lk.lock();
  }
  return st.ResultLocked();
}

// Reads queued output of a terminal or channel into buf.
base::Result<size_t> readQueued(ChannelState& st, Connection& conn, std::span<char> buf) {
  if (buf.empty()) return size_t{0};
  std::unique_lock lk(st.mu);
  st.cv.wait(lk, [&] { return !st.chunks.empty() || st.phase == ChannelPhase::kEnded || st.closeRequested; });
  if (st.chunks.empty()) {
    if (st.closeRequested || !st.failure) return base::Fail(ErrEOF);
    return base::Fail(*st.failure);
  }
  size_t n = 0;
  while (n < buf.size() && !st.chunks.empty()) {
    auto& front = st.chunks.front();
    size_t take = std::min(buf.size() - n, front.size() - st.frontOffset);
    std::memcpy(buf.data() + n, front.data() + st.frontOffset, take);
    n += take;
    st.frontOffset += take;
    if (st.frontOffset == front.size()) {
      st.queuedBytes -= front.size();
      st.chunks.pop_front();
      st.frontOffset = 0;
    }
  }
  bool resume = st.paused;
  lk.unlock();
  if (resume) conn.Wake();
  return n;
}

// Queues data for the channel's input, waiting while the queue is full.
base::Status writeQueued(ChannelState& st, Connection& conn, std::string_view data) {
  std::unique_lock lk(st.mu);
  while (!data.empty()) {
    st.cv.wait(lk, [&] {
      return st.input.size() < kMaxQueuedInput || st.phase == ChannelPhase::kEnded || st.closeRequested;
    });
    if (st.phase == ChannelPhase::kEnded || st.closeRequested || st.inputEOF) {
      return base::Fail(st.failure && st.phase == ChannelPhase::kEnded ? *st.failure : sessionEnded());
    }
    size_t take = std::min(data.size(), kMaxQueuedInput - st.input.size());
    st.input.append(data.substr(0, take));
    data.remove_prefix(take);
    lk.unlock();
    conn.Wake();
    lk.lock();
  }
  return base::Ok();
}

void requestClose(ChannelState& st, Connection& conn) {
  {
    std::scoped_lock lock(st.mu);
    st.closeRequested = true;
  }
  st.cv.notify_all();
  conn.Wake();
}

}  // namespace

Client::Client(std::shared_ptr<Connection> c) : conn(std::move(c)) {}

Client::~Client() {
  if (conn) conn->Close();
}

base::Status Client::Close() {
  conn->Close();
  return base::Ok();
}

bool Client::Alive() const { return conn->Alive(); }

void Client::EnableKeepalive(Clock::duration interval, Clock::duration timeout) {
  conn->EnableKeepalive(interval, timeout, nullptr);
}

base::Status CheckCommand(std::string_view command) {
  if (command.find('\0') != std::string_view::npos) return base::Fail(ErrCommandHasNUL);
  return base::Ok();
}

RunResult Client::RunCommand(const base::Context& ctx, std::string_view command, Clock::duration timeout) {
  if (auto ok = CheckCommand(command); !ok) return {"", ok};
  if (auto err = ctx.Err()) return {"", base::Fail(*err)};
  commandOutput out;
  auto deadline = runDeadline(ctx, timeout);
  auto st = newRunState(ctx, command, OutputMode::kCollect, deadline);
  st->collector = &out;
  st->eofAfterStart = true;
  auto reg = watchCancel(ctx, st, *conn);
  conn->Post(st);
  base::Status result;
  {
    std::unique_lock lk(st->mu);
    waitOrKill(lk, *st, *conn, deadline + kWaitSafety, [&] { return st->phase == ChannelPhase::kEnded; });
    result = st->ResultLocked();
  }
  return {out.String(), std::move(result)};
}

base::Status Client::RunStream(const base::Context& ctx, std::string_view command, Clock::duration timeout,
                               const ChunkFunc& fn) {
  if (auto ok = CheckCommand(command); !ok) return ok;
  if (auto err = ctx.Err()) return base::Fail(*err);
  auto deadline = runDeadline(ctx, timeout);
  auto st = newRunState(ctx, command, OutputMode::kStream, deadline);
  st->eofAfterStart = true;
  auto reg = watchCancel(ctx, st, *conn);
  conn->Post(st);
  return streamToEnd(*st, *conn, deadline, fn);
}

base::Status Client::RunStreamPTY(const base::Context& ctx, std::string_view command, Clock::duration timeout,
                                  const ChunkFunc& fn) {
  if (auto ok = CheckCommand(command); !ok) return ok;
  if (auto err = ctx.Err()) return base::Fail(*err);
  auto deadline = runDeadline(ctx, timeout);
  auto st = newRunState(ctx, command, OutputMode::kTerminal, deadline);
  st->onDeadline = DeadlineAction::kInterrupt;
  st->pty = PtySpec{kTerminalType, 24, 80};
  auto reg = watchCancel(ctx, st, *conn);
  conn->Post(st);
  return streamToEnd(*st, *conn, deadline, fn);
}

// --- terminals ---

struct TerminalSession::Impl {
  std::shared_ptr<Connection> conn;
  std::shared_ptr<ChannelState> st;
  std::unique_ptr<Client> owned;  // a terminal from OpenTerminal owns its connection
  // Set once by OpenTerminal, dropped once the terminal has started.
  std::optional<base::Context::Registration> startCancel;
  bool startWatched = false;
  std::mutex resizeMu;  // window changes from several threads never interleave
  std::mutex closeMu;
  bool closed = false;  // guarded by closeMu

  base::Status start(ChannelKind kind, std::string_view command, std::string_view term, uint32_t rows,
                     uint32_t cols) {
    {
      std::scoped_lock lock(st->mu);
      if (st->startRequested) return base::Fail("ssh: session already started");
      if (st->phase == ChannelPhase::kEnded) return base::Fail(st->failure.value_or(sessionEnded()));
      st->startRequested = true;
      st->kind = kind;
      st->command = std::string(command);
      st->pty = PtySpec{std::string(term), rows, cols};
    }
    conn->Wake();
    base::Status result;
    {
      std::unique_lock lk(st->mu);
      st->cv.wait(lk, [&] { return st->phase == ChannelPhase::kStarted || st->phase == ChannelPhase::kEnded; });
      // A command that exits at once can have ended before this thread
      // woke: it started all the same, and Wait has its result.
      if (!st->started) result = base::Fail(st->failure.value_or(sessionEnded()));
    }
    if (result && startWatched) {
      // Started: the opening's deadline no longer applies.
      conn->DisarmKillTimer();
      startCancel.reset();
      startWatched = false;
    }
    return result;
  }
};

TerminalSession::TerminalSession(std::unique_ptr<Impl> i) : impl(std::move(i)) {}

TerminalSession::~TerminalSession() { (void)Close(); }

base::Status TerminalSession::Close() {
  {
    std::scoped_lock lock(impl->closeMu);
    if (impl->closed) return base::Ok();
    impl->closed = true;
  }
  {
    std::scoped_lock lock(impl->st->sinkMu);  // waits for a sink call that runs
    impl->st->sink.reset();
  }
  requestClose(*impl->st, *impl->conn);
  if (impl->owned) return impl->owned->Close();
  return base::Ok();
}

base::Result<size_t> TerminalSession::Read(std::span<char> buf) { return readQueued(*impl->st, *impl->conn, buf); }

base::Result<size_t> TerminalSession::Write(std::string_view data) {
  if (auto st = writeQueued(*impl->st, *impl->conn, data); !st) return base::Fail(st.error());
  return data.size();
}

bool TerminalSession::TryWrite(std::string_view data) {
  auto& st = *impl->st;
  {
    std::scoped_lock lock(st.mu);
    if (st.phase == ChannelPhase::kEnded || st.closeRequested || st.inputEOF) return false;
    if (st.input.size() + data.size() > kMaxQueuedInput) return false;
    st.input.append(data);
  }
  impl->conn->Wake();
  return true;
}

bool TerminalSession::DeliverOutput(TerminalOutput out) {
  auto& st = *impl->st;
  bool resume;
  {
    std::scoped_lock sinkLock(st.sinkMu);
    {
      std::scoped_lock lock(st.mu);
      if (st.closeRequested || st.sink) return false;
      resume = st.paused;
    }
    st.sink = std::make_unique<TerminalOutput>(std::move(out));
    (void)st.FeedSinkLocked({});
  }
  // A paused stream has more in libssh's buffer: the loop hands it on now.
  if (resume) impl->conn->Wake();
  return true;
}

base::Status TerminalSession::Resize(uint32_t rows, uint32_t cols) {
  std::scoped_lock serial(impl->resizeMu);
  {
    std::scoped_lock lock(impl->st->mu);
    if (impl->st->phase == ChannelPhase::kEnded || impl->st->closeRequested) return base::Fail(sessionEnded());
    impl->st->resize = std::pair(rows, cols);
  }
  impl->conn->Wake();
  return base::Ok();
}

base::Status TerminalSession::Start(std::string_view term, uint32_t rows, uint32_t cols) {
  return impl->start(ChannelKind::kShell, "", term, rows, cols);
}

base::Status TerminalSession::StartCommand(std::string_view command, std::string_view term, uint32_t rows,
                                           uint32_t cols) {
  if (auto ok = CheckCommand(command); !ok) return ok;
  return impl->start(ChannelKind::kExec, command, term, rows, cols);
}

base::Status TerminalSession::Wait() {
  std::unique_lock lk(impl->st->mu);
  impl->st->cv.wait(lk, [&] { return impl->st->phase == ChannelPhase::kEnded; });
  return impl->st->ResultLocked();
}

base::Result<std::unique_ptr<TerminalSession>> Client::NewTerminal() {
  auto st = std::make_shared<ChannelState>();
  st->mode = OutputMode::kTerminal;
  conn->Post(st);
  {
    std::unique_lock lk(st->mu);
    st->cv.wait(lk, [&] { return st->phase != ChannelPhase::kPending; });
    if (st->phase == ChannelPhase::kEnded) return base::Fail(st->failure.value_or(sessionEnded()));
  }
  auto impl = std::make_unique<TerminalSession::Impl>();
  impl->conn = conn;
  impl->st = std::move(st);
  return std::unique_ptr<TerminalSession>(new TerminalSession(std::move(impl)));
}

base::Result<std::unique_ptr<InteractiveTerminal>> Client::OpenInteractiveTerminal() {
  auto t = NewTerminal();
  if (!t) return base::Fail(t.error());
  return std::unique_ptr<InteractiveTerminal>(std::move(*t));
}

base::Result<std::unique_ptr<Terminal>> ClientAccess::openOwnedTerminal(std::unique_ptr<Client> client,
                                                                        Clock::time_point deadline,
                                                                        const base::Context& ctx) {
  // Until the terminal has started, the opening's deadline and context bound
  // the session, pseudo-terminal and shell requests too: when either ends
  // first, the connection is closed and the start fails.
  std::shared_ptr<Connection> conn = client->conn;
  conn->ArmKillTimer(deadline);
  auto reg = ctx.OnCancel([conn] {
    conn->Kill(base::Error("ssh: connection lost: the terminal's opening was cancelled", ErrConnectionLost));
  });
  auto term = client->NewTerminal();
  if (!term) {
    (void)client->Close();
    return base::Fail(term.error());
  }
  (*term)->impl->owned = std::move(client);
  (*term)->impl->startCancel.emplace(std::move(reg));
  (*term)->impl->startWatched = true;
  return std::unique_ptr<Terminal>(std::move(*term));
}

// --- raw subsystem channels ---

struct Channel::Impl {
  std::shared_ptr<Connection> conn;
  std::shared_ptr<ChannelState> st;
};

Channel::Channel(std::unique_ptr<Impl> i) : impl(std::move(i)) {}
Channel::~Channel() { (void)Close(); }

base::Result<size_t> Channel::Read(std::span<char> buf) { return readQueued(*impl->st, *impl->conn, buf); }

base::Status Channel::Write(std::string_view data) { return writeQueued(*impl->st, *impl->conn, data); }

base::Status Channel::CloseWrite() {
  {
    std::scoped_lock lock(impl->st->mu);
    impl->st->inputEOF = true;
  }
  impl->conn->Wake();
  return base::Ok();
}

base::Status Channel::Close() {
  requestClose(*impl->st, *impl->conn);
  return base::Ok();
}

base::Result<std::unique_ptr<Channel>> Client::OpenSubsystem(const base::Context& ctx, std::string_view name,
                                                              Clock::duration timeout) {
  return openPipe(ctx, ChannelKind::kSubsystem, name, timeout);
}

base::Result<std::unique_ptr<Channel>> Client::OpenExec(const base::Context& ctx, std::string_view command,
                                                         Clock::duration timeout) {
  return openPipe(ctx, ChannelKind::kExec, command, timeout);
}

base::Result<std::unique_ptr<Channel>> Client::openPipe(const base::Context& ctx, ChannelKind kind,
                                                         std::string_view command, Clock::duration timeout) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  auto st = std::make_shared<ChannelState>();
  // Standard error is not part of the pipe's protocol: dropped.
  st->mode = OutputMode::kTerminal;
  st->startRequested = true;
  st->kind = kind;
  st->command = std::string(command);
  auto deadline = runDeadline(ctx, timeout);
  auto reg = watchCancel(ctx, st, *conn);
  conn->Post(st);
  {
    std::unique_lock lk(st->mu);
    bool ready = st->cv.wait_until(lk, deadline, [&] {
      return st->phase == ChannelPhase::kStarted || st->phase == ChannelPhase::kEnded || st->cancelled;
    });
    if (ready && !st->started && st->phase == ChannelPhase::kEnded) {
      return base::Fail(st->failure.value_or(sessionEnded()));
    }
    if (!ready || !st->started) {
      auto err = st->cancelled.value_or(ctx.Err().value_or(base::ErrDeadlineExceeded));
      lk.unlock();
      requestClose(*st, *conn);
      return base::Fail(err);
    }
  }
  auto impl = std::make_unique<Channel::Impl>();
  impl->conn = conn;
  impl->st = std::move(st);
  return std::unique_ptr<Channel>(new Channel(std::move(impl)));
}

}  // namespace varnok::sshx
