// The file server over embedded files, through the real server.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "internal/httpd/httpd.h"
#include "internal/httpd/testclient.h"
#include "internal/httpd/util.h"

namespace varnok::httpd {
namespace {

using httptest::Conn;
using httptest::TestServer;

// Sends HTTP requests to a running TestServer and checks the status, headers and body that
// FileServer and ServeFile produce. The fixture serves the static table kFiles with a fixed
// modification time and a handler for unknown paths that echoes the path, so its 404 can be told
// from the built-in one. Most tests loop over a table of cases, with SCOPED_TRACE naming the
// failing row. Tests that need other settings, a gzip sibling or files on disk start a server of
// their own. The byte views made here own nothing, so the text behind them has to outlive the
// server that uses it.
std::span<const unsigned char> bytes(std::string_view s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

constexpr std::string_view kIndex = "<!doctype html><title>varnok</title>";
constexpr std::string_view kScript = "console.log('varnok');\n";
// The length is given because the text begins with a NUL; built from the bare pointer, the view
// would be empty.
constexpr std::string_view kIcon = std::string_view("\0\0\1\0\1\0\x10\x10", 8);
// The byte at offset i has the value i + 1, so the body of a range answer shows which offsets were
// sent: offsets 7 to 9 are 08 09 0a.
constexpr std::string_view kBinary = std::string_view("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a", 10);

// The entries differ on purpose: /notes has no extension, /assets has no index.html while /sub has
// one, and two paths share kScript so that their tags can be compared. The spans point into string
// literals, which live as long as the program.
const EmbeddedFile kFiles[] = {
    {"/index.html", bytes(kIndex)},
    {"/app.js", bytes(kScript)},
    {"/favicon.ico", bytes(kIcon)},
    {"/data.bin", bytes(kBinary)},
    {"/notes", bytes("plain words")},
    {"/assets/index-abc.js", bytes(kScript)},
    {"/sub/index.html", bytes("<html>sub")},
};

// This is Tue, 14 Nov 2023 22:13:20 GMT. The conditional requests below use this second and its
// neighbours, so changing it means changing those dates as well.
const auto kModTime = std::chrono::system_clock::from_time_t(1700000000);

// GoogleTest builds a new fixture object for each test, so every TEST_F gets a server of its own.
class FileServerTest : public ::testing::Test {
 protected:
  FileServerTest()
      : srv(FileServer(
                kFiles,
                [](ResponseWriter& w, Request& r) {
                  // The status has to go first: a Write without it would send the header with 200.
                  w.WriteHeader(404);
                  (void)w.Write("missing " + r.Path());
                },
                kModTime)) {}

  // Each line in extra must end with its own CRLF, because the format adds only the blank line
  // that closes the header block. With extra empty, the request is the request line, Host and that
  // blank line.
  httptest::Response get(std::string_view target, std::string_view extra = "", std::string_view method = "GET") {
    Conn c(srv.port);
    c.Send(fmt::format("{} {} HTTP/1.1\r\nHost: h\r\n{}\r\n", method, target, extra));
    // A HEAD answer may declare a Content-Length without sending a body, so the reader is told
    // which method was used.
    auto r = c.Read(method == "HEAD");
    EXPECT_TRUE(r.has_value()) << target;
    // A missing answer is recorded as a failure and replaced by an empty Response, so the caller's
    // comparisons still run instead of reading an empty optional.
    return r.value_or(httptest::Response{});
  }

  TestServer srv;
};

TEST_F(FileServerTest, TypesAndPaths) {
  // An empty contentType means that the type is not checked for that row.
  struct Case {
    std::string_view target;
    int status;
    std::string_view contentType;
    std::string_view body;  // or the Location of a redirect
  };
  // The redirect rows go both ways: a folder gains its slash, a file loses one, and index.html
  // shrinks to its folder. The query survives, so /sub/index.html?x=1 leads to /sub/?x=1.
  const Case cases[] = {
      {"/app.js", 200, "text/javascript; charset=utf-8", kScript},
      {"/assets/index-abc.js", 200, "text/javascript; charset=utf-8", kScript},
      {"/favicon.ico", 200, "image/x-icon", kIcon},
      {"/data.bin", 200, "application/octet-stream", kBinary},  // sniffed
      {"/notes", 200, "text/plain; charset=utf-8", "plain words"},
      {"/", 200, "text/html; charset=utf-8", kIndex},
      {"/sub/", 200, "text/html; charset=utf-8", "<html>sub"},
      {"/index.html", 301, "", "/"},
      {"/sub/index.html?x=1", 301, "", "/sub/?x=1"},
      {"/assets", 301, "", "/assets/"},
      {"/sub", 301, "", "/sub/"},
      {"/app.js/", 301, "", "/app.js"},
      {"/assets/", 404, "", "missing /assets/"},  // a folder without index.html: never a listing
      {"/nothing", 404, "", "missing /nothing"},
      {"/assets/nothing.js", 404, "", "missing /assets/nothing.js"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = get(c.target);
    EXPECT_EQ(r.status, c.status);
    // For a redirect the body column holds the Location, so the row ends here and is not compared
    // with the real body.
    if (c.status == 301) {
      EXPECT_EQ(r.header.Get("Location"), c.body);
      continue;
    }
    if (!c.contentType.empty()) {
      EXPECT_EQ(r.header.Get("Content-Type"), c.contentType);
    }
    EXPECT_EQ(r.body, c.body);
  }
}

TEST_F(FileServerTest, ValidatorsAndHead) {
  auto r = get("/app.js");
  std::string etag = r.header.Get("ETag");
  // The 34 characters include the two quotes around the tag, which leaves 32 between them.
  EXPECT_EQ(etag.size(), 34u);
  EXPECT_EQ(r.header.Get("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(r.header.Get("Accept-Ranges"), "bytes");
  EXPECT_NE(get("/assets/index-abc.js").header.Get("ETag"), get("/favicon.ico").header.Get("ETag"));
  EXPECT_EQ(get("/assets/index-abc.js").header.Get("ETag"), etag);  // same content, same tag

  auto head = get("/app.js", "", "HEAD");
  EXPECT_EQ(head.status, 200);
  // The length is that of the body a GET would have sent, 23 bytes here, although HEAD sends none.
  EXPECT_EQ(head.header.Get("Content-Length"), std::to_string(kScript.size()));

  struct Case {
    std::string name;
    std::string headers;
    int status;
  };
  // In "tag beats date" the date alone would give 304, so the 200 shows that If-None-Match decides
  // when both are sent. The two If-Modified-Since rows lie one second apart, at kModTime and just
  // before it.
  const std::vector<Case> cases = {
      {"matching tag", "If-None-Match: " + etag + "\r\n", 304},
      {"weak form of the tag", "If-None-Match: W/" + etag + "\r\n", 304},
      {"tag in a list", "If-None-Match: \"x\", " + etag + "\r\n", 304},
      {"star", "If-None-Match: *\r\n", 304},
      {"other tag", "If-None-Match: \"other\"\r\n", 200},
      {"not modified since", "If-Modified-Since: Tue, 14 Nov 2023 22:13:20 GMT\r\n", 304},
      {"modified since", "If-Modified-Since: Tue, 14 Nov 2023 22:13:19 GMT\r\n", 200},
      {"tag beats date", "If-None-Match: \"other\"\r\nIf-Modified-Since: Tue, 14 Nov 2023 22:13:20 GMT\r\n", 200},
      {"if-match fails", "If-Match: \"other\"\r\n", 412},
      {"if-match holds", "If-Match: " + etag + "\r\n", 200},
      {"unmodified since fails", "If-Unmodified-Since: Mon, 13 Nov 2023 00:00:00 GMT\r\n", 412},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = get("/app.js", c.headers);
    EXPECT_EQ(res.status, c.status);
    // A 304 repeats the tag for the client's cache but describes no body, hence no Content-Type.
    if (c.status == 304) {
      EXPECT_FALSE(res.header.Has("Content-Type"));
      EXPECT_EQ(res.header.Get("ETag"), etag);
    }
  }
}

TEST_F(FileServerTest, Ranges) {
  // kBinary is bytes 1..10.
  struct Case {
    std::string_view name;
    std::string range;
    int status;
    // Get returns "" for an absent field, so an empty string here expects no Content-Range.
    std::string_view contentRange;
    std::string body;
  };
  // A suffix counts from the end: -2 of 10 bytes starts at 10 - 2 = 8 and gives 8-9. Ranges
  // outside the file are dropped, so "50-60, 9-" leaves one range and a plain 206. A well-formed
  // range that hits nothing gets a 416 with the size, a malformed one a 416 without it. Asking for
  // 0-9 twice adds up to 20 bytes, more than the file, and brings the whole file with 200.
  const std::vector<Case> cases = {
      {"first bytes", "bytes=0-2", 206, "bytes 0-2/10", "\x01\x02\x03"},
      {"open end", "bytes=7-", 206, "bytes 7-9/10", "\x08\x09\x0a"},
      {"suffix", "bytes=-2", 206, "bytes 8-9/10", "\x09\x0a"},
      {"end past the size", "bytes=8-100", 206, "bytes 8-9/10", "\x09\x0a"},
      {"suffix longer than the file", "bytes=-100", 206, "bytes 0-9/10", std::string(kBinary)},
      {"one of two overlaps", "bytes=50-60, 9-", 206, "bytes 9-9/10", "\x0a"},
      {"past the end", "bytes=10-", 416, "bytes */10", "invalid range: failed to overlap\n"},
      {"zero suffix", "bytes=-0", 416, "bytes */10", "invalid range: failed to overlap\n"},
      {"malformed", "bytes=abc", 416, "", "invalid range\n"},
      {"backwards", "bytes=5-2", 416, "", "invalid range\n"},
      {"other unit", "items=0-1", 416, "", "invalid range\n"},
      {"more than the whole", "bytes=0-9,0-9", 200, "", std::string(kBinary)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = get("/data.bin", "Range: " + c.range + "\r\n");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header.Get("Content-Range"), c.contentRange);
    EXPECT_EQ(r.body, c.body);
  }

  // If-Range keeps the range only while the validator still matches; otherwise the whole file
  // comes back with 200.
  auto etag = get("/data.bin").header.Get("ETag");
  EXPECT_EQ(get("/data.bin", "Range: bytes=0-0\r\nIf-Range: " + etag + "\r\n").status, 206);
  EXPECT_EQ(get("/data.bin", "Range: bytes=0-0\r\nIf-Range: \"old\"\r\n").status, 200);
  EXPECT_EQ(get("/data.bin", "Range: bytes=0-0\r\nIf-Range: Tue, 14 Nov 2023 22:13:20 GMT\r\n").status, 206);
  // The date must be equal, not merely late enough: one second after kModTime already drops the
  // range.
  EXPECT_EQ(get("/data.bin", "Range: bytes=0-0\r\nIf-Range: Tue, 14 Nov 2023 22:13:21 GMT\r\n").status, 200);
}

TEST_F(FileServerTest, MultipleRanges) {
  auto r = get("/data.bin", "Range: bytes=0-1,5-6\r\n");
  EXPECT_EQ(r.status, 206);
  auto mt = detail::ParseMediaType(r.header.Get("Content-Type"));
  ASSERT_TRUE(mt.has_value());
  EXPECT_EQ(mt->type, "multipart/byteranges");
  // The boundary is read from the answer, since the test cannot know it beforehand.
  std::string b = mt->params["boundary"];
  ASSERT_FALSE(b.empty());
  // The first delimiter has no CRLF before it, each later one does, and the last ends in two more
  // dashes. Every part repeats the type of the whole file.
  std::string want = "--" + b + "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: application/octet-stream\r\n\r\n" +
                     "\x01\x02" + "\r\n--" + b +
                     "\r\nContent-Range: bytes 5-6/10\r\nContent-Type: application/octet-stream\r\n\r\n" +
                     "\x06\x07" + "\r\n--" + b + "--\r\n";
  EXPECT_EQ(r.body, want);
  // The length covers the delimiters and part headers as well as the four data bytes.
  EXPECT_EQ(r.header.Get("Content-Length"), std::to_string(want.size()));
}

// Leaving out both optional arguments selects the built-in 404 text and drops Last-Modified, while
// the ETag stays because it comes from the content.
TEST(FileServer, WithoutMissingHandler) {
  TestServer srv(FileServer(kFiles));
  auto r = httptest::Get(srv.port, "/nothing");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "404 page not found\n");
  r = httptest::Get(srv.port, "/app.js");
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->header.Has("Last-Modified"));  // no build time given
  EXPECT_TRUE(r->header.Has("ETag"));
}

// A file with a build-time ".gz" beside it goes out compressed to a client
// that takes gzip, with an ETag of its own; everyone else, and a range,
// gets the file itself.
TEST(FileServer, PrecompressedVariants) {
  const std::string js = "console.log('hello');" + std::string(3000, ' ');
  // These bytes are no real gzip stream. Getting them back unchanged shows that the server sends
  // the stored variant and does not compress anything itself.
  const std::string gz = "\x1f\x8b-pretend-gzip-bytes";
  // The spans made from these pointers look into js and gz, which are declared before srv and
  // therefore destroyed after it.
  const unsigned char* jsBytes = reinterpret_cast<const unsigned char*>(js.data());
  const unsigned char* gzBytes = reinterpret_cast<const unsigned char*>(gz.data());
  const EmbeddedFile files[] = {
      {"/assets/app.js", {jsBytes, js.size()}},
      {"/assets/app.js.gz", {gzBytes, gz.size()}},
      {"/plain.txt", {jsBytes, 10}},
  };
  TestServer srv(FileServer(files));
  struct Case {
    std::string_view name;
    std::string path;
    std::string headers;
    bool compressed;
  };
  // In "quality" br ranks higher, but only a gzip variant exists and any quality above zero will
  // do. In "refused" the explicit q=0 for gzip outweighs the star. A range is cut from the
  // uncompressed file even when gzip is accepted.
  const Case cases[] = {
      {"gzip", "/assets/app.js", "Accept-Encoding: gzip, deflate, br\r\n", true},
      {"any", "/assets/app.js", "Accept-Encoding: *\r\n", true},
      {"quality", "/assets/app.js", "Accept-Encoding: br;q=1.0, gzip;q=0.5\r\n", true},
      {"refused", "/assets/app.js", "Accept-Encoding: gzip;q=0, *\r\n", false},
      {"none", "/assets/app.js", "", false},
      {"identity", "/assets/app.js", "Accept-Encoding: identity\r\n", false},
      {"range", "/assets/app.js", "Accept-Encoding: gzip\r\nRange: bytes=0-6\r\n", false},
      {"no variant", "/plain.txt", "Accept-Encoding: gzip\r\n", false},
  };
  std::string plainTag, gzTag;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = httptest::Get(srv.port, c.path, c.headers);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->header.Get("Content-Encoding"), c.compressed ? "gzip" : "");
    EXPECT_EQ(r->header.Get("Content-Type"), c.path == "/plain.txt" ? "text/plain; charset=utf-8"
                                                                     : "text/javascript; charset=utf-8");
    if (c.path == "/plain.txt") continue;
    EXPECT_EQ(r->header.Get("Vary"), "Accept-Encoding");
    if (c.name == "range") {
      // Bytes 0-6 are the seven letters of "console" from the plain script.
      EXPECT_EQ(r->body, "console");
      continue;
    }
    EXPECT_EQ(r->body, c.compressed ? gz : js);
    (c.compressed ? gzTag : plainTag) = r->header.Get("ETag");
  }
  // The two forms differ in their bytes, so a shared tag would let a cache take one for the other.
  EXPECT_NE(gzTag, plainTag);
  // Revalidation works for each variant with its own tag.
  auto again = httptest::Get(srv.port, "/assets/app.js", "Accept-Encoding: gzip\r\nIf-None-Match: " + gzTag + "\r\n");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->status, 304);
}

TEST(ServeFile, FromDisk) {
  // mkdtemp writes the chosen name over the X characters, so this has to be a writable array.
  char dirTemplate[] = "/tmp/httpd-servefile-XXXXXX";
  ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
  std::string dir = dirTemplate;
  std::string content = "\x89PNG\r\n\x1a\n" + std::string(200000, 'p');
  {
    FILE* f = std::fopen((dir + "/bg.png").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
    f = std::fopen((dir + "/noext").c_str(), "wb");
    std::fputs("<html><p>x", f);
    std::fclose(f);
  }
  // The request path begins with "/", so it can be joined to dir directly. dir is captured by
  // reference and outlives srv.
  TestServer srv([&](ResponseWriter& w, Request& r) { ServeFile(w, r, dir + r.Path()); });
  auto r = httptest::Get(srv.port, "/bg.png");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header.Get("Content-Type"), "image/png");
  EXPECT_EQ(r->body, content);
  EXPECT_FALSE(r->header.Has("ETag"));
  std::string mod = r->header.Get("Last-Modified");
  ASSERT_FALSE(mod.empty());

  // The date goes back exactly as received. A file time can hold a fraction of a second that the
  // header cannot carry, so a 304 relies on comparing whole seconds.
  EXPECT_EQ(httptest::Get(srv.port, "/bg.png", "If-Modified-Since: " + mod + "\r\n")->status, 304);
  auto part = httptest::Get(srv.port, "/bg.png", "Range: bytes=-3\r\n");
  ASSERT_TRUE(part.has_value());
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, "ppp");
  auto multi = httptest::Get(srv.port, "/bg.png", "Range: bytes=0-3,100-101\r\n");
  ASSERT_TRUE(multi.has_value());
  EXPECT_EQ(multi->status, 206);
  EXPECT_EQ(multi->header.Get("Content-Length"), std::to_string(multi->body.size()));

  auto sniffed = httptest::Get(srv.port, "/noext");
  ASSERT_TRUE(sniffed.has_value());
  EXPECT_EQ(sniffed->header.Get("Content-Type"), "text/html; charset=utf-8");

  struct Case {
    std::string_view target;
    int status;
  };
  // A link among the files is never followed, whatever it names.
  ASSERT_EQ(::symlink((dir + "/bg.png").c_str(), (dir + "/link.png").c_str()), 0);
  // This link leads out of the directory; the answer must be 404 whether or not its target exists.
  ASSERT_EQ(::symlink("/etc/hostname", (dir + "/key.png").c_str()), 0);
  // "/" names the directory itself, which is no regular file, and "/bg.png/x" uses a file as a
  // folder. No Mux stands in front to clean the path, so the ".." reaches ServeFile and gets its
  // 400.
  const Case cases[] = {{"/missing.png", 404}, {"/", 404}, {"/a/../bg.png", 400}, {"/bg.png/x", 404},
                        {"/link.png", 404},    {"/key.png", 404}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto res = httptest::Get(srv.port, c.target);
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->status, c.status);
  }
  // remove_all deletes the links themselves and does not follow them.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace varnok::httpd
