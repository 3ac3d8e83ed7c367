// The Docker routes on a scripted SSH service: which pieces, methods and
// bodies reach which command, what is refused before anything runs, the
// answers' shapes, the installer's choice, the pull stream and the
// container-shell socket.
#include <gtest/gtest.h>

#include "internal/server/assistant/aitest_support.h"
#include "internal/server/hostadmin/docker/dockertest.h"
#include "internal/server/testing/apptest.h"
#include "internal/server/testing/peer.h"

namespace varnok::server {
namespace {

using namespace std::chrono_literals;
using dockertest::fakeSSH;
using dockertest::fakeStreamSSH;
using testing::Harness;

// Twelve hex digits are accepted as a container id by all the container routes and the shell
// socket, whereas the name "web" and the five-character "abcde" used below are refused.
constexpr char kID[] = "3f2a1b4c5d6e";

// An App on a scripted SSH service, with the administrator logged in and
// one stored server (its address is never dialled).
template <typename SSH>
struct scripted {
  // Declared before the harness because members are built in order and destroyed in reverse: the
  // App is handed this object's address and has to be gone before it is.
  SSH ssh;
  // The lambda stores the address of this very object's ssh in the options, so a copied fixture
  // would still have its App talking to the original's fake.
  Harness h{[this](AppOptions& o) { o.ssh = &ssh; }};
  testing::Client admin = h.AdminClient();
  // Needs the logged-in client above, since the server is stored through it. The login name
  // "admin" given here comes back in the access error checked further down.
  int64_t id = testing::AddPeerServer(admin, {"127.0.0.1", "admin", "pw", 22}, "box");
  // Built last because it contains the id, giving for instance "/api/servers/1/docker" for id 1.
  // Case paths are appended to it, so an empty path asks for the docker root itself.
  std::string base = "/api/servers/" + std::to_string(id) + "/docker";
};

// What every refused mirror is told it may hold.
constexpr std::string_view kMirrorRule =
    "（加速地址只能是 http:// 或 https:// 加主机名和可选端口，如 https://mirror.example.com 或 "
    "http://10.0.0.5:5000，不能带路径、查询参数、片段或用户名密码）";

// Sends each bad request in turn and checks status and error text, then looks at the fake once at
// the end. A route that validated its input only after starting a command would give the right
// answer here and still fail.
TEST(DockerRoutes, RefuseBeforeAnythingRuns) {
  scripted<fakeStreamSSH> s;
  struct Case {
    std::string method, path, body;
    int status;
    std::string error;
  };
  // A std::string copy, because the table joins it to string literals with +, which two character
  // arrays do not support.
  const std::string id = kID;
  // The rows probe the edges of each rule: tail is refused at 0 and at 10001, just outside
  // 1-10000, and a subnet prefix at 33. Some rows also fix which check wins: POST to logs is a bad
  // action (400), but with a further piece it is a bad method (405).
  const Case cases[] = {
      {"POST", "", "", 405, "method not allowed"},
      {"GET", "/volumes", "", 404, "not found"},
      {"GET", "/install", "", 405, "method not allowed"},
      {"PUT", "/containers", "{}", 405, "method not allowed"},
      {"GET", "/containers/" + id, "", 405, "method not allowed"},
      {"GET", "/containers/" + id + "/start", "", 405, "method not allowed"},
      {"POST", "/containers/" + id + "/logs/x", "", 405, "method not allowed"},
      {"POST", "/containers/" + id + "/kill", "", 400, "invalid container id or action"},
      {"POST", "/containers/" + id + "/logs", "", 400, "invalid container id or action"},
      {"POST", "/containers/web/start", "", 400, "invalid container id or action"},
      {"DELETE", "/containers/web", "", 400, "invalid container id"},
      {"GET", "/containers/abcde/logs", "", 400, "invalid container id"},
      {"GET", "/containers/" + id + "/logs?tail=0", "", 400, "tail 必须在 1-10000 之间"},
      {"GET", "/containers/" + id + "/logs?tail=10001", "", 400, "tail 必须在 1-10000 之间"},
      {"GET", "/containers/" + id + "/logs?tail=ten", "", 400, "tail 必须在 1-10000 之间"},
      {"POST", "/containers", "", 400, "invalid JSON"},
      {"POST", "/containers", R"({"image":7})", 400, "invalid JSON"},
      {"POST", "/containers", R"({"image":"nginx; reboot"})", 400, "无效的镜像名"},
      {"POST", "/containers", R"({"image":"nginx","name":"-x"})", 400, "无效的容器名"},
      {"POST", "/containers", R"({"image":"nginx","ports":[{"host":0,"container":80}]})", 400, "无效的端口映射"},
      {"POST", "/containers", R"({"image":"nginx","envs":["A=it's"]})", 400, "无效的环境变量: \"A=it's\""},
      {"POST", "/containers", R"({"image":"nginx","volumes":[{"host":"/a'","container":"/b"}]})", 400, "无效的目录挂载"},
      {"POST", "/containers", R"({"image":"nginx","restart":"sometimes"})", 400, "无效的重启策略"},
      {"DELETE", "/images/pull", "", 400, "invalid image id"},
      {"GET", "/images/pull", "", 405, "method not allowed"},
      {"POST", "/images/pull/later", "{}", 405, "method not allowed"},
      {"POST", "/images", "{}", 405, "method not allowed"},
      {"POST", "/images/pull", R"({"image":"a'b"})", 400, "无效的镜像名"},
      {"POST", "/images/pull", "[", 400, "invalid JSON"},
      {"POST", "/images/pull/stream", R"({"image":"a'b"})", 400, "无效的镜像名"},
      {"POST", "/images/pull/stream", "", 400, "invalid JSON"},
      {"POST", "/networks", R"({"name":"n","driver":"ipvlan"})", 400, "无效的网络参数"},
      {"POST", "/networks", R"({"name":"n","subnet":"10.0.0.0/33"})", 400, "无效的网络参数"},
      {"POST", "/networks", R"({"driver":"bridge"})", 400, "无效的网络参数"},
      {"POST", "/networks", "nope", 400, "invalid JSON"},
      {"DELETE", "/networks/bridge", "", 400, "invalid network id"},
      {"GET", "/networks/" + id, "", 405, "method not allowed"},
      {"POST", "/daemon/reload", "", 400, "action 仅支持 start/stop/restart"},
      {"POST", "/daemon", "", 405, "method not allowed"},
      {"GET", "/daemon/start", "", 405, "method not allowed"},
      {"PUT", "/mirrors", R"({"mirrors":["https://ok","  mirror.example "]})", 400,
       "无效的加速地址: \"mirror.example\"" + std::string(kMirrorRule)},
      // The daemon would refuse to start with it: refused before the host is touched.
      {"PUT", "/mirrors", R"({"mirrors":["https://m.example/x"]})", 400,
       "无效的加速地址: \"https://m.example/x\"" + std::string(kMirrorRule)},
      {"PUT", "/mirrors", R"({"mirrors":"https://a"})", 400, "invalid JSON"},
      {"POST", "/mirrors", "{}", 405, "method not allowed"},
      {"GET", "/mirrors/x", "", 405, "method not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    auto res = s.admin.Do(c.method, s.base + c.path, c.body);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.Json()["error"], c.error);
  }
  // Checked once for the whole table: a command started by any single row, plain or streamed, is
  // still on record here.
  EXPECT_TRUE(s.ssh.Take().empty());
  EXPECT_TRUE(s.ssh.Streamed().empty());

  // The server is looked up first, whatever the path.
  auto unknown = s.admin.Get("/api/servers/999/docker/volumes");
  // The same unknown path gave 404 for the stored server above. Status 400 with the same text
  // shows that the missing server was noticed before the path was.
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.Json()["error"], "not found");
  // The guest twins need a guest token (the administrator has no server 0).
  EXPECT_EQ(s.h.NewClient().Get("/api/guest/docker/containers").status, 401);
  // A logged-in administrator passes the login check that stopped the fresh client with 401, and
  // fails later, at the server lookup, with 400.
  EXPECT_EQ(s.admin.Get("/api/guest/docker").status, 400);
}

// Scripts one answer for each command, then checks the exact bytes of every reply and the exact
// commands run, in order. The later part scripts some commands again to change the host's state,
// so the order of the blocks matters.
TEST(DockerRoutes, AnswersInTheirShapes) {
  scripted<fakeStreamSSH> s;
  auto& ssh = s.ssh;
  const std::string id = kID;
  ssh.On("command -v docker", "/usr/bin/docker");
  ssh.On("docker --version", "Docker version 20.10.24+dfsg1, build 297e128\n");
  ssh.On("docker version --format '{{.Server.Version}}'", "20.10.24+dfsg1\n");
  // Empty output is answered as "containers":null, whereas the network list below answers with an
  // empty array. The exact body comparison holds both forms in place for the page that reads them.
  ssh.On("docker ps -a --format '{{json .}}'", "");
  // A failed listing reports both the exit status and the output in its error; the failed removal
  // scripted below reports only the output. The two expected bodies differ for that reason.
  ssh.On("docker images --format '{{json .}}'",
         "Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon running?",
         fakeSSH::Exit(1));
  // The host does print one row here, yet the expected answer is an empty list: a row like this is
  // left out and not passed on.
  ssh.On("docker network ls --format '{{json .}}'", R"({"ID":"none","Name":"odd","Driver":"null"})");
  // 200 is the tail used when the request names none; the next line is the command for "?tail=5".
  ssh.On("docker logs --tail 200 --timestamps " + id, "2024-05-01T10:00:00.1Z ready");
  ssh.On("docker logs --tail 5 --timestamps " + id, "2024-05-01T10:00:00.1Z ready");
  ssh.On("docker restart " + id, id);
  ssh.On("docker rm -f " + id, "Error response from daemon: No such container: " + id, fakeSSH::Exit(1));
  // The command expected from the JSON body below: host 8080 and container 80 become
  // '8080:80/tcp', so tcp is the protocol when none is given, and "readonly":true becomes the
  // ":ro" suffix. Each value is put in single quotes, which is why the refusal table rejects
  // values that contain one.
  ssh.On("docker run -d --name 'web' -p '8080:80/tcp' -e 'TZ=UTC' -v '/srv:/data:ro' 'busybox'", "c0ffee");
  ssh.On("docker pull 'busybox:1'", "");
  ssh.On("command -v systemctl", "/usr/bin/systemctl");
  ssh.On("systemctl is-active docker", "active");
  ssh.On("systemctl restart docker", "");
  // A missing daemon.json is not an error: cat fails with status 1, and the mirrors route still
  // answers 200 with an empty list.
  ssh.On("cat /etc/docker/daemon.json", "cat: /etc/docker/daemon.json: No such file or directory", fakeSSH::Exit(1));

  struct Case {
    std::string method, path, body;
    int status;
    std::string answer;  // the body, exactly
    // Every command the request may run, in order. One command more, fewer or in another place
    // fails the case.
    std::vector<std::string> ran;
  };
  const Case cases[] = {
      {"GET", "", "", 200, R"({"installed":true,"version":"Docker version 20.10.24+dfsg1, build 297e128"})",
       {"command -v docker", "docker --version", "docker version --format '{{.Server.Version}}'"}},
      {"GET", "/containers", "", 200, R"({"containers":null})", {"docker ps -a --format '{{json .}}'"}},
      {"GET", "/images", "", 502,
       R"({"error":"镜像列表获取失败: Process exited with status 1: Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon running?"})",
       {"docker images --format '{{json .}}'"}},
      {"GET", "/networks", "", 200, R"({"networks":[]})", {"docker network ls --format '{{json .}}'"}},
      {"GET", "/containers/" + id + "/logs", "", 200, R"({"logs":"2024-05-01T10:00:00.1Z ready"})",
       {"docker logs --tail 200 --timestamps " + id}},
      {"GET", "/containers/" + id + "/logs?tail=5", "", 200, R"({"logs":"2024-05-01T10:00:00.1Z ready"})",
       {"docker logs --tail 5 --timestamps " + id}},
      {"POST", "/containers/" + id + "/restart", "", 200, R"({"ok":true,"id":"3f2a1b4c5d6e","action":"restart"})",
       {"docker restart " + id}},
      {"DELETE", "/containers/" + id, "", 502,
       R"({"error":"删除容器失败: Error response from daemon: No such container: 3f2a1b4c5d6e"})",
       {"docker rm -f " + id}},
      {"POST", "/containers",
       R"({"name":"web","image":"busybox","ports":[{"host":8080,"container":80}],"envs":["TZ=UTC"],)"
       R"("volumes":[{"host":"/srv","container":"/data","readonly":true}]})",
       200, R"({"ok":true})", {"docker run -d --name 'web' -p '8080:80/tcp' -e 'TZ=UTC' -v '/srv:/data:ro' 'busybox'"}},
      {"POST", "/images/pull", R"({"image":"busybox:1"})", 200, R"({"ok":true})", {"docker pull 'busybox:1'"}},
      {"GET", "/daemon", "", 200, R"({"status":"running"})", {"command -v systemctl", "systemctl is-active docker"}},
      {"POST", "/daemon/restart", "", 200, R"({"ok":true,"action":"restart"})",
       {"command -v systemctl", "systemctl restart docker"}},
      // The rule the page checks an address by before it offers a restart.
      {"GET", "/mirrors", "", 200,
       R"({"mirrors":[],"rule":"加速地址只能是 http:// 或 https:// 加主机名和可选端口，如 https://mirror.example.com 或 )"
       R"(http://10.0.0.5:5000，不能带路径、查询参数、片段或用户名密码"})",
       {"cat /etc/docker/daemon.json"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto res = s.admin.Do(c.method, s.base + c.path, c.body);
    EXPECT_EQ(res.status, c.status);
    // Compared as raw text and not as parsed JSON, so key order and the closing newline count as
    // well.
    EXPECT_EQ(res.body, c.answer + "\n");
    // Take also empties the record, so each case sees only its own commands.
    EXPECT_EQ(ssh.Take(), c.ran);
  }
  // A plain pull may take 300 seconds, while the streamed pull further down is given 30 minutes.
  // The cast brings the expected value to the clock's own duration type.
  EXPECT_EQ(ssh.LimitOf("docker pull 'busybox:1'"), base::Clock::duration(300s));

  // An empty mirror list goes to a temporary file beside daemon.json; when
  // that write fails (here the scripted host has no answer for it) the
  // daemon is left alone.
  auto put = s.admin.Put(s.base + "/mirrors", R"({"mirrors":null})");
  EXPECT_EQ(put.status, 502);
  auto ran = ssh.Take();
  // The two commands are the read of daemon.json and the attempted write; a restart would have
  // been a third. ASSERT is needed because ran[1] is read next.
  ASSERT_EQ(ran.size(), 2u);
  EXPECT_TRUE(ran[1].starts_with("t=$(mktemp /etc/docker/.daemon.json.XXXXXX)")) << ran[1];
  // The fake's own "unscripted command" message serves as the host's error, which shows that the
  // cause is passed on after the route's prefix.
  EXPECT_TRUE(put.Json()["error"].get<std::string>().starts_with("保存加速配置失败: unscripted command: t=$(mktemp"));

  // A daemon that refuses the login says so once, with the information: the
  // page then offers nothing that would be refused. A daemon that is not
  // running says nothing of the login's rights.
  ssh.On("docker version --format '{{.Server.Version}}'",
         "Client:\n Version: 20.10.24+dfsg1\npermission denied while trying to connect to the Docker daemon socket at "
         "unix:///var/run/docker.sock: Get \"http://%2Fvar%2Frun%2Fdocker.sock/v1.24/version\": dial unix "
         "/var/run/docker.sock: connect: permission denied",
         fakeSSH::Exit(1));
  auto refused = s.admin.Get(s.base).Json();
  // The refusal comes from the daemon, while the client binary was still found, so docker counts
  // as installed and the reason goes in a separate field.
  EXPECT_EQ(refused["installed"], true);
  EXPECT_EQ(refused["access_error"],
            "登录用户 admin 无权使用 Docker：Docker 拒绝了它的连接，因为它不是 root，也不在 docker 组中（本控制台不借助 "
            "sudo 执行 Docker 命令）。请改用 root 或 docker 组中的用户登录，或在该服务器上执行 sudo usermod -aG docker "
            "admin 把它加入 docker 组，组权限在新的 SSH 登录后生效");
  ssh.On("docker version --format '{{.Server.Version}}'",
         "Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon running?",
         fakeSSH::Exit(1));
  // The same command fails with the same exit status as before; only the output differs. The
  // access error must therefore follow from the text and not from the status.
  EXPECT_FALSE(s.admin.Get(s.base).Json().contains("access_error"));
  (void)ssh.Take();

  // Without docker the answer is a plain no.
  ssh.On("command -v docker", "", fakeSSH::Exit(1));
  EXPECT_EQ(s.admin.Get(s.base).body, "{\"installed\":false}\n");
  // A daemon that cannot be asked is "unknown", still 200.
  ssh.On("command -v systemctl", "", fakeSSH::Exit(1));
  // All three service tools have to be missing for the answer to be "unknown": systemctl was
  // scripted as present at the top, and a tool that was found would be asked for the state.
  ssh.On("command -v service", "", fakeSSH::Exit(1));
  ssh.On("command -v rc-service", "", fakeSSH::Exit(1));
  auto status = s.admin.Get(s.base + "/daemon");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body, "{\"status\":\"unknown\"}\n");
}

// A restart that reported an error while the daemon took the new mirrors is
// a success that says so; a command that could not be sent as it is (a NUL
// in a value) is the request's fault.
TEST(DockerRoutes, WhatAChangeLeftIsAnswered) {
  // Two separate outcomes share this fixture: a mirror change whose restart reports an error, and
  // a container creation whose command cannot be sent.
  scripted<fakeStreamSSH> s;
  auto& ssh = s.ssh;
  ssh.On("command -v systemctl", "/usr/bin/systemctl");
  ssh.On("cat /etc/docker/daemon.json", "{}");
  // The exact file the save must produce: two-space indent and no newline at the end. Its base64
  // form is part of the command scripted next, so a single changed byte would make that command
  // unscripted and fail the save.
  const std::string content = "{\n  \"registry-mirrors\": [\n    \"https://m1.example\"\n  ]\n}";
  // Doubled braces are literal ones to fmt; the lone {} takes the base64 text, which keeps the
  // JSON's quotes away from the shell. The temporary file sits in the same directory so that mv
  // replaces daemon.json in one rename. cp -p carries over the old file's mode, chmod 644 opens up
  // a new file that mktemp made private, and a failed step removes the temporary file and still
  // reports failure.
  ssh.On(fmt::format("t=$(mktemp /etc/docker/.daemon.json.XXXXXX) && {{ {{ if [ -e /etc/docker/daemon.json ]; then "
                     "cp -p /etc/docker/daemon.json \"$t\"; else chmod 644 \"$t\"; fi; }} && echo {} | base64 -d > "
                     "\"$t\" && mv -f \"$t\" /etc/docker/daemon.json || {{ rm -f \"$t\"; false; }}; }}",
                     base::Base64Encode(content)),
         "");
  // Only the restart's report is lost here. The note in the answer names the 60-second limit, and
  // whether the change took hold is settled by the docker info command scripted next.
  ssh.On("systemctl restart docker", "", base::Fail(base::ErrDeadlineExceeded));
  // The daemon lists the mirror with a closing slash although it was saved without one; the two
  // must be taken as the same address, or the save would not count as loaded.
  ssh.On("docker info --format '{{json .RegistryConfig.Mirrors}}'", "[\"https://m1.example/\"]");
  auto saved = s.admin.Put(s.base + "/mirrors", R"({"mirrors":["https://m1.example"]})");
  EXPECT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body,
            "{\"ok\":true,\"note\":\"重启 Docker 时报告了错误（重启命令 60 秒内未结束），但 Docker 正在运行，且已载入新的"
            "加速地址\"}\n");

  // The NUL is added as a counted std::string because a literal holding it would be cut short
  // there when converted from a C string.
  const std::string run = "docker run -d -e 'A=x" + std::string(1, '\0') + "y' 'busybox'";
  ssh.On(run, "", base::Fail(sshx::ErrCommandHasNUL));
  auto created = s.admin.Post(s.base + "/containers", R"({"image":"busybox","envs":["A=x\u0000y"]})");
  // Status 400 and not the 502 given for commands that fail on the host, because nothing was run
  // there.
  EXPECT_EQ(created.status, 400);
  EXPECT_EQ(created.Json()["error"], "创建容器失败: 内容含有 NUL 字符，无法原样发送到主机，未执行");
}

// Each case gives the contents of /etc/os-release and the one install command that must follow, or
// none. A failed install answers with the command's output, and with the exit status when there
// was no output.
TEST(DockerRoutes, InstallerFollowsTheDistribution) {
  scripted<fakeSSH> s;
  const std::string debian = "apt-get update && apt-get install -y --no-install-recommends docker.io && "
                             "systemctl enable --now docker";
  struct Case {
    const char* what;
    std::string osRelease;
    base::Status catStatus;
    // Empty when the installer must stop after reading os-release, either because the system is
    // not supported or because the file could not be read.
    std::optional<std::string> plan;  // the command that must run next
    std::string planOutput;
    base::Status planStatus;
    int status;
    std::string answer;
  };
  // The derivative has an ID with no plan of its own and gets the Debian command through
  // ID_LIKE="ubuntu debian". Its scripted output ends in a newline that the expected error does
  // not have, so the text is trimmed.
  const Case cases[] = {
      {"debian", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n", base::Ok(), debian, "", base::Ok(), 200,
       R"({"installed":true})"},
      {"a derivative", "ID=pop\nID_LIKE=\"ubuntu debian\"\n", base::Ok(), debian,
       "E: Could not open lock file /var/lib/dpkg/lock-frontend - open (13: Permission denied)\n", fakeSSH::Exit(100),
       502, R"j({"error":"Docker 安装失败: E: Could not open lock file /var/lib/dpkg/lock-frontend - open (13: Permission denied)"})j"},
      {"alpine, failing quietly", "ID=alpine\n", base::Ok(),
       "apk add --no-cache docker && rc-update add docker default && service docker start", "", fakeSSH::Exit(1), 502,
       R"({"error":"Docker 安装失败: Process exited with status 1"})"},
      {"unknown", "ID=gentoo\n", base::Ok(), std::nullopt, "", base::Ok(), 502, R"({"error":"暂不支持该系统自动安装 Docker"})"},
      {"no os-release", "cat: /etc/os-release: No such file or directory", fakeSSH::Exit(1), std::nullopt, "", base::Ok(),
       502, R"({"error":"无法识别系统发行版: Process exited with status 1"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Scripted anew in each round; the latest answer for a command replaces the one from the case
    // before.
    s.ssh.On("cat /etc/os-release", c.osRelease, c.catStatus);
    if (c.plan) s.ssh.On(*c.plan, c.planOutput, c.planStatus);
    // Further pieces after "install" change nothing.
    auto res = s.admin.Post(s.base + "/install/now", "");
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.answer + "\n");
    std::vector<std::string> want{"cat /etc/os-release"};
    if (c.plan) want.push_back(*c.plan);
    // For a case without a plan this demands that the read was the only command, so no install was
    // tried on a guess.
    EXPECT_EQ(s.ssh.Take(), want);
  }
  // The limit for the Debian install, which must allow for a package download: 300 seconds, as for
  // a plain pull.
  EXPECT_EQ(s.ssh.LimitOf(debian), base::Clock::duration(300s));
}

// Feeds output in awkward pieces and checks the events made from it, first for a pull that
// succeeds and then for one that fails.
TEST(DockerPullStream, ProgressLinesThenTheOutcome) {
  scripted<fakeStreamSSH> s;
  s.ssh.stream = [](const base::Context&, std::string_view, const sshx::ChunkFunc& fn) {
    // The cuts are deliberate. "a1b2: Downl" and "oading 2MB/2MB" must be joined into one line; a
    // carriage return ends a line just as a newline does; the "\r" closing one chunk and the "\n"
    // opening the next must not yield an empty line between them; and the last line has no ending
    // at all, so it has to be sent when the run finishes.
    for (const char* chunk : {"1: Pulling from tool\n", "a1b2: Downloading 1MB/2MB\ra1b2: Downl", "oading 2MB/2MB\r",
                              "\na1b2: Pull complete\n\nStatus: Downloaded newer image <tool:1>"}) {
      fn(chunk);
    }
    return base::Ok();
  };
  auto stream = aitest::SSEStream::Open(s.h.Port(), "POST", s.base + "/images/pull/stream",
                                        R"({"image":"127.0.0.1:5000/tool:1"})", {{"Cookie", s.admin.CookieHeader()}});
  ASSERT_EQ(stream->status, 200);
  EXPECT_EQ(stream->headers["content-type"], "text/event-stream");
  EXPECT_EQ(stream->headers["cache-control"], "no-cache");
  std::vector<std::pair<std::string, std::string>> got;
  while (auto e = stream->NextEvent()) got.emplace_back(e->event, e->data);
  // Each event's data is a JSON string, hence the inner quotes and the escaped angle brackets in
  // the last line. The eight line endings and fragments above come down to five "line" events,
  // with blank lines dropped.
  const std::vector<std::pair<std::string, std::string>> want{
      {"start", R"("127.0.0.1:5000/tool:1")"},
      {"line", R"("1: Pulling from tool")"},
      {"line", R"("a1b2: Downloading 1MB/2MB")"},
      {"line", R"("a1b2: Downloading 2MB/2MB")"},
      {"line", R"("a1b2: Pull complete")"},
      {"line", R"("Status: Downloaded newer image \u003ctool:1\u003e")"},
      {"done", R"("ok")"},
  };
  EXPECT_EQ(got, want);
  EXPECT_EQ(s.ssh.Streamed(), std::vector<std::string>{"docker pull '127.0.0.1:5000/tool:1'"});
  EXPECT_EQ(s.ssh.StreamLimit(), base::Clock::duration(30min));

  // Replaced only after the first stream was read to its end, so no run is still using the old
  // function.
  s.ssh.stream = [](const base::Context&, std::string_view, const sshx::ChunkFunc& fn) {
    fn("Error response from daemon: manifest for tool:2 not found: manifest unknown");
    return fakeSSH::Exit(1);
  };
  auto failed = aitest::SSEStream::Open(s.h.Port(), "POST", s.base + "/images/pull/stream", R"({"image":"tool:2"})",
                                        {{"Cookie", s.admin.CookieHeader()}});
  std::vector<std::string> events;
  std::string last;
  while (auto e = failed->NextEvent()) {
    events.push_back(e->event);
    last = e->data;
  }
  // The daemon's message has no line ending, yet it must arrive as a "line" before the closing
  // "error". A failed pull sends no "done".
  EXPECT_EQ(events, (std::vector<std::string>{"start", "line", "error"}));
  // Only the exit status is given here, as the daemon's own words were already sent as a line.
  EXPECT_EQ(last, R"("Process exited with status 1")");
}

// The scripted pull blocks until its context is cancelled, so the test can tell whether closing
// the connection reaches the run on the host.
TEST(DockerPullStream, ABrowserThatLeavesEndsThePull) {
  scripted<fakeStreamSSH> s;
  // Atomic because the run sets them on the server's side while the test polls them. They are
  // captured by reference, which is one more reason to wait for the run to return before the test
  // ends.
  std::atomic<bool> ended = false, returned = false;
  s.ssh.stream = [&](const base::Context& ctx, std::string_view, const sshx::ChunkFunc& fn) {
    fn("1: Pulling from slow\n");
    // Returns early when the context is cancelled. If leaving did not cancel it, the wait would
    // run out after 30 seconds and ended would stay false.
    ctx.WaitFor(30s);
    ended = ctx.Done();
    // What the run still hands over after the browser left goes nowhere.
    fn("late line\n");
    // Set only after the late line was handed over, so waiting for it also shows that writing to a
    // departed browser neither blocks nor fails the run.
    returned = true;
    return base::Fail(*ctx.Err());
  };
  auto stream = aitest::SSEStream::Open(s.h.Port(), "POST", s.base + "/images/pull/stream", R"({"image":"slow:1"})",
                                        {{"Cookie", s.admin.CookieHeader()}});
  // Reading both events first makes sure the pull is really under way when the connection is
  // closed; closing sooner could end the request before the run began.
  ASSERT_EQ(stream->NextEvent()->event, "start");
  ASSERT_EQ(stream->NextEvent()->data, R"("1: Pulling from slow")");
  stream->Close();
  EXPECT_TRUE(base::testing::Eventually([&] { return returned.load(); }));
  EXPECT_TRUE(ended);

  // A service without streamed runs cannot stream.
  scripted<fakeSSH> plain;
  auto res = plain.admin.Post(plain.base + "/images/pull/stream", R"({"image":"busybox"})");
  // Answered as ordinary JSON with status 500, since no event stream has been opened at that
  // point.
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.Json()["error"], "streaming not supported");
}

// These mistakes are found while the request is still plain HTTP, so the browser gets a status and
// a JSON body and no socket is opened.
TEST(DockerShell, RefusalsBeforeTheUpgrade) {
  scripted<fakeSSH> s;
  const std::string cookie = s.admin.CookieHeader();
  const std::string ws = "/ws/docker/terminal/";
  struct Case {
    std::string target;
    std::string error;
  };
  // The shell name is matched exactly, so "BASH" is refused. That row also has a slash after the
  // server id, which is accepted, or its error would be another one. Sizes must be whole numbers
  // above zero, and a bad cols is refused even when rows is absent.
  const Case cases[] = {
      {ws + "abc?cid=" + std::string(kID), "invalid server id"},
      {ws + "?cid=" + std::string(kID), "invalid server id"},
      {ws + "999?cid=" + std::string(kID), "not found"},
      {ws + std::to_string(s.id) + "?cid=abcde", "invalid container id"},
      {ws + std::to_string(s.id), "invalid container id"},
      {ws + std::to_string(s.id) + "/?cid=" + std::string(kID) + "&shell=BASH", "shell 仅支持 sh 或 bash"},
      {ws + std::to_string(s.id) + "?cid=" + std::string(kID) + "&shell=zsh", "shell 仅支持 sh 或 bash"},
      {ws + std::to_string(s.id) + "?cid=" + std::string(kID) + "&cols=0&rows=30", "invalid terminal size"},
      {ws + std::to_string(s.id) + "?cid=" + std::string(kID) + "&cols=100&rows=-1", "invalid terminal size"},
      {ws + std::to_string(s.id) + "?cid=" + std::string(kID) + "&cols=12.5", "invalid terminal size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    dockertest::shellSocket sock(s.h.Port(), c.target, cookie);
    EXPECT_EQ(sock.status, 400);
    EXPECT_EQ(sock.body, "{\"error\":\"" + c.error + "\"}\n");
  }
  // An empty cookie with an otherwise valid target: only the missing login can cause the refusal.
  dockertest::shellSocket anonymous(s.h.Port(), ws + std::to_string(s.id) + "?cid=" + kID, "");
  EXPECT_EQ(anonymous.status, 401);
}

TEST(DockerShell, RelaysKeysOutputAndWindowSizes) {
  scripted<fakeSSH> s;
  // Shared between the test and the terminal the server owns, so it can still be read after the
  // server has closed and dropped that terminal.
  auto log = std::make_shared<dockertest::terminalLog>();
  s.ssh.terminals = [log]() -> base::Result<std::unique_ptr<sshx::Terminal>> {
    return std::make_unique<dockertest::fakeCommandTerminal>(log);
  };
  const std::string target = "/ws/docker/terminal/" + std::to_string(s.id) + "?cid=" + kID;
  {
    // Lives in its own block because its destruction is the browser leaving, which the check after
    // the block relies on.
    dockertest::shellSocket sock(s.h.Port(), target, s.admin.CookieHeader());
    ASSERT_EQ(sock.status, 101) << sock.body;
    // The prompt arrives only once the shell has been started, so what the log says about the
    // start can be read from here on.
    ASSERT_TRUE(sock.waitFor("/ # "));
    {
      std::scoped_lock lock(log->mu);
      // The parts are the command, the terminal type, the rows and the columns. 24 rows by 80
      // columns is used when the query gives no size.
      EXPECT_EQ(log->started, "docker exec -it 3f2a1b4c5d6e sh|xterm-256color|24|80");
    }
    // Takes columns first, while the log keeps rows first: 120 by 40 is recorded as {40, 120}.
    sock.resize(120, 40);
    sock.text(R"({"type":"resize","cols":0,"rows":10})");        // dropped
    sock.binary(R"({"type":"resize","cols":100,"rows":30})");    // binary frames are read the same way
    sock.text(R"({"type":"other","cols":1,"rows":1})");          // typed
    sock.text("not json {");                                     // typed
    sock.type("echo ok\r");
    // Frames are handled in the order sent, so once the last one is echoed the earlier ones have
    // been dealt with, and the dropped resize can be told from one that is merely late.
    ASSERT_TRUE(sock.waitFor("echo ok\r"));
    // Declared after the socket, so it is released before the socket closes and the terminal can
    // record its closing.
    std::scoped_lock lock(log->mu);
    EXPECT_EQ(log->sizes, (std::vector<std::pair<uint32_t, uint32_t>>{{40, 120}, {30, 100}}));
    // Adjacent literals join into one string: the two frames that are no resize request and the
    // typed keys, unchanged and in order. The resize with zero columns appears neither here nor
    // among the sizes.
    EXPECT_EQ(log->input, R"({"type":"other","cols":1,"rows":1})" "not json {" "echo ok\r");
  }
  // The browser left: the terminal is closed at once.
  EXPECT_TRUE(log->waitFor([&] { return log->closed; }));

  // A fresh log for each new socket, so that its start record cannot be mistaken for an earlier
  // shell's.
  auto second = std::make_shared<dockertest::terminalLog>();
  s.ssh.terminals = [second]() -> base::Result<std::unique_ptr<sshx::Terminal>> {
    return std::make_unique<dockertest::fakeCommandTerminal>(second);
  };
  dockertest::shellSocket bash(s.h.Port(), target + "&shell=bash", s.admin.CookieHeader());
  ASSERT_TRUE(bash.waitFor("/ # "));
  {
    std::scoped_lock lock(second->mu);
    EXPECT_EQ(second->started, "docker exec -it 3f2a1b4c5d6e bash|xterm-256color|24|80");
  }

  // The browser's size in the query is the size the shell starts at.
  auto sized = std::make_shared<dockertest::terminalLog>();
  s.ssh.terminals = [sized]() -> base::Result<std::unique_ptr<sshx::Terminal>> {
    return std::make_unique<dockertest::fakeCommandTerminal>(sized);
  };
  dockertest::shellSocket fitted(s.h.Port(), target + "&cols=132&rows=43", s.admin.CookieHeader());
  ASSERT_TRUE(fitted.waitFor("/ # "));
  std::scoped_lock lock(sized->mu);
  // The query says cols=132 and rows=43; the record has rows first, hence 43|132.
  EXPECT_EQ(sized->started, "docker exec -it 3f2a1b4c5d6e sh|xterm-256color|43|132");
}

// A shell that ends on the host (exit typed, the container stopped) ends
// the socket by itself, after the last output: the browser learns it without
// typing a key.
TEST(DockerShell, AShellThatEndsOnTheHostEndsTheSocket) {
  // Here the host side ends first, the reverse of the test before, where the browser left.
  scripted<fakeSSH> s;
  auto log = std::make_shared<dockertest::terminalLog>();
  s.ssh.terminals = [log]() -> base::Result<std::unique_ptr<sshx::Terminal>> {
    return std::make_unique<dockertest::fakeCommandTerminal>(log);
  };
  dockertest::shellSocket sock(s.h.Port(), "/ws/docker/terminal/" + std::to_string(s.id) + "?cid=" + kID,
                               s.admin.CookieHeader());
  ASSERT_EQ(sock.status, 101) << sock.body;
  ASSERT_TRUE(sock.waitFor("/ # "));
  {
    std::scoped_lock lock(log->mu);
    // Added before the end is signalled, with nothing in between to wait for its delivery, so the
    // relay has to send what is left before it closes the socket.
    log->output += "bye\r\n";
  }
  log->end();
  EXPECT_TRUE(sock.waitEnd());
  EXPECT_NE(sock.output.find("bye\r\n"), std::string::npos) << sock.output;
  // An ordinary end sends no text frame; those carry errors, as the next test shows.
  EXPECT_TRUE(sock.texts.empty());
  EXPECT_TRUE(log->waitFor([&] { return log->closed; }));
}

// The 101 answer has already gone out when these failures happen, so no HTTP status can report
// them. The error travels as a text frame and the socket then ends.
TEST(DockerShell, FailuresAfterTheUpgradeComeAsOneErrorFrame) {
  scripted<fakeSSH> s;
  auto log = std::make_shared<dockertest::terminalLog>();
  struct Case {
    const char* what;
    std::function<base::Result<std::unique_ptr<sshx::Terminal>>()> open;
    std::string frame;
  };
  // The cases fail at three successive steps: opening the terminal, finding that it cannot run a
  // given command (fakeTerminal in place of fakeCommandTerminal), and starting the command. Each
  // step has its own prefix or text in the frame.
  const Case cases[] = {
      {"no connection", [] { return base::Result<std::unique_ptr<sshx::Terminal>>(base::Fail("主机连接失败: refused")); },
       R"({"error":"打开 SSH 终端失败: 主机连接失败: refused"})"},
      {"no commands",
       [log]() -> base::Result<std::unique_ptr<sshx::Terminal>> { return std::make_unique<dockertest::fakeTerminal>(log); },
       R"({"error":"终端不支持自定义命令"})"},
      {"refused command",
       [log]() -> base::Result<std::unique_ptr<sshx::Terminal>> {
         return std::make_unique<dockertest::fakeCommandTerminal>(log, "ssh: command docker exec failed");
       },
       R"({"error":"启动容器终端失败: ssh: command docker exec failed"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    s.ssh.terminals = c.open;
    dockertest::shellSocket sock(s.h.Port(), "/ws/docker/terminal/" + std::to_string(s.id) + "?cid=" + kID,
                                 s.admin.CookieHeader());
    ASSERT_EQ(sock.status, 101);
    EXPECT_EQ(sock.nextText(), c.frame);
    EXPECT_TRUE(sock.waitEnd());
    // nextText has already taken the error frame, so an empty list after the end shows that no
    // second one followed.
    EXPECT_TRUE(sock.texts.empty());
  }
}

}  // namespace
}  // namespace varnok::server
