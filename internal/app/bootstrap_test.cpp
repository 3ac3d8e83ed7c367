/*
 * Exercises start-up on real files: how the key file's path is derived, where the master key comes
 * from, and what New does when a step fails or the database is already open. The TempDir tests
 * steer key resolution through the key file and VARNOK_MASTER_KEY. A Bootstrap holds its
 * database's lock, so a test that opens the same path again must destroy the earlier one first.
 */
#include "internal/app/bootstrap.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/store/store_internal.h"

namespace varnok::app {
namespace {

namespace fs = std::filesystem;

// A missing file gives an empty string, the same as an empty one.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One directory per test, named by process id and test name, so that runs side by side do not
// share key files or locks.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / fs::path("varnok-app-" + std::to_string(::getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A key file left from an earlier run would be read instead of a new key being made.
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
  // Only the last extension goes, so backup.tar.db keeps its .tar. For .db the whole name counts
  // as the extension, unlike in std::filesystem, where it would be the stem. The path is also
  // normalised as text: in ./a/../b/x.db the a/.. pair cancels out and b/x.key remains.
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
  // No database is created here: resolveMasterKey takes only its path, and the default second
  // argument says that it holds no secrets.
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
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before it is read.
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
  // A blank key file does not count as missing, so no new key replaces it. Trimming leaves an
  // empty key, which the sealer's step turns down, hence that step's prefix.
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

TEST_F(TempDir, DatabaseFileIsPrivateAndLocked) {
  std::string db = (dir / "v.db").string();
  auto first = New(db);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat(db.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second opening of the same database is refused while the first holds
  // it, and allowed once it is gone.
  auto second = New(db);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().Message().starts_with("打开数据库失败: 数据库正被另一个 varnok 进程使用")) << second.error().Message();
  (void)first->Store->Close();
  // Assigning an error destroys the Bootstrap inside first, and its DatabaseLock with it; closing
  // the store alone would leave the lock held.
  first = std::unexpected(base::Error("released"));
  auto third = New(db);
  EXPECT_TRUE(third.has_value()) << third.error().Message();
}

// A database that holds sealed secrets never gets a new key: without its
// key file and without VARNOK_MASTER_KEY it does not open.
TEST_F(TempDir, SealedSecretsWithoutTheirKeyAreRefused) {
  struct Case {
    const char* name;
    const char* sql;
    bool refused;
  };
  // The first five rows count as sealed and must block a new key. The ai_api_key setting appears
  // in both groups, since its value decides.
  const Case cases[] = {
      {"server password", "INSERT INTO servers (name, host, username, password_enc) VALUES ('a', 'h', 'u', 'c2VhbGVk')", true},
      {"server key", "INSERT INTO servers (name, host, username, key_enc) VALUES ('a', 'h', 'u', 'c2VhbGVk')", true},
      {"proxy password", "INSERT INTO proxies (name, type, host, port, password_enc) VALUES ('p', 'socks', 'h', 1, 'x')", true},
      {"provider key", "INSERT INTO ai_providers (name, base_url, api_key, model) VALUES ('p', 'u', 'x', 'm')", true},
      {"sealed legacy key", "INSERT INTO settings (key, value) VALUES ('ai_api_key', 'AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA')", true},
      {"plain legacy key", "INSERT INTO settings (key, value) VALUES ('ai_api_key', 'sk-plain-key')", false},
      {"no secrets", "INSERT INTO groups (name) VALUES ('g')", false},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string db = (dir / ("s" + std::to_string(i++) + ".db")).string();
    {
      ::setenv("VARNOK_MASTER_KEY", "k", 1);
      // Made with a known key, so that it can be opened again below. The inner block ends its
      // life, and so its lock, before the path is reused.
      auto made = New(db);
      ::unsetenv("VARNOK_MASTER_KEY");
      ASSERT_TRUE(made.has_value()) << made.error().Message();
      auto ins = made->Store->WithTransaction([&](store::Conn& conn) -> base::Status {
        auto r = conn.Exec(c.sql);
        if (!r) return base::Fail(r.error());
        return base::Ok();
      });
      ASSERT_TRUE(ins) << ins.error().Message();
      (void)made->Store->Close();
    }
    fs::remove(keyFilePath(db));  // the database copied without its key file
    testing::internal::CaptureStdout();
    auto opened = New(db);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(!opened.has_value(), c.refused);
    // error() may be called only on a failed result; an unexpected success was already recorded by
    // the check above.
    if (c.refused && !opened) {
      EXPECT_TRUE(opened.error().Message().starts_with("主密钥初始化失败: 数据库中有加密保存的密码和密钥"));
      EXPECT_NE(opened.error().Message().find("VARNOK_MASTER_KEY"), std::string::npos);
      EXPECT_EQ(out, "");  // no first-run notice
      // A key file left behind by the refusal would be picked up by the next start, with a key
      // that opens nothing.
      EXPECT_FALSE(fs::exists(keyFilePath(db)));
      // The original key given through the environment opens it.
      ::setenv("VARNOK_MASTER_KEY", "k", 1);
      auto withEnv = New(db);
      ::unsetenv("VARNOK_MASTER_KEY");
      EXPECT_TRUE(withEnv.has_value());
    }
  }
}

}  // namespace
}  // namespace varnok::app
