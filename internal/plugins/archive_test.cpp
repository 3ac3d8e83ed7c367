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

// The time of an export, on an even second (a DOS time keeps two).
const base::WallClock::time_point kExportedAt = base::WallClock::from_time_t(1715000000);

// The modification time of each entry of an archive, as unzip tools read it.
std::vector<time_t> entryTimes(const std::string& bytes) {
  std::vector<time_t> out;
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
  EXPECT_NE(za, nullptr) << zip_error_strerror(&err);
  for (zip_int64_t i = 0; za && i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, i, 0, &st);
    out.push_back(st.mtime);
  }
  if (za) zip_discard(za);
  zip_error_fini(&err);
  return out;
}

using ArchiveTest = testing::RepoFixture;

TEST_F(ArchiveTest, ExportThenImportRoundTrip) {
  Plugin a = create("alpha", "<p>a</p>");
  ASSERT_TRUE(repo.WriteFile(a.id, "js/app.js", "run()"));
  ASSERT_TRUE(repo.WriteFile(a.id, "img/dot.bin", std::string("\0\x01\xff", 3)));
  Plugin b = create("beta", "<p>b</p>");
  ASSERT_TRUE(repo.Update(b.id, "beta", "second", 2, std::nullopt));

  auto all = repo.ExportZip({}, kExportedAt);
  ASSERT_TRUE(all) << all.error().Message();
  auto entries = unzip(*all);
  std::vector<std::string> names;
  for (const auto& [n, d] : entries) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{a.id + "/img/dot.bin", a.id + "/index.html", a.id + "/js/app.js",
                                             a.id + "/plugin.json", b.id + "/index.html", b.id + "/plugin.json"}));
  EXPECT_EQ(entries[3].second, readText(base() / a.id / "plugin.json"));
  // Every entry is dated at the export; the same plugins exported at the
  // same time give the same bytes (no modes inside).
  EXPECT_EQ(entryTimes(*all), std::vector<time_t>(6, base::WallClock::to_time_t(kExportedAt)));
  EXPECT_EQ(*repo.ExportZip({}, kExportedAt), *all);

  auto onlyB = repo.ExportZip({b.id, "plg-unknown"}, kExportedAt);
  ASSERT_TRUE(onlyB);
  EXPECT_EQ(unzip(*onlyB).size(), 2u);
  auto none = repo.ExportZip({"plg-unknown"}, kExportedAt);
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
  std::vector<ZipItem> tooMany = good("demo");
  while (tooMany.size() < kMaxArchiveEntries + 1) tooMany.push_back({"demo/f" + std::to_string(tooMany.size()), "x"});
  std::vector<ZipItem> bomb = good("demo");
  for (int i = 0; i < 17; ++i) bomb.push_back({"demo/zeros" + std::to_string(i), std::string(kMaxFileBytes, '\0')});
  // Folders each within the bounds of one plugin, over those of an import
  // together: five of 30 MiB unpacked, and nine of 1,000 files.
  std::vector<ZipItem> spread, crowd;
  for (int f = 0; f < 5; ++f) {
    const std::string folder = "p" + std::to_string(f);
    for (auto& item : good(folder)) spread.push_back(item);
    for (int i = 0; i < 15; ++i) spread.push_back({folder + "/z" + std::to_string(i), std::string(kMaxFileBytes, '\0')});
  }
  for (int f = 0; f < 9; ++f) {
    const std::string folder = "c" + std::to_string(f);
    for (auto& item : good(folder)) crowd.push_back(item);
    for (int i = 0; i < 998; ++i) crowd.push_back({folder + "/f" + std::to_string(i), "x"});
  }
  // Folders of nothing but a 2 MiB plugin.json each: past 32 MiB of
  // metadata together, while every other bound holds.
  std::vector<ZipItem> records;
  for (size_t f = 0; f <= kMaxArchiveBytes / kMaxFileBytes; ++f) {
    records.push_back({"r" + std::to_string(f) + "/plugin.json", std::string(kMaxFileBytes, ' ')});
  }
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
      {"blank name", buildZip({{"demo/plugin.json", record(" \\t")}, {"demo/index.html", "x"}}),
       "插件名称不能为空且最长 64 字符"},
      // Create and update refuse these, so a plugin imported with them could
      // never be saved again.
      {"name of 100,000 characters", buildZip({{"demo/plugin.json", record(std::string(100000, 'n'))}, {"demo/index.html", "x"}}),
       "插件名称不能为空且最长 64 字符"},
      {"name of 65 characters after a good folder",
       buildZip(with(good("one"), {{"two/plugin.json", record(std::string(65, 'n'))}, {"two/index.html", "x"}})),
       "插件名称不能为空且最长 64 字符"},
      {"description of 501 characters",
       buildZip({{"demo/plugin.json", "{\"name\":\"Demo\",\"description\":\"" + std::string(501, 'd') + "\"}"},
                 {"demo/index.html", "x"}}),
       "插件介绍最长 500 字符"},
      {"no index.html", buildZip({{"demo/plugin.json", record("Demo")}}), "插件缺少 index.html"},
      {"climbing entry", buildZip(with(good("demo"), {{"demo/../x", "y"}})), "文件路径不合法"},
      {"plugin.json in disguise", buildZip(with(good("demo"), {{"demo/./plugin.json", "{}"}})), "文件路径不合法"},
      {"file where a folder goes", buildZip(with(good("demo"), {{"demo/a", "1"}, {"demo/a/b", "2"}})), "文件路径不合法"},
      {"a good folder, then a bad one", buildZip(with(good("one"), {{"two/index.html", "x"}})),
       "压缩包内缺少 plugin.json"},
      {"installed market plugin",
       buildZip({{"m/plugin.json", record("M", ",\"market_id\":\"shop\",\"version\":\"2.0.0\"")}, {"m/index.html", "x"}}),
       "该市场插件已安装，请从插件市场更新；如需恢复备份，请先删除当前插件"},
      {"one market id twice",
       buildZip({{"m1/plugin.json", record("M", ",\"market_id\":\"other\",\"version\":\"1.0.0\"")},
                 {"m1/index.html", "x"},
                 {"m2/plugin.json", record("M", ",\"market_id\":\"other\",\"version\":\"1.0.0\"")},
                 {"m2/index.html", "x"}}),
       "该市场插件已安装，请从插件市场更新；如需恢复备份，请先删除当前插件"},
      {"entry over 2 MiB", buildZip(with(good("demo"), {{"demo/big", std::string(kMaxFileBytes + 1, 'a')}})),
       "压缩包内文件超过 2MB 上限"},
      {"a plugin of more than 1,024 files", buildZip(tooMany), "压缩包内插件 demo 的文件数量超过 1024 上限"},
      {"a plugin past 32 MiB unpacked", buildZip(bomb), "压缩包内插件 demo 解压后超过 32MB 上限"},
      {"plugins past 128 MiB unpacked together", buildZip(spread), "压缩包解压后合计超过 128MB 上限"},
      {"plugins of more than 8,192 files together", buildZip(crowd), "压缩包内文件数量合计超过 8192 上限"},
      {"plugin.json files past 32 MiB together", buildZip(records), "压缩包内 plugin.json 合计超过 32MB 上限"},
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
  // The bombs are small on the wire.
  EXPECT_LT(buildZip(bomb).size(), 1u << 20);
  EXPECT_LT(buildZip(spread).size(), 1u << 20);
}

TEST_F(ArchiveTest, EdgesOfTheCapsAreAccepted) {
  // 1,024 files in one plugin; folder entries do not count.
  std::vector<ZipItem> items = {{"demo/", ""}, {"demo/plugin.json", record("Demo")}, {"demo/index.html", "x"}};
  while (items.size() < kMaxArchiveEntries + 1) items.push_back({"demo/f" + std::to_string(items.size()), "x"});
  EXPECT_EQ(*repo.ImportZip(buildZip(items)), 1);
  // 32 MiB unpacked in one plugin.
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

// Each plugin within the bounds, the repository past them in all: the backup
// restores whole.
TEST_F(ArchiveTest, ARepositoryPastTheBoundsOfOnePluginRoundTrips) {
  const std::string zeros(kMaxFileBytes, '\0');
  std::vector<std::string> ids;
  for (const char* name : {"one", "two"}) {
    Plugin p = create(name);
    for (int i = 0; i < 600; ++i) ASSERT_TRUE(repo.WriteFile(p.id, "f/" + std::to_string(i), "x"));
    for (int i = 0; i < 9; ++i) ASSERT_TRUE(repo.WriteFile(p.id, "z/" + std::to_string(i), zeros));
    ids.push_back(p.id);
  }
  auto all = repo.ExportZip({}, kExportedAt);
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_GT(unzip(*all).size(), kMaxArchiveEntries);
  for (const auto& id : ids) ASSERT_TRUE(repo.Delete(id));
  auto n = repo.ImportZip(*all);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 2);
  for (const auto& p : list()) {
    EXPECT_EQ(repo.ListFiles(p.id)->size(), 610u) << p.name;
    EXPECT_EQ(*repo.ReadFile(p.id, "z/8"), zeros);
  }
}

// What the import would refuse, the export refuses first, naming the plugin;
// at the very bounds both go through.
TEST_F(ArchiveTest, ExportRefusesWhatTheImportCouldNotTakeBack) {
  const std::string refused = "插件“Wide”超出导入上限（最多 1024 个文件、单个文件 2MB、合计 32MB），导出后无法再导入";
  Plugin wide = create("Wide");
  const fs::path folder = base() / wide.id;
  // Exported here, imported into another repository.
  auto roundTrip = [&] {
    auto zip = repo.ExportZip({}, kExportedAt);
    if (!zip) return zip.error().Message();
    testing::TempDir elsewhere;
    Repo other{(elsewhere.path / "plugins").string()};
    auto n = other.ImportZip(*zip);
    return n ? std::to_string(*n) : n.error().Message();
  };

  // plugin.json, index.html and 1,022 more: 1,024 files; then 1,025.
  for (int i = 0; i < 1022; ++i) writeText(folder / "f" / std::to_string(i), "x");
  EXPECT_EQ(roundTrip(), "1");
  writeText(folder / "f" / "one-more", "x");
  auto over = repo.ExportZip({}, kExportedAt);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Is(ErrExportTooLarge));
  EXPECT_EQ(over.error().Message(), refused);
  fs::remove_all(folder / "f");

  // 32 MiB unpacked, then one byte more; and a file over 2 MiB.
  size_t total = fs::file_size(folder / "plugin.json") + fs::file_size(folder / "index.html");
  for (int i = 0; total + kMaxFileBytes <= kMaxArchiveBytes; ++i, total += kMaxFileBytes) {
    writeText(folder / "z" / std::to_string(i), std::string(kMaxFileBytes, '\0'));
  }
  writeText(folder / "z" / "rest", std::string(kMaxArchiveBytes - total, '\0'));
  EXPECT_EQ(roundTrip(), "1");
  writeText(folder / "z" / "rest", std::string(kMaxArchiveBytes - total + 1, '\0'));
  EXPECT_EQ(roundTrip(), refused);
  fs::remove_all(folder / "z");
  writeText(folder / "big", std::string(kMaxFileBytes + 1, 'a'));
  EXPECT_EQ(roundTrip(), refused);
}

// Plugins together at the bounds of a whole import export and import again;
// one plugin more and the export refuses them, while each alone still goes.
class WholeImportBounds : public ArchiveTest {
 protected:
  const std::string together =
      "所选插件合计超出导入上限（最多 8192 个文件、合计 128MB），导出后无法再导入；请分批选择插件导出";
  // Exported here, imported into another repository: the count, or the error.
  std::string roundTrip(const std::vector<std::string>& ids = {}) {
    auto zip = repo.ExportZip(ids, kExportedAt);
    if (!zip) return zip.error().Message();
    testing::TempDir elsewhere;
    Repo other{(elsewhere.path / "plugins").string()};
    auto n = other.ImportZip(*zip);
    return n ? std::to_string(*n) : n.error().Message();
  }
  // The plugins' files are links to one file: the repository reads them like
  // any other, and the disk is spared writing what the import writes anyway.
  void link(const std::string& data, const fs::path& to) {
    const fs::path source = tmp.path / ("source-" + std::to_string(data.size()));
    if (!fs::exists(source)) writeText(source, data);
    fs::create_directories(to.parent_path());
    fs::create_hard_link(source, to);
  }
};

TEST_F(WholeImportBounds, UnpackedBytes) {
  // Four plugins of 32 MiB each: 128 MiB in all.
  for (const char* name : {"A", "B", "C", "D"}) {
    const fs::path folder = base() / create(name).id;
    size_t total = fs::file_size(folder / "plugin.json") + fs::file_size(folder / "index.html");
    for (int i = 0; total + kMaxFileBytes <= kMaxArchiveBytes; ++i, total += kMaxFileBytes) {
      link(std::string(kMaxFileBytes, '\0'), folder / "z" / std::to_string(i));
    }
    writeText(folder / "z" / "rest", std::string(kMaxArchiveBytes - total, '\0'));
  }
  EXPECT_EQ(roundTrip(), "4");
  const std::string fifth = create("E").id;
  auto over = repo.ExportZip({}, kExportedAt);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Is(ErrExportTooLarge));
  EXPECT_EQ(over.error().Message(), together);
  EXPECT_EQ(roundTrip({fifth}), "1");
}

TEST_F(WholeImportBounds, Files) {
  // Eight plugins of 1,024 files each: 8,192 in all.
  for (int p = 0; p < 8; ++p) {
    const fs::path folder = base() / create("F" + std::to_string(p)).id;
    for (int i = 0; i < 1022; ++i) link("x", folder / "f" / std::to_string(i));
  }
  EXPECT_EQ(roundTrip(), "8");
  create("G");
  EXPECT_EQ(roundTrip(), together);
}

// An archive that would not fit the import's upload is refused too; alone, a
// plugin that does not fit is named.
TEST_F(ArchiveTest, ExportRefusesAnArchiveTooLargeToUpload) {
  std::string noise(kMaxFileBytes, '\0');
  uint32_t x = 2463534242u;
  for (char& c : noise) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  std::vector<std::string> ids;
  for (const char* name : {"Noise A", "Noise B"}) {
    Plugin p = create(name);
    for (int i = 0; i < 8; ++i) {
      noise[0] = static_cast<char>(i);
      ASSERT_TRUE(repo.WriteFile(p.id, "n/" + std::to_string(i), noise));
    }
    ids.push_back(p.id);
  }
  for (const auto& id : ids) ASSERT_TRUE(repo.ExportZip({id}, kExportedAt)) << id;
  auto both = repo.ExportZip({}, kExportedAt);
  ASSERT_FALSE(both);
  EXPECT_TRUE(both.error().Is(ErrExportTooLarge));
  EXPECT_EQ(both.error().Message(), "导出的压缩包超过 32MB，导出后无法再导入；请分批选择插件导出");

  // Within 32 MiB unpacked, but not within the upload once packed.
  for (int i = 8; i < 15; ++i) {
    noise[0] = static_cast<char>(i);
    ASSERT_TRUE(repo.WriteFile(ids[0], "n/" + std::to_string(i), noise));
  }
  ASSERT_TRUE(repo.WriteFile(ids[0], "n/15", noise.substr(0, kMaxFileBytes - 4096)));
  auto alone = repo.ExportZip({ids[0]}, kExportedAt);
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().Message(), "插件“Noise A”压缩后超过 32MB，导出后无法再导入");
}

// The market id and version of an archive stay only when they follow the
// market's rules, as an installation from the market checks them.
TEST_F(ArchiveTest, MarketFieldsOutsideTheMarketRulesAreDropped) {
  struct Case {
    std::string marketID, version;
    bool kept;
  };
  const Case cases[] = {
      {"shop-2", "1.2.0-rc.1", true},  {"../../Evil ID", "1.0.0", false}, {"good", "not-a-version", false},
      {"good", "", false},             {"", "1.0.0", false},             {"Good", "1.0.0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.marketID + " " + c.version);
    auto n = repo.ImportZip(buildZip(
        {{"m/plugin.json", record("M", ",\"market_id\":\"" + c.marketID + "\",\"version\":\"" + c.version + "\"")},
         {"m/index.html", "x"}}));
    ASSERT_TRUE(n) << n.error().Message();
    auto all = list();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].marketID, c.kept ? c.marketID : "");
    EXPECT_EQ(all[0].version, c.kept ? c.version : "");
    ASSERT_TRUE(repo.Delete(all[0].id));
  }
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
  // The longest name create takes, counted in characters, not bytes.
  std::string longName;
  for (int i = 0; i < 64; ++i) longName += "名";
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
  EXPECT_EQ(after.back().name, longName);
  // What was imported can be saved again as it is.
  EXPECT_TRUE(repo.Update(after.back().id, after.back().name, after.back().description, 0, std::nullopt));
}

}  // namespace
}  // namespace varnok::plugins
