// The server and the router against a real socket on 127.0.0.1.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>

#include "internal/base/testing/eventually.h"
#include "internal/httpd/httpd.h"
#include "internal/httpd/testclient.h"

namespace varnok::httpd {
namespace {

using namespace std::chrono_literals;
using httptest::Conn;
using httptest::Get;
using httptest::TestServer;

// Each handler answers with its own pattern, so a response names the route.
Mux routedMux() {
  Mux mux;
  // The set mixes exact names with names ending in "/", nests some under others and registers
  // "/both" in both forms, so the table below can tell an exact match, a prefix match and a
  // redirect apart.
  for (std::string p : {"/", "/api/login", "/api/servers", "/api/servers/", "/api/servers/batch-run-command",
                        "/api/ui/files/", "/api/plugins/", "/api/plugins/market", "/api/settings", "/both",
                        "/both/"}) {
    // The pattern is captured by value because the loop variable is gone by the time a request
    // reaches the handler.
    mux.Handle(p, [p](ResponseWriter& w, Request& r) { (void)w.Write(p); });
  }
  return mux;
}

// Checks three rules together: a pattern without a trailing "/" matches only itself, a pattern
// with one matches everything below it, and the longest match wins. So
// "/api/servers/batch-run-command/x" misses the exact pattern and lands on "/api/servers/".
TEST(Mux, RoutesTable) {
  Mux mux = routedMux();
  // The handler refers to mux instead of copying it, so mux has to be declared before srv and
  // thereby outlive it.
  TestServer srv([&](ResponseWriter& w, Request& r) { mux.Serve(w, r); });
  struct Case {
    std::string_view target;
    int status;
    std::string_view want;  // the pattern that answered, or the Location
  };
  // A redirect is computed from the decoded, cleaned path. "/api/ui//files" first becomes
  // "/api/ui/files", which only matches with a "/" added, and the client gets both corrections in
  // one 301. "/%7Euser/./" shows that the escape is decoded and the trailing "/" survives the
  // cleaning.
  const Case cases[] = {
      {"/", 200, "/"},
      {"/api/login", 200, "/api/login"},
      {"/api/login/", 200, "/"},  // only the exact pattern, and "/" catches the rest
      {"/api/servers", 200, "/api/servers"},
      {"/api/servers/", 200, "/api/servers/"},
      {"/api/servers/12/monitor", 200, "/api/servers/"},
      {"/api/servers/batch-run-command", 200, "/api/servers/batch-run-command"},
      {"/api/servers/batch-run-command/x", 200, "/api/servers/"},
      {"/api/plugins/market", 200, "/api/plugins/market"},
      {"/api/plugins/market/x", 200, "/api/plugins/"},
      {"/workspace", 200, "/"},
      {"/apix", 200, "/"},
      {"/both", 200, "/both"},  // the exact pattern stops the redirect to "/both/"
      // a prefix named without its "/"
      {"/api/ui/files", 301, "/api/ui/files/"},
      {"/api/ui/files?x=1", 301, "/api/ui/files/?x=1"},
      {"/api/plugins", 301, "/api/plugins/"},
      // unclean paths go to their clean form, the query kept
      {"/api/servers/../settings", 301, "/api/settings"},
      {"//api//login", 301, "/api/login"},
      {"/api/./login?a=b&c", 301, "/api/login?a=b&c"},
      {"/a/b/..", 301, "/a"},
      {"/api/ui//files", 301, "/api/ui/files/"},  // cleaned and given its "/" at once
      {"/x%20y/../z", 301, "/z"},
      {"/%7Euser/./", 301, "/~user/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = Get(srv.port, c.target);
    // An assertion, not an expectation, since the lines below dereference r.
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status);
    // The want column has two meanings: for a 301 it is the Location header, otherwise it is the
    // body, which is the pattern that answered.
    if (c.status == 301) {
      EXPECT_EQ(r->header.Get("Location"), c.want);
    } else {
      EXPECT_EQ(r->body, c.want);
    }
  }
}

TEST(Mux, NotFoundAndMatchPattern) {
  Mux mux;
  mux.Handle("/a", [](ResponseWriter& w, Request&) { (void)w.Write("a"); });
  mux.Handle("/b/", [](ResponseWriter& w, Request&) { (void)w.Write("b"); });
  EXPECT_EQ(mux.MatchPattern("/a"), "/a");
  EXPECT_EQ(mux.MatchPattern("/b/c/d"), "/b/");
  // An unmatched path gives the empty string, which can't be confused with a pattern.
  EXPECT_EQ(mux.MatchPattern("/c"), "");
  TestServer srv([&](ResponseWriter& w, Request& r) { mux.Serve(w, r); });
  auto r = Get(srv.port, "/c");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "404 page not found\n");
  EXPECT_EQ(r->header.Get("Content-Type"), "text/plain; charset=utf-8");
  // The replacement is made while the server is running. It takes effect because the server's
  // handler refers to this same mux, and it happens between two requests, after the first was
  // answered in full.
  mux.SetNotFound([](ResponseWriter& w, Request&) {
    w.WriteHeader(418);
  });
  r = Get(srv.port, "/c");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 418);
}

TEST(Server, RequestFields) {
  // The handler runs on another thread, so it hands its findings over through a promise and the
  // comparison happens on the test's thread. A promise takes one value, so this server can serve
  // only one request.
  std::promise<std::vector<std::string>> got;
  TestServer srv([&](ResponseWriter& w, Request& r) {
    got.set_value({r.Method(), r.Path(), r.RawPath(), r.RawQuery(), r.Query("q"), r.Query("plus"),
                   r.HasQuery("flag") ? "has" : "no", r.HasQuery("none") ? "has" : "no", r.Host(),
                   r.Cookie("varnok_session").value_or("-"), r.Cookie("missing").value_or("-"),
                   r.Header().Get("x-custom"), r.RemoteAddr().substr(0, 10)});
  });
  Conn c(srv.port);
  // Path and query decode differently. In the query a "+" is a space and "%2B" a plus, so
  // "a+b%2Bc" reads as "a b+c". A key without "=" still counts as present. The broken escape in
  // "bad=%zz" doesn't fail the request, while the same escape in a path is answered with 400 in
  // MalformedRequests.
  c.Send("POST /api/a%20b/%E4%B8%AD?q=caf%C3%A9&plus=a+b%2Bc&flag&bad=%zz HTTP/1.1\r\nHost: Example.com:8080\r\n"
         "Cookie: other=1; varnok_session=tok\r\nX-Custom: v\r\nContent-Length: 0\r\n\r\n");
  auto r = c.Read();
  ASSERT_TRUE(r.has_value());
  std::vector<std::string> want = {"POST", "/api/a b/中", "/api/a%20b/%E4%B8%AD",
                                   "q=caf%C3%A9&plus=a+b%2Bc&flag&bad=%zz", "café", "a b+c", "has", "no",
                                   "Example.com:8080", "tok", "-", "v", "127.0.0.1:"};
  EXPECT_EQ(got.get_future().get(), want);
}

// The handler writes in a different manner for each path, and the table below states which framing
// follows: a computed Content-Length for a short finished body, chunks for one that is long or
// flushed early, and the declared length when the handler sets one.
TEST(Server, ResponseFraming) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    const std::string& p = r.Path();
    // A handler that writes nothing still gets a complete 200 answer with a Content-Length of 0.
    if (p == "/empty") return;
    if (p == "/small") {
      (void)w.Write("<!doctype html><p>hi");
      return;
    }
    if (p == "/typed") {
      // Set before the first write, the type is kept as given; without it the type is derived from
      // the body, as the "/small" and "/big" cases show.
      w.Header().Set("Content-Type", "application/json");
      (void)w.Write("{}");
      return;
    }
    if (p == "/big") {
      (void)w.Write(std::string(100000, 'x'));
      return;
    }
    // The flush sends the header while the total is still unknown, so even these 10 bytes have to
    // go out chunked.
    if (p == "/flushed") {
      (void)w.Write("part1");
      (void)w.Flush();
      (void)w.Write("part2");
      return;
    }
    if (p == "/declared") {
      w.Header().Set("Content-Length", "40000");
      (void)w.Write(std::string(20000, 'a'));
      (void)w.Write(std::string(20000, 'b'));
      // The two writes above add up to exactly the declared 40000 bytes, so this would be byte
      // 40001.
      auto over = w.Write("!");
      if (over) w.Header().Set("X-Bad", "accepted a byte past Content-Length");
      return;
    }
    if (p == "/nocontent") {
      w.WriteHeader(204);
      if (w.Write("x")) w.Header().Set("X-Bad", "body on 204");
      return;
    }
    if (p == "/status") {
      // The first call fixes the status and the header, so neither the second status nor the field
      // set after it reaches the client.
      w.WriteHeader(201);
      w.WriteHeader(500);  // ignored
      w.Header().Set("X-Late", "ignored");
      (void)w.Write("created");
      return;
    }
    if (p == "/cookie") {
      w.SetCookie({.name = "varnok_session", .value = "t", .path = "/", .maxAge = 60, .httpOnly = true,
                   .sameSite = SameSite::kLax});
      return;
    }
    // Nothing has been written yet when this is thrown, so the server can still answer with a 500
    // of its own.
    if (p == "/throw") throw std::runtime_error("boom");
  });
  struct Case {
    std::string_view path;
    int status;
    std::string_view contentType;
    bool chunked;
    size_t bodySize;
  };
  // The body sizes follow from the handler: "<!doctype html><p>hi" is 20 bytes and "part1" plus
  // "part2" is 10. The "/throw" case has to stay last, because the loop stops after it and would
  // skip whatever came later.
  const Case cases[] = {
      {"/empty", 200, "", false, 0},
      {"/small", 200, "text/html; charset=utf-8", false, 20},
      {"/typed", 200, "application/json", false, 2},
      {"/big", 200, "text/plain; charset=utf-8", true, 100000},
      {"/flushed", 200, "text/plain; charset=utf-8", true, 10},
      {"/declared", 200, "text/plain; charset=utf-8", false, 40000},
      {"/nocontent", 204, "", false, 0},
      {"/status", 201, "text/plain; charset=utf-8", false, 7},
      {"/throw", 500, "text/plain; charset=utf-8", false, 22},
  };
  // Sharing the connection makes each answer a check on the one before it: a body longer or
  // shorter than its framing says would leave the next Read out of step.
  Conn c(srv.port);  // one kept-alive connection for all of them
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    ASSERT_TRUE(c.Send(fmt::format("GET {} HTTP/1.1\r\nHost: h\r\n\r\n", tc.path)));
    auto r = c.Read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, tc.status);
    EXPECT_EQ(r->header.Get("Content-Type"), tc.contentType);
    EXPECT_EQ(r->chunked, tc.chunked);
    EXPECT_EQ(r->body.size(), tc.bodySize);
    // A chunked answer states its length in the chunks and a 204 has no body, so neither is
    // checked for a Content-Length.
    if (!tc.chunked && tc.status != 204) {
      EXPECT_EQ(r->header.Get("Content-Length"), std::to_string(tc.bodySize));
    }
    EXPECT_TRUE(r->header.Has("Date"));
    EXPECT_FALSE(r->header.Has("X-Bad")) << r->header.Get("X-Bad");
    EXPECT_FALSE(r->header.Has("X-Late"));
    if (tc.path == "/throw") break;  // closes the connection
  }
  // This needs a connection of its own, since the shared one was closed after "/throw".
  auto r = Get(srv.port, "/cookie");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->header.Get("Set-Cookie"), "varnok_session=t; Path=/; Max-Age=60; HttpOnly; SameSite=Lax");
  EXPECT_EQ(r->header.Get("Content-Length"), "0");
}

TEST(Server, HeadAndHTTP10) {
  TestServer srv([](ResponseWriter& w, Request&) { (void)w.Write("hello"); });
  {
    Conn c(srv.port);
    // Both requests go out together, so the second answer follows the first directly in the
    // stream.
    c.Send("HEAD / HTTP/1.1\r\nHost: h\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n");
    // The argument tells the client that no body follows. The header still says 5 bytes, and a
    // client that believed it would swallow the start of the GET's answer.
    auto head = c.Read(true);
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->header.Get("Content-Length"), "5");
    auto get = c.Read();  // the next response starts right after the header
    ASSERT_TRUE(get.has_value());
    EXPECT_EQ(get->body, "hello");
  }
  {
    Conn c(srv.port);
    // HTTP/1.0 differs from 1.1 in two ways here: a missing Host is accepted, and the connection
    // closes after the answer unless the client asks to keep it.
    c.Send("GET / HTTP/1.0\r\n\r\n");
    auto r = c.Read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->statusLine, "HTTP/1.0 200 OK");
    EXPECT_EQ(r->body, "hello");
    EXPECT_TRUE(c.WaitClosed(5s));
  }
  {
    Conn c(srv.port);
    c.Send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    auto r = c.Read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->header.Get("Connection"), "keep-alive");
    // The second request on the same connection proves that it really stayed open, beyond what the
    // header promised.
    c.Send("GET / HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(c.Read().has_value());
  }
}

TEST(Server, PipelinedRequestsAnswerInOrder) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    // The delay gives the later requests, which are already sent, time to overtake this one if the
    // server let them.
    if (r.Path() == "/slow") std::this_thread::sleep_for(100ms);
    auto body = r.ReadBody(1024);
    (void)w.Write(r.Path() + ":" + (body ? *body : "error"));
  });
  Conn c(srv.port);
  // All four requests arrive as one stream, so each body must be consumed to its exact end before
  // the next request can be parsed: 3 bytes by length for "/b", and up to the zero chunk for "/c".
  // The GET requests have no body and read as an empty one.
  c.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"
         "POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nxyz"
         "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n"
         "GET /d HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  for (std::string_view want : {"/slow:", "/b:xyz", "/c:ab", "/d:"}) {
    auto r = c.Read();
    ASSERT_TRUE(r.has_value()) << want;
    EXPECT_EQ(r->body, want);
  }
  // The last request asked for the close; the three before it must not cause one, or the later
  // reads would fail.
  EXPECT_TRUE(c.WaitClosed(5s));
}

TEST(Server, UnreadBodyIsDrainedOrCloses) {
  TestServer srv([](ResponseWriter& w, Request& r) { (void)w.Write("ok"); });
  {
    Conn c(srv.port);  // a small unread body: the connection goes on
    // The handler ignores the 10 digits, which sit directly before the next request. The server
    // has to skip them, or it would take "0123456789GET" for a method.
    c.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n0123456789GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    auto a = c.Read();
    auto b = c.Read();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(b->body, "ok");
  }
  {
    Conn c(srv.port);  // a large one: answered, then closed
    // Only 1000 of the 100000000 declared bytes are ever sent, so a server that insisted on
    // draining the body would never get to the close.
    c.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100000000\r\n\r\n");
    c.Send(std::string(1000, 'x'));
    auto a = c.Read();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->header.Get("Connection"), "close");
    EXPECT_TRUE(c.WaitClosed(5s));
  }
}

TEST(Server, BodyLimits) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    // The limit is inclusive: 10 bytes pass, while the chunked case with 6 + 6 = 12 bytes fails.
    auto body = r.ReadBody(10);
    if (!body) {
      // Too large and malformed are separate errors, and the handler picks the status from them;
      // the server itself doesn't answer here.
      w.WriteHeader(body.error().Is(ErrBodyTooLarge) ? 413 : 400);
      (void)w.Write(body.error().Message());
      return;
    }
    (void)w.Write("got:" + *body);
  });
  struct Case {
    std::string_view name;
    std::string request;
    int status;
    std::string_view body;
  };
  // Each request string continues right after the Host line, so it brings its own header fields
  // and the blank line that ends the header. For "empty" that blank line is all there is.
  const Case cases[] = {
      {"at the limit", "Content-Length: 10\r\n\r\n0123456789", 200, "got:0123456789"},
      {"chunked at the limit", "Transfer-Encoding: chunked\r\n\r\n5\r\n01234\r\n5\r\n56789\r\n0\r\n\r\n", 200,
       "got:0123456789"},
      {"chunked over the limit", "Transfer-Encoding: chunked\r\n\r\n6\r\n012345\r\n6\r\n678901\r\n0\r\n\r\n", 413,
       "http: request body too large"},
      {"bad chunk", "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 400, "http: malformed request body"},
      {"empty", "\r\n", 200, "got:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new connection for each case keeps a failed or half-read body from affecting the next one.
    Conn conn(srv.port);
    conn.Send("POST / HTTP/1.1\r\nHost: h\r\n" + c.request);
    auto r = conn.Read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
  }
  // A declared length over the limit fails before any byte is read: the
  // client never sends the body, yet the answer comes.
  Conn conn(srv.port);
  conn.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5000000\r\n\r\n");
  auto r = conn.Read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->header.Get("Connection"), "close");
}

// Connections that send a request's header and then no body (or half of
// one) hold no handler thread: thousands of them leave other requests
// answered, and a body that comes late is still handed to its handler.
TEST(Server, StalledBodiesHoldNoHandlerThread) {
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  // Raises the soft limit as far as the process may without privileges, because the number of
  // connections below is derived from it.
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  // Each connection costs this process two descriptors (both ends).
  const size_t count = std::min<size_t>(5000, (lim.rlim_cur - 256) / 2);
  // 256 descriptors are held back for everything else in the process. A limit of 1024 gives (1024
  // - 256) / 2 = 384 connections and stops here as too few, while 10256 or more gives the full
  // 5000.
  ASSERT_GE(count, 400u);

  std::atomic<int> bodyHandlers{0};
  ServerOptions opts;
  opts.readHeaderTimeout = 60s;  // the stalled bodies stay for the whole test
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        // Other paths return before the counter, so it counts only the handlers that were started
        // for a body.
        if (r.Path() != "/login") return (void)w.Write("ok");
        bodyHandlers++;
        auto body = r.ReadBody(1 << 20);
        (void)w.Write(body ? "got:" + *body : body.error().Message());
      },
      opts);
  // The four ways to stall are no body at all, half a body of known length, a chunked body without
  // its last chunk, and a client waiting for a 100. The order matters: connections take them by i
  // % 4, and the end of the test relies on stalled[2] being the chunked one and stalled[3] the
  // waiting one.
  const std::string stalls[] = {
      "POST /login HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n",
      "POST /login HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nhalf",
      "POST /login HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nhalf\r\n",
      "POST /login HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\nExpect: 100-continue\r\n\r\n",
  };
  std::vector<std::unique_ptr<Conn>> stalled;
  for (size_t i = 0; i < count; ++i) {
    stalled.push_back(std::make_unique<Conn>(srv.port));
    ASSERT_TRUE(stalled.back()->Send(stalls[i % std::size(stalls)]));
  }
  // Every one of them is taken in before the checks below.
  Conn last(srv.port);
  last.Send("POST /login HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\n");
  // If a stalled body occupied a handler thread, these ordinary requests would have to wait behind
  // thousands of them.
  for (int i = 0; i < 3; ++i) {
    Conn other(srv.port);
    other.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    auto r = other.Read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "ok");
  }
  // The headers are complete but the bodies aren't, so no "/login" handler may have started yet.
  EXPECT_EQ(bodyHandlers.load(), 0);

  // The client that asked to be told to go on was told so, by the server.
  auto cont = stalled[3]->Read();
  ASSERT_TRUE(cont.has_value());
  EXPECT_EQ(cont->status, 100);
  // A body that arrives late reaches its handler whole.
  last.Send("abc");
  auto done = last.Read();
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->body, "got:abc");
  // The zero chunk is all that was missing, so "half" is now the whole body.
  stalled[2]->Send("0\r\n\r\n");
  auto chunked = stalled[2]->Read();
  ASSERT_TRUE(chunked.has_value());
  EXPECT_EQ(chunked->body, "got:half");
  // Only two bodies were ever completed, those of last and stalled[2]; the other connections still
  // haven't started a handler.
  EXPECT_EQ(bodyHandlers.load(), 2);
}

TEST(Server, StalledBodyClosesAtTheHeaderTimeout) {
  ServerOptions opts;
  opts.readHeaderTimeout = 300ms;
  std::atomic<int> handled{0};
  TestServer srv([&](ResponseWriter& w, Request& r) { handled++; }, opts);
  Conn c(srv.port);
  // Half of the 10 declared bytes arrive and then nothing. The header time-out also covers this
  // wait for a short body, and the connection closes without the handler having run.
  c.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n01234");
  EXPECT_TRUE(c.WaitClosed(5s));
  EXPECT_EQ(handled.load(), 0);
}

TEST(Server, BodyStallingInItsHandlerFreesTheHandler) {
  ServerOptions opts;
  opts.readHeaderTimeout = 300ms;
  std::atomic<int> outcome{0};  // 1: read failed, 2: read it all
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        // Both limits are 1048576 bytes, exactly the declared length, so a failed read here can
        // only come from the stall and not from the size.
        r.SetBodyLimit(1 << 20);
        auto body = r.ReadBody(1 << 20);
        outcome = body ? 2 : 1;
      },
      opts);
  // Longer than the read-ahead, so the handler runs and reads it; it goes
  // silent half way, then the handler's read fails and the connection closes.
  Conn c(srv.port);
  c.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1048576\r\n\r\n" + std::string(400 * 1024, 'b'));
  EXPECT_TRUE(c.WaitClosed(5s));
  // Polled, because the client may see the close before the handler's thread has stored its
  // result.
  EXPECT_TRUE(base::testing::Eventually([&] { return outcome.load() == 1; }));

  // A body that keeps coming, slower than the time-out in all, is read.
  Conn slow(srv.port);
  slow.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1048576\r\n\r\n" + std::string(400 * 1024, 'b'));
  // Five pauses of 100ms add up to 500ms, more than the 300ms time-out, yet no single gap reaches
  // it. This holds the time-out to be one of silence and not of the whole body.
  for (int i = 0; i < 5; i++) {
    std::this_thread::sleep_for(100ms);
    // The first four pieces are 128 KiB each and the last is what remains: 1024 - 400 - 512 = 112
    // KiB, so the body ends exactly at its declared length.
    slow.Send(std::string(i < 4 ? 128 * 1024 : 1048576 - 400 * 1024 - 4 * 128 * 1024, 'b'));
  }
  auto answer = slow.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  // The same variable held 1 from the first connection, so a 2 shows that this second read ran to
  // the end.
  EXPECT_EQ(outcome.load(), 2);
}

TEST(Server, StreamingReadSomeWithLimit) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    r.SetBodyLimit(1000);
    // The odd size makes the reads end at places that match neither the limit nor the chunk: 1000
    // is 142 reads of 7 bytes and 6 more.
    char buf[7];
    size_t total = 0;
    for (;;) {
      // There are three outcomes: an error, 0 for the end of the body, or the number of bytes
      // placed in buf, which may be fewer than asked for.
      auto n = r.ReadSome(buf, sizeof buf);
      if (!n) {
        (void)w.Write(fmt::format("{} after {}", n.error().Message(), total));
        return;
      }
      if (*n == 0) break;
      total += *n;
    }
    (void)w.Write(fmt::format("read {}", total));
  });
  auto post = [&](size_t size) {
    Conn c(srv.port);
    // The size line is hexadecimal, so 1000 is sent as "3e8". The body is a single chunk, which
    // shows that the limit counts bytes and not chunks.
    c.Send(fmt::format("POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n", size,
                       std::string(size, 'q')));
    auto r = c.Read();
    return r ? r->body : "no answer";
  };
  EXPECT_EQ(post(1000), "read 1000");
  // The handler receives the full 1000 permitted bytes before the error, so code that streams a
  // body has already handled data by the time the limit strikes.
  EXPECT_EQ(post(1001), "http: request body too large after 1000");
}

TEST(Server, ExpectContinue) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    if (r.Path() == "/reject") {
      w.WriteHeader(403);
      return;
    }
    auto body = r.ReadBody(100);
    (void)w.Write(body ? *body : body.error().Message());
  });
  {
    Conn c(srv.port);
    c.Send("POST /take HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
    auto interim = c.Read();
    ASSERT_TRUE(interim.has_value());
    EXPECT_EQ(interim->status, 100);
    // The client holds its body back until it has read the 100, as the Expect header announced.
    c.Send("data");
    auto r = c.Read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "data");
  }
  {
    // A large body refused without reading: no 100, and the connection closes.
    Conn c(srv.port);
    // The path is the same as in the next block and only the declared length differs. With 1000000
    // bytes the refusal is the first thing the client reads; with 4 the 100 comes before it.
    c.Send("POST /reject HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 1000000\r\n\r\n");
    auto r = c.Read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 403);
    EXPECT_EQ(r->header.Get("Connection"), "close");
    EXPECT_TRUE(c.WaitClosed(5s));
  }
  {
    // A small body is asked for by the server itself (no handler thread
    // waits for it); the handler's refusal follows the body.
    Conn c(srv.port);
    c.Send("POST /reject HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
    auto interim = c.Read();
    ASSERT_TRUE(interim.has_value());
    EXPECT_EQ(interim->status, 100);
    c.Send("data");
    auto r = c.Read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 403);
  }
}

TEST(Server, MalformedRequests) {
  ServerOptions opts;
  // Set low so that the 10000-byte field exceeds the whole header's limit while staying well under
  // the 64 KiB limit for one line.
  opts.maxHeaderBytes = 8192;
  std::atomic<int> handled{0};
  TestServer srv([&](ResponseWriter& w, Request&) { handled++; }, opts);
  struct Case {
    std::string_view name;
    std::string request;
    int status;
  };
  // Three statuses are told apart: 400 for what can't be parsed or breaks the Host rule, 431 for a
  // header that is too big, and 417 for an expectation the server doesn't know.
  const Case cases[] = {
      {"garbage", "hello there\r\n\r\n", 400},
      {"bad version", "GET / HTTP/2.5\r\nHost: h\r\n\r\n", 400},
      {"no host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"bad header", "GET / HTTP/1.1\r\nHost: h\r\nNo Colon\r\n\r\n", 400},
      {"bad length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: x\r\n\r\n", 400},
      {"big header", "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(10000, 'a') + "\r\n\r\n", 431},
      {"one field of 64 KiB", "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(65536, 'a') + "\r\n\r\n", 431},
      {"a field name of 64 KiB", "GET / HTTP/1.1\r\nHost: h\r\n" + std::string(65536, 'a') + ": x\r\n\r\n", 431},
      {"expectation", "GET / HTTP/1.1\r\nHost: h\r\nExpect: magic\r\n\r\n", 417},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn(srv.port);
    conn.Send(c.request);
    auto r = conn.Read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status);
    // After a request that failed to parse there is no reliable place where the next one begins,
    // so the connection can't be reused.
    EXPECT_EQ(r->header.Get("Connection"), "close");
    EXPECT_TRUE(conn.WaitClosed(5s));
  }
  // The server wrote all of these answers itself, before any handler was called.
  EXPECT_EQ(handled.load(), 0);
}

// Under the default header limit (1 MiB) a single field line may still not
// pass 64 KiB: it is answered at once, not left to the header time-out.
TEST(Server, OversizedHeaderLineAnsweredAtOnce) {
  std::atomic<int> handled{0};
  TestServer srv([&](ResponseWriter&, Request&) { handled++; });
  // The first size passes 64 KiB only through the field's name in front of it; the second is far
  // beyond. Both stay below 1 MiB, so the limit on the whole header can't be what refuses them.
  for (size_t n : {size_t{65536}, size_t{200000}}) {
    SCOPED_TRACE(n);
    Conn conn(srv.port);
    conn.Send("GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(n, 'a') + "\r\n\r\n");
    auto r = conn.Read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 431);
  }
  Conn chunked(srv.port);
  // Here the long field is a trailer, sent after the last chunk, where the request's header has
  // long been accepted. The connection must end in this case too.
  chunked.Send("POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\nX-Big: " +
               std::string(70000, 'a') + "\r\n\r\n");
  EXPECT_TRUE(chunked.WaitClosed(5s));
}

TEST(Server, HeaderTimeoutClosesSilentConnections) {
  ServerOptions opts;
  // The two time-outs cover different states: this one applies to silent and partial, which never
  // complete a header, and the idle one to a connection that has been answered and waits for its
  // next request.
  opts.readHeaderTimeout = 200ms;
  opts.idleTimeout = 300ms;
  TestServer srv([](ResponseWriter& w, Request&) { (void)w.Write("ok"); }, opts);
  Conn silent(srv.port);
  Conn partial(srv.port);
  partial.Send("GET / HTTP/1.1\r\nHost:");
  Conn idle(srv.port);
  idle.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  // The answer has to be read first, as only then is the connection in its idle state.
  ASSERT_TRUE(idle.Read().has_value());
  EXPECT_TRUE(silent.WaitClosed(5s));
  EXPECT_TRUE(partial.WaitClosed(5s));
  EXPECT_TRUE(idle.WaitClosed(5s));  // kept alive, then idle too long
}

TEST(Server, BlockedHandlersDoNotDelayOthers) {
  constexpr int kBlocked = 16;
  std::latch started(kBlocked);
  std::promise<void> release;
  // One set_value wakes all the handlers that wait on the shared future.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> finished{0};
  TestServer srv([&](ResponseWriter& w, Request& r) {
    if (r.Path() == "/block") {
      started.count_down();
      released.wait();
      finished++;
    }
    (void)w.Write(r.Path());
  });
  std::vector<std::unique_ptr<Conn>> blocked;
  for (int i = 0; i < kBlocked; i++) {
    blocked.push_back(std::make_unique<Conn>(srv.port));
    blocked.back()->Send("GET /block HTTP/1.1\r\nHost: h\r\n\r\n");
  }
  // Without this wait the quick request could be served before the blocked ones had taken their
  // threads, and the test would prove nothing.
  started.wait();  // all 16 handlers hold their threads
  auto r = Get(srv.port, "/quick");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "/quick");
  EXPECT_EQ(finished.load(), 0);  // answered while every blocked one still waits
  // This has to come before the reads below, since those answers are written only after the
  // handlers wake.
  release.set_value();
  for (auto& c : blocked) {
    auto b = c->Read();
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->body, "/block");
  }
}

TEST(Server, ClientDisconnectCancelsContext) {
  // A client can leave by an orderly close or by a reset, which reach the server as different
  // socket events; both must cancel the context.
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "close");
    // Declared inside the loop because a promise and a latch serve only once, and before srv so
    // that they outlive the handler that uses them.
    std::promise<bool> cancelled;
    std::latch inHandler(1);
    TestServer srv([&](ResponseWriter& w, Request& r) {
      inHandler.count_down();
      // True needs both halves: the wait ended by cancellation and not after its 10 seconds, and
      // the context then reports an error.
      cancelled.set_value(r.Context().WaitFor(10s) && r.Context().Err().has_value());
    });
    Conn c(srv.port);
    c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    // Makes sure that the client leaves while the handler is running, not before its request was
    // taken up.
    inHandler.wait();
    if (reset) {
      c.Reset();
    } else {
      c.Close();
    }
    EXPECT_TRUE(cancelled.get_future().get());
  }
}

TEST(Server, StopCancelsContextsAndReturns) {
  std::latch inHandler(1);
  std::promise<bool> cancelled;
  // Held by pointer so that the test itself decides when the server is destroyed.
  auto srv = std::make_unique<TestServer>([&](ResponseWriter& w, Request& r) {
    inHandler.count_down();
    cancelled.set_value(r.Context().WaitFor(10s));
  });
  Conn c(srv->port);
  c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  inHandler.wait();
  // The handler is still inside its wait here, so Stop has to cancel the context instead of
  // waiting for the handler to finish by itself.
  srv->server->Stop();
  EXPECT_TRUE(cancelled.get_future().get());
  EXPECT_TRUE(c.WaitClosed(5s));
  // Destroying a server that has already been stopped must return as well.
  srv.reset();
}

TEST(Server, WriteTimeoutFailsAndCloses) {
  std::promise<std::string> result;
  TestServer srv([&](ResponseWriter& w, Request&) {
    w.SetWriteTimeout(200ms);
    std::string chunk(1 << 20, 'x');
    // At most 256 writes of 1 MiB, 256 MiB in all. The early ones may succeed by filling buffers,
    // so the time-out can strike at any round and the first failure ends the loop.
    for (int i = 0; i < 256; i++) {  // far more than the socket buffers hold
      auto st = w.Write(chunk);
      if (!st) {
        result.set_value(st.error().Is(ErrWriteTimeout) ? "timeout" : st.error().Message());
        return;
      }
    }
    result.set_value("all written");
  });
  Conn c(srv.port);
  // With a small receive buffer and a client that never reads, the server's writes soon have
  // nowhere to go.
  c.SetReceiveBuffer(4096);
  c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  auto f = result.get_future();
  // The wait is bounded so that a write that never times out fails the test here instead of
  // blocking it in get().
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(f.get(), "timeout");
  EXPECT_TRUE(c.WaitClosed(10s));
}

// An answer aborted after it started arrives cut: the client sees the
// connection end before the body does, whether the body was chunked or of a
// declared length, and an answer aborted before it started is no answer.
TEST(Server, AbortCutsTheAnswer) {
  std::atomic<bool> writeAfterAbort{false};
  TestServer srv([&](ResponseWriter& w, Request& r) {
    // Twice what is written below, so the abort leaves 100000 declared bytes unsent.
    if (r.Path() == "/declared") w.Header().Set("Content-Length", "200000");
    if (r.Path() != "/early") (void)w.Write(std::string(100000, 'x'));
    w.Abort();
    // Once aborted, the answer accepts no more data, even on "/early" where nothing had been sent.
    if (w.Write("more")) writeAfterAbort = true;
  });
  for (std::string_view path : {"/chunked", "/declared", "/early"}) {
    SCOPED_TRACE(path);
    Conn c(srv.port);
    ASSERT_TRUE(c.Send(fmt::format("GET {} HTTP/1.1\r\nHost: h\r\n\r\n", path)));
    // Read gives no value for an answer that is incomplete, so a cut body can't pass for a whole
    // one.
    EXPECT_FALSE(c.Read().has_value());
    EXPECT_TRUE(c.WaitClosed(10s));
  }
  EXPECT_FALSE(writeAfterAbort.load());
}

TEST(Server, FlushedStreamArrivesPieceByPiece) {
  std::promise<void> second;
  std::shared_future<void> goOn = second.get_future().share();
  TestServer srv([&](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Type", "text/event-stream");
    (void)w.Write("event: a\ndata: {}\n\n");
    (void)w.Flush();
    // The handler stays here until the test has seen the first record, so that record can only
    // have arrived through the flush and not through the end of the answer.
    goOn.wait();
    (void)w.Write("event: b\ndata: {}\n\n");
  });
  Conn c(srv.port);
  c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  // The first record arrives while the handler still waits.
  std::string status = c.Line().value_or("");
  EXPECT_EQ(status, "HTTP/1.1 200 OK");
  std::string line;
  // Skips the header up to its blank line. The "!" stands for a line that didn't come, so a closed
  // connection ends the loop instead of spinning.
  while ((line = c.Line().value_or("!")) != "" && line != "!") {
  }
  // The record is 9 + 9 + 1 = 19 bytes with its line ends, which is 13 in hexadecimal.
  EXPECT_EQ(c.Line().value_or(""), "13");  // chunk size of the first record
  EXPECT_EQ(c.Take(0x13).value_or(""), "event: a\ndata: {}\n\n");
  // Lets the handler finish, which it must before srv is torn down at the end of the scope.
  second.set_value();
}

TEST(Server, MultipartUpload) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    r.SetBodyLimit(64 << 20);
    auto mr = r.Multipart();
    if (!mr) {
      w.WriteHeader(400);
      (void)w.Write(mr.error().Message());
      return;
    }
    std::string out;
    for (;;) {
      // An error means a broken body, and a null part inside a successful result is the regular
      // end, so the two checks below are both needed and in this order.
      auto p = (*mr)->NextPart();
      if (!p) {
        (void)w.Write("error: " + p.error().Message());
        return;
      }
      if (!*p) break;
      // The limit here applies to one part, while the 64 MiB set above applies to the body as a
      // whole.
      auto data = (*p)->ReadAll(32 << 20);
      if (!data) {
        (void)w.Write("error: " + data.error().Message());
        return;
      }
      out += fmt::format("{}|{}|{};", (*p)->FormName(), (*p)->FileName(), data->size());
    }
    (void)w.Write(out);
  });
  std::string file(3 << 20, '\0');
  // As 7 is odd, the low byte of i * 7 runs through all 256 values, so the file contains zero
  // bytes, line ends and dashes that a careless search for the delimiter could trip over.
  for (size_t i = 0; i < file.size(); i++) file[i] = static_cast<char>(i * 7);
  std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"dir\"\r\n\r\n/tmp\r\n"
                     "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"blob.bin\"\r\n"
                     "Content-Type: application/octet-stream\r\n\r\n" +
                     file + "\r\n--XyZ--\r\n";
  // Sent as odd-sized chunks so delimiters fall across reads.
  std::string chunked;
  for (size_t pos = 0; pos < body.size();) {
    // Every chunk is 4093 bytes ("ffd") except the last, which takes what is left.
    size_t n = std::min<size_t>(4093, body.size() - pos);
    chunked += fmt::format("{:x}\r\n", n) + body.substr(pos, n) + "\r\n";
    pos += n;
  }
  chunked += "0\r\n\r\n";
  Conn c(srv.port);
  c.Send("POST /upload HTTP/1.1\r\nHost: h\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n"
         "Transfer-Encoding: chunked\r\n\r\n" + chunked);
  auto r = c.Read();
  ASSERT_TRUE(r.has_value());
  // The first part has no file name, which shows as the empty middle field, and "/tmp" is its 4
  // bytes. The second must have the file's exact size, without the line end that belongs to the
  // delimiter.
  EXPECT_EQ(r->body, fmt::format("dir||4;file|blob.bin|{};", file.size()));

  Conn c2(srv.port);
  // With another content type Multipart itself fails, before any part is looked for, and the
  // handler still has the status free to set to 400.
  c2.Send("POST /upload HTTP/1.1\r\nHost: h\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n\r\n");
  r = c2.Read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "request Content-Type isn't multipart/form-data");
}

}  // namespace
}  // namespace varnok::httpd
