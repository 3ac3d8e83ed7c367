// Interface preferences and background images through the real HTTP server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "internal/server/testing/apptest.h"
#include "internal/store/store.h"

namespace varnok::server {
namespace {

using testing::Client;
using testing::Harness;
using testing::Response;

// The answer when nothing, or only white space, is stored. Answers list the keys in byte order and
// end in a newline; the stored form has neither trait, so the two can't be compared as text.
constexpr char kDefaultPrefs[] = "{\"background_settings\":null,\"custom_theme\":null,\"theme\":\"dark\"}\n";

// Reads the store directly, past the handler, so a test sees the stored key order and can tell
// that a refused PUT wrote nothing. A failed read and a missing key both give "<unset>".
std::string storedPrefs(Harness& h) {
  auto v = h.store->GetSetting("ui_prefs");
  return v && *v ? **v : "<unset>";
}

TEST(UIPrefs, ReadAndWrite) {
  Harness h;
  auto anon = h.NewClient();
  EXPECT_EQ(anon.Get("/api/ui/settings").body, kDefaultPrefs);

  auto admin = h.AdminClient();
  ASSERT_EQ(admin.Put("/api/ui/settings", R"({"theme":"light"})").body, "{\"ok\":true}\n");
  // The body held only the theme. The absent objects are stored as null, in ToJson's order, while
  // the GET below shows the same document in Answer's order.
  EXPECT_EQ(storedPrefs(h), R"({"theme":"light","custom_theme":null,"background_settings":null})");
  EXPECT_EQ(anon.Get("/api/ui/settings").body,
            "{\"background_settings\":null,\"custom_theme\":null,\"theme\":\"light\"}\n");

  // The objects travel untouched, in their own key order; strings are
  // escaped as in every answer. Unknown keys are dropped, keys match
  // without regard to case.
  ASSERT_EQ(admin.Put("/api/ui/settings",
                      R"({"Theme":"dark","custom_theme":{"text":"#fff","accent":"<b>&"},)"
                      R"("background_settings":{"global_image":"/api/ui/files/bg-1.png","panel_opacity":0.5},"x":1})")
                .status,
            200);
  EXPECT_EQ(storedPrefs(h),
            R"({"theme":"dark","custom_theme":{"text":"#fff","accent":"\u003cb\u003e\u0026"},)"
            R"("background_settings":{"global_image":"/api/ui/files/bg-1.png","panel_opacity":0.5}})");
  EXPECT_EQ(anon.Get("/api/ui/settings").body,
            R"({"background_settings":{"global_image":"/api/ui/files/bg-1.png","panel_opacity":0.5},)"
            R"("custom_theme":{"text":"#fff","accent":"\u003cb\u003e\u0026"},"theme":"dark"})"
            "\n");

  // Without the session nothing changes.
  const std::string before = storedPrefs(h);
  // The stored theme is "dark" by now, so this "light" would show in the store if the session
  // check came after the write.
  auto refused = anon.Put("/api/ui/settings", R"({"theme":"light"})");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.Json()["error"], "未登录");
  EXPECT_EQ(storedPrefs(h), before);
  // The method is checked before the session, so a wrong method gives 405 to the administrator and
  // to an anonymous client alike.
  EXPECT_EQ(admin.Post("/api/ui/settings", "{}").status, 405);
  EXPECT_EQ(anon.Do("DELETE", "/api/ui/settings").status, 405);
}

TEST(UIPrefs, RefusedDocuments) {
  Harness h;
  auto admin = h.AdminClient();
  ASSERT_EQ(admin.Put("/api/ui/settings", R"({"theme":"light","custom_theme":{}})").status, 200);
  const std::string before = storedPrefs(h);
  EXPECT_EQ(before, R"({"theme":"light","custom_theme":{},"background_settings":null})");
  struct Case {
    std::string body;
    const char* error;
  };
  // The order of checks picks the message: decoding, theme, the two objects, then stored size.
  // "{}" decodes but leaves the theme empty. The framing around the long strings is 40 bytes, so
  // the "x" body passes the 8388608-byte limit by 40 and fails as a body. The "<" body has 8388548
  // bytes and fits, but each "<" is stored as six bytes, about 50 million in all.
  const Case cases[] = {
      {"nope", "invalid JSON"},
      {"", "invalid JSON"},
      {R"({"theme":1})", "invalid JSON"},
      {"[]", "invalid JSON"},
      {R"({"theme":"Dark"})", "theme 必须为 dark 或 light"},
      {"{}", "theme 必须为 dark 或 light"},
      {R"({"theme":"dark","custom_theme":[1,2]})", "custom_theme 必须是合法 JSON 对象"},
      {R"({"theme":"dark","custom_theme":"{}"})", "custom_theme 必须是合法 JSON 对象"},
      {R"({"theme":"dark","background_settings":0.5})", "background_settings 必须是合法 JSON 对象"},
      {R"({"theme":"dark","custom_theme":{"a":")" + std::string(8 << 20, 'x') + "\"}}", "invalid JSON"},
      // Fits the body limit, but escaping makes the stored form too long.
      {R"({"theme":"dark","custom_theme":{"a":")" + std::string((8 << 20) - 100, '<') + "\"}}",
       "界面设置过大（上限 8MB）"},
  };
  for (const auto& c : cases) {
    // Cut to 60 characters, as two of the bodies are about 8 MiB and would flood a failure report.
    SCOPED_TRACE(c.body.substr(0, 60));
    auto r = admin.Put("/api/ui/settings", c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.Json()["error"], c.error);
    EXPECT_EQ(storedPrefs(h), before);
  }
}

TEST(UIPrefs, StoredDocumentThatDoesNotRead) {
  Harness h;
  auto anon = h.NewClient();
  struct Case {
    std::string stored;
    int status;
    std::string body;
  };
  // These are put straight into the store, because a PUT would refuse them. Blank text counts as
  // unset, while text that doesn't parse or decode gives 500. Reading doesn't check the theme's
  // value as PUT does, so the last document comes back with an empty one.
  const Case cases[] = {
      {" \n", 200, kDefaultPrefs},
      {"{", 500, "{\"error\":\"界面设置数据损坏\"}\n"},
      {R"({"theme":7})", 500, "{\"error\":\"界面设置数据损坏\"}\n"},
      {R"({"custom_theme":{"a":1}})", 200, "{\"background_settings\":null,\"custom_theme\":{\"a\":1},\"theme\":\"\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    ASSERT_TRUE(h.store->SetSetting("ui_prefs", c.stored));
    auto r = anon.Get("/api/ui/settings");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
}

// A multipart/form-data body with one part per (field, filename, content);
// an empty filename makes a plain field.
struct formPart {
  std::string field, filename, content;
};

// Names and contents go in as they are, so they must not contain quotes or the boundary line.
// Without parts only the closing delimiter is left, a form with no fields.
std::string formBody(const std::vector<formPart>& parts) {
  std::string body;
  for (const auto& p : parts) {
    body += "--xBOUNDARYx\r\nContent-Disposition: form-data; name=\"" + p.field + "\"";
    if (!p.filename.empty()) body += "; filename=\"" + p.filename + "\"\r\nContent-Type: application/octet-stream";
    body += "\r\n\r\n" + p.content + "\r\n";
  }
  return body + "--xBOUNDARYx--\r\n";
}

// The boundary here must be the one formBody writes, or the server finds no parts.
Response postForm(Client& c, const std::string& body) {
  return c.Do("POST", "/api/ui/background", body, {{"Content-Type", "multipart/form-data; boundary=xBOUNDARYx"}});
}

Response upload(Client& c, const std::vector<formPart>& parts) { return postForm(c, formBody(parts)); }

// The length 16 is given because the literal holds NUL bytes and would otherwise end at the first
// one. With the filler the content is 116 bytes.
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + std::string(100, 'p');

// "/api/ui/files/bg-1.png" gives "bg-1.png". Use it only on an accepted upload, as a refusal
// carries no "url".
std::string nameOf(const Response& r) {
  std::string url = r.Json()["url"].get<std::string>();
  return url.substr(url.rfind('/') + 1);
}

TEST(UIBackground, UploadServeDelete) {
  Harness h;
  auto admin = h.AdminClient();
  auto r = upload(admin, {{"other", "", "x"}, {"image", "photo.PNG", kPNG}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string url = r.Json()["url"];
  // Nothing of the client's name survives but the lower-cased extension: "photo.PNG" ends in
  // ".png", after 8 random bytes written as 16 hex digits.
  EXPECT_TRUE(std::regex_match(url, std::regex(R"(/api/ui/files/bg-[0-9a-f]{16}\.png)"))) << url;

  const auto dir = h.dir / "ui" / "backgrounds";
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir / nameOf(r)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Anyone may fetch it, with ranges and conditional requests.
  auto anon = h.NewClient();
  auto got = anon.Get(url);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, kPNG);
  EXPECT_EQ(got.Header("content-type"), "image/png");
  // Both ends of a byte range are included, so 0-3 is four bytes.
  auto part = anon.Do("GET", url, "", {{"Range", "bytes=0-3"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, kPNG.substr(0, 4));
  EXPECT_EQ(anon.Do("GET", url, "", {{"If-Modified-Since", got.Header("last-modified")}}).status, 304);

  // Deleting needs the session; a second delete succeeds too.
  EXPECT_EQ(anon.Delete(url).status, 401);
  EXPECT_EQ(anon.Get(url).status, 200);
  EXPECT_EQ(admin.Delete(url).body, "{\"ok\":true}\n");
  // The handler takes ENOENT from unlink as success, so repeating a deletion is harmless.
  EXPECT_EQ(admin.Delete(url).status, 200);
  auto gone = anon.Get(url);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.Header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(anon.Do("PUT", url, "x").status, 405);
}

TEST(UIBackground, UploadChecks) {
  Harness h;
  auto admin = h.AdminClient();
  // The extension decides; the content is not looked at.
  auto text = upload(admin, {{"image", "note.jpg", "just text"}});
  ASSERT_EQ(text.status, 200);
  EXPECT_TRUE(nameOf(text).ends_with(".jpg"));
  // Only the text from the last dot on is used, so the Windows path doesn't matter, and ".jpeg" is
  // kept rather than shortened to ".jpg".
  EXPECT_TRUE(nameOf(upload(admin, {{"image", "C:\\pics\\a.JPEG", "x"}})).ends_with(".jpeg"));
  // The first file of the field counts.
  auto two = upload(admin, {{"image", "a.gif", "1"}, {"image", "b.webp", "2"}});
  EXPECT_TRUE(nameOf(two).ends_with(".gif"));

  struct Case {
    std::vector<formPart> parts;
    const char* error;
  };
  // In "dir.png/x" the last slash comes after the dot, so the name has no extension. An "image"
  // part without a filename is skipped like a foreign field, which leaves no image at all.
  const Case cases[] = {
      {{{"image", "picture.svg", "<svg/>"}}, "不支持的图片格式"},
      {{{"image", "noext", "x"}}, "不支持的图片格式"},
      {{{"image", "dir.png/x", "x"}}, "不支持的图片格式"},
      {{{"file", "a.png", "x"}}, "缺少 image 文件"},
      {{{"image", "", "a plain field"}}, "缺少 image 文件"},
      {{}, "缺少 image 文件"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = upload(admin, c.parts);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.Json()["error"], c.error);
  }
  EXPECT_EQ(admin.Post("/api/ui/background", "{}").Json()["error"], "缺少 image 文件");  // not a form
  // The limit is on the whole body: a body of exactly 50 MiB goes through.
  const size_t room = (50 << 20) - formBody({{"image", "max.png", ""}}).size();
  // The form's framing is taken off 52428800 bytes to get the room for content. One byte more and
  // the request is refused by its length, with the same message as a missing image.
  EXPECT_EQ(upload(admin, {{"image", "max.png", std::string(room, 'm')}}).status, 200);
  EXPECT_EQ(upload(admin, {{"image", "max.png", std::string(room + 1, 'm')}}).Json()["error"], "缺少 image 文件");
  EXPECT_EQ(admin.Get("/api/ui/background").status, 405);

  // Nothing reached the folder for the refused uploads.
  size_t files = 0;
  // Refused uploads fail before the handler opens a file, so the folder holds just the accepted
  // ones.
  for (const auto& e : std::filesystem::directory_iterator(h.dir / "ui" / "backgrounds")) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 4u);  // note.jpg, a.JPEG, a.gif and max.png

  auto anon = h.NewClient();
  EXPECT_EQ(upload(anon, {{"image", "a.png", "x"}}).status, 401);
  // Here the guard answers before the handler sees the method; the administrator's GET above got
  // past it and met the 405.
  EXPECT_EQ(anon.Get("/api/ui/background").Json()["error"], "未登录");
}

TEST(UIBackground, FileNames) {
  Harness h;
  auto admin = h.AdminClient();
  const auto dir = h.dir / "ui" / "backgrounds";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "b.png") << "bee";
  // One level above the served folder, where "..\secret.png" would lead if the name were followed
  // as a path.
  std::ofstream(h.dir / "ui" / "secret.png") << "outside";
  auto anon = h.NewClient();
  struct Case {
    const char* path;
    int status;
    const char* body;
  };
  // Backslashes are read as slashes and the last element is kept: "..\secret.png" becomes
  // "secret.png", which the folder lacks, hence 404. "..\" loses its trailing slash and leaves
  // "..", which is refused. A null body means only the status is compared.
  const Case cases[] = {
      {"/api/ui/files/b.png", 200, "bee"},
      {"/api/ui/files/a%5Cb.png", 200, "bee"},       // "a\b.png": the part after the backslash
      {"/api/ui/files/..%5Cb.png", 200, "bee"},
      {"/api/ui/files/..%5Csecret.png", 404, nullptr},  // never outside the folder
      {"/api/ui/files/", 400, "{\"error\":\"文件名不合法\"}\n"},
      {"/api/ui/files/..%5C", 400, "{\"error\":\"文件名不合法\"}\n"},
      {"/api/ui/files/%5C", 400, "{\"error\":\"文件名不合法\"}\n"},
      {"/api/ui/files/a%00b", 400, "{\"error\":\"文件名不合法\"}\n"},
      {"/api/ui/files/missing.png", 404, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = anon.Get(c.path);
    EXPECT_EQ(r.status, c.status);
    if (c.body) {
      EXPECT_EQ(r.body, c.body);
    }
  }
  // The route is registered with its trailing slash, so the bare path is redirected and never
  // reaches the handler.
  EXPECT_EQ(anon.Get("/api/ui/files").status, 301);
  // A deletion cannot reach outside the folder or remove the folder.
  EXPECT_EQ(admin.Delete("/api/ui/files/..%5Csecret.png").status, 200);
  // The 200 above proves little, since deleting a name the folder lacks succeeds too; only the
  // file still being there shows that nothing outside was touched.
  EXPECT_TRUE(std::filesystem::exists(h.dir / "ui" / "secret.png"));
  EXPECT_EQ(admin.Delete("/api/ui/files/%5C").status, 400);
  EXPECT_TRUE(std::filesystem::exists(dir / "b.png"));
}

}  // namespace
}  // namespace varnok::server
