// Export and import of plugin archives, with archives the tests build.
#include <sys/stat.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "internal/plugins/plugins.h"
#include "internal/plugins/testing/archives.h"

namespace varnok::plugins {
namespace {

using testing::buildZip;
namespace fs = std::filesystem;
using testing::readText;
using testing::snapshot;
using testing::TempDir;
using testing::unzip;
using testing::writeText;
using testing::ZipItem;

std::string record(std::string_view name, std::string_view extra = "") {
  return "{\"id\":\"whatever\",\"name\":\"" + std::string(name) + "\",\"description\":\"d\",\"sort_order\":4" +
         std::string(extra) + "}";
}

using ArchiveTest = testing::RepoFixture;

TEST_F(ArchiveTest, ExportThenImportRoundTrip) {
  Plugin a = create("alpha", "<p>a</p>");
  ASSERT_TRUE(repo.WriteFile(a.id, "js/app.js", "run()"));
  ASSERT_TRUE(repo.WriteFile(a.id, "img/dot.bin", std::string("\0\x01\xff", 3)));
  Plugin b = create("beta", "<p>b</p>");
  ASSERT_TRUE(repo.Update(b.id, "beta", "second", 2, std::nullopt));

  auto all = repo.ExportZip({});
  ASSERT_TRUE(all) << all.error().Message();
  auto entries = unzip(*all);
  std::vector<std::string> names;
  for (const auto& [n, d] : entries) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{a.id + "/img/dot.bin", a.id + "/index.html", a.id + "/js/app.js",
                                             a.id + "/plugin.json", b.id + "/index.html", b.id + "/plugin.json"}));
  EXPECT_EQ(entries[3].second, readText(base() / a.id / "plugin.json"));
  // The same plugins always give the same bytes: no times or modes inside.
  EXPECT_EQ(*repo.ExportZip({}), *all);

  auto onlyB = repo.ExportZip({b.id, "plg-unknown"});
  ASSERT_TRUE(onlyB);
  EXPECT_EQ(unzip(*onlyB).size(), 2u);
  auto none = repo.ExportZip({"plg-unknown"});
  ASSERT_TRUE(none);
  EXPECT_TRUE(unzip(*none).empty());
  EXPECT_EQ(*repo.ImportZip(*none), 0);

  ASSERT_TRUE(repo.Delete(a.id));
  ASSERT_TRUE(repo.Delete(b.id));
  auto n = repo.ImportZip(*all);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 2);
  auto back = list();
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].name, "alpha");
  EXPECT_NE(back[0].id, a.id);
  EXPECT_EQ(back[1].name, "beta");
  EXPECT_EQ(back[1].description, "second");
  EXPECT_EQ(back[1].sortOrder, 2);
  EXPECT_EQ(*repo.ReadFile(back[0].id, "js/app.js"), "run()");
  EXPECT_EQ(*repo.ReadFile(back[0].id, "img/dot.bin"), std::string("\0\x01\xff", 3));
  EXPECT_EQ(repo.Get(back[1].id)->code, "<p>b</p>");
}

TEST_F(ArchiveTest, RefusedArchivesChangeNothing) {
  Plugin demo = create("Demo", "<p>local</p>");
  Plugin market = create("Market");
  writeText(base() / market.id / "plugin.json",
            "{\"market_id\":\"shop\",\"version\":\"1.0.0\",\"id\":\"" + market.id + "\",\"name\":\"Market\"}");
  const auto good = [](std::string folder) {
    return std::vector<ZipItem>{{folder + "/plugin.json", record("Demo")}, {folder + "/index.html", "<p>new</p>"}};
  };
  auto with = [&](std::vector<ZipItem> items, std::vector<ZipItem> more) {
    items.insert(items.end(), more.begin(), more.end());
    return items;
  };
  std::vector<ZipItem> tooMany;
  for (int i = 0; i < 1025; ++i) tooMany.push_back({"demo/f" + std::to_string(i), "x"});
  std::vector<ZipItem> bomb = good("demo");
  for (int i = 0; i < 17; ++i) bomb.push_back({"demo/zeros" + std::to_string(i), std::string(kMaxFileBytes, '\0')});

  struct Case {
    const char* what;
    std::string archive;
    std::string want;
  };
  const Case cases[] = {
      {"not a zip", "PK not really", "Not a zip archive"},
      {"top-level file", buildZip({{"index.html", "<p></p>"}}), "压缩包结构不正确"},
      {"empty folder name", buildZip({{"/index.html", "<p></p>"}}), "压缩包结构不正确"},
      {"no plugin.json", buildZip({{"demo/", ""}, {"demo/index.html", "<p></p>"}}), "压缩包内缺少 plugin.json"},
      {"broken plugin.json", buildZip({{"demo/plugin.json", "{"}, {"demo/index.html", "x"}}), ""},
      {"blank name", buildZip({{"demo/plugin.json", record(" \\t")}, {"demo/index.html", "x"}}), "插件名称不能为空"},
      {"no index.html", buildZip({{"demo/plugin.json", record("Demo")}}), "插件缺少 index.html"},
      {"climbing entry", buildZip(with(good("demo"), {{"demo/../x", "y"}})), "文件路径不合法"},
      {"plugin.json in disguise", buildZip(with(good("demo"), {{"demo/./plugin.json", "{}"}})), "文件路径不合法"},
      {"file where a folder goes", buildZip(with(good("demo"), {{"demo/a", "1"}, {"demo/a/b", "2"}})), "文件路径不合法"},
      {"a good folder, then a bad one", buildZip(with(good("one"), {{"two/index.html", "x"}})),
       "压缩包内缺少 plugin.json"},
      {"installed market plugin",
       buildZip({{"m/plugin.json", record("M", ",\"market_id\":\"shop\"")}, {"m/index.html", "x"}}),
       "该市场插件已安装，请从插件市场更新；如需恢复备份，请先删除当前插件"},
      {"one market id twice",
       buildZip({{"m1/plugin.json", record("M", ",\"market_id\":\"other\"")}, {"m1/index.html", "x"},
                 {"m2/plugin.json", record("M", ",\"market_id\":\"other\"")}, {"m2/index.html", "x"}}),
       "该市场插件已安装，请从插件市场更新；如需恢复备份，请先删除当前插件"},
      {"entry over 2 MiB", buildZip(with(good("demo"), {{"demo/big", std::string(kMaxFileBytes + 1, 'a')}})),
       "压缩包内文件超过 2MB 上限"},
      {"more than 1,024 entries", buildZip(tooMany), "压缩包文件数量超过 1024 上限"},
      {"zip bomb past 32 MiB", buildZip(bomb), "压缩包解压后超过 32MB 上限"},
  };
  const auto before = snapshot(base());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto n = repo.ImportZip(c.archive);
    ASSERT_FALSE(n) << *n;
    if (!c.want.empty()) {
      EXPECT_EQ(n.error().Message(), c.want);
    }
    EXPECT_EQ(snapshot(base()), before);
  }
  // The bomb is small on the wire.
  EXPECT_LT(buildZip(bomb).size(), 1u << 20);
}

TEST_F(ArchiveTest, EdgesOfTheCapsAreAccepted) {
  std::vector<ZipItem> items = {{"demo/", ""}, {"demo/plugin.json", record("Demo")}, {"demo/index.html", "x"}};
  while (items.size() < kMaxArchiveEntries) items.push_back({"demo/f" + std::to_string(items.size()), "x"});
  EXPECT_EQ(*repo.ImportZip(buildZip(items)), 1);
  std::vector<ZipItem> full = {{"big/plugin.json", record("Big")}, {"big/index.html", "x"}};
  size_t total = full[0].data.size() + 1;
  for (int i = 0; total + kMaxFileBytes <= kMaxArchiveBytes; ++i, total += kMaxFileBytes) {
    full.push_back({"big/z" + std::to_string(i), std::string(kMaxFileBytes, '\0')});
  }
  full.push_back({"big/rest", std::string(kMaxArchiveBytes - total, '\0')});
  auto n = repo.ImportZip(buildZip(full));
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 1);
}

TEST_F(ArchiveTest, LinksAndSpecialEntriesBecomePlainFiles) {
  auto n = repo.ImportZip(buildZip({{"demo/plugin.json", record("Demo")},
                                    {"demo/index.html", "x"},
                                    {"demo/sub/", ""},
                                    {"demo/link", "/etc/passwd", S_IFLNK | 0777},
                                    {"demo/pipe", "bytes", S_IFIFO | 0644}}));
  ASSERT_TRUE(n) << n.error().Message();
  const std::string id = list().at(0).id;
  const fs::path folder = base() / id;
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder / "link")));
  EXPECT_EQ(readText(folder / "link"), "/etc/passwd");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder / "pipe")));
  EXPECT_FALSE(fs::exists(folder / "sub"));  // folder entries are skipped
}

TEST_F(ArchiveTest, SameNamePluginsReplaceOnlyWhatWasThere) {
  Plugin first = create("Demo", "<p>first</p>");
  Plugin second = create("Demo", "<p>second</p>");
  const Plugin& earlier = first.id < second.id ? first : second;
  const Plugin& later = first.id < second.id ? second : first;

  // One Demo in the archive replaces the first local Demo in list order.
  auto n = repo.ImportZip(buildZip({{"x/plugin.json", record("  Demo ")}, {"x/index.html", "<p>one</p>"}}));
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 1);
  auto after = list();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_FALSE(fs::exists(base() / earlier.id));
  EXPECT_TRUE(fs::exists(base() / later.id));
  auto imported = std::find_if(after.begin(), after.end(), [&](const Plugin& p) { return p.id != later.id; });
  EXPECT_EQ(imported->name, "  Demo ");  // kept as in the archive
  EXPECT_EQ(imported->sortOrder, 4);

  // Two Demos in one archive: neither replaces the other; each replaces at
  // most one plugin that existed before, and both count.
  ASSERT_TRUE(repo.Delete(imported->id));
  const std::string longName(100, 'n');
  n = repo.ImportZip(buildZip({{"a/plugin.json", record("Demo")}, {"a/index.html", "<p>a</p>"},
                               {"b/plugin.json", record("Demo")}, {"b/index.html", "<p>b</p>"},
                               {"c/plugin.json", record(longName)}, {"c/index.html", "<p>c</p>"}}));
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 3);
  after = list();
  ASSERT_EQ(after.size(), 3u);
  std::vector<std::string> pages;
  for (const auto& p : after) pages.push_back(repo.Get(p.id)->code);
  std::sort(pages.begin(), pages.end());
  EXPECT_EQ(pages, (std::vector<std::string>{"<p>a</p>", "<p>b</p>", "<p>c</p>"}));
  EXPECT_FALSE(fs::exists(base() / later.id));
  EXPECT_EQ(after.back().name, longName);  // the limits of create do not apply
}

}  // namespace
}  // namespace varnok::plugins
