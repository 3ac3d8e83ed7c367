// SSH connections to the managed servers.
//
// Dial opens one SSH connection (directly, through a SOCKS5 proxy or through
// an HTTP CONNECT proxy), checks the server's host key against a HostKeyStore
// and logs in with exactly one method (the private key when one is given,
// else the password). The Client it returns runs commands and terminals on
// that connection; many runs may share it at once, each on its own channel.
//
// Threads: every Client has one I/O thread of its own that alone talks to the
// connection. Every operation below may be called from any thread: it posts
// its request to that thread and waits for the answer within its deadline.
// No callback handed to this package ever runs on the I/O thread, so a slow
// callback delays only its own run.
//
// The Pool shares one connection per credential among command runs, checks
// it with keepalive requests and closes it when idle; the SSHService is the
// gateway the handlers call. Terminals always get a connection of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace varnok::sshx {

// ---------------------------------------------------------------------------
// Failure kinds of Dial. A failed Dial returns an error whose text is one of
// these three texts alone, which Is() its kind, and whose Cause() is the
// detailed reason ("ssh handshake: ...", "dial 10.0.0.5:22: ...").
// ---------------------------------------------------------------------------

// The server refused the login.
inline const base::Error ErrAuthFailed = base::Error::Sentinel("验证失败");
// The host or proxy was unreachable, or the peer closed the connection or is
// not an SSH server.
inline const base::Error ErrHostUnreachable = base::Error::Sentinel("主机连接失败");
// Anything else: a refused proxy login, a changed host key, the set-up
// deadline, an algorithm mismatch.
inline const base::Error ErrConnectFailed = base::Error::Sentinel("连接失败");

// Errors of runs and channels.

// The connection itself is gone (peer closed it, reset, keepalive timed out,
// Close was called). IsConnectionError holds for it.
inline const base::Error ErrConnectionLost = base::Error::Sentinel("ssh: connection lost");
// True when the whole connection was closed to end a run at its deadline or
// on its cancellation. Such an error reads as the run's own end: its text is
// the context's ("context deadline exceeded") and it Is() base::ErrDeadlineExceeded
// (or base::ErrCanceled), so callers see a time-out; IsConnectionError holds
// for it too, so the pool evicts the connection.
[[nodiscard]] bool IsClosedTransport(const base::Error& err);
// The remote command ended with a non-zero status or by a signal. The error's
// own text is "Process exited with status N" (plus " from signal SIG" for a
// signal); it Is() this sentinel.
inline const base::Error ErrExitStatus = base::Error::Sentinel("ssh: remote command failed");
// The end of a terminal's or channel's output.
inline const base::Error ErrEOF = base::Error::Sentinel("EOF");
// A command text with a NUL byte: the exec request carries a C string, so
// the host would run only what comes before the NUL. Such a command is never
// sent; every way of running one fails with this before a channel opens.
inline const base::Error ErrCommandHasNUL = base::Error::Sentinel("内容含有 NUL 字符，无法原样发送到主机，未执行");
// ErrCommandHasNUL for a command that holds a NUL byte, else success.
[[nodiscard]] base::Status CheckCommand(std::string_view command);

// True when err says that the connection itself is broken (ErrConnectionLost,
// IsClosedTransport, end of stream), false for exit statuses, deadlines,
// cancellations and refused channels.
[[nodiscard]] bool IsConnectionError(const base::Error& err);
[[nodiscard]] inline bool IsConnectionError(const base::Status& s) { return !s && IsConnectionError(s.error()); }

// ---------------------------------------------------------------------------
// Credentials
// ---------------------------------------------------------------------------

struct ProxyConfig {
  std::string Type;  // "socks" (SOCKS5) or "http" (HTTP CONNECT), compared exactly
  std::string Host;
  int Port = 0;
  std::string Username;  // may be empty
  std::string Password;  // may be empty
};

// Everything needed to reach and log in to one host. Passed by value.
struct Credential {
  std::string Host;  // name, IPv4 or IPv6 address without brackets
  int Port = 22;
  std::string Username;
  std::string Password;  // used only when KeyPEM is empty
  std::string KeyPEM;    // private key without passphrase (OpenSSH, PEM or PKCS#8 form)
  std::optional<ProxyConfig> Proxy;
};

// "host:port", or "[host]:port" when host contains ":".
// {Host "10.0.0.5", Port 22} -> "10.0.0.5:22"; {"::1", 2222} -> "[::1]:2222".
[[nodiscard]] std::string Addr(const Credential& c);
[[nodiscard]] std::string Addr(const ProxyConfig& p);

// The pool key: "user@addr", then "|proxy:type:user@proxyaddr" with a proxy,
// then "|" and the SHA-256 (hex) of the password, key and proxy password.
// Only credentials with exactly the same secrets share a key; the secrets
// never appear in it.
[[nodiscard]] std::string PoolKey(const Credential& c);

// ---------------------------------------------------------------------------
// Host keys
// ---------------------------------------------------------------------------

// The host key a target presented at its first successful login, as in an
// OpenSSH known_hosts line: the key type ("ssh-ed25519", "ssh-rsa",
// "ecdsa-sha2-nistp256") and the Base64 of the public key blob.
struct HostKey {
  std::string Type;
  std::string Base64;
  bool operator==(const HostKey&) const = default;
};

// The record of host keys, one per target: the target's host and port, plus
// the proxy's type and address when it is reached through one (the same
// private address behind two proxies is two machines). Entries are added at
// the first successful login and never changed by a connection, so a target
// that later presents another key is refused.
//
// A store opened on a file keeps its entries there (mode 0600, OpenSSH
// known_hosts lines) and so outlives a restart. Thread-safe; shared by every
// Dial in the process, it must outlive them.
class HostKeyStore {
 public:
  // A store held in memory only.
  HostKeyStore();
  // A store kept in the file at path, created (mode 0600) at the first entry.
  // Fails when the file exists and cannot be read.
  [[nodiscard]] static base::Result<std::unique_ptr<HostKeyStore>> Open(const std::string& path);
  ~HostKeyStore();
  HostKeyStore(const HostKeyStore&) = delete;
  HostKeyStore& operator=(const HostKeyStore&) = delete;

  // The name under which a target's key is recorded: its address in the
  // known_hosts form ("10.0.0.5" for port 22, "[10.0.0.5]:2222" otherwise),
  // followed by "@", the proxy type, ":" and the proxy's address when the
  // credential has a proxy.
  [[nodiscard]] static std::string TargetName(const Credential& c);

  // The recorded key of a target, if any.
  [[nodiscard]] std::optional<HostKey> Lookup(const std::string& target) const;
  // Records key for target unless a key is already recorded, and returns the
  // key that stands (the earlier one when two first logins race). A failure
  // to write the file keeps the entry in memory and is returned.
  [[nodiscard]] base::Result<HostKey> Record(const std::string& target, const HostKey& key);

 private:
  struct State;
  std::unique_ptr<State> state;
};

// ---------------------------------------------------------------------------
// Runs
// ---------------------------------------------------------------------------

// Collected output of a command is capped at this many bytes; output that was
// cut ends with a line feed and this note.
inline constexpr size_t kMaxCommandOutput = 131072;
inline constexpr char kTruncatedNote[] = "[输出已截断：仅保留前 128 KiB，请缩小查询范围]";

// The output of a command together with its outcome. The output is valid also
// when the run failed or reached its deadline: it is what had arrived.
struct RunResult {
  std::string output;
  base::Status status;
};

// Receives raw output chunks of a streamed run, one call at a time, never on
// the I/O thread and never after the run has returned. The bytes are valid
// only during the call.
using ChunkFunc = std::function<void(std::string_view chunk)>;

// ---------------------------------------------------------------------------
// Terminals and raw channels
// ---------------------------------------------------------------------------

// The terminal type every caller passes.
inline constexpr char kTerminalType[] = "xterm-256color";

// A terminal's output handed on as it arrives (Terminal::DeliverOutput).
// Neither function may block or call back into the terminal.
struct TerminalOutput {
  std::function<void(std::string_view chunk)> data;
  // Once, after the last chunk: the shell has ended or the connection is lost.
  std::function<void()> ended;
};

class Terminal {
 public:
  virtual ~Terminal() = default;
  // Ends the session (and a connection the terminal owns). Harmless twice;
  // a Read or Write blocked on another thread returns.
  [[nodiscard]] virtual base::Status Close() = 0;
  // Blocks until output is there and returns 1 to buf.size() bytes; at the
  // end of the output fails with ErrEOF (or a connection error).
  [[nodiscard]] virtual base::Result<size_t> Read(std::span<char> buf) = 0;
  // A window-change request; rows first. Fails only on an ended session.
  [[nodiscard]] virtual base::Status Resize(uint32_t rows, uint32_t cols) = 0;
  // A pseudo-terminal request with the type and size, then a shell request.
  // Fails with "ssh: pty-req failed", "ssh: could not start shell" or
  // "ssh: session already started".
  [[nodiscard]] virtual base::Status Start(std::string_view term, uint32_t rows, uint32_t cols) = 0;
  // Queues bytes for the terminal's input, unchanged; blocks while too much is
  // queued. Fails once the session ended.
  [[nodiscard]] virtual base::Result<size_t> Write(std::string_view data) = 0;
  // Queues all of data for the input without waiting, and wakes the thread
  // that sends it; false, with nothing queued, when that would wait or the
  // session has ended (the caller then uses Write). Safe on an event loop's
  // thread.
  [[nodiscard]] virtual bool TryWrite(std::string_view /*data*/) { return false; }
  // Hands all further output to out as it arrives, on the thread that
  // receives it (output queued before goes first, on this call's thread), in
  // place of Read, which then only waits for the end; after Close, out is
  // never called again. False when this terminal cannot (the caller reads).
  [[nodiscard]] virtual bool DeliverOutput(TerminalOutput /*out*/) { return false; }
};

class CommandTerminal : public Terminal {
 public:
  // The same pseudo-terminal request, then an exec request with command.
  // Fails with "ssh: pty-req failed" or "ssh: command %v failed".
  [[nodiscard]] virtual base::Status StartCommand(std::string_view command, std::string_view term,
                                                  uint32_t rows, uint32_t cols) = 0;
};

class InteractiveTerminal : public CommandTerminal {
 public:
  // Waits for the remote shell or command to end: Ok for exit status 0, an
  // ErrExitStatus error for another status, "wait: remote command exited
  // without exit status or exit signal" when the server gave neither.
  [[nodiscard]] virtual base::Status Wait() = 0;
};

class Client;
class Connection;  // the I/O thread and libssh state, in loop.cpp
enum class ChannelKind;  // loop.h
struct ChannelState;

// One pseudo-terminal session on a connection. Read is for one reader thread;
// Write may run at the same time on another; Resize and Close from any.
// libssh 0.10 sends no terminal modes with the pseudo-terminal request, so
// the server's defaults apply (echo on).
class TerminalSession final : public InteractiveTerminal {
 public:
  ~TerminalSession() override;
  [[nodiscard]] base::Status Close() override;
  [[nodiscard]] base::Result<size_t> Read(std::span<char> buf) override;
  [[nodiscard]] base::Status Resize(uint32_t rows, uint32_t cols) override;
  [[nodiscard]] base::Status Start(std::string_view term, uint32_t rows, uint32_t cols) override;
  [[nodiscard]] base::Status StartCommand(std::string_view command, std::string_view term, uint32_t rows,
                                          uint32_t cols) override;
  [[nodiscard]] base::Result<size_t> Write(std::string_view data) override;
  [[nodiscard]] bool TryWrite(std::string_view data) override;
  [[nodiscard]] bool DeliverOutput(TerminalOutput out) override;
  [[nodiscard]] base::Status Wait() override;

 private:
  friend class Client;
  friend struct ClientAccess;
  struct Impl;
  explicit TerminalSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl;
};

// A raw channel running a subsystem (such as "sftp"): a byte pipe in both
// directions, driven by the connection's I/O thread. Read blocks for one
// reader thread while writers queue requests, so many requests can be in
// flight. Output is buffered up to a bound; past it the server is held back.
class Channel {
 public:
  ~Channel();
  // Blocks until bytes are there; 1 to buf.size() bytes, ErrEOF at the end.
  [[nodiscard]] base::Result<size_t> Read(std::span<char> buf);
  // Queues all of data (blocking while the queue is full).
  [[nodiscard]] base::Status Write(std::string_view data);
  // Ends the input (EOF) once the queued bytes are out.
  [[nodiscard]] base::Status CloseWrite();
  // Closes the channel; blocked calls return. Harmless twice.
  [[nodiscard]] base::Status Close();

 private:
  friend class Client;
  struct Impl;
  explicit Channel(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl;
};

// ---------------------------------------------------------------------------
// Client
// ---------------------------------------------------------------------------

// One established SSH connection, made by Dial and owned by its caller. Any
// number of runs, terminals and channels may use it at once from any threads;
// they are queued past the server's session limit (MaxSessions) rather than
// refused. Close may be called from any thread at any time: everything on the
// connection then ends with a connection error.
class Client {
 public:
  ~Client();  // closes the connection
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Runs command with its standard output and error merged into one text of
  // at most 128 KiB (invalid UTF-8 shown as "?", trimmed, and a note when
  // cut). The run's deadline is the earlier of ctx's and now + timeout; at
  // the deadline the remote process is signalled (TERM, then KILL), and the
  // result is ctx's error, also when the server did not let the session go
  // within 2 s and the connection was closed (IsClosedTransport then holds).
  [[nodiscard]] RunResult RunCommand(const base::Context& ctx, std::string_view command,
                                     base::Clock::duration timeout);
  // The same, with raw output chunks (stdout and stderr in arrival order)
  // handed to fn instead of being collected.
  [[nodiscard]] base::Status RunStream(const base::Context& ctx, std::string_view command,
                                       base::Clock::duration timeout, const ChunkFunc& fn);
  // Runs command in a pseudo-terminal ("xterm-256color", 24x80) and streams
  // the terminal's output. At the deadline Ctrl-C is written, and after 1 s
  // of grace the session is closed; the result is ctx's error.
  [[nodiscard]] base::Status RunStreamPTY(const base::Context& ctx, std::string_view command,
                                          base::Clock::duration timeout, const ChunkFunc& fn);

  // Opens a session for a terminal; it is started with Start or StartCommand.
  // The terminal does not own the connection.
  [[nodiscard]] base::Result<std::unique_ptr<TerminalSession>> NewTerminal();
  [[nodiscard]] base::Result<std::unique_ptr<InteractiveTerminal>> OpenInteractiveTerminal();

  // Opens a channel and requests the named subsystem, within ctx's deadline
  // and timeout. Fails with "ssh: subsystem request failed" when refused.
  [[nodiscard]] base::Result<std::unique_ptr<Channel>> OpenSubsystem(const base::Context& ctx,
                                                                      std::string_view name,
                                                                      base::Clock::duration timeout);
  // The same for a command: its standard input and output as the pipe
  // (standard error dropped), the input open until the channel's
  // CloseWrite or Close.
  [[nodiscard]] base::Result<std::unique_ptr<Channel>> OpenExec(const base::Context& ctx, std::string_view command,
                                                                 base::Clock::duration timeout);

  // Checks the connection every interval with a keepalive request that must
  // be answered (accepted or refused) within timeout; when no answer comes,
  // the connection is closed and everything on it ends with ErrConnectionLost.
  // Pooled connections get this from the pool; a connection the caller keeps
  // for itself (an SFTP session) asks for it, so that a peer that vanished
  // without a reset is noticed within interval + timeout.
  void EnableKeepalive(base::Clock::duration interval, base::Clock::duration timeout);

  // Closes the connection and its socket; every run on it ends.
  [[nodiscard]] base::Status Close();

  // False once the connection has failed or was closed.
  [[nodiscard]] bool Alive() const;

 private:
  friend class Pool;
  friend struct ClientAccess;
  explicit Client(std::shared_ptr<Connection> conn);
  [[nodiscard]] base::Result<std::unique_ptr<Channel>> openPipe(const base::Context& ctx, ChannelKind kind,
                                                                std::string_view command,
                                                                base::Clock::duration timeout);
  std::shared_ptr<Connection> conn;
};

// Opens a connection for cred within ctx's deadline and timeout (TCP connect,
// proxy negotiation, handshake and login together). The host key is checked
// against, and on first contact recorded in, hostKeys. Failures are one of
// ErrAuthFailed, ErrHostUnreachable or ErrConnectFailed with the cause
// attached; a private key that does not parse fails with
// "parse private key: %w" before anything is opened.
[[nodiscard]] base::Result<std::unique_ptr<Client>> Dial(const base::Context& ctx, const Credential& cred,
                                                         base::Clock::duration timeout, HostKeyStore& hostKeys);

// ---------------------------------------------------------------------------
// Pool, SSH service and command runner
// ---------------------------------------------------------------------------

// The process-wide pool of command-run connections, one per PoolKey. A
// connection is dialled on first use, shared by every later run with the same
// credential, checked every keepaliveInterval with a keepalive request that
// must be answered within keepaliveTimeout (else it is closed and evicted),
// and closed once no run has held it for ttl (checked every 10 s).
// Thread-safe; the HostKeyStore must outlive the pool.
class Pool {
 public:
  Pool(HostKeyStore& hostKeys, base::Clock::duration ttl, base::Clock::duration keepaliveInterval,
       base::Clock::duration keepaliveTimeout);
  ~Pool();  // stops the reaper and closes every pooled connection
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A live pooled connection for cred, dialled within ctx and timeout when
  // there is none, and marked in use. Dial failures are returned unchanged.
  [[nodiscard]] base::Result<std::shared_ptr<Client>> Get(const base::Context& ctx, const Credential& cred,
                                                         base::Clock::duration timeout);
  // The run no longer holds client. A client evicted meanwhile is ignored.
  void Put(const std::shared_ptr<Client>& client);
  // Evicts client (only if it is still the entry for cred) and closes it.
  void RemoveClient(const std::shared_ptr<Client>& client, const Credential& cred);

  // The number of pooled connections.
  [[nodiscard]] size_t Size() const;

 private:
  friend class sshService;
  struct State;
  std::shared_ptr<State> state;
};

// Start-up builds the pool with 60 s, 15 s and 5 s.
[[nodiscard]] std::unique_ptr<Pool> NewPool(HostKeyStore& hostKeys, base::Clock::duration ttl,
                                            base::Clock::duration keepaliveInterval,
                                            base::Clock::duration keepaliveTimeout);

// The one-operation runner that the monitoring and host-administration code
// take; the server package binds it to a credential.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  [[nodiscard]] virtual RunResult RunCommand(const base::Context& ctx, std::string_view command,
                                             base::Clock::duration timeout) = 0;
};

// The gateway to remote hosts that the handlers call.
class SSHService {
 public:
  virtual ~SSHService() = default;
  // A terminal on a new, unpooled connection that the terminal owns. Until
  // its first Start or StartCommand completes, ctx's deadline (or timeout,
  // when earlier) still applies: when it passes the connection is closed and
  // the start fails.
  [[nodiscard]] virtual base::Result<std::unique_ptr<Terminal>> OpenTerminal(const base::Context& ctx,
                                                                             const Credential& cred,
                                                                             base::Clock::duration timeout) = 0;
  // RunCommand on the pooled connection for cred; a connection error evicts it.
  [[nodiscard]] virtual RunResult Run(const base::Context& ctx, const Credential& cred, std::string_view command,
                                      base::Clock::duration timeout) = 0;
};

// Offered by the service besides SSHService (ask with dynamic_cast): the
// streamed run on a pooled connection.
class streamSSH {
 public:
  virtual ~streamSSH() = default;
  [[nodiscard]] virtual base::Status RunStream(const base::Context& ctx, const Credential& cred,
                                               std::string_view command, base::Clock::duration timeout,
                                               const ChunkFunc& fn) = 0;
};

// The service over pool; terminals are dialled with the pool's HostKeyStore.
// The pool must outlive the service.
[[nodiscard]] std::unique_ptr<SSHService> NewSSHService(Pool& pool);

}  // namespace varnok::sshx
