#include <csignal>
#include <cstring>

#include "internal/base/context.h"
#include "internal/base/strings.h"
#include "internal/sshx/internal.h"
#include "internal/sshx/sshx.h"

namespace varnok::sshx {

namespace {

bool containsAny(std::string_view text, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

// Signal names as they come in exit-signal messages ("TERM"), for the status
// a shell would report (128 + number).
std::optional<int> signalNumber(std::string_view name) {
  struct Entry {
    std::string_view name;
    int number;
  };
  static constexpr Entry kSignals[] = {
      {"ABRT", SIGABRT}, {"ALRM", SIGALRM}, {"FPE", SIGFPE},   {"HUP", SIGHUP},   {"ILL", SIGILL},
      {"INT", SIGINT},   {"KILL", SIGKILL}, {"PIPE", SIGPIPE}, {"QUIT", SIGQUIT}, {"SEGV", SIGSEGV},
      {"TERM", SIGTERM}, {"USR1", SIGUSR1}, {"USR2", SIGUSR2},
  };
  for (const auto& e : kSignals) {
    if (e.name == name) return e.number;
  }
  return std::nullopt;
}

}  // namespace

void commandOutput::Write(std::string_view chunk) {
  if (chunk.empty()) return;
  std::scoped_lock lock(mu);
  if (data.capacity() < kMaxCommandOutput) data.reserve(kMaxCommandOutput);
  size_t room = kMaxCommandOutput - data.size();
  if (chunk.size() > room) {
    truncated = true;
    chunk = chunk.substr(0, room);
  }
  data.append(chunk);
}

std::string commandOutput::String() const {
  std::scoped_lock lock(mu);
  std::string text(base::TrimSpace(base::ToValidUTF8(data, "?")));
  if (truncated) {
    text += '\n';
    text += kTruncatedNote;
  }
  return text;
}

base::Error friendlyError(const base::Error& kind, const base::Error& cause) {
  // The chain is linear, so the detail is re-made on top of the kind: the
  // outer text is the kind's alone and unwrapping gives the detailed text.
  return base::Error(kind.Message(), base::Error(cause.Message(), kind));
}

const base::Error& handshakeFriendlyError(std::string_view text) {
  std::string lower = base::ToLowerASCII(text);
  if (containsAny(lower, {"unable to authenticate", "no supported methods remain", "permission denied",
                          "authentication failed", "password auth failed"})) {
    return ErrAuthFailed;
  }
  if (containsAny(lower, {"invalid greeting", "eof"})) return ErrHostUnreachable;
  return ErrConnectFailed;
}

const base::Error& transportFriendlyError(std::string_view text) {
  std::string lower = base::ToLowerASCII(text);
  if (containsAny(lower, {"proxy"}) && containsAny(lower, {"auth", "407"})) return ErrConnectFailed;
  return ErrHostUnreachable;
}

base::Status exitResult(std::optional<int> status, const std::optional<std::string>& signal) {
  if (signal) {
    int code = 128 + signalNumber(*signal).value_or(0);
    return base::Fail(base::Error(fmt::format("Process exited with status {} from signal {}", code, *signal),
                                  ErrExitStatus));
  }
  if (!status) return base::Fail(ErrNoExitStatus);
  if (*status == 0) return base::Ok();
  return base::Fail(base::Error(fmt::format("Process exited with status {}", *status), ErrExitStatus));
}

namespace {

// The marks of a run whose connection was closed for it, one per way a
// context ends; each wraps that context error, so that the run still reads
// as timed out (or cancelled).
const base::Error kClosedAtDeadline(base::ErrDeadlineExceeded.Message(), base::ErrDeadlineExceeded);
const base::Error kClosedAtCancel(base::ErrCanceled.Message(), base::ErrCanceled);
const base::Error kClosedOther = base::Error::Sentinel("ssh: connection closed to end a run");

}  // namespace

base::Error closedTransportError(const base::Error& ctxErr) {
  if (ctxErr.Is(base::ErrDeadlineExceeded)) return base::Error(ctxErr.Message(), kClosedAtDeadline);
  if (ctxErr.Is(base::ErrCanceled)) return base::Error(ctxErr.Message(), kClosedAtCancel);
  return base::Error(ctxErr.Message(), kClosedOther);
}

bool IsClosedTransport(const base::Error& err) {
  return err.Is(kClosedAtDeadline) || err.Is(kClosedAtCancel) || err.Is(kClosedOther);
}

bool IsConnectionError(const base::Error& err) {
  if (IsClosedTransport(err)) return true;
  if (err.Is(ErrExitStatus)) return false;
  if (err.Is(base::ErrDeadlineExceeded) || err.Is(base::ErrCanceled)) return false;
  if (err.Is(ErrNoExitStatus)) return false;
  return err.Is(ErrConnectionLost) || err.Is(ErrEOF) || err.Is(ErrUnexpectedEOF);
}

}  // namespace varnok::sshx
