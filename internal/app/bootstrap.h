// Start-up of the process: where the database and its key file live, the
// master key, and opening the store and the sealer.
#pragma once

#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/crypto/sealer.h"
#include "internal/store/store.h"

namespace varnok::app {

// The program version, reported by the start-up line, the settings answers
// and the update check.
inline constexpr char kVersion[] = "1.6.1";

// What start-up hands to the rest of the process.
struct Bootstrap {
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
// standard output.
[[nodiscard]] base::Result<MasterKey> resolveMasterKey(const std::string& dbPath);

// Opens the store, resolves the key and builds the sealer; closes the store
// again when a later step fails. Errors carry the step's prefix.
[[nodiscard]] base::Result<Bootstrap> New(const std::string& dbPath);

}  // namespace varnok::app
