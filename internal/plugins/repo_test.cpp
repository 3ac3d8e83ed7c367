// The plugin repository on a throw-away data folder.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "internal/plugins/plugins.h"
#include "internal/plugins/testing/archives.h"

namespace varnok::plugins {
namespace {

namespace fs = std::filesystem;
using testing::readText;
using testing::snapshot;
using testing::TempDir;
using testing::writeText;

// Permission bits of p itself, since lstat does not follow a link. The 07777 mask drops the file
// type, so a folder compares equal to 0700 alone. A failed lstat fails the test and gives 0.
unsigned modeOf(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// n counts copies of s, not bytes: repeat("名", 64) is 64 characters but 192 bytes, which lets the
// limit tests tell the two apart.
std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

using RepoTest = testing::RepoFixture;

TEST_F(RepoTest, CreateWritesTheRecordAndPage) {
  auto made = repo.Create("  Demo  ", " desc ", "   ");
  ASSERT_TRUE(made) << made.error().Message();
  const Plugin& p = made->plugin;
  EXPECT_TRUE(p.id.starts_with("plg-"));
  // 4 characters of prefix and 24 digits.
  EXPECT_EQ(p.id.size(), 28u);
  EXPECT_TRUE(IDValid(p.id));
  EXPECT_EQ(p.name, "Demo");
  // The name is trimmed, while the description keeps its blanks.
  EXPECT_EQ(p.description, " desc ");
  EXPECT_EQ(p.sortOrder, 0);
  EXPECT_EQ(p.createdAt, p.updatedAt);
  EXPECT_EQ(p.createdAt.size(), 20u);  // 2025-01-31T08:00:05Z
  EXPECT_TRUE(p.createdAt.ends_with('Z'));
  // A blank page becomes the default one, which loads the bridge script.
  EXPECT_EQ(made->code, DefaultPage());
  EXPECT_TRUE(DefaultPage().starts_with("<!doctype html>\n<html lang=\"zh-CN\">\n"));
  EXPECT_TRUE(DefaultPage().ends_with("</html>"));
  EXPECT_NE(DefaultPage().find("<script src=\"/api/plugins/bridge.js\"></script>"), std::string::npos);

  const fs::path folder = base() / p.id;
  EXPECT_EQ(modeOf(base()), 0700u);
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(folder / "plugin.json"), 0600u);
  EXPECT_EQ(modeOf(folder / "index.html"), 0600u);
  EXPECT_EQ(readText(folder / "index.html"), DefaultPage());
  // Comparing the whole text pins the key order, the indent and the missing final line end. It
  // also shows that a plugin made here has no market_id or version key.
  EXPECT_EQ(readText(folder / "plugin.json"),
            "{\n  \"id\": \"" + p.id + "\",\n  \"name\": \"Demo\",\n  \"description\": \" desc \",\n" +
                "  \"sort_order\": 0,\n  \"created_at\": \"" + p.createdAt + "\",\n  \"updated_at\": \"" +
                p.updatedAt + "\"\n}");
  // Nothing else: no temporary files left.
  EXPECT_EQ(snapshot(folder).size(), 2u);

  auto got = repo.Get(p.id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->plugin.ToJson(), p.ToJson());
  EXPECT_EQ(got->code, DefaultPage());
}

TEST_F(RepoTest, UpdateKeepsIdentityAndPageUnlessGiven) {
  Plugin p = create("a", "<p>one</p>");
  // A market plugin's id, market id, version and creation time stay.
  writeText(base() / p.id / "plugin.json",
            "{\"market_id\":\"demo\",\"version\":\"1.0.0\",\"id\":\"" + p.id +
                "\",\"name\":\"a\",\"sort_order\":0,\"created_at\":\"2020-01-01T00:00:00Z\",\"extra\":1}");
  // nullopt leaves the page alone, which is not the same as a blank page: that one is replaced by
  // the default further down.
  auto kept = repo.Update(p.id, " b ", "d", 7, std::nullopt);
  ASSERT_TRUE(kept) << kept.error().Message();
  EXPECT_EQ(kept->code, "<p>one</p>");
  EXPECT_EQ(kept->plugin.name, "b");
  EXPECT_EQ(kept->plugin.sortOrder, 7);
  EXPECT_EQ(kept->plugin.marketID, "demo");
  EXPECT_EQ(kept->plugin.version, "1.0.0");
  EXPECT_EQ(kept->plugin.createdAt, "2020-01-01T00:00:00Z");
  // The record written by hand has no updated_at, so a value here can only come from the update.
  EXPECT_NE(kept->plugin.updatedAt, "");
  EXPECT_TRUE(readText(base() / p.id / "plugin.json").starts_with("{\n  \"market_id\": \"demo\",\n  \"version\""));

  auto replaced = repo.Update(p.id, "b", "d", 0, std::string("<p>two</p>"));
  ASSERT_TRUE(replaced);
  EXPECT_EQ(readText(base() / p.id / "index.html"), "<p>two</p>");
  auto blank = repo.Update(p.id, "b", "d", 0, std::string(" \n"));
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->code, DefaultPage());

  EXPECT_TRUE(repo.Update("plg-missing", "b", "", 0, std::nullopt).error().Is(ErrPluginNotFound));
  // An id with an upper-case letter gets the same answer as a well-formed id that has no folder.
  EXPECT_TRUE(repo.Update("Bad", "b", "", 0, std::nullopt).error().Is(ErrPluginNotFound));
}

TEST_F(RepoTest, LimitsAtTheirEdges) {
  struct Case {
    std::string name, description;
    size_t pageBytes;
    std::string want;  // "" accepted
  };
  // The first row has 192 bytes of name and 1500 of description, so it passes only if characters
  // are counted. The second is 66 characters long but 64 once trimmed. The ideographic space
  // U+3000 counts as blank, so that name is empty. The page limit counts bytes and is inclusive.
  const Case cases[] = {
      {repeat("名", 64), repeat("介", 500), kMaxFileBytes, ""},
      {" " + repeat("x", 64) + "\t", "", 10, ""},
      {repeat("名", 65), "", 10, "插件名称不能为空且最长 64 字符"},
      {" \u3000 ", "", 10, "插件名称不能为空且最长 64 字符"},
      {"n", repeat("介", 501), 10, "插件介绍最长 500 字符"},
      {"n", repeat("\xff", 501), 10, "插件介绍最长 500 字符"},  // a byte that is not UTF-8 is one character
      {"n", "", kMaxFileBytes + 1, "插件代码超过 2MB 上限"},
  };
  // Every case runs through Create and through Update on this plugin, because both must give the
  // same verdict and the same message.
  Plugin target = create("target");
  for (const auto& c : cases) {
    // 12 bytes are four whole three-byte characters, so the cut does not split one in the trace.
    SCOPED_TRACE(c.name.substr(0, 12) + " / " + std::to_string(c.pageBytes));
    // Read again for each case, because an accepted update changes the record.
    const std::string recordBefore = readText(base() / target.id / "plugin.json");
    const std::string page(c.pageBytes, 'p');
    auto made = repo.Create(c.name, c.description, page);
    auto updated = repo.Update(target.id, c.name, c.description, 3, page);
    if (c.want.empty()) {
      EXPECT_TRUE(made) << made.error().Message();
      EXPECT_TRUE(updated) << updated.error().Message();
      // Accepted plugins are removed at once, so that the empty folder expected at the end can
      // only be spoilt by a refused create.
      if (made) {
        ASSERT_TRUE(repo.Delete(made->plugin.id));
      }
      continue;
    }
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().Message(), c.want);
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error().Message(), c.want);
    // A refused update leaves the stored record as it was.
    EXPECT_EQ(readText(base() / target.id / "plugin.json"), recordBefore);
  }
  ASSERT_TRUE(repo.Delete(target.id));
  // No refused create left a folder behind.
  EXPECT_TRUE(snapshot(base()).empty());
}

TEST_F(RepoTest, ListOrderAndFoldersThatAreNotPlugins) {
  auto list = repo.List();
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  // Created in an order that differs from the expected one, with two equal names to force a tie.
  Plugin b = create("b"), a = create("a"), a2 = create("a"), first = create("z");
  ASSERT_TRUE(repo.Update(first.id, "z", "", -1, std::nullopt));
  // Ignored: a plain file, a folder that is no id, a staging folder.
  writeText(base() / "stray.txt", "x");
  fs::create_directories(base() / "Notes");
  fs::create_directories(base() / ".market-stage-abc");
  list = repo.List();
  ASSERT_TRUE(list) << list.error().Message();
  std::vector<std::string> ids;
  for (const auto& p : *list) ids.push_back(p.id);
  // The sort order decides first, so "z" with -1 leads the others, which have 0. Then the name
  // decides, and the two plugins named "a" fall back to their ids. Those are random, hence min and
  // max.
  std::vector<std::string> want = {first.id, std::min(a.id, a2.id), std::max(a.id, a2.id), b.id};
  EXPECT_EQ(ids, want);

  // One folder without plugin.json breaks the whole list.
  fs::create_directories(base() / "notes");
  // Unlike "Notes" above, the lower-case "notes" passes as an id, so the listing tries to read its
  // record.
  list = repo.List();
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Message(), "读取插件 notes 元数据失败: plugin not found");
  // The added text about the folder must not hide the cause: callers still test for
  // ErrPluginNotFound.
  EXPECT_TRUE(list.error().Is(ErrPluginNotFound));
  // Has to go before the next step, or the listing could stop at this folder instead of at the
  // record under test.
  fs::remove(base() / "notes");

  // A record that names another id.
  writeText(base() / b.id / "plugin.json", "{\"id\":\"plg-other\",\"name\":\"b\"}");
  // Meta gives the bare message, while List puts the folder's id in front so that the broken
  // plugin can be found.
  EXPECT_EQ(repo.Meta(b.id).error().Message(), "插件 ID 与目录不一致");
  EXPECT_EQ(repo.List().error().Message(), "读取插件 " + b.id + " 元数据失败: 插件 ID 与目录不一致");
}

TEST_F(RepoTest, DeleteAndMissingPlugins) {
  Plugin p = create("a");
  ASSERT_TRUE(repo.Delete(p.id));
  EXPECT_FALSE(fs::exists(base() / p.id));
  // Deleting a plugin that is not there succeeds, so a delete can be repeated. A malformed id is
  // refused instead, as the next line shows.
  EXPECT_TRUE(repo.Delete("plg-never-there"));
  EXPECT_TRUE(repo.Delete("../x").error().Is(ErrPluginNotFound));
  EXPECT_TRUE(repo.Get(p.id).error().Is(ErrPluginNotFound));
  EXPECT_TRUE(repo.Render(p.id).error().Is(ErrPluginNotFound));

  // A plugin whose page went missing.
  Plugin q = create("q");
  fs::remove(base() / q.id / "index.html");
  // The folder and plugin.json are still there, yet without its page the plugin counts as not
  // found.
  EXPECT_TRUE(repo.Get(q.id).error().Is(ErrPluginNotFound));

  // A blank folder path does not fail the constructor; the error comes from the first call that
  // needs the folder.
  Repo unset("  ");
  EXPECT_EQ(unset.List().error().Message(), "插件数据目录未配置");
}

TEST(SafeRel, PathRule) {
  using namespace std::string_view_literals;
  struct Case {
    // A string_view carries its length, so the case with a NUL inside reaches SafeRel whole.
    std::string_view in;
    const char* want;  // nullptr: refused
  };
  // The rule applies to the cleaned path: backslashes count as slashes, outer blanks go, and "."
  // and ".." are resolved. So "x/../plugin.json" becomes "plugin.json" and is refused, while
  // "sub/plugin.json" passes because only the top-level record is reserved. "a/b/.." stays inside
  // as "a", but "x/.." leaves nothing to name. "..a" is an ordinary file name.
  const Case cases[] = {
      {"", nullptr},          {"  ", nullptr},          {"plugin.json", nullptr},
      {"./plugin.json", nullptr}, {"x/../plugin.json", nullptr}, {"/a", nullptr},
      {"../a", nullptr},      {"a/../../b", nullptr},   {"x/..", nullptr},
      {".", nullptr},         {"..", nullptr},          {"\\a", nullptr},
      {"..\\a", nullptr},     {"a\\..\\..\\b", nullptr}, {" plugin.json ", nullptr},
      {"a/\0b"sv, nullptr},  // a NUL would cut the path short
      {"sub/plugin.json", "sub/plugin.json"}, {"a\\b.js", "a/b.js"}, {"css//site.css", "css/site.css"},
      {" js/app.js ", "js/app.js"},           {"./a.js", "a.js"},      {"a/b/..", "a"},
      {"index.html", "index.html"},           {"..a", "..a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    auto got = SafeRel(c.in);
    if (!c.want) {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().Message(), "文件路径不合法");
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST_F(RepoTest, Files) {
  Plugin p = create("files");
  const fs::path folder = base() / p.id;
  // The backslash acts as a separator: the file is listed below as js/app.js, in a folder made on
  // the way.
  ASSERT_TRUE(repo.WriteFile(p.id, "js\\app.js", "console.log(1)"));
  ASSERT_TRUE(repo.WriteFile(p.id, "sub/plugin.json", "{}"));
  ASSERT_TRUE(repo.WriteFile(p.id, "file", ""));
  EXPECT_EQ(modeOf(folder / "js"), 0700u);
  EXPECT_EQ(modeOf(folder / "js" / "app.js"), 0600u);
  auto files = repo.ListFiles(p.id);
  ASSERT_TRUE(files);
  // Sorted, with files only: folders do not appear, and neither does the plugin's own plugin.json,
  // though the one in sub does.
  EXPECT_EQ(*files, (std::vector<std::string>{"file", "index.html", "js/app.js", "sub/plugin.json"}));
  EXPECT_EQ(*repo.ReadFile(p.id, "js/app.js"), "console.log(1)");

  // The size limit at its edge; the page may be replaced this way too.
  EXPECT_TRUE(repo.WriteFile(p.id, "index.html", std::string(kMaxFileBytes, 'x')));
  EXPECT_EQ(repo.WriteFile(p.id, "big.bin", std::string(kMaxFileBytes + 1, 'x')).error().Message(),
            "文件超过 2MB 上限");
  EXPECT_EQ(repo.WriteFile(p.id, "plugin.json", "{}").error().Message(), "文件路径不合法");

  // The path is cleaned before it is compared, so another spelling of the page's name does not get
  // round the ban.
  EXPECT_EQ(repo.DeleteFile(p.id, "./index.html").error().Message(), "index.html 不能删除");
  EXPECT_EQ(repo.DeleteFile(p.id, "index.html").error().Message(), "index.html 不能删除");
  EXPECT_TRUE(repo.DeleteFile(p.id, "nope.js").error().Is(ErrPluginNotFound));
  EXPECT_TRUE(repo.ReadFile(p.id, "nope.js").error().Is(ErrPluginNotFound));
  EXPECT_FALSE(repo.DeleteFile(p.id, "js"));  // not empty
  // The file has to go first; once it is gone, the same call that failed above removes the empty
  // folder.
  ASSERT_TRUE(repo.DeleteFile(p.id, "js/app.js"));
  ASSERT_TRUE(repo.DeleteFile(p.id, "js"));
  EXPECT_FALSE(repo.ReadFile(p.id, "sub").error().Is(ErrPluginNotFound));  // a folder: the system's error

  // Files only go into plugins that exist: a folder made here without its
  // plugin.json would break every later listing.
  EXPECT_TRUE(repo.WriteFile("plg-nobody", "a.js", "x").error().Is(ErrPluginNotFound));
  // The refusal must come before any folder is made.
  EXPECT_FALSE(fs::exists(base() / "plg-nobody"));
  EXPECT_TRUE(repo.List());
}

TEST_F(RepoTest, AFailedWriteKeepsTheOldFile) {
  Plugin p = create("atomic", "<p>old</p>");
  const fs::path folder = base() / p.id;
  // The temporary file cannot be made: the write fails before the rename.
  fs::create_directories(folder / "index.html.tmp" / "blocker");
  // A folder with something in it occupies the temporary name, so the new text cannot be written
  // there and the page must stay as it was. WriteFile below has to keep the same promise.
  EXPECT_FALSE(repo.Update(p.id, "atomic", "", 0, std::string("<p>new</p>")));
  EXPECT_EQ(readText(folder / "index.html"), "<p>old</p>");
  EXPECT_FALSE(repo.WriteFile(p.id, "index.html", "<p>new</p>"));
  EXPECT_EQ(readText(folder / "index.html"), "<p>old</p>");
}

}  // namespace
}  // namespace varnok::plugins
