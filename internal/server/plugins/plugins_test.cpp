// The plugin routes through the real server: answers, headers and content
// types, export and import, and that a slow upload holds no lock.
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <optional>

#include <gtest/gtest.h>

#include "internal/plugins/testing/archives.h"
#include "internal/server/plugins/routes_testing.h"
#include "internal/server/testing/apptest.h"

namespace varnok::server {
namespace {

namespace fs = std::filesystem;
using plugins::testing::buildZip;
using plugins::testing::snapshot;
using plugins::testing::unzip;
using testing::Client;
using testing::Harness;
using testing::Response;

// A multipart body with one file part named "file" (or another field name).
std::string form(const std::string& content, const std::string& field = "file", const std::string& filename = "p.zip") {
  // The content goes in raw, so it must not hold the closing boundary line itself. The "\r\n"
  // before the last boundary belongs to the boundary and is not part of the file.
  return "--XBOUNDARY\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" + filename +
         "\"\r\nContent-Type: application/zip\r\n\r\n" + content + "\r\n--XBOUNDARY--\r\n";
}
// The header gives the boundary without the two leading dashes that each boundary line in the body
// carries; form() and this value have to change together.
const std::map<std::string, std::string> kForm = {{"Content-Type", "multipart/form-data; boundary=XBOUNDARY"}};

// Googletest builds a new fixture for each test, so each one starts with its own harness and an
// empty plugin folder. The client is made from the harness, so h must stay declared before admin.
class PluginRoutes : public ::testing::Test {
 protected:
  // Creates a plugin and returns its id. It checks with EXPECT because ASSERT cannot be used in a
  // function that returns a value; after a failed request the id may be "", and the caller's next
  // requests then fail in turn.
  std::string create(const std::string& body) {
    auto r = admin.Post("/api/plugins", body);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.Json().value("id", std::string());
  }
  // The repository's folder on disk, for planting files past the routes and for comparing what is
  // there before and after a request.
  fs::path base() const { return h.dir / "plugins"; }
  Harness h;
  Client admin = h.AdminClient();
};

TEST_F(PluginRoutes, PluginsAndTheirPages) {
  // The padded name and the sort order 5 are there to be changed: the answer must show the name
  // trimmed and the order back at 0.
  auto made = admin.Post("/api/plugins", R"({"name":" Demo ","description":"d","sort_order":5,"code":"<p>hi</p>"})");
  ASSERT_EQ(made.status, 200) << made.body;
  const auto j = made.Json();
  const std::string id = j["id"];
  EXPECT_EQ(j["sort_order"], 0);  // a new plugin always starts at 0
  EXPECT_EQ(j["name"], "Demo");
  EXPECT_EQ(j["code"], "<p>hi</p>");
  // All nine keys, market id and version empty for a plugin made here.
  std::vector<std::string> keys;
  // Comparing the keys as a vector checks their order as well as their presence. The time stamps
  // differ on each run, so only their names are checked.
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"market_id", "version", "id", "name", "description", "sort_order",
                                            "created_at", "updated_at", "code"}));
  EXPECT_EQ(j["market_id"], "");
  EXPECT_EQ(made.Header("content-type"), "application/json");
  EXPECT_EQ(made.Header("x-frame-options"), "DENY");

  auto list = admin.Get("/api/plugins");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.Json()["plugins"].size(), 1u);
  // The list carries neither the page nor the market fields of a plugin; the page comes only with
  // the plugin itself.
  EXPECT_FALSE(list.Json()["plugins"][0].contains("code"));
  EXPECT_FALSE(list.Json()["plugins"][0].contains("market_id"));

  // A PUT without sort order and page sets the order to 0 and keeps the page.
  ASSERT_EQ(admin.Put("/api/plugins/" + id, R"({"name":"Demo","description":"d","sort_order":3})").status, 200);
  // The order was set to 3 just before, so the 0 expected here shows that a missing sort order
  // resets the stored one and does not keep it.
  auto kept = admin.Put("/api/plugins/" + id, R"({"name":"Demo 2","description":""})");
  ASSERT_EQ(kept.status, 200) << kept.body;
  EXPECT_EQ(kept.Json()["sort_order"], 0);
  EXPECT_EQ(kept.Json()["code"], "<p>hi</p>");

  // The rendered page, also with a trailing slash, framable from the same origin.
  for (const std::string path : {"/render", "/render/", "//render"}) {
    auto page = admin.Get("/api/plugins/" + id + path);
    // A path with a doubled slash may be answered by a redirect to its cleaned form, so one
    // redirect is followed before the page is checked.
    if (page.status == 301) page = admin.Get(page.Header("location"));
    ASSERT_EQ(page.status, 200) << path;
    EXPECT_EQ(page.body, "<p>hi</p>");
    EXPECT_EQ(page.Header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(page.Header("x-frame-options"), "SAMEORIGIN");
    EXPECT_EQ(page.Header("x-content-type-options"), "nosniff");
  }

  struct Case {
    std::string method, target, body;
    int status;
    std::string error;
  };
  // An id of the wrong form and an id nobody has get the same 404; only a missing id is a 400. A
  // body that parses but holds a text as sort order counts as invalid JSON, and a name of blanks
  // alone is empty once trimmed. A wrong method is a 405 even where the plugin exists.
  const Case cases[] = {
      {"GET", "/api/plugins/", "", 400, "invalid id"},
      {"GET", "/api/plugins/plg-missing", "", 404, "插件不存在"},
      {"GET", "/api/plugins/Bad_Id", "", 404, "插件不存在"},
      {"GET", "/api/plugins/plg-missing/render", "", 404, "插件不存在"},
      {"GET", "/api/plugins/plg-missing/files", "", 404, "插件不存在"},
      {"PUT", "/api/plugins/plg-missing", R"({"name":"x"})", 404, "插件不存在"},
      {"PUT", "/api/plugins/" + id, "not json", 400, "invalid JSON"},
      {"PUT", "/api/plugins/" + id, R"({"name":"  "})", 400, "插件名称不能为空且最长 64 字符"},
      {"POST", "/api/plugins", "", 400, "invalid JSON"},
      {"POST", "/api/plugins", R"({"name":"x","sort_order":"first"})", 400, "invalid JSON"},
      {"PATCH", "/api/plugins", "", 405, "method not allowed"},
      {"POST", "/api/plugins/" + id, "{}", 405, "method not allowed"},
      {"POST", "/api/plugins/" + id + "/render", "", 405, "method not allowed"},
      {"DELETE", "/api/plugins/Bad_Id", "", 404, "插件不存在"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = admin.Do(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(errorOf(r), c.error);
  }
  // Only the administrator.
  Client stranger = h.NewClient();
  // A stranger's GET of the export route gets 401, while the administrator's gets 405 in
  // ExportAndImport: the guard runs before the handler looks at the method.
  for (const std::string& target : std::vector<std::string>{"/api/plugins", "/api/plugins/" + id + "/render", "/api/plugins/export"}) {
    auto r = stranger.Get(target);
    EXPECT_EQ(r.status, 401) << target;
    EXPECT_EQ(errorOf(r), "未登录");
  }

  // Deleting a well-formed id that does not exist also succeeds, so a repeated delete does no
  // harm. With nothing left the list is an empty array, not null.
  EXPECT_EQ(admin.Delete("/api/plugins/" + id).body, "{\"ok\":true}\n");
  EXPECT_EQ(admin.Delete("/api/plugins/plg-never").status, 200);
  EXPECT_EQ(admin.Get("/api/plugins").body, "{\"plugins\":[]}\n");
}

TEST_F(PluginRoutes, FilesAndWhatPagesLoad) {
  // Made without a page, yet the listing below holds an index.html: creating a plugin writes one
  // in any case.
  const std::string id = create(R"({"name":"Files"})");
  const std::string file = "/api/plugins/" + id + "/file?path=";
  // The bytes of data.bin are given with their length, 2, because a plain literal would end at its
  // first zero byte. The other contents are picked for the text or binary check further down.
  for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
           {"js/app.js", "run()"}, {"data.bin", std::string("\0\1", 2)}, {"APP.JS", "x"}, {"file", "top"},
           {"sub/file", "deep"}, {"esc.txt", "red \x1b[31m"}, {"blank.txt", "\n\t\n"}}) {
    auto r = admin.Put(file + path, body);
    ASSERT_EQ(r.status, 200) << path << r.body;
  }
  auto files = admin.Get("/api/plugins/" + id + "/files");
  // The names come sorted by byte value, so the capitals of "APP.JS" put it before "blank.txt".
  // The plugin's own plugin.json is left out.
  EXPECT_EQ(files.body,
            "{\"files\":[\"APP.JS\",\"blank.txt\",\"data.bin\",\"esc.txt\",\"file\",\"index.html\",\"js/app.js\","
            "\"sub/file\"]}\n");

  // What a page loads, by type, framable.
  struct Load {
    std::string path;
    int status;
    std::string type, body;
  };
  // The type follows the extension whatever its case, and a name without one is sent as plain
  // bytes. "sub/file" is an ordinary file, because only a "file" at the top is taken by a route.
  // plugin.json is refused as a path with 400, while a file that is merely absent gives 404.
  const Load loads[] = {
      {"js/app.js", 200, "text/javascript; charset=utf-8", "run()"},
      {"APP.JS", 200, "text/javascript; charset=utf-8", "x"},
      {"data.bin", 200, "application/octet-stream", std::string("\0\1", 2)},
      {"sub/file", 200, "application/octet-stream", "deep"},
      {"index.html", 200, "text/html; charset=utf-8", ""},
      {"plugin.json", 400, "application/json", "{\"error\":\"文件路径不合法\"}\n"},
      {"nope.css", 404, "application/json", "{\"error\":\"文件不存在\"}\n"},
  };
  for (const auto& l : loads) {
    SCOPED_TRACE(l.path);
    auto r = admin.Get("/api/plugins/" + id + "/" + l.path);
    EXPECT_EQ(r.status, l.status);
    EXPECT_EQ(r.Header("content-type"), l.type);
    // Only an answer that delivers a file may be framed; a refusal keeps the core's header. The
    // content of index.html is not compared, as it is what the plugin was created with and not
    // what this test wrote.
    if (l.status == 200) {
      EXPECT_EQ(r.Header("x-frame-options"), "SAMEORIGIN");
      if (l.path != "index.html") {
        EXPECT_EQ(r.body, l.body);
      }
    } else {
      EXPECT_EQ(r.Header("x-frame-options"), "DENY");
      EXPECT_EQ(r.body, l.body);
    }
  }
  // "file" at the top is the file route's name: only ?path= reaches it.
  EXPECT_EQ(errorOf(admin.Get("/api/plugins/" + id + "/file")), "缺少文件路径");

  // The file route tells text from binary.
  struct Read {
    std::string path;
    bool binary;
  };
  // A single escape byte is enough to make esc.txt binary, while tabs and newlines alone leave
  // blank.txt a text. A binary file is reported without its content, so the key must be absent and
  // not just empty.
  for (const Read& c : {Read{"file", false}, Read{"data.bin", true}, Read{"esc.txt", true}, Read{"blank.txt", false}}) {
    auto r = admin.Get(file + c.path);
    ASSERT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.Json()["binary"], c.binary) << c.path;
    EXPECT_EQ(r.Json().contains("content"), !c.binary) << c.path;
  }
  EXPECT_EQ(admin.Get(file + "file").body, "{\"path\":\"file\",\"binary\":false,\"content\":\"top\"}\n");

  // Size at its edge; path rules; deleting.
  EXPECT_EQ(admin.Put(file + "big", std::string(2 * 1024 * 1024, 'b')).status, 200);
  // 2 MB is 2,097,152 bytes, which passed above; this body is one byte longer. It fails while the
  // body is being read, hence the message about reading.
  auto tooBig = admin.Put(file + "big", std::string(2 * 1024 * 1024 + 1, 'b'));
  EXPECT_EQ(tooBig.status, 400);
  EXPECT_EQ(errorOf(tooBig), "读取文件内容失败");
  // "%2F" decodes to a slash, so the path checked is "../x", which would lead out of the plugin's
  // folder.
  EXPECT_EQ(errorOf(admin.Put(file + "..%2Fx", "x")), "文件路径不合法");
  EXPECT_EQ(errorOf(admin.Put("/api/plugins/plg-nobody/file?path=a.js", "x")), "插件不存在");
  // Writing to an unknown plugin must not create its folder on the way to the refusal.
  EXPECT_FALSE(fs::exists(base() / "plg-nobody"));
  EXPECT_EQ(errorOf(admin.Delete("/api/plugins/" + id + "/file")), "缺少文件路径");
  EXPECT_EQ(errorOf(admin.Delete(file + "index.html")), "index.html 不能删除");
  EXPECT_EQ(admin.Delete(file + "js/app.js").status, 200);
  // Unlike the delete of a plugin, the delete of a file that is already gone is an error.
  auto gone = admin.Delete(file + "js/app.js");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(errorOf(gone), "文件不存在");
  EXPECT_EQ(admin.Do("POST", file + "x", "").status, 405);
}

TEST_F(PluginRoutes, ExportAndImport) {
  const std::string a = create(R"({"name":"Alpha","code":"<p>a</p>"})");
  const std::string b = create(R"({"name":"Beta"})");
  ASSERT_EQ(admin.Put("/api/plugins/" + a + "/file?path=js/app.js", "run()").status, 200);

  auto all = admin.Post("/api/plugins/export", "{}");
  ASSERT_EQ(all.status, 200);
  EXPECT_EQ(all.Header("content-type"), "application/zip");
  EXPECT_EQ(all.Header("content-disposition"), "attachment; filename=plugins.zip");
  // Alpha has plugin.json, index.html and js/app.js, Beta the first two: 3 + 2 = 5 entries. The
  // export of Beta alone has 2.
  EXPECT_EQ(unzip(all.body).size(), 5u);
  auto onlyB = admin.Post("/api/plugins/export", "{\"ids\":[\"" + b + "\"]}");
  EXPECT_EQ(unzip(onlyB.body).size(), 2u);
  // Ids that match no plugin are skipped, which leaves a readable archive without entries and not
  // an error. The same archive is imported below and counts 0.
  auto none = admin.Post("/api/plugins/export", R"({"ids":["plg-none"]})");
  EXPECT_TRUE(unzip(none.body).empty());
  // An empty body is refused; exporting everything takes at least "{}", a JSON object without ids.
  EXPECT_EQ(errorOf(admin.Post("/api/plugins/export", "")), "invalid JSON");
  EXPECT_EQ(errorOf(admin.Post("/api/plugins/export", R"({"ids":"all"})")), "invalid JSON");
  EXPECT_EQ(admin.Get("/api/plugins/export").status, 405);

  // Only Alpha is deleted, so the one import covers both a plugin that comes back and a plugin
  // that is still there.
  ASSERT_EQ(admin.Delete("/api/plugins/" + a).status, 200);
  auto imported = admin.Do("POST", "/api/plugins/import", form(all.body), kForm);
  ASSERT_EQ(imported.status, 200) << imported.body;
  EXPECT_EQ(imported.body, "{\"ok\":true,\"imported\":2}\n");
  // Beta replaced itself, Alpha came back: two plugins, both with new ids.
  auto list = admin.Get("/api/plugins").Json()["plugins"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_NE(list[0]["id"], a);
  EXPECT_NE(list[1]["id"], b);
  // Alpha stands first in the list, and its file has to be found under the new id with its content
  // unchanged.
  EXPECT_EQ(admin.Get("/api/plugins/" + list[0]["id"].get<std::string>() + "/js/app.js").body, "run()");
  EXPECT_EQ(admin.Do("POST", "/api/plugins/import", form(none.body), kForm).body, "{\"ok\":true,\"imported\":0}\n");

  // Refused uploads and archives change nothing.
  const auto before = snapshot(base());
  struct Case {
    std::string body;
    std::map<std::string, std::string> headers;
    std::string error;
  };
  // A part without a file name is a plain field, so it counts as no file even under the right
  // name. 32 MB of content plus its envelope passes the limit for the form and is refused before
  // the archive is looked at; content of kMaxExportBytes gets as far as the zip check, which its
  // different error shows. The zip with only a top-level index.html can be read but lacks the
  // expected structure.
  const Case cases[] = {
      {"not a form", {}, "请选择 zip 文件"},
      {form("x", "other"), kForm, "请选择 zip 文件"},
      {"--XBOUNDARY\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nplain field\r\n--XBOUNDARY--\r\n", kForm,
       "请选择 zip 文件"},
      {form("PK garbage"), kForm, "Not a zip archive"},
      {form(buildZip({{"index.html", "<p></p>"}})), kForm, "压缩包结构不正确"},
      {form(std::string(32 * 1024 * 1024, 'z')), kForm, "请选择 zip 文件"},
      // The largest export fits the form with its envelope.
      {form(std::string(plugins::kMaxExportBytes, 'z')), kForm, "Not a zip archive"},
  };
  for (const auto& c : cases) {
    auto r = admin.Do("POST", "/api/plugins/import", c.body, c.headers);
    EXPECT_EQ(r.status, 400) << c.error;
    EXPECT_EQ(errorOf(r), c.error);
  }
  // Compared once after all cases, so a leftover of any of them shows up here.
  EXPECT_EQ(snapshot(base()), before);
}

// A plugin the import would refuse is refused by the export, by name; one at
// the bound goes both ways.
TEST_F(PluginRoutes, ExportRefusesWhatTheImportWouldRefuse) {
  const std::string id = create(R"({"name":"宽插件"})");
  // With plugin.json and index.html: 1,024 files.
  for (int i = 0; i < 1022; ++i) plugins::testing::writeText(base() / id / "f" / std::to_string(i), "x");
  // The files were written straight to disk, past the file route, so the export has to count what
  // the folder holds at that moment.
  auto edge = admin.Post("/api/plugins/export", "{}");
  ASSERT_EQ(edge.status, 200) << edge.body;
  auto imported = admin.Do("POST", "/api/plugins/import", form(edge.body), kForm);
  EXPECT_EQ(imported.body, "{\"ok\":true,\"imported\":1}\n");

  // The import gave the plugin a new id, so it is read again before the 1,025th file is planted;
  // the old folder name would no longer match a plugin.
  const std::string now = admin.Get("/api/plugins").Json()["plugins"][0]["id"];
  plugins::testing::writeText(base() / now / "f" / "one-more", "x");
  auto refused = admin.Post("/api/plugins/export", "{}");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(errorOf(refused), "插件“宽插件”超出导入上限（最多 1024 个文件、单个文件 2MB、合计 32MB），导出后无法再导入");
}

// Sends a request whose body stops short; closing the socket ends it.
class stalledUpload {
 public:
  // Sends the headers and the first bytes, then stays silent. As long as declared is larger than
  // the size of sent, the server goes on waiting for the rest.
  stalledUpload(int port, const std::string& cookie, const std::string& target, const std::string& contentType,
                size_t declared, const std::string& sent)
      : fd(testing::DialLoopback(port)) {
    std::string head = "PUT " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookie +
                       "\r\nContent-Type: " + contentType + "\r\nContent-Length: " + std::to_string(declared) +
                       "\r\n\r\n";
    // The head is written for a PUT; the import takes a POST, so its first three characters are
    // swapped.
    if (target.find("/import") != std::string::npos) head.replace(0, 3, "POST");
    const std::string all = head + sent;
    // MSG_NOSIGNAL turns a connection the server has already closed into a failed check, where the
    // default would be a SIGPIPE that ends the test program.
    EXPECT_EQ(::send(fd, all.data(), all.size(), MSG_NOSIGNAL), static_cast<ssize_t>(all.size()));
  }
  // The object owns the socket, and a copy would close it twice; the test therefore builds both
  // uploads in place with emplace.
  ~stalledUpload() { ::close(fd); }

 private:
  int fd;
};

TEST_F(PluginRoutes, ASlowUploadHoldsNoLock) {
  const std::string id = create(R"({"name":"Slow"})");
  // The raw sockets bypass the client, so they need its session cookie as text.
  const std::string cookie = admin.CookieHeader();
  // Past what the server reads before the handler starts, so the handler is
  // waiting for the rest of the body when the other requests come.
  const std::string part(600 * 1024, 'x');
  // Optionals, so that the test can end both uploads at a chosen moment and not only when it
  // returns.
  std::optional<stalledUpload> put, import;
  put.emplace(h.Port(), cookie, "/api/plugins/" + id + "/file?path=big.txt", "application/octet-stream",
              2 * 1024 * 1024, part);
  import.emplace(h.Port(), cookie, "/api/plugins/import", "multipart/form-data; boundary=XBOUNDARY", 8 * 1024 * 1024,
                 "--XBOUNDARY\r\nContent-Disposition: form-data; name=\"file\"; filename=\"p.zip\"\r\n\r\n" + part);
  // Both wait for their bodies; the plugin's page and list still answer.
  auto others = std::async(std::launch::async, [&] {
    Client c = admin;
    return std::make_pair(c.Get("/api/plugins").status, c.Get("/api/plugins/" + id + "/render").status);
  });
  // The wait is bounded so that a blocked route is reported and does not hang the test. A future
  // from std::async waits for its thread when it is destroyed, which is why the uploads are ended
  // before anything else can return.
  const bool answered = others.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // Ending the uploads frees whatever may wait for them.
  put.reset();
  import.reset();
  EXPECT_TRUE(answered) << "a stalled upload blocked the plugin routes";
  EXPECT_EQ(others.get(), std::make_pair(200, 200));
  // Only 614,400 of the 2,097,152 declared bytes arrived, and a body cut short must leave no file
  // behind.
  EXPECT_EQ(admin.Get("/api/plugins/" + id + "/file?path=big.txt").status, 404);
}

}  // namespace
}  // namespace varnok::server
