/*
 * Checks the login-log code against recorded sshd and dropbear lines and canned replies, so no
 * managed host is contacted. The two recordings go straight into the parser and, wrapped by reply
 * into the sections a host prints, through the collector behind a fakeRunner. The generated script
 * is compared as text, except for its range filter, which runs in a local shell. Expected times
 * are second offsets from k1000, so a changed recording changes offsets and record counts in
 * several tests.
 */
#include "internal/sysadmin/loginlogs.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "internal/base/shell.h"
#include "internal/base/strings.h"
#include "internal/sysadmin/testrunner_test.h"
#include "internal/base/testing/shell.h"

namespace varnok::sysadmin {
namespace {

using namespace std::chrono_literals;

TimePoint at(int64_t unix, int64_t nanos = 0) {
  return TimePoint(std::chrono::seconds(unix)) + std::chrono::nanoseconds(nanos);
}
// 2024-03-05 10:00:00 at +01:00, the host's zone in these recordings.
constexpr int64_t k1000 = 1709629200;
// 11:00 on the host, later than each recorded line, so stamps without a year such as "Mar  5
// 10:15:00" belong to 2024.
const TimePoint kNow = at(k1000 + 3600);

// OpenSSH 9.x and dropbear lines as `journalctl -o short-iso -r` prints
// them (systemd 252 writes "+0100", later versions "+01:00").
constexpr char kJournal[] =
    "2024-03-05T10:20:01+0100 web1 sshd[2301]: Accepted publickey for root from 198.51.100.7 port 50522 ssh2: "
    "ED25519 SHA256:Zm9v\n"
    "2024-03-05T10:19:40+01:00 web1 sshd[2290]: Failed password for invalid user admin from 203.0.113.9 port 40112 "
    "ssh2\n"
    "2024-03-05T10:19:38+01:00 web1 sshd[2290]: Invalid user admin from 203.0.113.9 port 40112\n"
    "2024-03-05T10:19:30+0100 web1 sshd[2288]: Failed password for root from 2001:db8::5 port 50000 ssh2\n"
    "2024-03-05T10:19:30+0100 web1 sshd[2288]: Failed password for root from 2001:db8::5 port 50000 ssh2\n"
    "2024-03-05T10:18:00+0100 web1 sshd[2280]: Disconnected from authenticating user root 203.0.113.9 port 1\n"
    "2024-03-05T10:17:00+0100 web1 dropbear[99]: Bad password attempt for 'pi' from 2001:db8::77:2222\n"
    "-- No entries --\n";

// /var/log/auth.log in both of rsyslog's forms, reversed like the script
// reads it; its first line is the journal's first attempt again.
constexpr char kFiles[] =
    "### /var/log/auth.log\n"
    "Mar  5 10:20:01 web1 sshd[2301]: Accepted publickey for root from 198.51.100.7 port 50522 ssh2: ED25519 "
    "SHA256:Zm9v\n"
    "2024-03-05T10:16:00.123456+01:00 web1 sshd[2270]: Accepted password for deploy from 192.0.2.10 port 40000 ssh2\n"
    "Mar  5 10:15:00 web1 dropbear[98]: Login attempt for nonexistent user 'oracle' from 192.0.2.44:5555\n"
    "2024-03-05 10:14:00 web1 sshd[1]: Failed publickey for git from 192.0.2.45 port 1 ssh2\n"
    "Mar  5 10:13:00 web1 dropbear[97]: Password auth succeeded for 'pi' from 192.0.2.46:6000\n"
    "Mar  5 10:12:00 web1 dropbear[96]: pubkey auth failed for 'pi' from 192.0.2.46:6001\n"
    "Mar  5 10:11:00 web1 sshd[95]: Login attempt for invalid user 'x' from 192.0.2.47:1\n"
    "no time here: Failed password for root from 192.0.2.1 port 1 ssh2\n";

struct Want {
  int64_t unix;
  const char *ip, *user;
  bool success;
};

// Compares by position, so the order is tested too. The size is asserted first because the loop
// runs to want's length and would read past the end of a shorter result.
void expectRecords(const std::vector<SSHLoginRecord>& got, const std::vector<Want>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(unixSeconds(got[i].at), want[i].unix);
    EXPECT_EQ(got[i].ip, want[i].ip);
    EXPECT_EQ(got[i].user, want[i].user);
    EXPECT_EQ(got[i].success, want[i].success);
  }
}

TEST(ParseSSHLoginRecords, RecognisesAttemptsAndDropsDoublesAcrossSources) {
  // The zone of 3600 seconds serves stamps without an offset: "2024-03-05 10:14:00" becomes k1000
  // + 840. The journal gives six records, as the disconnect is no attempt. The files give seven,
  // as the line without a time is skipped, and one of those repeats a journal login, which leaves
  // twelve.
  auto got = parseSSHLoginRecords(kJournal, kFiles, LogZone{3600}, kNow);
  expectRecords(got, {
                         {k1000 + 1201, "198.51.100.7", "root", true},
                         // the attempted name, not "invalid"; the separate
                         // "Invalid user" line is a second failure
                         {k1000 + 1180, "203.0.113.9", "admin", false},
                         {k1000 + 1178, "203.0.113.9", "admin", false},
                         // two identical failures in one second: both kept
                         {k1000 + 1170, "2001:db8::5", "root", false},
                         {k1000 + 1170, "2001:db8::5", "root", false},
                         // dropbear's address without its port
                         {k1000 + 1020, "2001:db8::77", "pi", false},
                         // the file's copy of the 10:20:01 login is dropped
                         {k1000 + 960, "192.0.2.10", "deploy", true},
                         {k1000 + 900, "192.0.2.44", "oracle", false},
                         {k1000 + 840, "192.0.2.45", "git", false},
                         {k1000 + 780, "192.0.2.46", "pi", true},
                         {k1000 + 720, "192.0.2.46", "pi", false},
                         {k1000 + 660, "192.0.2.47", "x", false},
                     });
  // expectRecords compares whole seconds, so the one stamp with microseconds is checked here in
  // full.
  EXPECT_EQ(got[6].at, at(k1000 + 960, 123456000));
}

// The reply of the login-log script, sections as the host prints them.
std::string reply(std::string_view status, std::string_view sources, std::string_view journal, std::string_view files) {
  // The files come last, so a reply cut inside the journal loses them whole. The fixed +0100
  // agrees with k1000 and the recordings.
  return fmt::format(
      ">>SSHLOG_STATUS<<\n{}\n>>SSHLOG_SOURCES<<\n{}\n>>SSHLOG_TZ<<\n+0100\n>>SSHLOG_JOURNAL<<\n{}\n"
      ">>SSHLOG_FILES<<\n{}",
      status, sources, journal, files);
}

// With files alone the 10:20:01 login has no journal copy to match, so kFiles gives seven records,
// not six. An archive's name replaces the sources label even though that reply lists journalctl.
// When the run failed, the output decides: with none, the error text becomes the message; with a
// journal, its six records stay and the message gives their count.
TEST(CollectSSHLoginRecords, OutcomesAndMessages) {
  struct {
    const char* name;
    sshx::RunResult run;
    std::string archive;
    size_t records;
    std::string source, message;
  } cases[] = {
      {"both sources", ok(reply("root", "journalctl\nfile", kJournal, kFiles)), "", 12, "journalctl+auth.log", ""},
      {"files only", ok(reply("root", "file", "", kFiles)), "", 7, "auth.log", ""},
      {"an archive is its own label", ok(reply("root", "journalctl", "", "")), "auth.log.2.gz", 0, "auth.log.2.gz", ""},
      {"nothing matches", ok(reply("root", "journalctl", "-- No entries --", "")), "", 0, "journalctl", ""},
      {"no source", ok(reply("root", "", "", "")), "", 0, "", kSSHLogNoSource},
      {"not root", exited(reply("non-root", "", "", "")), "", 0, "", kSSHLogNotRoot},
      {"no reply", {"", base::Fail("主机连接失败")}, "", 0, "", "主机连接失败"},
      {"cut short",
       {reply("root", "journalctl", kJournal, ""), base::Fail("context deadline exceeded")},
       "",
       6,
       "journalctl",
       "采集超时，仅获取部分记录（6 条），建议缩小时间范围或稍后重试"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeRunner r([&](const std::string&) { return c.run; });
    auto got = collectSSHLoginRecords(base::Context::Background(), r, std::nullopt, std::nullopt, c.archive, kNow);
    EXPECT_EQ(got.records.size(), c.records);
    EXPECT_EQ(got.source, c.source);
    EXPECT_EQ(got.message, c.message);
    EXPECT_EQ(r.timeouts.at(0), c.archive.empty() ? 300s : 120s);
    // Equal neighbours are allowed because kJournal holds two failures from the same second.
    for (size_t i = 1; i < got.records.size(); ++i) EXPECT_GE(got.records[i - 1].at, got.records[i].at);
  }
}

TEST(CollectSSHLoginRecords, CutReplyKeepsTheNewestAndSaysSo) {
  // A host under attack: the journal alone outgrows the output cap. The
  // runner keeps the first 128 KiB (the newest lines, since the host reads
  // newest first), cuts the last line in half and adds its note.
  std::string journal;
  // Each step goes one second back: i = 0 is 10:59:59, i = 60 is 10:58:59 and i = 1999 is
  // 10:26:40. No two lines share a time, so none can pass for a double.
  for (int i = 0; i < 2000; ++i) {
    journal += fmt::format(
        "2024-03-05T10:{:02}:{:02}+0100 web1 sshd[{}]: Failed password for root from 203.0.113.{} port 4{:04} ssh2\n",
        59 - i / 60 % 60, 59 - i % 60, 3000 - i, i % 250, i);
  }
  std::string out = reply("root", "journalctl\nfile", journal, "### /var/log/auth.log\n...");
  // The cap of 128 KiB in bytes. At about 100 bytes a line, roughly 1,300 of the 2,000 lines fit,
  // and the files section after them is gone.
  out.resize(131072);
  // Guards the setup: had the cut fallen exactly between two lines, no half line would be tested.
  ASSERT_FALSE(out.ends_with("\n"));
  out = std::string(base::TrimSpace(out)) + "\n[输出已截断：仅保留前 128 KiB，请缩小查询范围]";
  fakeRunner r([&](const std::string&) { return ok(out); });
  auto got = collectSSHLoginRecords(base::Context::Background(), r, std::nullopt, std::nullopt, "", kNow);
  ASSERT_GT(got.records.size(), 1000u);
  ASSERT_LT(got.records.size(), 2000u);
  // The newest attempt is there; the half line did not become a record
  // with a cut address.
  EXPECT_EQ(unixSeconds(got.records.front().at), k1000 + 3599);
  EXPECT_EQ(got.records.front().ip, "203.0.113.0");
  for (const auto& rec : got.records) EXPECT_TRUE(rec.ip.starts_with("203.0.113.")) << rec.ip;
  EXPECT_EQ(got.message,
            fmt::format("登录记录过多，仅保留最新的 {} 条，更早的记录未读取，建议缩小时间范围", got.records.size()));
}

TEST(SSHLoginLogScript, ReadsNewestFirstAndBoundsEachSource) {
  const TimePoint from = at(1709596800), to = at(1709683199);
  std::string plain = sshLoginLogScript(std::nullopt, std::nullopt, "");
  EXPECT_TRUE(base::Contains(
      plain,
      "\nif [ \"$(id -u)\" -eq 0 ] && command -v journalctl >/dev/null 2>&1; then\n"
      "  journalctl --no-pager -o short-iso -r -u ssh -u sshd -u ssh.socket -u sshd.socket _COMM=sshd _COMM=ssh "
      "_COMM=sshd-session _COMM=dropbear 2>/dev/null | grep -Ei 'Accepted|Failed|Invalid user|Login attempt|auth "
      "succeeded|auth failed|Bad password|nonexistent user'\nfi\n"));
  EXPECT_TRUE(base::Contains(plain, "\"$f\" | newest ;;\n"));
  EXPECT_FALSE(base::Contains(plain, "flt"));
  EXPECT_TRUE(plain.starts_with("echo '>>SSHLOG_STATUS<<'\n"));
  // grep exits with 1 when nothing matches; the closing exit 0 keeps that from becoming the status
  // of a script that reached its end.
  EXPECT_TRUE(plain.ends_with("\nfi\nexit 0"));

  // One bound: journalctl gets only that one, the files are read whole.
  std::string since = sshLoginLogScript(from, std::nullopt, "");
  // The @ form gives journalctl seconds since the epoch, so the host's time zone does not shift
  // the bound.
  EXPECT_TRUE(base::Contains(since, "_COMM=dropbear --since '@1709596800' 2>/dev/null"));
  // The filter function takes two bounds, neither optional, so it is left out here.
  // pageSSHLoginLogs checks each given bound again on the parsed records.
  EXPECT_FALSE(base::Contains(since, "flt"));
  std::string until = sshLoginLogScript(std::nullopt, to, "");
  EXPECT_TRUE(base::Contains(until, "_COMM=dropbear --until '@1709683199' 2>/dev/null"));

  std::string both = sshLoginLogScript(from, to, "");
  EXPECT_TRUE(base::Contains(both, "--since '@1709596800' --until '@1709683199' 2>/dev/null"));
  // Two ways of reading a file are covered, one ending in the file name and one in the grep
  // pattern. In both, flt drops lines before newest reverses the rest.
  EXPECT_TRUE(base::Contains(both, "\"$f\" | flt | newest ;;\n"));
  EXPECT_TRUE(base::Contains(both, "nonexistent user' | flt | newest ;;\n"));

  // An archive: no journal, that one file, quoted.
  std::string archive = sshLoginLogScript(from, to, "secure-20240301");
  EXPECT_FALSE(base::Contains(archive, "journalctl --no-pager"));
  EXPECT_TRUE(base::Contains(archive, "echo '>>SSHLOG_JOURNAL<<'\necho '>>SSHLOG_FILES<<'\n"));
  EXPECT_TRUE(base::Contains(archive, "\n  f='/var/log/secure-20240301'\n  if [ -r \"$f\" ] && [ -f \"$f\" ]; then\n"));
  EXPECT_FALSE(base::Contains(archive, "specific=0"));
}

// Runs the script's flt over lines in a local shell whose zone is UTC.
std::string runFilter(TimePoint from, TimePoint to, std::string_view lines) {
  std::string script = sshLogFileRemoteFilter(from, to) + "printf '%s' " + base::ShellQuote(lines) + " | flt\n";
  // The lines are quoted once inside the script, and the script once more as the argument of sh
  // -c. flt compares in its shell's local time, so another TZ would shift the expected minutes.
  return base::testing::RunShell("TZ=UTC sh -c " + base::ShellQuote(script)).output;
}

// The range crosses New Year, where month and day alone would put its start, Dec 31, after its
// end, Jan 1.
TEST(SSHLogFileRemoteFilter, KeepsTheRangeToTheMinuteAndAcrossTheYear) {
  const std::string lines =
      "### /var/log/auth.log\n"
      "Dec 30 23:59:59 h sshd[1]: Failed password for a from 192.0.2.1 port 1 ssh2\n"
      "Dec 31 10:00:10 h sshd[1]: Failed password for b from 192.0.2.1 port 1 ssh2\n"
      "Jan  1 05:30:59 h sshd[1]: Failed password for c from 192.0.2.1 port 1 ssh2\n"
      "Jan  1 05:31:00 h sshd[1]: Failed password for d from 192.0.2.1 port 1 ssh2\n"
      "2024-01-02T00:00:00+00:00 h sshd[1]: Accepted password for e from 192.0.2.1 port 1 ssh2\n"
      "short line\n";
  // 2023-12-31 10:00:30 to 2024-01-01 05:30:45 UTC: the minutes of both
  // ends are kept whole; ISO stamps and short lines always pass.
  std::string got = runFilter(at(1704016830), at(1704087045), lines);
  // Dec 31 10:00:10 is 20 seconds before the start and Jan 1 05:30:59 is 14 seconds after the end,
  // yet both stay because their minutes count whole. The ISO line of Jan 2 stays although it is
  // out of range, so flt cannot replace the check on parsed records.
  EXPECT_EQ(got,
            "### /var/log/auth.log\n"
            "Dec 31 10:00:10 h sshd[1]: Failed password for b from 192.0.2.1 port 1 ssh2\n"
            "Jan  1 05:30:59 h sshd[1]: Failed password for c from 192.0.2.1 port 1 ssh2\n"
            "2024-01-02T00:00:00+00:00 h sshd[1]: Accepted password for e from 192.0.2.1 port 1 ssh2\n"
            "short line\n");
}

TEST(SSHLogArchives, NamesAreSortedAndChecked) {
  fakeRunner r([](const std::string&) {
    return ok(">>SSHLOG_STATUS<<\nroot\n>>SSHLOG_ARCHIVES<<\nauth.log.1\nauth.log.2.gz\n\nauth.log.10.gz\n");
  });
  auto got = CollectSSHLogArchives(base::Context::Background(), r);
  // Byte order is not numeric: .2 comes before .10 because '2' is greater than '1', and
  // auth.log.10.gz before auth.log.1 because it continues the same text. The blank line gives no
  // name.
  EXPECT_EQ(got.archives, (std::vector<std::string>{"auth.log.2.gz", "auth.log.10.gz", "auth.log.1"}));
  EXPECT_EQ(base::EncodeJSONCompact(got.ToJson()), R"({"archives":["auth.log.2.gz","auth.log.10.gz","auth.log.1"]})");
  EXPECT_EQ(r.timeouts.at(0), 30s);

  // An empty list is written as null, not as [], and the error key is absent when there is no
  // error.
  fakeRunner none([](const std::string&) { return ok(">>SSHLOG_STATUS<<\nroot\n>>SSHLOG_ARCHIVES<<\n"); });
  EXPECT_EQ(base::EncodeJSONCompact(CollectSSHLogArchives(base::Context::Background(), none).ToJson()),
            R"({"archives":null})");
  fakeRunner user([](const std::string&) { return ok(">>SSHLOG_STATUS<<\nnon-root\n>>SSHLOG_ARCHIVES<<\n"); });
  EXPECT_EQ(base::EncodeJSONCompact(CollectSSHLogArchives(base::Context::Background(), user).ToJson()),
            R"({"archives":null,"error":"权限不足，请使用root权限登录"})");

  // The live auth.log is refused for want of a rotation suffix, and auth.log...gz for its two dots
  // in a row. A slash or a quote also rules a name out, which matters because the name becomes
  // part of a shell path under /var/log.
  struct {
    const char *in, *want;
  } names[] = {
      {"auth.log.1", "auth.log.1"},
      {" secure-20240301 ", "secure-20240301"},
      {"messages.2.gz", "messages.2.gz"},
      {"syslog.1", "syslog.1"},
      {"auth.log", ""},
      {"auth.log...gz", ""},
      {"auth.log./x", ""},
      {"../auth.log.1", ""},
      {"wtmp.1", ""},
      {"auth.log.1'", ""},
      {"", ""},
  };
  for (const auto& c : names) EXPECT_EQ(SanitizeSSHLogArchive(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace varnok::sysadmin
