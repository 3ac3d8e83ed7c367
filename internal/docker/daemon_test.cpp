/*
 * Runs the docker package's daemon and mirror functions against a runner that answers by command
 * text, so what is checked is the commands issued and the answers built from their replies. A test
 * first registers replies, then calls the function, then looks at the result and at the recorded
 * commands, their time limits and whether their context was still live. withManager prepares the
 * service manager probes that DaemonStatus, DaemonAction and WriteMirrors go through, and
 * writtenContent turns a recorded write back into the file's text. The user-facing messages are
 * compared word for word in most cases, so a change of wording in daemon.cpp has to be made here
 * too.
 */
#include <algorithm>
#include <chrono>

#include <gtest/gtest.h>

#include "internal/base/strings.h"
#include "internal/docker/docker.h"
#include "internal/docker/testrunner.h"

namespace varnok::docker {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedRunner;

const auto bg = base::Context::Background();
constexpr char kCat[] = "cat /etc/docker/daemon.json";
// Only the start of the write command is fixed, as the base64 content sits further on. The new
// file and the restored one both begin like this, so one prefix reply serves both writes.
constexpr char kWrite[] = "t=$(mktemp ";
// Must equal the command in lookAtDaemon character for character, or the scripted reply is not the
// one the look gets.
constexpr char kInfo[] = "docker info --format '{{json .RegistryConfig.Mirrors}}'";
constexpr char kNoDaemon[] =
    "Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon running?";

// A server whose service manager is `manager` (the others are missing).
ScriptedRunner withManager(std::string_view manager) {
  ScriptedRunner r;
  // The names follow the order in which detectInit probes them. It stops at the first one found,
  // so with "service" the reply for rc-service is never asked for.
  for (std::string_view m : {"systemctl", "service", "rc-service"}) {
    auto cmd = "command -v " + std::string(m);
    if (m == manager) {
      // detectInit wants both a successful status and output that is not blank, so the path
      // matters here as much as the success does.
      r.On(cmd, "/usr/bin/" + std::string(m) + "\n");
    } else {
      // An empty `manager` equals none of the names, which makes all three probes fail: this is
      // how the tests build a host without a service manager.
      r.On(cmd, "", ScriptedRunner::Exit(1));
    }
  }
  return r;
}

// The content WriteMirrors wrote, decoded from the command it ran.
std::string writtenContent(const std::string& cmd) {
  // The payload lies between the first "echo " (5 characters, hence start + 5) and the pipe into
  // base64. Nothing earlier in the command contains "echo ", and base64 text has no space or "|",
  // so both searches hit the right place. A command of another shape, or the empty string, gives a
  // marker text that then shows up in the failed comparison.
  auto start = cmd.find("echo ");
  auto end = cmd.find(" | base64 -d");
  if (start == std::string::npos || end == std::string::npos) return "<no write>";
  return base::Base64Decode(cmd.substr(start + 5, end - start - 5)).value_or("<bad base64>");
}

TEST(ParseServiceStatus, ByItsWords) {
  struct Case {
    const char* out;
    const char* want;
  };
  // "not running" contains "running", so the order of the checks in parseServiceStatus decides the
  // second row; its capitals show that case is ignored. "status: started" holds none of the known
  // words and stays unknown rather than being taken for running.
  const Case cases[] = {
      {"docker is running.", "running"},
      {" * Docker is NOT Running", "stopped"},
      {"status: started", "unknown"},
      {"docker: inactive", "stopped"},
      {"Docker is dead", "stopped"},
      {"docker stopped", "stopped"},
      {"", "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(parseServiceStatus(c.out), c.want) << c.out;
}

TEST(DaemonStatus, PerServiceManager) {
  {
    // systemctl is preferred even when service exists too.
    ScriptedRunner r;
    // Both probes would succeed here, so the result depends on detectInit returning at the first
    // name in its list.
    r.On("command -v systemctl", "/bin/systemctl").On("command -v service", "/usr/sbin/service");
    r.On("systemctl is-active docker", "active\n");
    EXPECT_EQ(DaemonStatus(bg, r), "running");
    EXPECT_EQ(r.ran.back(), "systemctl is-active docker");
    // The status question has its own limit of 15s, longer than the 10s given to each probe before
    // it.
    EXPECT_EQ(r.limits.back(), 15s);
  }
  struct Case {
    const char* manager;
    std::string command;
    std::string output;
    base::Status status;
    const char* want;
  };
  // With systemctl, running needs both the exact word "active" and a zero exit; either alone gives
  // stopped, and so does "activating". The other managers are judged by their text whatever the
  // exit status, except that a failure without text is unknown. lookAtDaemon reads the same
  // systemctl answer differently: there "activating" is unknown, since it decides whether the old
  // file is put back.
  const Case cases[] = {
      {"systemctl", "systemctl is-active docker", "activating", base::Ok(), "stopped"},
      {"systemctl", "systemctl is-active docker", "active", ScriptedRunner::Exit(3), "stopped"},
      {"systemctl", "systemctl is-active docker", "inactive", ScriptedRunner::Exit(3), "stopped"},
      {"service", "service docker status", "Docker is running.", base::Ok(), "running"},
      {"service", "service docker status", "Docker is not running ... failed!", ScriptedRunner::Exit(3), "stopped"},
      {"service", "service docker status", "", ScriptedRunner::Exit(1), "unknown"},
      {"rc-service", "rc-service docker status", " * status: stopped", ScriptedRunner::Exit(3), "stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " -> " + c.output);
    auto r = withManager(c.manager);
    r.On(c.command, c.output, c.status);
    EXPECT_EQ(DaemonStatus(bg, r), c.want);
  }
  auto none = withManager("");
  EXPECT_EQ(DaemonStatus(bg, none), "unknown");
  // Three probes and nothing more: without a manager no status command is sent.
  EXPECT_EQ(none.ran.size(), 3u);
}

TEST(DaemonAction, ActionAndServiceInEachManagersOrder) {
  struct Case {
    const char* manager;
    const char* action;
    const char* want;
  };
  // systemctl takes the action before the service name, the other two take the service name first.
  const Case cases[] = {
      {"systemctl", "restart", "systemctl restart docker"},
      {"service", "stop", "service docker stop"},
      {"rc-service", "restart", "rc-service docker restart"},
  };
  for (const auto& c : cases) {
    auto r = withManager(c.manager);
    r.On(c.want, "");
    EXPECT_TRUE(DaemonAction(bg, r, c.action)) << c.want;
    EXPECT_EQ(r.ran.back(), c.want);
    // The same 60s is printed in the message about a restart that did not end in time, so the two
    // change together.
    EXPECT_EQ(r.limits.back(), 60s);
  }

  // The action is checked before the service manager is looked for, so a refused word never
  // becomes part of a command and the host gets no command at all.
  ScriptedRunner untouched;
  EXPECT_EQ(DaemonAction(bg, untouched, "reload").error().Message(), "action 仅支持 start/stop/restart");
  EXPECT_TRUE(untouched.ran.empty());

  auto none = withManager("");
  EXPECT_EQ(DaemonAction(bg, none, "start").error().Message(),
            "未检测到可用的服务管理工具（systemctl/service/rc-service）");

  auto refused = withManager("systemctl");
  refused.On("systemctl start docker", "Failed to start docker.service: Access denied\n", ScriptedRunner::Exit(1));
  // The error is the command's trimmed output alone, without the exit status. daemonReason later
  // compares such texts line by line, so an added prefix would keep equal lines of a restart and a
  // start from being merged.
  EXPECT_EQ(DaemonAction(bg, refused, "start").error().Message(), "Failed to start docker.service: Access denied");
}

TEST(ReadMirrors, FromTheConfigFile) {
  struct Case {
    const char* what;
    std::string output;
    base::Status status;
    std::vector<std::string> want;
    const char* errPrefix;  // non-empty: the read fails with this
  };
  // A failed cat counts as "no mirrors" only when its text says "no such file"; any other failure,
  // such as a denied permission, stays an error, so an unreadable file is not shown as an empty
  // list. The empty file is an error here because ReadMirrors parses whatever exists, while
  // WriteMirrors starts from an empty object when the text is blank.
  const Case cases[] = {
      {"no file", "cat: /etc/docker/daemon.json: No such file or directory", ScriptedRunner::Exit(1), {}, ""},
      {"other keys", R"({"log-driver":"json-file","data-root":"/srv/docker"})", base::Ok(), {}, ""},
      {"null key", R"({"registry-mirrors":null})", base::Ok(), {}, ""},
      {"mirrors", R"({"registry-mirrors":["https://a.example","http://b:5000"]})", base::Ok(),
       {"https://a.example", "http://b:5000"}, ""},
      {"empty file", "", base::Ok(), {}, "daemon.json 解析失败: "},
      {"not json", "registry-mirrors = x", base::Ok(), {}, "daemon.json 解析失败: "},
      {"wrong type", R"({"registry-mirrors":"https://a"})", base::Ok(), {}, "daemon.json 解析失败: "},
      {"unreadable", "cat: /etc/docker/daemon.json: Permission denied", ScriptedRunner::Exit(1), {},
       "Process exited with status 1: cat: /etc/docker/daemon.json: Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedRunner r;
    r.On(kCat, c.output, c.status);
    auto got = ReadMirrors(bg, r);
    // Only the beginning is compared, since the JSON parser's own words follow the prefix.
    if (*c.errPrefix) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Message().starts_with(c.errPrefix)) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(WriteMirrors, KeepsOtherKeysAndRestarts) {
  auto r = withManager("systemctl");
  // The values are picked to show what normalized does: each number passes through a double, so
  // 1.50 becomes 1.5, 2e3 becomes 2000 and 10000000000000000001 is rounded to
  // 10000000000000000000. Keys are out of order at both depths to show that nested objects are
  // sorted as well.
  r.On(kCat, R"({"zeta":{"b":1,"a":[1.50,2e3,10000000000000000001]},"log-opts":{"max-size":"10m"},)"
             R"("registry-mirrors":["https://old"],"debug":true,"note":"<a&b>"})");
  r.On("systemctl restart docker", "").OnPrefix(kWrite, "");

  ASSERT_TRUE(WriteMirrors(bg, r, {" https://m1.example ", "https://m1.example", "http://m2:5000\t"}));
  auto write = r.RanWith(kWrite);
  EXPECT_EQ(writtenContent(write),
            "{\n"
            "  \"debug\": true,\n"
            "  \"log-opts\": {\n"
            "    \"max-size\": \"10m\"\n"
            "  },\n"
            "  \"note\": \"\\u003ca\\u0026b\\u003e\",\n"
            "  \"registry-mirrors\": [\n"
            "    \"https://m1.example\",\n"
            "    \"http://m2:5000\"\n"
            "  ],\n"
            "  \"zeta\": {\n"
            "    \"a\": [\n"
            "      1.5,\n"
            "      2000,\n"
            "      10000000000000000000\n"
            "    ],\n"
            "    \"b\": 1\n"
            "  }\n"
            "}");
  // The file is replaced by a temporary beside it, moved only after a whole write.
  EXPECT_TRUE(write.starts_with("t=$(mktemp /etc/docker/.daemon.json.XXXXXX) && ")) << write;
  // The closing `false` keeps the command failing after the temporary file is removed; without it
  // a successful rm would turn a failed write into a success, and the daemon would be restarted.
  EXPECT_NE(write.find(" | base64 -d > \"$t\" && mv -f \"$t\" /etc/docker/daemon.json || { rm -f \"$t\"; false; }"),
            std::string::npos)
      << write;
  EXPECT_EQ(r.ran.back(), "systemctl restart docker");
}

TEST(WriteMirrors, EmptyListAndMissingFile) {
  // A missing file, blank text and a JSON null all lead to the same start, an empty object. null
  // is the one value other than an object that is accepted.
  for (auto [output, status] : {std::pair<std::string, base::Status>{"cat: /etc/docker/daemon.json: No such file or directory",
                                                                   ScriptedRunner::Exit(1)},
                                {"  \n", base::Ok()},
                                {"null", base::Ok()}}) {
    SCOPED_TRACE(output);
    auto r = withManager("service");
    r.On(kCat, output, status).On("service docker restart", "").OnPrefix(kWrite, "");
    ASSERT_TRUE(WriteMirrors(bg, r, {}));
    // An empty list is written as an empty array; the key is not dropped.
    EXPECT_EQ(writtenContent(r.RanWith(kWrite)), "{\n  \"registry-mirrors\": []\n}");
    EXPECT_EQ(r.ran.back(), "service docker restart");
  }
}

TEST(WriteMirrors, WritesNothingWhenItCannot) {
  struct Case {
    const char* what;
    std::string content;
    std::vector<std::string> mirrors;
    const char* errPrefix;
  };
  const Case cases[] = {
      {"not json", "{\"debug\": true,,}", {"https://m"}, "daemon.json 解析失败，请先手工修复: "},
      {"not an object", "[\"https://m\"]", {"https://m"}, "daemon.json 解析失败，请先手工修复: "},
      {"bad entry", "{}", {"https://ok", "mirror.example"}, "无效的加速地址: \"mirror.example\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = withManager("systemctl");
    r.On(kCat, c.content);
    auto st = WriteMirrors(bg, r, c.mirrors);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Message().starts_with(c.errPrefix)) << st.error().Message();
    for (const auto& cmd : r.ran) {
      EXPECT_FALSE(cmd.starts_with(kWrite)) << cmd;
      EXPECT_NE(cmd, "systemctl restart docker");
    }
  }

  // A failed write is the error, and the daemon is not restarted.
  auto r = withManager("systemctl");
  r.On(kCat, "{}").OnPrefix(kWrite, "mv: cannot move '/etc/docker/.daemon.json.Ab12Cd': Read-only file system\n",
                            ScriptedRunner::Exit(1));
  auto st = WriteMirrors(bg, r, {"https://m"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "mv: cannot move '/etc/docker/.daemon.json.Ab12Cd': Read-only file system");
  // The write is the last command, so not even the service manager probes of a restart followed
  // it.
  EXPECT_TRUE(r.ran.back().starts_with(kWrite));
}

// A daemon found stopped after the new file gets the previous one back (or
// none, when there was none) and is started again; the outcome says how the
// way back went and what the host is left with, in one sentence, and the
// daemon's words follow apart, each line once.
TEST(WriteMirrors, PutsThePreviousFileBackWhenTheDaemonDoesNotComeBack) {
  // The spacing differs from what encodeDaemonConfig produces, so a restored file that had been
  // decoded and encoded again would not compare equal.
  const std::string previous = "{\"log-level\": \"warn\"}";
  const std::string refused =
      "Job for docker.service failed because the control process exited with error code.\n"
      "See \"systemctl status docker.service\" and \"journalctl -xeu docker.service\" for details.";
  const std::string failed = "Docker 未能以新配置启动";
  struct Case {
    const char* what;
    bool hadFile;
    base::Status restore;  // the removal of a file that was not there before
    sshx::RunResult start;
    std::string outcome;
    std::string said;
  };
  // `restore` matters only in rows without an earlier file, where the way back is an rm instead of
  // a write. `said` lists the restart's lines first and then those of the failed step; a line
  // already there is not repeated, which is why the row with the same refusal twice expects it
  // once.
  const Case cases[] = {
      {"back and running", true, base::Ok(), {}, failed + "，已恢复原配置并重新启动 Docker", refused},
      {"no file before", false, base::Ok(), {}, failed + "，已恢复原配置并重新启动 Docker", refused},
      {"start fails too", true, base::Ok(), {"Unit docker.service is masked.", ScriptedRunner::Exit(1)},
       failed + "；已恢复原配置，但 Docker 仍未能启动，现在没有在运行", refused + "\nUnit docker.service is masked."},
      // The start says what the restart said: it is told once.
      {"start fails the same way", true, base::Ok(), {refused, ScriptedRunner::Exit(1)},
       failed + "；已恢复原配置，但 Docker 仍未能启动，现在没有在运行", refused},
      {"restore fails", false, ScriptedRunner::Exit(1), {},
       failed + "，恢复原配置也失败：/etc/docker/daemon.json 仍是新的加速地址，Docker 没有在运行",
       refused + "\nrm: cannot remove '/etc/docker/daemon.json': Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = withManager("systemctl");
    if (c.hadFile) {
      r.On(kCat, previous);
    } else {
      r.On(kCat, "cat: /etc/docker/daemon.json: No such file or directory", ScriptedRunner::Exit(1));
    }
    r.On("systemctl restart docker", refused, ScriptedRunner::Exit(1));
    // docker info has to fail for the service manager to be asked at all; if it succeeded, the
    // daemon would count as running and nothing would be put back.
    r.On(kInfo, kNoDaemon, ScriptedRunner::Exit(1));
    // "failed" and "inactive" are the only systemctl answers read as stopped, and stopped is the
    // only finding that leads to restorePrevious. The non-zero exit does not matter while there is
    // text.
    r.On("systemctl is-active docker", "failed\n", ScriptedRunner::Exit(3));
    r.On("systemctl start docker", c.start.output, c.start.status);
    // The first write is the new file; what follows it is the way back.
    r.OnPrefix(kWrite, "");
    r.On("rm -f /etc/docker/daemon.json", c.restore ? "" : "rm: cannot remove '/etc/docker/daemon.json': Permission denied",
         c.restore);
    auto st = WriteMirrors(bg, r, {"https://m1.example"});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().outcome, c.outcome);
    EXPECT_EQ(st.error().daemonSaid, c.said);
    EXPECT_EQ(st.error().Message(), c.outcome + "。Docker 的输出：\n" + c.said);
    std::vector<std::string> writes;
    for (const auto& cmd : r.ran) {
      if (cmd.starts_with(kWrite)) writes.push_back(writtenContent(cmd));
    }
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes[0], c.hadFile ? "{\n  \"log-level\": \"warn\",\n  \"registry-mirrors\": [\n    \"https://m1.example\"\n  ]\n}"
                                   : "{\n  \"registry-mirrors\": [\n    \"https://m1.example\"\n  ]\n}");
    if (c.hadFile) {
      ASSERT_EQ(writes.size(), 2u);
      // The old text goes back byte for byte, from the string read before the change.
      EXPECT_EQ(writes[1], previous);
    } else {
      EXPECT_EQ(writes.size(), 1u);
      EXPECT_NE(std::find(r.ran.begin(), r.ran.end(), "rm -f /etc/docker/daemon.json"), r.ran.end());
    }
    bool started = std::find(r.ran.begin(), r.ran.end(), "systemctl start docker") != r.ran.end();
    // The start is tried only once the old state of the file is back. When the removal fails, the
    // daemon is left stopped, as a start would load the very file it has just failed with.
    EXPECT_EQ(started, static_cast<bool>(c.restore));
  }
}

// A restart that reports an error is judged by what the daemon is then
// found doing: only a stopped daemon gets the previous file back. One that
// runs keeps the new file, and every answer says which state the host is in.
// The look runs on a context of its own, also when the request's has ended.
TEST(WriteMirrors, ARestartErrorIsJudgedByWhatTheDaemonDoes) {
  const std::string refused = "Job for docker.service failed because the control process exited with error code.";
  const auto exit1 = ScriptedRunner::Exit(1);
  // A deadline error becomes the clause about 60 seconds in the outcome and adds nothing to the
  // daemon's words, so rows using it expect an empty `said`.
  const auto timedOut = base::Fail(base::ErrDeadlineExceeded);
  const std::string file = "/etc/docker/daemon.json";
  struct Case {
    const char* what;
    std::string restartOutput;
    base::Status restart;
    sshx::RunResult info;      // docker info's list of the running daemon's mirrors
    sshx::RunResult isActive;  // systemctl is-active docker
    std::string note;          // a success's note
    std::string outcome;       // or the failure's outcome
    std::string said;          // and the daemon's words, apart
    bool restored;
  };
  const sshx::RunResult noDaemon{kNoDaemon, exit1};
  const sshx::RunResult active{"active\n", base::Ok()};
  const Case cases[] = {
      {"restart ok", "", base::Ok(), {}, {}, "", "", "", false},
      {"restart error, daemon runs the new mirrors", refused, exit1, {"[\"https://m1.example/\"]\n", base::Ok()}, {},
       "重启 Docker 时报告了错误，但 Docker 正在运行，且已载入新的加速地址", "", refused, false},
      {"restart timed out, daemon runs the new mirrors", "", timedOut, {"[\"https://m1.example/\"]", base::Ok()}, {},
       "重启 Docker 时报告了错误（重启命令 60 秒内未结束），但 Docker 正在运行，且已载入新的加速地址", "", "", false},
      {"restart refused, daemon runs the old mirrors", "Failed to restart docker.service: Access denied", exit1,
       {"[\"https://old.example/\"]", base::Ok()}, {}, "",
       "重启 Docker 失败；Docker 仍以原来的加速地址运行，" + file + " 已写入新的加速地址，下次重启 Docker 时生效",
       "Failed to restart docker.service: Access denied", false},
      {"restart error, daemon runs but may not be asked", refused, exit1,
       {"permission denied while trying to connect to the Docker daemon socket", exit1}, active, "",
       "重启 Docker 时报告了错误；Docker 正在运行，但无法确认它已载入新的加速地址，" + file + " 已写入新的加速地址",
       refused, false},
      {"restart error, daemon stopped", refused, exit1, noDaemon, {"failed\n", ScriptedRunner::Exit(3)}, "",
       "Docker 未能以新配置启动，已恢复原配置并重新启动 Docker", refused, true},
      {"restart timed out, still activating", "", timedOut, noDaemon, {"activating\n", ScriptedRunner::Exit(3)}, "",
       "重启 Docker 失败（重启命令 60 秒内未结束）；无法确定 Docker 是否在运行（activating），" + file +
           " 已写入新的加速地址，未恢复原配置",
       "", false},
      {"state unknown", refused, exit1, noDaemon, {"", base::Fail(sshx::ErrConnectionLost)}, "",
       "重启 Docker 失败；无法确定 Docker 是否在运行（ssh: connection lost），" + file + " 已写入新的加速地址，未恢复原配置",
       refused, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = withManager("systemctl");
    // This list is what the look compares with to recognise a daemon still running on its old
    // configuration.
    r.On(kCat, R"({"registry-mirrors":["https://old.example"]})").OnPrefix(kWrite, "");
    r.On("systemctl restart docker", c.restartOutput, c.restart);
    r.On(kInfo, c.info.output, c.info.status);
    r.On("systemctl is-active docker", c.isActive.output, c.isActive.status);
    r.On("systemctl start docker", "");
    // The request's context is used up by the time the restart gave up.
    auto [ctx, cancel] = bg.WithCancel();
    // The cancel comes before the call, so the read, the write and the restart already run on an
    // ended context; only a context made afresh for the look can be live after that.
    if (!c.restart) cancel();
    auto saved = WriteMirrors(ctx, r, {"https://m1.example"});
    // An empty outcome marks a row that expects success.
    if (c.outcome.empty()) {
      ASSERT_TRUE(saved) << saved.error().Message();
      EXPECT_EQ(saved->Note, c.note);
      EXPECT_EQ(saved->DaemonSaid, c.said);
    } else {
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error().outcome, c.outcome);
      EXPECT_EQ(saved.error().daemonSaid, c.said);
      EXPECT_EQ(saved.error().Message(), c.said.empty() ? c.outcome : c.outcome + "。Docker 的输出：\n" + c.said);
      // The restart's error stays attached as the cause, so a caller can still tell, for example,
      // a timeout from a refusal although the text is new.
      EXPECT_EQ(saved.error().error.Cause() != nullptr, true);
    }
    size_t writes = 0;
    for (size_t i = 0; i < r.ran.size(); ++i) {
      writes += r.ran[i].starts_with(kWrite);
      // Everything after the restart ran on the look's own context.
      if (r.ran[i] == kInfo || r.ran[i] == "systemctl is-active docker") {
        EXPECT_TRUE(r.live[i]) << r.ran[i];
        EXPECT_EQ(r.limits[i], 15s) << r.ran[i];
      }
    }
    // The second write is the restored file. A previous file exists in every row here, so the way
    // back is always a write and never an rm.
    EXPECT_EQ(writes, c.restored ? 2u : 1u);
    EXPECT_EQ(r.RanWith("systemctl start docker").empty(), !c.restored);
    // After a restart without error the daemon is not looked at.
    EXPECT_EQ(r.RanWith(kInfo).empty(), c.restart.has_value());
  }
}

// What the daemon and its service manager said, cut to the lines that tell
// why: routine log records go, the others are cut to their message, and a
// line said twice (the restart's and the start's output) is told once.
TEST(DaemonReason, KeepsTheLinesThatSayWhyEachOnce) {
  const std::string job = "Job for docker.service failed because the control process exited with error code.";
  const std::string conflict =
      "unable to configure the Docker daemon with file /etc/docker/daemon.json: the following directives are "
      "specified both as a flag and in the configuration file: registry-mirrors: (from flag: [https://f.test], "
      "from file: [https://m.test])";
  // Only lines with both a `level` and a `time` field are treated as log records. Those of level
  // info, debug and warning are dropped; the error record becomes "msg: error", and the fatal one,
  // having no error field, just its message. The conflict line is no record and is kept whole
  // apart from the blanks around it.
  const std::string said = job + "\n" +
                           "time=\"2024-05-01T10:00:00.100000000Z\" level=info msg=\"Starting up\"\n"
                           "time=\"2024-05-01T10:00:00.110000000Z\" level=debug msg=\"Listener created\"\n"
                           "time=\"2024-05-01T10:00:00.120000000Z\" level=warning msg=\"Running with \\\"vfs\\\"\"\n"
                           "  " + conflict + "  \n\n"
                           "time=\"2024-05-01T10:00:00.300000000Z\" level=error msg=\"failed to start daemon\" "
                           "error=\"pid file found, ensure \\\"docker\\\" is not running\"\n"
                           "time=\"2024-05-01T10:00:00.400000000Z\" level=fatal msg=\"exit \\\\o/\"";
  // `said` is passed twice to show that lines are merged across texts too: the second pass adds
  // nothing. Escapes are undone, so \" in the log becomes a plain quote and a doubled backslash a
  // single one.
  EXPECT_EQ(daemonReason({said, said, "Unit docker.service is masked."}),
            job + "\n" + conflict + "\nfailed to start daemon: pid file found, ensure \"docker\" is not running\n" +
                "exit \\o/\nUnit docker.service is masked.");
  // An empty reason makes failedAfterRestart leave out the part that introduces Docker's output.
  EXPECT_EQ(daemonReason({"", " \n "}), "");

  // A long account keeps its first lines and counts the rest.
  std::vector<std::string> many;
  // The lines must differ from each other, since equal ones would be merged before the limit is
  // applied.
  for (size_t i = 0; i < kMaxReasonLines + 3; ++i) many.push_back("line " + std::to_string(i));
  auto cut = base::Split(daemonReason({base::Join(many, "\n")}), "\n");
  // The count line comes on top of the limit: kMaxReasonLines + 3 lines in, kMaxReasonLines kept,
  // and one more that reports the other 3.
  ASSERT_EQ(cut.size(), kMaxReasonLines + 1);
  EXPECT_EQ(cut[kMaxReasonLines - 1], "line " + std::to_string(kMaxReasonLines - 1));
  EXPECT_EQ(cut.back(), "……（另有 3 行）");
}

}  // namespace
}  // namespace varnok::docker
