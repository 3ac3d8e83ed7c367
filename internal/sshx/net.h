// Sockets for the SSH layer: file-descriptor ownership, a wake-up eventfd,
// the set-up deadline, name resolution and TCP connect bounded by it, and a
// ByteStream over a socket. Internal to the SSH layer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/sshx/proxy.h"

namespace varnok::sshx {

// Owns one file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  ~UniqueFd() { reset(); }
  [[nodiscard]] int get() const { return fd; }
  [[nodiscard]] explicit operator bool() const { return fd >= 0; }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
  void reset(int f = -1);

 private:
  int fd = -1;
};

// Closes the socket that was handed to libssh with SSH_OPTIONS_FD, after
// ssh_free, unless libssh closed it already. libssh 0.10 closes it on some
// ways out (a failed handshake, freeing a connected session) and leaves it
// open on others (ssh_disconnect lets go of it unclosed, a session that never
// connected keeps it). The number is closed only while it still names the
// socket that `dup` is a duplicate of, so it is closed exactly once and a
// number that another part of the process got since is never touched.
void closeHandedSocket(int handed, const UniqueFd& dup);

// An eventfd that wakes a poll from another thread. Signal and Clear are safe
// from any thread.
class Waker {
 public:
  Waker();
  [[nodiscard]] bool ok() const { return static_cast<bool>(fd); }
  [[nodiscard]] int get() const { return fd.get(); }
  void Signal() const;
  void Clear() const;

 private:
  UniqueFd fd;
};

// The set-up deadline of one Dial: an absolute time plus the caller's
// context; cancelling the context signals wake so that a poll returns at once.
struct SetupDeadline {
  base::Clock::time_point at;
  base::Context ctx;
  const Waker* wake = nullptr;

  // ctx's error once cancelled, ErrDeadlineExceeded once `at` passed.
  [[nodiscard]] std::optional<base::Error> Err() const;
  // Milliseconds left (0 when past), for poll.
  [[nodiscard]] int RemainingMillis() const;
};

// Waits until fd is ready for events (POLLIN, POLLOUT) or fails with the
// deadline's error.
[[nodiscard]] base::Status waitFd(int fd, short events, const SetupDeadline& d);

// TCP connect to host:port (names resolved without blocking past the
// deadline), each resolved address tried in turn. The socket is
// non-blocking with TCP_NODELAY.
[[nodiscard]] base::Result<UniqueFd> dialTCP(std::string_view host, int port, const SetupDeadline& d);

// A ByteStream over a non-blocking socket, bounded by a set-up deadline.
class FdStream final : public ByteStream {
 public:
  FdStream(int fd, const SetupDeadline& d) : fd(fd), deadline(d) {}
  [[nodiscard]] base::Result<size_t> WriteSome(std::string_view data) override;
  [[nodiscard]] base::Result<size_t> ReadSome(std::span<char> buf) override;

 private:
  int fd;
  const SetupDeadline& deadline;
};

}  // namespace varnok::sshx
