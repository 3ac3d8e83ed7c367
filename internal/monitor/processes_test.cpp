/*
 * Checks the parsers, the search, the command texts and the completion of cut user names without a
 * host. Parser tests feed recorded or handwritten output straight in, while the list tests put a
 * scriptedRunner in the host's place, which hands out prepared replies and records the commands
 * sent. Those records show both the exact command text and whether a second command was needed.
 */
#include "internal/monitor/processes.h"

#include <gtest/gtest.h>

#include "internal/monitor/testrunner.h"

namespace varnok::monitor {
namespace {

TEST(ParseTopProcesses, RowsOfTheSecondIteration) {
  struct Case {
    const char* file;
    size_t rows;
    ProcessInfo first;
    ProcessInfo other;  // a row further down
    size_t otherIndex;
  };
  // The expected RSS is in MB. 349260 KiB is written as 349260.0 / 1024, the same division the
  // parser makes.
  const Case cases[] = {
      {"top_procps4.txt", 7, {24537, "root", 98.0, 1.4, 349260.0 / 1024, "cc1plus"},
       {23250, "root", 2.0, 0.0, 12132.0 / 1024, "sshx_itest"}, 6},
      {"top_procps33.txt", 4, {1326, "mysql", 6.7, 41.2, 1536, "mysqld"},
       {712, "www-data", 0.3, 0.3, 12.3, "php-fpm: pool www"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto rows = ParseTopProcesses(readTestdata(c.file));
    ASSERT_TRUE(rows) << rows.error().Message();
    ASSERT_EQ(rows->size(), c.rows);
    // Comparing the first row and one further down shows a wrong starting line or order as well as
    // a wrong column.
    for (const auto& [got, want] : {std::pair{(*rows)[0], c.first}, std::pair{(*rows)[c.otherIndex], c.other}}) {
      EXPECT_EQ(got.PID, want.PID);
      EXPECT_EQ(got.User, want.User);
      EXPECT_DOUBLE_EQ(got.CPUPercent, want.CPUPercent);
      EXPECT_DOUBLE_EQ(got.MemPercent, want.MemPercent);
      EXPECT_DOUBLE_EQ(got.RSSMB, want.RSSMB);
      EXPECT_EQ(got.Command, want.Command);
    }
  }
  EXPECT_EQ((*ParseTopProcesses(readTestdata("top_procps33.txt")))[1].Command, "tmux: server");

  auto none = ParseTopProcesses("top: failed tty get\n");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no top header found");
  // This row has the twelve fields a row needs, so it gets as far as the number checks; x, a and b
  // do not read as pid, CPU and memory, and no row is left.
  auto empty = ParseTopProcesses("  PID USER PR NI VIRT RES SHR S %CPU %MEM TIME+ COMMAND\n  x root 20 0 1 1 1 S a b 0 c\n");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "no process rows parsed");
}

TEST(ParseMemKiB, Suffixes) {
  struct Case {
    const char* in;
    double want;
  };
  // 1.5g is 1.5 * 1048576 = 1572864 and 12.3m is 12.3 * 1024 = 12595.2. A t is not taken off as a
  // suffix, so 1.2t does not read as a number and gives 0.
  const Case cases[] = {{"1.5g", 1572864}, {"2G", 2097152}, {"12.3m", 12595.2}, {"100k", 100}, {" 2048 ", 2048},
                        {"1.2t", 0},       {"", 0},         {"abc", 0},        {"nanm", 0}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(parseMemKiB(c.in), c.want) << c.in;
}

TEST(ParseProcessDetail, FieldsMaySpanLines) {
  // The pid 900 comes from the argument and the ppid 812 from the output. 1048576 KiB and 2048 KiB
  // become 1024 and 2 MB.
  auto d = ParseProcessDetail("  812 www-data S    02:13:45 00:01:02 1048576 2048 nginx: worker process\n", 900);
  ASSERT_TRUE(d);
  EXPECT_EQ(base::EncodeJSONCompact(d->ToJson()),
            "{\"pid\":900,\"ppid\":812,\"user\":\"www-data\",\"stat\":\"S\",\"elapsed\":\"02:13:45\","
            "\"cpu_time\":\"00:01:02\",\"vsz_mb\":1024,\"rss_mb\":2,\"command\":\"nginx: worker process\"}");
  // The lines bring 3, 2 and 2 fields, so the seventh is the last one and the command stays empty.
  auto spread = ParseProcessDetail("1 root Ss\n5-01:02:03 00:00:09\n170000 12000\n", 7);
  ASSERT_TRUE(spread);
  EXPECT_EQ(spread->Elapsed, "5-01:02:03");
  EXPECT_EQ(spread->Command, "");

  struct Bad {
    std::string out;
    const char* err;
  };
  // The last case has enough fields and fails only on its ppid. The null err marks the long reply,
  // whose shortened message is checked after the loop.
  const Bad bad[] = {
      {"  \n", "empty ps output"},
      {"1 root S", "unexpected ps output: \"1 root S\""},
      {std::string(250, 'x'), nullptr},
      {"x root S 1 2 3 4 cmd", "invalid ppid: \"x\""},
  };
  for (const auto& b : bad) {
    auto r = ParseProcessDetail(b.out, 1);
    ASSERT_FALSE(r) << b.out;
    if (b.err) {
      EXPECT_EQ(r.error().Message(), b.err);
    }
  }
  EXPECT_EQ(ParseProcessDetail(std::string(250, 'x'), 1).error().Message(),
            "unexpected ps output: \"" + std::string(200, 'x') + "...\"");
}

TEST(ProcessList, LimitAndSearch) {
  scriptedRunner runner({{readTestdata("top_procps33.txt"), base::Ok()}});
  auto rows = collectProcessList(base::Context::Background(), runner, 2);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 2u);
  EXPECT_EQ(runner.Commands()[0],
            "LANG=C top -bn 2 -d 1 -o %CPU -w 300 -c | awk '/^ *PID /{b=\"\"} {b=b $0 \"\\n\"} END{printf \"%s\", b}'");
  auto all = collectProcessList(base::Context::Background(), runner, 0);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 4u);

  struct Case {
    const char* search;
    std::vector<int64_t> pids;
  };
  // The rows are 1326, 2210, 712 and 1 in top's order. Among the pids, 12 is found only within
  // 712, while 2 is found in three of them.
  const Case cases[] = {{"ROOT", {2210, 1}}, {"12", {712}}, {"2", {1326, 2210, 712}}, {"PHP-FPM", {712}}, {"nothing", {}}};
  for (const auto& c : cases) {
    std::vector<int64_t> got;
    for (const auto& p : filterProcesses(*all, c.search)) got.push_back(p.PID);
    EXPECT_EQ(got, c.pids) << c.search;
  }

  // The reply holds no header, yet the error is the run's own, because the status is looked at
  // before the output.
  scriptedRunner failing({{"partial", base::Fail("Process exited with status 127")}});
  auto failed = collectProcessList(base::Context::Background(), failing, 100);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "Process exited with status 127");
}

TEST(ProcessList, CutUserNamesAreCompleted) {
  const std::string top =
      "    PID USER      PR  NI    VIRT    RES    SHR S  %CPU  %MEM     TIME+ COMMAND\n"
      "    501 varnokh+  20   0    2920   1828   1720 S   2.0   0.1   0:00.01 sleep 60\n"
      "      1 root      20   0  168000  12000   9000 S   1.0   0.5   0:01.00 init\n"
      "    502 systemd+  20   0    2920   1828   1720 S   0.0   0.1   0:00.01 resolved\n"
      "    503 longuse+  20   0    2920   1828   1720 S   0.0   0.1   0:00.01 gone\n";
  // 502's number names a process of another user by now, 503 has ended.
  scriptedRunner runner({{top, base::Ok()},
                         {" 501 varnokhost\n 502 someoneelse\n", base::Fail("Process exited with status 1")}});
  // The second reply comes with a failed status and is still read. varnokhost begins with varnokh
  // and is taken; someoneelse does not begin with systemd, so 502 keeps its cut name.
  auto rows = collectProcessList(base::Context::Background(), runner, 0);
  ASSERT_TRUE(rows);
  std::vector<std::string> users;
  for (const auto& p : *rows) users.push_back(p.User);
  EXPECT_EQ(users, (std::vector<std::string>{"varnokhost", "root", "systemd+", "longuse+"}));
  // Pid 1 is not asked for, since root was not cut.
  EXPECT_EQ(runner.Commands().at(1), "env LANG=C ps -o pid=,user:256= -p 501,502,503");

  // No second command where top cut nothing; the detail asks for its one name.
  scriptedRunner whole({{readTestdata("top_procps33.txt"), base::Ok()}});
  ASSERT_TRUE(collectProcessList(base::Context::Background(), whole, 0));
  EXPECT_EQ(whole.Commands().size(), 1u);
  scriptedRunner one({{" 77 varnokhost\n", base::Ok()}});
  ProcessDetail d;
  d.PID = 77;
  d.User = "varnokh+";
  completeUserName(base::Context::Background(), one, d);
  EXPECT_EQ(d.User, "varnokhost");
}

TEST(ProcessCommands, SignalsAndCommandLines) {
  EXPECT_EQ(parseKillSignal(""), "TERM");
  EXPECT_EQ(parseKillSignal(" kill "), "KILL");
  EXPECT_EQ(parseKillSignal("term"), "TERM");
  EXPECT_FALSE(parseKillSignal("HUP"));
  EXPECT_FALSE(parseKillSignal("  "));
  EXPECT_FALSE(parseKillSignal("KILL; rm -rf /"));
  EXPECT_EQ(processKillCommand("KILL", 4242), "kill -KILL 4242");
  EXPECT_EQ(processDetailCommand(77), "env LANG=C ps -ww -p 77 -o ppid=,user=,stat=,etime=,time=,vsz=,rss=,args=");
}

}  // namespace
}  // namespace varnok::monitor
