// Installing and updating market packages, the clean-up of what an abrupt
// end left behind, and the submission package.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "internal/plugins/market.h"
#include "internal/plugins/plugins.h"
#include "internal/plugins/testing/archives.h"

namespace varnok::plugins {
namespace {

namespace fs = std::filesystem;
using testing::buildZip;
using testing::readText;
using testing::snapshot;
using testing::TempDir;
using testing::unzip;
using testing::writeText;
using testing::ZipItem;

// The id, the blanks around the name and the sort_order of 9 are there to be replaced or trimmed
// by the installation, so a test notices when the package's own values get through. Text passed as
// extra lands before the closing brace and has to start with a comma.
std::string meta(std::string_view version, std::string_view extra = "") {
  return "{\"market_id\":\"demo\",\"version\":\"" + std::string(version) +
         "\",\"id\":\"ignored\",\"name\":\" Demo \",\"description\":\"d\",\"sort_order\":9" + std::string(extra) + "}";
}

// A valid package of three entries, the folder entry included, with more appended behind them.
// Tests that aim at an exact entry count start from these three.
std::vector<ZipItem> package(std::string_view version, std::vector<ZipItem> more = {}) {
  std::vector<ZipItem> items = {{"demo/", ""}, {"demo/plugin.json", meta(version)}, {"demo/index.html", "<p>v</p>"}};
  items.insert(items.end(), more.begin(), more.end());
  return items;
}

class InstallTest : public testing::RepoFixture {
 protected:
  void expectNoStaging() { testing::expectNoStaging(base()); }
};

// One story in order: install, local changes, a refused repeat, then a real update. Each step
// needs the state the one before it left, so the steps cannot be moved around.
TEST_F(InstallTest, InstallThenUpdateInPlace) {
  // js/old.js is missing from the later 1.1.0 package, which lets the file list at the end show
  // that old files do not survive.
  auto first = repo.InstallMarket(buildZip(package("1.0.0", {{"demo/js/old.js", "old"}})), "demo", "1.0.0");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(first->id.starts_with("plg-"));
  EXPECT_EQ(first->marketID, "demo");
  EXPECT_EQ(first->version, "1.0.0");
  EXPECT_EQ(first->name, "Demo");
  // Not the 9 from the package: a new plugin starts at 0.
  EXPECT_EQ(first->sortOrder, 0);
  EXPECT_EQ(*repo.ReadFile(first->id, "js/old.js"), "old");
  // Only the record's fields survive of the package's plugin.json.
  EXPECT_EQ(readText(base() / first->id / "plugin.json"),
            "{\n  \"market_id\": \"demo\",\n  \"version\": \"1.0.0\",\n  \"id\": \"" + first->id +
                "\",\n  \"name\": \"Demo\",\n  \"description\": \"d\",\n  \"sort_order\": 0,\n  \"created_at\": \"" +
                first->createdAt + "\",\n  \"updated_at\": \"" + first->updatedAt + "\"\n}");
  expectNoStaging();

  // The administrator moved it and added a file; an update keeps its id,
  // creation time and place, and replaces its files whole.
  ASSERT_TRUE(repo.Update(first->id, "Demo", "d", 5, std::nullopt));
  ASSERT_TRUE(repo.WriteFile(first->id, "local.txt", "mine"));
  // The installed version offered again is refused too, because the new one has to be strictly
  // higher.
  auto again = repo.InstallMarket(buildZip(package("1.0.0")), "demo", "1.0.0");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "只能更新到更高版本；当前版本无效时请先导出并删除旧插件");
  auto updated = repo.InstallMarket(buildZip(package("1.1.0", {{"demo/js/new.js", "new"}})), "demo", "1.1.0");
  ASSERT_TRUE(updated) << updated.error().Message();
  EXPECT_EQ(updated->id, first->id);
  EXPECT_EQ(updated->createdAt, first->createdAt);
  EXPECT_EQ(updated->sortOrder, 5);
  EXPECT_EQ(updated->version, "1.1.0");
  // Neither js/old.js nor local.txt is left: the update swaps the whole folder and merges nothing.
  // plugin.json is not among the listed files.
  auto files = repo.ListFiles(first->id);
  EXPECT_EQ(*files, (std::vector<std::string>{"index.html", "js/new.js"}));
  // Still one plugin, so the update replaced the record rather than adding a second.
  ASSERT_EQ(repo.List()->size(), 1u);
  expectNoStaging();
}

// Version 1.0.0 is installed first, so a sound 1.1.0 package would be accepted as an update. A row
// built on 1.1.0 is therefore refused for the defect it names and not for its version.
TEST_F(InstallTest, RefusedPackagesChangeNothing) {
  auto installed = repo.InstallMarket(buildZip(package("1.0.0")), "demo", "1.0.0");
  ASSERT_TRUE(installed);
  // A bystander whose files are part of the snapshot; after the loop it also becomes the second
  // holder of the market id.
  const Plugin other = repo.Create("Other", "", "<p>o</p>")->plugin;

  // Filled from the three basic entries up to 1,025, one past the limit.
  std::vector<ZipItem> many = package("1.1.0");
  while (many.size() < 1025) many.push_back({"demo/f" + std::to_string(many.size()), "x"});
  std::vector<ZipItem> bomb = package("1.1.0");
  // Each file is exactly at the limit for a single file, so only the total can refuse them: 17
  // times 2 MiB is 34 MiB against 32. The row expects the message about unpacked size, so the zip
  // itself has to stay within the package limit.
  for (int i = 0; i < 17; ++i) bomb.push_back({"demo/z" + std::to_string(i), std::string(kMaxFileBytes, '\0')});
  const std::string pathErr = "插件包路径不合法";
  struct Case {
    const char* what;
    std::string zip;
    std::string version;
    std::string want;  // "" for the reader's own text
  };
  // A row gets the message of the first check it fails, so the order of checks in InstallMarket
  // matters here. The bad version is refused before the zip is opened. The mismatched pair 1.0.1
  // and 1.0.2 are both newer than 1.0.0, which leaves the mismatch as the only cause. In the last
  // row package and request agree on 1.0.0-rc.1, so it gets as far as the version order, where a
  // pre-release ranks below its release.
  const Case cases[] = {
      {"bad market version", buildZip(package("1.1.0")), "v1.1.0", "市场标识或版本不合法"},
      {"not a zip", "nope", "1.1.0", ""},
      {"too big", std::string(kMaxPackageBytes + 1, 'z'), "1.1.0", "插件包超过 32MB 上限"},
      {"two top folders", buildZip(package("1.1.0", {{"other/x.js", "x"}})), "1.1.0", "插件包只能包含一个顶层目录"},
      {"file outside a folder", buildZip({{"index.html", "<p></p>"}}), "1.1.0", "插件包文件必须位于顶层插件目录内"},
      {"case duplicates", buildZip(package("1.1.0", {{"demo/a.js", "1"}, {"demo/A.js", "2"}})), "1.1.0",
       "插件包包含重复路径"},
      {"folder and file of one name", buildZip(package("1.1.0", {{"demo/Lib/", ""}, {"demo/lib", "2"}})), "1.1.0",
       "插件包包含重复路径"},
      {"con", buildZip(package("1.1.0", {{"demo/con", "1"}})), "1.1.0", pathErr},
      {"aux.js", buildZip(package("1.1.0", {{"demo/aux.js", "1"}})), "1.1.0", pathErr},
      {"COM1 folder", buildZip(package("1.1.0", {{"demo/COM1/x.js", "1"}})), "1.1.0", pathErr},
      {"trailing dot", buildZip(package("1.1.0", {{"demo/a.", "1"}})), "1.1.0", pathErr},
      {"trailing blank", buildZip(package("1.1.0", {{"demo/a ", "1"}})), "1.1.0", pathErr},
      {"colon", buildZip(package("1.1.0", {{"demo/a:b", "1"}})), "1.1.0", pathErr},
      {"climbing", buildZip(package("1.1.0", {{"demo/../x", "1"}})), "1.1.0", pathErr},
      {"doubled slash", buildZip(package("1.1.0", {{"demo//x", "1"}})), "1.1.0", pathErr},
      {"symlink", buildZip(package("1.1.0", {{"demo/l", "/etc/passwd", S_IFLNK | 0777}})), "1.1.0",
       "插件包不允许链接或特殊文件"},
      {"fifo", buildZip(package("1.1.0", {{"demo/p", "", S_IFIFO | 0644}})), "1.1.0", "插件包不允许链接或特殊文件"},
      {"1,025 entries", buildZip(many), "1.1.0", "插件包文件数量超过 1024 上限"},
      {"file over 2 MiB", buildZip(package("1.1.0", {{"demo/big", std::string(kMaxFileBytes + 1, 'b')}})), "1.1.0",
       "插件包解压大小超限（单文件 2MB，总计 32MB）"},
      {"bomb past 32 MiB", buildZip(bomb), "1.1.0", "插件包解压大小超限（单文件 2MB，总计 32MB）"},
      {"no plugin.json", buildZip({{"demo/index.html", "x"}}), "1.1.0", "插件缺少有效的 plugin.json"},
      {"broken plugin.json", buildZip({{"demo/plugin.json", "{"}, {"demo/index.html", "x"}}), "1.1.0",
       "插件缺少有效的 plugin.json"},
      {"mismatched version", buildZip(package("1.0.1")), "1.0.2", "插件包的 market_id 或 version 与清单不一致"},
      {"another pre-release", buildZip(package("1.1.0")), "1.1.0-x", "插件包的 market_id 或 version 与清单不一致"},
      {"name too long",
       buildZip({{"demo/plugin.json", "{\"market_id\":\"demo\",\"version\":\"1.1.0\",\"name\":\"" +
                                          std::string(65, 'n') + "\"}"},
                 {"demo/index.html", "x"}}),
       "1.1.0", "插件名称或介绍不合法"},
      {"blank page", buildZip({{"demo/plugin.json", meta("1.1.0")}, {"demo/index.html", " \n\t "}}), "1.1.0",
       "插件缺少非空 index.html"},
      {"not newer", buildZip(package("1.0.0-rc.1")), "1.0.0-rc.1",
       "只能更新到更高版本；当前版本无效时请先导出并删除旧插件"},
  };
  // Taken once, after both plugins exist, and compared after each row, so a changed file or a
  // forgotten staging folder shows up at the row that caused it.
  const auto before = snapshot(base());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = repo.InstallMarket(c.zip, "demo", c.version);
    // Stops the test when a package is accepted, since the snapshot would then differ for the rows
    // that follow, and prints the id it was given.
    ASSERT_FALSE(got) << got->id;
    if (!c.want.empty()) {
      EXPECT_EQ(got.error().Message(), c.want);
    }
    EXPECT_EQ(snapshot(base()), before);
  }
  // Two local plugins with one market id cannot be told apart.
  writeText(base() / other.id / "plugin.json",
            "{\"market_id\":\"demo\",\"version\":\"0.1.0\",\"id\":\"" + other.id + "\",\"name\":\"Other\"}");
  // 2.0.0 is newer than both records, so the version order cannot be what refuses it.
  EXPECT_EQ(repo.InstallMarket(buildZip(package("2.0.0")), "demo", "2.0.0").error().Message(),
            "存在重复市场标识，请先清理重复插件");
  expectNoStaging();
}

// The accepted side of the limits tested above: names that only resemble the reserved ones (com0,
// COM10 and console, where con and COM1 are refused), a plugin.json in a subfolder, and exactly
// kMaxArchiveEntries entries. The plugin.json in the subfolder counts as an ordinary file.
TEST_F(InstallTest, EdgesThatAreAccepted) {
  std::vector<ZipItem> items = package("1.0.0", {{"demo/com0.js", "1"}, {"demo/COM10", "2"}, {"demo/console", "3"},
                                                 {"demo/sub/plugin.json", "{}"}});
  while (items.size() < kMaxArchiveEntries) items.push_back({"demo/f" + std::to_string(items.size()), "x"});
  auto got = repo.InstallMarket(buildZip(items), "demo", "1.0.0");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(repo.ListFiles(got->id)->size(), kMaxArchiveEntries - 2);  // less the folder and plugin.json entries
}

// Four leftovers, one for each way through RemoveStaging. "aaa" is no backup and is deleted; "bbb"
// names the id of a plugin that is in place and is deleted; "ccc" names a free id and is moved
// back there; "ddd" has no plugin.json to read and is deleted.
TEST_F(InstallTest, LeftOversOfAnAbruptEndAreCleanedUp) {
  auto kept = repo.InstallMarket(buildZip(package("1.0.0")), "demo", "1.0.0");
  ASSERT_TRUE(kept);
  // A staging folder, the backup of a plugin whose update completed, and the
  // backup of one whose update was cut short between its two renames.
  writeText(base() / ".market-stage-aaa" / "index.html", "half");
  fs::create_directories(base() / ".market-stage-bbb-backup");
  writeText(base() / ".market-stage-bbb-backup" / "plugin.json", "{\"id\":\"" + kept->id + "\",\"name\":\"old\"}");
  writeText(base() / ".market-stage-ccc-backup" / "plugin.json", "{\"id\":\"plg-lost\",\"name\":\"Lost\"}");
  writeText(base() / ".market-stage-ccc-backup" / "index.html", "<p>lost</p>");
  writeText(base() / ".market-stage-ddd-backup" / "junk", "x");
  ASSERT_TRUE(repo.RemoveStaging());
  expectNoStaging();
  auto list = repo.List();
  ASSERT_TRUE(list) << list.error().Message();
  // The installed plugin and the restored one.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(repo.Get("plg-lost")->code, "<p>lost</p>");
  // Still the installed version, so the "bbb" backup with the same id did not overwrite it.
  EXPECT_EQ(repo.Meta(kept->id)->version, "1.0.0");
  // A repository whose folder was never made has nothing to clean.
  Repo fresh((tmp.path / "nowhere").string());
  EXPECT_TRUE(fresh.RemoveStaging());
}

// Starts each test with a plugin of two files besides plugin.json. The "<", ">" and "&" in its
// name and description make the escaping in the packed metadata visible.
class PublicationZipTest : public InstallTest {
 protected:
  void SetUp() override {
    auto made = repo.Create("Pub <x>", "d & e", "<p>page</p>");
    ASSERT_TRUE(made);
    id = made->plugin.id;
    ASSERT_TRUE(repo.WriteFile(id, "js/app.js", "run()"));
  }
  std::string id;
};

// Pins the package down to the byte: unchanged files and arguments give an identical zip, so
// nothing that varies between two calls, such as the current time, may get into it.
TEST_F(PublicationZipTest, SameFilesSameBytes) {
  auto first = repo.PublicationZip(id, "pub", "1.0.0");
  ASSERT_TRUE(first) << first.error().Message();
  auto second = repo.PublicationZip(id, "pub", "1.0.0");
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  auto entries = unzip(*first);
  std::vector<std::string> names;
  for (const auto& [n, d] : entries) names.push_back(n);
  // Paths are sorted and lie under the market id "pub", not under the plugin's local id.
  EXPECT_EQ(names, (std::vector<std::string>{"pub/index.html", "pub/js/app.js", "pub/plugin.json"}));
  // Index 2 is plugin.json by the order just checked. Only four fields are packed; the local id,
  // sort order and times stay out.
  EXPECT_EQ(entries[2].second,
            "{\"market_id\":\"pub\",\"version\":\"1.0.0\",\"name\":\"Pub \\u003cx\\u003e\",\"description\":\"d "
            "\\u0026 e\"}");
  // Another version or one changed byte changes the package.
  EXPECT_NE(*repo.PublicationZip(id, "pub", "1.0.1"), *first);
  ASSERT_TRUE(repo.WriteFile(id, "js/app.js", "run();"));
  // One added semicolon is the whole difference here; id and version are those of the first
  // package.
  EXPECT_NE(*repo.PublicationZip(id, "pub", "1.0.0"), *first);
}

// Each row damages a plugin that can be published, expects one message and repairs the damage, so
// all rows share one folder.
TEST_F(PublicationZipTest, Refusals) {
  const fs::path folder = base() / id;
  struct Case {
    const char* what;
    // undo has to reverse arrange completely, or the rows after it would fail for the wrong
    // reason.
    std::function<void()> arrange, undo;
    std::string want;
  };
  // The first row needs a file system that tells "Docs" from "docs"; elsewhere the two names
  // cannot exist side by side.
  const Case cases[] = {
      {"case duplicates", [&] { fs::create_directories(folder / "Docs"); writeText(folder / "docs", "x"); },
       [&] { fs::remove_all(folder / "Docs"); fs::remove(folder / "docs"); }, "插件包含大小写重复路径"},
      {"AUX", [&] { writeText(folder / "aux.txt", "x"); }, [&] { fs::remove(folder / "aux.txt"); },
       "插件包含不支持的文件路径"},
      {"trailing dot", [&] { writeText(folder / "a.", "x"); }, [&] { fs::remove(folder / "a."); },
       "插件包含不支持的文件路径"},
      {"symlink", [&] { fs::create_symlink("/etc/passwd", folder / "link"); }, [&] { fs::remove(folder / "link"); },
       "投稿不允许链接文件"},
      {"fifo", [&] { ::mkfifo((folder / "pipe").c_str(), 0600); }, [&] { fs::remove(folder / "pipe"); },
       "投稿不允许特殊文件"},
      {"big file", [&] { writeText(folder / "big", std::string(kMaxFileBytes + 1, 'b')); },
       [&] { fs::remove(folder / "big"); }, "投稿单文件不能超过 2MB"},
      {"blank page", [&] { writeText(folder / "index.html", "  "); },
       [&] { writeText(folder / "index.html", "<p>page</p>"); }, "投稿需要 plugin.json 和非空 index.html"},
      {"foreign metadata",
       [&] { fs::copy_file(folder / "plugin.json", tmp.path / "saved.json");
             // The id differs from the name of the folder that holds the file. The saved copy lies
             // outside the plugin's folder, so it does not become one of the files to pack.
             writeText(folder / "plugin.json", "{\"id\":\"plg-else\",\"name\":\"x\"}"); },
       [&] { fs::copy_file(tmp.path / "saved.json", folder / "plugin.json", fs::copy_options::overwrite_existing); },
       "插件元数据不合法"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    auto got = repo.PublicationZip(id, "pub", "1.0.0");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
    c.undo();
    // Shows that undo worked and that the refusal came from the damage alone.
    ASSERT_TRUE(repo.PublicationZip(id, "pub", "1.0.0"));
  }
  // Market ids take no capital letters and versions need all three numbers; both mistakes share
  // one message.
  EXPECT_EQ(repo.PublicationZip(id, "Pub", "1.0.0").error().Message(), "市场标识或版本不合法");
  EXPECT_EQ(repo.PublicationZip(id, "pub", "1.0").error().Message(), "市场标识或版本不合法");
  EXPECT_TRUE(repo.PublicationZip("plg-none", "pub", "1.0.0").error().Is(ErrPluginNotFound));

  // Entries count files and folders together: 1,024 pass, 1,025 do not.
  // There are four now (index.html, js, js/app.js, plugin.json).
  for (int i = 4; i < 1024; ++i) writeText(folder / "many" / std::to_string(i), "x");  // the folder is one more
  EXPECT_EQ(repo.PublicationZip(id, "pub", "1.0.0").error().Message(), "插件文件数量超过 1024 上限");
  // One file less gives exactly 1,024, which passes.
  fs::remove(folder / "many" / "4");
  EXPECT_TRUE(repo.PublicationZip(id, "pub", "1.0.0"));
}

}  // namespace
}  // namespace varnok::plugins
