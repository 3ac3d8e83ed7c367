// The table of plugin sessions: SSH connections that plugin pages open on a
// server and then run commands, streams and interactive terminals through.
//
// A session belongs to whoever opened it (the request's owner: "s:" and the
// administrator's token, or "g:" and a guest token); every use by another
// owner is refused. A session ends when its owner closes it, after it has
// stood unused for the idle time, when the guest session whose credential it
// was opened with ends, or when its owner opens one session too many (the
// least recently used idle session of that owner gives way).
//
// Threads: every operation is safe from any thread. The table's lock guards
// the map and the entries' bookkeeping only; dials and closes run outside it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/sshx/sshx.h"

namespace varnok::server {

// What a plugin session needs of its SSH connection. dialPluginClient gives
// one over an sshx::Client; tests give fakes. Any thread may call any
// operation, several at once.
class pluginSessionClient {
 public:
  virtual ~pluginSessionClient() = default;
  // Closes the connection at once; every run on it ends.
  [[nodiscard]] virtual base::Status Close() = 0;
  // A new channel for a terminal that is not started yet.
  [[nodiscard]] virtual base::Result<std::unique_ptr<sshx::InteractiveTerminal>> OpenInteractiveTerminal() = 0;
  // One command without a pseudo-terminal, under the command output contract.
  [[nodiscard]] virtual sshx::RunResult RunCommand(const base::Context& ctx, std::string_view command,
                                                   base::Clock::duration timeout) = 0;
  // One command in a 24x80 pseudo-terminal with its output streamed to fn.
  [[nodiscard]] virtual base::Status RunStreamPTY(const base::Context& ctx, std::string_view command,
                                                  base::Clock::duration timeout, const sshx::ChunkFunc& fn) = 0;
};

// Opens a session's connection for cred within ctx and timeout.
using pluginDialFunc = std::function<base::Result<std::unique_ptr<pluginSessionClient>>(
    const base::Context& ctx, const sshx::Credential& cred, base::Clock::duration timeout)>;

// Dials with sshx::Dial, checking host keys against hostKeys (which must
// outlive every client).
[[nodiscard]] pluginDialFunc dialPluginClient(sshx::HostKeyStore& hostKeys);

// No session has that id.
inline const base::Error ErrPluginSessionNotFound = base::Error::Sentinel("插件会话不存在");
// The session belongs to another owner.
inline const base::Error ErrPluginSessionForbidden = base::Error::Sentinel("无权使用该插件会话");
// The owner holds the most sessions allowed and every one is running something.
inline const base::Error ErrPluginSessionLimit = base::Error::Sentinel("插件会话已达上限且都在使用中");

// A run's limits: the longest command, and the time-out when none (or 0) is
// asked for and the longest one.
inline constexpr size_t kMaxCommand = 65536;
inline constexpr int64_t kDefaultTimeoutSeconds = 300;
inline constexpr int64_t kMaxTimeoutSeconds = 3600;

struct pluginSessionLimits {
  // A session without any run for this long is closed.
  std::chrono::steady_clock::duration idleTTL = std::chrono::minutes(30);
  // How often idle sessions are looked for.
  std::chrono::steady_clock::duration reapPeriod = std::chrono::seconds(30);
  // The most sessions one owner may hold at once.
  size_t maxPerOwner = 16;
};

class pluginSessionManager {
 private:
  struct entry;

 public:
  using Clock = std::chrono::steady_clock;

  // A session in use. While a Lease lives, its session counts as busy: the
  // idle reaper and the per-owner cap leave it alone. Releasing it marks the
  // session used at that moment. The connection stays valid for the lease's
  // whole life even when the session is closed meanwhile (its runs then fail).
  class Lease {
   public:
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    ~Lease();
    [[nodiscard]] pluginSessionClient& Client() const;
    // The connection itself, for work that may outlive the lease.
    [[nodiscard]] std::shared_ptr<pluginSessionClient> SharedClient() const;

   private:
    friend class pluginSessionManager;
    Lease(pluginSessionManager* m, std::shared_ptr<entry> e) : manager(m), held(std::move(e)) {}
    pluginSessionManager* manager;
    std::shared_ptr<entry> held;
  };

  // Starts the reaper, which runs every limits.reapPeriod.
  pluginSessionManager(pluginDialFunc dial, pluginSessionLimits limits);
  // Stops the reaper, closes every session and joins the adopted tasks. No
  // Lease may outlive the manager.
  ~pluginSessionManager();
  pluginSessionManager(const pluginSessionManager&) = delete;
  pluginSessionManager& operator=(const pluginSessionManager&) = delete;

  // Dials a connection for cred (outside the lock) and enters it under a new
  // id ("plgs-" and 32 hex digits) for owner. guestToken names the guest
  // session whose credential this is ("" for a stored server's); the session
  // ends with it. When owner already holds maxPerOwner sessions, the least
  // recently used one without a run is closed; when all of them are busy the
  // new connection is closed and ErrPluginSessionLimit returned. Dial
  // failures are returned unchanged.
  [[nodiscard]] base::Result<std::string> Create(const base::Context& ctx, const sshx::Credential& cred,
                                                 base::Clock::duration timeout, const std::string& owner,
                                                 const std::string& guestToken);
  // The session with exactly this id, held busy until the lease goes and
  // marked used now. ErrPluginSessionNotFound for an unknown id,
  // ErrPluginSessionForbidden for another owner's.
  [[nodiscard]] base::Result<Lease> Get(std::string_view id, std::string_view owner);
  // Removes the session and closes its connection (runs on it end). An
  // unknown id is no error; another owner's gives ErrPluginSessionForbidden
  // and leaves it open.
  [[nodiscard]] base::Status Close(std::string_view id, std::string_view owner);
  // Closes every session opened with that guest session's credential or
  // owned by that guest.
  void CloseGuest(std::string_view token);
  // Closes every session of that owner (an administrator who logged out).
  void CloseOwner(std::string_view owner);
  // Closes every session that has had no run since `now - idleTTL`, and
  // answers how many it closed. The reaper calls it; tests may too.
  size_t ReapIdle(Clock::time_point now);

  // Keeps a task that outlived the request that started it (a terminal set-up
  // that did not finish in time) until it ends by itself: it sets *done when
  // it is over, and ends at the latest when its session's connection closes.
  // Finished tasks are joined by the reaper, the rest by the destructor.
  void Adopt(std::jthread task, std::shared_ptr<std::atomic<bool>> done);

  [[nodiscard]] size_t Size() const;

 private:
  struct entry {
    std::shared_ptr<pluginSessionClient> client;
    std::string owner;
    std::string guestToken;
    // Both guarded by the manager's mu.
    Clock::time_point lastUsed;
    int runs = 0;
  };
  struct adoptedTask {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void release(entry& e);
  // Removes every session for which doomed(entry) holds (asked under mu, so
  // it may read runs and lastUsed), then closes their connections outside
  // the lock; answers how many it removed.
  size_t closeIf(const std::function<bool(const entry&)>& doomed);
  void reap(std::stop_token stop);
  void joinFinishedTasks();

  pluginDialFunc dial;
  pluginSessionLimits limits;

  mutable std::mutex mu;
  std::condition_variable_any wake;
  std::map<std::string, std::shared_ptr<entry>, std::less<>> sessions;  // guarded by mu

  std::mutex tasksMu;
  std::list<adoptedTask> tasks;  // guarded by tasksMu

  std::jthread reaper;  // last: stopped before the rest goes
};

}  // namespace varnok::server
