// The package against the test host (scripts/test-host and its systemd
// extension) over real SSH connections: the systemctl and journalctl
// stand-ins, Debian's real crontab, log files in the host's own /var/log and
// the real iftop inside the host's network namespace.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>

#include "internal/base/shell.h"
#include "internal/base/strings.h"
#include "internal/sysadmin/crontab.h"
#include "internal/sysadmin/loginlogs.h"
#include "internal/sysadmin/services.h"
#include "internal/sysadmin/traffic.h"
#include "tests/testhost/testhost.h"

namespace varnok::sysadmin {
namespace {

using namespace std::chrono_literals;

const auto bg = base::Context::Background();

class SysadminHost : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (testhost::Env("VARNOK_TEST_HOST_SYSTEMD_DIR").empty()) return;
    root = testhost::Connect("root", testhost::Env("VARNOK_TEST_HOST_ROOT_PASSWORD")).release();
    plain = testhost::Connect(testhost::Env("VARNOK_TEST_HOST_PLAIN_USER"), testhost::Env("VARNOK_TEST_HOST_PLAIN_PASSWORD")).release();
    rootCaller = callerOf(*root);
    plainCaller = callerOf(*plain);
  }
  static void TearDownTestSuite() {
    delete root;
    delete plain;
    root = plain = nullptr;
  }
  void SetUp() override {
    if (!root || !plain) GTEST_SKIP() << "no test host with its systemd extension (scripts/test-host start)";
    resetHost();
  }
  void TearDown() override {
    if (root) resetHost();
  }

  // The units, journals and call log as at start; no login logs, no crontab.
  static void resetHost() {
    ASSERT_EQ(std::system((testhost::Env("VARNOK_TEST_HOST_CTL") + " systemd-reset").c_str()), 0);
    sh(*root, "rm -f /var/log/auth.log /var/log/auth.log.* /var/log/secure /var/log/messages /var/log/syslog");
    (void)plain->RunCommand(bg, "crontab -r; rm -f ~/.varnok-crontab-read-fails", 10s);
  }

  // A shell command on the host; its output, failing the test when it fails.
  static std::string sh(sshx::CommandRunner& r, const std::string& cmd) {
    auto res = r.RunCommand(bg, cmd, 60s);
    EXPECT_TRUE(res.status) << cmd << ": " << res.output;
    return res.output;
  }
  // Writes text to path on the host as root.
  static void put(const std::string& path, std::string_view text) {
    sh(*root, fmt::format("printf '%s' {} >{}", base::ShellQuote(text), base::ShellQuote(path)));
  }
  static std::string systemdDir() { return testhost::Env("VARNOK_TEST_HOST_SYSTEMD_DIR"); }
  // The stand-ins' calls made through this suite's own connections, one
  // line each without its caller: tests of other suites use the host's
  // units at the same time.
  static std::vector<std::string> calls() {
    std::vector<std::string> out;
    for (const auto& line : base::Split(testhost::ReadFile(systemdDir() + "/calls"), "\n")) {
      for (const auto* caller : {&rootCaller, &plainCaller}) {
        const std::string tail = " <" + *caller + ">";
        if (!caller->empty() && line.ends_with(tail)) out.push_back(line.substr(0, line.size() - tail.size()));
      }
    }
    return out;
  }
  // A connection's SSH_CONNECTION, as the stand-ins write it.
  static std::string callerOf(sshx::CommandRunner& r) {
    return std::string(base::TrimSpace(sh(r, "printf %s \"$SSH_CONNECTION\"")));
  }

  static inline testhost::ClientRunner* root = nullptr;
  static inline testhost::ClientRunner* plain = nullptr;
  static inline std::string rootCaller, plainCaller;
};

const char kFsck[] = "systemd-fsck@dev-disk-by\\x2duuid-0C2A\\x2d77E1.service";

TEST_F(SysadminHost, ServicesListedWithTheStateOfEachUnit) {
  auto list = ListServices(bg, *plain);
  ASSERT_TRUE(list) << list.error().Message();
  std::map<std::string, std::string> enabled;
  for (const auto& e : *list) enabled[e.Name] = e.Enabled;
  EXPECT_EQ(enabled, (std::map<std::string, std::string>{{"cron.service", "enabled"},
                                                         {"getty@tty1.service", "enabled"},
                                                         {"nftables.service", "unknown"},
                                                         {"nginx.service", "disabled"},
                                                         {"ssh.service", "enabled"},
                                                         {kFsck, "static"},
                                                         {"systemd-journald.service", "static"},
                                                         {"varnok-demo.service", "enabled"}}));
  EXPECT_EQ(list->at(2).Description, "nftables.service");
  EXPECT_EQ(list->at(2).Load, "not-found");
  // The instance name reached systemctl with its backslashes.
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         "systemctl [list-units] [--type=service] [--all] [--no-legend] [--plain]",
                         fmt::format("systemctl [show] [-p] [Id] [-p] [UnitFileState] [--] [cron.service] "
                                     "[getty@tty1.service] [nftables.service] [nginx.service] [ssh.service] [{}] "
                                     "[systemd-journald.service] [varnok-demo.service]",
                                     kFsck),
                     }));
}

TEST_F(SysadminHost, ActionsStatusAndJournal) {
  ASSERT_TRUE(ServiceAction(bg, *root, "nginx.service", "restart"));
  auto status = ServiceStatus(bg, *root, "nginx.service");
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_TRUE(base::Contains(*status, "Active: active (running)")) << *status;

  ASSERT_TRUE(ServiceAction(bg, *root, "nginx.service", "stop"));
  ASSERT_TRUE(ServiceAction(bg, *root, "nginx.service", "enable"));
  // A stopped unit: systemctl exits 3 and its text is the answer.
  status = ServiceStatus(bg, *root, "nginx.service");
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_TRUE(base::Contains(*status, "Active: inactive (dead)")) << *status;
  EXPECT_TRUE(base::Contains(*status, "nginx.service; enabled;")) << *status;

  auto logs = ServiceLogs(bg, *root, "nginx.service", 2);
  ASSERT_TRUE(logs) << logs.error().Message();
  auto lines = base::Split(*logs, "\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(
      lines[1].ends_with("systemd[1]: Stopped nginx.service - A high performance web server and a reverse "
                         "proxy server."))
      << *logs;

  auto refused = ServiceAction(bg, *root, "cron.service", "reload");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "服务操作失败: Failed to reload cron.service: Job type reload is not applicable for unit cron.service.");
  // polkit's refusal of a login other than root says what to do instead.
  refused = ServiceAction(bg, *plain, "cron.service", "stop");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "服务操作失败: 当前登录用户无权管理系统服务（systemd 要求交互式认证）。请以 root 登录该服务器后重试，"
            "或用有 sudo 权限的用户在终端中执行 sudo systemctl stop cron.service");
  auto missing = ServiceStatus(bg, *root, "nftables.service");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, "Unit nftables.service could not be found.");

  auto log = testhost::ReadFile(testhost::Env("VARNOK_TEST_HOST_COMMAND_LOG"));
  for (const char* cmd : {"systemctl restart nginx.service", "systemctl status --no-pager --lines=30 'nginx.service'",
                          "journalctl --no-pager -u 'nginx.service' -n 2"}) {
    EXPECT_TRUE(base::Contains(log, fmt::format("\n{}\n", cmd))) << cmd;
  }
}

// An instance named with systemd's escapes: every command reaches the host's
// systemctl and journalctl with the backslashes in the name.
TEST_F(SysadminHost, EscapedInstanceNameKeepsItsBackslashes) {
  ASSERT_TRUE(ServiceAction(bg, *root, kFsck, "restart"));
  auto status = ServiceStatus(bg, *root, kFsck);
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_TRUE(base::Contains(*status, fmt::format("{} - File System Check on /dev/disk/by-uuid/0C2A-77E1", kFsck)))
      << *status;
  auto logs = ServiceLogs(bg, *root, kFsck, 1);
  ASSERT_TRUE(logs) << logs.error().Message();
  EXPECT_TRUE(base::Contains(*logs, fmt::format("Started {}", kFsck))) << *logs;
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         fmt::format("systemctl [restart] [{}]", kFsck),
                         fmt::format("systemctl [status] [--no-pager] [--lines=30] [{}]", kFsck),
                         fmt::format("journalctl [--no-pager] [-u] [{}] [-n] [1]", kFsck),
                     }));
}

TEST_F(SysadminHost, CrontabListAddEditDelete) {
  auto lines = CrontabLines(bg, *plain);
  ASSERT_TRUE(lines) << lines.error().Message();
  EXPECT_FALSE(lines->has_value());
  EXPECT_FALSE(checkCrontabIndex(bg, *plain, 1));

  ASSERT_TRUE(AppendCronLine(bg, *plain, "*/5 * * * * echo 'it''s' >/dev/null"));
  ASSERT_TRUE(AppendCronLine(bg, *plain, "0 3 * * * /usr/bin/true"));
  ASSERT_TRUE(checkCrontabIndex(bg, *plain, 2));
  ASSERT_TRUE(ReplaceCronLine(bg, *plain, 2, R"(0 4 * * * printf "%s\n" "a\b" | logger)"));
  lines = CrontabLines(bg, *plain);
  ASSERT_TRUE(lines && lines->has_value());
  EXPECT_EQ(**lines, (std::vector<std::string>{"*/5 * * * * echo 'it''s' >/dev/null",
                                               R"(0 4 * * * printf "%s\n" "a\b" | logger)"}));

  // The host refuses a bad schedule; the crontab stays as it was.
  auto bad = AppendCronLine(bg, *plain, "61 * * * * date");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("添加定时任务失败: crontab 拒绝了该任务: ")) << bad.error().Message();
  EXPECT_TRUE(base::Contains(bad.error().Message(), "bad minute")) << bad.error().Message();
  EXPECT_EQ(CrontabLines(bg, *plain)->value().size(), 2u);

  ASSERT_TRUE(DeleteCronLine(bg, *plain, 1));
  ASSERT_TRUE(DeleteCronLine(bg, *plain, 1));
  lines = CrontabLines(bg, *plain);
  ASSERT_TRUE(lines && lines->has_value());
  EXPECT_TRUE((*lines)->empty());
}

TEST_F(SysadminHost, CrontabBlankTopAndFailedReads) {
  sh(*plain, "printf '\\n\\n0 1 * * * a\\n5 * * * * b\\n' | crontab -");
  ASSERT_TRUE(DeleteCronLine(bg, *plain, 1));
  EXPECT_EQ(sh(*plain, "crontab -l | sed 's/^$/(blank)/'"), "(blank)\n(blank)\n5 * * * * b");

  // While the host cannot read the crontab, no change installs anything.
  sh(*plain, "touch ~/.varnok-crontab-read-fails");
  for (auto st : {AppendCronLine(bg, *plain, "* * * * * new"), ReplaceCronLine(bg, *plain, 1, "* * * * * new"),
                  DeleteCronLine(bg, *plain, 1)}) {
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Contains(st.error().Message(), "Input/output error")) << st.error().Message();
  }
  auto read = CrontabLines(bg, *plain);
  ASSERT_FALSE(read);
  sh(*plain, "rm ~/.varnok-crontab-read-fails");
  EXPECT_EQ(sh(*plain, "crontab -l"), "5 * * * * b");
}

// OpenSSH lines in the journal (as the stand-in keeps them: unix seconds, a
// tab, the short-iso line) and in /var/log/auth.log; 10:20:01 is in both.
constexpr int64_t k1000 = 1709629200;  // 2024-03-05 10:00:00 +01:00

std::string journalLine(int64_t unix, std::string_view iso, std::string_view msg) {
  return fmt::format("{}\t{} web1 sshd[1]: {}\n", unix, iso, msg);
}

TEST_F(SysadminHost, LoginLogsFromJournalAndFiles) {
  std::ofstream(systemdDir() + "/sshd.journal")
      << journalLine(k1000 + 1100, "2024-03-05T10:18:20+0100", "Failed password for root from 203.0.113.9 port 1 ssh2")
      << journalLine(k1000 + 1201, "2024-03-05T10:20:01+0100",
                     "Accepted publickey for root from 198.51.100.7 port 50522 ssh2");
  put("/var/log/auth.log",
      "2024-03-05T10:20:01.000000+01:00 web1 sshd[1]: Accepted publickey for root from 198.51.100.7 port 50522 ssh2\n"
      "2024-03-05T10:21:00.500000+01:00 web1 sshd[2]: Invalid user oracle from 2001:db8::5 port 4000\n"
      "2024-03-05T10:22:00+01:00 web1 sshd[3]: Connection closed by 192.0.2.1 port 5 [preauth]\n");

  auto got = collectSSHLoginRecords(bg, *root, std::nullopt, std::nullopt, "", base::WallClock::now());
  EXPECT_EQ(got.source, "journalctl+auth.log");
  EXPECT_EQ(got.message, "");
  ASSERT_EQ(got.records.size(), 3u);
  EXPECT_EQ(got.records[0].user, "oracle");
  EXPECT_EQ(got.records[0].ip, "2001:db8::5");
  EXPECT_EQ(unixSeconds(got.records[1].at), k1000 + 1201);
  EXPECT_TRUE(got.records[1].success);
  EXPECT_EQ(got.records[2].ip, "203.0.113.9");

  auto user = collectSSHLoginRecords(bg, *plain, std::nullopt, std::nullopt, "", base::WallClock::now());
  EXPECT_EQ(user.message, "权限不足，请使用root权限登录");
  EXPECT_TRUE(user.records.empty());

  // A range: journalctl gets both bounds; the host's filter drops classic
  // syslog lines outside it, to the minute, across the turn of the year.
  put("/var/log/auth.log",
      "Dec 30 23:59:59 web1 sshd[1]: Failed password for a from 192.0.2.1 port 1 ssh2\n"
      "Dec 31 10:00:10 web1 sshd[1]: Failed password for b from 192.0.2.1 port 1 ssh2\n"
      "Jan  1 05:30:59 web1 sshd[1]: Failed password for c from 192.0.2.1 port 1 ssh2\n"
      "Jan  1 05:31:00 web1 sshd[1]: Failed password for d from 192.0.2.1 port 1 ssh2\n");
  // 2023-12-31 10:00:30 to 2024-01-01 05:30:45 in the host's own zone.
  auto zone = sshLogTimeLocation(sh(*root, "date -d @1704016830 +%z"));
  const int64_t offset = zone.offsetSeconds.value_or(0);
  const TimePoint from(std::chrono::seconds(1704016830 - offset)), to(std::chrono::seconds(1704087045 - offset));
  got = collectSSHLoginRecords(bg, *root, from, to, "", base::WallClock::now());
  std::vector<std::string> users;
  for (const auto& r : got.records) users.push_back(r.user);
  std::sort(users.begin(), users.end());
  EXPECT_EQ(users, (std::vector<std::string>{"b", "c"}));
  EXPECT_TRUE(base::Contains(calls().back(),
                             fmt::format("[--since] [@{}] [--until] [@{}]", unixSeconds(from), unixSeconds(to))))
      << calls().back();
}

TEST_F(SysadminHost, LoginLogArchives) {
  put("/var/log/auth.log.1",
      "2024-03-04T10:00:00+01:00 web1 sshd[1]: Failed password for old from 192.0.2.8 port 1 ssh2\n");
  put("/var/log/auth.log.2",
      "2024-03-03T10:00:00+01:00 web1 sshd[1]: Accepted password for older from 192.0.2.9 port 1 ssh2\n");
  sh(*root, "gzip /var/log/auth.log.2 && mkdir /var/log/auth.log.d");

  auto archives = CollectSSHLogArchives(bg, *root);
  EXPECT_EQ(archives.error, "");
  EXPECT_EQ(archives.archives, (std::vector<std::string>{"auth.log.2.gz", "auth.log.1"}));

  for (auto [name, user] : {std::pair{"auth.log.2.gz", "older"}, std::pair{"auth.log.1", "old"}}) {
    auto got = collectSSHLoginRecords(bg, *root, std::nullopt, std::nullopt, name, base::WallClock::now());
    EXPECT_EQ(got.source, name);
    ASSERT_EQ(got.records.size(), 1u) << name;
    EXPECT_EQ(got.records[0].user, user);
  }
  // A missing archive reads nothing and says nothing.
  auto gone = collectSSHLoginRecords(bg, *root, std::nullopt, std::nullopt, "auth.log.9", base::WallClock::now());
  EXPECT_TRUE(gone.records.empty());
  EXPECT_EQ(gone.message, "");
  sh(*root, "rmdir /var/log/auth.log.d");
}

TEST_F(SysadminHost, LoginLogAboveTheOutputCapKeepsTheNewest) {
  // 3000 failures, a minute apart, oldest first as sshd writes them: about
  // 330 KiB, far above what one reply carries.
  sh(*root,
     "awk 'BEGIN { for (i = 0; i < 3000; i++) printf \"2024-03-%02dT%02d:%02d:00+00:00 web1 sshd[%d]: Failed password "
     "for u%d from 203.0.113.%d port %d ssh2\\n\", 1 + int(i / 1440), int(i / 60) % 24, i % 60, 1000 + i, i, i % 250, "
     "40000 + i }' >/var/log/auth.log");
  auto got = collectSSHLoginRecords(bg, *root, std::nullopt, std::nullopt, "", base::WallClock::now());
  ASSERT_GT(got.records.size(), 1000u);
  ASSERT_LT(got.records.size(), 3000u);
  EXPECT_EQ(got.records.front().user, "u2999");
  EXPECT_EQ(got.records.back().user, fmt::format("u{}", 3000 - got.records.size()));
  EXPECT_EQ(got.message,
            fmt::format("登录记录过多，仅保留最新的 {} 条，更早的记录未读取，建议缩小时间范围", got.records.size()));
}

TEST_F(SysadminHost, ConnectionsOfTheHostsOwnLink) {
  // The console's own session brings traffic onto the host's loopback while
  // iftop listens there.
  testhost::Noise noise;
  std::jthread traffic([&] { (void)root->RunCommand(bg, noise.Command(), 90s); });
  auto got = CollectConnections(bg, *root, "lo");
  noise.Stop();
  traffic.join();
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.source, "iftop");
  ASSERT_FALSE(got.pairs.empty());
  bool ssh = false;
  for (const auto& p : got.pairs) ssh = ssh || p.sourcePort == 22 || p.destPort == 22;
  EXPECT_TRUE(ssh);
  EXPECT_EQ(got.pairs[0].sourceIP, "127.0.0.1");

  // The plain user's PATH has no sbin folder, yet iftop is found there: it
  // is the right to capture that the user lacks. Nor may it install packages.
  auto user = CollectConnections(bg, *plain, "lo");
  EXPECT_EQ(user.error, "iftop 需要 root 权限");
  auto install = InstallNetTool(bg, *plain);
  ASSERT_FALSE(install);
  EXPECT_TRUE(install.error().Message().starts_with("安装失败: ")) << install.error().Message();
  EXPECT_TRUE(base::Contains(install.error().Message(), "Permission denied")) << install.error().Message();
}

}  // namespace
}  // namespace varnok::sysadmin
