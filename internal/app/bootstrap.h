// Start-up of the process: where the database and its key file live, the
// master key, and opening the store and the sealer.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "internal/base/error.h"
#include "internal/crypto/sealer.h"
#include "internal/store/store.h"

namespace varnok::app {

// The program version, reported by the start-up line, the settings answers
// and the update check.
inline constexpr char kVersion[] = "1.6.1";

// An exclusive lock on the file beside a database (its path plus ".lock"),
// held for as long as the object lives, so that a second process never
// works on the same database. Released when the process ends, however it
// ends.
class DatabaseLock {
 public:
  DatabaseLock() = default;
  DatabaseLock(DatabaseLock&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  DatabaseLock& operator=(DatabaseLock&& o) noexcept;
  ~DatabaseLock();

  // Takes the lock without waiting. Fails with "数据库正被另一个 varnok 进程使用"
  // (and the lock file's path) when another process holds it.
  [[nodiscard]] static base::Result<DatabaseLock> Acquire(const std::string& dbPath);

 private:
  explicit DatabaseLock(int fd) : fd(fd) {}
  int fd = -1;
};

// What start-up hands to the rest of the process.
struct Bootstrap {
  DatabaseLock Lock;
  std::unique_ptr<store::Store> Store;
  std::unique_ptr<crypto::Manager> Crypto;
  std::string KeyFile;
};

// VARNOK_DB when set and not empty, else "varnok.db".
std::string DefaultDBPath();

// The key file beside a database: the database file's name without its last
// extension, plus ".key" (data/app.sqlite3 -> data/app.key, .db -> .key).
std::string keyFilePath(const std::string& dbPath);

// The directory part of the database path ("." for a bare file name).
std::string DataDir(const std::string& dbPath);

struct MasterKey {
  std::string key;
  std::string keyFile;
};

// The master key: VARNOK_MASTER_KEY unchanged when set (written to the key
// file only when that file does not exist), else the key file's trimmed
// content, else a new key written to the key file (0600) and announced on
// standard output. A new key is made only for a database without sealed
// secrets: when databaseHasSecrets is true and neither the variable nor the
// key file is there, it fails with a text that says to restore the key file
// or set VARNOK_MASTER_KEY, since a new key could open none of them.
[[nodiscard]] base::Result<MasterKey> resolveMasterKey(const std::string& dbPath, bool databaseHasSecrets = false);

// Locks the database, opens the store (a new database file is created with
// mode 0600: it holds the password hash and the sealed secrets), resolves
// the key and builds the sealer; closes the store again when a later step
// fails. Errors carry the step's prefix.
[[nodiscard]] base::Result<Bootstrap> New(const std::string& dbPath);

}  // namespace varnok::app
