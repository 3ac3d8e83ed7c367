// Pieces of the SSH layer shared by its .cpp files and its unit tests; not
// for other packages. Free of libssh headers.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace varnok::sshx {

// The merged, capped output of one command run. Write always takes the whole
// chunk (dropping what no longer fits), so the remote side is never held back
// by a full collector. Thread-safe.
class commandOutput {
 public:
  void Write(std::string_view chunk);
  // The kept bytes with every run of invalid UTF-8 shown as one "?", trimmed
  // of white space, with a line feed and the truncation note when bytes were
  // dropped.
  [[nodiscard]] std::string String() const;

 private:
  mutable std::mutex mu;
  std::string data;        // guarded by mu; at most kMaxCommandOutput bytes
  bool truncated = false;  // guarded by mu
};

// A failure of Dial: its text is kind's text, it Is() kind, and its Cause()
// carries the detailed text of cause.
[[nodiscard]] base::Error friendlyError(const base::Error& kind, const base::Error& cause);

// The failure kind for the text of a handshake error: "unable to
// authenticate", "no supported methods remain", "permission denied",
// "authentication failed", "password auth failed" -> ErrAuthFailed; "invalid
// greeting", "eof" -> ErrHostUnreachable; anything else ErrConnectFailed.
[[nodiscard]] const base::Error& handshakeFriendlyError(std::string_view text);
// The failure kind for the text of a transport error: ErrConnectFailed when it
// names a proxy together with "auth" or "407", else ErrHostUnreachable.
[[nodiscard]] const base::Error& transportFriendlyError(std::string_view text);

// The result of a command that ended with a status or a signal: Ok for 0,
// "Process exited with status N[ from signal S]" otherwise, and the
// no-status error when the server sent neither.
[[nodiscard]] base::Status exitResult(std::optional<int> status, const std::optional<std::string>& signal);

inline const base::Error ErrNoExitStatus =
    base::Error::Sentinel("wait: remote command exited without exit status or exit signal");
inline const base::Error ErrUnexpectedEOF = base::Error::Sentinel("unexpected EOF");
inline const base::Error ErrShortWrite = base::Error::Sentinel("short write");

// The error that ends a run at its deadline when the whole connection had to
// be closed: ctxErr's text, it Is() ctxErr, and IsClosedTransport holds.
[[nodiscard]] base::Error closedTransportError(const base::Error& ctxErr);

}  // namespace varnok::sshx
