/*
 * Collects SSH login attempts from a host's journal and log files and turns them into records
 * sorted newest first. One generated shell script gathers everything in a single run and prints it
 * in sections under markers; the host narrows the lines by keyword and, if asked, by time, and the
 * parser here extracts time, user, address and outcome. Markers and keywords tie the script to the
 * parser, so both sides must change together. A second script lists the rotated log files, one of
 * which can be read instead of the current logs.
 */
#include "internal/sysadmin/loginlogs.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <span>

#include "internal/base/shell.h"
#include "internal/base/strings.h"

namespace varnok::sysadmin {

using namespace std::chrono_literals;

namespace {

// Prefilter for grep on the host, ignoring case. It has to cover every message in loginPatterns,
// since a line dropped there never reaches the parser; "Password auth succeeded for" passes by
// "auth succeeded", for example. The scripts put this text between single quotes, so it must not
// contain one.
constexpr char kKeywords[] =
    "Accepted|Failed|Invalid user|Login attempt|auth succeeded|auth failed|Bad password|nonexistent user";

constexpr auto kRangeTimeout = 120s;
constexpr auto kFullTimeout = 300s;
constexpr auto kArchivesTimeout = 30s;

struct LoginPattern {
  RE2 re;
  bool success;
};

// The sshd and dropbear messages of a login attempt; group 1 is the user,
// group 2 the address. The order matters: a failure for an invalid user
// must yield the attempted name, not the word "invalid".
std::span<const LoginPattern> loginPatterns() {
  // Compiled once, on the first call. Where a port follows the address, the address group gives
  // back the last colon and digits: "::1:2222" yields "::1".
  static const LoginPattern patterns[] = {
      {RE2(R"(Accepted (?:password|publickey|keyboard-interactive|pam) for ([^ ]+) from ([0-9a-fA-F:.]+))"), true},
      {RE2(R"(Failed (?:password|publickey|keyboard-interactive|pam) for invalid user ([^ ]+) from ([0-9a-fA-F:.]+))"),
       false},
      {RE2(R"(Failed (?:password|publickey|keyboard-interactive|pam) for ([^ ]+) from ([0-9a-fA-F:.]+))"), false},
      {RE2(R"(Invalid user ([^ ]+) from ([0-9a-fA-F:.]+))"), false},
      {RE2(R"(Login attempt for (?:nonexistent|invalid) user '([^']+)' from ([0-9a-fA-F:.]+):[0-9]+)"), false},
      {RE2(R"((?:Password|pubkey) auth succeeded for '([^']+)' from ([0-9a-fA-F:.]+):[0-9]+)"), true},
      {RE2(R"((?:Password|pubkey) auth failed for '([^']+)' from ([0-9a-fA-F:.]+):[0-9]+)"), false},
      {RE2(R"(Bad password attempt for '([^']+)' from ([0-9a-fA-F:.]+):[0-9]+)"), false},
  };
  return patterns;
}

enum class LogSource { kJournal, kFile };

// Attempt key -> the source that first logged it.
using SeenTable = std::map<std::string, LogSource, std::less<>>;

// Adds at most one record, from the first pattern that matches. An attempt logged by both sources
// counts once, but repeats within one source all stay: three equal failures in one second of the
// journal give three records, and their three copies in a file add none.
void appendSSHLoginRecord(std::vector<SSHLoginRecord>& records, SeenTable& seen, TimePoint at, std::string_view message,
                          LogSource source) {
  for (const auto& p : loginPatterns()) {
    std::string user, ip;
    // The match is partial because the message can still begin with the host and process name;
    // only the time was taken off.
    if (!RE2::PartialMatch(message, p.re, &user, &ip)) continue;
    std::string key = fmt::format("{}|{}|{}|{}", unixSeconds(at), ip, user, p.success ? "1" : "0");
    auto it = seen.find(key);
    if (it != seen.end() && it->second != source) return;  // the journal and a file both logged it
    if (it == seen.end()) seen.emplace(std::move(key), source);
    records.push_back({at, std::move(ip), std::move(user), p.success});
    return;
  }
}

// Rejoins the fields with single spaces, as the patterns expect between words. A from past the end
// gives an empty string.
std::string joinFrom(const std::vector<std::string>& fields, size_t from) {
  std::string out;
  for (size_t i = from; i < fields.size(); ++i) {
    if (i > from) out += ' ';
    out += fields[i];
  }
  return out;
}

struct StampedMessage {
  TimePoint at;
  std::string message;
};

// The time of a log file line in any of the forms hosts write, and the text
// after it.
std::optional<StampedMessage> parseSSHLogFileTime(const std::vector<std::string>& f, const LogZone& zone,
                                                  TimePoint now) {
  // The forms below take up one, two or three fields, and the message starts after those used: for
  // "Jan 5 10:00:00 host sshd[1]: ..." it starts at "host".
  if (f.size() < 3) return std::nullopt;
  if (auto t = parseSSHLogISO(f[0], zone)) return StampedMessage{*t, joinFrom(f, 1)};
  if (auto t = parseSpacedLogTime(f[0] + " " + f[1], zone)) return StampedMessage{*t, joinFrom(f, 2)};
  if (auto t = parseFileLogTime(f[0], f[1], f[2], zone, now)) return StampedMessage{*t, joinFrom(f, 3)};
  return std::nullopt;
}

// Removes the runner's truncation note and the line it cut in half; true
// when the output had been cut.
bool dropTruncatedTail(std::string& out) {
  std::string_view s = base::TrimSpace(out);
  constexpr std::string_view note = sshx::kTruncatedNote;
  if (!s.ends_with(note)) return false;
  s.remove_suffix(note.size());
  s = base::TrimSpace(s);
  size_t nl = s.rfind('\n');
  // The last line goes even if it happens to be whole, as nothing shows where the cut fell; a
  // single line leaves nothing. The new string is built before the assignment because s points
  // into out.
  out = std::string(nl == std::string_view::npos ? std::string_view() : s.substr(0, nl));
  return true;
}

// A marker that never arrived, as after a cut, reads as an empty section.
std::string sectionOf(const std::map<std::string, std::string, std::less<>>& sections, std::string_view marker) {
  auto it = sections.find(marker);
  return it == sections.end() ? std::string() : it->second;
}

void addLine(std::string& script, std::string_view line) {
  script += line;
  script += '\n';
}

}  // namespace

base::Json SSHLoginLogJson(const SSHLoginRecord& r) {
  return base::Json{{"ip", r.ip}, {"user", r.user}, {"success", r.success}, {"time", formatLogTime(r.at)}};
}

base::Json SSHLogArchivesResult::ToJson() const {
  base::Json j{{"archives", base::JsonList(archives, base::EmptyList::kNull)}};
  if (!error.empty()) j["error"] = error;
  return j;
}

// Returns the text of a shell function, flt, that passes on the log lines between from and to. It
// compares stamps like "Jan 5 10:00:00", which carry no year, by the minute with both ends
// included. If the host's date or awk cannot do the work, flt passes everything through.
std::string sshLogFileRemoteFilter(TimePoint from, TimePoint to) {
  std::string s;
  addLine(s, "  flt() {");
  addLine(s,
          "    if command -v date >/dev/null 2>&1 && command -v awk >/dev/null 2>&1 && date -d @0 >/dev/null 2>&1; "
          "then");
  // The host's own date converts the bounds, so they come out in its local zone, like traditional
  // syslog stamps.
  addLine(s, fmt::format("      fk=\"$(date -d @{} +'%m %d %H %M' 2>/dev/null)\"", unixSeconds(from)));
  addLine(s, fmt::format("      tk=\"$(date -d @{} +'%m %d %H %M' 2>/dev/null)\"", unixSeconds(to)));
  addLine(s, "      if [ -n \"$fk\" ] && [ -n \"$tk\" ]; then");
  addLine(s, "        awk -v fk=\"$fk\" -v tk=\"$tk\" '");
  addLine(s,
          "function mon(m, i, a) { split(\"Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec\", a, \" \"); for (i=1; "
          "i<=12; i++) if (a[i]==m) return i; return 0 }");
  // Counts minutes as if each month had 31 days (31*1440 = 44640), which is enough to keep moments
  // of one year in order. Mar 5 10:30 gives 133920 + 5760 + 630 = 140310.
  addLine(s, "function key(m, d, h, mi) { return m*44640 + (d-1)*1440 + h*60 + mi }");
  addLine(s, "/^### / { print; next }");
  addLine(s, "NF < 3 { print; next }");
  addLine(s, "{");
  // A line that does not start with a month name, such as one with an ISO stamp, is kept; so is
  // one with an unreadable day or time.
  addLine(s, "  m = mon($1); if (m == 0) { print; next }");
  addLine(s, "  d = $2 + 0; if (d < 1 || d > 31) { print; next }");
  addLine(s, "  split($3, t, \":\"); if (t[1] == \"\" || t[2] == \"\") { print; next }");
  addLine(s, "  split(fk, a, \" \"); fkk = key(a[1]+0, a[2]+0, a[3]+0, a[4]+0)");
  addLine(s, "  split(tk, b, \" \"); tkk = key(b[1]+0, b[2]+0, b[3]+0, b[4]+0)");
  addLine(s, "  md = key(m, d, t[1]+0, t[2]+0)");
  // A from key above the to key means the range crosses New Year, and meeting one bound is then
  // enough. From Dec 31 23:00 (580260) to Jan 1 01:00 (44700), a line at Jan 1 00:30 (44670)
  // passes by the second bound.
  addLine(s, "  if (fkk <= tkk) { if (md >= fkk && md <= tkk) print } else { if (md >= fkk || md <= tkk) print }");
  addLine(s, "}'");
  addLine(s, "        return");
  addLine(s, "      fi");
  addLine(s, "    fi");
  addLine(s, "    cat");
  addLine(s, "  }");
  return s;
}

// Builds the collection script. An empty archive means the journal and the current files,
// otherwise only that file under /var/log is read. The section markers are printed in either case,
// and a user other than root gets no log lines.
std::string sshLoginLogScript(std::optional<TimePoint> from, std::optional<TimePoint> to, std::string_view archive) {
  // The file filter needs both bounds, while the journal options below take each bound on its own.
  const bool filtered = from && to;
  std::string s;
  addLine(s, "echo '>>SSHLOG_STATUS<<'");
  addLine(s, "if [ \"$(id -u)\" -eq 0 ]; then echo root; else echo non-root; fi");
  addLine(s, "echo '>>SSHLOG_SOURCES<<'");
  addLine(s, "if [ \"$(id -u)\" -eq 0 ]; then");
  addLine(s, "  command -v journalctl >/dev/null 2>&1 && echo journalctl");
  addLine(s, "  if [ -r /var/log/auth.log ] || [ -r /var/log/secure ]; then");
  addLine(s, "    echo file");
  addLine(s, "  elif [ -r /var/log/messages ] || [ -r /var/log/syslog ]; then");
  addLine(s, "    echo file");
  addLine(s, "  fi");
  addLine(s, "fi");
  addLine(s, "echo '>>SSHLOG_TZ<<'");
  addLine(s, "date +%z 2>/dev/null");
  if (filtered) s += sshLogFileRemoteFilter(*from, *to);

  addLine(s, "echo '>>SSHLOG_JOURNAL<<'");
  if (archive.empty()) {
    addLine(s, "if [ \"$(id -u)\" -eq 0 ] && command -v journalctl >/dev/null 2>&1; then");
    // -r: newest first, so that an output cap drops the oldest entries.
    std::string j =
        "  journalctl --no-pager -o short-iso -r -u ssh -u sshd -u ssh.socket -u sshd.socket _COMM=sshd _COMM=ssh "
        "_COMM=sshd-session _COMM=dropbear";
    if (from) j += fmt::format(" --since '@{}'", unixSeconds(*from));
    if (to) j += fmt::format(" --until '@{}'", unixSeconds(*to));
    j += fmt::format(" 2>/dev/null | grep -Ei '{}'", kKeywords);
    addLine(s, j);
    addLine(s, "fi");
  }

  addLine(s, "echo '>>SSHLOG_FILES<<'");
  addLine(s, "if [ \"$(id -u)\" -eq 0 ]; then");
  // Files are written oldest first; each is turned round after its filter.
  addLine(s,
          "  newest() { if command -v tac >/dev/null 2>&1; then tac; else awk '{ l[NR] = $0 } END { for (i = NR; i > "
          "0; i--) print l[i] }'; fi; }");
  const std::string tail = std::string(filtered ? " | flt" : "") + " | newest ;;";
  const std::string gzLine = fmt::format(
      "      *.gz) {{ zcat \"$f\" 2>/dev/null || gzip -dc \"$f\" 2>/dev/null; }} | grep -Ei '{}'{}", kKeywords, tail);
  // grep gets one file at a time, so it puts no file name before the line and the time stays in
  // front.
  const std::string plainLine = fmt::format("      *) grep -Ei '{}' \"$f\"{}", kKeywords, tail);
  if (archive.empty()) {
    addLine(s, "  specific=0");
    addLine(s, "  for f in /var/log/auth.log /var/log/secure; do");
    addLine(s, "    [ -r \"$f\" ] && specific=1");
    addLine(s, "  done");
    addLine(s, "  if [ \"$specific\" -eq 1 ]; then");
    addLine(s, "    files=\"/var/log/auth.log /var/log/secure\"");
    addLine(s, "  else");
    addLine(s, "    files=\"/var/log/messages /var/log/syslog\"");
    addLine(s, "  fi");
    addLine(s, "  for f in $files; do");
    addLine(s, "    [ -r \"$f\" ] || continue");
    addLine(s, "    printf '\\n### %s\\n' \"$f\"");
    addLine(s, "    case \"$f\" in");
    addLine(s, gzLine);
    addLine(s, plainLine);
    addLine(s, "    esac");
    addLine(s, "  done");
  } else {
    addLine(s, "  f=" + base::ShellQuote("/var/log/" + std::string(archive)));
    addLine(s, "  if [ -r \"$f\" ] && [ -f \"$f\" ]; then");
    addLine(s, "    printf '\\n### %s\\n' \"$f\"");
    addLine(s, "    case \"$f\" in");
    addLine(s, gzLine);
    addLine(s, plainLine);
    addLine(s, "    esac");
    addLine(s, "  fi");
  }
  addLine(s, "fi");
  // The fixed status keeps the result of the last test or grep from making the run look failed.
  s += "exit 0";
  return s;
}

// "auth.log" stands for whichever log file was readable, secure and messages included. Both
// sources give "journalctl+auth.log", neither gives an empty string.
std::string sshLogSource(std::string_view sourcesSection) {
  std::vector<std::string> parts;
  if (base::Contains(sourcesSection, "journalctl")) parts.emplace_back("journalctl");
  if (base::Contains(sourcesSection, "file")) parts.emplace_back("auth.log");
  return base::Join(parts, "+");
}

// The journal goes first, so for an attempt found in both places its record is the one kept. Lines
// whose time cannot be read are skipped.
std::vector<SSHLoginRecord> parseSSHLoginRecords(std::string_view journal, std::string_view files, const LogZone& zone,
                                                 TimePoint now) {
  std::vector<SSHLoginRecord> records;
  SeenTable seen;
  for (const auto& line : base::Split(journal, "\n")) {
    auto f = base::Fields(line);
    if (f.empty()) continue;
    auto at = parseSSHLogISO(f[0], zone);
    if (!at) continue;
    appendSSHLoginRecord(records, seen, *at, joinFrom(f, 1), LogSource::kJournal);
  }
  for (const auto& raw : base::Split(files, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line.starts_with("### ")) continue;
    auto stamped = parseSSHLogFileTime(base::Fields(line), zone, now);
    if (!stamped) continue;
    appendSSHLoginRecord(records, seen, stamped->at, stamped->message, LogSource::kFile);
  }
  return records;
}

SSHLoginCollection collectSSHLoginRecords(const base::Context& ctx, sshx::CommandRunner& runner,
                                          std::optional<TimePoint> from, std::optional<TimePoint> to,
                                          std::string_view archive, TimePoint now) {
  const auto timeout = (!archive.empty() || from || to) ? kRangeTimeout : kFullTimeout;
  auto run = runner.RunCommand(ctx, sshLoginLogScript(from, to, archive), timeout);
  // A failed run that still printed something goes on, so the records that did arrive are returned
  // with a message.
  if (!run.status && base::TrimSpace(run.output).empty()) return {{}, "", run.status.error().Message()};

  // Must come before the split, or the note and the half line would end up inside the last
  // section.
  const bool cut = dropTruncatedTail(run.output);
  auto sections = base::SplitSections(run.output);
  if (sectionOf(sections, ">>SSHLOG_STATUS<<") == "non-root") return {{}, "", kSSHLogNotRoot};

  SSHLoginCollection out;
  out.source = archive.empty() ? sshLogSource(sectionOf(sections, ">>SSHLOG_SOURCES<<")) : std::string(archive);
  auto zone = sshLogTimeLocation(sectionOf(sections, ">>SSHLOG_TZ<<"));
  out.records = parseSSHLoginRecords(sectionOf(sections, ">>SSHLOG_JOURNAL<<"), sectionOf(sections, ">>SSHLOG_FILES<<"),
                                     zone, now);
  std::stable_sort(out.records.begin(), out.records.end(),
                   [](const SSHLoginRecord& a, const SSHLoginRecord& b) { return a.at > b.at; });
  // The order decides which message wins: a failed run outranks a cut output. An archive's name is
  // itself the source, so the last branch concerns only the current logs.
  if (!run.status) {
    out.message = fmt::format("采集超时，仅获取部分记录（{} 条），建议缩小时间范围或稍后重试", out.records.size());
  } else if (cut) {
    out.message =
        fmt::format("登录记录过多，仅保留最新的 {} 条，更早的记录未读取，建议缩小时间范围", out.records.size());
  } else if (out.source.empty()) {
    out.message = kSSHLogNoSource;
  }
  return out;
}

SSHLogArchivesResult CollectSSHLogArchives(const base::Context& ctx, sshx::CommandRunner& runner) {
  static constexpr char kScript[] =
      "echo '>>SSHLOG_STATUS<<'\n"
      "if [ \"$(id -u)\" -eq 0 ]; then echo root; else echo non-root; fi\n"
      "echo '>>SSHLOG_ARCHIVES<<'\n"
      "if [ \"$(id -u)\" -eq 0 ]; then\n"
      "  specific=0\n"
      "  for f in /var/log/auth.log[.-]* /var/log/secure[.-]*; do\n"
      "    [ -r \"$f\" ] && [ -f \"$f\" ] && specific=1\n"
      "  done\n"
      "  if [ \"$specific\" -eq 1 ]; then\n"
      "    files=\"/var/log/auth.log[.-]* /var/log/secure[.-]*\"\n"
      "  else\n"
      "    files=\"/var/log/messages[.-]* /var/log/syslog[.-]*\"\n"
      "  fi\n"
      "  for f in $files; do\n"
      "    [ -r \"$f\" ] && [ -f \"$f\" ] && printf '%s\\n' \"${f##*/}\"\n"
      "  done\n"
      "fi\n"
      "exit 0";
  auto run = runner.RunCommand(ctx, kScript, kArchivesTimeout);
  if (!run.status && base::TrimSpace(run.output).empty()) return {{}, run.status.error().Message()};
  auto sections = base::SplitSections(run.output);
  if (sectionOf(sections, ">>SSHLOG_STATUS<<") == "non-root") return {{}, kSSHLogNotRoot};
  SSHLogArchivesResult out;
  for (const auto& line : base::Split(sectionOf(sections, ">>SSHLOG_ARCHIVES<<"), "\n")) {
    auto name = base::TrimSpace(line);
    if (!name.empty()) out.archives.emplace_back(name);
  }
  // Descending text order, not numeric: auth.log.2.gz, then auth.log.10.gz, then auth.log.1.
  std::sort(out.archives.begin(), out.archives.end(), std::greater<>());
  return out;
}

// Returns the trimmed name of a rotated log, or "" for anything else. The pattern allows no slash
// and requires a suffix: "auth.log.1" passes, "auth.log" and "../secure-1" do not. The collector
// takes an empty archive as the current logs, so a caller has to tell a refusal from no choice
// before passing the result on.
std::string SanitizeSSHLogArchive(std::string_view text) {
  static const RE2 archivePattern(R"(^(secure|auth\.log|messages|syslog)[.-][A-Za-z0-9._-]+$)");
  std::string_view s = base::TrimSpace(text);
  if (s.empty() || base::Contains(s, "..") || !RE2::FullMatch(s, archivePattern)) return "";
  return std::string(s);
}

}  // namespace varnok::sysadmin
