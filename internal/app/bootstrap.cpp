/*
 * Brings the program's stored state up in a fixed order: lock the database, make sure its file
 * exists, open the store, find the master key, then build the encryption manager from that key.
 * Whether the store already holds sealed secrets decides if a missing key may be generated, so the
 * store has to open before the key is resolved. The key file sits beside the database and takes
 * its name from it. A failure at any step returns an error with the step's own prefix, and success
 * hands lock, store and manager to the caller together.
 */
#include "internal/app/bootstrap.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "internal/base/strings.h"

namespace varnok::app {

namespace {

// An unset variable and one set to nothing both come back as an empty string, so callers treat
// them alike.
std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Splits like a path's Dir and Base: the directory (cleaned, "." when there is
// none) and the last element ("." for an empty path).
std::pair<std::string, std::string> splitPath(const std::string& path) {
  auto slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string cleanDir = dir.empty() ? "." : std::filesystem::path(dir).lexically_normal().string();
  // Normalizing keeps the trailing slash: "data/varnok.db" gives "data/", trimmed here to "data".
  // The size check leaves the root "/" whole.
  if (cleanDir.size() > 1 && cleanDir.back() == '/') cleanDir.pop_back();
  return {cleanDir, base};
}

// Takes the error number as an argument because cleanup calls such as close and unlink may
// overwrite errno before the message is built.
base::Error errnoError(const std::string& op, const std::string& path, int err) {
  return base::Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

// Writes content to a new file with mode 0600. The file is created under a
// temporary name and linked into place, so no half-written key file is ever
// seen and an existing file is never replaced.
base::Status writeNewKeyFile(const std::string& path, const std::string& content) {
  // The process id keeps two processes from writing to the same temporary file.
  std::string tmp = path + ".tmp-" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(errnoError("open", path, errno));
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return base::Fail(errnoError("write", path, e));
    }
    // A write may take only part of the data, so the loop carries on from the first byte not yet
    // written.
    done += static_cast<size_t>(n);
  }
  // The content is flushed to disk before the final name exists, so a key file that can be seen is
  // also complete.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return base::Fail(errnoError("write", path, e));
  }
  // Unlike rename, link fails when the target exists. After success, unlink removes only the
  // temporary name and the file lives on under the final one.
  int rc = ::link(tmp.c_str(), path.c_str());
  int e = errno;
  ::unlink(tmp.c_str());
  if (rc != 0) return base::Fail(errnoError("open", path, e));
  return base::Ok();
}

// Creates a missing database file empty with mode 0600 before the store
// opens it (the database library would create it readable for everyone). A
// file that cannot be made here is left to the store, whose error then says
// why.
void createPrivateFile(const std::string& path) {
  // O_EXCL makes the open fail on an existing database, leaving its content and mode untouched.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

}  // namespace

DatabaseLock& DatabaseLock::operator=(DatabaseLock&& o) noexcept {
  // On self-assignment the code below would close the descriptor and then keep its stale number.
  if (this != &o) {
    if (fd >= 0) ::close(fd);
    fd = std::exchange(o.fd, -1);
  }
  return *this;
}

DatabaseLock::~DatabaseLock() {
  // Closing the descriptor gives up the lock; the lock file itself stays on disk for the next run.
  if (fd >= 0) ::close(fd);
}

base::Result<DatabaseLock> DatabaseLock::Acquire(const std::string& dbPath) {
  std::string path = dbPath + ".lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(errnoError("open", path, errno));
  // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting for the other
  // process.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) {
      return base::Fail(fmt::format("数据库正被另一个 varnok 进程使用（锁文件 {}），请先停止那个进程", path));
    }
    return base::Fail(errnoError("lock", path, e));
  }
  return DatabaseLock(fd);
}

std::string DefaultDBPath() {
  std::string v = envValue("VARNOK_DB");
  return v.empty() ? "varnok.db" : v;
}

std::string DataDir(const std::string& dbPath) { return splitPath(dbPath).first; }

// Swaps the last extension for ".key": "data/varnok.db" gives "data/varnok.key", and a name
// without a dot just gains the suffix.
std::string keyFilePath(const std::string& dbPath) {
  auto [dir, base] = splitPath(dbPath);
  if (base.empty()) base = ".";
  auto dot = base.rfind('.');
  std::string stem = dot == std::string::npos ? base : base.substr(0, dot);
  std::filesystem::path joined = std::filesystem::path(dir) / (stem + ".key");
  std::string out = joined.lexically_normal().string();
  if (out.starts_with("./") && out.size() > 2) out = out.substr(2);
  return out;
}

// The environment variable wins over the key file, and a new key is generated only when both are
// absent and nothing sealed depends on an old one.
base::Result<MasterKey> resolveMasterKey(const std::string& dbPath, bool databaseHasSecrets) {
  std::string path = keyFilePath(dbPath);
  std::string fromEnv = envValue("VARNOK_MASTER_KEY");
  if (!fromEnv.empty()) {
    struct stat st {};
    // The environment key is saved only when no key file exists; an existing file is left as it
    // is, even if it holds another key.
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
      auto w = writeNewKeyFile(path, fromEnv);
      if (!w) return std::unexpected(w.error());
    }
    return MasterKey{fromEnv, path};
  }
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    int e = errno;
    if (e != ENOENT) return base::Fail(errnoError("open", path, e));
    if (databaseHasSecrets) {
      return base::Fail(fmt::format(
          "数据库中有加密保存的密码和密钥，但找不到主密钥文件 {}：请恢复该密钥文件，或设置环境变量 "
          "VARNOK_MASTER_KEY 为原来的主密钥（新生成的主密钥无法解开它们）",
          path));
    }
    auto key = crypto::GenerateMasterKey();
    if (!key) return std::unexpected(key.error());
    auto w = writeNewKeyFile(path, *key);
    if (!w) return std::unexpected(w.error());
    // Announced only once the key is on disk, since a failed write has already returned.
    std::fputs(fmt::format("首次运行：已自动生成主密钥并保存到 {}（无需手动配置）\n", path).c_str(), stdout);
    std::fflush(stdout);
    return MasterKey{*key, path};
  }
  std::string content;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) content.append(buf, n);
  bool failed = std::ferror(f) != 0;
  int e = errno;
  std::fclose(f);
  if (failed) return base::Fail(errnoError("read", path, e));
  // Trimming lets the key file end in a newline without that becoming part of the key.
  return MasterKey{std::string(base::TrimSpace(content)), path};
}

base::Result<Bootstrap> New(const std::string& dbPath) {
  // Taken before the database file is created or opened, so a second process stops here. On a
  // later failure the local lock is released on return.
  auto lock = DatabaseLock::Acquire(dbPath);
  if (!lock) return std::unexpected(base::Wrap("打开数据库失败", lock.error()));
  createPrivateFile(dbPath);
  auto st = store::Store::Open(dbPath);
  if (!st) return std::unexpected(base::Wrap("打开数据库失败", st.error()));
  auto secrets = (*st)->HasSealedSecrets();
  if (!secrets) {
    (void)(*st)->Close();
    return std::unexpected(base::Wrap("打开数据库失败", secrets.error()));
  }
  auto key = resolveMasterKey(dbPath, *secrets);
  if (!key) {
    (void)(*st)->Close();
    return std::unexpected(base::Wrap("主密钥初始化失败", key.error()));
  }
  auto sealer = crypto::NewManager(key->key);
  if (!sealer) {
    (void)(*st)->Close();
    return std::unexpected(base::Wrap("初始化加密失败", sealer.error()));
  }
  // Moving the lock into the result keeps the database locked for as long as the caller holds it.
  return Bootstrap{std::move(*lock), std::move(*st), std::make_unique<crypto::Manager>(std::move(*sealer)),
                   key->keyFile};
}

}  // namespace varnok::app
