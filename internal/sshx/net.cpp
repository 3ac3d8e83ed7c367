/*
 * Opens a TCP connection under one set-up deadline and then carries bytes over it. dialTCP gets
 * the address list from resolve and hands the addresses in turn to connectOne until one connects.
 * connectOne and the stream methods at the end wait in waitFd, which checks the deadline and the
 * caller's context before each poll. A name lookup finishes on a resolver thread and shares a
 * counted Lookup with the caller, since either side may be done first.
 */
#include "internal/sshx/net.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

namespace varnok::sshx {

namespace {

base::Error errnoError(std::string_view op, int err) { return base::Error(fmt::format("{}: {}", op, std::strerror(err))); }

// One asynchronous name lookup. The resolver's notification and the caller
// each hold a reference, so a caller that gives up at its deadline leaves
// the state to the notification, which frees it when the lookup ends.
struct Lookup {
  std::atomic<int> refs{2};
  // The request points at these strings and hints, so they live here and not on the caller's
  // stack, which may be gone while the lookup still runs.
  std::string host;
  std::string service;
  addrinfo hints{};
  gaicb request{};
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // guarded by mu

  // fetch_sub returns the count before the decrement, so 1 marks the last holder, which frees the
  // result list and the state. The caller must not hold mu here, because the mutex goes with the
  // state.
  static void release(Lookup* l) {
    if (l->refs.fetch_sub(1) == 1) {
      if (l->request.ar_result != nullptr) freeaddrinfo(l->request.ar_result);
      delete l;
    }
  }
  static void notify(sigval v) {
    auto* l = static_cast<Lookup*>(v.sival_ptr);
    {
      std::scoped_lock lock(l->mu);
      l->done = true;
    }
    // The caller may see done and release its reference before this line runs; the notification's
    // own reference keeps cv alive until the release below.
    l->cv.notify_all();
    release(l);
  }
};

struct AddrInfoDeleter {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};
using AddrInfo = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// lens grows in step with the returned vector, so one index describes the same address in both; an
// oversized entry is skipped in both.
std::vector<sockaddr_storage> collect(const addrinfo* list, std::vector<socklen_t>& lens) {
  std::vector<sockaddr_storage> out;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    sockaddr_storage ss{};
    std::memcpy(&ss, a->ai_addr, a->ai_addrlen);
    out.push_back(ss);
    lens.push_back(a->ai_addrlen);
  }
  return out;
}

// Resolves host:port. Address literals resolve at once; names through
// getaddrinfo_a, waited for in short slices so that the deadline and a
// cancellation end the wait.
base::Result<std::vector<sockaddr_storage>> resolve(std::string_view host, int port, const SetupDeadline& d,
                                                    std::vector<socklen_t>& lens) {
  std::string h(host), service = std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  // AI_NUMERICHOST accepts only address literals, so this call does not wait on a name server; a
  // real name fails here and goes on to the asynchronous lookup.
  if (getaddrinfo(h.c_str(), service.c_str(), &hints, &res) == 0) {
    AddrInfo owned(res);
    return collect(res, lens);
  }

  auto* l = new Lookup;
  l->host = h;
  l->service = service;
  l->hints.ai_family = AF_UNSPEC;
  l->hints.ai_socktype = SOCK_STREAM;
  l->hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
  l->request.ar_name = l->host.c_str();
  l->request.ar_service = l->service.c_str();
  l->request.ar_request = &l->hints;
  gaicb* list[] = {&l->request};
  sigevent sev{};
  sev.sigev_notify = SIGEV_THREAD;
  sev.sigev_notify_function = &Lookup::notify;
  sev.sigev_value.sival_ptr = l;
  if (int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, &sev); rc != 0) {
    delete l;
    return base::Fail(fmt::format("lookup {}: {}", host, gai_strerror(rc)));
  }
  {
    std::unique_lock lock(l->mu);
    while (!l->done) {
      if (auto err = d.Err()) {
        lock.unlock();
        Lookup::release(l);
        return base::Fail(base::Wrap(fmt::format("lookup {}", host), *err));
      }
      // A cancelled context does not signal cv, so the slice limits how late it is noticed: 400 ms
      // left waits 50, 20 ms waits 20, and 0 is raised to 1.
      l->cv.wait_for(lock, std::chrono::milliseconds(std::clamp(d.RemainingMillis(), 1, 50)));
    }
  }
  int rc = gai_error(&l->request);
  if (rc != 0) {
    Lookup::release(l);
    return base::Fail(fmt::format("lookup {}: {}", host, gai_strerror(rc)));
  }
  auto out = collect(l->request.ar_result, lens);
  Lookup::release(l);
  if (out.empty()) return base::Fail(fmt::format("lookup {}: no such host", host));
  return out;
}

base::Result<UniqueFd> connectOne(const sockaddr_storage& ss, socklen_t len, const SetupDeadline& d) {
  UniqueFd fd(socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return base::Fail(errnoError("socket", errno));
  int one = 1;
  setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&ss), len) == 0) return fd;
  if (errno != EINPROGRESS) return base::Fail(errnoError("connect", errno));
  if (auto st = waitFd(fd.get(), POLLOUT, d); !st) return base::Fail(base::Wrap("connect", st.error()));
  // The socket turns writable when the connect succeeds and also when it fails, so SO_ERROR has to
  // tell which it was.
  int soErr = 0;
  socklen_t soLen = sizeof soErr;
  if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soErr, &soLen) != 0) return base::Fail(errnoError("connect", errno));
  if (soErr != 0) return base::Fail(errnoError("connect", soErr));
  return fd;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

// The old descriptor is closed before f is taken over, so f must not be the one already held.
void UniqueFd::reset(int f) {
  if (fd >= 0) ::close(fd);
  fd = f;
}

void closeHandedSocket(int handed, const UniqueFd& dup) {
  if (handed < 0 || !dup) return;
  struct stat a {}, b {};
  // dup keeps the socket open, so its device and inode pair stays taken; a number reused for
  // something else gives another pair and is left alone.
  if (::fstat(handed, &a) != 0 || ::fstat(dup.get(), &b) != 0) return;
  if (a.st_dev == b.st_dev && a.st_ino == b.st_ino) ::close(handed);
}

Waker::Waker() : fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

void Waker::Signal() const {
  uint64_t one = 1;
  // A full counter makes this write fail, but the eventfd is readable then anyway, so the result
  // can be dropped.
  [[maybe_unused]] auto n = ::write(fd.get(), &one, sizeof one);
}

void Waker::Clear() const {
  uint64_t v;
  [[maybe_unused]] auto n = ::read(fd.get(), &v, sizeof v);
}

std::optional<base::Error> SetupDeadline::Err() const {
  if (auto e = ctx.Err()) return e;
  if (base::Clock::now() >= at) return base::ErrDeadlineExceeded;
  return std::nullopt;
}

// The cast drops the fraction, so 1 is added to keep poll from returning just short of the
// deadline: 5.7 ms gives 6. Less than a whole millisecond gives 0, and the cap keeps a far
// deadline within int.
int SetupDeadline::RemainingMillis() const {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(at - base::Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>(left + 1, 1 << 30));
}

base::Status waitFd(int fd, short events, const SetupDeadline& d) {
  for (;;) {
    if (auto err = d.Err()) return base::Fail(*err);
    // poll ignores a negative descriptor, so -1 stands for no waker. A wake-up or a timeout leaves
    // fds[0] at 0, and the next round lets Err decide.
    pollfd fds[2] = {{fd, events, 0}, {d.wake ? d.wake->get() : -1, POLLIN, 0}};
    int n = ::poll(fds, 2, d.RemainingMillis());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(errnoError("poll", errno));
    }
    // POLLERR and POLLHUP count as ready too, so the caller's next call on the socket reports what
    // broke.
    if (fds[0].revents != 0) return base::Ok();
  }
}

base::Result<UniqueFd> dialTCP(std::string_view host, int port, const SetupDeadline& d) {
  std::vector<socklen_t> lens;
  auto addrs = resolve(host, port, d, lens);
  if (!addrs) return base::Fail(addrs.error());
  std::optional<base::Error> last;
  for (size_t i = 0; i < addrs->size(); ++i) {
    auto fd = connectOne((*addrs)[i], lens[i], d);
    if (fd) return fd;
    last = fd.error();
    if (d.Err()) break;
  }
  return base::Fail(last.value_or(base::Error("connect: no address")));
}

base::Result<size_t> FdStream::WriteSome(std::string_view data) {
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a SIGPIPE, which could end
    // the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return base::Fail(errnoError("write", errno));
    if (auto st = waitFd(fd, POLLOUT, deadline); !st) return base::Fail(base::Wrap("write", st.error()));
  }
}

base::Result<size_t> FdStream::ReadSome(std::span<char> buf) {
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return base::Fail(errnoError("read", errno));
    if (auto st = waitFd(fd, POLLIN, deadline); !st) return base::Fail(base::Wrap("read", st.error()));
  }
}

}  // namespace varnok::sshx
