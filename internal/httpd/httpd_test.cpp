// Unit tests of the pieces without a socket: path cleaning, header and cookie
// rules, dates, media types, sniffing, the multipart reader and the runner
// pool.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <latch>

#include "internal/httpd/dist.h"
#include "internal/httpd/httpd.h"
#include "internal/httpd/multipart.h"
#include "internal/httpd/pool.h"
#include "internal/httpd/util.h"

namespace varnok::httpd {
namespace {

using namespace std::chrono_literals;

// CleanPath's result starts with a slash in each row, even for an empty input. A ".." at the root
// has nothing to remove and is dropped, so "/../a" gives "/a", while "..." and "a..b" are ordinary
// names.
TEST(CleanPath, Table) {
  struct Case {
    std::string_view in, want;
  };
  // A final slash survives, but a final dot does not count as one: "/a/./" gives "/a/" and "/a/."
  // gives "/a".
  const Case cases[] = {
      {"", "/"},
      {"/", "/"},
      {"//", "/"},
      {"a", "/a"},
      {"/a/b", "/a/b"},
      {"/a/b/", "/a/b/"},
      {"//a/./b/../c/", "/a/c/"},
      {"/a//b", "/a/b"},
      {"/./", "/"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"/a/.", "/a"},
      {"/a/./", "/a/"},
      {"/api/servers/../settings", "/api/settings"},
      {"/a/b/c/../../d", "/a/d"},
      {"/...", "/..."},
      {"/a..b/c", "/a..b/c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
  }
}

TEST(Headers, CaseInsensitiveAndOrdered) {
  Headers h;
  h.Add("content-type", "a");
  h.Add("X-Thing", "1");
  h.Add("x-thing", "2");
  EXPECT_EQ(h.Get("Content-Type"), "a");
  EXPECT_EQ(h.All().front().first, "Content-Type");  // canonical form
  // The two Adds spelled the name differently, yet they land under one name and keep the order in
  // which they were added.
  EXPECT_EQ(h.Values("X-THING"), (std::vector<std::string>{"1", "2"}));
  // Set replaces both earlier values, where Add would have left three.
  h.Set("x-thing", "3");
  EXPECT_EQ(h.Values("X-Thing"), (std::vector<std::string>{"3"}));
  h.Del("X-THING");
  EXPECT_FALSE(h.Has("x-thing"));
  // Get gives "" for an absent name, so only Has can tell it from a header whose value is empty.
  EXPECT_EQ(h.Get("missing"), "");
}

// The value is split at commas and the blanks around each token are ignored; both the header name
// and the token match in any case.
TEST(Headers, TokenLists) {
  Headers h;
  h.Add("Connection", "keep-alive, Upgrade");
  EXPECT_TRUE(detail::HeaderHasToken(h, "connection", "upgrade"));
  EXPECT_TRUE(detail::HeaderHasToken(h, "Connection", "KEEP-ALIVE"));
  EXPECT_FALSE(detail::HeaderHasToken(h, "Connection", "close"));
}

TEST(Cookie, Render) {
  struct Case {
    Cookie c;
    std::string_view want;
  };
  // An unset maxAge writes no attribute and -1 writes Max-Age=0, which makes the browser delete
  // the cookie. A value with a space is quoted, whereas a ';' is dropped from value and path
  // because it would start a new attribute. A name that is not a token renders the whole cookie as
  // "".
  const Case cases[] = {
      {{.name = "varnok_session", .value = "abc", .path = "/", .maxAge = 86400, .httpOnly = true,
        .sameSite = SameSite::kLax},
       "varnok_session=abc; Path=/; Max-Age=86400; HttpOnly; SameSite=Lax"},
      {{.name = "a", .value = "", .path = "/", .maxAge = -1}, "a=; Path=/; Max-Age=0"},
      {{.name = "a", .value = "x y"}, "a=\"x y\""},
      {{.name = "a", .value = "b;c\"d\\e"}, "a=bcde"},  // bytes a cookie cannot carry are dropped
      {{.name = "s", .value = "1", .secure = true, .sameSite = SameSite::kStrict}, "s=1; Secure; SameSite=Strict"},
      {{.name = "n", .value = "1", .sameSite = SameSite::kNone}, "n=1; SameSite=None"},
      {{.name = "p", .value = "1", .path = "/a;b"}, "p=1; Path=/ab"},
      {{.name = "bad name", .value = "1"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(detail::RenderCookie(c.c), c.want);
  }
}

TEST(Cookie, Parse) {
  Headers h;
  // Malformed pairs are skipped one by one without losing their neighbours: the name with a space,
  // the value with a stray quote and the empty pair all vanish, while "d=" stays with an empty
  // value. A repeated name keeps both entries, in header order.
  h.Add("Cookie", "a=1; b=\"two\"; bad name=3; c=x\"y; ;d=");
  h.Add("Cookie", "a=second");
  auto got = detail::ParseCookies(h);
  std::vector<std::pair<std::string, std::string>> want = {{"a", "1"}, {"b", "two"}, {"d", ""}, {"a", "second"}};
  EXPECT_EQ(got, want);
}

TEST(HTTPDate, FormatAndParse) {
  auto t = std::chrono::system_clock::from_time_t(784111777);  // Sun, 06 Nov 1994 08:49:37 GMT
  EXPECT_EQ(detail::FormatHTTPDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  // The three date forms of HTTP, all for the same instant. The middle one has a two-digit year,
  // so 94 has to resolve to 1994 for the comparison to hold.
  for (std::string_view s : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                             "Sun Nov  6 08:49:37 1994"}) {
    SCOPED_TRACE(s);
    auto p = detail::ParseHTTPDate(s);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(*p, t);
  }
  EXPECT_FALSE(detail::ParseHTTPDate("yesterday").has_value());
  // Only the literal zone "GMT" is accepted; "UTC" is refused although it would mean the same
  // instant.
  EXPECT_FALSE(detail::ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 UTC").has_value());
}

TEST(MediaType, Parse) {
  // Type and parameter names are matched in any case, and a quoted value loses its quotes and
  // backslashes: the boundary a b\"c within quotes becomes a b"c.
  auto mt = detail::ParseMediaType("Multipart/Form-Data; boundary=\"a b\\\"c\"; charset=utf-8");
  ASSERT_TRUE(mt.has_value());
  EXPECT_EQ(mt->type, "multipart/form-data");
  EXPECT_EQ(mt->params["boundary"], "a b\"c");
  EXPECT_EQ(mt->params["charset"], "utf-8");
  EXPECT_FALSE(detail::ParseMediaType("text").has_value());
  // A repeated parameter fails the whole parse instead of letting the first or last value win.
  EXPECT_FALSE(detail::ParseMediaType("text/plain; a=1; a=2").has_value());
  auto d = detail::ParseDisposition("form-data; name=\"file\"; filename=\"a.txt\"");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->type, "form-data");
  EXPECT_EQ(d->params["filename"], "a.txt");
}

TEST(Sniff, Table) {
  struct Case {
    std::string_view data, want;
  };
  // Rows containing a NUL byte pass an explicit length, since a string_view built from a plain
  // literal stops at the first NUL; the icon row would otherwise be empty. "ab\x01" is split from
  // "cd" because a hex escape takes every hex digit that follows it.
  const Case cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"hello", "text/plain; charset=utf-8"},
      {"  <!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<HtMl><body>", "text/html; charset=utf-8"},
      {"<htmlx>", "text/plain; charset=utf-8"},
      {"<?xml version", "text/xml; charset=utf-8"},
      {"%PDF-1.4", "application/pdf"},
      {std::string_view("\x89PNG\r\n\x1a\n\0\0", 10), "image/png"},
      {std::string_view("\0\0\1\0\1\0", 6), "image/x-icon"},
      {"GIF89a...", "image/gif"},
      {std::string_view("\xFF\xD8\xFF\xE0", 4), "image/jpeg"},
      {std::string_view("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
      {"wOF2abcd", "font/woff2"},
      {std::string_view("\0asm\1\0\0\0", 8), "application/wasm"},
      {std::string_view("\x1f\x8b\x08\0", 4), "application/x-gzip"},
      {std::string_view("ab\x01" "cd", 5), "application/octet-stream"},
      {"\xEF\xBB\xBF" "text", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(detail::DetectContentType(c.data), c.want);
  }
}

// Extensions match in any case, and an unknown one gives "" and not a default type.
TEST(Sniff, Extensions) {
  struct Case {
    std::string_view ext, want;
  };
  const Case cases[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".MJS", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".png", "image/png"}, {".ico", "image/x-icon"}, {".svg", "image/svg+xml"},
      {".json", "application/json"}, {".woff2", "font/woff2"}, {".wasm", "application/wasm"},
      {".map", "application/json"}, {".txt", "text/plain; charset=utf-8"}, {".unknown", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ext);
    EXPECT_EQ(detail::TypeByExtension(c.ext), c.want);
  }
}

// ---- multipart ----

// A source handing out `data` in pieces of `chunk` bytes; the last piece may
// be cut off to simulate a client that went away.
ByteSource pieces(std::string data, size_t chunk) {
  // The lambda is not mutable, so it could not advance a position captured by value. Behind a
  // shared pointer it can, and copies of the source share one position.
  auto pos = std::make_shared<size_t>(0);
  return [data = std::move(data), chunk, pos](char* buf, size_t n) -> base::Result<size_t> {
    // Once the data is used up this is 0, which the reader takes as the end of the body. It never
    // exceeds what is left, so the subtraction cannot wrap.
    size_t take = std::min({n, chunk, data.size() - *pos});
    std::memcpy(buf, data.data() + *pos, take);
    *pos += take;
    return take;
  };
}

struct partData {
  std::string name, file, contentType, body;
};

// Collects every part, or returns the first error and drops the parts read so far. readSize must
// not be 0: Read answers 0 for an empty buffer, which the inner loop would take as the end of the
// part.
base::Result<std::vector<partData>> readAll(MultipartReader& r, size_t readSize) {
  std::vector<partData> out;
  for (;;) {
    auto p = r.NextPart();
    if (!p) return std::unexpected(p.error());
    // A null part without an error is the regular end of the body.
    if (!*p) return out;
    partData d{(*p)->FormName(), (*p)->FileName(), (*p)->Header().Get("content-type"), ""};
    std::string buf(readSize, '\0');
    for (;;) {
      auto n = (*p)->Read(buf.data(), buf.size());
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
      d.body.append(buf.data(), *n);
    }
    out.push_back(std::move(d));
  }
}

// Content that looks like the delimiter but is not one, and binary bytes.
constexpr char kTrickyHead[] = "line\r\n--boundar\r\n--boundaryX\r\n-- boundary\0\xff\r\n";
// The explicit length keeps the embedded NUL and leaves out the literal's terminator: 45 bytes of
// head and 5000 of filler. "\r\n--boundaryX" does match the reader's delimiter, and only the X
// after it makes the search go on one byte further.
const std::string kTricky = std::string(kTrickyHead, sizeof kTrickyHead - 1) + std::string(5000, 'z');

// The line break before a delimiter belongs to the delimiter, so "value one" ends without one and
// the last part is truly empty. The "--" after the final boundary ends the body, so the boundary
// text in the epilogue is never looked at.
std::string sampleBody() {
  return "preamble text\r\n"
         "--boundary\r\n"
         "Content-Disposition: form-data; name=\"field\"\r\n"
         "\r\n"
         "value one\r\n"
         "--boundary  \r\n"  // transport padding after the delimiter
         "content-DISPOSITION: form-data; name=\"upload\"; filename=\"dir/a \\\"q\\\".bin\"\r\n"
         "Content-Type: application/octet-stream\r\n"
         "\r\n" +
         kTricky +
         "\r\n--boundary\r\n"
         "Content-Disposition: form-data; name=\"empty\"\r\n"
         "\r\n"
         "\r\n--boundary--\r\n"
         "epilogue ignored --boundary\r\n";
}

TEST(Multipart, ChunkedFeeds) {
  // The delimiter with its line break is 12 bytes, so chunks of 1, 3 and 7 split it across several
  // fills. The largest chunk delivers the whole body in the first one.
  for (size_t chunk : {1, 3, 7, 64, 4096, 1 << 20}) {
    // Only 1 << 16 reaches the reader's 16 KiB threshold for reading straight into the caller's
    // buffer, and then only while fewer than 12 bytes are buffered. The smaller sizes always go
    // through the internal buffer.
    for (size_t readSize : {1, 5, 8192, 1 << 16}) {
      SCOPED_TRACE(testing::Message() << "chunk " << chunk << " read " << readSize);
      auto r = NewMultipartReader(pieces(sampleBody(), chunk), "boundary");
      auto parts = readAll(*r, readSize);
      ASSERT_TRUE(parts.has_value()) << parts.error().Message();
      ASSERT_EQ(parts->size(), 3u);
      EXPECT_EQ((*parts)[0].name, "field");
      EXPECT_EQ((*parts)[0].file, "");
      EXPECT_EQ((*parts)[0].body, "value one");
      EXPECT_EQ((*parts)[1].name, "upload");
      EXPECT_EQ((*parts)[1].file, "a \"q\".bin");  // quoted, escaped, directory dropped
      EXPECT_EQ((*parts)[1].contentType, "application/octet-stream");
      EXPECT_EQ((*parts)[1].body, kTricky);
      EXPECT_EQ((*parts)[2].name, "empty");
      EXPECT_EQ((*parts)[2].body, "");
      // After the last part the reader stays at its end.
      auto again = r->NextPart();
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(*again, nullptr);
    }
  }
}

TEST(Multipart, SkipsUnreadParts) {
  auto r = NewMultipartReader(pieces(sampleBody(), 10), "boundary");
  auto first = r->NextPart();
  ASSERT_TRUE(first.has_value() && *first);
  // NextPart reads the rest of the first part into a scratch buffer to find the next delimiter,
  // and raises the generation from 1 to 2.
  auto second = r->NextPart();  // the first part is never read
  ASSERT_TRUE(second.has_value() && *second);
  EXPECT_EQ((*second)->FormName(), "upload");
  char b[4];
  // The first part still carries generation 1, so its Read gives an error and not 0, which would
  // look like a normal end.
  EXPECT_FALSE((*first)->Read(b, sizeof b).has_value());  // no longer current
  auto all = (*second)->ReadAll(1 << 20);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, kTricky);
}

TEST(Multipart, ReadAllLimit) {
  auto r = NewMultipartReader(pieces(sampleBody(), 100), "boundary");
  ASSERT_TRUE(r->NextPart().has_value());
  auto upload = r->NextPart();
  ASSERT_TRUE(upload.has_value() && *upload);
  // The content is 5045 bytes, so a limit of 100 must give an error and not a shortened result.
  auto all = (*upload)->ReadAll(100);
  ASSERT_FALSE(all.has_value());
  EXPECT_TRUE(all.error().Is(ErrBodyTooLarge));
}

TEST(Multipart, TruncatedBodyFails) {
  std::string body = sampleBody();
  // The cuts fall in the preamble, in the first part's header (27 bytes precede it, so 30 leaves
  // "Con"), in its content, inside the last delimiter, and between the two closing dashes.
  for (size_t cut : {size_t{5}, size_t{30}, body.find("value one") + 3, body.find("--boundary--") + 4,
                     body.find("--boundary--") + 11}) {
    SCOPED_TRACE(cut);
    auto r = NewMultipartReader(pieces(body.substr(0, cut), 9), "boundary");
    auto parts = readAll(*r, 64);
    ASSERT_FALSE(parts.has_value());
    EXPECT_EQ(parts.error().Message(), "multipart: unexpected end of body");
  }
}

TEST(Multipart, Limits) {
  std::string many;
  for (int i = 0; i < 5; i++) many += "--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nx\r\n";
  many += "--b--\r\n";
  // The count is checked before a part's header is read: four parts come through and the fifth
  // fails as 5 > 4.
  auto r = NewMultipartReader(pieces(many, 50), "b", {.maxHeaderBytes = 1024, .maxParts = 4});
  auto parts = readAll(*r, 64);
  ASSERT_FALSE(parts.has_value());
  EXPECT_EQ(parts.error().Message(), "multipart: too many parts");

  // The header line is 2010 bytes against a limit of 1024. In chunks of 300 the reader holds 295,
  // 595, 895 and then 1195 bytes without a line break, and gives up there without waiting for the
  // end of the line.
  std::string big = "--b\r\nX-Long: " + std::string(2000, 'a') + "\r\n\r\nx\r\n--b--\r\n";
  r = NewMultipartReader(pieces(big, 300), "b", {.maxHeaderBytes = 1024, .maxParts = 4});
  parts = readAll(*r, 64);
  ASSERT_FALSE(parts.has_value());
  EXPECT_EQ(parts.error().Message(), "multipart: part header too large");
}

TEST(Multipart, FilenameForms) {
  std::string body =
      "--b\r\nContent-Disposition: form-data; name=\"f\"; filename*=UTF-8''caf%C3%A9.txt\r\n\r\nx\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"g\"; filename=\"C:/x/../evil.sh\"\r\n\r\ny\r\n"
      "--b\r\nContent-Disposition: attachment; name=\"h\"\r\n\r\nz\r\n--b--";
  auto r = NewMultipartReader(pieces(body, 1000), "b");
  auto parts = readAll(*r, 64);
  ASSERT_TRUE(parts.has_value()) << parts.error().Message();
  ASSERT_EQ(parts->size(), 3u);
  // The escapes %C3%A9 decode to the two UTF-8 bytes of "é".
  EXPECT_EQ((*parts)[0].file, "café.txt");
  // Only the text after the last slash is kept; the ".." is cut away with the rest and not
  // resolved.
  EXPECT_EQ((*parts)[1].file, "evil.sh");
  EXPECT_EQ((*parts)[2].name, "");  // only form-data parts carry a form name
}

TEST(Multipart, NoDelimiterAtAll) {
  auto r = NewMultipartReader(pieces("just some bytes", 4), "b");
  auto p = r->NextPart();
  // The text is discarded as preamble, and running out of input there is an error, not the null
  // part that marks a regular end.
  ASSERT_FALSE(p.has_value());
}

// ---- runner pool ----

// A stand-in for the event loop: a queue of jobs that the pool's threads
// take one per turn.
struct fakeLoop {
  // Guards jobs and stopped; the condition variable waits on both.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  bool stopped = false;

  // The first field of the result tells whether a job ran, the second whether the loop has
  // stopped. A stop wins over queued jobs, which are then left unrun.
  detail::RunnerPool::Turn turn(std::chrono::milliseconds wait) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, wait, [&] { return stopped || !jobs.empty(); });
    if (stopped) return {false, true};
    if (jobs.empty()) return {false, false};
    auto job = std::move(jobs.front());
    jobs.pop_front();
    // The job runs without the lock: a handler that blocks while holding it would keep every other
    // thread from taking a turn and post from adding jobs.
    lock.unlock();
    job();
    return {true, false};
  }
  void post(std::function<void()> job) {
    {
      std::scoped_lock lock(mu);
      jobs.push_back(std::move(job));
    }
    cv.notify_one();
  }
  void stop() {
    {
      std::scoped_lock lock(mu);
      stopped = true;
    }
    // All waiting threads have to see the stop, whereas a new job needs only one of them.
    cv.notify_all();
  }
};

// With threads started at once for every handler, and with most of them
// started only once all others have been busy for a moment.
class RunnerPoolBlocked : public ::testing::TestWithParam<size_t> {};

TEST_P(RunnerPoolBlocked, BlockedHandlersLeaveAThreadForTheLoop) {
  fakeLoop loop;
  // The pool's callback refers to loop, so loop is declared first and outlives the pool. The limit
  // of 64 reservations stays clear of the 16 handlers that block.
  detail::RunnerPool pool([&](auto wait) { return loop.turn(wait); }, 1, GetParam(), 64, 5s);
  pool.Start();
  constexpr int kBlocked = 16;
  std::latch started(kBlocked), release(1);
  // Each job is a handler that blocks on the thread that took it; the pool
  // must start a thread for the next one every time.
  for (int i = 0; i < kBlocked; i++) {
    loop.post([&] {
      ASSERT_TRUE(pool.Reserve());
      started.count_down();
      release.wait();
      pool.Release();
    });
  }
  // No handler returns before release opens, so this passes only once 16 threads are blocked at
  // the same time.
  started.wait();
  std::promise<void> quick;
  loop.post([&] { quick.set_value(); });
  EXPECT_EQ(quick.get_future().wait_for(5s), std::future_status::ready);
  // The quick job never calls Reserve, so it does not add to the 16.
  EXPECT_EQ(pool.Busy(), static_cast<size_t>(kBlocked));
  EXPECT_GE(pool.Threads(), static_cast<size_t>(kBlocked + 1));
  // The handlers must be let go before Drain and Join, since none can call Release or give its
  // thread back until then.
  release.count_down();
  pool.Drain();
  loop.stop();
  pool.Join();
}

INSTANTIATE_TEST_SUITE_P(Eager, RunnerPoolBlocked, ::testing::Values(64, 2));

TEST(RunnerPool, CapAndIdleThreadsEnd) {
  fakeLoop loop;
  detail::RunnerPool pool([&](auto wait) { return loop.turn(wait); }, 2, 8, 3, 50ms);
  pool.Start();
  EXPECT_EQ(pool.Threads(), 2u);
  std::latch release(1);
  std::promise<std::vector<bool>> reserved;
  // One job makes all four calls, so reservations are counted per call and not per thread. The
  // fourth exceeds the limit of 3.
  loop.post([&] {
    std::vector<bool> got;
    for (int i = 0; i < 4; i++) got.push_back(pool.Reserve());
    reserved.set_value(got);
  });
  EXPECT_EQ(reserved.get_future().get(), (std::vector<bool>{true, true, true, false}));
  EXPECT_EQ(pool.Threads(), 4u);  // three counted handlers and one free
  // Release is called from the test's own thread, so it need not come from the thread that
  // reserved.
  for (int i = 0; i < 3; i++) pool.Release();
  // Idle threads end down to the minimum.
  for (int i = 0; i < 300 && pool.Threads() > 2; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pool.Threads(), 2u);
  // Starting one again joins the ended ones.
  std::promise<bool> again;
  loop.post([&] {
    again.set_value(pool.Reserve());
    pool.Release();
  });
  EXPECT_TRUE(again.get_future().get());
  pool.Drain();
  EXPECT_FALSE(pool.Reserve());  // refused once draining
  loop.stop();
  pool.Join();
}

TEST(Dist, FilesAreRootedAndSorted) {
  auto files = dist::Files();
  for (size_t i = 0; i < files.size(); i++) {
    EXPECT_TRUE(files[i].path.starts_with("/")) << files[i].path;
    if (i > 0) {
      // Strictly less, so a duplicate path fails as well as a wrong order.
      EXPECT_LT(files[i - 1].path, files[i].path);
    }
  }
  // An empty file list is allowed, and the modification time is checked only when there are files.
  if (!files.empty()) {
    EXPECT_GT(dist::ModTime().time_since_epoch().count(), 0);
  }
}

}  // namespace
}  // namespace varnok::httpd
