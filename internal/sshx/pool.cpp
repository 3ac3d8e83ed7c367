// The pool of command-run connections and the SSH service over it.
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "internal/crypto/sealer.h"
#include "internal/sshx/internal.h"
#include "internal/sshx/loop.h"
#include "internal/sshx/proxy.h"
#include "internal/sshx/sshx.h"

namespace varnok::sshx {

namespace {

using Clock = base::Clock;
constexpr auto kReaperPeriod = std::chrono::seconds(10);

// The fields ab and c append as 2:ab1:c, while a and bc append as 1:a2:bc, although both join to
// abc.
void appendField(std::string& out, std::string_view field) {
  // Length-prefixed, so that no two secret combinations give the same bytes.
  out += std::to_string(field.size());
  out += ':';
  out.append(field);
}

}  // namespace

std::string Addr(const Credential& c) { return joinHostPort(c.Host, c.Port); }
std::string Addr(const ProxyConfig& p) { return joinHostPort(p.Host, p.Port); }

// Credentials share a connection only if user, target, proxy and secrets agree, so a changed
// password leads to a new dial. User bob on h:22 gives bob@h:22| and then the hash, which keeps
// the secrets out of the map in plain text. No proxy and an empty proxy password both append 0:,
// but the proxy part of the key tells them apart.
std::string PoolKey(const Credential& c) {
  std::string key = fmt::format("{}@{}", c.Username, Addr(c));
  if (c.Proxy) key += fmt::format("|proxy:{}:{}@{}", c.Proxy->Type, c.Proxy->Username, Addr(*c.Proxy));
  std::string secrets;
  appendField(secrets, c.Password);
  appendField(secrets, c.KeyPEM);
  appendField(secrets, c.Proxy ? std::string_view(c.Proxy->Password) : std::string_view());
  key += '|';
  key += crypto::Sha256Hex(secrets);
  return key;
}

struct Pool::State {
  HostKeyStore& hostKeys;  // main's store outlives the pool
  Clock::duration ttl;
  Clock::duration keepaliveInterval;
  Clock::duration keepaliveTimeout;

  struct Entry {
    std::shared_ptr<Client> client;
    Clock::time_point lastUsed;
    int inUse = 0;
  };

  // A dial in progress for one key; the other callers for that key wait for
  // it instead of dialling connections that would be thrown away.
  struct Pending {
    bool done = false;
    std::optional<base::Error> failure;
    bool dialerGaveUp = false;  // the dialer's own context ended: a waiter dials anew
  };

  mutable std::mutex mu;
  std::map<std::string, Entry> clients;                       // guarded by mu
  std::map<std::string, std::shared_ptr<Pending>> dialling;  // guarded by mu
  std::condition_variable_any dialDone;                      // with mu: a Pending ended
  bool deadSeen = false;                 // guarded by mu: a pooled connection died
  std::condition_variable_any wake;

  std::jthread reaper;  // last: joined first

  State(HostKeyStore& keys, Clock::duration ttl, Clock::duration interval, Clock::duration timeout)
      : hostKeys(keys), ttl(ttl), keepaliveInterval(interval), keepaliveTimeout(timeout) {}

  // Every 10 s closes what idled past ttl; at once what died.
  void reap(std::stop_token stop) {
    std::unique_lock lk(mu);
    auto nextTick = Clock::now() + kReaperPeriod;
    while (!stop.stop_requested()) {
      // Waiting releases mu and ends on a stop request, a flagged death or the tick. A wake-up for
      // a death leaves nextTick alone, so frequent deaths do not put off the idle check.
      wake.wait_until(lk, stop, nextTick, [&] { return deadSeen; });
      if (stop.stop_requested()) break;
      auto now = Clock::now();
      bool tick = now >= nextTick;
      if (tick) nextTick = now + kReaperPeriod;
      // Cleared before the scan under the same lock, so a death flagged later starts another pass.
      deadSeen = false;
      std::vector<std::shared_ptr<Client>> doomed;
      std::erase_if(clients, [&](auto& kv) {
        auto& e = kv.second;
        // Closing for idleness needs a tick, no user and more than ttl: with a ttl of 60 s and
        // ticks 55 s and 65 s after the last use, the second one closes. A dead client goes even
        // while in use; its callers keep their own shared_ptr.
        bool idle = tick && e.inUse == 0 && now - e.lastUsed > ttl;
        if (!idle && e.client->Alive()) return false;
        doomed.push_back(std::move(e.client));
        return true;
      });
      lk.unlock();
      for (auto& c : doomed) (void)c->Close();  // network I/O, outside the lock
      // These may be the last references, so they are dropped while mu is free and no Client
      // destructor runs under it.
      doomed.clear();
      lk.lock();
    }
  }
};

Pool::Pool(HostKeyStore& hostKeys, Clock::duration ttl, Clock::duration keepaliveInterval,
           Clock::duration keepaliveTimeout)
    : state(std::make_shared<State>(hostKeys, ttl, keepaliveInterval, keepaliveTimeout)) {
  // The thread gets a bare pointer: a shared_ptr inside a thread that State owns would keep State
  // alive. The pool's destructor joins the thread before it lets go of state.
  state->reaper = std::jthread([s = state.get()](std::stop_token st) { s->reap(st); });
}

// The reaper ends first, so it no longer touches the map. The clients are moved out under the lock
// and closed after it, because closing does network I/O.
Pool::~Pool() {
  state->reaper.request_stop();
  state->reaper.join();
  std::vector<std::shared_ptr<Client>> all;
  {
    std::scoped_lock lock(state->mu);
    for (auto& [key, e] : state->clients) all.push_back(std::move(e.client));
    state->clients.clear();
  }
  for (auto& c : all) (void)c->Close();
}

std::unique_ptr<Pool> NewPool(HostKeyStore& hostKeys, Clock::duration ttl, Clock::duration keepaliveInterval,
                              Clock::duration keepaliveTimeout) {
  return std::make_unique<Pool>(hostKeys, ttl, keepaliveInterval, keepaliveTimeout);
}

base::Result<std::shared_ptr<Client>> Pool::Get(const base::Context& ctx, const Credential& cred,
                                                Clock::duration timeout) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  const std::string key = PoolKey(cred);
  auto waitUntil = Clock::now() + timeout;
  if (auto d = ctx.Deadline(); d && *d < waitUntil) waitUntil = *d;
  // A waiter whose context is cancelled stops waiting at once.
  auto reg = ctx.OnCancel([s = state.get()] {
    { std::scoped_lock lock(s->mu); }
    // Taking and dropping mu first means a waiter has either not yet tested ctx.Done or is already
    // asleep, so the notification cannot fall between its test and its sleep.
    s->dialDone.notify_all();
  });

  std::shared_ptr<State::Pending> mine;
  for (;;) {
    std::shared_ptr<Client> stale;
    {
      std::unique_lock lock(state->mu);
      auto it = state->clients.find(key);
      if (it != state->clients.end()) {
        if (it->second.client->Alive()) {
          it->second.lastUsed = Clock::now();
          ++it->second.inUse;
          return it->second.client;
        }
        // Died since its last use (the keepalive or a run saw it): evict now.
        stale = std::move(it->second.client);
        state->clients.erase(it);
      }
      // After an eviction the dead client is closed outside the lock and the loop looks again,
      // since another caller may have started a dial meanwhile.
      if (!stale) {
        auto pending = state->dialling.find(key);
        if (pending == state->dialling.end()) {
          // This caller becomes the dialer; the entry makes later callers for the key wait until
          // it is erased after the dial.
          mine = std::make_shared<State::Pending>();
          state->dialling.emplace(key, mine);
        } else {
          // The waiter needs its own reference, because the dialer erases the map entry before
          // waking it.
          auto other = pending->second;
          state->dialDone.wait_until(lock, waitUntil, [&] { return other->done || ctx.Done(); });
          // The dialer's failure is passed on to its waiters without a new attempt. If its own
          // context had ended, that says nothing about the server, so a waiter loops and may dial
          // itself.
          if (other->done && other->failure && !other->dialerGaveUp) return base::Fail(*other->failure);
          if (other->done) continue;  // pooled now, or the dialer gave up: look again
          if (auto err = ctx.Err()) return base::Fail(*err);
          return base::Fail(friendlyError(ErrConnectFailed, base::Wrap("ssh handshake", base::ErrDeadlineExceeded)));
        }
      }
    }
    if (stale) {
      (void)stale->Close();
      continue;
    }
    break;
  }

  auto dialled = Dial(ctx, cred, timeout, state->hostKeys);
  std::shared_ptr<Client> fresh;
  if (dialled) fresh = std::move(*dialled);
  {
    // Ending the dial and pooling the client form one locked step; otherwise a caller could find
    // neither and dial a second connection. The new entry starts with inUse at 1 for this caller.
    std::scoped_lock lock(state->mu);
    state->dialling.erase(key);
    mine->done = true;
    if (!fresh) {
      mine->failure = dialled.error();
      mine->dialerGaveUp = ctx.Done();
    } else {
      state->clients.insert_or_assign(key, State::Entry{fresh, Clock::now(), 1});
    }
  }
  state->dialDone.notify_all();
  if (!fresh) return base::Fail(dialled.error());

  // State holds the client and the client gets this callback, so a strong reference would form a
  // cycle. A weak one also lets a late callback find the state gone and do nothing.
  std::weak_ptr<State> weak = state;
  fresh->conn->EnableKeepalive(state->keepaliveInterval, state->keepaliveTimeout, [weak] {
    // On the connection's I/O thread: only flag it, the reaper evicts.
    if (auto s = weak.lock()) {
      {
        std::scoped_lock lock(s->mu);
        s->deadSeen = true;
      }
      s->wake.notify_all();
    }
  });
  return fresh;
}

// The search goes by pointer, so for a client already evicted or removed the call does nothing.
// lastUsed restarts here, so ttl counts from the end of a run.
void Pool::Put(const std::shared_ptr<Client>& client) {
  std::scoped_lock lock(state->mu);
  for (auto& [key, e] : state->clients) {
    if (e.client != client) continue;
    if (e.inUse > 0) {
      --e.inUse;
      e.lastUsed = Clock::now();
    }
    return;
  }
}

// The entry goes only if it still holds this client, since a newer one may be pooled under the
// same key; Close runs either way.
void Pool::RemoveClient(const std::shared_ptr<Client>& client, const Credential& cred) {
  {
    std::scoped_lock lock(state->mu);
    auto it = state->clients.find(PoolKey(cred));
    if (it != state->clients.end() && it->second.client == client) state->clients.erase(it);
  }
  (void)client->Close();
}

size_t Pool::Size() const {
  std::scoped_lock lock(state->mu);
  return state->clients.size();
}

// --- the service ---

class sshService final : public SSHService, public streamSSH {
 public:
  explicit sshService(Pool& pool) : pool(pool) {}

  base::Result<std::unique_ptr<Terminal>> OpenTerminal(const base::Context& ctx, const Credential& cred,
                                                       Clock::duration timeout) override {
    // Fixed before the dial, so the dial counts against it: of 30 s, a dial of 12 s leaves 18 s to
    // open the terminal. The connection belongs to the terminal and is not pooled.
    auto deadline = Clock::now() + timeout;
    if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
    auto client = Dial(ctx, cred, timeout, pool.state->hostKeys);
    if (!client) return base::Fail(client.error());
    return ClientAccess::openOwnedTerminal(std::move(*client), deadline, ctx);
  }

  RunResult Run(const base::Context& ctx, const Credential& cred, std::string_view command,
                Clock::duration timeout) override {
    // Refused before a connection is dialled for it.
    if (auto ok = CheckCommand(command); !ok) return {"", ok};
    auto client = pool.Get(ctx, cred, timeout);
    if (!client) return {"", base::Fail(client.error())};
    auto result = (*client)->RunCommand(ctx, command, timeout);
    // A connection error takes the client out of the pool and closes it; other failures leave it
    // for reuse. After a removal Put finds no entry, so it can be called in both cases.
    if (IsConnectionError(result.status)) pool.RemoveClient(*client, cred);
    pool.Put(*client);
    return result;
  }

  base::Status RunStream(const base::Context& ctx, const Credential& cred, std::string_view command,
                         Clock::duration timeout, const ChunkFunc& fn) override {
    if (auto ok = CheckCommand(command); !ok) return ok;
    auto client = pool.Get(ctx, cred, timeout);
    if (!client) return base::Fail(client.error());
    // timeout goes whole to Get and again to the run, so waiting for a connection does not shorten
    // the run's share.
    auto status = (*client)->RunStream(ctx, command, timeout, fn);
    if (IsConnectionError(status)) pool.RemoveClient(*client, cred);
    pool.Put(*client);
    return status;
  }

 private:
  Pool& pool;  // outlives the service
};

std::unique_ptr<SSHService> NewSSHService(Pool& pool) { return std::make_unique<sshService>(pool); }

}  // namespace varnok::sshx
