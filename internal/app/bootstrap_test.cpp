#include "internal/app/bootstrap.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace varnok::app {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / fs::path("varnok-app-" + std::to_string(::getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    ::unsetenv("VARNOK_MASTER_KEY");
  }
  void TearDown() override {
    fs::remove_all(dir);
    ::unsetenv("VARNOK_MASTER_KEY");
  }
  fs::path dir;
};

TEST(KeyFilePath, Table) {
  struct Case {
    const char* db;
    const char* want;
  };
  const Case cases[] = {{"varnok.db", "varnok.key"},           {"data/app.sqlite3", "data/app.key"},
                        {"/srv/x/store", "/srv/x/store.key"},  {"backup.tar.db", "backup.tar.key"},
                        {".db", ".key"},                       {"dir/.db", "dir/.key"},
                        {"./a/../b/x.db", "b/x.key"},          {"/x.db", "/x.key"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.db);
    EXPECT_EQ(keyFilePath(c.db), c.want);
  }
  EXPECT_EQ(DataDir("varnok.db"), ".");
  EXPECT_EQ(DataDir("/srv/x/store"), "/srv/x");
}

TEST_F(TempDir, GeneratesThenReadsKey) {
  std::string db = (dir / "v.db").string();
  testing::internal::CaptureStdout();
  auto first = resolveMasterKey(db);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(first->key.size(), 64u);
  EXPECT_EQ(first->keyFile, (dir / "v.key").string());
  EXPECT_EQ(out, "首次运行：已自动生成主密钥并保存到 " + first->keyFile + "（无需手动配置）\n");
  EXPECT_EQ(readFile(first->keyFile), first->key);  // no line end
  struct stat st {};
  ASSERT_EQ(::stat(first->keyFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  testing::internal::CaptureStdout();
  auto second = resolveMasterKey(db);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(second->key, first->key);
}

TEST_F(TempDir, TrimsKeyFileAndEnvironmentWins) {
  std::string db = (dir / "v.db").string();
  std::ofstream(dir / "v.key") << "  abc \n";
  EXPECT_EQ(resolveMasterKey(db)->key, "abc");
  ::setenv("VARNOK_MASTER_KEY", " env-key ", 1);
  EXPECT_EQ(resolveMasterKey(db)->key, " env-key ");
  EXPECT_EQ(readFile(dir / "v.key"), "  abc \n");  // left alone

  std::string db2 = (dir / "w.db").string();
  EXPECT_EQ(resolveMasterKey(db2)->key, " env-key ");
  EXPECT_EQ(readFile(dir / "w.key"), " env-key ");
}

TEST_F(TempDir, NewReportsEachStep) {
  std::ofstream(dir / "blank.key") << " \n\t";
  auto b = New((dir / "blank.db").string());
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().Message(), "初始化加密失败: master key is required");

  auto missingDir = New((dir / "nope" / "x.db").string());
  ASSERT_FALSE(missingDir.has_value());
  EXPECT_TRUE(missingDir.error().Message().starts_with("打开数据库失败: ")) << missingDir.error().Message();

  fs::create_directories(dir / "keydir.key");  // a key "file" that cannot be read
  auto unreadable = New((dir / "keydir.db").string());
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_TRUE(unreadable.error().Message().starts_with("主密钥初始化失败: ")) << unreadable.error().Message();

  auto ok = New((dir / "good.db").string());
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_TRUE(ok->Store != nullptr);
}

}  // namespace
}  // namespace varnok::app
