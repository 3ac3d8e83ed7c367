/*
 * Checks how systemd services are listed, enabled, controlled and read, without a real host: the
 * parsers and validators get literal text, the rest runs against a runner whose answers each test
 * scripts. Listing is a two-step path: one list command gives the rows, then show commands in
 * batches give the enablement that is joined to the rows by unit name. The scripted answers tell
 * the steps apart by the command text, and the recorded commands then prove what was sent, in
 * which order and how it was quoted. A failed list command is an error for the caller, while a
 * failed show command only leaves its units as "unknown".
 */
#include "internal/sysadmin/services.h"

#include <gtest/gtest.h>

#include "internal/base/strings.h"
#include "internal/sysadmin/testrunner_test.h"

namespace varnok::sysadmin {
namespace {

// systemd 252 (Debian 12), `systemctl list-units --type=service --all
// --no-legend --plain`.
constexpr char kListUnits[] =
    "apparmor.service                       loaded    active   exited  Load AppArmor profiles\n"
    "cron.service                           loaded    active   running Regular background program processing daemon\n"
    "nftables.service                       not-found inactive dead    nftables.service\n"
    "ssh.service                            loaded    active   running OpenBSD Secure Shell server\n"
    "\n"
    "systemd-fsck@dev-disk-by\\x2duuid-1A2B\\x2d3C4D.service loaded active exited File System Check on "
    "/dev/disk/by-uuid/1A2B-3C4D\n"
    "bare.service loaded inactive dead\n"
    "broken.service loaded inactive\n";

// The sample has eight lines; the blank one and the three-column broken.service yield nothing,
// which leaves six entries and puts the fsck unit at index 4 and bare.service at 5.
TEST(ParseSystemctlListUnits, ReadsColumnsAndSkipsShortLines) {
  auto got = parseSystemctlListUnits(kListUnits);
  ASSERT_EQ(got.size(), 6u);
  // The empty fifth field is the enablement: the listing has no such column, so the parser leaves
  // it blank for the later show commands to fill.
  EXPECT_EQ(got[1], (ServiceEntry{"cron.service", "loaded", "active", "running", "",
                                  "Regular background program processing daemon"}));
  EXPECT_EQ(got[2].Load, "not-found");
  EXPECT_EQ(got[4].Name, "systemd-fsck@dev-disk-by\\x2duuid-1A2B\\x2d3C4D.service");
  // Columns are split on runs of spaces, but the description is the whole rest of the line with
  // its own spaces kept.
  EXPECT_EQ(got[4].Description, "File System Check on /dev/disk/by-uuid/1A2B-3C4D");
  // Four columns: no description. Three columns: skipped.
  EXPECT_EQ(got[5], (ServiceEntry{"bare.service", "loaded", "inactive", "dead", "", ""}));
}

// Within a block Id and UnitFileState may come in either order, as dbus.service shows. A block
// without an Id adds no entry, an empty state is stored as "unknown", and the last block counts
// although no blank line closes it.
TEST(ParseEnablement, MapsEachStateToTheUnitItNames) {
  // `systemctl show -p Id -p UnitFileState` of systemd 252: one block per
  // unit; a unit without a unit file has an empty state.
  auto got = parseEnablement(
      "Id=cron.service\nUnitFileState=enabled\n\n"
      "UnitFileState=static\nId=dbus.service\n\n"
      "Id=nftables.service\nUnitFileState=\n\n"
      "Failed to get properties: Access denied\n\n"
      "Id=systemd-fsck@dev-disk-by\\x2duuid-1A2B.service\nUnitFileState=static\n");
  // The comparator is part of the map's type, so it has to match the parser's result or the
  // comparison below would not compile.
  std::map<std::string, std::string, std::less<>> want = {
      {"cron.service", "enabled"},
      {"dbus.service", "static"},
      {"nftables.service", "unknown"},
      {"systemd-fsck@dev-disk-by\\x2duuid-1A2B.service", "static"},
  };
  EXPECT_EQ(got, want);
}

// A host with n units named u000.service ...; the enablement of every unit
// is "enabled" except in batches whose command contains failBatchWith.
struct fleetHost {
  int units;
  // A fragment of a show command, quotes included; empty means that no batch fails.
  std::string failBatchWith;

  sshx::RunResult operator()(const std::string& cmd) const {
    if (cmd == kListUnitsCommand) {
      std::string out;
      // Three digits keep all names equally long, so the quoted 'u120.service' occurs in one batch
      // only.
      for (int i = 0; i < units; ++i) out += fmt::format("u{:03}.service loaded active running Unit {}\n", i, i);
      return ok(out);
    }
    // The emptiness check comes first because every string contains the empty one, which would
    // fail all batches.
    if (!failBatchWith.empty() && base::Contains(cmd, failBatchWith)) return exited("Failed to connect to bus");
    std::string out;
    // Only the unit names are quoted in the command, so the leading quote separates them from
    // words such as -p and --. Dropping the first and last character turns 'u007.service' (14
    // characters) into u007.service (12).
    for (const auto& word : base::Fields(cmd)) {
      if (word.starts_with("'")) out += "Id=" + word.substr(1, word.size() - 2) + "\nUnitFileState=enabled\n\n";
    }
    return ok(out);
  }
};

// Of 250 units the first 200 are kept, so five commands run: the listing and four batches of 50.
// Units from u200 on are neither returned nor asked about.
TEST(ListServices, KeepsTwoHundredUnitsAndReadsEnablementInBatchesOfFifty) {
  fakeRunner r(fleetHost{250, "'u120.service'"});
  auto got = ListServices(base::Context::Background(), r);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 200u);
  ASSERT_EQ(r.commands.size(), 5u);
  EXPECT_EQ(r.commands[0], kListUnitsCommand);
  EXPECT_TRUE(r.commands[1].starts_with("systemctl show -p Id -p UnitFileState -- 'u000.service' 'u001.service' "));
  EXPECT_TRUE(r.commands[4].ends_with(" 'u198.service' 'u199.service'"));
  // Seven words come before the names: systemctl, show, -p, Id, -p, UnitFileState and --.
  for (size_t i = 1; i < 5; ++i) EXPECT_EQ(base::Fields(r.commands[i]).size(), 7u + 50u) << i;
  // The batch of u100..u149 failed: exactly its units read "unknown".
  for (size_t i = 0; i < 200; ++i) {
    EXPECT_EQ((*got)[i].Enabled, i >= 100 && i < 150 ? "unknown" : "enabled") << i;
  }
  EXPECT_EQ((*got)[7].Description, "Unit 7");
}

// Pairing answers with rows by position would give apparmor.service the state of ssh.service here.
TEST(ListServices, StatesFollowNamesNotLinePositions) {
  fakeRunner r([](const std::string& cmd) {
    if (cmd == kListUnitsCommand) return ok(kListUnits);
    // Reported out of order, one unit missing entirely.
    return ok(
        "Id=ssh.service\nUnitFileState=enabled\n\nId=cron.service\nUnitFileState=disabled\n\n"
        "Id=systemd-fsck@dev-disk-by\\x2duuid-1A2B\\x2d3C4D.service\nUnitFileState=static\n");
  });
  auto got = ListServices(base::Context::Background(), r);
  ASSERT_TRUE(got);
  std::vector<std::string> states;
  for (const auto& e : *got) states.push_back(e.Enabled);
  // In listing order: apparmor, cron, nftables, ssh, fsck, bare. The three units without a block
  // in the answer read "unknown".
  EXPECT_EQ(states, (std::vector<std::string>{"unknown", "disabled", "unknown", "enabled", "static", "unknown"}));
  // The instance name keeps its backslashes inside single quotes.
  EXPECT_TRUE(base::Contains(r.commands[1], " 'systemd-fsck@dev-disk-by\\x2duuid-1A2B\\x2d3C4D.service'"));
}

// The error text is the command's output with outer whitespace trimmed; when there is no output,
// the exit status takes its place.
TEST(ListServices, FailuresAndEmptyListing) {
  fakeRunner down([](const std::string&) { return exited("  Failed to connect to bus: No such file  \n"); });
  auto got = ListServices(base::Context::Background(), down);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "服务列表获取失败: Failed to connect to bus: No such file");

  fakeRunner silent([](const std::string&) { return exited(""); });
  got = ListServices(base::Context::Background(), silent);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "服务列表获取失败: Process exited with status 1");

  fakeRunner none([](const std::string&) { return ok(""); });
  got = ListServices(base::Context::Background(), none);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  // With no units there is nothing to ask about, so no show command follows the listing.
  EXPECT_EQ(none.commands.size(), 1u);
  EXPECT_EQ(base::EncodeJSONCompact(base::JsonList(*got, base::EmptyList::kNull)), "null");
}

TEST(ListServices, BatchAfterTheDeadlineIsNotRun) {
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  // The fake runner ignores its context and would answer the batch too, so a single recorded
  // command proves that ListServices itself checks the context before each batch. The rows already
  // read are still returned as a success.
  fakeRunner r([&, c = cancel](const std::string& cmd) {
    if (cmd == kListUnitsCommand) {
      c();  // the deadline passes while the listing runs
      return ok(kListUnits);
    }
    // Were this batch run, cron.service would read "enabled" and the last check would fail.
    return ok("Id=cron.service\nUnitFileState=enabled\n");
  });
  auto got = ListServices(ctx, r);
  ASSERT_TRUE(got);
  EXPECT_EQ(r.commands.size(), 1u);
  for (const auto& e : *got) EXPECT_EQ(e.Enabled, "unknown");
}

TEST(ServiceRules, NamesActionsAndTail) {
  struct {
    const char* name;
    bool want;
  } names[] = {
      {"nginx.service", true}, {".service", true},    {"getty@tty1.service", true}, {"a_b-c.d.service", true},
      {"nginx", false},        {"-x.service", false}, {"a b.service", false},       {"a;b.service", false},
      {"a'b.service", false},  {"x.socket", false},   {"", false},
      // systemd's escapes of bytes a name may not hold, and nothing else after a backslash.
      {"systemd-fsck@dev-disk-by\\x2duuid-1A2B\\x2d3C4D.service", true}, {"a\\x2Db.service", true},
      {"a\\b.service", false}, {"a\\x2.service", false}, {"a\\x2gb.service", false}, {"a\\\\x2d.service", false},
      {"a\\n.service", false}, {"\\x2d.service", true}, {"a\\.service", false},
  };
  // A name must end in .service and must not start with a dash, which systemctl would take for an
  // option. A backslash is accepted only as the start of \x and two hex digits, in either case.
  for (const auto& c : names) EXPECT_EQ(validServiceName(c.name), c.want) << c.name;

  // Actions match exactly: another case or a trailing space is refused.
  for (auto a : {"start", "stop", "restart", "reload", "enable", "disable"}) EXPECT_TRUE(validServiceAction(a)) << a;
  for (auto a : {"Start", "kill", "", "start "}) EXPECT_FALSE(validServiceAction(a)) << a;

  struct {
    const char* tail;
    std::optional<int> want;
  } tails[] = {{"", 200},
               {"1", 1},
               {"1000", 1000},
               {"050", 50},
               {"0", std::nullopt},
               {"1001", std::nullopt},
               {"ten", std::nullopt},
               {"-5", std::nullopt},
               {"99999", std::nullopt}};
  // An empty tail means the default of 200 and the accepted range is 1 to 1000. Leading zeros are
  // decimal, so "050" is 50, not octal 40.
  for (const auto& c : tails) EXPECT_EQ(parseServiceLogTail(c.tail), c.want) << c.tail;
}

TEST(ServiceCommands, ExactCommandLinesAndOutcomes) {
  std::string answerFor;
  fakeRunner r([&](const std::string& cmd) {
    if (base::Contains(cmd, "status")) {
      // A stopped unit: systemctl exits 3 but prints its status.
      return exited("○ cron.service - Regular background program processing daemon\n     Active: inactive (dead)", 3);
    }
    if (base::Contains(cmd, "journalctl")) return ok("Mar 05 10:00:00 host cron[1]: started");
    return exited("Failed to start cron.service: Access denied\nSee system logs.");
  });
  auto ctx = base::Context::Background();

  // An "Access denied" answer is replaced by advice that repeats the refused command with sudo in
  // front.
  auto st = ServiceAction(ctx, r, "cron.service", "restart");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "服务操作失败: 当前登录用户无权管理系统服务（systemd 要求交互式认证）。请以 root 登录该服务器后重试，"
            "或用有 sudo 权限的用户在终端中执行 sudo systemctl restart cron.service");
  // Exit status 3 still counts as success here because the command printed something.
  auto status = ServiceStatus(ctx, r, "cron.service");
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->starts_with("○ cron.service"));
  auto logs = ServiceLogs(ctx, r, "cron.service", 200);
  ASSERT_TRUE(logs);

  // The action leaves this plain name unquoted, while status and logs quote every name.
  EXPECT_EQ(r.commands, (std::vector<std::string>{
                            "systemctl restart cron.service",
                            "systemctl status --no-pager --lines=30 'cron.service'",
                            "journalctl --no-pager -u 'cron.service' -n 200",
                        }));
}

// An escaped instance name reaches the host with its backslashes: the shell
// would eat them from an unquoted word.
TEST(ServiceCommands, EscapedNamesAreQuoted) {
  const std::string fsck = "systemd-fsck@dev-disk-by\\x2duuid-1A2B.service";
  EXPECT_EQ(serviceActionCommand("restart", fsck), "systemctl restart '" + fsck + "'");
  EXPECT_EQ(serviceStatusCommand(fsck), "systemctl status --no-pager --lines=30 '" + fsck + "'");
  EXPECT_EQ(serviceLogsCommand(fsck, 5), "journalctl --no-pager -u '" + fsck + "' -n 5");
  // An @ means nothing special to the shell, so this name stays bare; the backslash is what brings
  // the quotes above.
  EXPECT_EQ(serviceActionCommand("stop", "getty@tty1.service"), "systemctl stop getty@tty1.service");
}

// Without output a status query is an error even if the command succeeded: a failure reports its
// exit status, and whitespace alone reports "no output".
TEST(ServiceStatus, WithoutOutput) {
  fakeRunner failed([](const std::string&) { return exited("", 4); });
  auto st = ServiceStatus(base::Context::Background(), failed, "x.service");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "状态获取失败: Process exited with status 4");
  fakeRunner blank([](const std::string&) { return ok(" \n"); });
  st = ServiceStatus(base::Context::Background(), blank, "x.service");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "状态获取失败: no output");
}

}  // namespace
}  // namespace varnok::sysadmin
