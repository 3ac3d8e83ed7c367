// WebSocket upgrade and connections against a raw client.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>

#include "internal/httpd/httpd.h"
#include "internal/httpd/testclient.h"

namespace varnok::httpd {
namespace {

using namespace std::chrono_literals;
using httptest::Conn;
using httptest::TestServer;

// Echoes every message with its type until the connection ends.
void echo(ResponseWriter& w, Request& r) {
  // A failed Upgrade leaves the handler nothing to answer, so it just returns. After that a failed
  // Read or Write is the only way out of the loop, which is how the client's close ends it.
  auto ws = Upgrade(w, r);
  if (!ws) return;
  for (;;) {
    auto m = (*ws)->Read();
    if (!m) return;
    if (!(*ws)->Write(m->binary, m->data)) return;
  }
}

TEST(WebSocket, Echo) {
  TestServer srv(echo);
  Conn c(srv.port);
  auto hs = c.WebSocketHandshake("/ws");
  ASSERT_TRUE(hs.has_value());
  EXPECT_EQ(hs->status, 101);
  // The accept value is the base64 SHA-1 of the client's key joined to a GUID fixed by RFC 6455,
  // so it can be a constant here only while the test client sends a fixed key.
  EXPECT_EQ(hs->header.Get("Sec-WebSocket-Accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_FALSE(hs->header.Has("Sec-WebSocket-Protocol"));
  EXPECT_FALSE(hs->header.Has("Sec-WebSocket-Extensions"));  // no compression

  c.SendFrame(1, "hello");
  auto m = c.ReadMessage();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->opcode, 1);
  EXPECT_EQ(m->payload, "hello");

  // The length is passed because the data starts with a zero byte: the constructor without it
  // would stop there and yield an empty string.
  std::string bin("\0\1\2\3", 4);
  c.SendFrame(2, bin);
  m = c.ReadMessage();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->opcode, 2);
  EXPECT_EQ(m->payload, bin);

  // A message in two fragments arrives whole; a large answer comes back in
  // frames of the write buffer's size.
  std::string big(100000, 'b');
  // The first fragment carries opcode 1 and 60000 bytes without the final flag. The remaining
  // 40000 go as opcode 0, a continuation, with the flag set.
  c.SendFrame(1, big.substr(0, 60000), false);
  c.SendFrame(0, big.substr(60000), true);
  // Reading one raw frame first lets its size and flag be checked before ReadMessage joins the
  // others. At 4096 bytes or less per frame, 100000 bytes need at least 25 frames.
  auto first = c.ReadFrame();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->fin);
  EXPECT_LE(first->payload.size(), 4096u);
  auto rest = c.ReadMessage();
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(first->payload + rest->payload, big);

  // A ping is answered while the handler waits in Read.
  c.SendFrame(9, "are you there");
  // Opcode 9 is a ping and 10 its pong, which must return the ping's bytes. The echo handler has
  // no ping code, so the socket itself has to answer.
  auto pong = c.ReadMessage(true);
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(pong->opcode, 10);
  EXPECT_EQ(pong->payload, "are you there");
}

TEST(WebSocket, OriginRule) {
  std::atomic<int> badOrigins{0};
  TestServer srv([&](ResponseWriter& w, Request& r) {
    w.Header().Set("X-Frame-Options", "DENY");
    auto ws = Upgrade(w, r);
    if (!ws && ws.error().Is(ErrBadOrigin)) badOrigins++;
  });
  std::string self = fmt::format("127.0.0.1:{}", srv.port);
  struct Case {
    std::string name;
    std::string host;
    std::string origin;
    int status;
  };
  const std::vector<Case> cases = {
      {"no origin", self, "", 101},
      {"same host", self, "http://" + self, 101},
      {"same host over https", self, "https://" + self, 101},
      {"case differs", "LocalHost:8080", "http://localhost:8080", 101},
      {"other port", self, "http://127.0.0.1:1", 403},
      {"other host", self, "http://evil.example", 403},
      {"no port", self, "http://127.0.0.1", 403},
      {"null", self, "null", 403},
      {"garbage", self, "http://[bad", 403},
      {"default port written out", "example.test", "http://example.test:80", 101},
      {"default port of https", "example.test", "https://example.test", 101},
      {"https on the http port", "example.test", "https://example.test:80", 403},
      {"port with a suffix", self, "http://" + self + "x", 403},
      {"port then a domain", self, "http://" + self + ".evil.example", 403},
      {"user part", self, "http://evil@" + self, 403},
      {"no scheme", self, "//" + self, 403},
      {"a path", self, "http://" + self + "/x", 403},
      {"a slash", self, "http://" + self + "/", 403},
      {"a query", self, "http://" + self + "?x", 403},
      {"other scheme", self, "ftp://" + self, 403},
      {"host is a prefix", "127.0.0.1.evil.example:8080", "http://127.0.0.1:8080", 403},
  };
  int refused = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own connection, because one that was upgraded no longer speaks HTTP.
    Conn conn(srv.port);
    // An empty origin drops the header line altogether, so that case tests an absent Origin and
    // not a blank one.
    std::string origin = c.origin.empty() ? "" : "Origin: " + c.origin + "\r\n";
    // The request is written by hand to control Host and Origin freely. It also has Upgrade as the
    // second token of Connection and WebSocket in mixed case, both of which must be accepted.
    conn.Send("GET /ws HTTP/1.1\r\nHost: " + c.host +
              "\r\nConnection: keep-alive, Upgrade\r\nUpgrade: WebSocket\r\nSec-WebSocket-Version: 13\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" + origin + "\r\n");
    auto r = conn.Read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status);
    if (c.status == 101) {
      EXPECT_EQ(r->header.Get("X-Frame-Options"), "DENY");  // the handler's headers come along
    } else {
      refused++;
      EXPECT_EQ(r->body, "Forbidden\n");
    }
  }
  EXPECT_EQ(badOrigins.load(), refused);
}

TEST(WebSocket, NotAWebSocketRequest) {
  // A promise can be set only once, so this server must get a single request. Its future also
  // makes the test wait until the handler has seen Upgrade's error.
  std::promise<std::string> err;
  TestServer srv([&](ResponseWriter& w, Request& r) {
    auto ws = Upgrade(w, r);
    err.set_value(ws ? "upgraded" : ws.error().Message());
  });
  auto r = httptest::Get(srv.port, "/ws");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "Bad Request\n");
  EXPECT_NE(err.get_future().get().find("'upgrade' token not found"), std::string::npos);
}

// Starts a server whose handler upgrades, hands the socket to `body` and
// reports what body returned.
struct wsFixture {
  // The first dereference of ws unwraps the result and the second the pointer it holds. Whatever
  // happens, result is set exactly once, so that wait() has something to report.
  explicit wsFixture(std::function<std::string(WebSocket&, Request&)> body)
      : srv([this, body](ResponseWriter& w, Request& r) {
          auto ws = Upgrade(w, r);
          if (!ws) return result.set_value("upgrade failed");
          result.set_value(body(**ws, r));
        }),
        client(srv.port) {
    // Fatal assertions cannot be used in a constructor, hence EXPECT. The status is looked at only
    // if the handshake gave an answer.
    auto hs = client.WebSocketHandshake("/ws");
    EXPECT_TRUE(hs && hs->status == 101);
  }
  // Call it once per fixture, since a second get_future on the same promise throws. The time limit
  // turns a stuck body into a readable mismatch.
  std::string wait() {
    auto f = result.get_future();
    if (f.wait_for(30s) != std::future_status::ready) return "no result";
    return f.get();
  }
  // The order of these members matters: result must exist before srv can run the handler that sets
  // it, and client needs srv's port. Destruction runs the other way, so result goes last.
  std::promise<std::string> result;
  TestServer srv;
  Conn client;
};

// Gives the expected errors short names, so that a body can report its outcome as one string.
// Another error keeps its full message and shows up in the failed comparison.
std::string errorName(const base::Error& e) {
  if (e.Is(ErrConnectionClosed)) return "closed";
  if (e.Is(ErrBodyTooLarge)) return "too large";
  if (e.Is(ErrSlowReader)) return "slow reader";
  if (e.Is(ErrWriteTimeout)) return "write timeout";
  return e.Message();
}

TEST(WebSocket, ReadLimit) {
  wsFixture f([](WebSocket& ws, Request&) {
    ws.SetReadLimit(10);
    auto m = ws.Read();
    return m ? m->data : errorName(m.error());
  });
  f.client.SendFrame(1, std::string(20, 'x'));
  auto close = f.client.ReadFrame();
  ASSERT_TRUE(close.has_value());
  EXPECT_EQ(close->opcode, 8);
  ASSERT_GE(close->payload.size(), 2u);
  // A close payload starts with its status code, high byte first: 0x03 and 0xF1 give 768 + 241 =
  // 1009, message too big. Without the casts 0xF1 would be negative where char is signed.
  EXPECT_EQ((static_cast<unsigned char>(close->payload[0]) << 8) | static_cast<unsigned char>(close->payload[1]),
            1009);
  // The client does not close its side: the server lets go by itself.
  EXPECT_EQ(f.wait(), "too large");
  EXPECT_TRUE(f.client.WaitClosed(10s));
}

TEST(WebSocket, ClientGoneEndsReadAndContext) {
  wsFixture f([](WebSocket& ws, Request& r) {
    auto m = ws.Read();
    // The context is waited for separately, as a handler may be busy outside Read and has to learn
    // of the lost client that way.
    bool cancelled = r.Context().WaitFor(10s);
    return (m ? "message" : errorName(m.error())) + std::string(cancelled ? "+cancelled" : "");
  });
  f.client.Close();
  EXPECT_EQ(f.wait(), "closed+cancelled");
}

TEST(WebSocket, CloseFromAnotherThread) {
  wsFixture f([](WebSocket& ws, Request&) {
    // The jthread is joined when the body returns, so the socket reference stays valid for both
    // Close calls.
    std::jthread closer([&] {
      std::this_thread::sleep_for(50ms);
      ws.Close();
      ws.Close();  // twice is harmless
    });
    auto m = ws.Read();  // blocks until the other thread closes
    bool closed = ws.Closed();
    auto w = ws.WriteText("late");
    return errorName(m.error()) + (closed ? "+flag" : "") + (w ? "+wrote" : "+" + errorName(w.error()));
  });
  EXPECT_EQ(f.wait(), "closed+flag+closed");
  EXPECT_TRUE(f.client.WaitClosed(5s));
}

TEST(WebSocket, QueueCapFailsSlowReader) {
  wsFixture f([](WebSocket& ws, Request&) {
    ws.SetMaxQueuedBytes(256 * 1024);
    std::atomic<int> slow{0}, closed{0};
    {
      // Eight writers with 64 KiB each offer 512 KiB at a time, twice the cap. The enclosing block
      // joins them all before the counters are read.
      std::vector<std::jthread> writers;
      for (int i = 0; i < 8; i++) {
        writers.emplace_back([&] {
          std::string msg(64 * 1024, 'm');
          for (;;) {
            auto st = ws.WriteBinary(msg);
            // A writer goes on until its first failure and then counts it once. Any error other
            // than these two is left out, so the total would fall short of 8.
            if (st) continue;
            if (st.error().Is(ErrSlowReader)) slow++;
            if (st.error().Is(ErrConnectionClosed)) closed++;
            return;
          }
        });
      }
    }
    // How the failures split between the two errors depends on timing, so only their sum and the
    // presence of a slow reader are reported.
    return fmt::format("slow {} others {} closed {}", slow.load() > 0 ? 1 : 0, slow.load() + closed.load(),
                       ws.Closed() ? 1 : 0);
  });
  f.client.SetReceiveBuffer(4096);  // and never read
  EXPECT_EQ(f.wait(), "slow 1 others 8 closed 1");
}

TEST(WebSocket, WriteTimeout) {
  wsFixture f([](WebSocket& ws, Request&) {
    ws.SetWriteTimeout(200ms);
    std::string msg(1 << 20, 'm');
    // Up to 256 messages of 1 MiB make 256 MiB, far more than the socket buffers should absorb
    // while the client reads nothing, so a write has to block and time out.
    for (int i = 0; i < 256; i++) {
      auto st = ws.WriteBinary(msg);
      if (!st) return errorName(st.error()) + (ws.Closed() ? "+closed" : "");
    }
    return std::string("all written");
  });
  f.client.SetReceiveBuffer(4096);
  EXPECT_EQ(f.wait(), "write timeout+closed");
}

TEST(WebSocket, WritesFromManyThreadsKeepMessagesWhole) {
  constexpr int kThreads = 4, kEach = 50;
  wsFixture f([](WebSocket& ws, Request&) {
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; t++) {
      writers.emplace_back([&ws, t] {
        for (int i = 0; i < kEach; i++) (void)ws.WriteText(fmt::format("{}:{}:{}", t, i, std::string(5000, 'a' + t)));
      });
    }
    // Destroying the jthreads joins them, so every message is written before the handler starts to
    // wait for the close.
    writers.clear();
    auto m = ws.Read();  // wait for the client's close
    return std::string("done");
  });
  std::vector<int> next(kThreads, 0);
  for (int n = 0; n < kThreads * kEach; n++) {
    auto m = f.client.ReadMessage();
    ASSERT_TRUE(m.has_value());
    // The payload starts with the writer's number as one digit, so kThreads must stay at 10 or
    // below.
    int t = m->payload[0] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads);
    // next[t] is the index due from writer t. Messages of different writers may interleave freely,
    // but each writer's own must arrive as 0, 1, 2 and so on.
    EXPECT_EQ(m->payload, fmt::format("{}:{}:{}", t, next[t], std::string(5000, 'a' + t)));  // whole, in order
    next[t]++;
  }
  // The two bytes are 0x03E8, status 1000 for a normal close, which the server must answer with a
  // close frame of its own.
  f.client.SendFrame(8, std::string("\x03\xe8", 2));
  auto reply = f.client.ReadFrame();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->opcode, 8);
  f.client.Close();
  EXPECT_EQ(f.wait(), "done");
}

// Messages taken on the I/O thread never reach the reader; the first one
// left does, and later ones are taken again once the reader reads on. Sends
// from the I/O thread go out in order with what the reader writes.
TEST(WebSocket, ReadWithTakeAndSend) {
  wsFixture f([](WebSocket& ws, Request&) {
    std::atomic<int> sent{0};
    std::thread::id reader = std::this_thread::get_id();
    std::atomic<bool> onReader{false};
    auto take = [&](const WebSocketMessage& m) {
      if (!m.data.starts_with("k")) return false;
      if (std::this_thread::get_id() == reader) onReader = true;
      // The weights keep outcomes apart in one number: 1 for a sent message, 100 for a failed one
      // and 1000 for the late one. A final 3 therefore means three successes and nothing else.
      auto st = ws.Send(false, "echo:" + m.data, [&](base::Status st) { sent += st ? 1 : 100; });
      return st.has_value();
    };
    std::string log;
    for (;;) {
      auto m = ws.Read(take);
      if (!m) break;
      log += m->data + ",";
      (void)ws.WriteText("left:" + m->data);
    }
    // Completions may still be on their way when Read fails, so they get up to 5 seconds. They
    // must finish before the locals they capture go away.
    for (int i = 0; i < 500 && sent.load() < 3; i++) std::this_thread::sleep_for(10ms);
    auto late = ws.Send(false, "late", [&](base::Status) { sent += 1000; });
    return log + fmt::format(" sent {} on reader {} late {}", sent.load(), onReader.load(),
                             late ? "queued" : errorName(late.error()));
  });
  for (const char* m : {"k1", "k2", "x3", "k4"}) f.client.SendFrame(1, m);
  for (std::string_view want : {"echo:k1", "echo:k2", "left:x3", "echo:k4"}) {
    auto m = f.client.ReadMessage();
    ASSERT_TRUE(m.has_value()) << want;
    EXPECT_EQ(m->payload, want);
  }
  f.client.Close();
  EXPECT_EQ(f.wait(), "x3, sent 3 on reader false late closed");
}

// Every send is told its outcome once, also those still queued when the
// connection closes.
TEST(WebSocket, SendsQueuedAtCloseAreToldOnce) {
  wsFixture f([](WebSocket& ws, Request&) {
    std::atomic<int> ok{0}, failed{0};
    int queued = 0;
    std::string msg(256 * 1024, 'm');
    for (int i = 0; i < 16; i++) {
      // Only accepted sends are counted, as those are owed a callback. Together the 16 messages
      // are 4 MiB, so some are still waiting when Close comes.
      if (ws.Send(true, msg, [&](base::Status st) { (st ? ok : failed)++; })) queued++;
    }
    ws.Close();
    for (int i = 0; i < 500 && ok.load() + failed.load() < queued; i++) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(50ms);  // none is told twice
    return fmt::format("queued {} told {} failed {}", queued, ok.load() + failed.load(), failed.load() > 0 ? "some" : "none");
  });
  f.client.SetReceiveBuffer(4096);  // and never read
  EXPECT_EQ(f.wait(), "queued 16 told 16 failed some");
}

TEST(WebSocket, StopEndsConnections) {
  std::promise<std::string> result;
  std::latch upgraded(1);
  auto srv = std::make_unique<TestServer>([&](ResponseWriter& w, Request& r) {
    auto ws = Upgrade(w, r);
    if (!ws) return result.set_value("upgrade failed");
    upgraded.count_down();
    auto m = (*ws)->Read();
    result.set_value(m ? "message" : errorName(m.error()));
  });
  Conn c(srv->port);
  ASSERT_TRUE(c.WebSocketHandshake("/ws").has_value());
  // The handshake reply can reach the client before Upgrade returns in the handler. The latch
  // makes sure that Stop meets a handler that already holds its socket.
  upgraded.wait();
  srv->server->Stop();
  EXPECT_EQ(result.get_future().get(), "closed");
  srv.reset();
}

}  // namespace
}  // namespace varnok::httpd
