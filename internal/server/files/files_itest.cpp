// The file-manager routes end to end: a real App and HTTP server, the real
// sshd of the test peers. Each test works in a fresh folder below the test
// user's home and removes it afterwards.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/testing/eventually.h"
#include "internal/base/testing/shell.h"
#include "internal/server/core.h"
#include "internal/server/files/files_internal.h"
#include "internal/server/testing/apptest.h"
#include "internal/server/testing/peer.h"
#include "internal/store/store.h"
#include "internal/base/random.h"
#include "internal/base/shell.h"
#include "internal/base/strings.h"
#include "internal/sftp/held.h"
#include "internal/sftp/hub.h"
#include "internal/sftp/paths.h"
#include "tests/procs/procs.h"
#include "tests/testhost/testhost.h"

namespace varnok::server {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
namespace fs = std::filesystem;
using testing::Client;
using testing::Harness;
using testing::Response;

std::string readLocal(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string urlEncode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Whether a chunked body (what follows the header) reaches its last chunk.
bool chunkedBodyEnds(std::string_view body) {
  for (;;) {
    size_t eol = body.find("\r\n");
    if (eol == std::string_view::npos) return false;
    size_t size = std::stoul(std::string(body.substr(0, eol)), nullptr, 16);
    if (size == 0) return body.substr(eol + 2).starts_with("\r\n");
    if (body.size() < eol + 2 + size + 2) return false;
    body.remove_prefix(eol + 2 + size + 2);
  }
}

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    auto found = testing::PeerFromEnv();
    if (!found) GTEST_SKIP() << testing::kNoPeer;
    p = *found;
    struct passwd* pw = getpwnam(p.user.c_str());
    ASSERT_NE(pw, nullptr);
    uid = pw->pw_uid;
    gid = pw->pw_gid;
    std::string tmpl = p.home + "/files-itest-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    ASSERT_EQ(chown(dir.c_str(), uid, gid), 0);
    h = std::make_unique<Harness>();
    admin = std::make_unique<Client>(h->AdminClient());
    // On the sshd at OpenSSH's default session limit, as hosts have it.
    id = testing::AddPeerServer(*admin, p, "files", {.port = p.defaultSessionsPort});
    ASSERT_GT(id, 0);
  }
  void TearDown() override {
    h.reset();
    if (dir.empty()) return;
    std::error_code ec;
    for (auto& e : fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec)) {
      if (e.is_directory(ec) && !e.is_symlink(ec)) {
        fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
      }
    }
    fs::remove_all(dir, ec);
  }

  fs::path mk(const std::string& rel, std::optional<std::string> content = std::nullopt, mode_t mode = 0) {
    fs::path path = fs::path(dir) / rel;
    if (content) {
      std::ofstream(path, std::ios::binary) << *content;
    } else {
      fs::create_directory(path);
    }
    // The owner first: a change of owner drops set-user-id and set-group-id.
    EXPECT_EQ(lchown(path.c_str(), uid, gid), 0);
    EXPECT_EQ(chmod(path.c_str(), mode ? mode : (content ? 0644 : 0755)), 0);
    return path;
  }
  std::string remote(const std::string& rel) const { return dir + "/" + rel; }
  std::string op(const std::string& name, int64_t server = -1) const {
    return fmt::format("/api/sftp/{}/{}", server < 0 ? id : server, name);
  }
  Response post(Client& c, const std::string& name, const base::Json& body,
                const std::map<std::string, std::string>& headers = {}) {
    return c.Do("POST", op(name), body.dump(), headers);
  }
  Response list(const std::string& path) { return admin->Get(op("list") + "?path=" + urlEncode(path)); }

  testing::TestPeer p;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string dir;
  std::unique_ptr<Harness> h;
  std::unique_ptr<Client> admin;
  int64_t id = 0;
};

TEST(FilesRoutes, DispatcherAndGuard) {
  Harness h;
  auto admin = h.AdminClient();
  struct Case {
    std::string method, target;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"GET", "/api/sftp/5/list/?path=/", 400, "not found"},  // reaches list: no server 5
      {"GET", "/api/sftp/5", 404, "not found"},
      {"GET", "/api/sftp/5/list/x", 404, "not found"},
      {"GET", "/api/sftp/x/list", 400, "invalid server id"},
      {"GET", "/api/sftp/5/upload", 404, "not found"},
      {"POST", "/api/sftp/5/upload/pause", 404, "not found"},
      {"GET", "/api/sftp/5/frobnicate", 404, "not found"},
      {"POST", "/api/sftp/5/list", 405, "method not allowed"},
      {"GET", "/api/sftp/5/mkdir", 405, "method not allowed"},
      {"GET", "/api/sftp/5/list", 400, "path is required"},
      {"POST", "/api/sftp/5/chmod", 400, "path/mode are required and mode must be 0-7777"},
      {"POST", "/api/sftp/5/upload/commit", 400, "upload_id is required"},
      {"POST", "/api/sftp/5/upload/chunk", 400, "invalid multipart form"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto res = admin.Do(c.method, c.target, c.method == "POST" ? "{}" : "");
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_EQ(res.Json().value("error", ""), c.error);
  }
  auto anonymous = h.NewClient().Get("/api/sftp/5/list?path=/");
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(anonymous.Json()["error"], "未登录");
}

// The journal of temporary files keeps a stored server's across a restart
// (names that are not UTF-8 included), with the proof of each once it was
// made (a later note without one keeps it), and nothing of a guest's.
TEST(UploadJournal, KeepsStoredServersFilesAcrossARestart) {
  Harness h;
  const std::string srv5 = sftp::SessionKey(sftp::ServerKeyPrefix(5), {});
  const std::string srv6 = sftp::SessionKey(sftp::ServerKeyPrefix(6), {});
  const std::string guest = sftp::SessionKey(sftp::GuestKeyPrefix("tok"), {});
  const std::string latin = "/a/caf\xE9/.y.uploading-2";
  {
    uploadJournal j(*h.store);
    j.Made(srv5, "/a/.x.uploading-1", "");
    j.Made(srv5, latin, "");
    j.Made(srv5, latin, "item:8:9");
    j.Made(srv5, latin, "");
    j.Made(srv6, "/b/.z.uploading-3", "");
    j.Made(guest, "/g/.g.uploading-4", "");
    j.Gone(srv5, "/a/.x.uploading-1");
  }
  using Pending = std::map<int64_t, std::vector<sftp::Noted>>;
  uploadJournal again(*h.store);
  EXPECT_EQ(again.Pending(), (Pending{{5, {{latin, "item:8:9"}}}, {6, {{"/b/.z.uploading-3", ""}}}}));
  again.DropServer(6);
  again.Gone(srv5, latin);
  EXPECT_EQ(uploadJournal(*h.store).Pending(), Pending{});
}

// A noted path that no host takes is forgotten when the journal is read (it
// was never made, and naming it can end the host's SFTP server); the
// others stay.
TEST(UploadJournal, ForgetsPathsNoHostTakes) {
  Harness h;
  const std::string longName = "/d/" + std::string(256, 'n');
  const std::string longPath = "/" + std::string(12 << 20, '/');
  const base::Json row = {{"5", {longName, "/d/.x.uploading-1", longPath}}, {"6", {longPath}}};
  ASSERT_TRUE(h.store->SetSetting(kUploadTempFilesSetting, row.dump()));
  using Pending = std::map<int64_t, std::vector<sftp::Noted>>;
  EXPECT_EQ(uploadJournal(*h.store).Pending(), (Pending{{5, {{"/d/.x.uploading-1", ""}}}}));
  // Forgotten in the row as well.
  auto stored = h.store->GetSetting(kUploadTempFilesSetting);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, R"({"5":["/d/.x.uploading-1"]})");
}

TEST_F(Files, BrowseAndChange) {
  mk("Beta");
  mk("alpha2");
  mk("alpha", "a");
  mk("Gamma", "g", 04755);
  mk("empty");
  auto res = list(dir);
  ASSERT_EQ(res.status, 200) << res.body;
  auto j = res.Json();
  EXPECT_EQ(j["path"], dir);
  std::vector<std::string> names;
  for (auto& e : j["entries"]) names.push_back(e["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha2", "Beta", "empty", "alpha", "Gamma"}));
  EXPECT_EQ(j["entries"][4]["mode"], 493);
  EXPECT_EQ(j["entries"][4]["special"], 04000);
  EXPECT_FALSE(j["entries"][3].contains("special"));
  EXPECT_EQ(j["entries"][4]["owner"], p.user);
  EXPECT_EQ(j["entries"][0]["is_dir"], true);
  EXPECT_TRUE(j["entries"][0]["mtime"].get<std::string>().size() >= 20);
  EXPECT_EQ(list(remote("empty")).body, fmt::format("{{\"path\":\"{}\",\"entries\":[]}}\n", remote("empty")));
  auto missing = list(remote("nope"));
  EXPECT_EQ(missing.status, 502);
  EXPECT_EQ(missing.Json()["error"], "列目录失败: 不存在: " + remote("nope")) << missing.body;

  EXPECT_EQ(post(*admin, "mkdir", {{"path", remote("made")}}).status, 200);
  EXPECT_TRUE(fs::is_directory(remote("made")));
  auto again = post(*admin, "mkdir", {{"path", remote("made")}});
  EXPECT_EQ(again.status, 502);
  EXPECT_EQ(again.Json()["error"], "创建文件夹失败: 已存在: " + remote("made"));
  auto overFile = post(*admin, "mkdir", {{"path", remote("alpha")}});
  EXPECT_EQ(overFile.status, 502);
  EXPECT_EQ(overFile.Json()["error"], "创建文件夹失败: 已存在: " + remote("alpha"));
  EXPECT_EQ(readLocal(remote("alpha")), "a");
  EXPECT_EQ(post(*admin, "rename", {{"old_path", remote("alpha")}, {"new_path", remote("omega")}}).status, 200);
  EXPECT_EQ(readLocal(remote("omega")), "a");
  EXPECT_EQ(post(*admin, "chmod", {{"path", remote("omega")}, {"mode", 4095}}).status, 200);
  struct stat sb {};
  ASSERT_EQ(::stat(remote("omega").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 07777u);
  EXPECT_EQ(post(*admin, "chmod", {{"path", remote("omega")}, {"mode", 4096}}).status, 400);
  // A missing mode is not 0.
  for (const auto& body : {base::Json{{"path", remote("omega")}}, base::Json{{"path", remote("omega")}, {"mode", nullptr}}}) {
    auto missing = post(*admin, "chmod", body);
    EXPECT_EQ(missing.status, 400) << body.dump();
    EXPECT_EQ(missing.Json()["error"], "path/mode are required and mode must be 0-7777");
  }
  ASSERT_EQ(::stat(remote("omega").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 07777u);
  EXPECT_EQ(post(*admin, "chmod", {{"path", remote("omega")}, {"mode", 0}}).status, 200);
  ASSERT_EQ(::stat(remote("omega").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0u);

  // A tree holding a link to a folder outside it: the link goes, not its target.
  auto outside = mk("outside");
  mk("outside/keep", "k");
  mk("tree");
  mk("tree/sub");
  mk("tree/sub/f", "f");
  fs::create_directory_symlink(outside, remote("tree/link"));
  EXPECT_EQ(post(*admin, "remove", {{"path", remote("tree")}}).status, 200);
  EXPECT_FALSE(fs::exists(fs::symlink_status(remote("tree"))));
  EXPECT_EQ(readLocal(remote("outside/keep")), "k");
}

// The owners of a listing come with the directory read: on a login for SFTP
// only, where no command runs, too.
TEST_F(Files, OwnersComeWithTheDirectoryRead) {
  const int sftpOnly = std::atoi(testhost::Env("VARNOK_TEST_SSH_PORT_SFTP_ONLY").c_str());
  if (sftpOnly == 0) GTEST_SKIP() << "VARNOK_TEST_SSH_PORT_SFTP_ONLY not set";
  mk("mine", "m");
  ASSERT_EQ(lchown(mk("roots", "r").c_str(), 0, 0), 0);
  mk("a folder");
  const int64_t only = testing::AddPeerServer(*admin, p, "sftp-only", {.port = sftpOnly});
  ASSERT_GT(only, 0);
  for (const int64_t server : {id, only}) {
    SCOPED_TRACE(server == id ? "a login with a shell" : "a login for SFTP only");
    auto res = admin->Get(op("list", server) + "?path=" + urlEncode(dir));
    ASSERT_EQ(res.status, 200) << res.body;
    const auto listed = res.Json();
    std::map<std::string, std::string> owners;
    for (auto& e : listed["entries"]) owners[e["name"]] = e.value("owner", "");
    EXPECT_EQ(owners, (std::map<std::string, std::string>{{"a folder", p.user}, {"mine", p.user}, {"roots", "root"}}));
  }
}

// On a login with a shell, a listing runs no command for its owners (a
// channel of the pooled connection each time), unless the directory read
// shows one as a number only: then the owner command says what it knows.
TEST(FileListing, OwnersNeedACommandOnlyWhereTheServerShowsNumbers) {
  if (testhost::Env("VARNOK_TEST_HOST_PORT").empty()) GTEST_SKIP() << "no test host (scripts/test-host start)";
  const testing::TestPeer plain{testhost::Env("VARNOK_TEST_HOST_ADDR"), testhost::Env("VARNOK_TEST_HOST_PLAIN_USER"),
                                testhost::Env("VARNOK_TEST_HOST_PLAIN_PASSWORD"),
                                std::atoi(testhost::Env("VARNOK_TEST_HOST_PORT").c_str())};
  const std::string folder = testhost::Env("VARNOK_TEST_HOST_PLAIN_HOME") + "/owners-" + *base::RandomHex(6);
  const std::string q = base::ShellQuote(folder);
  ASSERT_EQ(testhost::HostExec(fmt::format("mkdir -p {0}/named {0}/numbered && : > {0}/named/f && : > {0}/numbered/f "
                                           "&& : > {0}/numbered/n && chown 4242:4242 {0}/numbered/n && chown -R {1} {0}/named "
                                           "&& echo ok",
                                           q, plain.user)),
            "ok\n");
  Harness h;
  Client admin = h.AdminClient();
  const int64_t id = testing::AddPeerServer(admin, plain, "owners");
  ASSERT_GT(id, 0);
  struct Case {
    std::string sub;
    std::map<std::string, std::string> owners;
    bool command;  // the owner command ran for it
  };
  const Case cases[] = {
      {"named", {{"f", plain.user}}, false},
      {"numbered", {{"f", "root"}, {"n", "4242"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sub);
    const std::string path = folder + "/" + c.sub;
    const size_t mark = testhost::CommandLogMark();
    auto res = admin.Get(fmt::format("/api/sftp/{}/list?path={}", id, path));
    ASSERT_EQ(res.status, 200) << res.body;
    const auto listed = res.Json();
    std::map<std::string, std::string> owners;
    for (auto& e : listed["entries"]) owners[e["name"]] = e.value("owner", "");
    EXPECT_EQ(owners, c.owners);
    const auto commands = testhost::CommandsSince(mark);
    const bool ran = std::ranges::any_of(commands, [&](const std::string& cmd) {
      return cmd.starts_with("find -H ") && cmd.find(sftp::ShellPath(path)) != std::string::npos;
    });
    EXPECT_EQ(ran, c.command);
  }
  testhost::HostExec("rm -rf -- " + q);
}

// A path longer than any host takes, or with a name longer than any host
// takes, is refused by every file route with 400 before anything is sent to
// the host or noted; the longest that fit pass on.
TEST_F(Files, PathsNoHostTakesAreRefusedBeforeAnythingIsSent) {
  const std::string tooLong = "/" + std::string(12 << 20, 'p');
  const std::string longName = remote(std::string(256, 'n'));
  const std::string pathRefusal = fmt::format("路径过长（{} 字节，主机最多接受 4096 字节）", tooLong.size());
  const std::string nameRefusal = "路径中的名称过长（256 字节，主机最多接受 255 字节）";
  // Sent in a query, a path stays within what a request line may carry.
  const std::string queryLong = "/" + std::string(4200, 'q');
  const std::string queryRefusal = "路径过长（4201 字节，主机最多接受 4096 字节）";
  struct Case {
    std::string name;
    Response res;
    std::string error;
  };
  auto get = [&](const std::string& route, const std::string& path) {
    return admin->Get(op(route) + "?path=" + urlEncode(path));
  };
  mk("ok", "x");
  const Case cases[] = {
      {"list", get("list", queryLong), queryRefusal},
      {"list, long name", get("list", longName), nameRefusal},
      {"read", get("read", queryLong), queryRefusal},
      {"download", get("download", longName), nameRefusal},
      {"mkdir", post(*admin, "mkdir", {{"path", tooLong}}), pathRefusal},
      {"rename from", post(*admin, "rename", {{"old_path", longName}, {"new_path", remote("x")}}), nameRefusal},
      {"rename to", post(*admin, "rename", {{"old_path", remote("ok")}, {"new_path", tooLong}}), pathRefusal},
      {"remove", post(*admin, "remove", {{"path", tooLong}}), pathRefusal},
      {"chmod", post(*admin, "chmod", {{"path", longName}, {"mode", 0644}}), nameRefusal},
      {"copy", post(*admin, "copy", {{"src", remote("ok")}, {"dst", longName}}), nameRefusal},
      {"move", post(*admin, "move", {{"src", tooLong}, {"dst", remote("y")}}), pathRefusal},
      {"save", post(*admin, "write", {{"path", longName}, {"content", "x"}}), nameRefusal},
      {"upload start", post(*admin, "upload/start", {{"path", tooLong}, {"size", 1}}), pathRefusal},
      {"upload start, long name", post(*admin, "upload/start", {{"path", longName}, {"size", 1}}), nameRefusal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.res.status, 400);
    EXPECT_EQ(c.res.Json().value("error", ""), c.error) << c.res.body.substr(0, 200);
  }
  // Nothing reached the host: no session, no upload, nothing noted.
  EXPECT_EQ(h->app->Files().Hub().SessionCount(), 0u);
  EXPECT_EQ(h->app->Files().Hub().UploadCount(), 0u);
  auto noted = h->store->GetSetting(kUploadTempFilesSetting);
  ASSERT_TRUE(noted);
  EXPECT_FALSE(noted->has_value()) << **noted;
  // The longest name a host takes passes on to the host.
  const std::string longest = remote(std::string(255, 'n'));
  EXPECT_EQ(post(*admin, "mkdir", {{"path", longest}}).status, 200);
  EXPECT_TRUE(fs::is_directory(longest));
}

TEST_F(Files, ReadLimitAndDownloadsToTheRealEnd) {
  mk("exact", std::string(2 * 1024 * 1024, 'x'));
  mk("over", std::string(2 * 1024 * 1024 + 1, 'x'));
  auto exact = admin->Get(op("read") + "?path=" + urlEncode(remote("exact")));
  EXPECT_EQ(exact.status, 200);
  EXPECT_EQ(exact.body.size(), 2u * 1024 * 1024);
  EXPECT_EQ(exact.Header("content-type"), "text/plain; charset=utf-8");
  auto over = admin->Get(op("read") + "?path=" + urlEncode(remote("over")));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.Json()["error"], "文件过大，请使用下载");
  auto gone = admin->Get(op("read") + "?path=" + urlEncode(remote("gone")));
  EXPECT_EQ(gone.status, 502);
  EXPECT_TRUE(gone.Json()["error"].get<std::string>().starts_with("打开文件失败: "));

  auto status = admin->Get(op("download") + "?path=/proc/self/status");
  ASSERT_EQ(status.status, 200);
  EXPECT_TRUE(status.body.starts_with("Name:")) << status.body.substr(0, 40);
  EXPECT_EQ(status.Header("content-type"), "application/octet-stream");
  EXPECT_EQ(status.Header("content-disposition"), "attachment; filename*=UTF-8''status; filename=\"status\"");
  auto big = randomBytes(5 * 1024 * 1024 + 3, 1);
  mk("big.bin", big);
  EXPECT_EQ(admin->Get(op("download") + "?path=" + urlEncode(remote("big.bin"))).body, big);
  // The editor reads /proc files too.
  auto procRead = admin->Get(op("read") + "?path=/proc/self/status");
  EXPECT_TRUE(procRead.body.starts_with("Name:"));
}

// An upload whose connection the host cuts (its SFTP server killed) ends
// with it, and its next request says why rather than "expired".
TEST_F(Files, AnUploadCutWithItsConnectionSaysSo) {
  auto started = post(*admin, "upload/start", {{"path", remote("cut.bin")}, {"size", 10}});
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string uploadID = started.Json()["upload_id"];
  std::string data;
  for (auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".cut.bin.uploading-")) data = (e.path() / "data").string();
  }
  auto servers = testprocs::HoldersOf(data);
  ASSERT_FALSE(servers.empty()) << data;
  for (pid_t pid : servers) ASSERT_EQ(kill(pid, SIGKILL), 0);
  auto [first, h1] = testing::ChunkBody(uploadID, 0, "12345");
  EXPECT_EQ(admin->Do("POST", op("upload/chunk"), first, h1).status, 502);  // the one that found the cut
  auto [next, h2] = testing::ChunkBody(uploadID, 5, "67890");
  auto after = admin->Do("POST", op("upload/chunk"), next, h2);
  EXPECT_EQ(after.status, 400);
  EXPECT_EQ(after.Json().value("error", ""), "上传已中止: 与主机的连接已断开，没有完成的上传需要重新开始") << after.body;
  auto commit = post(*admin, "upload/commit", {{"upload_id", uploadID}});
  EXPECT_EQ(commit.Json().value("error", ""), "上传已中止: 与主机的连接已断开，没有完成的上传需要重新开始");
  EXPECT_EQ(list(dir).status, 200);  // the next request gets a new session
}

// A download whose SFTP reads fail after the answer began is cut, not ended:
// the browser (or curl) must not save what arrived as the whole file.
TEST_F(Files, DownloadCutByALostSessionFailsForTheClient) {
  const auto big = randomBytes(48 * 1024 * 1024, 4);
  mk("cut.bin", big);
  int fd = testing::DialLoopback(h->Port());
  ASSERT_GE(fd, 0);
  // Small enough that the transfer stalls far before the end of the file.
  int small = 64 * 1024;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  timeval tv{.tv_sec = 60, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string req = "GET " + op("download") + "?path=" + urlEncode(remote("cut.bin")) +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + admin->CookieHeader() + "\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  std::string got(1024, '\0');
  ssize_t n = ::recv(fd, got.data(), got.size(), 0);
  ASSERT_GT(n, 0);
  got.resize(static_cast<size_t>(n));
  // The transfer has begun; now the host's side of the session dies.
  auto servers = testprocs::HoldersOf(remote("cut.bin"));
  ASSERT_FALSE(servers.empty());
  for (pid_t pid : servers) ASSERT_EQ(kill(pid, SIGKILL), 0);
  char buf[65536];
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(fd);
  EXPECT_EQ(n, 0) << "the server did not close the connection";
  size_t head = got.find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got.substr(0, 40);
  EXPECT_NE(got.substr(0, head).find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_FALSE(chunkedBodyEnds(std::string_view(got).substr(head + 4)));
  EXPECT_LT(got.size() - head, big.size());
  // The next request gets a new session.
  EXPECT_EQ(list(dir).status, 200);
}

TEST_F(Files, StalledDownloadHoldsNothingOthersNeed) {
  mk("huge.bin", randomBytes(48 * 1024 * 1024, 9));
  // A browser that asks for the file and then reads nothing more.
  int fd = testing::DialLoopback(h->Port());
  ASSERT_GE(fd, 0);
  int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::string req = "GET " + op("download") + "?path=" + urlEncode(remote("huge.bin")) +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + admin->CookieHeader() + "\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  char first[1024];
  ASSERT_GT(::recv(fd, first, sizeof first, 0), 0);  // the transfer has begun
  // Meanwhile the same session lists, reads, saves and uploads.
  EXPECT_EQ(list(dir).status, 200);
  EXPECT_EQ(post(*admin, "write", {{"path", remote("side.txt")}, {"content", "x"}}).status, 200);
  EXPECT_EQ(admin->Get(op("read") + "?path=" + urlEncode(remote("side.txt"))).body, "x");
  auto up = post(*admin, "upload/start", {{"path", remote("up.txt")}, {"size", 0}});
  ASSERT_EQ(up.status, 200);
  EXPECT_EQ(post(*admin, "upload/commit", {{"upload_id", up.Json()["upload_id"]}}).status, 200);
  EXPECT_EQ(h->app->Files().Hub().SessionCount(), 1u);
  ::close(fd);
}

TEST_F(Files, CopyAndMoveTreatHostileNamesAsNames) {
  const std::vector<std::string> hostile = {"-rf", "$(touch pwned)", "a'b", "x y;rm -rf ~"};
  for (const auto& name : hostile) {
    SCOPED_TRACE(name);
    mk(name, "data:" + name);
    auto copy = post(*admin, "copy", {{"src", remote(name)}, {"dst", remote(name + ".copy")}});
    EXPECT_EQ(copy.status, 200) << copy.body;
    EXPECT_EQ(readLocal(remote(name + ".copy")), "data:" + name);
    auto move = post(*admin, "move", {{"src", remote(name + ".copy")}, {"dst", remote(name + ".moved")}});
    EXPECT_EQ(move.status, 200) << move.body;
    EXPECT_FALSE(fs::exists(remote(name + ".copy")));
    EXPECT_EQ(readLocal(remote(name + ".moved")), "data:" + name);
  }
  EXPECT_FALSE(fs::exists(remote("pwned")));
  EXPECT_FALSE(fs::exists(fs::path(dir).parent_path() / "pwned"));

  // Relative paths are names below the login folder, never options.
  std::string rel = fs::path(dir).filename().string() + "/-rf";
  EXPECT_EQ(post(*admin, "copy", {{"src", rel}, {"dst", rel + ".rel"}}).status, 200);
  EXPECT_EQ(readLocal(remote("-rf.rel")), "data:-rf");

  auto exists = post(*admin, "copy", {{"src", remote("-rf")}, {"dst", remote("a'b")}});
  EXPECT_EQ(exists.status, 502);
  EXPECT_EQ(exists.Json()["error"], "复制失败: 目标已存在");
  EXPECT_EQ(post(*admin, "move", {{"src", remote("-rf")}, {"dst", remote("a'b")}}).Json()["error"],
            "移动失败: 目标已存在");
  EXPECT_EQ(post(*admin, "copy", {{"src", remote("-rf")}, {"dst", remote("a'b")}, {"overwrite", true}}).status, 200);
  EXPECT_EQ(readLocal(remote("a'b")), "data:-rf");
  auto inside = post(*admin, "move", {{"src", dir}, {"dst", remote("sub")}});
  EXPECT_EQ(inside.status, 400);
  EXPECT_EQ(inside.Json()["error"], "目标不能位于源目录内部");
}

// A backslash is part of a name on the host: what is sent is what is
// written, and the file named by the part after it is left alone.
TEST_F(Files, ABackslashIsPartOfTheName) {
  mk("b", "old b");
  EXPECT_EQ(post(*admin, "write", {{"path", remote("a\\b")}, {"content", "saved"}}).status, 200);
  auto started = post(*admin, "upload/start", {{"path", remote("c\\b")}, {"size", 2}});
  ASSERT_EQ(started.status, 200) << started.body;
  auto [body, headers] = testing::ChunkBody(started.Json()["upload_id"], 0, "up");
  ASSERT_EQ(admin->Do("POST", op("upload/chunk"), body, headers).status, 200);
  EXPECT_EQ(post(*admin, "upload/commit", {{"upload_id", started.Json()["upload_id"]}}).status, 200);
  EXPECT_EQ(post(*admin, "mkdir", {{"path", remote("d\\e")}}).status, 200);
  EXPECT_EQ(post(*admin, "rename", {{"old_path", remote("a\\b")}, {"new_path", remote("r\\b")}}).status, 200);
  EXPECT_EQ(readLocal(remote("r\\b")), "saved");
  EXPECT_EQ(readLocal(remote("c\\b")), "up");
  EXPECT_TRUE(fs::is_directory(remote("d\\e")));
  EXPECT_EQ(readLocal(remote("b")), "old b");
  auto listed = list(dir).Json()["entries"];
  std::vector<std::string> names;
  for (const auto& e : listed) names.push_back(e["name"]);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"b", "c\\b", "d\\e", "r\\b"}));
}

// A copy or a move that replaces its target and fails leaves the target as
// it was, and a moved source where it was: nothing of the target is removed
// before the new one is complete. One that succeeds leaves nothing beside it.
TEST_F(Files, AFailedReplacingCopyOrMoveKeepsTheTarget) {
  mk("target");
  mk("target/keep", "old");
  mk("src");
  mk("src/ok", "new");
  mk("src/secret", "s");
  ASSERT_EQ(chmod(remote("src/secret").c_str(), 0), 0);  // unreadable: the copy fails on it
  mk("ro");
  mk("ro/item", "item");
  ASSERT_EQ(chmod(remote("ro").c_str(), 0555), 0);  // its entries cannot be moved away
  auto hidden = [&] {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename().string().starts_with(".")) names.push_back(e.path().filename());
    }
    return names;
  };

  auto copy = post(*admin, "copy", {{"src", remote("src")}, {"dst", remote("target")}, {"overwrite", true}});
  EXPECT_EQ(copy.status, 502);
  EXPECT_NE(copy.Json()["error"].get<std::string>().find("Permission denied"), std::string::npos) << copy.body;
  auto move = post(*admin, "move", {{"src", remote("ro/item")}, {"dst", remote("target")}, {"overwrite", true}});
  EXPECT_EQ(move.status, 502);
  EXPECT_TRUE(move.Json()["error"].get<std::string>().starts_with("移动失败: ")) << move.body;
  EXPECT_EQ(readLocal(remote("target/keep")), "old");
  EXPECT_EQ(readLocal(remote("ro/item")), "item");
  EXPECT_EQ(hidden(), std::vector<std::string>{});

  ASSERT_EQ(chmod(remote("src/secret").c_str(), 0644), 0);
  ASSERT_EQ(chmod(remote("ro").c_str(), 0755), 0);
  copy = post(*admin, "copy", {{"src", remote("src")}, {"dst", remote("target")}, {"overwrite", true}});
  ASSERT_EQ(copy.status, 200) << copy.body;
  EXPECT_EQ(readLocal(remote("target/ok")), "new");
  EXPECT_FALSE(fs::exists(remote("target/keep")));
  move = post(*admin, "move", {{"src", remote("ro/item")}, {"dst", remote("target")}, {"overwrite", true}});
  ASSERT_EQ(move.status, 200) << move.body;
  EXPECT_EQ(readLocal(remote("target")), "item");
  EXPECT_FALSE(fs::exists(remote("ro/item")));
  EXPECT_EQ(hidden(), std::vector<std::string>{});
}

// A link that points nowhere is in the way of a copy or a move as of a
// rename: it is not replaced unless asked, and then the link goes, not what
// it names.
TEST_F(Files, ADanglingLinkIsInTheWay) {
  mk("src", "data");
  struct Case {
    std::string op, refusal;
  };
  for (const Case& c : {Case{"copy", "复制失败: 目标已存在"}, Case{"move", "移动失败: 目标已存在"}}) {
    SCOPED_TRACE(c.op);
    fs::create_symlink(remote("nowhere"), remote("dangling"));
    auto refused = post(*admin, c.op, {{"src", remote("src")}, {"dst", remote("dangling")}});
    EXPECT_EQ(refused.status, 502);
    EXPECT_EQ(refused.Json()["error"], c.refusal);
    EXPECT_TRUE(fs::is_symlink(remote("dangling")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(remote("nowhere"))));
    auto replaced = post(*admin, c.op, {{"src", remote("src")}, {"dst", remote("dangling")}, {"overwrite", true}});
    ASSERT_EQ(replaced.status, 200) << replaced.body;
    EXPECT_FALSE(fs::is_symlink(remote("dangling")));
    EXPECT_EQ(readLocal(remote("dangling")), "data");
    EXPECT_FALSE(fs::exists(fs::symlink_status(remote("nowhere"))));
    if (c.op == "move") continue;
    fs::remove(remote("dangling"));
  }
}

// A target path that ends in "/" names a folder where a file or a new name
// is meant ("/x/d/" would become "/x/d/d"): refused before anything is
// opened or written.
TEST_F(Files, TargetsEndingInASlashAreRefused) {
  mk("d");
  mk("f", "f");
  const std::string folder = remote("d") + "/";
  struct Case {
    std::string name;
    Response res;
  };
  const Case cases[] = {
      {"upload", post(*admin, "upload/start", {{"path", folder}, {"size", 3}})},
      {"save", post(*admin, "write", {{"path", folder}, {"content", "abc"}})},
      {"rename", post(*admin, "rename", {{"old_path", remote("f")}, {"new_path", folder}, {"overwrite", true}})},
      {"copy", post(*admin, "copy", {{"src", remote("f")}, {"dst", folder}, {"overwrite", true}})},
      {"move", post(*admin, "move", {{"src", remote("f")}, {"dst", folder}, {"overwrite", true}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.res.status, 400) << c.res.body;
    EXPECT_EQ(c.res.Json().value("error", ""), "目标路径不能以 “/” 结尾: " + folder);
  }
  std::vector<std::string> names;
  for (auto& e : fs::recursive_directory_iterator(dir)) names.push_back(fs::relative(e.path(), dir));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"d", "f"}));
  EXPECT_EQ(readLocal(remote("f")), "f");
  // A folder named so is still made: the slash does not change what it means.
  EXPECT_EQ(post(*admin, "mkdir", {{"path", remote("e") + "/"}}).status, 200);
  EXPECT_TRUE(fs::is_directory(remote("e")));
}

TEST_F(Files, ChunkedUploadsOverHTTP) {
  mk("target.bin", "old", 0600);
  const std::string data = randomBytes(3 * 1024 * 1024 + 17, 2);
  auto start = post(*admin, "upload/start", {{"path", remote("target.bin")}, {"size", data.size()}});
  ASSERT_EQ(start.status, 200) << start.body;
  std::string uid1 = start.Json()["upload_id"];
  EXPECT_EQ(uid1.size(), 32u);

  // Chunks in parallel and out of order, each its own request.
  const size_t chunk = 512 * 1024;
  std::vector<std::thread> senders;
  std::atomic<int> failures{0};
  for (size_t off = 0; off < data.size(); off += chunk) {
    senders.emplace_back([&, off] {
      Client c = *admin;
      auto [body, headers] = testing::ChunkBody(uid1, static_cast<int64_t>(off), std::string_view(data).substr(off, chunk));
      auto res = c.Do("POST", op("upload/chunk"), body, headers);
      if (res.status != 200) ++failures;
    });
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(readLocal(remote("target.bin")), "old");

  // Another server's key, or a guest's, does not reach this upload.
  auto other = testing::AddPeerServer(*admin, p, "other");
  auto [b1, h1] = testing::ChunkBody(uid1, 0, "x");
  auto foreign = admin->Do("POST", op("upload/chunk", other), b1, h1);
  EXPECT_EQ(foreign.status, 400);
  EXPECT_EQ(foreign.Json()["error"], "上传会话不存在或已过期");
  Client guest = h->NewClient();
  std::string token = testing::GuestToken(guest, p);
  auto guestCommit = guest.Do("POST", op("upload/commit", 0), base::Json{{"upload_id", uid1}}.dump(),
                              {{"X-Guest-Token", token}});
  EXPECT_EQ(guestCommit.Json()["error"], "上传会话不存在或已过期");
  // Nor does a cancel under another server's id: refused, and the upload goes on.
  auto foreignCancel = admin->Do("POST", op("upload/cancel", other), base::Json{{"upload_id", uid1}}.dump());
  EXPECT_EQ(foreignCancel.status, 400);
  EXPECT_EQ(foreignCancel.Json()["error"], "上传会话不存在或已过期");

  auto commit = post(*admin, "upload/commit", {{"upload_id", uid1}});
  ASSERT_EQ(commit.status, 200) << commit.body;
  EXPECT_EQ(readLocal(remote("target.bin")), data);
  struct stat sb {};
  ASSERT_EQ(::stat(remote("target.bin").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  EXPECT_EQ(post(*admin, "upload/commit", {{"upload_id", uid1}}).Json()["error"], "上传会话不存在或已过期");

  // A cancel in the middle: the temporary file goes, the other upload goes on.
  auto a = post(*admin, "upload/start", {{"path", remote("a.bin")}, {"size", 10}}).Json()["upload_id"];
  auto b = post(*admin, "upload/start", {{"path", remote("b.bin")}, {"size", 4}}).Json()["upload_id"];
  auto [ba, ha] = testing::ChunkBody(a, 0, "12345");
  EXPECT_EQ(admin->Do("POST", op("upload/chunk"), ba, ha).status, 200);
  EXPECT_EQ(post(*admin, "upload/cancel", {{"upload_id", a}}).status, 200);
  EXPECT_EQ(post(*admin, "upload/cancel", {{"upload_id", "feedface"}}).status, 200);
  auto [bb, hb] = testing::ChunkBody(b, 0, "abcd");
  EXPECT_EQ(admin->Do("POST", op("upload/chunk"), bb, hb).status, 200);
  auto [late, hl] = testing::ChunkBody(a, 5, "67890");
  EXPECT_EQ(admin->Do("POST", op("upload/chunk"), late, hl).Json()["error"], "上传会话不存在或已过期");
  EXPECT_EQ(post(*admin, "upload/commit", {{"upload_id", b}}).status, 200);
  EXPECT_EQ(readLocal(remote("b.bin")), "abcd");
  for (auto& e : fs::directory_iterator(dir)) {
    EXPECT_EQ(e.path().filename().string().find(".uploading-"), std::string::npos) << e.path();
  }

  // Start refusals, and the chunk size bound.
  EXPECT_EQ(post(*admin, "upload/start", {{"path", "/"}, {"size", 1}}).Json()["error"], "invalid path");
  EXPECT_EQ(post(*admin, "upload/start", {{"path", remote("x")}, {"size", -1}}).Json()["error"],
            "path/size are required");
  auto noSize = post(*admin, "upload/start", {{"path", remote("x")}});
  EXPECT_EQ(noSize.status, 400);
  EXPECT_EQ(noSize.Json()["error"], "path/size are required");
  auto big = post(*admin, "upload/start", {{"path", remote("big")}, {"size", 1 << 25}}).Json()["upload_id"];
  auto [ob, oh] = testing::ChunkBody(big, 0, std::string(16 * 1024 * 1024 + 1, 'z'));
  auto oversized = admin->Do("POST", op("upload/chunk"), ob, oh);
  EXPECT_EQ(oversized.status, 413);
  EXPECT_EQ(oversized.Json()["error"], "分片过大");

  // A chunk whose file part comes before its id and offset (not as the
  // browser sends it) is held until they have come, and written the same.
  std::string fileFirst = post(*admin, "upload/start", {{"path", remote("late.bin")}, {"size", 5}}).Json()["upload_id"];
  const std::string lb = "----varnokchunkboundary";
  std::string body = "--" + lb + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"blob\"\r\n\r\nhello\r\n";
  body += "--" + lb + "\r\nContent-Disposition: form-data; name=\"offset\"\r\n\r\n0\r\n";
  body += "--" + lb + "\r\nContent-Disposition: form-data; name=\"upload_id\"\r\n\r\n" + fileFirst +
          "\r\n--" + lb + "--\r\n";
  EXPECT_EQ(admin->Do("POST", op("upload/chunk"), body, {{"Content-Type", "multipart/form-data; boundary=" + lb}}).status,
            200);
  EXPECT_EQ(post(*admin, "upload/commit", {{"upload_id", fileFirst}}).status, 200);
  EXPECT_EQ(readLocal(remote("late.bin")), "hello");

  // A chunk may not end past the size the start declared (no sparse file of
  // a terabyte for a one-byte upload).
  auto one = post(*admin, "upload/start", {{"path", remote("one.bin")}, {"size", 1}}).Json()["upload_id"];
  auto [far, hf] = testing::ChunkBody(one, int64_t{1} << 40, std::string(100, 'f'));
  auto past = admin->Do("POST", op("upload/chunk"), far, hf);
  EXPECT_EQ(past.status, 400);
  EXPECT_EQ(past.Json()["error"], "分片超出上传声明的文件大小");
  for (auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".one.bin.uploading-")) {
      EXPECT_EQ(fs::file_size(e.path() / "data"), 0u);
    }
  }
  auto [fit, hfit] = testing::ChunkBody(one, 0, "1");
  EXPECT_EQ(admin->Do("POST", op("upload/chunk"), fit, hfit).status, 200);
  EXPECT_EQ(post(*admin, "upload/commit", {{"upload_id", one}}).status, 200);
  EXPECT_EQ(readLocal(remote("one.bin")), "1");
}

// More unfinished uploads than an sshd at its default limit has sessions
// (a tab closed in the middle of several files): between their requests
// they hold none of the host's channels, so every action on the server
// goes on, and so do the uploads.
TEST_F(Files, UnfinishedUploadsLeaveTheHostsChannelsFree) {
  ASSERT_NE(p.defaultSessionsPort, 0) << "the peers' sshd at its defaults";
  std::vector<std::string> uploads;
  for (int i = 0; i < 12; ++i) {
    auto started = post(*admin, "upload/start", {{"path", remote(fmt::format("u{}", i))}, {"size", 2}});
    ASSERT_EQ(started.status, 200) << i << ": " << started.body;
    uploads.push_back(started.Json()["upload_id"]);
    auto [body, headers] = testing::ChunkBody(uploads.back(), 0, "a");
    ASSERT_EQ(admin->Do("POST", op("upload/chunk"), body, headers).status, 200) << i;
  }
  mk("f", "x");
  mk("d");
  struct Case {
    std::string op;
    base::Json body;
  };
  const Case cases[] = {
      {"mkdir", {{"path", remote("made")}}},
      {"write", {{"path", remote("f")}, {"content", "saved"}}},
      {"chmod", {{"path", remote("f")}, {"mode", 0640}}},
      {"rename", {{"old_path", remote("f")}, {"new_path", remote("g")}}},
      {"copy", {{"src", remote("g")}, {"dst", remote("h")}}},
      {"remove", {{"path", remote("d")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    auto res = post(*admin, c.op, c.body);
    EXPECT_EQ(res.status, 200) << res.body;
  }
  EXPECT_EQ(list(dir).status, 200);
  EXPECT_EQ(readLocal(remote("h")), "saved");
  for (size_t i = 0; i < uploads.size(); ++i) {
    auto [body, headers] = testing::ChunkBody(uploads[i], 1, "b");
    EXPECT_EQ(admin->Do("POST", op("upload/chunk"), body, headers).status, 200) << i;
    auto committed = post(*admin, "upload/commit", {{"upload_id", uploads[i]}});
    EXPECT_EQ(committed.status, 200) << i << ": " << committed.body;
    EXPECT_EQ(readLocal(remote(fmt::format("u{}", i))), "ab");
  }
}

// The longest names a host takes can be uploaded and saved: the temporary
// file beside the target gets a name cut short (between whole characters)
// to fit, and the target is replaced whole, never written in place.
TEST_F(Files, TheLongestNamesUploadAndSave) {
  std::string han;  // 85 characters of three bytes: the cut falls in none
  for (int i = 0; i < 85; ++i) han += "\xE6\x96\x87";
  for (const auto& name : {std::string(255, 'n'), han}) {
    SCOPED_TRACE(name.substr(0, 3));
    ASSERT_EQ(name.size(), 255u);
    const std::string path = remote(name);
    auto start = post(*admin, "upload/start", {{"path", path}, {"size", 5}});
    ASSERT_EQ(start.status, 200) << start.body;
    std::string id1 = start.Json()["upload_id"];
    auto [body, headers] = testing::ChunkBody(id1, 0, "hello");
    EXPECT_EQ(admin->Do("POST", op("upload/chunk"), body, headers).status, 200);
    auto commit = post(*admin, "upload/commit", {{"upload_id", id1}});
    ASSERT_EQ(commit.status, 200) << commit.body;
    EXPECT_EQ(readLocal(path), "hello");

    struct stat before {}, after {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    auto saved = post(*admin, "write", {{"path", path}, {"content", "saved"}, {"encoding", "utf-8"}});
    ASSERT_EQ(saved.status, 200) << saved.body;
    EXPECT_EQ(readLocal(path), "saved");
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino) << "written in place, not replaced whole";
  }
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names.size(), 2u) << base::Join(names, "\n");
}

// Names whose bytes are not UTF-8 are listed with U+FFFD as before, and the
// sendable form in raw_name names the real bytes in every operation.
TEST_F(Files, NamesThatAreNotUTF8WorkInEveryOperation) {
  const std::string latin = "caf\xE9.txt";  // Latin-1, as an old tool wrote it
  mk(latin, "bytes");
  mk("d\xFF");
  mk("d\xFF/inner", "in");
  auto res = list(dir);
  ASSERT_EQ(res.status, 200) << res.body;
  auto j = res.Json();
  ASSERT_EQ(j["entries"].size(), 2u);
  EXPECT_EQ(j["entries"][0]["name"], "d\uFFFD");
  EXPECT_EQ(j["entries"][0]["raw_name"], std::string("d\0FF", 4));
  EXPECT_EQ(j["entries"][1]["name"], "caf\uFFFD.txt");
  std::string file = remote(j["entries"][1]["raw_name"].get<std::string>());
  std::string folder = remote(j["entries"][0]["raw_name"].get<std::string>());
  EXPECT_EQ(j["entries"][1]["raw_name"], "caf\0E9.txt"s);

  auto inner = list(folder);
  ASSERT_EQ(inner.status, 200) << inner.body;
  EXPECT_EQ(inner.Json()["path"], folder);  // as it was sent
  EXPECT_EQ(inner.Json()["entries"][0]["name"], "inner");
  EXPECT_FALSE(inner.Json()["entries"][0].contains("raw_name"));
  EXPECT_EQ(admin->Get(op("read") + "?path=" + urlEncode(file)).body, "bytes");
  EXPECT_EQ(admin->Get(op("download") + "?path=" + urlEncode(file)).body, "bytes");
  EXPECT_EQ(post(*admin, "chmod", {{"path", file}, {"mode", 0600}}).status, 200);
  struct stat sb {};
  ASSERT_EQ(::stat(remote(latin).c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  EXPECT_EQ(post(*admin, "write", {{"path", file}, {"content", "saved"}}).status, 200);
  EXPECT_EQ(readLocal(remote(latin)), "saved");
  EXPECT_EQ(post(*admin, "copy", {{"src", file}, {"dst", folder + "/copy\0E9"s}}).status, 200);
  EXPECT_EQ(readLocal(remote("d\xFF/copy\xE9")), "saved");
  EXPECT_EQ(post(*admin, "move", {{"src", folder + "/copy\0E9"s}, {"dst", folder + "/moved"}}).status, 200);
  EXPECT_EQ(readLocal(remote("d\xFF/moved")), "saved");
  EXPECT_EQ(post(*admin, "rename", {{"old_path", file}, {"new_path", remote("cafe.txt")}}).status, 200);
  EXPECT_EQ(readLocal(remote("cafe.txt")), "saved");
  auto up = post(*admin, "upload/start", {{"path", folder + "/up\0E9"s}, {"size", 2}});
  ASSERT_EQ(up.status, 200) << up.body;
  auto [ub, uh] = testing::ChunkBody(up.Json()["upload_id"], 0, "up");
  EXPECT_EQ(admin->Do("POST", op("upload/chunk"), ub, uh).status, 200);
  EXPECT_EQ(post(*admin, "upload/commit", {{"upload_id", up.Json()["upload_id"]}}).status, 200);
  EXPECT_EQ(readLocal(remote("d\xFF/up\xE9")), "up");
  EXPECT_EQ(post(*admin, "mkdir", {{"path", folder + "/sub\0E9"s}}).status, 200);
  EXPECT_TRUE(fs::is_directory(remote("d\xFF/sub\xE9")));
  EXPECT_EQ(post(*admin, "remove", {{"path", folder}}).status, 200);
  EXPECT_FALSE(fs::exists(remote("d\xFF")));

  // A NUL that does not start an escape of a byte other than 0 names nothing.
  for (std::string bad : {"/tmp/a\0"s, "/tmp/a\0zz"s, "/tmp/a\0" "00"s}) {
    EXPECT_EQ(post(*admin, "remove", {{"path", bad}}).Json()["error"], "path is required");
    EXPECT_EQ(list(bad).status, 400);
  }
}

TEST_F(Files, SavesInEveryEncoding) {
  struct Case {
    std::string encoding;
    bool bom;
    std::string text;
    std::string iconvName;
    std::string mark;
  };
  const Case cases[] = {
      {"gb18030", false, "中文配置 = 1\n", "GB18030", ""},
      {"big5", false, "繁體\n", "BIG5", ""},
      {"shift_jis", false, "日本語①\n", "CP932", ""},
      {"latin1", false, "café €\n", "CP1252", ""},
      {"utf-16le", true, "A你\n", "UTF-16LE", "\xFF\xFE"},
      {"utf-16be", false, "A你\n", "UTF-16BE", ""},
      {" UTF-8 ", true, "ü\n", "UTF-8", "\xEF\xBB\xBF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoding);
    auto res = post(*admin, "write",
                    {{"path", remote("t.txt")}, {"content", c.text}, {"encoding", c.encoding}, {"bom", c.bom}});
    ASSERT_EQ(res.status, 200) << res.body;
    std::string raw = admin->Get(op("read") + "?path=" + urlEncode(remote("t.txt"))).body;
    ASSERT_TRUE(raw.starts_with(c.mark));
    std::string cmd = fmt::format("iconv -f {} -t UTF-8 '{}'", c.iconvName, remote("t.txt"));
    // The host's bytes decode back to the text with the system's iconv.
    std::FILE* pipe = popen(("tail -c +" + std::to_string(c.mark.size() + 1) + " '" + remote("t.txt") + "' | iconv -f " +
                             c.iconvName + " -t UTF-8").c_str(),
                            "r");
    std::string decoded;
    char buf[256];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) decoded.append(buf, n);
    EXPECT_EQ(pclose(pipe), 0) << cmd;
    EXPECT_EQ(decoded, c.text);
  }
  struct stat sb {};
  ASSERT_EQ(::stat(remote("t.txt").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0644u);
  auto refused = post(*admin, "write", {{"path", remote("t.txt")}, {"content", "中"}, {"encoding", "windows-1252"}});
  EXPECT_EQ(refused.status, 400);
  auto unknown = post(*admin, "write", {{"path", remote("t.txt")}, {"content", "x"}, {"encoding", "ascii"}});
  EXPECT_EQ(unknown.Json()["error"], "不支持的编码: ascii");
  EXPECT_EQ(post(*admin, "write", {{"path", "/"}, {"content", "x"}}).Json()["error"], "invalid path");
  EXPECT_EQ(admin->Do("POST", op("write"), std::string(5 * 1024 * 1024 + 1, ' ')).Json()["error"],
            "path/content are required");

  // A folder the user cannot write: the file itself is written in place.
  mk("ro");
  mk("ro/app.conf", "old", 0664);
  ASSERT_EQ(chmod(remote("ro").c_str(), 0555), 0);
  auto inPlace = post(*admin, "write", {{"path", remote("ro/app.conf")}, {"content", "新"}, {"encoding", "gbk"}});
  EXPECT_EQ(inPlace.status, 200) << inPlace.body;
  EXPECT_EQ(readLocal(remote("ro/app.conf")), "\xD0\xC2");
}

TEST_F(Files, SessionsEndWithTheirServerOrGuest) {
  EXPECT_EQ(list(dir).status, 200);
  auto& hub = h->app->Files().Hub();
  EXPECT_EQ(hub.SessionCount(), 1u);
  EXPECT_EQ(list(dir).status, 200);
  EXPECT_EQ(hub.SessionCount(), 1u);  // reused

  Client guest = h->NewClient();
  std::string token = testing::GuestToken(guest, p);
  std::map<std::string, std::string> gh{{"X-Guest-Token", token}};
  EXPECT_EQ(guest.Do("GET", "/api/sftp/0/list?path=" + urlEncode(dir), "", gh).status, 200);
  EXPECT_EQ(hub.SessionCount(), 2u);  // same host and login, separate session
  auto started = guest.Do("POST", "/api/sftp/0/upload/start",
                          base::Json{{"path", remote("g.bin")}, {"size", 1}}.dump(), gh);
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(hub.UploadCount(), 1u);

  EXPECT_EQ(admin->Delete(fmt::format("/api/servers/{}", id)).status, 200);
  EXPECT_EQ(hub.SessionCount(), 1u);
  h->app->Shared().Guests().setExpiryForTest(token, std::chrono::steady_clock::now() - 1s);
  h->app->Shared().Guests().sweep();
  EXPECT_EQ(hub.SessionCount(), 0u);
  EXPECT_EQ(hub.UploadCount(), 0u);
  for (auto& e : fs::directory_iterator(dir)) {
    EXPECT_EQ(e.path().filename().string().find(".uploading-"), std::string::npos) << e.path();
  }
}

TEST_F(Files, OpenFailures) {
  auto wrong = testing::AddPeerServer(*admin, p, "wrong", {.password = std::string("not-the-password")});
  auto res = admin->Get(op("list", wrong) + "?path=/");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.Json()["error"], "验证失败");
  ASSERT_LT(testing::DialLoopback(1), 0);  // nothing listens on port 1
  auto unreachable = testing::AddPeerServer(*admin, p, "gone", {.port = 1});
  res = admin->Get(op("list", unreachable) + "?path=/");
  EXPECT_EQ(res.status, 502);
  EXPECT_EQ(res.Json()["error"], "无法连接服务器: sftp connect failed: 主机连接失败");
}

// The temporary files of an upload in dir, by the target's name.
std::vector<fs::path> tempFilesOf(const std::string& dir, const std::string& name) {
  std::vector<fs::path> out;
  for (auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("." + name + ".uploading-")) out.push_back(e.path());
  }
  return out;
}

// Waits for cond, up to a minute: a test on a slow machine waits longer,
// never fails sooner.
bool eventually(const std::function<bool()>& cond) { return base::testing::Eventually(cond, 60s); }

// A commit needs every byte range of the file written by a whole chunk: a
// resent chunk counts once, a missing one refuses the commit however many
// bytes arrived, and a chunk whose body broke off after its file part counts
// once it is sent again.
TEST_F(Files, CommitNeedsEveryRangeOnce) {
  const int64_t chunk = 1 << 20;
  const std::string data = randomBytes(3 * chunk, 21);
  auto start = [&](const std::string& name) {
    auto res = post(*admin, "upload/start", {{"path", remote(name)}, {"size", data.size()}});
    EXPECT_EQ(res.status, 200) << res.body;
    return res.Json()["upload_id"].get<std::string>();
  };
  auto send = [&](const std::string& upload, int64_t n) {
    auto [body, headers] = testing::ChunkBody(upload, n * chunk, std::string_view(data).substr(n * chunk, chunk));
    return admin->Do("POST", op("upload/chunk"), body, headers);
  };

  std::string holed = start("holed.bin");
  for (int64_t n : {0, 0, 2}) ASSERT_EQ(send(holed, n).status, 200);
  auto refused = post(*admin, "upload/commit", {{"upload_id", holed}});
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(refused.Json()["error"], fmt::format("提交上传失败: 上传不完整（已接收 {}/{} 字节）", 2 * chunk, 3 * chunk));
  EXPECT_FALSE(fs::exists(remote("holed.bin")));
  EXPECT_TRUE(tempFilesOf(dir, "holed.bin").empty());

  std::string doubled = start("doubled.bin");
  for (int64_t n : {0, 0, 1, 2}) ASSERT_EQ(send(doubled, n).status, 200);
  auto committed = post(*admin, "upload/commit", {{"upload_id", doubled}});
  ASSERT_EQ(committed.status, 200) << committed.body;
  EXPECT_EQ(readLocal(remote("doubled.bin")), data);

  // The middle chunk's body ends in the middle of the part after its file
  // part: the bytes arrived whole, the request is refused, the browser sends
  // it again.
  std::string resent = start("resent.bin");
  auto [whole, headers] = testing::ChunkBody(resent, chunk, std::string_view(data).substr(chunk, chunk));
  std::string broken = whole.substr(0, whole.rfind("--")) + "\r\nContent-Disposition: form-da";
  auto cut = admin->Do("POST", op("upload/chunk"), broken, headers);
  EXPECT_EQ(cut.status, 400) << cut.body;
  for (int64_t n : {1, 0, 2}) ASSERT_EQ(send(resent, n).status, 200);
  committed = post(*admin, "upload/commit", {{"upload_id", resent}});
  ASSERT_EQ(committed.status, 200) << committed.body;
  EXPECT_EQ(readLocal(remote("resent.bin")), data);
}

// A cancel while a chunk's body is still coming in answers at once: the
// chunk's write ends, its temporary file goes, and the session that the
// server's other transfers share goes on serving them.
TEST_F(Files, CancelDoesNotWaitForAChunkStillArriving) {
  const int64_t size = 4 << 20;
  auto start = post(*admin, "upload/start", {{"path", remote("held.bin")}, {"size", size}});
  ASSERT_EQ(start.status, 200) << start.body;
  std::string upload = start.Json()["upload_id"];
  ASSERT_EQ(tempFilesOf(dir, "held.bin").size(), 1u);
  fs::path temp = tempFilesOf(dir, "held.bin")[0];

  auto [body, headers] = testing::ChunkBody(upload, 0, randomBytes(size, 5));
  int fd = testing::DialLoopback(h->Port());
  ASSERT_GE(fd, 0);
  std::string head = "POST " + op("upload/chunk") + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                     "Content-Type: " + headers["Content-Type"] + "\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nCookie: " + admin->CookieHeader() + "\r\n\r\n";
  // The header and the first megabyte; the rest is held back.
  std::string first = head + body.substr(0, 1 << 20);
  ASSERT_EQ(::send(fd, first.data(), first.size(), MSG_NOSIGNAL), static_cast<ssize_t>(first.size()));
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    return fs::file_size(temp, ec) > 0;
  })) << "the chunk's first bytes never reached the host";

  auto cancelled = post(*admin, "upload/cancel", {{"upload_id", upload}});
  EXPECT_EQ(cancelled.status, 200) << cancelled.body;
  EXPECT_FALSE(fs::exists(temp));
  // The body is still held open; the session serves the next transfer.
  EXPECT_EQ(list(dir).status, 200);
  auto next = post(*admin, "upload/start", {{"path", remote("next.bin")}, {"size", 3}});
  ASSERT_EQ(next.status, 200) << next.body;
  auto [nb, nh] = testing::ChunkBody(next.Json()["upload_id"], 0, "abc");
  EXPECT_EQ(admin->Do("POST", op("upload/chunk"), nb, nh).status, 200);
  EXPECT_EQ(post(*admin, "upload/commit", {{"upload_id", next.Json()["upload_id"]}}).status, 200);
  EXPECT_EQ(readLocal(remote("next.bin")), "abc");
  EXPECT_EQ(h->app->Files().Hub().SessionCount(), 1u);

  // The held chunk, once its body is complete, learns that its upload went.
  std::string rest = body.substr(1 << 20);
  size_t sent = 0;
  while (sent < rest.size()) {
    ssize_t n = ::send(fd, rest.data() + sent, rest.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string answer;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
  ::close(fd);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << answer.substr(0, 40);
  EXPECT_NE(answer.find("上传会话不存在或已过期"), std::string::npos) << answer;
  EXPECT_FALSE(fs::exists(remote("held.bin")));
}

// Rename asks before it replaces; refusals for want of rights name the path
// in every operation; a folder is not downloaded; a save or an upload to a
// path that names no file is refused before anything is written.
TEST_F(Files, RenameContractAndClearRefusals) {
  mk("a", "a");
  mk("b", "b");
  auto taken = post(*admin, "rename", {{"old_path", remote("a")}, {"new_path", remote("b")}});
  EXPECT_EQ(taken.status, 502);
  EXPECT_EQ(taken.Json()["error"], "重命名失败: " + remote("b") + " 目标已存在");
  EXPECT_EQ(readLocal(remote("b")), "b");
  auto replaced =
      post(*admin, "rename", {{"old_path", remote("a")}, {"new_path", remote("b")}, {"overwrite", true}});
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  EXPECT_EQ(readLocal(remote("b")), "a");
  EXPECT_FALSE(fs::exists(remote("a")));
  // A folder with files in the way, and a link that points nowhere.
  mk("dir");
  mk("dir/inner", "i");
  mk("full");
  mk("full/old", "o");
  EXPECT_EQ(post(*admin, "rename", {{"old_path", remote("dir")}, {"new_path", remote("full")}}).status, 502);
  replaced = post(*admin, "rename", {{"old_path", remote("dir")}, {"new_path", remote("full")}, {"overwrite", true}});
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  EXPECT_EQ(readLocal(remote("full/inner")), "i");
  EXPECT_FALSE(fs::exists(remote("full/old")));
  fs::create_symlink(remote("nowhere"), remote("dangling"));
  EXPECT_EQ(post(*admin, "rename", {{"old_path", remote("b")}, {"new_path", remote("dangling")}}).Json()["error"],
            "重命名失败: " + remote("dangling") + " 目标已存在");
  EXPECT_EQ(post(*admin, "rename", {{"old_path", remote("b")}, {"new_path", remote("b")}}).Json()["error"],
            "源与目标相同");
  EXPECT_EQ(post(*admin, "rename", {{"old_path", remote("b")}, {"new_path", remote("c")}}).status, 200);

  mk("locked");
  mk("locked/f", "x");
  ASSERT_EQ(chmod(remote("locked").c_str(), 0), 0);
  const std::string locked = remote("locked");
  struct Case {
    std::string name;
    Response res;
    std::string error;
  };
  const Case cases[] = {
      {"list", list(locked), "列目录失败: 权限不足: " + locked},
      // A folder that cannot be entered is named as such: everything in it
      // is reached through it.
      {"mkdir", post(*admin, "mkdir", {{"path", locked + "/sub"}}), "创建文件夹失败: 权限不足: " + locked},
      {"chmod", post(*admin, "chmod", {{"path", locked + "/f"}, {"mode", 0600}}), "修改权限失败: 权限不足: " + locked},
      {"remove", post(*admin, "remove", {{"path", locked + "/f"}}), "删除失败: 权限不足: " + locked},
      {"rename", post(*admin, "rename", {{"old_path", locked + "/f"}, {"new_path", remote("g")}}),
       "重命名失败: 权限不足: " + locked},
      {"download", admin->Get(op("download") + "?path=/etc/shadow"), "打开文件失败: 权限不足: /etc/shadow"},
      {"upload", post(*admin, "upload/start", {{"path", "/etc/shadow"}, {"size", 1}}),
       "创建上传会话失败: 权限不足: /etc/shadow"},
      {"save", post(*admin, "write", {{"path", "/etc/shadow"}, {"content", "x"}}), "保存失败: 权限不足: /etc/shadow"},
      {"folder download", admin->Get(op("download") + "?path=" + urlEncode(dir)), "不能下载文件夹: " + dir},
      {"save above", post(*admin, "write", {{"path", remote("full/..")}, {"content", "x"}}), "invalid path"},
      {"upload above", post(*admin, "upload/start", {{"path", remote("full/..")}, {"size", 1}}), "invalid path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.res.Json().value("error", ""), c.error) << c.res.body;
    EXPECT_EQ(c.res.status, c.name == "folder download" || c.name.ends_with("above") ? 400 : 502);
  }
  ASSERT_EQ(chmod(locked.c_str(), 0755), 0);
  // Nothing of the refused saves and uploads was made anywhere.
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"c", "dangling", "full", "locked"}));
  names.clear();
  for (auto& e : fs::directory_iterator(remote("full"))) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"inner"});
  EXPECT_EQ(h->app->Files().Hub().SessionCount(), 1u);
}

// The session's holder on the host ends (killed there) after a changing
// request reached it and before it answered, the change itself made
// meanwhile (here by the test, as that holder would have made it just
// before its end): asked again of a new holder, the request finds it made,
// and the answer says what is known, never that the item is not there (or
// is there already) as if nothing had happened; a removal whose item is
// gone is done.
TEST_F(Files, AChangeAskedAgainAfterAnUnansweredRequestSaysWhatIsKnown) {
  // The holder of this test's session, which the routes' actions started.
  auto holderPid = [&]() -> pid_t {
    sshx::Credential cred{.Host = p.host, .Port = p.defaultSessionsPort, .Username = p.user, .Password = p.password};
    auto entry = h->app->Files().Hub().Acquire(base::Context::Background(), sftp::ServerKeyPrefix(id), cred);
    if (!entry) return 0;
    std::scoped_lock lock((*entry)->holderMu);
    return (*entry)->holder && !(*entry)->holder->Ended() ? std::atoi((*entry)->holder->Pid().c_str()) : 0;
  };
  // What waits unread in the holder's input.
  auto unread = [](pid_t pid) {
    const int fd = ::open(fmt::format("/proc/{}/fd/0", pid).c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) return 0;
    int n = 0;
    if (::ioctl(fd, FIONREAD, &n) != 0) n = 0;
    ::close(fd);
    return n;
  };
  for (const std::string name : {"old", "old2", "old3"}) mk(name, "o");
  mk("gone", "g");
  struct Case {
    std::string name, route;
    base::Json body;
    std::function<void()> change;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"rename", "rename", {{"old_path", remote("old")}, {"new_path", remote("new")}},
       [&] { fs::rename(remote("old"), remote("new")); }, 502,
       fmt::format("重命名未确认: 第一次请求发出后，主机在回答前中断；{} 已不在，{} 现在有一项（可能就是这次重命名的结果）",
                   remote("old"), remote("new"))},
      {"rename, the item gone elsewhere", "rename", {{"old_path", remote("old2")}, {"new_path", remote("new2")}},
       [&] { fs::rename(remote("old2"), remote("elsewhere")); }, 502,
       fmt::format("重命名未确认: 第一次请求发出后，主机在回答前中断；{} 已不在，{} 也没有", remote("old2"),
                   remote("new2"))},
      {"rename, not done before the end", "rename", {{"old_path", remote("old3")}, {"new_path", remote("new3")}},
       [] {}, 200, ""},
      {"mkdir", "mkdir", {{"path", remote("made")}}, [&] { mk("made"); }, 502,
       fmt::format("创建文件夹未确认: 第一次请求发出后，主机在回答前中断；{} 现在已存在（可能就是这次建立的）",
                   remote("made"))},
      {"remove", "remove", {{"path", remote("gone")}}, [&] { fs::remove(remote("gone")); }, 200, ""},
  };
  ASSERT_EQ(post(*admin, "mkdir", {{"path", remote("start")}}).status, 200);  // the holder runs
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t holder = holderPid();
    ASSERT_GT(holder, 0);
    // Stopped, it takes no request in; killed once the request waits for it.
    ASSERT_EQ(::kill(holder, SIGSTOP), 0);
    Response res;
    std::jthread asker([&] { res = post(*admin, c.route, c.body); });
    EXPECT_TRUE(base::testing::Eventually([&] { return unread(holder) > 0; }));
    c.change();
    ASSERT_EQ(::kill(holder, SIGKILL), 0);
    asker.join();
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_EQ(res.Json().value("error", ""), c.error);
  }
  EXPECT_EQ(readLocal(remote("new")), "o");
  EXPECT_EQ(readLocal(remote("new3")), "o");
  EXPECT_TRUE(fs::is_directory(remote("made")));
  EXPECT_FALSE(fs::exists(remote("gone")));
}

// The built console, stopped with SIGTERM, removes the temporary files of
// its open uploads on the way out; one killed with SIGKILL has them removed
// after its next start, in the background.
class ConsoleProcess {
 public:
  explicit ConsoleProcess(const fs::path& dir) : dir(dir) {}
  ~ConsoleProcess() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // Starts the executable on a free port and waits until it answers.
  bool Start() {
    port = freePort();
    // Made before the fork: the child of a process with threads may only
    // make async-signal-safe calls until it execs.
    const std::string log = (dir / "console.log").string();
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    const std::string db = (dir / "varnok.db").string();
    pid = ::fork();
    if (pid == 0) {
      int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execl(VARNOK_BINARY, VARNOK_BINARY, "-addr", addr.c_str(), "-db", db.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return eventually([&] { return Client(port).Get("/api/setup/status").status == 200; });
  }
  // Signals the process and waits for its end: its exit status, or -1 for a
  // death by a signal.
  int Stop(int sig) {
    ::kill(pid, sig);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  int Port() const { return port; }
  Client Admin() {
    Client c(port);
    if (c.Post("/api/setup", R"({"password":"admin-pw"})").status != 200) {
      c.Post("/api/login", R"({"password":"admin-pw"})");
    }
    return c;
  }

 private:
  static int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
  }

  fs::path dir;
  pid_t pid = 0;
  int port = 0;
};

TEST_F(Files, AStoppedOrKilledConsoleLeavesNoTemporaryFiles) {
  fs::path data = fs::path(dir) / "console-data";
  fs::create_directory(data);
  int64_t server = 0;  // stored by the first start, kept by the database
  auto startUpload = [&](ConsoleProcess& console, const std::string& name) -> fs::path {
    Client c = console.Admin();
    if (server == 0) server = testing::AddPeerServer(c, p, "console");
    auto res = c.Do("POST", fmt::format("/api/sftp/{}/upload/start", server),
                    base::Json{{"path", remote(name)}, {"size", 10}}.dump());
    EXPECT_EQ(res.status, 200) << res.body;
    auto temps = tempFilesOf(dir, name);
    EXPECT_EQ(temps.size(), 1u);
    return temps.empty() ? fs::path() : temps[0];
  };

  {
    ConsoleProcess console(data);
    ASSERT_TRUE(console.Start()) << readLocal(data / "console.log");
    fs::path temp = startUpload(console, "term.bin");
    ASSERT_FALSE(temp.empty());
    EXPECT_EQ(console.Stop(SIGTERM), 0) << readLocal(data / "console.log");
    EXPECT_FALSE(fs::exists(temp));
  }
  ConsoleProcess killed(data);
  ASSERT_TRUE(killed.Start()) << readLocal(data / "console.log");
  fs::path temp = startUpload(killed, "kill.bin");
  ASSERT_FALSE(temp.empty());
  // A guest's too: its credential lived in the killed console's memory
  // only, so its temporary goes when a guest logs in there again.
  Client guest(killed.Port());
  const std::string token = testing::GuestToken(guest, p);
  auto guestStart = guest.Do("POST", "/api/sftp/0/upload/start",
                             base::Json{{"path", remote("gk9.txt")}, {"size", 10}}.dump(), {{"X-Guest-Token", token}});
  ASSERT_EQ(guestStart.status, 200) << guestStart.body;
  auto guestTemps = tempFilesOf(dir, "gk9.txt");
  ASSERT_EQ(guestTemps.size(), 1u);
  EXPECT_EQ(killed.Stop(SIGKILL), -1);
  ASSERT_TRUE(fs::exists(temp));
  ASSERT_TRUE(fs::exists(guestTemps[0]));

  ConsoleProcess next(data);
  ASSERT_TRUE(next.Start()) << readLocal(data / "console.log");
  EXPECT_TRUE(eventually([&] { return !fs::exists(temp); })) << temp;
  EXPECT_TRUE(fs::exists(guestTemps[0]));
  Client again(next.Port());
  const std::string nextToken = testing::GuestToken(again, p);
  auto listed = again.Do("GET", "/api/sftp/0/list?path=" + urlEncode(dir), "",
                         {{"X-Guest-Token", nextToken}});
  EXPECT_EQ(listed.status, 200) << listed.body;
  EXPECT_TRUE(eventually([&] { return !fs::exists(guestTemps[0]); })) << guestTemps[0];
  // Its note goes too; neither the guest's token nor its secret was stored.
  // Read apart from the running console, never in its way.
  const std::string read = base::ShellQuote(
      "import sqlite3, sys\n"
      "c = sqlite3.connect('file:' + sys.argv[1] + '?mode=ro', uri=True)\n"
      "r = c.execute('SELECT value FROM settings WHERE key = ?', (sys.argv[2],)).fetchone()\n"
      "print(r[0] if r else '', end='')\n");
  std::string guests;
  EXPECT_TRUE(eventually([&] {
    guests = base::testing::RunShell(fmt::format("python3 -c {} {} {}", read,
                                                 base::ShellQuote((data / "varnok.db").string()),
                                                 kGuestTempFilesSetting))
                 .output;
    return guests == "{}";
  })) << guests;
  EXPECT_EQ(guests.find(token), std::string::npos);
  EXPECT_EQ(base::testing::RunShell(fmt::format("grep -c -F -e {} -e {} {}", base::ShellQuote(token),
                                                base::ShellQuote(p.password), base::ShellQuote((data / "varnok.db").string())))
                .output,
            "0\n");
  EXPECT_EQ(next.Stop(SIGINT), 0);
}

// The start-up clean-up is not stopped by a noted path that no host takes
// (as an earlier version noted one): that one is forgotten, and the
// temporary files noted after it are removed.
TEST_F(Files, TheStartUpCleanUpGoesOnPastAPathNoHostTakes) {
  fs::path data = fs::path(dir) / "console-data";
  fs::create_directory(data);
  int64_t server = 0;
  fs::path temp;
  {
    ConsoleProcess killed(data);
    ASSERT_TRUE(killed.Start()) << readLocal(data / "console.log");
    Client c = killed.Admin();
    server = testing::AddPeerServer(c, p, "console");
    auto res = c.Do("POST", fmt::format("/api/sftp/{}/upload/start", server),
                    base::Json{{"path", remote("left.bin")}, {"size", 10}}.dump());
    ASSERT_EQ(res.status, 200) << res.body;
    auto temps = tempFilesOf(dir, "left.bin");
    ASSERT_EQ(temps.size(), 1u);
    temp = temps[0];
    EXPECT_EQ(killed.Stop(SIGKILL), -1);
  }
  // Noted before the temporary file (as the killed console noted it, with
  // the proof of what it made), in the order the clean-up takes them.
  const std::string overlong = "/" + std::string(12 << 20, 'a');
  {
    auto st = store::Store::Open((data / "varnok.db").string());
    ASSERT_TRUE(st) << st.error().Message();
    auto left = (*st)->GetSetting(kUploadTempFilesSetting);
    ASSERT_TRUE(left && *left);
    auto row = base::ParseJSON(**left);
    ASSERT_TRUE(row && row->contains(std::to_string(server))) << **left;
    auto& list = (*row)[std::to_string(server)];
    ASSERT_EQ(list.size(), 1u) << **left;
    ASSERT_TRUE(list[0].is_object() && list[0]["proof"].get<std::string>().starts_with("work:")) << **left;
    list.insert(list.begin(), overlong);
    ASSERT_TRUE((*st)->SetSetting(kUploadTempFilesSetting, row->dump()));
  }
  ConsoleProcess next(data);
  ASSERT_TRUE(next.Start()) << readLocal(data / "console.log");
  EXPECT_TRUE(eventually([&] { return !fs::exists(temp); })) << temp;
  EXPECT_EQ(next.Stop(SIGINT), 0);
  auto st = store::Store::Open((data / "varnok.db").string());
  ASSERT_TRUE(st) << st.error().Message();
  // The path no host takes is forgotten (the removed file may still be
  // noted: the console was stopped as soon as the file was gone).
  auto row = (*st)->GetSetting(kUploadTempFilesSetting);
  ASSERT_TRUE(row && *row);
  EXPECT_LT((*row)->size(), 1000u) << (*row)->substr(0, 200);
}

}  // namespace
}  // namespace varnok::server
