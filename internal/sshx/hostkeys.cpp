#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "internal/base/strings.h"
#include "internal/sshx/sshx.h"

namespace varnok::sshx {

namespace {

// Host names go into a known_hosts field, which ends at white space and
// separates names with ",": anything outside a plain host alphabet is
// percent-encoded so that no host can forge or split an entry.
std::string encodeHost(std::string_view host) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : host) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                 c == '-' || c == '_' || c == ':';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The OpenSSH known_hosts spelling of an address: the bare host for port 22,
// "[host]:port" otherwise.
std::string knownHostsAddr(std::string_view host, int port) {
  if (port == 22) return encodeHost(host);
  return fmt::format("[{}]:{}", encodeHost(host), port);
}

}  // namespace

struct HostKeyStore::State {
  std::string path;  // empty: memory only
  mutable std::mutex mu;
  std::map<std::string, HostKey> keys;  // guarded by mu
};

HostKeyStore::HostKeyStore() : state(std::make_unique<State>()) {}
HostKeyStore::~HostKeyStore() = default;

base::Result<std::unique_ptr<HostKeyStore>> HostKeyStore::Open(const std::string& path) {
  auto store = std::make_unique<HostKeyStore>();
  store->state->path = path;
  std::ifstream in(path);
  if (!in) {
    if (errno == ENOENT) return store;
    return base::Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  }
  std::string line;
  while (std::getline(in, line)) {
    auto fields = base::Fields(line);
    // Comments, hashed names and @cert-authority/@revoked lines are not ours.
    if (fields.size() < 3 || fields[0].starts_with('#') || fields[0].starts_with('|') || fields[0].starts_with('@')) {
      continue;
    }
    for (const auto& name : base::Split(fields[0], ",")) {
      if (!name.empty()) store->state->keys.emplace(name, HostKey{fields[1], fields[2]});
    }
  }
  if (in.bad()) return base::Fail(fmt::format("read {}: {}", path, std::strerror(errno)));
  return store;
}

std::string HostKeyStore::TargetName(const Credential& c) {
  std::string name = knownHostsAddr(c.Host, c.Port);
  if (c.Proxy) name += fmt::format("@{}:{}", encodeHost(c.Proxy->Type), knownHostsAddr(c.Proxy->Host, c.Proxy->Port));
  return name;
}

std::optional<HostKey> HostKeyStore::Lookup(const std::string& target) const {
  std::scoped_lock lock(state->mu);
  auto it = state->keys.find(target);
  if (it == state->keys.end()) return std::nullopt;
  return it->second;
}

base::Result<HostKey> HostKeyStore::Record(const std::string& target, const HostKey& key) {
  // The file append stays under the lock: it is one short local write, and
  // it keeps the file's lines in the order the entries were made.
  std::scoped_lock lock(state->mu);
  auto [it, inserted] = state->keys.emplace(target, key);
  if (!inserted || state->path.empty()) return it->second;
  std::string line = fmt::format("{} {} {}\n", target, key.Type, key.Base64);
  int fd = ::open(state->path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(fmt::format("record host key in {}: {}", state->path, std::strerror(errno)));
  // The file holds which servers this console manages: keep it private even
  // when it was made by hand with a looser mode.
  ::fchmod(fd, 0600);
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      return base::Fail(fmt::format("record host key in {}: {}", state->path, std::strerror(err)));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  ::fdatasync(fd);
  ::close(fd);
  return it->second;
}

}  // namespace varnok::sshx
