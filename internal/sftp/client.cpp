// The SFTP v3 wire protocol: packets are a 32-bit length, a type byte and,
// except for INIT and VERSION, a 32-bit request id; integers are big-endian,
// strings are a 32-bit length and the bytes.
#include "internal/sftp/client.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "internal/base/strings.h"
#include "internal/sshx/sshx.h"

namespace varnok::sftp {

namespace {

using Clock = base::Clock;

// These values go on the wire. Replies are numbered from 101, except VERSION, which answers INIT,
// and the reply to an extended request.
enum : uint8_t {
  kInit = 1,
  kVersion = 2,
  kOpen = 3,
  kClose = 4,
  kRead = 5,
  kWrite = 6,
  kLstat = 7,
  kFstat = 8,
  kSetstat = 9,
  kFsetstat = 10,
  kOpendir = 11,
  kReaddir = 12,
  kRemove = 13,
  kMkdir = 14,
  kRmdir = 15,
  kRealpath = 16,
  kStat = 17,
  kRename = 18,
  kStatus = 101,
  kHandle = 102,
  kData = 103,
  kName = 104,
  kAttrs = 105,
  kExtended = 200,
  kExtendedReply = 201,
};

constexpr uint32_t kProtocolVersion = 3;
// The largest reply accepted; OpenSSH's sftp-server sends at most 256 KiB.
constexpr size_t kMaxPacket = 4u << 20;
// Requests queued for the writer thread; a sender waits (within its Context)
// while this much is queued. One request larger than it still passes alone.
constexpr size_t kMaxQueuedSend = 2u << 20;
// Without the limits extension only the protocol's guaranteed size is used.
constexpr size_t kSafeRequestSize = 32768;
// The length, type and id in front of every request.
constexpr size_t kHeaderRoom = 9;
// The write budget: the step it moves by (about one request to OpenSSH) and
// its bounds, the least (where it starts) and the most (OpenSSH's channel
// window).
constexpr size_t kBudgetStep = 256 * 1024;
// The budget runs from 768 KiB to 2 MiB, so five steps lead from the least to the most.
constexpr size_t kBudgetMin = 3 * kBudgetStep;
constexpr size_t kBudgetMax = 2 * 1024 * 1024;
// Reads of a FileReader start with this many requests and double up to the
// client's MaxInFlight, so a small file costs few requests.
constexpr size_t kInitialReadWindow = 4;

// Builds a payload by appending; the methods return the encoder so that fields can be chained in
// wire order. u32(258) appends the bytes 0, 0, 1, 2.
struct Encoder {
  std::string b;
  Encoder& u8(uint8_t v) {
    b.push_back(static_cast<char>(v));
    return *this;
  }
  Encoder& u32(uint32_t v) {
    char x[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    b.append(x, 4);
    return *this;
  }
  Encoder& u64(uint64_t v) {
    u32(static_cast<uint32_t>(v >> 32));
    return u32(static_cast<uint32_t>(v));
  }
  Encoder& str(std::string_view s) {
    u32(static_cast<uint32_t>(s.size()));
    b.append(s);
    return *this;
  }
  // Writes just the fields whose flag is set, in the order that Decoder::attrs reads them. A field
  // filled in without its flag is not sent.
  Encoder& attrs(const Attrs& a) {
    u32(a.flags);
    if (a.flags & kAttrSize) u64(a.size);
    if (a.flags & kAttrUIDGID) u32(a.uid).u32(a.gid);
    if (a.flags & kAttrPermissions) u32(a.permissions);
    if (a.flags & kAttrACModTime) u32(a.atime).u32(a.mtime);
    return *this;
  }
};

// Reads fields off the front of a packet. A failed read clears ok for good, and every later read
// then gives 0 or an empty string, so a caller can read a whole structure and test ok once at the
// end. The strings are views into the packet and must be copied before it goes.
struct Decoder {
  std::string_view in;
  bool ok = true;
  bool need(size_t n) {
    if (in.size() < n) ok = false;
    return ok;
  }
  uint8_t u8() {
    if (!need(1)) return 0;
    uint8_t v = static_cast<uint8_t>(in[0]);
    in.remove_prefix(1);
    return v;
  }
  uint32_t u32() {
    if (!need(4)) return 0;
    auto p = reinterpret_cast<const unsigned char*>(in.data());
    uint32_t v = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
    in.remove_prefix(4);
    return v;
  }
  uint64_t u64() {
    // The high half is read in a statement of its own, because the order of two calls within one
    // expression is not fixed.
    uint64_t hi = u32();
    return (hi << 32) | u32();
  }
  std::string_view str() {
    uint32_t n = u32();
    if (!need(n)) return {};
    auto s = in.substr(0, n);
    in.remove_prefix(n);
    return s;
  }
  Attrs attrs() {
    Attrs a;
    a.flags = u32();
    if (a.flags & kAttrSize) a.size = u64();
    if (a.flags & kAttrUIDGID) {
      a.uid = u32();
      a.gid = u32();
    }
    if (a.flags & kAttrPermissions) a.permissions = u32();
    if (a.flags & kAttrACModTime) {
      a.atime = u32();
      a.mtime = u32();
    }
    // The highest flag bit announces a count of string pairs. They are skipped, yet must be
    // consumed, since in a list of names the next entry follows them. The test of ok ends the loop
    // early when the count promises more than the packet holds.
    if (a.flags & 0x80000000u) {
      uint32_t n = u32();
      for (uint32_t i = 0; i < n && ok; ++i) {
        (void)str();
        (void)str();
      }
    }
    return a;
  }
};

// A reply that does not read: the server broke the protocol. It Is()
// ErrBadMessage without being a status reply of that code.
const base::Error errBadReply = base::Error("sftp: bad reply", ErrBadMessage);

// Wraps errBadReply rather than ErrBadMessage itself, so StatusOf does not mistake it for a status
// the server sent.
base::Error badReply(std::string_view what) { return base::Error(fmt::format("sftp: bad reply: {}", what), errBadReply); }

// The statuses of later drafts of the protocol, which some servers send on
// version 3 too, and a code known to none: each Is() the version 3 status
// closest to it, which callers test.
const base::Error errInvalidHandle = base::Error("sftp: invalid handle", ErrFailure);
const base::Error errNoSuchPath = base::Error("sftp: no such path", ErrNoSuchFile);
const base::Error errWriteProtect = base::Error("sftp: write protected", ErrPermissionDenied);
const base::Error errNoMedia = base::Error("sftp: no media", ErrFailure);
const base::Error errNoSpace = base::Error("sftp: no space on file system", ErrFailure);
const base::Error errQuotaExceeded = base::Error("sftp: quota exceeded", ErrFailure);
const base::Error errUnknownPrincipal = base::Error("sftp: unknown principal", ErrFailure);
const base::Error errLockConflict = base::Error("sftp: lock conflict", ErrFailure);
const base::Error errDirNotEmpty = base::Error("sftp: directory not empty", ErrFailure);
const base::Error errNotADirectory = base::Error("sftp: not a directory", ErrFailure);
const base::Error errInvalidFilename = base::Error("sftp: invalid file name", ErrFailure);
const base::Error errLinkLoop = base::Error("sftp: link loop", ErrFailure);
const base::Error errCannotDelete = base::Error("sftp: cannot delete", ErrFailure);
const base::Error errInvalidParameter = base::Error("sftp: invalid parameter", ErrFailure);
const base::Error errFileIsADirectory = base::Error("sftp: file is a directory", ErrFailure);
const base::Error errRangeLockConflict = base::Error("sftp: byte range lock conflict", ErrFailure);
const base::Error errRangeLockRefused = base::Error("sftp: byte range lock refused", ErrFailure);
const base::Error errDeletePending = base::Error("sftp: delete pending", ErrFailure);
const base::Error errFileCorrupt = base::Error("sftp: file corrupt", ErrFailure);
const base::Error errOwnerInvalid = base::Error("sftp: owner invalid", ErrFailure);
const base::Error errGroupInvalid = base::Error("sftp: group invalid", ErrFailure);
const base::Error errNoMatchingRangeLock = base::Error("sftp: no matching byte range lock", ErrFailure);
const base::Error errUnknownStatus = base::Error("sftp: unknown status", ErrFailure);

// One row of the status table. StatusError writes name into its text, and usualText compares
// messages with usual to tell whether they add anything to the code.
struct statusKind {
  const base::Error* sentinel;
  const char* name;
  const char* usual;  // the code's usual message, as OpenSSH and the drafts word it
};

// By code, from 1.
const statusKind kStatuses[] = {
    {&ErrEOF, "SSH_FX_EOF", "End of file"},
    {&ErrNoSuchFile, "SSH_FX_NO_SUCH_FILE", "No such file"},
    {&ErrPermissionDenied, "SSH_FX_PERMISSION_DENIED", "Permission denied"},
    {&ErrFailure, "SSH_FX_FAILURE", "Failure"},
    {&ErrBadMessage, "SSH_FX_BAD_MESSAGE", "Bad message"},
    {&ErrNoConnection, "SSH_FX_NO_CONNECTION", "No connection"},
    {&ErrConnectionLost, "SSH_FX_CONNECTION_LOST", "Connection lost"},
    {&ErrOpUnsupported, "SSH_FX_OP_UNSUPPORTED", "Operation unsupported"},
    {&errInvalidHandle, "SSH_FX_INVALID_HANDLE", "Invalid handle"},
    {&errNoSuchPath, "SSH_FX_NO_SUCH_PATH", "No such path"},
    {&ErrFileAlreadyExists, "SSH_FX_FILE_ALREADY_EXISTS", "File already exists"},
    {&errWriteProtect, "SSH_FX_WRITE_PROTECT", "Write protected"},
    {&errNoMedia, "SSH_FX_NO_MEDIA", "No media"},
    {&errNoSpace, "SSH_FX_NO_SPACE_ON_FILESYSTEM", "No space on filesystem"},
    {&errQuotaExceeded, "SSH_FX_QUOTA_EXCEEDED", "Quota exceeded"},
    {&errUnknownPrincipal, "SSH_FX_UNKNOWN_PRINCIPAL", "Unknown principal"},
    {&errLockConflict, "SSH_FX_LOCK_CONFLICT", "Lock conflict"},
    {&errDirNotEmpty, "SSH_FX_DIR_NOT_EMPTY", "Directory not empty"},
    {&errNotADirectory, "SSH_FX_NOT_A_DIRECTORY", "Not a directory"},
    {&errInvalidFilename, "SSH_FX_INVALID_FILENAME", "Invalid filename"},
    {&errLinkLoop, "SSH_FX_LINK_LOOP", "Link loop"},
    {&errCannotDelete, "SSH_FX_CANNOT_DELETE", "Cannot delete"},
    {&errInvalidParameter, "SSH_FX_INVALID_PARAMETER", "Invalid parameter"},
    {&errFileIsADirectory, "SSH_FX_FILE_IS_A_DIRECTORY", "File is a directory"},
    {&errRangeLockConflict, "SSH_FX_BYTE_RANGE_LOCK_CONFLICT", "Byte range lock conflict"},
    {&errRangeLockRefused, "SSH_FX_BYTE_RANGE_LOCK_REFUSED", "Byte range lock refused"},
    {&errDeletePending, "SSH_FX_DELETE_PENDING", "Delete pending"},
    {&errFileCorrupt, "SSH_FX_FILE_CORRUPT", "File corrupt"},
    {&errOwnerInvalid, "SSH_FX_OWNER_INVALID", "Owner invalid"},
    {&errGroupInvalid, "SSH_FX_GROUP_INVALID", "Group invalid"},
    {&errNoMatchingRangeLock, "SSH_FX_NO_MATCHING_BYTE_RANGE_LOCK", "No matching byte range lock"},
};

// a and b are one error, not one wrapping the other.
bool sameError(const base::Error& a, const base::Error& b) { return a.Is(b) && b.Is(a); }

// Texts that only restate a code: the usual ones, and what OpenSSH sends
// for a code it has no word for.
bool usualText(std::string_view msg) {
  // These two have no row of their own in the table.
  if (base::EqualFoldASCII(msg, "Success") || base::EqualFoldASCII(msg, "Unknown error")) return true;
  for (const auto& k : kStatuses) {
    // StatusError uses the sentinel's own text when the server sent no message, so that text must
    // count as usual as well.
    std::string_view own = k.sentinel->Message();
    if (own.starts_with("sftp: ")) own.remove_prefix(6);
    if (base::EqualFoldASCII(msg, k.usual) || base::EqualFoldASCII(msg, own)) return true;
  }
  return false;
}

}  // namespace

// Turns a non-zero status code into an error that wraps the code's sentinel. Code 2 with "No such
// file" gives "sftp: No such file (SSH_FX_NO_SUCH_FILE)"; code 99 lies beyond the 31 rows and
// gives "... (status 99)" with errUnknownStatus as its cause. StatusOf parses this text, so the
// two must change together.
base::Error StatusError(uint32_t code, std::string_view message) {
  if (code == 0 || code > std::size(kStatuses)) {
    return base::Error(fmt::format("sftp: {} (status {})", message.empty() ? "unknown status" : message, code),
                       errUnknownStatus);
  }
  const auto& k = kStatuses[code - 1];
  std::string text = message.empty() ? k.sentinel->Message() : fmt::format("sftp: {}", message);
  return base::Error(fmt::format("{} ({})", text, k.name), *k.sentinel);
}

// Recovers the code and message from an error made by StatusError; other errors give nullopt.
// "sftp: Over limit (SSH_FX_QUOTA_EXCEEDED)" splits into the name and "Over limit"; its cause is
// found in row 14, counted from 0, so the code is 15. A message that only restates the code is
// left out.
std::optional<StatusReply> StatusOf(const base::Error& err) {
  const base::Error* kind = err.Cause();
  if (kind == nullptr) return std::nullopt;
  // The text is StatusError's: "sftp: " + message + " (" + name or "status N" + ")".
  std::string_view text = err.Message();
  std::string_view tail;
  // The search runs from the end, so parentheses inside the server's message stay part of it. The
  // 3 covers the space, the opening and the closing parenthesis.
  if (auto p = text.rfind(" ("); p != std::string_view::npos && text.ends_with(")")) {
    tail = text.substr(p + 2, text.size() - p - 3);
    text = text.substr(0, p);
  }
  if (text.starts_with("sftp: ")) text.remove_prefix(6);
  StatusReply out;
  if (sameError(*kind, errUnknownStatus)) {
    if (!tail.starts_with("status ")) return std::nullopt;
    auto n = base::ParseInt(tail.substr(7));
    if (!n || *n < 0) return std::nullopt;
    out.code = static_cast<uint32_t>(*n);
  } else {
    for (size_t i = 0; i < std::size(kStatuses); ++i) {
      // Comparing both ways matters here: errNoSpace also Is() ErrFailure, and a one-way test
      // would match more than one row.
      if (sameError(*kind, *kStatuses[i].sentinel)) out.code = static_cast<uint32_t>(i + 1);
    }
    if (out.code == 0) return std::nullopt;
  }
  if (!usualText(text)) out.message = std::string(text);
  return out;
}

// True when no usable answer came, so the caller can't tell whether the server carried the request
// out. A timeout or cancelled wait counts, because the request may already have been sent.
bool Unanswered(const base::Error& err) {
  return IsConnectionError(err) || err.Is(base::ErrDeadlineExceeded) || err.Is(base::ErrCanceled);
}

// Covers the local end of the session, the transport's errors and the two statuses with which a
// server itself reports a lost or absent connection.
bool IsConnectionError(const base::Error& err) {
  return err.Is(ErrClosed) || err.Is(ErrConnectionLost) || err.Is(ErrNoConnection) || err.Is(sshx::ErrEOF) ||
         sshx::IsConnectionError(err);
}

// ---------------------------------------------------------------------------

struct Reply {
  uint8_t type = 0;
  std::string body;  // the packet after its id
};

// One request's meeting point between its caller and the reader thread. Both hold it by
// shared_ptr, so it outlives its entry in waiting when the reply arrives or the session closes.
// Each has its own condition variable, so a reply wakes its own caller and not the others.
struct Pending {
  std::condition_variable cv;
  bool done = false;  // guarded by Impl::mu, like the fields below
  std::optional<base::Error> err;
  Reply reply;
  // Stays 0 for other requests, and for WRITEs sent outside the budget.
  size_t paced = 0;  // a WRITE's bytes, counted in the client's write budget
  Clock::time_point sentAt;
};

// How many WRITE bytes may be unanswered at once. Filling the whole channel
// window costs dearly when the server's own stages are the bottleneck: the
// bytes wait in sshd, which moves its whole backlog along its buffer as new
// packets come in while the buffer is full (sshd spent most of an upload in
// memmove, at a fifth of the speed, for seconds), and nothing goes faster
// for it. The link needs only its round trip's worth. So the budget follows
// the replies, as TCP Vegas does: once per budget's worth of replies it
// compares the shortest round trip of that round with the shortest ever
// seen; when less than a request's worth is queued it grows by a request,
// when more than two are queued it shrinks by one. It stays between a few
// requests (a local link) and the channel's window (one far away).
struct WritePacing {
  size_t budget = kBudgetMin;
  size_t inFlight = 0;
  size_t acked = 0;  // bytes answered in this round
  // The shortest round trip of the whole session; unlike roundRTT it is not reset. Both start at
  // the maximum so that the first sample replaces them.
  Clock::duration baseRTT = Clock::duration::max();
  Clock::duration roundRTT = Clock::duration::max();
};

// The connection shared by callers and two threads. A caller queues a packet and registers a
// Pending under its id; the writer thread sends packets in queue order; the reader thread cuts the
// stream into replies and hands each to the Pending with its id, in whatever order they come.
// Callers may therefore have many requests open at once. mu guards the shared state but is not
// held during channel reads and writes, so a slow link does not stop replies from being matched.
// Any failure of the channel ends in closeWith.
struct Client::Impl {
  std::unique_ptr<sshx::Channel> channel;
  ClientOptions options;
  size_t requestSize = kSafeRequestSize;
  size_t writeSize = kSafeRequestSize;
  std::map<std::string, std::string> extensions;  // fixed once Start returns

  mutable std::mutex mu;
  WritePacing pace;                                             // guarded by mu
  uint32_t nextID = 1;                                          // guarded by mu
  // An entry lives from queue until its reply, its caller's giving up or the close. Whoever
  // removes it also takes its bytes off pace.inFlight, which keeps them from being subtracted
  // twice.
  std::unordered_map<uint32_t, std::shared_ptr<Pending>> waiting;  // guarded by mu
  // Kept apart because INIT and VERSION carry no id to look up.
  std::shared_ptr<Pending> version;                             // guarded by mu: the INIT's answer
  bool closed = false;                                          // guarded by mu
  std::optional<base::Error> closeCause;                        // guarded by mu
  std::deque<std::string> sendQueue;                            // guarded by mu
  // The sum of the packet sizes in sendQueue; a packet stops counting when the writer takes it,
  // before it is written.
  size_t queuedBytes = 0;                                       // guarded by mu
  std::condition_variable sendReady;                            // the writer waits for packets
  std::condition_variable sendSpace;                            // senders wait for room

  std::jthread writer;  // last two: joined before the state above goes
  std::jthread reader;

  // ---- ending ----

  void closeWith(const base::Error& cause) {
    std::vector<std::shared_ptr<Pending>> failed;
    {
      std::scoped_lock lock(mu);
      if (closed) return;
      closed = true;
      closeCause = cause;
      for (auto& [id, p] : waiting) failed.push_back(p);
      waiting.clear();
      pace.inFlight = 0;
      if (version) failed.push_back(version);
      for (auto& p : failed) {
        p->done = true;
        p->err = cause;
      }
      sendQueue.clear();
      queuedBytes = 0;
    }
    // The local shared_ptrs keep each Pending alive here even if its caller has already seen done
    // and left.
    for (auto& p : failed) p->cv.notify_all();
    sendReady.notify_all();
    sendSpace.notify_all();
    (void)channel->Close();
  }

  // ---- sending ----

  // Queues a packet of type with a fresh id and registers its waiter.
  base::Result<std::pair<uint32_t, std::shared_ptr<Pending>>> send(const base::Context& ctx, uint8_t type,
                                                                    const Encoder& payload) {
    std::string pkt;
    pkt.reserve(kHeaderRoom + payload.b.size());
    pkt.resize(kHeaderRoom);
    pkt.append(payload.b);
    return queue(ctx, type, std::move(pkt));
  }

  // A WRITE request, its data copied once: straight into the packet. It
  // waits for room in the write budget first.
  base::Result<std::pair<uint32_t, std::shared_ptr<Pending>>> sendWrite(const base::Context& ctx,
                                                                         std::string_view handle, uint64_t offset,
                                                                         std::string_view data) {
    Encoder e;
    // Reserves the exact size: the header, the handle with its length, the 8-byte offset and the
    // data with its length. The appends then cause no second allocation.
    e.b.reserve(kHeaderRoom + 4 + handle.size() + 8 + 4 + data.size());
    e.b.resize(kHeaderRoom);
    e.str(handle).u64(offset).str(data);
    return queue(ctx, kWrite, std::move(e.b), data.size());
  }

  // Queues pkt, whose first kHeaderRoom bytes are left for its length, type
  // and id, waiting within ctx while too much is queued.
  base::Result<std::pair<uint32_t, std::shared_ptr<Pending>>> queue(const base::Context& ctx, uint8_t type,
                                                                     std::string pkt, size_t paced = 0) {
    // The callback takes mu before it notifies, so a cancellation can't slip in between the check
    // of ctx.Err() and the wait. reg is declared before the lock and thus destroyed after it is
    // released, so a callback still running can get mu.
    auto reg = ctx.OnCancel([this] {
      std::scoped_lock lock(mu);
      sendSpace.notify_all();
    });
    std::unique_lock lk(mu);
    auto deadline = ctx.Deadline();
    for (;;) {
      if (closed) return base::Fail(*closeCause);
      if (auto err = ctx.Err()) return base::Fail(*err);
      // With nothing in flight a WRITE passes whatever its size, or one larger than the budget
      // would wait for ever. With a budget of 768 KiB and 600 KiB unanswered, a piece of 256 KiB
      // waits, while one of 128 KiB goes.
      bool budgetRoom = paced == 0 || pace.inFlight == 0 || pace.inFlight + paced <= pace.budget;
      if (budgetRoom && (queuedBytes == 0 || queuedBytes + pkt.size() <= kMaxQueuedSend)) break;
      if (deadline) {
        sendSpace.wait_until(lk, *deadline);
      } else {
        sendSpace.wait(lk);
      }
    }
    // Ids wrap round past 0, which Start uses when it waits for VERSION; a timeout there must not
    // forget a real request.
    uint32_t id = nextID++;
    if (nextID == 0) nextID = 1;
    Encoder head;
    // The length field does not count its own 4 bytes. A CLOSE for a 4-byte handle makes a 17-byte
    // packet: 9 of header room, 4 of string length and 4 of handle, so the field says 13.
    head.u32(static_cast<uint32_t>(pkt.size() - 4)).u8(type).u32(id);
    std::memcpy(pkt.data(), head.b.data(), kHeaderRoom);
    auto p = std::make_shared<Pending>();
    p->paced = paced;
    // The clock starts when the packet is queued, so the round trip measured later includes its
    // time in sendQueue.
    p->sentAt = Clock::now();
    pace.inFlight += paced;
    // Registered under the same lock as the queueing, so the reply can't arrive before there is an
    // entry to match it.
    waiting.emplace(id, p);
    queuedBytes += pkt.size();
    sendQueue.push_back(std::move(pkt));
    lk.unlock();
    sendReady.notify_one();
    return std::pair{id, std::move(p)};
  }

  // The only place that writes to the channel, which keeps packets whole and in queue order. The
  // loop ends through closed, which closeWith sets before it notifies sendReady.
  void writeLoop(std::stop_token) {
    for (;;) {
      std::string pkt;
      {
        std::unique_lock lk(mu);
        sendReady.wait(lk, [&] { return closed || !sendQueue.empty(); });
        if (closed) return;
        pkt = std::move(sendQueue.front());
        sendQueue.pop_front();
        queuedBytes -= pkt.size();
      }
      // Room appears as soon as the packet leaves the queue, so senders can fill it while the
      // write is still under way.
      sendSpace.notify_all();
      if (auto st = channel->Write(pkt); !st) {
        closeWith(base::Error(fmt::format("sftp: session closed: {}", st.error().Message()), ErrClosed));
        return;
      }
    }
  }

  // ---- receiving ----

  void readLoop(std::stop_token) {
    std::string buf;
    size_t start = 0;
    std::string chunk(256 * 1024, '\0');
    for (;;) {
      auto n = channel->Read(chunk);
      if (!n) {
        closeWith(base::Error(fmt::format("sftp: session closed: {}", n.error().Message()), ErrClosed));
        return;
      }
      buf.append(chunk.data(), *n);
      for (;;) {
        std::string_view rest(buf.data() + start, buf.size() - start);
        if (rest.size() < 4) break;
        Decoder d{rest};
        uint32_t len = d.u32();
        // A packet needs at least its type byte. After an impossible length the next packet's
        // start can't be found, so the session can't go on.
        if (len < 1 || len > kMaxPacket) {
          closeWith(base::Error("sftp: session closed: reply of impossible length", ErrClosed));
          return;
        }
        if (rest.size() < 4 + size_t(len)) break;
        dispatch(std::string_view(rest.data() + 4, len));
        start += 4 + size_t(len);
      }
      // Used bytes are dropped in bulk, when all or more than half of buf has been consumed;
      // erasing after each packet would move the remainder again and again. dispatch has copied
      // what it needs by then.
      if (start == buf.size()) {
        buf.clear();
        start = 0;
      } else if (start > buf.size() / 2) {
        buf.erase(0, start);
        start = 0;
      }
    }
  }

  // Matches a packet to its Pending and fills in the reply. VERSION goes to the waiter kept for
  // INIT, and moving that pointer out leaves null, so a second VERSION is ignored. A packet too
  // short for an id is ignored too, and its request goes on waiting.
  void dispatch(std::string_view packet) {
    Decoder d{packet};
    uint8_t type = d.u8();
    std::shared_ptr<Pending> p;
    {
      std::scoped_lock lock(mu);
      if (type == kVersion) {
        p = std::move(version);
      } else {
        uint32_t id = d.u32();
        if (!d.ok) return;
        auto it = waiting.find(id);
        if (it == waiting.end()) return;  // abandoned by its caller
        p = std::move(it->second);
        waiting.erase(it);
        if (p && p->paced > 0) answeredLocked(*p);
      }
      if (!p) return;
      p->reply.type = type;
      // d.in now starts behind the type and id, which is where the reply decoders expect to begin.
      p->reply.body.assign(d.in);
      p->done = true;
    }
    p->cv.notify_all();
    if (p->paced > 0) sendSpace.notify_all();
  }

  // A WRITE was answered: its bytes leave the budget, and at the end of a
  // round the budget follows the round trips (see WritePacing).
  void answeredLocked(const Pending& p) {
    pace.inFlight -= p.paced;
    auto rtt = Clock::now() - p.sentAt;
    pace.baseRTT = std::min(pace.baseRTT, rtt);
    pace.roundRTT = std::min(pace.roundRTT, rtt);
    pace.acked += p.paced;
    // A round ends once a budget's worth has been answered; until then only the minima are
    // updated.
    if (pace.acked < pace.budget) return;
    double base = std::chrono::duration<double>(pace.baseRTT).count();
    double round = std::chrono::duration<double>(pace.roundRTT).count();
    // The share of the round trip beyond the shortest one is taken as queueing. With a budget of
    // 768 KiB and a best time of 10 ms, a round at 12 ms gives 128 KiB queued and the budget grows
    // to 1 MiB; at 20 ms it is 384 KiB, between the two limits, and nothing changes. At 2 MiB and
    // 20 ms it is 1 MiB, and the budget falls to 1.75 MiB.
    double queued = round > 0 ? static_cast<double>(pace.budget) * (1 - base / round) : 0;
    if (queued < kBudgetStep) {
      pace.budget = std::min(pace.budget + kBudgetStep, kBudgetMax);
    } else if (queued > 2.0 * kBudgetStep) {
      pace.budget = std::max(pace.budget - kBudgetStep, kBudgetMin);
    }
    pace.acked = 0;
    // The next round needs its own minimum, or an early fast reply would hide later queueing.
    // baseRTT stays.
    pace.roundRTT = Clock::duration::max();
  }

  // Forgets a request nobody waits for any more (its reply is dropped).
  void forgetLocked(uint32_t id) {
    auto it = waiting.find(id);
    if (it == waiting.end()) return;
    if (it->second->paced > 0) {
      pace.inFlight -= it->second->paced;
      sendSpace.notify_all();
    }
    waiting.erase(it);
  }

  // Waits for the reply of request id within ctx. When ctx ends first the
  // request is abandoned: its reply, when it comes, is dropped.
  base::Result<Reply> wait(const base::Context& ctx, uint32_t id, const std::shared_ptr<Pending>& p) {
    auto reg = ctx.OnCancel([this, p] {
      std::scoped_lock lock(mu);
      p->cv.notify_all();
    });
    std::unique_lock lk(mu);
    auto deadline = ctx.Deadline();
    // done is tested before ctx, so a reply that is already there is returned even if the context
    // has ended meanwhile.
    while (!p->done) {
      if (auto err = ctx.Err()) {
        forgetLocked(id);
        return base::Fail(*err);
      }
      if (deadline) {
        p->cv.wait_until(lk, *deadline);
      } else {
        p->cv.wait(lk);
      }
    }
    if (p->err) return base::Fail(*p->err);
    // The reply is moved out, so a Pending can be waited for successfully just once.
    return std::move(p->reply);
  }

  void abandon(uint32_t id) {
    std::scoped_lock lock(mu);
    forgetLocked(id);
  }

  base::Result<Reply> call(const base::Context& ctx, uint8_t type, const Encoder& payload) {
    auto sent = send(ctx, type, payload);
    if (!sent) return base::Fail(sent.error());
    return wait(ctx, sent->first, sent->second);
  }

  // ---- reply shapes ----

  static base::Status asStatus(const Reply& r) {
    if (r.type != kStatus) return base::Fail(badReply("expected a status"));
    Decoder d{r.body};
    uint32_t code = d.u32();
    auto msg = d.str();
    if (!d.ok && code == 0) return base::Ok();
    if (code == 0) return base::Ok();
    return base::Fail(StatusError(code, msg));
  }

  // The string payload of a HANDLE or DATA reply; a status reply is its error.
  static base::Result<std::string> asString(const Reply& r, uint8_t want) {
    if (r.type == kStatus) {
      auto st = asStatus(r);
      if (!st) return base::Fail(st.error());
      // An OK status carries no handle or data, so the caller could not go on with it.
      return base::Fail(badReply("unexpected OK status"));
    }
    if (r.type != want) return base::Fail(badReply("unexpected reply type"));
    Decoder d{r.body};
    auto s = d.str();
    if (!d.ok) return base::Fail(badReply("truncated"));
    return std::string(s);
  }

  static base::Result<Attrs> asAttrs(const Reply& r) {
    if (r.type == kStatus) {
      auto st = asStatus(r);
      if (!st) return base::Fail(st.error());
      return base::Fail(badReply("unexpected OK status"));
    }
    if (r.type != kAttrs) return base::Fail(badReply("expected attributes"));
    Decoder d{r.body};
    auto a = d.attrs();
    if (!d.ok) return base::Fail(badReply("truncated attributes"));
    return a;
  }

  base::Status statusCall(const base::Context& ctx, uint8_t type, const Encoder& payload) {
    auto r = call(ctx, type, payload);
    if (!r) return base::Fail(r.error());
    return asStatus(*r);
  }
  base::Result<Attrs> attrsCall(const base::Context& ctx, uint8_t type, std::string_view arg) {
    auto r = call(ctx, type, Encoder{}.str(arg));
    if (!r) return base::Fail(r.error());
    return asAttrs(*r);
  }
  // An extended request is the extension's name as a string, followed by fields that the extension
  // defines; data holds those fields already encoded, hence the plain append without a length.
  base::Result<Reply> extended(const base::Context& ctx, std::string_view name, const Encoder& data) {
    Encoder e;
    e.str(name);
    e.b.append(data.b);
    return call(ctx, kExtended, e);
  }
};

// ---------------------------------------------------------------------------

Client::Client(std::unique_ptr<Impl> i) : impl(std::move(i)) {}

// Close comes first, because the threads leave their loops only after closed is set or the channel
// fails. Assigning an empty jthread then joins the old one. No other call may be running on the
// client, since impl goes next.
Client::~Client() {
  Close();
  impl->writer = {};
  impl->reader = {};
}

// Takes over the channel, starts both threads and performs the handshake within ctx. An early
// return closes the session, and the local client's destructor joins the threads.
base::Result<std::unique_ptr<Client>> Client::Start(const base::Context& ctx, std::unique_ptr<sshx::Channel> channel,
                                                    ClientOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->channel = std::move(channel);
  impl->options = options;
  // With a limit of 0 a FileWriter would wait for the oldest of no requests, and a FileReader
  // would send none and report the end of the file.
  if (impl->options.maxInFlight == 0) impl->options.maxInFlight = 1;
  auto version = std::make_shared<Pending>();
  // Set before the reader thread starts, so that even an immediate VERSION finds its waiter.
  impl->version = version;
  // The Impl stays at the same address when its unique_ptr moves into the Client, so the threads
  // may keep this pointer.
  Impl* raw = impl.get();
  impl->reader = std::jthread([raw](std::stop_token st) { raw->readLoop(st); });
  impl->writer = std::jthread([raw](std::stop_token st) { raw->writeLoop(st); });
  std::unique_ptr<Client> client(new Client(std::move(impl)));

  // INIT has no id: queued directly.
  {
    Encoder pkt;
    // The length 5 covers the type byte and the 4-byte version.
    pkt.u32(5).u8(kInit).u32(kProtocolVersion);
    std::scoped_lock lock(raw->mu);
    raw->queuedBytes += pkt.b.size();
    raw->sendQueue.push_back(std::move(pkt.b));
  }
  raw->sendReady.notify_one();
  auto reply = raw->wait(ctx, 0, version);
  if (!reply) {
    client->Close();
    return base::Fail(reply.error());
  }
  Decoder d{reply->body};
  uint32_t v = d.u32();
  if (!d.ok || v < kProtocolVersion) {
    client->Close();
    return base::Fail(base::Errorf("sftp: server speaks protocol version {}, not 3", v));
  }
  // After the version come name and data pairs up to the end of the packet. A cut-off pair ends
  // the loop without an error, and for a repeated name the first data stays.
  while (d.ok && !d.in.empty()) {
    auto name = d.str();
    auto data = d.str();
    if (d.ok) raw->extensions.emplace(name, data);
  }
  // An extension switched off by the options is removed here, so the later HasExtension checks
  // treat it as one the server did not offer.
  if (!options.posixRename) raw->extensions.erase("posix-rename@openssh.com");
  if (!options.lsetstat) raw->extensions.erase("lsetstat@openssh.com");
  raw->requestSize = std::min(options.requestSize, kSafeRequestSize);
  raw->writeSize = std::min(options.writeRequestSize, kSafeRequestSize);
  if (client->HasExtension("limits@openssh.com")) {
    auto r = raw->extended(ctx, "limits@openssh.com", Encoder{});
    if (r && r->type == kExtendedReply) {
      Decoder ld{r->body};
      uint64_t maxPacket = ld.u64(), maxRead = ld.u64(), maxWrite = ld.u64();
      (void)maxPacket;
      // Reads are held to the smaller of the two limits as well as the option: with an option of
      // 256 KiB and both limits at 255 KiB, requestSize becomes 255 KiB. Limits of 0 keep the
      // sizes set above, and neither size falls below 1 KiB here.
      if (ld.ok && maxRead > 0 && maxWrite > 0) {
        raw->requestSize = std::max<size_t>(1024, std::min<uint64_t>({options.requestSize, maxRead, maxWrite}));
        raw->writeSize = std::max<size_t>(1024, std::min<uint64_t>(options.writeRequestSize, maxWrite));
      }
    } else if (!r && ctx.Done()) {
      client->Close();
      return base::Fail(r.error());
    }
  }
  return client;
}

void Client::Close() {
  impl->closeWith(base::Error("sftp: session closed", ErrClosed));
}

bool Client::Closed() const {
  std::scoped_lock lock(impl->mu);
  return impl->closed;
}

// Read without the lock: nothing changes the map after Start has returned.
const std::map<std::string, std::string>& Client::Extensions() const { return impl->extensions; }
bool Client::HasExtension(std::string_view name) const { return impl->extensions.contains(std::string(name)); }
size_t Client::RequestSize() const { return impl->requestSize; }
size_t Client::WriteRequestSize() const { return impl->writeSize; }
size_t Client::MaxInFlight() const { return impl->options.maxInFlight; }

// Returns the server's handle, an opaque byte string that must be passed back unchanged and
// released with CloseHandle.
base::Result<std::string> Client::Open(const base::Context& ctx, std::string_view path, uint32_t flags,
                                       const Attrs& attrs) {
  auto r = impl->call(ctx, kOpen, Encoder{}.str(path).u32(flags).attrs(attrs));
  if (!r) return base::Fail(r.error());
  return Impl::asString(*r, kHandle);
}

base::Status Client::CloseHandle(const base::Context& ctx, std::string_view handle) {
  return impl->statusCall(ctx, kClose, Encoder{}.str(handle));
}

// Sends one READ and may return fewer bytes than len. The end of the file arrives as an error that
// Is() ErrEOF.
base::Result<std::string> Client::Read(const base::Context& ctx, std::string_view handle, uint64_t offset,
                                       uint32_t len) {
  auto r = impl->call(ctx, kRead, Encoder{}.str(handle).u64(offset).u32(len));
  if (!r) return base::Fail(r.error());
  return Impl::asString(*r, kData);
}

// Sends data as one request, whatever its size, and outside the write budget. For data that may
// exceed WriteRequestSize use WriteAt, which splits it.
base::Status Client::Write(const base::Context& ctx, std::string_view handle, uint64_t offset, std::string_view data) {
  return impl->statusCall(ctx, kWrite, Encoder{}.str(handle).u64(offset).str(data));
}

base::Result<Attrs> Client::Stat(const base::Context& ctx, std::string_view path) {
  return impl->attrsCall(ctx, kStat, path);
}
base::Result<Attrs> Client::Lstat(const base::Context& ctx, std::string_view path) {
  return impl->attrsCall(ctx, kLstat, path);
}
base::Result<Attrs> Client::Fstat(const base::Context& ctx, std::string_view handle) {
  return impl->attrsCall(ctx, kFstat, handle);
}

base::Status Client::SetStat(const base::Context& ctx, std::string_view path, const Attrs& attrs) {
  return impl->statusCall(ctx, kSetstat, Encoder{}.str(path).attrs(attrs));
}

base::Status Client::FSetStat(const base::Context& ctx, std::string_view handle, const Attrs& attrs) {
  return impl->statusCall(ctx, kFsetstat, Encoder{}.str(handle).attrs(attrs));
}

base::Status Client::LSetStat(const base::Context& ctx, std::string_view path, const Attrs& attrs) {
  // Code 8 gives the same error kind as a server that refuses the operation, so callers need just
  // one test.
  if (!HasExtension("lsetstat@openssh.com")) return base::Fail(StatusError(8, "lsetstat not offered"));
  auto r = impl->extended(ctx, "lsetstat@openssh.com", Encoder{}.str(path).attrs(attrs));
  if (!r) return base::Fail(r.error());
  return Impl::asStatus(*r);
}

base::Result<std::string> Client::OpenDir(const base::Context& ctx, std::string_view path) {
  auto r = impl->call(ctx, kOpendir, Encoder{}.str(path));
  if (!r) return base::Fail(r.error());
  return Impl::asString(*r, kHandle);
}

// Returns one batch of a directory, not the whole of it. The caller repeats the call until it gets
// an error that Is() ErrEOF, which marks the end of the listing.
base::Result<std::vector<NameEntry>> Client::ReadDir(const base::Context& ctx, std::string_view handle) {
  auto r = impl->call(ctx, kReaddir, Encoder{}.str(handle));
  if (!r) return base::Fail(r.error());
  if (r->type == kStatus) {
    auto st = Impl::asStatus(*r);
    if (!st) return base::Fail(st.error());
    return base::Fail(badReply("unexpected OK status"));
  }
  if (r->type != kName) return base::Fail(badReply("expected names"));
  Decoder d{r->body};
  uint32_t count = d.u32();
  std::vector<NameEntry> out;
  // count comes from the server and is borne out only as entries are read, so it may not decide by
  // itself how much memory is reserved.
  out.reserve(std::min<uint32_t>(count, 4096));
  for (uint32_t i = 0; i < count && d.ok; ++i) {
    NameEntry e;
    e.name = std::string(d.str());
    e.longname = std::string(d.str());
    e.attrs = d.attrs();
    if (d.ok) out.push_back(std::move(e));
  }
  if (!d.ok) return base::Fail(badReply("truncated names"));
  return out;
}

base::Status Client::Remove(const base::Context& ctx, std::string_view path) {
  return impl->statusCall(ctx, kRemove, Encoder{}.str(path));
}
base::Status Client::Mkdir(const base::Context& ctx, std::string_view path, const Attrs& attrs) {
  return impl->statusCall(ctx, kMkdir, Encoder{}.str(path).attrs(attrs));
}
base::Status Client::Rmdir(const base::Context& ctx, std::string_view path) {
  return impl->statusCall(ctx, kRmdir, Encoder{}.str(path));
}
base::Status Client::Rename(const base::Context& ctx, std::string_view oldPath, std::string_view newPath) {
  return impl->statusCall(ctx, kRename, Encoder{}.str(oldPath).str(newPath));
}

base::Status Client::PosixRename(const base::Context& ctx, std::string_view oldPath, std::string_view newPath) {
  if (!HasExtension("posix-rename@openssh.com")) return base::Fail(StatusError(8, "posix-rename not offered"));
  auto r = impl->extended(ctx, "posix-rename@openssh.com", Encoder{}.str(oldPath).str(newPath));
  if (!r) return base::Fail(r.error());
  return Impl::asStatus(*r);
}

base::Result<StatVFS> Client::StatVFSOf(const base::Context& ctx, std::string_view path) {
  if (!HasExtension("statvfs@openssh.com")) return base::Fail(StatusError(8, "statvfs not offered"));
  auto r = impl->extended(ctx, "statvfs@openssh.com", Encoder{}.str(path));
  if (!r) return base::Fail(r.error());
  if (r->type == kStatus) {
    auto st = Impl::asStatus(*r);
    if (!st) return base::Fail(st.error());
  }
  if (r->type != kExtendedReply) return base::Fail(badReply("expected an extended reply"));
  Decoder d{r->body};
  StatVFS v;
  // The loop's order is the wire order of the eleven 64-bit values, 88 bytes in all, so the list
  // can't be rearranged.
  for (uint64_t* f : {&v.bsize, &v.frsize, &v.blocks, &v.bfree, &v.bavail, &v.files, &v.ffree, &v.favail, &v.fsid,
                      &v.flag, &v.namemax}) {
    *f = d.u64();
  }
  if (!d.ok) return base::Fail(badReply("truncated statvfs"));
  return v;
}

base::Result<std::string> Client::RealPath(const base::Context& ctx, std::string_view path) {
  auto r = impl->call(ctx, kRealpath, Encoder{}.str(path));
  if (!r) return base::Fail(r.error());
  if (r->type == kStatus) {
    auto st = Impl::asStatus(*r);
    if (!st) return base::Fail(st.error());
    return base::Fail(badReply("unexpected OK status"));
  }
  Decoder d{r->body};
  // The answer is a name list; the path is its first name, and the attributes behind it are not
  // read.
  if (d.u32() < 1) return base::Fail(badReply("empty realpath"));
  auto name = d.str();
  if (!d.ok) return base::Fail(badReply("truncated realpath"));
  return std::string(name);
}

base::Status Client::WriteAt(const base::Context& ctx, std::string_view handle, uint64_t offset,
                             std::string_view data) {
  FileWriter w(*this, std::string(handle), offset);
  if (auto st = w.Write(ctx, data); !st) return st;
  // Without Finish the writer's destructor would abandon the open requests, and a failed write
  // would go unnoticed.
  return w.Finish(ctx);
}

// ---------------------------------------------------------------------------

struct FileWriter::State {
  Client::Impl* c;
  std::string handle;
  uint64_t offset;
  std::deque<std::pair<uint32_t, std::shared_ptr<Pending>>> inFlight;
  std::optional<base::Error> failure;

  // Gives the open requests' bytes back to the shared write budget. It does not recall them:
  // packets already queued may still reach the server.
  ~State() {
    for (auto& [id, p] : inFlight) c->abandon(id);
  }

  // Makes the first error final. After a failed piece the file has a gap, so the other answers no
  // longer matter, and later calls return this error without sending.
  base::Status fail(base::Error err) {
    failure = err;
    for (auto& [id, p] : inFlight) c->abandon(id);
    inFlight.clear();
    return base::Fail(std::move(err));
  }

  // Takes the answer of the oldest request.
  base::Status reapFront(const base::Context& ctx) {
    auto [id, p] = std::move(inFlight.front());
    inFlight.pop_front();
    auto r = c->wait(ctx, id, p);
    if (!r) return fail(r.error());
    if (auto st = Client::Impl::asStatus(*r); !st) return fail(st.error());
    return base::Ok();
  }
};

FileWriter::FileWriter(Client& client, std::string handle, uint64_t offset)
    : state(std::make_unique<State>(State{client.impl.get(), std::move(handle), offset, {}, {}})) {}

FileWriter::~FileWriter() = default;

// Splits data into requests and returns once they are queued, not once they are stored; a failure
// may therefore surface in a later call or in Finish. With a piece size of 32768, 70000 bytes go
// out as 32768, 32768 and 4464. The data is copied into the packets, so the caller may reuse its
// buffer afterwards.
base::Status FileWriter::Write(const base::Context& ctx, std::string_view data) {
  auto& s = *state;
  if (s.failure) return base::Fail(*s.failure);
  const size_t piece = s.c->writeSize;
  while (!data.empty()) {
    if (s.inFlight.size() >= s.c->options.maxInFlight) {
      if (auto st = s.reapFront(ctx); !st) return st;
      continue;
    }
    auto part = data.substr(0, piece);
    auto sent = s.c->sendWrite(ctx, s.handle, s.offset, part);
    if (!sent) return s.fail(sent.error());
    s.inFlight.push_back(std::move(*sent));
    s.offset += part.size();
    data.remove_prefix(part.size());
  }
  return base::Ok();
}

// Reads one request's worth from source straight into the packet and queues it, which saves the
// copy that Write makes. It returns the number of bytes sent, or 0 when the source had nothing
// left. A failure of source is returned without being kept in failure; the requests already in
// flight and the offset stay as they were.
base::Result<size_t> FileWriter::SendRequestFrom(const base::Context& ctx, const ByteSource& source) {
  auto& s = *state;
  if (s.failure) return base::Fail(*s.failure);
  while (s.inFlight.size() >= s.c->options.maxInFlight) {
    if (auto st = s.reapFront(ctx); !st) return base::Fail(st.error());
  }
  // The request's fields in front, the data read into place behind them.
  const size_t head = kHeaderRoom + 4 + s.handle.size() + 8 + 4;
  const size_t piece = s.c->writeSize;
  std::optional<base::Error> failed;
  size_t got = 0;
  std::string pkt;
  // Unlike resize, this does not first fill the space with zeros that the source would overwrite.
  // The lambda's result becomes the string's size, so a short last piece needs no trimming.
  pkt.resize_and_overwrite(head + piece, [&](char* p, size_t) {
    // A source may return less than asked for, so the loop goes on until the piece is full or it
    // returns 0. It must not report more than the span holds.
    while (got < piece) {
      auto n = source(std::span<char>(p + head + got, piece - got));
      if (!n) {
        failed = n.error();
        break;
      }
      if (*n == 0) break;
      got += *n;
    }
    return head + got;
  });
  if (failed) return base::Fail(*failed);
  if (got == 0) return size_t{0};
  Encoder fields;
  fields.b.resize(kHeaderRoom);
  fields.str(s.handle).u64(s.offset).u32(static_cast<uint32_t>(got));
  // Fills the gap in front of the data, which nothing has written yet. The first kHeaderRoom bytes
  // are placeholders that queue overwrites.
  std::memcpy(pkt.data(), fields.b.data(), head);
  auto sent = s.c->queue(ctx, kWrite, std::move(pkt), got);
  if (!sent) return base::Fail(s.fail(sent.error()).error());
  s.inFlight.push_back(std::move(*sent));
  s.offset += got;
  return got;
}

// Waits for the answers still open; only an Ok from here means that the server has accepted every
// piece sent.
base::Status FileWriter::Finish(const base::Context& ctx) {
  auto& s = *state;
  if (s.failure) return base::Fail(*s.failure);
  while (!s.inFlight.empty()) {
    if (auto st = s.reapFront(ctx); !st) return st;
  }
  return base::Ok();
}

// Queues the CLOSE before the writes are answered, which saves a round trip; it goes out behind
// the WRITEs because the writer thread keeps queue order. The write result is returned and the
// close result goes into closed, so neither hides the other. The handle must not be used
// afterwards.
base::Status FileWriter::FinishAndClose(const base::Context& ctx, base::Status& closed) {
  auto& s = *state;
  auto sent = s.c->send(ctx, kClose, Encoder{}.str(s.handle));
  auto written = Finish(ctx);
  if (!sent) {
    closed = base::Fail(sent.error());
    return written;
  }
  auto r = s.c->wait(ctx, sent->first, sent->second);
  closed = r ? Client::Impl::asStatus(*r) : base::Status(base::Fail(r.error()));
  return written;
}

// ---------------------------------------------------------------------------

struct FileReader::State {
  struct Lane {
    Client::Impl* c;
    std::string handle;
  };
  struct Request {
    size_t lane;
    uint32_t id;
    std::shared_ptr<Pending> p;
    uint64_t offset;
    uint32_t len;
  };
  std::vector<Lane> lanes;
  size_t nextLane = 0;
  size_t requestSize;
  // The limit of the first lane, applied to all lanes together.
  size_t maxInFlight;
  uint64_t nextOffset;
  std::deque<Request> inFlight;
  size_t window = kInitialReadWindow;
  bool eof = false;
  std::string data;  // bytes of the current reply not yet returned
  size_t pos = 0;

  State(std::vector<Lane> l, uint64_t offset) : lanes(std::move(l)), nextOffset(offset) {
    requestSize = lanes[0].c->requestSize;
    maxInFlight = lanes[0].c->options.maxInFlight;
    // Any lane may get any request, so the smallest size among them has to serve for all.
    for (const auto& lane : lanes) requestSize = std::min(requestSize, lane.c->requestSize);
  }
  ~State() { abandonAll(); }

  void abandonAll() {
    for (auto& r : inFlight) lanes[r.lane].c->abandon(r.id);
    inFlight.clear();
  }

  // Sends one READ on the next lane. front is for the rest of a short read, whose bytes come
  // before those of the requests already in flight.
  base::Status push(const base::Context& ctx, uint64_t offset, uint32_t len, bool front) {
    size_t lane = nextLane++ % lanes.size();
    auto& l = lanes[lane];
    auto sent = l.c->send(ctx, kRead, Encoder{}.str(l.handle).u64(offset).u32(len));
    if (!sent) return base::Fail(sent.error());
    Request r{lane, sent->first, std::move(sent->second), offset, len};
    if (front) {
      inFlight.push_front(std::move(r));
    } else {
      inFlight.push_back(std::move(r));
    }
    return base::Ok();
  }

  // Tops up the read-ahead. With a request size of 32768, offset 0 and the starting window of 4 it
  // asks for offsets 0, 32768, 65536 and 98304. The file's size is not needed, as reads past the
  // end answer EOF.
  base::Status fill(const base::Context& ctx) {
    const auto len = static_cast<uint32_t>(requestSize);
    while (!eof && inFlight.size() < std::min(window, maxInFlight)) {
      if (auto st = push(ctx, nextOffset, len, false); !st) return st;
      nextOffset += len;
    }
    return base::Ok();
  }

  // The next bytes in file order into data; false at the end of the file.
  base::Result<bool> next(const base::Context& ctx) {
    for (;;) {
      if (auto st = fill(ctx); !st) return base::Fail(st.error());
      if (inFlight.empty()) return false;
      Request r = std::move(inFlight.front());
      inFlight.pop_front();
      auto reply = lanes[r.lane].c->wait(ctx, r.id, r.p);
      if (!reply) return base::Fail(reply.error());
      auto bytes = Client::Impl::asString(*reply, kData);
      if (!bytes) {
        if (!bytes.error().Is(ErrEOF)) return base::Fail(bytes.error());
        // The file ends here: every later request answers EOF too.
        eof = true;
        abandonAll();
        return false;
      }
      // The extra bytes would overlap the range of the next request and appear twice in the
      // output.
      if (bytes->size() > r.len) return base::Fail(badReply("more data than asked for"));
      if (bytes->size() < r.len) {
        // A short read leaves a gap before the requests already sent: ask
        // for the rest first (an EOF there ends the file).
        if (bytes->empty()) {
          eof = true;
          abandonAll();
          return false;
        }
        // If 32768 bytes were asked for at 0 and 20000 came, this asks for 12768 at 20000. The
        // 20000 are returned now, and the rest comes next.
        auto st = push(ctx, r.offset + bytes->size(), r.len - static_cast<uint32_t>(bytes->size()), true);
        if (!st) return base::Fail(st.error());
      } else if (window < maxInFlight) {
        // Only full replies widen the window. Doubling may pass maxInFlight, but fill takes the
        // smaller of the two.
        window *= 2;
      }
      data = std::move(*bytes);
      pos = 0;
      return true;
    }
  }
};

FileReader::FileReader(Client& client, std::string handle, uint64_t offset)
    : FileReader(std::vector<std::pair<Client*, std::string>>{{&client, std::move(handle)}}, offset) {}

FileReader::FileReader(std::vector<std::pair<Client*, std::string>> lanes, uint64_t offset) {
  std::vector<State::Lane> l;
  for (auto& [c, h] : lanes) l.push_back({c->impl.get(), std::move(h)});
  // The handles have been moved in, but closing them remains the caller's task; the reader just
  // abandons its open requests.
  state = std::make_unique<State>(std::move(l), offset);
}

FileReader::~FileReader() = default;

// Copies from the current reply and fetches the next once that is used up. It does not join two
// replies, so a short count does not mean the end of the file; 0 does, unless buf was empty.
base::Result<size_t> FileReader::Read(const base::Context& ctx, std::span<char> buf) {
  if (buf.empty()) return size_t{0};
  auto& s = *state;
  if (s.pos == s.data.size()) {
    auto more = s.next(ctx);
    if (!more) return base::Fail(more.error());
    if (!*more) return size_t{0};
  }
  size_t n = std::min(buf.size(), s.data.size() - s.pos);
  std::memcpy(buf.data(), s.data.data() + s.pos, n);
  s.pos += n;
  return n;
}

}  // namespace varnok::sftp
