// The interactive plugin terminal's tasks. Around one socket and one
// terminal run: the request's thread (start, then the main loop), the output
// task (the terminal's only reader), the wait task (the command's end), the
// socket reader (the socket's only reader), one worker for the page's input
// and resizes, and at the time-out one task typing Ctrl-C. They meet in one
// state record under one lock; each wait there is bounded or ends with the
// stop signal, which is raised once (a failed socket write or read, or the
// shut-down step) and after which no frame is written.
#include "internal/server/pluginruns/interactive.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/base/json.h"
#include "internal/base/strings.h"

namespace varnok::server {

namespace {

using namespace std::chrono_literals;
using Clock = base::Clock;

constexpr size_t kStartFrameLimit = 73728;
constexpr size_t kInputFrameLimit = 1 << 20;
// Frames to the page are small (4096 bytes of output or a control frame),
// and one at a time is written: the socket never queues more than this.
constexpr size_t kSocketQueueBytes = 64 << 10;
constexpr auto kFrameWriteTimeout = 2s;
constexpr auto kDrainWait = 2s;
constexpr auto kInterruptGrace = 100ms;
constexpr size_t kOutputPiece = 4096;
constexpr size_t kMaxSessionID = 256;
constexpr int64_t kDefaultCols = 80;
constexpr int64_t kDefaultRows = 24;

// The output task posts this when a frame of its output could not be sent.
const base::Error errTerminalClosed = base::Error::Sentinel("terminal closed");

struct startPayload {
  std::string type, sessionID, command;
  std::optional<int64_t> timeoutSeconds, cols, rows;
  [[nodiscard]] base::Status FromJson(const base::Json& j) {
    return base::DecodeObject(j, {{"type", type},
                                  {"session_id", sessionID},
                                  {"command", command},
                                  {"timeout_seconds", timeoutSeconds},
                                  {"cols", cols},
                                  {"rows", rows}});
  }
};

struct controlFrame {
  std::string type;
  std::optional<int64_t> cols, rows;
  [[nodiscard]] base::Status FromJson(const base::Json& j) {
    return base::DecodeObject(j, {{"type", type}, {"cols", cols}, {"rows", rows}});
  }
};

struct startParams {
  std::string sessionID;  // trimmed
  std::string command;
  uint32_t rows = 0, cols = 0;
  Clock::duration timeout{};
};

uint32_t terminalSize(int64_t n) {
  return static_cast<uint32_t>(std::min<int64_t>(n, std::numeric_limits<uint32_t>::max()));
}

// The start request's values with their defaults; the reasons are for
// reading the code only, since the page is told "invalid start request".
base::Result<startParams> checkStart(const startPayload& p) {
  startParams out;
  auto id = base::TrimSpace(p.sessionID);
  if (id.empty() || p.sessionID.size() > kMaxSessionID) return base::Fail("invalid start");
  out.sessionID = std::string(id);
  if (base::TrimSpace(p.command).empty() || p.command.size() > kMaxCommand) return base::Fail("invalid start");
  out.command = p.command;
  int64_t cols = p.cols.value_or(kDefaultCols);
  if (cols <= 0) return base::Fail("invalid columns");
  int64_t rows = p.rows.value_or(kDefaultRows);
  if (rows <= 0) return base::Fail("invalid rows");
  out.cols = terminalSize(cols);
  out.rows = terminalSize(rows);
  int64_t seconds = p.timeoutSeconds.value_or(kDefaultTimeoutSeconds);
  if (seconds < 0) return base::Fail("invalid timeout");
  if (seconds == 0) seconds = kDefaultTimeoutSeconds;
  out.timeout = std::chrono::seconds(std::min(seconds, kMaxTimeoutSeconds));
  return out;
}

std::optional<controlFrame> parseControl(std::string_view text) {
  if (!base::TrimSpace(text).starts_with('{')) return std::nullopt;  // typed keys, the common case
  auto j = base::ParseJSON(text);
  if (!j) return std::nullopt;
  controlFrame c;
  if (auto st = c.FromJson(*j); !st) return std::nullopt;
  return c;
}

std::string errorFrame(std::string_view text) {
  return base::EncodeJSONCompact(base::Json{{"type", "error"}, {"error", text}});
}

std::string exitFrame(std::string_view reason) {
  return base::EncodeJSONCompact(base::Json{{"type", "exit"}, {"reason", reason}});
}

base::Status asStatus(const base::Result<size_t>& r) {
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

// ---- set-up ----

// Opening the terminal and starting the command, on a task of its own so
// that the run's time-out bounds them even when the server never answers.
struct setupState {
  enum class Step { kOpening, kStarting, kStarted, kOpenFailed, kStartFailed };
  std::mutex mu;
  std::condition_variable cv;
  Step step = Step::kOpening;                        // guarded by mu
  std::shared_ptr<sshx::InteractiveTerminal> term;   // guarded by mu; set once opened
  bool abandoned = false;                            // guarded by mu; the request gave up
  bool cancelled = false;                            // guarded by mu; the socket went away
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);

  [[nodiscard]] bool settledLocked() const {
    return step == Step::kStarted || step == Step::kOpenFailed || step == Step::kStartFailed;
  }
};

void runSetup(const std::shared_ptr<setupState>& s, const std::shared_ptr<pluginSessionClient>& client,
              const startParams& p) {
  auto opened = client->OpenInteractiveTerminal();
  std::shared_ptr<sshx::InteractiveTerminal> term;
  if (opened) term = std::move(*opened);
  bool abandoned;
  {
    std::scoped_lock lock(s->mu);
    s->step = term ? setupState::Step::kStarting : setupState::Step::kOpenFailed;
    s->term = term;
    abandoned = s->abandoned;
  }
  s->cv.notify_all();
  if (term && !abandoned) {
    auto started = term->StartCommand(p.command, sshx::kTerminalType, p.rows, p.cols);
    {
      std::scoped_lock lock(s->mu);
      s->step = started ? setupState::Step::kStarted : setupState::Step::kStartFailed;
      abandoned = s->abandoned;
    }
    s->cv.notify_all();
  }
  // A terminal that nobody will use any more is closed here.
  if (term && abandoned) (void)term->Close();
  s->done->store(true);
}

// ---- the running command ----

class interactiveRun {
 public:
  interactiveRun(httpd::WebSocket& ws, std::shared_ptr<sshx::InteractiveTerminal> term, Clock::duration timeout)
      : ws(ws), term(std::move(term)), timeout(timeout) {}

  // The main loop on the caller's thread, then the steps of every way out.
  void Run() {
    output = std::jthread([this] { outputTask(); });
    waiter = std::jthread([this] { waitTask(); });
    reader = std::jthread([this] { readerTask(); });
    inputWorker = std::jthread([this] { inputTask(); });
    mainLoop(Clock::now() + timeout);
    shutDown();
    // Each of them ends now: the terminal and the socket are closed, and the
    // worker is told to stop.
    {
      std::scoped_lock lock(mu);
      quitting = true;
    }
    cv.notify_all();
    for (auto* t : {&inputWorker, &interrupt, &reader, &output, &waiter}) {
      if (t->joinable()) t->join();
    }
  }

 private:
  // Sends one frame unless the stop signal is raised; a write that fails
  // (its 2 s passed, or the socket is gone) raises it. With `last` the stop
  // signal is raised right after the frame, so nothing can follow it.
  bool deliver(bool binary, std::string_view data, bool last = false) {
    std::scoped_lock writing(writeMu);
    if (stopRaised()) return false;
    auto st = ws.Write(binary, data);
    if (!st || last) raiseStop();
    return st.has_value();
  }

  bool stopRaised() {
    std::scoped_lock lock(mu);
    return stop;
  }

  void raiseStop() {
    {
      std::scoped_lock lock(mu);
      stop = true;
    }
    cv.notify_all();
  }

  void closeTerminal() {
    std::call_once(termClosed, [this] { (void)term->Close(); });
  }

  // The shut-down step: no frame after this, terminal and socket closed.
  void shutDown() {
    raiseStop();
    closeTerminal();
    ws.Close();
  }

  void outputTask() {
    std::array<char, kOutputPiece> buf;
    base::Status result;
    for (;;) {
      auto n = term->Read(buf);
      if (!n) {
        result = base::Fail(n.error());
        break;
      }
      if (!deliver(true, std::string_view(buf.data(), *n))) {
        result = base::Fail(errTerminalClosed);
        break;
      }
    }
    {
      std::scoped_lock lock(mu);
      outputResult = std::move(result);
    }
    cv.notify_all();
  }

  void waitTask() {
    auto st = term->Wait();
    {
      std::scoped_lock lock(mu);
      waitResult = std::move(st);
    }
    cv.notify_all();
  }

  // Hands each frame to the main loop and reads the next only once the loop
  // has taken it, so that a terminal that takes no input holds the page back.
  void readerTask() {
    for (;;) {
      auto m = ws.Read();
      std::unique_lock lk(mu);
      if (!m) {
        stop = true;
        inputClosed = true;
        lk.unlock();
        cv.notify_all();
        return;
      }
      frame = std::move(*m);
      cv.notify_all();
      cv.wait(lk, [&] { return !frame || stop; });
      if (stop) {
        inputClosed = true;
        lk.unlock();
        cv.notify_all();
        return;
      }
    }
  }

  // Runs the page's input and resizes one at a time, so that a write that
  // waits for the terminal never holds up the main loop.
  void inputTask() {
    std::unique_lock lk(mu);
    for (;;) {
      cv.wait(lk, [&] { return operation || quitting; });
      if (quitting) return;
      auto op = std::move(*operation);
      operation.reset();
      lk.unlock();
      base::Status result = op();
      lk.lock();
      operationResult = std::move(result);
      cv.notify_all();
    }
  }

  // Hands op to the input worker; the caller holds mu.
  void startOperationLocked(std::function<base::Status()> op) {
    operation = std::move(op);
    operationPending = true;
    cv.notify_all();
  }

  void handleFrameLocked(httpd::WebSocketMessage m, bool& ended) {
    if (m.binary) {
      return startOperationLocked([this, data = std::move(m.data)] { return asStatus(term->Write(data)); });
    }
    if (auto c = parseControl(m.data)) {
      if (c->type == "start") {
        ended = true;
        return;
      }
      if (c->type == "resize" && c->cols && c->rows && *c->cols > 0 && *c->rows > 0) {
        uint32_t rows = terminalSize(*c->rows), cols = terminalSize(*c->cols);
        return startOperationLocked([this, rows, cols] { return term->Resize(rows, cols); });
      }
    }
    startOperationLocked([this, data = std::move(m.data)] { return asStatus(term->Write(data)); });
  }

  // The fail step: the error frame, then the shut-down step.
  void fail(std::string_view text) {
    if (deliver(false, errorFrame(text), /*last=*/true)) shutDown();
  }

  // The finish step: the exit frame once every output frame is out, or
  // nothing when the output does not drain within 2 s.
  void finish(std::string_view reason) {
    closeTerminal();
    bool drained;
    {
      std::unique_lock lk(mu);
      drained = cv.wait_for(lk, kDrainWait, [&] { return outputResult.has_value(); });
    }
    if (!drained) return shutDown();
    (void)deliver(false, exitFrame(reason), /*last=*/true);
  }

  // The time-out: Ctrl-C, a moment for the command to go, then the end.
  void abortOnTimeout() {
    interrupt = std::jthread([this] {
      auto st = asStatus(term->Write("\x03"));
      {
        std::scoped_lock lock(mu);
        interruptResult = std::move(st);
      }
      cv.notify_all();
    });
    {
      std::unique_lock lk(mu);
      cv.wait_for(lk, kInterruptGrace, [&] { return interruptResult.has_value() || waitResult.has_value(); });
    }
    finish("aborted");
  }

  void mainLoop(Clock::time_point deadline) {
    std::unique_lock lk(mu);
    bool outputEnded = false;
    for (;;) {
      cv.wait_until(lk, deadline, [&] {
        return (frame && !operationPending) || inputClosed || operationResult || stop ||
               (outputResult && !outputEnded) || waitResult;
      });
      // Checked first, so that a page typing without pause cannot hold it off.
      if (Clock::now() >= deadline) {
        lk.unlock();
        return abortOnTimeout();
      }
      if (frame && !operationPending) {
        auto m = std::move(*frame);
        frame.reset();
        cv.notify_all();  // the reader may read on
        bool duplicateStart = false;
        handleFrameLocked(std::move(m), duplicateStart);
        if (duplicateStart) {
          lk.unlock();
          return fail(kDuplicateStart);
        }
        continue;
      }
      if (inputClosed || stop) {
        lk.unlock();
        return closeTerminal();
      }
      if (operationResult) {
        auto result = std::move(*operationResult);
        operationResult.reset();
        operationPending = false;
        if (!result) {
          lk.unlock();
          return fail(kTerminalOperationFailed);
        }
        continue;
      }
      if (outputResult && !outputEnded) {
        outputEnded = true;
        const auto& r = *outputResult;
        if (!r && !r.error().Is(sshx::ErrEOF) && !r.error().Is(errTerminalClosed)) {
          lk.unlock();
          return fail(kTerminalFailed);
        }
        continue;
      }
      if (waitResult) {
        bool exited = waitResult->has_value() || waitResult->error().Is(sshx::ErrExitStatus);
        lk.unlock();
        return exited ? finish("exited") : fail(kTerminalFailed);
      }
    }
  }

  httpd::WebSocket& ws;
  std::shared_ptr<sshx::InteractiveTerminal> term;
  const Clock::duration timeout;
  std::once_flag termClosed;

  // One frame on the socket at a time; held across a write, which its 2 s
  // deadline (or the socket's close) bounds. Taken before mu, never after.
  std::mutex writeMu;

  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;                                  // guarded by mu
  std::optional<httpd::WebSocketMessage> frame;       // guarded by mu; the reader's hand-over
  bool inputClosed = false;                           // guarded by mu
  std::optional<std::function<base::Status()>> operation;  // guarded by mu; for the input worker
  bool operationPending = false;                      // guarded by mu
  std::optional<base::Status> operationResult;        // guarded by mu
  std::optional<base::Status> outputResult;           // guarded by mu
  std::optional<base::Status> waitResult;             // guarded by mu
  std::optional<base::Status> interruptResult;        // guarded by mu
  bool quitting = false;                              // guarded by mu; ends the input worker

  // Last: joined (in Run) before the state above goes.
  std::jthread output, waiter, reader, inputWorker, interrupt;
};

// Opens the terminal and starts the command within the run's time-out (and
// while the socket lives). Answers the started terminal, or writes the
// failure frame and answers nullptr.
std::shared_ptr<sshx::InteractiveTerminal> setUp(httpd::WebSocket& ws, const base::Context& ctx,
                                                 pluginSessionManager& sessions,
                                                 const pluginSessionManager::Lease& lease, const startParams& p) {
  auto s = std::make_shared<setupState>();
  std::jthread task([s, client = lease.SharedClient(), p] { runSetup(s, client, p); });
  auto watch = ctx.OnCancel([s] {
    {
      std::scoped_lock lock(s->mu);
      s->cancelled = true;
    }
    s->cv.notify_all();
  });

  std::unique_lock lk(s->mu);
  s->cv.wait_until(lk, Clock::now() + p.timeout, [&] { return s->settledLocked() || s->cancelled; });
  if (s->step == setupState::Step::kStarted) return s->term;
  const bool settled = s->settledLocked();
  const auto step = s->step;
  std::shared_ptr<sshx::InteractiveTerminal> term = s->term;
  s->abandoned = true;
  lk.unlock();

  if (term) (void)term->Close();  // ends a start that is still waiting
  if (settled || s->done->load()) {
    task.join();
  } else {
    sessions.Adopt(std::move(task), s->done);
  }
  if (s->cancelled && !settled) return nullptr;  // the page is gone: nobody to tell
  bool opening = step == setupState::Step::kOpening || step == setupState::Step::kOpenFailed;
  (void)ws.WriteText(errorFrame(opening ? kOpenTerminalFailed : kStartCommandFailed));
  return nullptr;
}

}  // namespace

void serveInteractive(httpd::WebSocket& ws, const base::Context& ctx, pluginSessionManager& sessions,
                      const std::string& owner) {
  ws.SetWriteTimeout(std::chrono::duration_cast<std::chrono::milliseconds>(kFrameWriteTimeout));
  ws.SetMaxQueuedBytes(kSocketQueueBytes);
  // A start frame over its limit is still read (up to the input limit), so
  // that the page is told why; a larger one ends the socket.
  ws.SetReadLimit(kInputFrameLimit);
  auto refuse = [&ws](std::string_view text) { (void)ws.WriteText(errorFrame(text)); };

  auto first = ws.Read();
  if (!first || first->binary || first->data.size() > kStartFrameLimit) return refuse(kInvalidStartRequest);
  auto j = base::ParseJSON(first->data);
  startPayload payload;
  if (!j || !payload.FromJson(*j) || payload.type != "start") return refuse(kInvalidStartRequest);
  auto params = checkStart(payload);
  if (!params) return refuse(kInvalidStartRequest);
  // Another owner's session is refused like an unknown one: the page learns
  // nothing about sessions that are not its own.
  auto lease = sessions.Get(params->sessionID, owner);
  if (!lease) return refuse(kInvalidStartRequest);

  auto term = setUp(ws, ctx, sessions, *lease, *params);
  if (!term) return;
  interactiveRun run(ws, std::move(term), params->timeout);
  run.Run();
}

}  // namespace varnok::server
