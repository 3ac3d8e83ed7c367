/*
 * Keeps a table of live SSH connections, each filed under a random id with its owner, a count of
 * current runs and the time of last use. Create dials and files a connection, Get hands out a
 * Lease that raises the run count, and the lease's end lowers it through release. Close,
 * CloseGuest, CloseOwner, the idle reaper and the destructor take entries out under mu and close
 * the connections after letting go of it. Entries and clients are shared pointers, so a lease
 * stays usable after its session has left the table. Adopted threads sit in a separate list under
 * tasksMu.
 */
#include "internal/server/pluginruns/sessions.h"

#include <vector>

#include "internal/base/random.h"

namespace varnok::server {

namespace {

// The connection of a session as sshx dials it.
class sshPluginClient final : public pluginSessionClient {
 public:
  explicit sshPluginClient(std::unique_ptr<sshx::Client> c) : client(std::move(c)) {}
  base::Status Close() override { return client->Close(); }
  base::Result<std::unique_ptr<sshx::InteractiveTerminal>> OpenInteractiveTerminal() override {
    return client->OpenInteractiveTerminal();
  }
  sshx::RunResult RunCommand(const base::Context& ctx, std::string_view command,
                             base::Clock::duration timeout) override {
    return client->RunCommand(ctx, command, timeout);
  }
  base::Status RunStreamPTY(const base::Context& ctx, std::string_view command, base::Clock::duration timeout,
                            const sshx::ChunkFunc& fn) override {
    return client->RunStreamPTY(ctx, command, timeout, fn);
  }

 private:
  std::unique_ptr<sshx::Client> client;
};

// A failed close is ignored so that the remaining connections still get theirs.
void closeAll(const std::vector<std::shared_ptr<pluginSessionClient>>& clients) {
  for (const auto& c : clients) (void)c->Close();
}

}  // namespace

pluginDialFunc dialPluginClient(sshx::HostKeyStore& hostKeys) {
  return [&hostKeys](const base::Context& ctx, const sshx::Credential& cred, base::Clock::duration timeout)
             -> base::Result<std::unique_ptr<pluginSessionClient>> {
    auto c = sshx::Dial(ctx, cred, timeout, hostKeys);
    if (!c) return base::Fail(c.error());
    return std::make_unique<sshPluginClient>(std::move(*c));
  };
}

// ---- Lease ----

pluginSessionManager::Lease::Lease(Lease&& other) noexcept
    : manager(std::exchange(other.manager, nullptr)), held(std::move(other.held)) {}

pluginSessionManager::Lease& pluginSessionManager::Lease::operator=(Lease&& other) noexcept {
  // Without this check a self-move would call release and lower the run count while the lease
  // still holds the session.
  if (this == &other) return *this;
  if (manager != nullptr && held) manager->release(*held);
  manager = std::exchange(other.manager, nullptr);
  held = std::move(other.held);
  return *this;
}

pluginSessionManager::Lease::~Lease() {
  if (manager != nullptr && held) manager->release(*held);
}

// Needs a lease that has not been moved from, since moving leaves held null.
pluginSessionClient& pluginSessionManager::Lease::Client() const { return *held->client; }

std::shared_ptr<pluginSessionClient> pluginSessionManager::Lease::SharedClient() const { return held->client; }

// ---- the table ----

pluginSessionManager::pluginSessionManager(pluginDialFunc d, pluginSessionLimits l)
    : dial(std::move(d)), limits(l), reaper([this](std::stop_token st) { reap(st); }) {}

// The order matters: the reaper is joined first so that it no longer touches the table or the
// tasks, then closing the connections lets the adopted threads end, and only then are they joined.
pluginSessionManager::~pluginSessionManager() {
  reaper.request_stop();
  reaper.join();
  closeIf([](const entry&) { return true; });
  std::list<adoptedTask> left;
  {
    std::scoped_lock lock(tasksMu);
    left.swap(tasks);
  }
  left.clear();  // joins: their connections are closed, so they end
}

base::Result<std::string> pluginSessionManager::Create(const base::Context& ctx, const sshx::Credential& cred,
                                                       base::Clock::duration timeout, const std::string& owner,
                                                       const std::string& guestToken) {
  auto dialled = dial(ctx, cred, timeout);
  if (!dialled) return base::Fail(dialled.error());
  std::shared_ptr<pluginSessionClient> client = std::move(*dialled);
  auto hex = base::RandomHex(16);
  if (!hex) {
    (void)client->Close();
    return base::Fail(hex.error());
  }
  std::string id = "plgs-" + *hex;

  std::shared_ptr<pluginSessionClient> evicted;
  {
    std::scoped_lock lock(mu);
    // Counts the owner's sessions and finds the idle one unused for longest. With maxPerOwner 16
    // and 16 held, the oldest idle one is erased before the new one enters, so the count stays at
    // 16; if all 16 have runs, the new connection is dropped instead.
    size_t held = 0;
    std::shared_ptr<entry> oldestIdle;
    std::string oldestID;
    for (const auto& [sid, e] : sessions) {
      if (e->owner != owner) continue;
      ++held;
      if (e->runs == 0 && (!oldestIdle || e->lastUsed < oldestIdle->lastUsed)) {
        oldestIdle = e;
        oldestID = sid;
      }
    }
    if (held >= limits.maxPerOwner) {
      if (!oldestIdle) {
        evicted = client;  // the new one goes again: nothing may give way
        client.reset();
      } else {
        evicted = oldestIdle->client;
        sessions.erase(oldestID);
      }
    }
    if (client) {
      auto e = std::make_shared<entry>();
      e->client = client;
      e->owner = owner;
      e->guestToken = guestToken;
      e->lastUsed = Clock::now();
      sessions.emplace(id, std::move(e));
    }
  }
  // Closed only after mu is free, so a slow close does not hold up other callers of the table.
  if (evicted) (void)evicted->Close();
  if (!client) return base::Fail(ErrPluginSessionLimit);
  return id;
}

base::Result<pluginSessionManager::Lease> pluginSessionManager::Get(std::string_view id, std::string_view owner) {
  std::scoped_lock lock(mu);
  auto it = sessions.find(id);
  if (it == sessions.end()) return base::Fail(ErrPluginSessionNotFound);
  if (it->second->owner != owner) return base::Fail(ErrPluginSessionForbidden);
  it->second->lastUsed = Clock::now();
  it->second->runs++;
  // Moving this lease into the result clears its manager, so its destructor does not call release,
  // which would lock mu a second time.
  return Lease(this, it->second);
}

// Also works for an entry already erased from the table, because the lease still owns it. Setting
// lastUsed here starts the idle time at the end of a run, not at its beginning.
void pluginSessionManager::release(entry& e) {
  std::scoped_lock lock(mu);
  e.runs--;
  e.lastUsed = Clock::now();
}

base::Status pluginSessionManager::Close(std::string_view id, std::string_view owner) {
  std::shared_ptr<pluginSessionClient> doomed;
  {
    std::scoped_lock lock(mu);
    auto it = sessions.find(id);
    if (it == sessions.end()) return base::Ok();
    if (it->second->owner != owner) return base::Fail(ErrPluginSessionForbidden);
    doomed = it->second->client;
    sessions.erase(it);
  }
  return doomed->Close();
}

// The predicate runs with mu held, so it must not call anything that locks mu. Each client is
// copied out before its entry is erased, which keeps the connection alive for closeAll.
size_t pluginSessionManager::closeIf(const std::function<bool(const entry&)>& doomed) {
  std::vector<std::shared_ptr<pluginSessionClient>> closing;
  {
    std::scoped_lock lock(mu);
    std::erase_if(sessions, [&](const auto& kv) {
      if (!doomed(*kv.second)) return false;
      closing.push_back(kv.second->client);
      return true;
    });
  }
  closeAll(closing);
  return closing.size();
}

void pluginSessionManager::CloseGuest(std::string_view token) {
  // Sessions on stored servers carry an empty guestToken, so an empty token would match and close
  // all of those.
  if (token.empty()) return;
  const std::string owner = "g:" + std::string(token);
  closeIf([&](const entry& e) { return e.guestToken == token || e.owner == owner; });
}

void pluginSessionManager::CloseOwner(std::string_view owner) {
  if (owner.empty()) return;
  closeIf([&](const entry& e) { return e.owner == owner; });
}

size_t pluginSessionManager::ReapIdle(Clock::time_point now) {
  // With an idleTTL of 30 minutes, a session last used at 10:00 qualifies from 10:30 on, provided
  // it has no run.
  return closeIf([&](const entry& e) { return e.runs == 0 && now - e.lastUsed >= limits.idleTTL; });
}

// The done flag must not be null, as joinFinishedTasks reads it without a check.
void pluginSessionManager::Adopt(std::jthread task, std::shared_ptr<std::atomic<bool>> done) {
  std::scoped_lock lock(tasksMu);
  tasks.push_back(adoptedTask{std::move(task), std::move(done)});
}

void pluginSessionManager::joinFinishedTasks() {
  std::list<adoptedTask> finished;
  {
    std::scoped_lock lock(tasksMu);
    for (auto it = tasks.begin(); it != tasks.end();) {
      // Taken before the splice, after which the iterator belongs to the finished list and would
      // no longer lead through tasks.
      auto next = std::next(it);
      if (it->done->load()) finished.splice(finished.end(), tasks, it);
      it = next;
    }
  }
  finished.clear();  // joins outside the lock; each is at its very end
}

size_t pluginSessionManager::Size() const {
  std::scoped_lock lock(mu);
  return sessions.size();
}

void pluginSessionManager::reap(std::stop_token stop) {
  std::unique_lock lk(mu);
  while (!stop.stop_requested()) {
    // The predicate is never true, so the wait ends only when reapPeriod has passed or a stop is
    // requested; the stop token wakes it at once.
    wake.wait_for(lk, stop, limits.reapPeriod, [] { return false; });
    if (stop.stop_requested()) return;
    // ReapIdle locks mu itself, and the mutex is not recursive, so holding it here would deadlock.
    lk.unlock();
    (void)ReapIdle(Clock::now());
    joinFinishedTasks();
    lk.lock();
  }
}

}  // namespace varnok::server
