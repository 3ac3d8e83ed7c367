#include "internal/server/terminals/hub.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <stop_token>

namespace varnok::server {

namespace {

using Clock = terminalHub::Clock;

constexpr auto kReaperPeriod = std::chrono::seconds(30);
constexpr size_t kReadBytes = 32 << 10;
// A browser that has fallen behind is sent the queued chunks as one frame of
// at most this many bytes (a larger chunk goes alone).
constexpr size_t kFrameBytes = 64 << 10;
// What a socket may hold beyond the one frame on its way: nothing else
// writes to it once attached, so this only guards the bound.
constexpr size_t kSocketQueueBytes = 2 * terminalHub::kReplayBytes;
// ESC "[2J" ESC "[H": clear the screen and home the cursor, sent before a
// replay that lost its beginning, so the cut-off line does not garble it.
constexpr std::string_view kClearScreen = "\x1b[2J\x1b[H";

// The owner of a terminal session key, whose held closes share one cap:
// "srv:" for every stored server's key (the administrator's), otherwise the
// key's base before its tab identifier ("quick:<token>"), one per guest token.
// Neither a token nor a tab identifier holds a ":" once sanitised.
std::string_view closeOwner(std::string_view key) {
  constexpr std::string_view kAdministrator = "srv:";
  if (key.starts_with(kAdministrator)) return kAdministrator;
  auto colon = key.rfind(':');
  return colon == std::string_view::npos ? std::string_view() : key.substr(0, colon);
}

bool sessionIDByte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// The last `cap` bytes of a terminal's output, in segments of kSegment
// bytes allocated as output arrives and then overwritten in a circle, so a
// flooding shell costs one copy per chunk. No block is larger than a
// segment: freeing large blocks (when a terminal ends) makes the allocator
// keep that much free memory around for good.
class replayBuffer {
 public:
  static constexpr size_t kSegment = 64 << 10;

  explicit replayBuffer(size_t cap) : cap(cap), segs((cap + kSegment - 1) / kSegment) {}

  void append(std::string_view chunk) {
    if (chunk.size() >= cap) {
      if (held > 0 || chunk.size() > cap) truncated = true;
      chunk.remove_prefix(chunk.size() - cap);
      write(0, chunk);
      held = cap;
      head = 0;
      return;
    }
    if (held < cap) {
      size_t now = std::min(cap - held, chunk.size());
      write(held, chunk.substr(0, now));
      held += now;
      chunk.remove_prefix(now);
      if (chunk.empty()) return;
    }
    // Full: overwrite the oldest bytes.
    truncated = true;
    write(head, chunk);
    head = (head + chunk.size()) % cap;
  }

  // Calls fn with the bytes in order, oldest first, in pieces of at most a
  // segment.
  template <typename Fn>
  void forEach(Fn fn) const {
    size_t pos = held < cap ? 0 : head;
    for (size_t left = held; left > 0;) {
      size_t off = pos % kSegment;
      size_t n = std::min({left, kSegment - off, cap - pos});
      fn(std::string_view(segs[pos / kSegment].get() + off, n));
      left -= n;
      pos = (pos + n) % cap;
    }
  }

  // True for good once output was dropped from the front.
  [[nodiscard]] bool wasTruncated() const { return truncated; }

 private:
  // Copies data to the circle at pos (less than cap; data at most cap bytes).
  void write(size_t pos, std::string_view data) {
    while (!data.empty()) {
      size_t seg = pos / kSegment, off = pos % kSegment;
      if (!segs[seg]) segs[seg] = std::make_unique_for_overwrite<char[]>(std::min(kSegment, cap - seg * kSegment));
      size_t n = std::min({data.size(), kSegment - off, cap - pos});
      std::copy_n(data.data(), n, segs[seg].get() + off);
      data.remove_prefix(n);
      pos = (pos + n) % cap;
    }
  }

  const size_t cap;
  std::vector<std::unique_ptr<char[]>> segs;
  size_t held = 0;  // bytes held, up to cap
  size_t head = 0;  // the oldest byte once the circle is full
  bool truncated = false;
};

}  // namespace

std::string sanitizeSessionID(std::string_view id) {
  // Only ASCII survives, so walking bytes is walking characters: every byte of
  // a multi-byte or broken sequence is at least 0x80 and dropped with it.
  std::string out;
  for (unsigned char c : id.substr(0, 64)) {
    if (sessionIDByte(c)) out.push_back(static_cast<char>(c));
  }
  return out.empty() ? "default" : out;
}

std::string terminalSessionKey(const httpd::Request& r, std::string_view base) {
  return std::string(base) + ":" + sanitizeSessionID(r.Query("sid"));
}

// ---- taskSet ----

taskSet::~taskSet() {
  std::list<std::jthread> all;
  {
    std::scoped_lock lock(mu);
    all.swap(running);
  }
  for (auto& t : all) t.request_stop();
  all.clear();  // joins
}

void taskSet::Spawn(std::function<void(std::stop_token)> fn) {
  Sweep();
  std::scoped_lock lock(mu);
  running.emplace_back([this, fn = std::move(fn)](std::stop_token st) {
    fn(st);
    std::scoped_lock lock(mu);
    finished.push_back(std::this_thread::get_id());
  });
}

void taskSet::Sweep() {
  std::list<std::jthread> done;
  {
    std::scoped_lock lock(mu);
    for (auto id : finished) {
      auto it = std::find_if(running.begin(), running.end(), [id](const std::jthread& t) { return t.get_id() == id; });
      if (it != running.end()) done.splice(done.end(), running, it);
    }
    finished.clear();
  }
  // Destroying them joins them, outside the lock they take on their way out.
}

size_t taskSet::Size() const {
  std::scoped_lock lock(mu);
  return running.size();
}

// ---- one attached browser ----

struct ctrlMsg {
  std::shared_ptr<const std::string> payload;  // one text frame
  bool end = false;                            // close the client after sending it
};

namespace {

// What offering a browser something did.
enum class offered {
  kQueued,  // queued behind a frame on its way: its completion sends it
  kSend,    // queued with nothing on its way: the caller calls send()
  kFull,    // the queue is full: the hub drops the browser
};

}  // namespace

// One browser socket attached to a terminal. The hub offers it output and
// control messages without waiting; they go out in order, one frame on its
// way at a time, each started when the previous one has been written (on the
// socket's I/O thread), so no thread waits for a browser.
class termClient : public std::enable_shared_from_this<termClient> {
 public:
  termClient(std::shared_ptr<httpd::WebSocket> conn, std::weak_ptr<persistentTerm> owner)
      : conn(std::move(conn)), owner(std::move(owner)) {}

  // Output that finds earlier output still queued is joined onto it, up to
  // one frame: the queue then counts frames the browser is behind, so a
  // browser that keeps up with a flood is not dropped when its socket pauses
  // for a moment (each read of the shell is small while the reader keeps
  // up), and one that stops reading is dropped after 256 frames.
  // `mine`: no other browser's queue holds the chunk, so its bytes may be
  // moved out instead of copied.
  offered offerData(std::shared_ptr<const std::string> chunk, bool mine) {
    std::scoped_lock lock(mu);
    if (stopped) return offered::kQueued;
    if (!data.empty() && data.back().bytes->size() + chunk->size() <= kFrameBytes) {
      if (!ownTail) {
        ownTail = std::make_shared<std::string>();
        ownTail->reserve(kFrameBytes);
        ownTail->assign(*data.back().bytes);
        data.back() = {ownTail, true};
      }
      ownTail->append(*chunk);
      return sending ? offered::kQueued : offered::kSend;
    }
    if (data.size() >= terminalHub::kClientChunks) return offered::kFull;
    data.push_back({std::move(chunk), mine});
    ownTail.reset();
    return sending ? offered::kQueued : offered::kSend;
  }

  offered offerControl(ctrlMsg m) {
    std::scoped_lock lock(mu);
    if (stopped) return offered::kQueued;
    if (ctrl.size() >= terminalHub::kClientControls) return offered::kFull;
    ctrl.push_back(std::move(m));
    return sending ? offered::kQueued : offered::kSend;
  }

  // Starts sending the next frame unless one is on its way: output first (it
  // was produced before any control message that follows it), then control
  // messages. Called with no lock held.
  void send() {
    frame f;
    {
      std::scoped_lock lock(mu);
      if (sending || stopped || !takeLocked(f)) return;
      sending = true;
    }
    auto self = shared_from_this();
    bool end = f.end;
    auto st = conn->Send(f.binary, std::move(f.payload), [self, end](base::Status st) { self->sent(st, end); });
    if (!st) failed();
  }

  // Stops sending and closes the socket; once.
  void close() {
    std::call_once(once, [&] {
      {
        std::scoped_lock lock(mu);
        stopped = true;
        data.clear();
        ownTail.reset();
        ctrl.clear();
      }
      conn->Close();
    });
  }

  const std::shared_ptr<httpd::WebSocket> conn;

 private:
  struct frame {
    bool binary = true;
    bool end = false;
    std::string payload;
  };

  // One queued chunk of output.
  struct piece {
    std::shared_ptr<const std::string> bytes;
    // No other queue holds it (it was made as a non-const string for this
    // browser alone): its bytes may be moved out.
    bool mine = false;
  };

  // The next frame to send, several queued chunks joined into one.
  bool takeLocked(frame& f) {
    if (!data.empty()) {
      piece p = std::move(data.front());
      data.pop_front();
      if (data.empty() || p.bytes->size() + data.front().bytes->size() > kFrameBytes) {
        // The chunk being joined onto leaves the queue: later output starts a new one.
        if (data.empty()) ownTail.reset();
        f.payload = p.mine ? std::move(const_cast<std::string&>(*p.bytes)) : *p.bytes;
        return true;
      }
      f.payload.reserve(kFrameBytes);
      f.payload.assign(*p.bytes);
      while (!data.empty() && f.payload.size() + data.front().bytes->size() <= kFrameBytes) {
        f.payload += *data.front().bytes;
        data.pop_front();
      }
      if (data.empty()) ownTail.reset();
      return true;
    }
    if (ctrl.empty()) return false;
    f.binary = false;
    f.end = ctrl.front().end;
    f.payload = *ctrl.front().payload;
    ctrl.pop_front();
    return true;
  }

  // The socket's I/O thread: the frame on its way has been written or failed.
  void sent(const base::Status& st, bool end) {
    {
      std::scoped_lock lock(mu);
      sending = false;
    }
    if (!st) return failed();
    if (end) return close();
    send();
  }

  // A send failed: the browser is gone (its handler's detach is harmless).
  void failed();

  const std::weak_ptr<persistentTerm> owner;
  std::mutex mu;
  std::deque<piece> data;                // guarded by mu
  std::shared_ptr<std::string> ownTail;  // guarded by mu: data.back() when it is ours to extend
  std::deque<ctrlMsg> ctrl;                             // guarded by mu
  bool sending = false;                                 // guarded by mu: a frame is on its way
  bool stopped = false;                                 // guarded by mu
  std::once_flag once;
};

// ---- one live remote shell ----

class persistentTerm {
 public:
  persistentTerm(std::string key, std::unique_ptr<sshx::Terminal> term)
      : key(std::move(key)), term(std::move(term)), lastSeen(Clock::now()) {}
  // Closed first: its output, handed to broadcast, never meets a
  // half-destroyed terminal.
  ~persistentTerm() { closeTerm(); }

  // Closes the shell, once.
  void closeTerm() {
    std::call_once(termCloseOnce, [&] { (void)term->Close(); });
  }

  const std::string key;
  const std::unique_ptr<sshx::Terminal> term;

  std::mutex mu;
  replayBuffer buf{terminalHub::kReplayBytes};        // guarded by mu
  std::vector<std::shared_ptr<termClient>> clients;  // guarded by mu
  Clock::time_point lastSeen;                        // guarded by mu
  bool closed = false;                               // guarded by mu

  std::once_flag closeOnce;
  std::once_flag termCloseOnce;
  // Serialises writes to the shell's input; held across the write, which may
  // wait while the shell does not read.
  std::mutex writeMu;
};

namespace {

// Takes a browser off its terminal; refreshes the idle clock only when it
// was still attached.
void detachClient(persistentTerm& pt, const std::shared_ptr<termClient>& client) {
  {
    std::scoped_lock lock(pt.mu);
    auto it = std::find(pt.clients.begin(), pt.clients.end(), client);
    if (it != pt.clients.end()) {
      pt.clients.erase(it);
      pt.lastSeen = Clock::now();
    }
  }
  client->close();
}

}  // namespace

void termClient::failed() {
  if (auto pt = owner.lock()) return detachClient(*pt, shared_from_this());
  close();
}

// ---- the hub ----

terminalHub::terminalHub(Clock::duration idleTTL, Clock::duration reapPeriod)
    : idleTTL(idleTTL), reapPeriod(reapPeriod), reaper([this](std::stop_token st) { reapLoop(st); }) {}

terminalHub::~terminalHub() {
  reaper.request_stop();
  if (reaper.joinable()) reaper.join();
  std::map<std::string, std::shared_ptr<persistentTerm>, std::less<>> all;
  {
    std::scoped_lock lock(mu);
    all.swap(sessions);
  }
  for (auto& [key, pt] : all) {
    shutdown(*pt);
    std::vector<std::shared_ptr<termClient>> attached;
    {
      std::scoped_lock lock(pt->mu);
      attached = pt->clients;
    }
    for (auto& c : attached) c->close();
  }
}

std::unique_ptr<terminalHub> newTerminalHubTTL(Clock::duration idleTTL) {
  return std::make_unique<terminalHub>(idleTTL, kReaperPeriod);
}

std::shared_ptr<persistentTerm> terminalHub::lookupLive(const std::string& key) {
  std::shared_ptr<persistentTerm> pt;
  {
    std::scoped_lock lock(mu);
    auto it = sessions.find(key);
    if (it == sessions.end()) return nullptr;
    pt = it->second;
  }
  bool ended;
  {
    std::scoped_lock lock(pt->mu);
    ended = pt->closed;
  }
  if (!ended) return pt;
  remove(key, *pt);
  return nullptr;
}

base::Result<std::shared_ptr<persistentTerm>> terminalHub::getOrCreate(const std::string& key,
                                                                      const terminalOpener& open) {
  if (auto pt = lookupLive(key)) return pt;
  // Registered before the opener starts, so that a close arriving while it
  // works (the browser's tab closed right after it asked) is not lost; a
  // close that came first is held, and honoured here.
  auto [closed, cancel] = base::Context::Background().WithCancel();
  decltype(openings)::iterator mine;
  {
    std::scoped_lock lock(mu);
    if (takeHeldCloseLocked(key, Clock::now())) return std::unexpected(ErrTerminalClosedWhileOpening);
    mine = openings.emplace(key, pendingOpen{.cancel = cancel});
  }
  auto term = open(closed);
  std::shared_ptr<persistentTerm> fresh = term ? std::make_shared<persistentTerm>(key, std::move(*term)) : nullptr;
  std::shared_ptr<persistentTerm> existing;
  bool closedMeanwhile;
  {
    // Leaving the openings and joining the sessions in one step: a close sees
    // the key in one or the other.
    std::scoped_lock lock(mu);
    closedMeanwhile = mine->second.closed;
    openings.erase(mine);
    if (!closedMeanwhile && fresh) {
      auto [it, inserted] = sessions.try_emplace(key, fresh);
      if (!inserted) {
        existing = it->second;
        // An entry that ended meanwhile gives way; shutdown removes only its own.
        bool ended;
        {
          std::scoped_lock termLock(existing->mu);
          ended = existing->closed;
        }
        if (ended) {
          it->second = fresh;
          existing.reset();
        }
      }
    }
  }
  if (closedMeanwhile) {
    if (fresh) fresh->closeTerm();
    return std::unexpected(ErrTerminalClosedWhileOpening);
  }
  if (!fresh) return std::unexpected(term.error());
  if (existing) {
    // A racing request opened this key first: keep its shell, drop ours.
    fresh->closeTerm();
    return existing;
  }
  startReader(fresh);
  return fresh;
}

template <typename Pred>
std::vector<base::CancelFunc> terminalHub::closeOpeningsLocked(Pred pred) {
  std::vector<base::CancelFunc> cancels;
  for (auto& [key, pending] : openings) {
    if (!pred(key)) continue;
    pending.closed = true;
    cancels.push_back(pending.cancel);
  }
  return cancels;
}

void terminalHub::holdCloseLocked(std::string_view key, Clock::time_point now) {
  auto owner = closeOwner(key);
  auto it = heldCloses.find(owner);
  if (it == heldCloses.end()) it = heldCloses.emplace(std::string(owner), heldKeys{}).first;
  auto& held = it->second;
  std::erase_if(held, [&](const auto& kv) { return now - kv.second > kClosedKeyTTL; });
  if (held.size() >= kMaxClosedKeys && !held.contains(key)) {
    held.erase(std::min_element(held.begin(), held.end(),
                                [](const auto& a, const auto& b) { return a.second < b.second; }));
  }
  held.insert_or_assign(std::string(key), now);
}

bool terminalHub::takeHeldCloseLocked(const std::string& key, Clock::time_point now) {
  auto owner = heldCloses.find(closeOwner(key));
  if (owner == heldCloses.end()) return false;
  auto it = owner->second.find(key);
  if (it == owner->second.end()) return false;
  const bool fresh = now - it->second <= kClosedKeyTTL;
  owner->second.erase(it);
  if (owner->second.empty()) heldCloses.erase(owner);
  return fresh;
}

void terminalHub::forgetStaleClosesLocked(Clock::time_point now) {
  for (auto it = heldCloses.begin(); it != heldCloses.end();) {
    std::erase_if(it->second, [&](const auto& kv) { return now - kv.second > kClosedKeyTTL; });
    it = it->second.empty() ? heldCloses.erase(it) : std::next(it);
  }
}

// The shell's output goes to the browsers straight from the SSH connection's
// thread as it arrives; a terminal that cannot hand it over so gets a reader
// thread. The end is handled on a thread of its own, since closing the shell
// waits for the connection's thread.
void terminalHub::startReader(const std::shared_ptr<persistentTerm>& pt) {
  std::weak_ptr<persistentTerm> weak = pt;
  sshx::TerminalOutput out{
      // The terminal is closed before it goes, and out never runs after that.
      .data = [this, raw = pt.get()](std::string_view chunk) { broadcast(*raw, chunk); },
      // Holds no reference here: the terminal must not go on its own thread.
      .ended =
          [this, weak] {
            tasks.Spawn([this, weak](std::stop_token) {
              if (auto p = weak.lock()) shutdown(*p);
            });
          },
  };
  if (pt->term->DeliverOutput(std::move(out))) return;
  tasks.Spawn([this, pt](std::stop_token) { readLoop(pt); });
}

void terminalHub::readLoop(const std::shared_ptr<persistentTerm>& pt) {
  std::array<char, kReadBytes> buf;
  for (;;) {
    auto n = pt->term->Read(buf);
    if (!n) break;
    if (*n > 0) broadcast(*pt, std::string_view(buf.data(), *n));
  }
  shutdown(*pt);
}

void terminalHub::broadcast(persistentTerm& pt, std::string_view chunk) {
  std::shared_ptr<const std::string> shared = std::make_shared<std::string>(chunk);
  std::vector<std::shared_ptr<termClient>> dropped, idle;
  {
    std::scoped_lock lock(pt.mu);
    pt.buf.append(chunk);
    // A lone browser gets the chunk to itself: its send moves the bytes.
    bool alone = pt.clients.size() == 1;
    std::erase_if(pt.clients, [&](const std::shared_ptr<termClient>& c) {
      switch (c->offerData(alone ? std::move(shared) : shared, alone)) {
        case offered::kQueued: return false;
        case offered::kSend: idle.push_back(c); return false;
        case offered::kFull: dropped.push_back(c); return true;
      }
      return false;
    });
  }
  // A dropped browser leaves the idle clock alone: it re-attaches, or the
  // terminal idles out from its last attach or detach.
  for (auto& c : dropped) c->close();
  for (auto& c : idle) c->send();
}

std::shared_ptr<termClient> terminalHub::attach(const std::shared_ptr<persistentTerm>& pt,
                                                std::shared_ptr<httpd::WebSocket> conn) {
  conn->SetMaxQueuedBytes(kSocketQueueBytes);
  auto c = std::make_shared<termClient>(conn, pt);
  {
    std::scoped_lock lock(pt->mu);
    if (pt->closed) {
      c.reset();
    } else {
      pt->clients.push_back(c);
      pt->lastSeen = Clock::now();
      // Queued under the lock broadcast takes, so the replay comes before any
      // live output and no byte is lost or sent twice between them.
      // A replay that lost its beginning starts on a fresh screen, at its
      // first whole line. It goes in pieces of a segment, like the buffer.
      bool skipLine = pt->buf.wasTruncated();
      if (skipLine) (void)c->offerData(std::make_shared<std::string>(kClearScreen), true);
      pt->buf.forEach([&](std::string_view piece) {
        if (skipLine) {
          auto lf = piece.find('\n');
          piece.remove_prefix(lf == std::string_view::npos ? piece.size() : lf + 1);
          skipLine = lf == std::string_view::npos;
        }
        if (!piece.empty()) (void)c->offerData(std::make_shared<std::string>(piece), true);
      });
    }
  }
  if (!c) {
    conn->Close();
    return nullptr;
  }
  // Sends carry no deadline: a browser that stops reading holds no thread;
  // its queue overflows and broadcast closes its socket.
  c->send();
  return c;
}

void terminalHub::write(persistentTerm& pt, std::string_view bytes) {
  std::scoped_lock lock(pt.writeMu);
  (void)pt.term->Write(bytes);
}

bool terminalHub::tryWrite(persistentTerm& pt, std::string_view bytes) {
  std::unique_lock lock(pt.writeMu, std::try_to_lock);
  return lock.owns_lock() && pt.term->TryWrite(bytes);
}

base::Status terminalHub::resize(persistentTerm& pt, uint32_t rows, uint32_t cols) {
  return pt.term->Resize(rows, cols);
}

void terminalHub::detach(persistentTerm& pt, const std::shared_ptr<termClient>& client) {
  detachClient(pt, client);
}

void terminalHub::shutdown(persistentTerm& pt) {
  std::call_once(pt.closeOnce, [&] {
    pt.closeTerm();
    remove(pt.key, pt);
    std::vector<std::shared_ptr<termClient>> listed;
    {
      std::scoped_lock lock(pt.mu);
      pt.closed = true;
      listed = pt.clients;
    }
    auto frame = std::make_shared<const std::string>(kTerminalEndedFrame);
    for (auto& c : listed) {
      switch (c->offerControl({frame, true})) {
        case offered::kQueued: break;
        case offered::kSend: c->send(); break;
        case offered::kFull: c->close(); break;
      }
    }
  });
}

void terminalHub::remove(const std::string& key, const persistentTerm& pt) {
  std::shared_ptr<persistentTerm> gone;  // released after the lock
  std::scoped_lock lock(mu);
  auto it = sessions.find(key);
  if (it != sessions.end() && it->second.get() == &pt) {
    gone = std::move(it->second);
    sessions.erase(it);
  }
}

void terminalHub::close(std::string_view key) {
  std::shared_ptr<persistentTerm> pt;
  std::vector<base::CancelFunc> cancels;
  {
    std::scoped_lock lock(mu);
    cancels = closeOpeningsLocked([&](std::string_view k) { return k == key; });
    auto it = sessions.find(key);
    if (it != sessions.end()) {
      pt = std::move(it->second);
      sessions.erase(it);
    }
    // No opening took the close: one may still be on its way (the tab's
    // first socket, or its reconnect, overtaken by the close).
    if (cancels.empty()) holdCloseLocked(key, Clock::now());
  }
  for (auto& cancel : cancels) cancel();
  if (pt) shutdown(*pt);
}

void terminalHub::closePrefix(std::string_view prefix) {
  std::vector<std::shared_ptr<persistentTerm>> doomed;
  std::vector<base::CancelFunc> cancels;
  {
    std::scoped_lock lock(mu);
    cancels = closeOpeningsLocked([&](std::string_view k) { return k.starts_with(prefix); });
    std::erase_if(sessions, [&](auto& kv) {
      if (!kv.first.starts_with(prefix)) return false;
      doomed.push_back(std::move(kv.second));
      return true;
    });
  }
  for (auto& cancel : cancels) cancel();
  for (auto& pt : doomed) shutdown(*pt);
}

void terminalHub::reap(Clock::time_point now) {
  std::vector<std::shared_ptr<persistentTerm>> doomed;
  {
    std::scoped_lock lock(mu);
    forgetStaleClosesLocked(now);
    std::erase_if(sessions, [&](auto& kv) {
      auto& pt = *kv.second;
      std::scoped_lock termLock(pt.mu);
      bool idle = pt.clients.empty() && now - pt.lastSeen > idleTTL;
      if (!idle && !pt.closed) return false;
      doomed.push_back(std::move(kv.second));
      return true;
    });
  }
  for (auto& pt : doomed) shutdown(*pt);
  tasks.Sweep();
}

void terminalHub::reapLoop(std::stop_token st) {
  std::mutex m;
  std::condition_variable_any tick;
  for (;;) {
    {
      std::unique_lock lock(m);
      tick.wait_for(lock, st, reapPeriod, [&] { return st.stop_requested(); });
    }
    if (st.stop_requested()) return;
    reap(Clock::now());
  }
}

size_t terminalHub::size() const {
  std::scoped_lock lock(mu);
  return sessions.size();
}

size_t terminalHub::opening() const {
  std::scoped_lock lock(mu);
  return openings.size();
}

}  // namespace varnok::server
