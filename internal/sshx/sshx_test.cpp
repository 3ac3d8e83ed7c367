// Unit tests of the SSH layer that need no server: proxy handshakes against
// an in-test fake stream, the pool key, the failure classification, the
// output collector, exit results, the host-key file and the session slots of
// a connection.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/sshx/internal.h"
#include "internal/sshx/proxy.h"
#include "internal/sshx/slots.h"
#include "internal/sshx/sshx.h"

namespace varnok::sshx {
namespace {

using namespace std::string_literals;

// A scripted peer: reads come from `incoming` (a read never returns more than
// `readChunk` bytes, to exercise partial reads), writes go to `written`.
class FakeStream final : public ByteStream {
 public:
  explicit FakeStream(std::string in, size_t readChunk = 1 << 20) : incoming(std::move(in)), readChunk(readChunk) {}
  base::Result<size_t> WriteSome(std::string_view data) override {
    size_t n = std::min(data.size(), writeChunk);
    written.append(data.substr(0, n));
    return n;
  }
  base::Result<size_t> ReadSome(std::span<char> buf) override {
    size_t n = std::min({buf.size(), incoming.size() - pos, readChunk});
    std::copy_n(incoming.data() + pos, n, buf.data());
    pos += n;
    return n;
  }
  std::string rest() const { return incoming.substr(pos); }

  std::string incoming;
  size_t readChunk;
  size_t writeChunk = 3;  // writes are partial too
  size_t pos = 0;
  std::string written;
};

TEST(Socks5, Handshakes) {
  struct Case {
    std::string name;
    std::string addr, user, password;
    std::string replies;  // what the proxy sends
    std::string wantWritten;
    std::string wantError;  // empty: success
  };
  const std::string okReplyV4 = "\x05\x00\x00\x01"s + "\x7f\x00\x00\x01\x00\x16"s;
  const Case cases[] = {
      {"no credentials, IPv4", "10.1.2.3:22", "", "", "\x05\x00"s + okReplyV4,
       "\x05\x01\x00"s + "\x05\x01\x00\x01\x0a\x01\x02\x03\x00\x16"s, ""},
      {"user and password", "example.com:2222", "u", "pw", "\x05\x02"s + "\x01\x00"s + okReplyV4,
       "\x05\x02\x00\x02"s + "\x01\x01u\x02pw"s + "\x05\x01\x00\x03\x0b"s + "example.com" + "\x08\xae"s, ""},
      {"only a password: empty user name", "10.1.2.3:22", "", "pw", "\x05\x02"s + "\x01\x00"s + okReplyV4,
       "\x05\x02\x00\x02"s + "\x01\x00\x02pw"s + "\x05\x01\x00\x01\x0a\x01\x02\x03\x00\x16"s, ""},
      {"IPv6", "[::1]:22", "", "", "\x05\x00"s + okReplyV4,
       "\x05\x01\x00"s + "\x05\x01\x00\x04"s + std::string(15, '\0') + "\x01\x00\x16"s, ""},
      {"IPv4-mapped IPv6 goes as IPv4", "[::ffff:10.1.2.3]:22", "", "", "\x05\x00"s + okReplyV4,
       "\x05\x01\x00"s + "\x05\x01\x00\x01\x0a\x01\x02\x03\x00\x16"s, ""},
      {"bound address as a name", "10.1.2.3:22", "", "", "\x05\x00"s + "\x05\x00\x00\x03\x03" "abc\x00\x16"s,
       "\x05\x01\x00"s + "\x05\x01\x00\x01\x0a\x01\x02\x03\x00\x16"s, ""},
      {"bound IPv6 address", "10.1.2.3:22", "", "", "\x05\x00"s + "\x05\x00\x00\x04"s + std::string(18, '\0'),
       "\x05\x01\x00"s + "\x05\x01\x00\x01\x0a\x01\x02\x03\x00\x16"s, ""},
      {"wrong version", "10.1.2.3:22", "", "", "\x04\x00"s, "\x05\x01\x00"s, "invalid SOCKS version"},
      {"methods rejected", "10.1.2.3:22", "u", "p", "\x05\xff"s, "\x05\x02\x00\x02"s,
       "SOCKS5 server rejected auth methods"},
      {"authentication refused", "10.1.2.3:22", "u", "p", "\x05\x02\x01\x01"s, "\x05\x02\x00\x02\x01\x01u\x01p"s,
       "SOCKS5 authentication failed"},
      {"connect refused, status 05", "10.1.2.3:22", "", "", "\x05\x00\x05\x05\x00\x01"s,
       "\x05\x01\x00"s + "\x05\x01\x00\x01\x0a\x01\x02\x03\x00\x16"s, "SOCKS5 connect failed with status 0x05"},
      {"bad address type", "10.1.2.3:22", "", "", "\x05\x00\x05\x00\x00\x09"s,
       "\x05\x01\x00"s + "\x05\x01\x00\x01\x0a\x01\x02\x03\x00\x16"s, "invalid SOCKS5 address type"},
      {"proxy ends early", "10.1.2.3:22", "", "", "\x05\x00\x05\x00\x00\x01\x7f"s,
       "\x05\x01\x00"s + "\x05\x01\x00\x01\x0a\x01\x02\x03\x00\x16"s, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStream s(c.wantError.empty() ? c.replies + "SSH-2.0-after" : c.replies, 2);
    auto st = socks5Connect(s, c.addr, c.user, c.password);
    EXPECT_EQ(s.written, c.wantWritten);
    if (c.wantError.empty()) {
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_EQ(s.rest(), "SSH-2.0-after");  // nothing past the reply is consumed
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.wantError);
    }
  }
}

TEST(Socks5, RefusesOverlongFields) {
  FakeStream s("");
  auto st = socks5Connect(s, "10.0.0.1:22", std::string(256, 'u'), "p");
  ASSERT_FALSE(st);
  EXPECT_TRUE(s.written.empty());
}

TEST(HTTPConnect, Handshakes) {
  struct Case {
    std::string name;
    std::string user, password;
    std::string replies;
    std::string wantError;
  };
  const Case cases[] = {
      {"established", "", "", "HTTP/1.1 200 Connection established\r\nProxy-Agent: x\r\nVia: y\r\n\r\n", ""},
      {"bare LF lines", "", "", "HTTP/1.0 200 OK\n\n", ""},
      {"proxy auth required", "u", "p", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n",
       "HTTP proxy CONNECT failed: HTTP/1.1 407 Proxy Authentication Required"},
      {"forbidden", "", "", "HTTP/1.0 403 Forbidden\r\n\r\n", "HTTP proxy CONNECT failed: HTTP/1.0 403 Forbidden"},
      {"not HTTP", "", "", "ICY 200 OK\r\n\r\n", "invalid HTTP proxy response"},
      {"one field", "", "", "HTTP/1.1\r\n\r\n", "invalid HTTP proxy response"},
      {"code not a number", "", "", "HTTP/1.1 2x0 OK\r\n\r\n", "HTTP proxy CONNECT failed: HTTP/1.1 2x0 OK"},
      {"header ends early", "", "", "HTTP/1.1 200 OK\r\nX: y\r\n", "EOF"},
      {"line too long", "", "", "HTTP/1.1 200 " + std::string(20000, 'a') + "\r\n\r\n",
       "HTTP proxy response line too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStream s(c.replies + "SSH-2.0-after", 7);
    auto st = httpConnect(s, "10.0.0.5:22", c.user, c.password);
    if (c.wantError.empty()) {
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_EQ(s.rest(), "SSH-2.0-after");
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.wantError);
    }
  }
}

TEST(HTTPConnect, RequestBytes) {
  FakeStream plain("HTTP/1.1 200 OK\r\n\r\n");
  ASSERT_TRUE(httpConnect(plain, "[::1]:22", "", ""));
  EXPECT_EQ(plain.written, "CONNECT [::1]:22 HTTP/1.1\r\nHost: [::1]:22\r\n\r\n");

  FakeStream auth("HTTP/1.1 200 OK\r\n\r\n");
  ASSERT_TRUE(httpConnect(auth, "10.0.0.5:22", "user", "pass"));
  EXPECT_EQ(auth.written,
            "CONNECT 10.0.0.5:22 HTTP/1.1\r\nHost: 10.0.0.5:22\r\nProxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n");
}

TEST(ReadHTTPLine, LengthLimit) {
  // 16383 bytes before the LF, trailing CRs included, are accepted.
  FakeStream ok(std::string(16381, 'a') + "\r\r\n");
  auto line = readHTTPLine(ok);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, std::string(16381, 'a'));
  FakeStream tooLong(std::string(16384, 'a') + "\n");
  EXPECT_FALSE(readHTTPLine(tooLong));
}

TEST(WriteFull, ShortWrite) {
  FakeStream s("");
  s.writeChunk = 0;
  auto st = writeFull(s, "abc");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrShortWrite));
}

TEST(Addr, Forms) {
  EXPECT_EQ(Addr(Credential{.Host = "10.0.0.5", .Port = 22}), "10.0.0.5:22");
  EXPECT_EQ(Addr(Credential{.Host = "::1", .Port = 22}), "[::1]:22");
  EXPECT_EQ(Addr(ProxyConfig{.Type = "socks", .Host = "fe80::1", .Port = 1080}), "[fe80::1]:1080");
  auto hp = splitHostPort("[::1]:2222");
  ASSERT_TRUE(hp);
  EXPECT_EQ(hp->first, "::1");
  EXPECT_EQ(hp->second, 2222);
}

TEST(PoolKey, SecretsSelectTheConnection) {
  Credential base{.Host = "10.0.0.5", .Port = 22, .Username = "root", .Password = "s3cret-pw"};
  Credential otherPassword = base;
  otherPassword.Password = "other-pw";
  Credential withKey = base;
  withKey.KeyPEM = "-----BEGIN OPENSSH PRIVATE KEY-----\nkeybytes\n";
  Credential proxied = base;
  proxied.Proxy = ProxyConfig{.Type = "socks", .Host = "proxy", .Port = 1080, .Username = "pu", .Password = "proxy-pw"};
  Credential proxiedOtherPassword = proxied;
  proxiedOtherPassword.Proxy->Password = "proxy-pw-2";
  // The secrets move between fields: their boundaries are part of the digest.
  Credential shifted = base;
  shifted.Password = "s3cret-";
  shifted.KeyPEM = "pw";

  EXPECT_EQ(PoolKey(base), PoolKey(base));
  EXPECT_TRUE(PoolKey(base).starts_with("root@10.0.0.5:22|"));
  EXPECT_TRUE(PoolKey(proxied).starts_with("root@10.0.0.5:22|proxy:socks:pu@proxy:1080|"));
  const Credential* all[] = {&base, &otherPassword, &withKey, &proxied, &proxiedOtherPassword, &shifted};
  for (size_t i = 0; i < std::size(all); ++i) {
    auto key = PoolKey(*all[i]);
    for (const char* secret : {"s3cret", "other-pw", "keybytes", "proxy-pw"}) {
      EXPECT_EQ(key.find(secret), std::string::npos) << "i: " << i << " leaks " << secret;
    }
    for (size_t j = i + 1; j < std::size(all); ++j) EXPECT_NE(key, PoolKey(*all[j])) << "i: " << i << " j: " << j;
  }
}

TEST(FriendlyErrors, Classification) {
  struct Case {
    std::string text;
    const base::Error* handshake;
    const base::Error* transport;
  };
  const Case cases[] = {
      {"ssh: unable to authenticate, attempted methods [password]", &ErrAuthFailed, &ErrHostUnreachable},
      {"Permission denied (publickey)", &ErrAuthFailed, &ErrHostUnreachable},
      {"unexpected EOF (Socket error: disconnected)", &ErrHostUnreachable, &ErrHostUnreachable},
      {"kex error : no match for method server host key algo", &ErrConnectFailed, &ErrHostUnreachable},
      {"dial 10.0.0.5:22: socks5 proxy: SOCKS5 authentication failed", &ErrAuthFailed, &ErrConnectFailed},
      {"dial 10.0.0.5:22: socks5 proxy: SOCKS5 server rejected auth methods", &ErrConnectFailed, &ErrConnectFailed},
      {"dial 10.0.0.5:22: http proxy: HTTP proxy CONNECT failed: HTTP/1.1 407 Proxy Authentication Required",
       &ErrConnectFailed, &ErrConnectFailed},
      {"dial 10.0.0.5:22: http proxy: HTTP proxy CONNECT failed: HTTP/1.0 403 Forbidden", &ErrConnectFailed,
       &ErrHostUnreachable},
      {"dial 10.0.0.5:22: socks5 proxy: SOCKS5 connect failed with status 0x05", &ErrConnectFailed,
       &ErrHostUnreachable},
      {"dial 10.0.0.5:22: unsupported proxy type \"SOCKS\"", &ErrConnectFailed, &ErrHostUnreachable},
      {"dial 10.0.0.5:22: connect: Connection refused", &ErrConnectFailed, &ErrHostUnreachable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_TRUE(handshakeFriendlyError(c.text).Is(*c.handshake));
    EXPECT_TRUE(transportFriendlyError(c.text).Is(*c.transport));
  }
}

TEST(FriendlyErrors, TextKindAndCause) {
  auto err = friendlyError(ErrAuthFailed, base::Error("ssh handshake: ssh: unable to authenticate"));
  EXPECT_EQ(err.Message(), "验证失败");
  EXPECT_TRUE(err.Is(ErrAuthFailed));
  EXPECT_FALSE(err.Is(ErrConnectFailed));
  EXPECT_FALSE(err.Is(ErrHostUnreachable));
  ASSERT_NE(err.Cause(), nullptr);
  EXPECT_EQ(err.Cause()->Message(), "ssh handshake: ssh: unable to authenticate");
}

TEST(IsConnectionError, Table) {
  struct Case {
    std::string name;
    std::optional<base::Error> err;
    bool want;
  };
  const Case cases[] = {
      {"none", std::nullopt, false},
      {"closed transport at the deadline", closedTransportError(base::ErrDeadlineExceeded), true},
      {"exit status", exitResult(3, std::nullopt).error(), false},
      {"deadline", base::ErrDeadlineExceeded, false},
      {"cancelled", base::ErrCanceled, false},
      {"channel refused", base::Error("ssh: open session: Channel opening failure"), false},
      {"no exit status", ErrNoExitStatus, false},
      {"connection lost", base::Error("ssh: connection lost: Socket error: disconnected", ErrConnectionLost), true},
      {"end of stream", ErrEOF, true},
      {"wrapped end of stream", base::Wrap("read", ErrUnexpectedEOF), true},
      {"anything else", base::Error("ssh: command x failed"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Status st = c.err ? base::Status(base::Fail(*c.err)) : base::Ok();
    EXPECT_EQ(IsConnectionError(st), c.want);
  }
  // A run whose connection was closed at its deadline still reads as timed
  // out (or cancelled) to its caller.
  struct Closed {
    base::Error ctxErr;
  };
  for (const auto& c : {Closed{base::ErrDeadlineExceeded}, Closed{base::ErrCanceled}}) {
    SCOPED_TRACE(c.ctxErr.Message());
    auto closed = closedTransportError(c.ctxErr);
    EXPECT_EQ(closed.Message(), c.ctxErr.Message());
    EXPECT_TRUE(closed.Is(c.ctxErr));
    EXPECT_TRUE(IsClosedTransport(closed));
    EXPECT_TRUE(IsConnectionError(base::Wrap("run", closed)));
  }
  EXPECT_FALSE(closedTransportError(base::ErrCanceled).Is(base::ErrDeadlineExceeded));
  EXPECT_FALSE(IsClosedTransport(base::ErrDeadlineExceeded));
}

TEST(ExitResult, Texts) {
  EXPECT_TRUE(exitResult(0, std::nullopt));
  auto three = exitResult(3, std::nullopt);
  ASSERT_FALSE(three);
  EXPECT_EQ(three.error().Message(), "Process exited with status 3");
  EXPECT_TRUE(three.error().Is(ErrExitStatus));
  auto term = exitResult(std::nullopt, std::string("TERM"));
  ASSERT_FALSE(term);
  EXPECT_EQ(term.error().Message(), "Process exited with status 143 from signal TERM");
  auto none = exitResult(std::nullopt, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "wait: remote command exited without exit status or exit signal");
}

TEST(CommandOutput, CapRepairAndTrim) {
  struct Case {
    std::string name;
    std::vector<std::string> writes;
    std::string want;
  };
  const std::string note = "\n"s + kTruncatedNote;
  const Case cases[] = {
      {"exactly the limit", {std::string(kMaxCommandOutput, 'a')}, std::string(kMaxCommandOutput, 'a')},
      {"past the limit", {std::string(200000, 'a')}, std::string(kMaxCommandOutput, 'a') + note},
      {"past the limit over many writes",
       {std::string(100000, 'b'), std::string(31072, 'b'), "c"},
       std::string(kMaxCommandOutput, 'b') + note},
      {"invalid bytes become one ?", {"ab\xff\xfe" "cd"}, "ab?cd"},
      {"a character cut at the limit", {std::string(kMaxCommandOutput - 1, 'a') + "\xe4\xb8\xad"},
       std::string(kMaxCommandOutput - 1, 'a') + "?" + note},
      {"white space only", {" \n\t\r\n "}, ""},
      {"trimmed", {"\n  hello\n", "world  \n"}, "hello\nworld"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    commandOutput out;
    for (const auto& w : c.writes) out.Write(w);
    EXPECT_EQ(out.String(), c.want);
  }
}

class HostKeyFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sshx-hostkeys-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    path = dir + "/known_hosts";
  }
  void TearDown() override {
    std::remove(path.c_str());
    rmdir(dir.c_str());
  }
  std::string dir, path;
};

TEST_F(HostKeyFile, EntriesOutliveARestart) {
  Credential direct{.Host = "10.0.0.5", .Port = 22};
  Credential otherPort{.Host = "::1", .Port = 2222};
  Credential viaProxyA = direct, viaProxyB = direct;
  viaProxyA.Proxy = ProxyConfig{.Type = "socks", .Host = "proxy-a", .Port = 1080};
  viaProxyB.Proxy = ProxyConfig{.Type = "http", .Host = "proxy-b", .Port = 3128};
  EXPECT_EQ(HostKeyStore::TargetName(direct), "10.0.0.5");
  EXPECT_EQ(HostKeyStore::TargetName(otherPort), "[::1]:2222");
  EXPECT_EQ(HostKeyStore::TargetName(viaProxyA), "10.0.0.5@socks:[proxy-a]:1080");
  EXPECT_EQ(HostKeyStore::TargetName(Credential{.Host = "a b,c", .Port = 22}), "a%20b%2Cc");

  HostKey k1{"ssh-ed25519", "AAAAC3NzaC1lZDI1NTE5AAAAIOne"};
  HostKey k2{"ssh-ed25519", "AAAAC3NzaC1lZDI1NTE5AAAAITwo"};
  {
    auto store = HostKeyStore::Open(path);
    ASSERT_TRUE(store);
    EXPECT_FALSE((*store)->Lookup(HostKeyStore::TargetName(direct)));
    auto first = (*store)->Record(HostKeyStore::TargetName(direct), k1);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, k1);
    // A second key for the same target never replaces the first.
    auto again = (*store)->Record(HostKeyStore::TargetName(direct), k2);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, k1);
    // The same address behind another proxy is another machine.
    ASSERT_TRUE((*store)->Record(HostKeyStore::TargetName(viaProxyB), k2));
  }
  struct stat sb {};
  ASSERT_EQ(stat(path.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600);

  auto reopened = HostKeyStore::Open(path);
  ASSERT_TRUE(reopened);
  EXPECT_EQ((*reopened)->Lookup(HostKeyStore::TargetName(direct)), k1);
  EXPECT_EQ((*reopened)->Lookup(HostKeyStore::TargetName(viaProxyB)), k2);
  EXPECT_FALSE((*reopened)->Lookup(HostKeyStore::TargetName(viaProxyA)));

  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "10.0.0.5 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOne");
}

TEST(Dial, BadPrivateKeyOpensNothing) {
  HostKeyStore keys;
  // Port 9 on loopback: nothing listens, but the key fails first.
  Credential cred{.Host = "127.0.0.1", .Port = 9, .Username = "u", .KeyPEM = "not a key"};
  auto c = Dial(base::Context::Background(), cred, std::chrono::seconds(2), keys);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Message().starts_with("parse private key: ")) << c.error().Message();
  EXPECT_FALSE(c.error().Is(ErrConnectFailed));
}

TEST(Dial, RefusedConnectIsHostUnreachable) {
  HostKeyStore keys;
  Credential cred{.Host = "127.0.0.1", .Port = 9, .Username = "u", .Password = "p"};
  auto c = Dial(base::Context::Background(), cred, std::chrono::seconds(2), keys);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "主机连接失败");
  EXPECT_TRUE(c.error().Is(ErrHostUnreachable));
  ASSERT_NE(c.error().Cause(), nullptr);
  EXPECT_TRUE(c.error().Cause()->Message().starts_with("dial 127.0.0.1:9: ")) << c.error().Cause()->Message();
}

// The session slots of one connection, driven as the I/O thread drives them:
// n opens sent and confirmed (a session each), ended ones released.
struct slotsDriver {
  sessionSlots slots;
  base::Clock::time_point t0 = base::Clock::now();
  void open(int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(slots.MayOpen(t0));
      if (slots.Opening()) slots.TriedAbove();
      slots.Confirmed(t0);
    }
  }
  void end(int n, base::Clock::time_point at) {
    for (int i = 0; i < n; ++i) slots.Released(true, at);
  }
  // One more open, refused.
  sessionSlots::Refusal refuse(base::Clock::time_point at) {
    const bool above = slots.Opening();
    slots.Released(false, at);
    if (above) slots.TriedAbove();
    return slots.Refused(at);
  }
};

TEST(SessionSlots, ARefusalAsSessionsEndIsNoLimit) {
  using namespace std::chrono_literals;
  struct Case {
    std::string name;
    int open, ended;  // of ours at the refusal: open, and ended just before it
    sessionSlots::Refusal want;
    size_t limit;    // afterwards
    bool roomBeside;  // with a long channel open, a run may open beside it
  };
  const Case cases[] = {
      {"none open, ten just ended", 0, 10, sessionSlots::Refusal::kRetry, sessionSlots::kCeiling, true},
      {"one open, nine just ended", 1, 9, sessionSlots::Refusal::kRetry, 10, true},
      {"ten open: the limit", 10, 0, sessionSlots::Refusal::kRetry, 10, false},
      {"none open, none ended", 0, 0, sessionSlots::Refusal::kFail, sessionSlots::kCeiling, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    slotsDriver d;
    d.open(c.open + c.ended);
    d.end(c.ended, d.t0);
    EXPECT_EQ(d.refuse(d.t0 + 10ms), c.want);
    EXPECT_EQ(d.slots.Limit(), c.limit);
    if (c.want == sessionSlots::Refusal::kFail) continue;
    if (c.open == 0) d.open(1);  // the long channel
    EXPECT_EQ(d.slots.MayOpen(d.t0 + 10ms), c.roomBeside);
  }
  // Once the server had time to free what ended, a refusal with nothing of
  // ours open is the server's answer to any session.
  slotsDriver d;
  d.open(3);
  d.end(3, d.t0);
  EXPECT_EQ(d.refuse(d.t0 + sessionSlots::kFreeing), sessionSlots::Refusal::kFail);
}

TEST(SessionSlots, ALearnedLimitIsTriedAboveWhileChannelsWait) {
  using namespace std::chrono_literals;
  slotsDriver d;
  d.open(10);
  const auto refused = d.t0 + 5s;
  ASSERT_EQ(d.refuse(refused), sessionSlots::Refusal::kRetry);
  EXPECT_EQ(d.slots.Limit(), 10u);
  EXPECT_FALSE(d.slots.MayOpen(refused));
  EXPECT_EQ(d.slots.NextOpen(refused), refused + sessionSlots::kFreeing);
  // One open above it, and no second while that one is under way.
  const auto later = refused + sessionSlots::kFreeing;
  ASSERT_TRUE(d.slots.MayOpen(later));
  ASSERT_TRUE(d.slots.Opening());
  EXPECT_FALSE(d.slots.MayOpen(later));
  EXPECT_EQ(d.slots.NextOpen(later), base::Clock::time_point::max());
  // Confirmed: the limit rises, and the next one may try at once.
  d.slots.Confirmed(later);
  d.slots.TriedAbove();
  EXPECT_EQ(d.slots.Limit(), 11u);
  EXPECT_TRUE(d.slots.MayOpen(later));
  // Refused above: the limit stays what the server holds, tried again later.
  ASSERT_EQ(d.refuse(later), sessionSlots::Refusal::kRetry);
  EXPECT_EQ(d.slots.Limit(), 11u);
  EXPECT_FALSE(d.slots.MayOpen(later + 1s));
  EXPECT_TRUE(d.slots.MayOpen(later + sessionSlots::kFreeing));
  // A channel that ends makes room at once.
  d.end(1, later + 1s);
  EXPECT_TRUE(d.slots.MayOpen(later + 1s));
}

}  // namespace
}  // namespace varnok::sshx
