/*
 * Wraps POSIX and std::filesystem calls so that a failure comes back as a value that osError
 * builds from the operation, the path and the error number. A failure with ENOENT also carries a
 * shared sentinel, which notFound looks for, so callers can branch on absence without reading the
 * text. Descriptors and directory streams sit in owners that close them on early returns too. The
 * recursive walk and the flat listing both take names from readDirNames and kinds from entryKind,
 * so they agree on order and on links.
 */
#include "internal/plugins/files_internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

namespace varnok::plugins {

namespace {

// The kinds of failure that mean "nothing is there".
const base::Error kNotFound = base::Error::Sentinel("no such file or directory");

// Owns one descriptor; a negative value means none, so the result of a failed open can be wrapped
// first and checked afterwards. Copying is deleted because two owners would close the same number
// twice.
class fd {
 public:
  explicit fd(int v) : v(v) {}
  ~fd() {
    if (v >= 0) ::close(v);
  }
  fd(const fd&) = delete;
  fd& operator=(const fd&) = delete;
  [[nodiscard]] int get() const { return v; }
  // Closes now and reports the close's own failure.
  int close() {
    // v is cleared even when the close fails, so the destructor does not close the number again.
    int rc = ::close(v);
    v = -1;
    return rc;
  }

 private:
  int v;
};

EntryKind kindOf(mode_t m) {
  if (S_ISREG(m)) return EntryKind::kFile;
  if (S_ISDIR(m)) return EntryKind::kDir;
  if (S_ISLNK(m)) return EntryKind::kLink;
  return EntryKind::kOther;
}

struct dirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

// The names in one folder, sorted, without "." and "..".
base::Result<std::vector<std::string>> readDirNames(const std::string& path) {
  std::unique_ptr<DIR, dirCloser> d(opendir(path.c_str()));
  if (!d) return base::Fail(osError("open", path, errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells the two apart, so it
  // is zeroed before each call.
  errno = 0;
  while (dirent* e = readdir(d.get())) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  if (errno != 0) return base::Fail(osError("readdirent", path, errno));
  std::sort(names.begin(), names.end());
  return names;
}

// Appends a folder before its contents and then descends, with rel "" standing for root itself. On
// failure out keeps the entries found so far; walkTree drops them and returns just the error.
base::Status walkInto(const std::string& root, const std::string& rel, std::vector<WalkEntry>& out) {
  const std::string path = rel.empty() ? root : root + "/" + rel;
  auto names = readDirNames(path);
  if (!names) return base::Fail(names.error());
  for (const auto& n : *names) {
    std::string childRel = rel.empty() ? n : rel + "/" + n;
    auto kind = entryKind(root + "/" + childRel);
    if (!kind) return base::Fail(kind.error());
    out.push_back({childRel, *kind});
    if (*kind == EntryKind::kDir) {
      if (auto st = walkInto(root, childRel, out); !st) return st;
    }
  }
  return base::Ok();
}

}  // namespace

base::Error osError(std::string_view op, const std::string& path, int err) {
  std::string text = fmt::format("{} {}: {}", op, path, std::strerror(err));
  // Go-style lower-case reasons read better inside the system's messages.
  const size_t at = op.size() + 1 + path.size() + 2;
  if (at < text.size()) text[at] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[at])));
  if (err == ENOENT) return base::Error(std::move(text), kNotFound);
  return base::Error(std::move(text));
}

bool notFound(const base::Error& err) { return err.Is(kNotFound); }

base::Result<std::string> readFile(const std::string& path, size_t limit) {
  // Non-blocking, so that a named pipe reads as empty instead of hanging.
  fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (f.get() < 0) return base::Fail(osError("open", path, errno));
  std::string out;
  char buf[64 * 1024];
  // Adding 1 to SIZE_MAX would wrap to 0 and the loop would read nothing.
  const size_t want = limit == SIZE_MAX ? SIZE_MAX : limit + 1;
  while (out.size() < want) {
    // Never asks for more than is still wanted: with a limit of 10 and 8 bytes read, the next call
    // asks for 3.
    const size_t n = std::min(sizeof buf, want - out.size());
    ssize_t got = ::read(f.get(), buf, n);
    if (got < 0) {
      if (errno == EINTR) continue;
      return base::Fail(osError("read", path, errno));
    }
    if (got == 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

base::Status atomicWriteFile(const std::string& path, std::string_view data) {
  // In the same folder as the target, so that the rename stays on one file system.
  const std::string tmp = path + ".tmp";
  {
    fd f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (f.get() < 0) return base::Fail(osError("open", tmp, errno));
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(f.get(), data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Saved first, because unlink may overwrite errno.
        const int err = errno;
        ::unlink(tmp.c_str());
        return base::Fail(osError("write", tmp, err));
      }
      // write may take only part of the data; the loop goes on from the first byte not yet
      // written.
      done += static_cast<size_t>(n);
    }
    // On disk before the rename makes it visible, so that a power cut never
    // leaves an empty file where the old one was.
    if (::fsync(f.get()) != 0 || f.close() != 0) {
      const int err = errno;
      ::unlink(tmp.c_str());
      return base::Fail(osError("write", tmp, err));
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) == 0) return base::Ok();
  // A target that is already gone is no obstacle to the second rename.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::Fail(osError("remove", path, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return base::Fail(osError("rename", tmp, errno));
  return base::Ok();
}

base::Status makeDir(const std::string& path, unsigned mode) {
  if (::mkdir(path.c_str(), mode) != 0) return base::Fail(osError("mkdir", path, errno));
  return base::Ok();
}

base::Status makeDirs(const std::string& path, unsigned mode) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Ok();
    // stat succeeded, so errno holds no reason and ENOTDIR is supplied by hand.
    return base::Fail(osError("mkdir", path, ENOTDIR));
  }
  const auto slash = path.find_last_of('/');
  // Parents come first: "/a/b" recurses into "/a", whose only slash is at 0, which ends the
  // recursion. The EEXIST test below accepts a folder that someone else made after the stat above.
  if (slash != std::string::npos && slash > 0) {
    if (auto up = makeDirs(path.substr(0, slash), mode); !up) return up;
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return base::Fail(osError("mkdir", path, errno));
  return base::Ok();
}

base::Status removeAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  // On POSIX systems the code's value is an errno number, so osError can take it as it is.
  if (ec) return base::Fail(osError("unlinkat", path, ec.value()));
  return base::Ok();
}

base::Status renamePath(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return base::Fail(osError("rename", from, errno));
  return base::Ok();
}

base::Result<std::vector<WalkEntry>> walkTree(const std::string& root) {
  std::vector<WalkEntry> out;
  if (auto st = walkInto(root, "", out); !st) return base::Fail(st.error());
  return out;
}

base::Result<std::vector<WalkEntry>> readDirEntries(const std::string& path) {
  auto names = readDirNames(path);
  if (!names) return base::Fail(names.error());
  std::vector<WalkEntry> out;
  for (const auto& n : *names) {
    auto kind = entryKind(path + "/" + n);
    if (!kind) return base::Fail(kind.error());
    out.push_back({n, *kind});
  }
  return out;
}

base::Result<EntryKind> entryKind(const std::string& path) {
  struct stat st{};
  // lstat rather than stat: a link is reported as kLink, and walkInto, which descends only into
  // kDir, cannot leave the tree or loop through one.
  if (::lstat(path.c_str(), &st) != 0) return base::Fail(osError("lstat", path, errno));
  return kindOf(st.st_mode);
}

}  // namespace varnok::plugins
