/*
 * Exercises the package without a Docker daemon: value checks, the building of the "docker run"
 * line, the parsing of client output and the operations that send commands. Pure functions are
 * called directly, mostly from tables of input and expected result. Operations go through a
 * ScriptedRunner: a test registers a reply per command line with On, calls the operation, then
 * reads the result and often the runner's record in ran and limits. The replies must be registered
 * before the call, and the registered text is the expected command itself, so a changed flag,
 * quote or order in a command line shows up as a failed test.
 */
#include "internal/docker/docker.h"

#include <chrono>
#include <functional>

#include <gtest/gtest.h>

#include "internal/base/shell.h"
#include "internal/docker/testrunner.h"

namespace varnok::docker {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedRunner;

// Shared by the operation tests here. The time limits under test travel as a separate argument and
// are read back from the runner's limits, not from this context.
const auto bg = base::Context::Background();

// Repeats one character to reach an exact length, such as hex(64) for a full digest or hex(65) for
// one digit too many. It does not check that the character is a hex digit.
std::string hex(size_t n, char c = 'a') { return std::string(n, c); }

// Rows sit on both sides of a bound where there is one: a name of 128 characters passes and one of
// 129 fails. When a rule changes, move both rows of the pair, or the bound is no longer pinned.
TEST(Validators, AcceptAndRefuse) {
  using Pred = std::function<bool(std::string_view)>;
  // One row is a rule, an input and the expected verdict. The input is a std::string because many
  // rows are built by concatenation and have no literal to point at.
  struct Case {
    const char* rule;
    // Type-erased so that one loop can run checks that are separate functions.
    Pred pred;
    std::string in;
    bool want;
  };
  // The assignments also require at compile time that these functions take a string_view and
  // return something that converts to bool without a cast.
  const Pred id = ValidID, name = ValidName, image = ValidImageRef, env = ValidEnv, restart = ValidRestartPolicy,
             subnet = ValidSubnet, hostIP = ValidHostIP, mirror = ValidateMirrorURL, driver = ValidDriver,
             action = ValidAction;
  // An empty value passes for restart, subnet, host ip and driver, where it means "not given", but
  // fails for name. A bare id may have 6 to 64 hex digits, while the "sha256:" form needs its 64:
  // with 12 it fails. Host IP parts are judged by their numeric value, so "+1.007.-0.255" reads as
  // 1, 7, 0, 255 and passes, while -1 and 256 fall outside 0-255. A retry count of 99999 passes
  // and 100000 does not. Most of the refused quotes and line breaks matter because these values
  // end up in a shell line or a JSON file.
  const Case cases[] = {
      {"id", id, "sha256:" + hex(64), true},
      {"id", id, hex(6, 'F'), true},
      {"id", id, "0123456789abcdefABCDEF", true},
      {"id", id, hex(64), true},
      {"id", id, "sha256:" + hex(12), false},
      {"id", id, hex(5), false},
      {"id", id, hex(65), false},
      {"id", id, "abcdeg", false},
      {"id", id, "abc def", false},
      {"id", id, "sha256:", false},
      {"name", name, "web-1.prod_a", true},
      {"name", name, std::string(128, 'n'), true},
      {"name", name, std::string(129, 'n'), false},
      {"name", name, "", false},
      {"name", name, "-rm", false},
      {"name", name, "a b", false},
      {"name", name, "a'b", false},
      {"image", image, "registry.local:5000/team/app@sha256:" + hex(64), true},
      {"image", image, "nginx:1.25", true},
      {"image", image, std::string(257, 'i'), false},
      {"image", image, "--help", false},
      {"image", image, "nginx'; reboot", false},
      {"env", env, "EMPTY=", true},
      {"env", env, "_A1=x=y $HOME \"q\"", true},
      {"env", env, "A=" + std::string(4095, 'v'), true},   // 4097 bytes
      {"env", env, "A=" + std::string(4096, 'v'), false},  // 4098 bytes
      {"env", env, "NOVALUE", false},
      {"env", env, "1A=x", false},
      {"env", env, "A=it's", false},
      {"env", env, "A=line\nbreak", false},
      {"env", env, "A=cr\rx", false},
      {"env", env, "A=\xff\xfe", true},  // bytes outside UTF-8 are still no quote or line break
      {"restart", restart, "", true},
      {"restart", restart, "unless-stopped", true},
      {"restart", restart, "on-failure", true},
      {"restart", restart, "on-failure:99999", true},
      {"restart", restart, "on-failure:100000", false},
      {"restart", restart, "always ", false},
      {"restart", restart, "never", false},
      {"subnet", subnet, "", true},
      {"subnet", subnet, "10.10.0.0/16", true},
      {"subnet", subnet, "255.255.255.255/32", true},
      {"subnet", subnet, "10.0.0.0/33", false},
      {"subnet", subnet, "10.0.256.0/24", false},
      {"subnet", subnet, "10.0.0/24", false},
      {"subnet", subnet, "fd00::/64", false},
      {"host ip", hostIP, "", true},
      {"host ip", hostIP, "127.0.0.1", true},
      {"host ip", hostIP, "+1.007.-0.255", true},
      {"host ip", hostIP, "1.2.3", false},
      {"host ip", hostIP, "1.2.3.256", false},
      {"host ip", hostIP, "1.2..3", false},
      {"host ip", hostIP, "1.2.3.-1", false},
      {"mirror", mirror, "https://mirror.example.com", true},
      {"mirror", mirror, "https://mirror.example.com/", true},
      {"mirror", mirror, "http://10.0.0.1:5000", true},
      {"mirror", mirror, "http://[2001:db8::5]:5000/", true},
      {"mirror", mirror, "https://docker_mirror.local:65535", true},
      // The daemon refuses to start with anything after the host and port.
      {"mirror", mirror, "https://m.example/x", false},
      {"mirror", mirror, "https://m.example//", false},
      {"mirror", mirror, "http://10.0.0.1:5000/x?y=\xe4\xb8\xad", false},
      {"mirror", mirror, "https://m.example?x=1", false},
      {"mirror", mirror, "https://m.example#top", false},
      {"mirror", mirror, "https://user:pw@m.example", false},
      {"mirror", mirror, "https://m.example:0", false},
      {"mirror", mirror, "https://m.example:65536", false},
      {"mirror", mirror, "https://m.example:", false},
      {"mirror", mirror, "https://[2001:db8::zz]", false},
      {"mirror", mirror, "https://-m.example", false},
      {"mirror", mirror, "HTTPS://m.example", false},
      {"mirror", mirror, "https://", false},
      {"mirror", mirror, "ftp://m.example", false},
      {"mirror", mirror, "https://a b", false},
      {"mirror", mirror, "https://a\"b", false},
      {"mirror", mirror, "https://a'b", false},
      {"mirror", mirror, "https://<x>", false},
      {"mirror", mirror, "https://a\x01", false},
      {"mirror", mirror, "https://" + std::string(505, 'm'), false},
      {"driver", driver, "", true},
      {"driver", driver, "macvlan", true},
      {"driver", driver, "ipvlan", false},
      {"driver", driver, "Bridge", false},
      {"action", action, "restart", true},
      {"action", action, "pause", false},
      {"action", action, "Start", false},
  };
  for (const auto& c : cases) {
    // The cut at 80 characters keeps the inputs of several thousand bytes out of the failure text;
    // substr returns shorter ones whole.
    SCOPED_TRACE(std::string(c.rule) + ": " + c.in.substr(0, 80));
    EXPECT_EQ(c.pred(c.in), c.want);
  }
  EXPECT_TRUE(ValidateMirrorURL("https://" + std::string(504, 'm')));  // 512 bytes
}

// These checks take structs or numbers instead of a string, so they can't join the table of the
// test before.
TEST(Validators, PortsVolumesTails) {
  struct PortCase {
    Port p;
    bool want;
  };
  // Fields are host port, container port, protocol and host IP. Both ports must lie in 1-65535.
  // The protocol may be empty or "udp" but is compared by case, so "TCP" is refused, and a host IP
  // that is given must be a complete address.
  const PortCase ports[] = {
      {{8080, 80, "", ""}, true},      {{1, 65535, "udp", "0.0.0.0"}, true}, {{0, 80, "", ""}, false},
      {{80, 65536, "", ""}, false},    {{80, 80, "TCP", ""}, false},         {{80, 80, "sctp", ""}, false},
      {{80, 80, "tcp", "1.2.3"}, false},
  };
  // The message gives the row's index from 0: "port 3" is the row with container port 65536.
  for (size_t i = 0; i < std::size(ports); ++i) EXPECT_EQ(ValidPort(ports[i].p), ports[i].want) << "port " << i;

  // A space in a path is fine because the finished mount is put in single quotes on the command
  // line.
  EXPECT_TRUE(ValidVolume({"/srv/a b", "/data", false}));
  // These rows leave the read-only flag at its default. Both paths must be non-empty, and a single
  // quote, which would end the quoting, is refused, as are tab, carriage return and newline.
  for (const Volume& v : {Volume{"", "/d"}, Volume{"/s", ""}, Volume{"/it's", "/d"}, Volume{"/s", "/d\n"},
                          Volume{"/s\t", "/d"}, Volume{"/s\r", "/d"}}) {
    EXPECT_FALSE(ValidVolume(v)) << v.Host << " -> " << v.Container;
  }

  // Both ends of the range 1-10000 are inclusive.
  EXPECT_TRUE(ValidTail(1));
  EXPECT_TRUE(ValidTail(10000));
  EXPECT_FALSE(ValidTail(0));
  EXPECT_FALSE(ValidTail(10001));
}

TEST(ValidateMirrors, NamesTheFirstBadEntryTrimmed) {
  // An empty list is valid: it is how a caller asks for no mirrors.
  EXPECT_TRUE(ValidateMirrors({}));
  EXPECT_TRUE(ValidateMirrors({"  https://a.example  ", "http://b"}));
  // The fixed tail of the refusal, appended after the quoted entry whatever was wrong with it.
  const std::string rule =
      "（加速地址只能是 http:// 或 https:// 加主机名和可选端口，如 https://mirror.example.com 或 "
      "http://10.0.0.5:5000，不能带路径、查询参数、片段或用户名密码）";
  // The second and third entries are both bad, yet only the second is reported. It is shown
  // without its surrounding spaces and tab, which are not themselves an error, as the padded valid
  // entry before shows.
  auto st = ValidateMirrors({"https://ok", "  mirror.example \t", "also bad"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "无效的加速地址: \"mirror.example\"" + rule);
  // The entry is quoted with escapes, so a control byte appears as \x7f and a quote as \" instead
  // of reaching the message raw.
  EXPECT_EQ(ValidateMirrors({"https://a\x7f\""}).error().Message(), "无效的加速地址: \"https://a\\x7f\\\"\"" + rule);
  EXPECT_EQ(ValidateMirrors({"https://m.example/x"}).error().Message(), "无效的加速地址: \"https://m.example/x\"" + rule);
}

// The image must come last: docker takes whatever follows it as the command to run in the
// container, so an option placed after it would no longer be an option.
TEST(BuildRunCommand, BuildsTheLineInOrder) {
  // Fills every kind of option once. The port has no protocol, which the line spells out as
  // "/tcp", and its host IP becomes the first part of the mapping.
  ContainerSpec web{"web",
                    "nginx:1.25",
                    {{8080, 80, "", "127.0.0.1"}},
                    {"TZ=UTC"},
                    {{"/srv/site", "/usr/share/nginx/html", true}},
                    "always"};
  EXPECT_EQ(BuildRunCommand(web).value(),
            "docker run -d --name 'web' -p '127.0.0.1:8080:80/tcp' -e 'TZ=UTC' "
            "-v '/srv/site:/usr/share/nginx/html:ro' --restart 'always' 'nginx:1.25'");

  // The opposite case: an empty name and restart policy leave out their flags altogether, and an
  // empty host IP leaves "53:53/udp" with no leading colon. Repeated options keep the order of the
  // list, and ":ro" follows only the mount marked read-only.
  ContainerSpec many{"",
                     "busybox",
                     {{53, 53, "udp", ""}, {8443, 443, "tcp", ""}},
                     {"A=1", "B="},
                     {{"/a", "/b", false}, {"/c d", "/e", true}},
                     ""};
  EXPECT_EQ(BuildRunCommand(many).value(),
            "docker run -d -p '53:53/udp' -p '8443:443/tcp' -e 'A=1' -e 'B=' -v '/a:/b' -v '/c d:/e:ro' 'busybox'");
}

// Callers see one message per attempt, so the order of checks is visible to them. It is image,
// name, restart policy, ports, environment, volumes; several rows break two neighbouring rules at
// once to pin which is told.
TEST(BuildRunCommand, FirstBrokenRuleWins) {
  ContainerSpec good{"c1", "busybox", {{80, 80, "", ""}}, {"A=1"}, {{"/a", "/b", false}}, "no"};
  struct Case {
    const char* what;
    // Takes the spec by reference and damages it in place.
    std::function<void(ContainerSpec&)> spoil;
    const char* want;
  };
  // The "image" row also breaks the name and still expects the image message. The rows that use
  // push_back leave a good first entry in front of the bad one, so they fail if only the first
  // entry is checked. Only the environment message quotes the offending entry, with a newline
  // written as \n.
  const Case cases[] = {
      {"image", [](auto& s) { s.Image = "bad image"; s.Name = "bad name"; }, "无效的镜像名"},
      {"empty image", [](auto& s) { s.Image = ""; }, "无效的镜像名"},
      {"name", [](auto& s) { s.Name = "-x"; s.Restart = "sometimes"; }, "无效的容器名"},
      {"restart", [](auto& s) { s.Restart = "sometimes"; s.Ports[0].Host = 0; }, "无效的重启策略"},
      {"port", [](auto& s) { s.Ports.push_back({0, 80, "", ""}); s.Envs = {"bad"}; }, "无效的端口映射"},
      {"proto", [](auto& s) { s.Ports[0].Proto = "TCP"; }, "无效的端口映射"},
      {"env", [](auto& s) { s.Envs.push_back("X=it's"); s.Volumes[0].Host = ""; }, "无效的环境变量: \"X=it's\""},
      {"env escapes", [](auto& s) { s.Envs = {"X=a\nb"}; }, "无效的环境变量: \"X=a\\nb\""},
      {"volume", [](auto& s) { s.Volumes.push_back({"/x", "/y'"}); }, "无效的目录挂载"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new copy per row, so that damage from one row can't decide the outcome of the next.
    auto spec = good;
    c.spoil(spec);
    auto cmd = BuildRunCommand(spec);
    ASSERT_FALSE(cmd);
    EXPECT_EQ(cmd.error().Message(), c.want);
  }
}

TEST(ContainerSpec, DecodesTheCreateBody) {
  // The key "extra" is unknown to the spec and must be ignored, not refused. Building the line
  // from the decoded value then checks all the fields in one comparison.
  auto spec = base::DecodeJSON<ContainerSpec>(
      R"({"name":"db","image":"postgres:16","ports":[{"host":5432,"container":5432,"proto":"tcp","host_ip":"127.0.0.1"}],)"
      R"("envs":["POSTGRES_PASSWORD=x"],"volumes":[{"host":"/srv/pg","container":"/var/lib/postgresql/data","readonly":false}],)"
      R"("restart":"unless-stopped","extra":1})");
  ASSERT_TRUE(spec) << spec.error().Message();
  EXPECT_EQ(BuildRunCommand(*spec).value(),
            "docker run -d --name 'db' -p '127.0.0.1:5432:5432/tcp' -e 'POSTGRES_PASSWORD=x' "
            "-v '/srv/pg:/var/lib/postgresql/data' --restart 'unless-stopped' 'postgres:16'");
  // A port sent as a string is a decoding error; "80" is not converted to a number.
  EXPECT_FALSE(base::DecodeJSON<ContainerSpec>(R"({"image":"x","ports":[{"host":"80"}]})"));
  // An empty host IP is left out of the JSON, while an empty protocol is still written, so a
  // reader can rely on "proto" but not on "host_ip".
  EXPECT_EQ(base::EncodeJSONCompact(Port{80, 8080, "", ""}.ToJson()), R"({"host":80,"container":8080,"proto":""})");
}

// Each operation sends exactly its line, with its own limit, and checks its
// values before anything runs.
TEST(Operations, CommandLines) {
  // The short form with 12 digits. Ids appear unquoted in the expected lines, unlike names and
  // images: the accepted characters are hex digits plus the "sha256:" prefix, so the shell has
  // nothing to interpret. Loosening the id check would take that ground away.
  const std::string id = "3f2a1b4c5d6e";
  struct Case {
    const char* what;
    // Bound to the runner only when the loop calls it, so a row can be declared before its runner
    // exists.
    std::function<base::Status(CommandRunner&)> op;
    std::string want;  // "" when nothing may run
    const char* err;   // expected error text when nothing runs
  };
  // Lets operations that return a value, such as ContainerLogs, share the table with those that
  // return a plain status: the value is dropped and the error is kept.
  auto status = [](auto result) -> base::Status {
    if (!result) return base::Fail(result.error());
    return base::Ok();
  };
  // Some refused rows are wrong in more than one way to fix the order of checks. "bad id" also has
  // a bad action, "logs bad id" also has tail 0, and both expect the id message; for networks the
  // name comes before the driver and the driver before the subnet. Empty driver and subnet drop
  // their flags instead of sending empty values.
  const Case cases[] = {
      {"start", [&](auto& r) { return ContainerAction(bg, r, id, "start"); }, "docker start 3f2a1b4c5d6e", ""},
      {"restart", [&](auto& r) { return ContainerAction(bg, r, id, "restart"); }, "docker restart 3f2a1b4c5d6e", ""},
      {"bad action", [&](auto& r) { return ContainerAction(bg, r, id, "kill"); }, "",
       "action 仅支持 start/stop/restart"},
      {"bad id", [&](auto& r) { return ContainerAction(bg, r, "web", "kill"); }, "", "无效的容器 ID"},
      {"rm", [&](auto& r) { return RemoveContainer(bg, r, id); }, "docker rm -f 3f2a1b4c5d6e", ""},
      {"rm bad", [&](auto& r) { return RemoveContainer(bg, r, "3f2a1;x"); }, "", "无效的容器 ID"},
      {"logs", [&](auto& r) { return status(ContainerLogs(bg, r, id, 200)); },
       "docker logs --tail 200 --timestamps 3f2a1b4c5d6e", ""},
      {"logs 0", [&](auto& r) { return status(ContainerLogs(bg, r, id, 0)); }, "", "tail 必须在 1-10000 之间"},
      {"logs 10001", [&](auto& r) { return status(ContainerLogs(bg, r, id, 10001)); }, "",
       "tail 必须在 1-10000 之间"},
      {"logs bad id", [&](auto& r) { return status(ContainerLogs(bg, r, "x", 0)); }, "", "无效的容器 ID"},
      {"create", [&](auto& r) { return CreateContainer(bg, r, {"", "busybox", {}, {}, {}, ""}); },
       "docker run -d 'busybox'", ""},
      {"create bad", [&](auto& r) { return CreateContainer(bg, r, {"", "", {}, {}, {}, ""}); }, "", "无效的镜像名"},
      {"pull", [&](auto& r) { return PullImage(bg, r, "127.0.0.1:5000/tool:1"); },
       "docker pull '127.0.0.1:5000/tool:1'", ""},
      {"pull quote", [&](auto& r) { return PullImage(bg, r, "a'b"); }, "", "无效的镜像名"},
      {"rmi", [&](auto& r) { return RemoveImage(bg, r, "sha256:" + hex(64, 'b')); }, "docker rmi sha256:" + hex(64, 'b'),
       ""},
      {"rmi bad", [&](auto& r) { return RemoveImage(bg, r, "pull"); }, "", "无效的镜像 ID"},
      {"net rm", [&](auto& r) { return RemoveNetwork(bg, r, id); }, "docker network rm 3f2a1b4c5d6e", ""},
      {"net rm bad", [&](auto& r) { return RemoveNetwork(bg, r, "bridge"); }, "", "无效的网络 ID"},
      {"net create", [&](auto& r) { return CreateNetwork(bg, r, "app", "", ""); }, "docker network create 'app'", ""},
      {"net create full", [&](auto& r) { return CreateNetwork(bg, r, "app", "bridge", "10.9.0.0/24"); },
       "docker network create --driver 'bridge' --subnet '10.9.0.0/24' 'app'", ""},
      {"net bad name", [&](auto& r) { return CreateNetwork(bg, r, "a b", "ipvlan", "x"); }, "", "无效的网络名称"},
      {"net bad driver", [&](auto& r) { return CreateNetwork(bg, r, "a", "ipvlan", "x"); }, "", "无效的网络驱动"},
      {"net bad subnet", [&](auto& r) { return CreateNetwork(bg, r, "a", "", "10.0.0.0/33"); }, "", "无效的子网"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // One runner per row, so that ran and limits describe this operation alone.
    ScriptedRunner r;
    // Nothing is registered for a row that must be refused, since no command is expected from it.
    if (!c.want.empty()) r.On(c.want, "");
    auto st = c.op(r);
    if (c.want.empty()) {
      // An error text alone would not prove that the value was stopped in time; the empty record
      // shows that no command was sent before the refusal.
      EXPECT_TRUE(r.ran.empty());
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.err);
      continue;
    }
    EXPECT_TRUE(st) << st.error().Message();
    // Comparing the whole list also rules out a second command. The ASSERT stops here on a
    // mismatch, before limits[0] is read from a list that may be empty.
    ASSERT_EQ(r.ran, std::vector<std::string>{c.want});
    // A pull gets 300 seconds because it transfers image data; the other operations in the table,
    // "docker run" included, get 30. The cast gives both branches of the conditional a common
    // duration type.
    EXPECT_EQ(r.limits[0], c.want.starts_with("docker pull") ? base::Clock::duration(300s) : 30s);
  }
}

// There are two styles of failure text. Reading commands put the exit status first and the
// client's message after it; commands that change something give the client's message alone.
TEST(Operations, FailuresCarryTheClientsMessage) {
  const std::string sock =
      "permission denied while trying to connect to the Docker daemon socket at unix:///var/run/docker.sock";
  ScriptedRunner r;
  // The replies vary in padding: line breaks around the text, nothing at all, or only blanks. This
  // shows that output is trimmed before it is judged to be empty.
  r.On("docker ps -a --format '{{json .}}'", "\n" + sock + "\n", ScriptedRunner::Exit(1))
      .On("docker images --format '{{json .}}'", "", ScriptedRunner::Exit(1))
      .On("docker logs --tail 5 --timestamps abcdef", "Error: No such container: abcdef", ScriptedRunner::Exit(1))
      .On("docker stop abcdef", "  Error response from daemon: No such container: abcdef\n", ScriptedRunner::Exit(1))
      .On("docker rm -f abcdef", "  \n", ScriptedRunner::Exit(125));

  EXPECT_EQ(ListContainers(bg, r).error().Message(), "Process exited with status 1: " + sock);
  // With no output there is no dangling ": " after the status.
  EXPECT_EQ(ListImages(bg, r).error().Message(), "Process exited with status 1");
  EXPECT_EQ(ContainerLogs(bg, r, "abcdef", 5).error().Message(),
            "Process exited with status 1: Error: No such container: abcdef");
  // Actions: the client's words alone, or the runner's when it said nothing.
  EXPECT_EQ(ContainerAction(bg, r, "abcdef", "stop").error().Message(),
            "Error response from daemon: No such container: abcdef");
  // Two blanks and a newline trim to nothing, so the runner's own text with status 125 is used.
  EXPECT_EQ(RemoveContainer(bg, r, "abcdef").error().Message(), "Process exited with status 125");
}

// A create whose image the host lacks and could not pull is told in one
// sentence; other failures are left to the client's own words.
TEST(CreateOutcome, TellsAMissingImage) {
  // The line "docker run" prints when it has to pull the image first. Its presence separates a
  // missing image from other failures.
  const std::string notLocal = "Unable to find image '127.0.0.1:5000/nope:1' locally\n";
  // Trails most of the messages, so recognition can't depend on the error standing at the end of
  // the output.
  const std::string help = "\nSee 'docker run --help'.";
  struct Case {
    std::string said;
    // Empty means there is no special sentence and the caller should keep the client's text.
    std::string want;
  };
  // After the "Unable to find image" line, the registry's answer picks one of three sentences:
  // "manifest unknown" or "name unknown" says the image exists nowhere, "pull access denied"
  // leaves open whether it is absent or private, and another error, here a refused connection,
  // says only that the pull failed. Without that line, a name conflict, a taken port or a bare
  // exit status gives the empty string.
  const Case cases[] = {
      {notLocal +
           "docker: Error response from daemon: manifest for 127.0.0.1:5000/nope:1 not found: manifest unknown: "
           "manifest unknown." +
           help,
       "本地和镜像仓库中都没有找到镜像 127.0.0.1:5000/nope:1，容器未创建"},
      {notLocal + "docker: Error response from daemon: name unknown: repository name not known to registry." + help,
       "本地和镜像仓库中都没有找到镜像 127.0.0.1:5000/nope:1，容器未创建"},
      {notLocal +
           "docker: Error response from daemon: pull access denied for nope, repository does not exist or may "
           "require 'docker login': denied: requested access to the resource is denied." +
           help,
       "本地没有镜像 127.0.0.1:5000/nope:1，镜像仓库中没有它或拒绝了拉取（私有镜像需先登录仓库），容器未创建"},
      {notLocal +
           "docker: Error response from daemon: Get \"https://127.0.0.1:5000/v2/\": dial tcp 127.0.0.1:5000: "
           "connect: connection refused." +
           help,
       "本地没有镜像 127.0.0.1:5000/nope:1，从镜像仓库拉取也失败了，容器未创建"},
      // The image was there: the failure is another one.
      {"docker: Error response from daemon: Conflict. The container name \"/web\" is already in use by container "
       "\"3f2a\"." +
           help,
       ""},
      {"docker: Error response from daemon: driver failed programming external connectivity: Bind for "
       "0.0.0.0:8080 failed: port is already allocated.",
       ""},
      {"Process exited with status 125", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said);
    EXPECT_EQ(CreateOutcome(c.said, "127.0.0.1:5000/nope:1"), c.want);
  }
}

TEST(Operations, LogsComeUnchanged) {
  ScriptedRunner r;
  // The two timestamps have nine and one fractional digits, so any parsing and rewriting of times
  // would change the text. Listings do rewrite their times; logs must not.
  r.On("docker logs --tail 2 --timestamps abcdef", "2024-05-01T10:00:00.000000000Z a\n2024-05-01T10:00:01.0Z b");
  EXPECT_EQ(ContainerLogs(bg, r, "abcdef", 2).value(), "2024-05-01T10:00:00.000000000Z a\n2024-05-01T10:00:01.0Z b");
}

// Detection takes two steps, finding the program and then asking its version. The two have
// different error messages, so a user can tell a missing client from one that does not run.
TEST(Detect, VersionOrReason) {
  ScriptedRunner found;
  // Both replies end in a newline, and the version comes back without it.
  found.On("command -v docker", "/usr/bin/docker\n").On("docker --version", "Docker version 20.10.24+dfsg1, build 297e128\n");
  EXPECT_EQ(Detect(bg, found).value(), "Docker version 20.10.24+dfsg1, build 297e128");

  ScriptedRunner blank;
  // The lookup succeeds here but prints only blanks. That counts as not found, and the single
  // entry in ran shows that the version is then not asked for.
  blank.On("command -v docker", " \n");
  EXPECT_EQ(Detect(bg, blank).error().Message(), "未检测到 docker");
  EXPECT_EQ(blank.ran.size(), 1u);

  ScriptedRunner missing;
  missing.On("command -v docker", "", ScriptedRunner::Exit(1));
  EXPECT_EQ(Detect(bg, missing).error().Message(), "未检测到 docker");

  ScriptedRunner broken;
  // The program is found but can't be executed. The message is fixed text; the output "exec format
  // error" is not passed on.
  broken.On("command -v docker", "/usr/bin/docker").On("docker --version", "exec format error", ScriptedRunner::Exit(126));
  EXPECT_EQ(Detect(bg, broken).error().Message(), "docker 命令执行失败");
}

// Rows as "docker ps -a --format '{{json .}}'" prints them (Docker 20.10).
constexpr char kPsRows[] =
    R"({"Command":"\"nginx -g 'daemon of…\"","CreatedAt":"2024-05-01 10:11:12 +0000 UTC","ID":"3f2a1b4c5d6e","Image":"nginx:1.25","Labels":"maintainer=NGINX Docker Maintainers \u003cdocker-maint@nginx.com\u003e","LocalVolumes":"0","Mounts":"","Names":"web","Networks":"bridge","Ports":"127.0.0.1:8080-\u003e80/tcp","RunningFor":"2 hours ago","Size":"0B","State":"running","Status":"Up 2 hours"})"
    "\r\n\n   \n"
    R"({"Command":"\"sh\"","CreatedAt":"2024-05-01 09:00:00 +0000 UTC","ID":"9a8b7c6d5e4f","Image":"busybox","Labels":"","LocalVolumes":"1","Mounts":"","Names":"tool,web/alias","Networks":"none","Ports":"","RunningFor":"3 hours ago","Size":"0B","State":"exited","Status":"Exited (0) 3 hours ago"})"
    "\n";

// The sample puts a CRLF, an empty line and a line of spaces between its two rows, and the count
// of 2 shows that these are skipped instead of being parsed as broken JSON.
TEST(ParseContainers, RowsInOrder) {
  auto list = ParseContainers(kPsRows);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(base::EncodeJSONCompact((*list)[0].ToJson()),
            R"({"id":"3f2a1b4c5d6e","name":"web","image":"nginx:1.25","command":"\"nginx -g 'daemon of…\"",)"
            R"("state":"running","status":"Up 2 hours","ports":"127.0.0.1:8080-\u003e80/tcp",)"
            R"("created_at":"2024-05-01T10:11:12Z"})");
  // The client gives several names joined by commas; "tool,web/alias" is cut at the first comma.
  EXPECT_EQ((*list)[1].Name, "tool");
  EXPECT_EQ((*list)[1].State, "exited");

  // No output means no containers, which is an empty list and not an error.
  EXPECT_TRUE(ParseContainers("").value().empty());
  EXPECT_TRUE(ParseContainers(" \n\t\n").value().empty());

  // Two good rows precede one whose ID is a number. The whole call fails instead of returning a
  // shortened list that would look complete.
  auto bad = ParseContainers(std::string(kPsRows) + "{\"ID\": 7}\n");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("解析容器行失败: ")) << bad.error().Message();
  EXPECT_FALSE(ParseContainers("Cannot connect to the Docker daemon"));
  // A line must be one JSON object and nothing more; a valid object followed by text is refused.
  EXPECT_FALSE(ParseContainers("{\"ID\":\"a\"} trailing"));
}

// The client lists times in Go's default form and its own zone; the browser
// gets RFC 3339 and shows them in the user's.
TEST(RFC3339FromDocker, ConvertsTheClientsForm) {
  struct Case {
    std::string_view in, want;
  };
  // The numeric offset decides the result and the zone's abbreviation is dropped, or may be
  // absent: "+0800 CST" becomes "+08:00" and "+0000" becomes "Z". The clock time itself is not
  // shifted, and fractional seconds survive. Text that does not have the client's form, including
  // the empty string and a time already in RFC 3339, is returned as it came, so the function has
  // no error case.
  const Case cases[] = {
      {"2024-03-05 09:00:00 +0000 UTC", "2024-03-05T09:00:00Z"},
      {"2024-03-05 17:00:00 +0800 CST", "2024-03-05T17:00:00+08:00"},
      {"2024-03-05 04:00:00 -0500 EST", "2024-03-05T04:00:00-05:00"},
      {"2024-03-05 09:00:00.123 +0000 UTC", "2024-03-05T09:00:00.123Z"},
      {"2024-03-05 09:00:00 +0530", "2024-03-05T09:00:00+05:30"},
      {"2024-03-05T09:00:00Z", "2024-03-05T09:00:00Z"},
      {"2 hours ago", "2 hours ago"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(rfc3339FromDocker(c.in), c.want) << c.in;
}

TEST(ParseImages, RowsInOrder) {
  // The second row has fewer keys in another order, as fields are matched by key and the ones not
  // needed may be absent.
  auto list = ParseImages(
      R"({"Containers":"N/A","CreatedAt":"2024-04-30 08:00:00 +0000 UTC","CreatedSince":"2 days ago","Digest":"\u003cnone\u003e","ID":"a8758716bb6a","Repository":"nginx","SharedSize":"N/A","Size":"187MB","Tag":"1.25","UniqueSize":"N/A","VirtualSize":"186.7MB"})"
      "\n"
      R"({"ID":"0b1c2d3e4f5a","Repository":"\u003cnone\u003e","Tag":"\u003cnone\u003e","Size":"1.2MB","CreatedAt":"2024-04-01 08:00:00 +0000 UTC"})");
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(base::EncodeJSONCompact((*list)[0].ToJson()),
            R"({"id":"a8758716bb6a","repository":"nginx","tag":"1.25","size":"187MB","created_at":"2024-04-30T08:00:00Z"})");
  // The client's placeholder for an untagged image is kept literally, not turned into an empty
  // string.
  EXPECT_EQ((*list)[1].Repository, "<none>");
  auto bad = ParseImages("{");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("解析镜像行失败: "));
}

// "docker network inspect" output (abridged to the keys of interest plus a
// few others as the daemon writes them).
constexpr char kInspect[] = R"([
  {"Name":"bridge","Id":"7d8f1c2b3a4e5f60718293a4b5c6d7e8f90123456789abcdef0123456789abcd","Created":"2024-05-01T09:00:00.1Z",
   "Scope":"local","Driver":"bridge","EnableIPv6":false,
   "IPAM":{"Driver":"default","Options":null,"Config":[{"Subnet":"172.17.0.0/16","Gateway":"172.17.0.1"},{"Subnet":"fd00::/64"}]},
   "Containers":{"3f2a1b4c5d6e":{"Name":"web","EndpointID":"e1"},"9a8b7c6d5e4f":{"Name":"tool"}},"Options":{},"Labels":{}},
  {"Name":"none","Id":"1a2b3c4d5e6f","Scope":"local","Driver":"null","IPAM":{"Driver":"default","Config":[]},"Containers":{}},
  {"Name":"host","Id":"0f0e0d0c0b0a","Scope":"local","Driver":"host","IPAM":{"Config":null},"Containers":null}
])";

TEST(ParseNetworks, RecordsWithIPAMAndContainers) {
  auto list = ParseNetworks(kInspect);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 3u);
  // The sample's bridge has two address ranges, and the first supplies subnet and gateway; the
  // IPv6 one is not shown. The count of 2 is the number of keys in its Containers object.
  EXPECT_EQ(base::EncodeJSONCompact((*list)[0].ToJson()),
            R"({"id":"7d8f1c2b3a4e5f60718293a4b5c6d7e8f90123456789abcdef0123456789abcd","name":"bridge",)"
            R"("driver":"bridge","scope":"local","subnet":"172.17.0.0/16","gateway":"172.17.0.1","containers":2})");
  // An empty Config list leaves subnet and gateway out of the JSON, while the container count is
  // still written as 0.
  EXPECT_EQ(base::EncodeJSONCompact((*list)[1].ToJson()),
            R"({"id":"1a2b3c4d5e6f","name":"none","driver":"null","scope":"local","containers":0})");
  // The host network has null for both Config and Containers, which must read as empty and not as
  // a type error.
  EXPECT_EQ((*list)[2].Containers, 0);

  EXPECT_TRUE(ParseNetworks("[]").value().empty());
  // Unlike the row parsers, this one needs a complete JSON array, so empty output is an error. The
  // other inputs are an object in place of the array, a numeric Id and a Containers value of the
  // wrong type.
  for (const char* bad : {"", "{}", "[{\"Id\":1}]", "[{\"Containers\":[1]}]"}) {
    auto r = ParseNetworks(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Message().starts_with("解析网络输出失败: ")) << r.error().Message();
  }
}

// Listing takes two commands, since the rows of "network ls" have no subnet or container count:
// the first yields ids and the second describes them.
TEST(ListNetworks, InspectsTheValidIds) {
  constexpr char kLs[] = "docker network ls --format '{{json .}}'";
  ScriptedRunner r;
  // The row "not-an-id" fails the id check and must not reach the second command line. The
  // registered inspect command holds just the two valid ids, in listing order.
  r.On(kLs,
       R"({"CreatedAt":"2024-05-01 09:00:00.1 +0000 UTC","Driver":"bridge","ID":"7d8f1c2b3a4e","IPv6":"false","Internal":"false","Labels":"","Name":"bridge","Scope":"local"})"
       "\n"
       R"({"ID":"not-an-id","Name":"odd","Driver":"bridge","Scope":"local"})"
       "\n"
       R"({"ID":"1a2b3c4d5e6f","Name":"none","Driver":"null","Scope":"local"})")
      .On("docker network inspect 7d8f1c2b3a4e 1a2b3c4d5e6f", kInspect);
  auto list = ListNetworks(bg, r);
  ASSERT_TRUE(list) << list.error().Message();
  // Two ids were asked for but the scripted reply describes three networks, so a count of 3 shows
  // that the result is built from inspect alone and not merged with the rows.
  EXPECT_EQ(list->size(), 3u);  // what inspect describes
  EXPECT_EQ(r.ran.size(), 2u);

  ScriptedRunner none;
  // The only id is invalid, so nothing is left to inspect. The command would be an error without
  // an id, so it is skipped and the result is an empty list.
  none.On(kLs, R"({"ID":"zzz","Name":"odd"})");
  auto empty = ListNetworks(bg, none);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(none.ran.size(), 1u);

  ScriptedRunner bad;
  bad.On(kLs, "{oops");
  EXPECT_TRUE(ListNetworks(bg, bad).error().Message().starts_with("解析网络行失败: "));
}

TEST(InstallPlan, ChosenFromOSRelease) {
  const std::string deb = "apt-get update && apt-get install -y --no-install-recommends docker.io && "
                          "systemctl enable --now docker";
  const std::string centos = "dnf config-manager --add-repo https://download.docker.com/linux/centos/docker-ce.repo"
                             " && dnf install -y docker-ce docker-ce-cli containerd.io && systemctl enable --now docker";
  struct Case {
    const char* osRelease;
    // No value means that no install command is known for the system.
    std::optional<std::string> want;
  };
  // The system's own ID is considered before ID_LIKE: "amzn" lists centos among its relatives and
  // still gets its own plan, while "linuxmint" and "rocky" have no plan of their own and fall back
  // to the Debian and CentOS ones. Fedora uses a different repository from CentOS. A new system
  // that names a known relative needs a row only if it must differ from it.
  const Case cases[] = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n", deb},
      {"NAME=\"Linux Mint\"\nID=linuxmint\nID_LIKE=\"ubuntu debian\"\n", deb},
      {"ID=\"rocky\"\nID_LIKE=\"rhel centos fedora\"\n", centos},
      {"ID=fedora\n", "dnf config-manager --add-repo https://download.docker.com/linux/fedora/docker-ce.repo"
                      " && dnf install -y docker-ce docker-ce-cli containerd.io && systemctl enable --now docker"},
      {"ID=\"amzn\"\nID_LIKE=\"centos rhel fedora\"\n", "dnf install -y docker && systemctl enable --now docker"},
      {"ID=\"opensuse-tumbleweed\"\nID_LIKE=\"opensuse suse\"\n", "zypper -n install docker && systemctl enable --now docker"},
      {"ID=arch\n", "pacman -Sy --noconfirm docker && systemctl enable --now docker"},
      {"ID=alpine\n", "apk add --no-cache docker && rc-update add docker default && service docker start"},
      {"ID=Ubuntu\n", std::nullopt},  // case counts
      {"ID=gentoo\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.osRelease);
    // The ids come from the real os-release parser, so the rows also cover quoted values and
    // unrelated keys around ID.
    EXPECT_EQ(InstallPlan(base::OSReleaseIDs(c.osRelease)), c.want);
  }
}

TEST(ProgressLines, CutsAtEveryLineEnd) {
  struct Case {
    const char* what;
    // The pieces as they might arrive from a stream, whose borders need not match line ends.
    std::vector<std::string> chunks;
    std::vector<std::string> want;
  };
  // A carriage return ends a line just as a newline does, which turns redrawn progress into
  // separate lines. In the split case "256:1\r" completes "Digest: sha256:1", and the "\n" opening
  // the next chunk ends an empty line, which is dropped; the pair therefore yields one line even
  // across chunks. Only empty lines are dropped: one of two spaces is kept.
  const Case cases[] = {
      {"plain lines", {"1: Pulling from x\nabc: Pulling fs layer\n"}, {"1: Pulling from x", "abc: Pulling fs layer"}},
      {"progress drawn over itself",
       {"abc: Downloading 1MB/4MB\rabc: Downloading 2MB/4MB\r", "abc: Downloading 4MB/4MB\r\n"},
       {"abc: Downloading 1MB/4MB", "abc: Downloading 2MB/4MB", "abc: Downloading 4MB/4MB"}},
      {"split inside a line and a CRLF", {"Dig", "est: sha", "256:1\r", "\nStatus: ok"}, {"Digest: sha256:1", "Status: ok"}},
      {"blank lines dropped", {"\n\r\n  \n", "x\n\n"}, {"  ", "x"}},
      {"last line without a line end", {"done"}, {"done"}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProgressLines lines;
    std::vector<std::string> got;
    // Copies the text, because a string_view is not sure to stay valid once the callback returns.
    auto emit = [&](std::string_view l) { got.emplace_back(l); };
    for (const auto& chunk : c.chunks) lines.Feed(chunk, emit);
    // Hands on a last line that had no line end, so it must follow the last Feed; without it
    // "Status: ok" and "done" would be lost.
    lines.Finish(emit);
    EXPECT_EQ(got, c.want);
  }

  // An endless line is handed on in pieces of the limit.
  ProgressLines lines;
  std::vector<size_t> sizes;
  // A chunk is half the limit plus one. The first stays buffered, the second takes the buffer to
  // the limit plus two and triggers the callback, and the third starts a new buffer that is not
  // handed on, as Finish is not called.
  for (int i = 0; i < 3; ++i) lines.Feed(std::string(ProgressLines::kMaxLine / 2 + 1, 'x'), [&](std::string_view l) {
    sizes.push_back(l.size());
  });
  // The limit decides when a piece is handed on, not its exact size: the whole buffer goes out at
  // once, so a piece can be longer than kMaxLine by part of the last chunk.
  EXPECT_EQ(sizes, std::vector<size_t>{ProgressLines::kMaxLine + 2});
}

}  // namespace
}  // namespace varnok::docker
