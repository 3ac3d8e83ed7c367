// Dial: transport (TCP, SOCKS5, HTTP CONNECT), SSH handshake, host-key
// check and login, all non-blocking against one set-up deadline; then the
// session is handed to its connection's I/O thread.
#include <poll.h>
#include <unistd.h>

#include <libssh/libssh.h>

#include "internal/base/strings.h"
#include "internal/sshx/internal.h"
#include "internal/sshx/loop.h"
#include "internal/sshx/net.h"
#include "internal/sshx/proxy.h"
#include "internal/sshx/sshx.h"

namespace varnok::sshx {

std::unique_ptr<Client> ClientAccess::make(std::shared_ptr<Connection> conn) {
  return std::unique_ptr<Client>(new Client(std::move(conn)));
}

std::shared_ptr<Connection> ClientAccess::connection(Client& c) { return c.conn; }

namespace {

struct SessionDeleter {
  void operator()(ssh_session s) const { ssh_free(s); }
};
using Session = std::unique_ptr<ssh_session_struct, SessionDeleter>;

struct KeyDeleter {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using Key = std::unique_ptr<ssh_key_struct, KeyDeleter>;

// libssh's host-key algorithms without certificates and security keys, in
// its own order; a recorded key's algorithms go first (see hostKeyOrder).
constexpr std::string_view kDefaultHostKeyAlgorithms =
    "ssh-ed25519,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,ecdsa-sha2-nistp256,rsa-sha2-512,rsa-sha2-256,ssh-rsa";

// The host-key algorithms with the recorded key's first, so that a server
// with several host keys presents the one that was recorded.
std::string hostKeyOrder(const HostKey& recorded) {
  std::vector<std::string> first;
  if (recorded.Type == "ssh-rsa") {
    first = {"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"};
  } else {
    first = {recorded.Type};
  }
  std::string out = base::Join(first, ",");
  for (const auto& alg : base::Split(kDefaultHostKeyAlgorithms, ",")) {
    if (std::find(first.begin(), first.end(), alg) == first.end()) out += "," + alg;
  }
  return out;
}

int refusePassphrase(const char*, char*, size_t, int, int, void* userdata) {
  *static_cast<bool*>(userdata) = true;
  return -1;
}

base::Result<Key> parsePrivateKey(const std::string& pem) {
  ssh_key key = nullptr;
  bool askedPassphrase = false;
  int rc = ssh_pki_import_privkey_base64(pem.c_str(), nullptr, &refusePassphrase, &askedPassphrase, &key);
  if (rc != SSH_OK || key == nullptr) {
    if (key != nullptr) ssh_key_free(key);
    bool encrypted = askedPassphrase || pem.find("ENCRYPTED") != std::string::npos;
    return base::Fail(base::Wrap("parse private key",
                                 base::Error(encrypted ? "ssh: this private key is passphrase protected"
                                                       : "ssh: no key found or the key is not supported")));
  }
  return Key(key);
}

// Waits until the session's socket can move the handshake on.
base::Status waitSession(ssh_session s, int fd, const SetupDeadline& d) {
  short events = POLLIN;
  if (ssh_get_poll_flags(s) & SSH_WRITE_PENDING) events |= POLLOUT;
  return waitFd(fd, events, d);
}

// The text of a libssh failure after the TCP stream is up. A stream that the
// peer ended reads as EOF, so that it counts as an unreachable host.
std::string handshakeText(ssh_session s) {
  std::string text = ssh_get_error(s);
  bool peerClosed = base::Contains(text, "Socket error") || base::Contains(text, "SSH_MSG_DISCONNECT") ||
                    base::Contains(text, "disconnected");
  if (!peerClosed) return text;
  if (ssh_get_serverbanner(s) == nullptr) return "EOF before the server's SSH greeting (" + text + ")";
  return "unexpected EOF (" + text + ")";
}

base::Error handshakeFailure(const base::Error& kind, std::string_view text) {
  return friendlyError(kind, base::Error(fmt::format("ssh handshake: {}", text)));
}

std::optional<HostKey> serverHostKey(ssh_session s) {
  ssh_key raw = nullptr;
  if (ssh_get_server_publickey(s, &raw) != SSH_OK || raw == nullptr) return std::nullopt;
  Key key(raw);
  const char* type = ssh_key_type_to_char(ssh_key_type(raw));
  char* b64 = nullptr;
  if (type == nullptr || ssh_pki_export_pubkey_base64(raw, &b64) != SSH_OK || b64 == nullptr) return std::nullopt;
  HostKey out{type, b64};
  ssh_string_free_char(b64);
  return out;
}

// Opens the stream to the target, through the proxy when there is one.
base::Result<UniqueFd> dialSSHTransport(const Credential& cred, const std::string& target, const SetupDeadline& d) {
  if (!cred.Proxy) return dialTCP(cred.Host, cred.Port, d);
  const auto& p = *cred.Proxy;
  auto fd = dialTCP(p.Host, p.Port, d);
  if (!fd) return base::Fail(base::Wrap("connect proxy", fd.error()));
  FdStream stream(fd->get(), d);
  if (p.Type == "http") {
    if (auto st = httpConnect(stream, target, p.Username, p.Password); !st) {
      return base::Fail(base::Wrap("http proxy", st.error()));
    }
  } else if (p.Type == "socks") {
    if (auto st = socks5Connect(stream, target, p.Username, p.Password); !st) {
      return base::Fail(base::Wrap("socks5 proxy", st.error()));
    }
  } else {
    return base::Fail(fmt::format("unsupported proxy type {}", base::Quote(p.Type)));
  }
  return fd;
}

}  // namespace

base::Result<std::unique_ptr<Client>> Dial(const base::Context& ctx, const Credential& cred,
                                           base::Clock::duration timeout, HostKeyStore& hostKeys) {
  auto start = base::Clock::now();
  std::optional<Key> privateKey;
  if (!cred.KeyPEM.empty()) {
    auto key = parsePrivateKey(cred.KeyPEM);
    if (!key) return base::Fail(key.error());
    privateKey = std::move(*key);
  }

  Waker cancelWake;
  SetupDeadline d{start + timeout, ctx, &cancelWake};
  if (auto dl = ctx.Deadline(); dl && *dl < d.at) d.at = *dl;
  auto cancelled = ctx.OnCancel([&cancelWake] { cancelWake.Signal(); });

  const std::string target = Addr(cred);
  auto fd = dialSSHTransport(cred, target, d);
  if (!fd) {
    auto cause = base::Wrap(fmt::format("dial {}", target), fd.error());
    return base::Fail(friendlyError(transportFriendlyError(cause.Message()), cause));
  }

  UniqueFd socketDup(::dup(fd->get()));
  Session session(ssh_new());
  if (!socketDup || !session) return base::Fail(handshakeFailure(ErrConnectFailed, "cannot create the session"));
  ssh_session s = session.get();
  const std::string name = HostKeyStore::TargetName(cred);
  auto recorded = hostKeys.Lookup(name);
  int port = cred.Port;
  int off = 0;
  // Set the host before the user: libssh reads "user@" out of a host name.
  bool optionsOk = ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &off) == SSH_OK &&
                   ssh_options_set(s, SSH_OPTIONS_HOST, cred.Host.c_str()) == SSH_OK &&
                   ssh_options_set(s, SSH_OPTIONS_PORT, &port) == SSH_OK &&
                   ssh_options_set(s, SSH_OPTIONS_USER, cred.Username.c_str()) == SSH_OK &&
                   // Host keys are checked against our own store only; libssh
                   // must not read ~/.ssh/known_hosts to order its algorithms.
                   ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null") == SSH_OK &&
                   ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") == SSH_OK;
  if (optionsOk && recorded) {
    optionsOk = ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, hostKeyOrder(*recorded).c_str()) == SSH_OK;
  }
  int raw = fd->get();
  if (!optionsOk || ssh_options_set(s, SSH_OPTIONS_FD, &raw) != SSH_OK) {
    return base::Fail(handshakeFailure(ErrConnectFailed, ssh_get_error(s)));
  }
  // From here libssh uses the socket and may close it itself; whoever frees
  // the session closes what libssh left open (closeHandedSocket).
  const int handed = fd->release();
  struct setupGuard {
    Session& session;
    const int handed;
    const UniqueFd& dup;
    bool armed = true;
    ~setupGuard() {
      if (!armed) return;
      session.reset();
      closeHandedSocket(handed, dup);
    }
  } guard{session, handed, socketDup};
  ssh_set_blocking(s, 0);

  auto fail = [&](const base::Error& kind, std::string_view text) { return base::Fail(handshakeFailure(kind, text)); };
  auto failDeadline = [&](const base::Error& err) { return fail(ErrConnectFailed, err.Message()); };

  for (;;) {
    int rc = ssh_connect(s);
    if (rc == SSH_OK) break;
    if (rc != SSH_AGAIN) {
      std::string text = handshakeText(s);
      return fail(handshakeFriendlyError(text), text);
    }
    if (auto st = waitSession(s, socketDup.get(), d); !st) return failDeadline(st.error());
  }

  auto offered = serverHostKey(s);
  if (!offered) return fail(ErrConnectFailed, "cannot read the server's host key");
  if (recorded && *recorded != *offered) {
    return fail(ErrConnectFailed, fmt::format("host key for {} has changed: recorded {} {}, offered {} {}", name,
                                              recorded->Type, recorded->Base64, offered->Type, offered->Base64));
  }

  const char* method = privateKey ? "publickey" : "password";
  for (;;) {
    int rc = privateKey ? ssh_userauth_publickey(s, nullptr, privateKey->get())
                        : ssh_userauth_password(s, nullptr, cred.Password.c_str());
    if (rc == SSH_AUTH_SUCCESS) break;
    if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL) {
      return fail(ErrAuthFailed, fmt::format("ssh: unable to authenticate, attempted methods [{}], no supported "
                                             "methods remain",
                                             method));
    }
    if (rc != SSH_AUTH_AGAIN) {
      std::string text = handshakeText(s);
      return fail(handshakeFriendlyError(text), text);
    }
    if (auto st = waitSession(s, socketDup.get(), d); !st) return failDeadline(st.error());
  }

  // The first login to this target records its key. When another first
  // login raced us, its key stands and ours is checked against it.
  auto standing = hostKeys.Record(name, *offered);
  if (standing && *standing != *offered) {
    return fail(ErrConnectFailed, fmt::format("host key for {} has changed: recorded {} {}, offered {} {}", name,
                                              standing->Type, standing->Base64, offered->Type, offered->Base64));
  }
  // A key that could not be written to the file is still held in memory,
  // which protects this process; the login itself succeeded.

  guard.armed = false;
  auto conn = std::make_shared<Connection>(session.release(), handed, std::move(socketDup), name);
  return ClientAccess::make(std::move(conn));
}

}  // namespace varnok::sshx
