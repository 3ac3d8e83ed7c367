/*
 * Keeps one script running on the remote host and asks it, in numbered text lines, to hold folders
 * and to act on names inside them. A caller's request is entered in a map and written to the
 * channel; the reader thread matches the host's mark lines to it by number and wakes the caller.
 * What a job holds is reached through /proc/PID paths until its number is released, which
 * HeldFolders does in its destructor. The parsers of marks, refusals and removals keep no state
 * and read the output of separate commands as well. Holder::Start must have seen the script's
 * "ready" before anything can be asked.
 */
#include "internal/sftp/held.h"

#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "internal/base/random.h"
#include "internal/base/shell.h"
#include "internal/base/strings.h"
#include "internal/sftp/client.h"
#include "internal/sftp/host/scripts.h"
#include "internal/sftp/paths.h"
#include "internal/sftp/session.h"
#include "internal/sshx/sshx.h"

namespace varnok::sftp {

namespace {

using namespace std::chrono_literals;

// The INIT request of SFTP, sent first to the holder: a shell takes it for a
// line it passes over, but an SFTP server that a login for SFTP only runs
// in place of any command answers it at once, which tells that no shell
// runs.
constexpr std::string_view kSFTPInit{"\0\0\0\x05\x01\0\0\0\x03\n", 10};

// A line longer than this is nothing a script of ours prints: dropped.
constexpr size_t kMaxLine = 64 * 1024;
// A holder's job that does not answer within this is ended (an open that
// waits, a host that hangs).
constexpr auto kJobTimeout = 60s;

// The letters a word of a mark line may have. A slash, a quote or a byte beyond ASCII makes the
// whole line no mark, which is why paths and tool messages travel in hex.
bool markLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '_' ||
         c == '.' || c == '-';
}

// Digits alone, with no sign and at least one. Pids that pass are put into /proc paths as text, so
// this also keeps anything but digits out of those paths.
bool isNumber(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Words for who may change a folder: "u:NAME" is a user, "g:NAME" the members of a group, and
// anything else, nothing included, any user. The result is set into the middle of a sentence,
// hence the blank after a user's name.
std::string who(std::string_view w) {
  if (w.starts_with("u:")) return fmt::format("用户 {} ", w.substr(2));
  if (w.starts_with("g:")) return fmt::format("组 {} 的成员", w.substr(2));
  return "任何用户";
}

// A script's command line: "sh -c SCRIPT sh TAG ARG...".
std::string scriptCommand(std::string_view tag, std::string_view body, const std::vector<std::string>& args) {
  // After "sh -c SCRIPT" the word sh is $0, so the tag arrives as $1 and args start at $2. Each
  // part is quoted on its own, which keeps a name with blanks one argument. CommandTag finds the
  // tag by this shape: change both together.
  std::string command =
      fmt::format("sh -c {} sh {}", base::ShellQuote(ComposeHostScript("$1", body)), base::ShellQuote(tag));
  for (const auto& a : args) command += " " + base::ShellQuote(a);
  return command;
}

Identity identityOf(const std::vector<std::string>& words) {
  // {"look", MODE, DEV:INO, UID, GID}
  Identity id;
  // A wrong count or a malformed number leaves the Identity at its defaults instead of half
  // filled.
  if (words.size() != 5) return id;
  uint32_t mode = 0;
  // The mode is hexadecimal and holds the whole st_mode: "81a4" is 0100644 in octal, so the type
  // becomes 'f' and the mode 0644. from_chars stops quietly at a letter it cannot read, so the
  // check of end below is what refuses "81a4x".
  auto [end, ec] = std::from_chars(words[1].data(), words[1].data() + words[1].size(), mode, 16);
  auto uid = base::ParseInt(words[3]);
  auto gid = base::ParseInt(words[4]);
  if (ec != std::errc() || end != words[1].data() + words[1].size() || !uid || !gid) return id;
  switch (mode & 0170000) {
    case 0100000: id.type = 'f'; break;
    case 0040000: id.type = 'd'; break;
    case 0120000: id.type = 'l'; break;
    case 0010000: id.type = 'p'; break;
    case 0140000: id.type = 's'; break;
    case 0020000: id.type = 'c'; break;
    case 0060000: id.type = 'b'; break;
    default: id.type = '?'; break;
  }
  id.id = words[2];
  id.uid = static_cast<uint32_t>(*uid);
  id.gid = static_cast<uint32_t>(*gid);
  id.mode = mode & 07777;
  return id;
}

}  // namespace

// The tag is set first so that the functions and the body can use it. tagFrom goes in as shell
// text: "$1" is replaced by the host's shell, not here.
std::string ComposeHostScript(std::string_view tagFrom, std::string_view body) {
  return fmt::format("tag={}\n{}{}", tagFrom, host::FunctionsScript(), body);
}

// ---- the one reader ----

std::optional<std::vector<std::string>> ParseMarkLine(std::string_view line, std::string_view tag) {
  // With the tag T, "<varnok-T 7 held 123 x>" gives {"7", "held", "123", "x"}. The tag tells our
  // lines from whatever else the host prints, and the closing '>' refuses a line that was cut
  // short. The lead ends in a blank and the line in '>', so the two cannot overlap and the length
  // taken below cannot wrap.
  const std::string lead = fmt::format("<varnok-{} ", tag);
  if (!line.starts_with(lead) || !line.ends_with('>')) return std::nullopt;
  std::string_view words = line.substr(lead.size(), line.size() - lead.size() - 1);
  if (words.empty() || words.front() == ' ' || words.back() == ' ') return std::nullopt;
  for (char c : words) {
    if (c != ' ' && !markLetter(c)) return std::nullopt;
  }
  std::vector<std::string> out;
  // After the last word at becomes size + 1, which ends the loop; a blank at the end was refused
  // above, so no empty word is left over.
  for (size_t at = 0; at <= words.size();) {
    size_t end = words.find(' ', at);
    if (end == std::string_view::npos) end = words.size();
    if (end == at) return std::nullopt;  // two blanks
    out.emplace_back(words.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

std::string FromHex(std::string_view hex) {
  // "-" is how an empty text is written, as an empty word could not stand in a mark line. Broken
  // hex gives "" as a whole rather than the part decoded so far.
  if (hex == "-" || hex.size() % 2 != 0) return "";
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    unsigned v = 0;
    auto [end, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, v, 16);
    // from_chars reads "4g" as 4 without an error, so the pair counts only when both its letters
    // were used.
    if (ec != std::errc() || end != hex.data() + i + 2) return "";
    out.push_back(static_cast<char>(v));
  }
  return out;
}

// Gathers "said" lines under their id until that id's next mark, which takes the text along. The
// lines "7 said 6162", "7 said 63" and "7 failed" become one mark with id "7", the word "failed"
// and the text "abc". Marks without a number share the empty id. Text that no mark follows is
// dropped.
std::vector<HostMark> ReadHostOutput(std::string_view output, std::string_view tag) {
  std::vector<HostMark> marks;
  std::map<std::string, std::string> said;  // by id, until its next mark
  for (size_t at = 0; at < output.size();) {
    size_t end = output.find('\n', at);
    // A last line without a newline still counts here, unlike in the holder's reader.
    if (end == std::string_view::npos) end = output.size();
    auto words = ParseMarkLine(output.substr(at, end - at), tag);
    at = end + 1;
    if (!words) continue;
    HostMark m;
    if (isNumber(words->front())) {
      m.id = words->front();
      words->erase(words->begin());
      if (words->empty()) continue;
    }
    if (words->front() == "said") {
      if (words->size() == 2) said[m.id] += FromHex((*words)[1]);
      continue;
    }
    m.words = std::move(*words);
    // The entry is taken and erased, so a later mark of the same id starts with no text.
    m.said = std::move(said[m.id]);
    said.erase(m.id);
    marks.push_back(std::move(m));
  }
  return marks;
}

// ---- refusals and removals ----

std::optional<WalkRefusal> RefusalOf(const std::vector<std::string>& words) {
  // The form is "refused KIND [PATH [WHO]]", with PATH and WHO in hex. Those left out stay empty,
  // which the text below shows as "/" and as any user.
  if (words.size() < 2 || words[0] != "refused") return std::nullopt;
  WalkRefusal r{.kind = words[1], .path = "", .who = ""};
  if (words.size() > 2) r.path = FromHex(words[2]);
  if (words.size() > 3) r.who = FromHex(words[3]);
  return r;
}

std::optional<WalkRefusal> FindWalkRefusal(std::string_view output, std::string_view tag) {
  for (const auto& m : ReadHostOutput(output, tag)) {
    if (auto r = RefusalOf(m.words)) return r;
  }
  return std::nullopt;
}

// A kind not listed here ends as "permission denied" at the bottom. For a link the sentence names
// the folder around it, since who may change that folder decides whether the link is followed.
std::string WalkRefusalText(const WalkRefusal& r) {
  const std::string path = r.path.empty() ? "/" : r.path;
  if (r.kind == "link") {
    return fmt::format("不跟随符号链接 {}：它所在的文件夹 {} 可由{}修改，这个链接可能已被换成指向别处的链接", path,
                       PathDir(path), who(r.who));
  }
  if (r.kind == "swapped") return fmt::format("文件夹 {} 在进入时被换成了别的文件夹或链接，已停止", path);
  if (r.kind == "missing") return fmt::format("不存在: {}", path);
  if (r.kind == "notdir") return fmt::format("不是文件夹: {}", path);
  if (r.kind == "loop") return fmt::format("符号链接层数过多: {}", path);
  return fmt::format("权限不足: {}", path);
}

// Looks for the usual English words of the host's tools anywhere in the text; the first row that
// occurs wins. The error wraps the sentinel, so callers can test Is(ErrPermissionDenied) whatever
// the message says. nullopt leaves the wording to the caller.
std::optional<base::Error> ToolRefusal(std::string_view words, std::string_view path) {
  struct Word {
    std::string_view tool, ours;
    const base::Error* is;
  };
  static const Word kWords[] = {
      {"Operation not permitted", "权限不足", &ErrPermissionDenied},
      {"Permission denied", "权限不足", &ErrPermissionDenied},
      {"Read-only file system", "写保护", &ErrFailure},
      {"No space left on device", "磁盘空间不足", &ErrFailure},
      {"Disk quota exceeded", "超出磁盘配额", &ErrFailure},
  };
  for (const auto& w : kWords) {
    if (base::Contains(words, w.tool)) return base::Error(fmt::format("{}: {}", w.ours, path), *w.is);
  }
  return std::nullopt;
}

// A known refusal keeps its sentinel; otherwise the tool's own words are quoted behind the path,
// or left out when there are none.
base::Error ToolFailure(std::string_view words, std::string_view path) {
  if (auto refusal = ToolRefusal(words, path)) return *refusal;
  return base::Error(words.empty() ? fmt::format("主机未能完成操作: {}", path)
                                   : fmt::format("主机未能完成操作: {}（{}）", path, words));
}

// A proof tells the host by what it may know the thing to remove: the identity DEV:INO of an item
// looked at before, or the mark of a work folder. The removal calls send "none" when there is no
// proof.
std::string ProofOfItem(std::string_view identity) { return fmt::format("item:{}", identity); }
std::string ProofOfWork(std::string_view mark) { return fmt::format("work:{}", mark); }

std::optional<RemovalAnswer> RemovalOf(const HostMark& mark) {
  static const std::pair<std::string_view, Removal> kWords[] = {
      {"removed", Removal::kRemoved}, {"gone", Removal::kGone},   {"notours", Removal::kNotOurs},
      {"busy", Removal::kBusy},       {"holds", Removal::kHolds}, {"failed", Removal::kFailed},
  };
  // A removal is a single word. A longer answer such as {"failed", "denied"} belongs to another
  // request and is not taken for one.
  if (mark.words.size() != 1) return std::nullopt;
  for (const auto& [word, what] : kWords) {
    if (mark.words[0] == word) return RemovalAnswer{what, std::string(base::TrimSpace(mark.said))};
  }
  return std::nullopt;
}

std::optional<RemovalAnswer> FindRemoval(std::string_view output, std::string_view tag) {
  for (const auto& m : ReadHostOutput(output, tag)) {
    if (auto a = RemovalOf(m)) return a;
  }
  return std::nullopt;
}

std::string RemoveOursCommand(std::string_view tag, std::string_view path, std::string_view proof) {
  // Slashes at the end go first, so that "/srv/a/" splits into the folder "/srv" and the name "a".
  const std::string trimmed(TrimTrailingSlashes(path));
  return scriptCommand(tag, host::RemoveOursScript(),
                       {PathDir(trimmed), PathBase(trimmed), proof.empty() ? std::string("none") : std::string(proof)});
}

std::string HolderCommand(std::string_view tag) {
  // The holder's removal (its verb rmpath) is a script of its own.
  return scriptCommand(tag, fmt::format("{}{}", host::RemovePathScript(), host::HolderScript()), {});
}

std::string CommandTag(std::string_view command) {
  // The tag comes quoted: "... ' sh 'TAG' ...".
  constexpr std::string_view lead = "' sh '";
  // The length 16 is that of the tags Start makes, 8 random bytes in hex. A command of another
  // shape, or one too short to hold the whole tag, gives "".
  auto at = command.find(lead);
  if (!command.starts_with("sh -c '") || at == std::string_view::npos || command.size() < at + lead.size() + 16) {
    return "";
  }
  return std::string(command.substr(at + lead.size(), 16));
}

// Makes a name one word of a request line: blanks, newlines and backslashes become octal escapes,
// so a name can neither split its request nor start a new one. "a b" becomes "a\0040b", and 中,
// three bytes in UTF-8, becomes "\0344\0270\0255".
std::string EscapeForPrintf(std::string_view name) {
  // Letters, digits and a few marks stand for themselves, which the holder
  // then takes without a printf (a process on the host) for each name.
  auto plain = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-' || c == '/' || c == '+' || c == ',' || c == ':' || c == '@' || c == '=';
  };
  std::string out;
  // An escaped byte takes five letters, so this is the most the result can need.
  out.reserve(name.size() * 5);
  for (unsigned char c : name) {
    if (plain(c)) out.push_back(static_cast<char>(c));
    else out += fmt::format("\\0{:03o}", c);
  }
  return out;
}

// ---- the holder ----

struct Holder::Shell {
  // Set before start() and not replaced until the Shell goes, so the reader and the writers use
  // the pointer without a lock.
  std::unique_ptr<sshx::Channel> ch;
  // tag is fixed before the reader starts. pid is written once, under mu, together with ready;
  // Pid() reads it without the lock, which holds because a Holder is made after ready was seen.
  std::string tag, pid;

  std::mutex writeMu;  // one request line written at a time

  // One request's state: said grows with each "said" line, and the first other mark becomes the
  // answer and completes it. ask makes the entry and takes it out again; what arrives for a number
  // no longer here is dropped.
  struct pending {
    std::string said;
    std::optional<std::vector<std::string>> answer;
  };
  mutable std::mutex mu;
  std::condition_variable cv;
  std::map<uint64_t, pending> waiting;  // guarded by mu: requests not yet answered, by number
  uint64_t next = 1;                    // guarded by mu: the next request's number
  bool ready = false;                   // guarded by mu: the holder said so
  bool sftp = false;                    // guarded by mu: an SFTP server answered in its place
  bool ended = false;                   // guarded by mu: the channel ended
  std::string early;                    // guarded by mu: what came before ready (bounded)

  std::mutex closeMu;  // guards closing: one Close joins the reader
  bool closed = false;  // guarded by closeMu

  // Declared last, so it is joined before the channel, the locks and the map it uses are
  // destroyed.
  std::jthread reader;

  // Apart from construction because the thread uses ch and tag at once: both must be set by then.
  void start() {
    reader = std::jthread([this] { read(); });
  }

  // The reader thread's loop. A line may be spread over several reads, so line carries the
  // unfinished part on to the next one. It runs until the channel gives an error or no bytes, then
  // sets ended, which fails whoever still waits. A last line without its newline is not taken.
  void read() {
    std::string buf(16 * 1024, '\0');
    std::string line;
    bool dropping = false;  // inside a line longer than kMaxLine
    for (;;) {
      auto n = ch->Read(buf);
      if (!n || *n == 0) break;
      std::string_view got(buf.data(), *n);
      {
        std::scoped_lock lock(mu);
        if (!ready && early.size() < kMaxLine) {
          early.append(got.substr(0, kMaxLine - early.size()));
          // An SFTP packet starts with its length in four bytes, highest first, so an answer
          // shorter than 256 bytes begins with three zero bytes, which no line of text does. The
          // test is on the very first bytes received.
          if (early.starts_with(std::string_view("\0\0\0", 3))) {
            sftp = true;
            cv.notify_all();
          }
        }
      }
      for (char c : got) {
        if (c != '\n') {
          if (!dropping) line.push_back(c);
          // Past the limit the rest of the line is skipped up to its newline, so output without
          // newlines cannot grow the buffer, and no part of such a line is read as a mark.
          if (line.size() > kMaxLine) {
            line.clear();
            dropping = true;
          }
          continue;
        }
        if (!dropping) take(line);
        line.clear();
        dropping = false;
      }
    }
    std::scoped_lock lock(mu);
    ended = true;
    cv.notify_all();
  }

  // One whole line of the holder's output.
  void take(std::string_view line) {
    auto words = ParseMarkLine(line, tag);
    if (!words) return;
    std::scoped_lock lock(mu);
    // Answers start with their request's number. Of the marks without one, the first "ready PID"
    // counts and the rest are ignored.
    if (!isNumber(words->front())) {
      if (words->size() == 2 && (*words)[0] == "ready" && !ready) {
        ready = true;
        pid = (*words)[1];
        cv.notify_all();
      }
      return;
    }
    auto id = base::ParseInt(words->front());
    if (!id) return;
    auto it = waiting.find(static_cast<uint64_t>(*id));
    // Passed over: a request given up meanwhile, one that has its answer, and a number with
    // nothing behind it. The first answer therefore stands, and text that follows it is not added.
    if (it == waiting.end() || it->second.answer || words->size() < 2) return;
    words->erase(words->begin());
    if (words->front() == "said") {
      if (words->size() == 2) it->second.said += FromHex((*words)[1]);
      return;
    }
    it->second.answer = std::move(*words);
    cv.notify_all();
  }

  // Waits until done() holds, the channel ended, or ctx or until passed,
  // then runs after(status) still under the lock on mu; done and after run
  // under it too.
  template <typename Done, typename After>
  base::Status waitThen(const base::Context& ctx, base::Clock::time_point until, Done done, After after) {
    // Registered before the lock is taken: on a context cancelled already
    // it runs at once, on this thread.
    auto reg = ctx.OnCancel([this] {
      // The lock makes sure that a cancellation cannot fall between the waiter's look at ctx and
      // its wait, where the wake-up would be lost.
      std::scoped_lock l(mu);
      cv.notify_all();
    });
    if (auto d = ctx.Deadline(); d && *d < until) until = *d;
    std::unique_lock lock(mu);
    base::Status st = base::Ok();
    for (;;) {
      // Tested before the end, ctx and the time, so an answer that came just before one of them
      // still counts.
      if (done()) break;
      if (ended) {
        st = base::Fail(ErrHolderEnded);
        break;
      }
      if (auto err = ctx.Err()) {
        st = base::Fail(*err);
        break;
      }
      if (base::Clock::now() >= until) {
        st = base::Fail(base::ErrDeadlineExceeded);
        break;
      }
      cv.wait_until(lock, until);
    }
    // Still under the lock, so the reader cannot change an entry between the outcome and the
    // moment after takes it.
    after(st);
    return st;
  }

  // A text of several requests is written under one hold of writeMu, so lines of two threads do
  // not mix. mu is not held here: the reader needs it to take answers while a write is blocked.
  base::Status write(std::string_view text) {
    std::scoped_lock one(writeMu);
    return ch->Write(text);
  }

  void close() {
    // Held to the end, so a second caller returns after the first has finished closing, not
    // halfway through.
    std::scoped_lock once(closeMu);
    if (closed) return;
    closed = true;
    if (ch) (void)ch->Close();
    // The closed channel ends the reader's Read, so the join can return; joining first would wait
    // for the host. A call on the reader thread itself skips the join, as a thread cannot wait for
    // its own end.
    if (reader.joinable() && reader.get_id() != std::this_thread::get_id()) reader.join();
    // Taken after the join, since the reader needs mu to finish.
    std::scoped_lock lock(mu);
    ended = true;
    cv.notify_all();
  }
};

Holder::Holder(std::unique_ptr<Shell> s) : shell(std::move(s)) {}

Holder::~Holder() { Close(); }

void Holder::Close() {
  if (shell) shell->close();
}

bool Holder::Ended() const {
  std::scoped_lock lock(shell->mu);
  return shell->ended;
}

const std::string& Holder::Pid() const { return shell->pid; }

// Starts the script and waits for its "ready". An SFTP server answering in its place, or a command
// that ends without any mark while the session still answers, gives ErrNoShell. Every failure
// after the channel is open closes it before returning.
base::Result<std::shared_ptr<Holder>> Holder::Start(const base::Context& ctx, SFTP& sf,
                                                    base::Clock::duration timeout) {
  // Fresh for each holder, so marks of another command are not taken for its own.
  auto tag = base::RandomHex(8);
  if (!tag) return base::Fail(tag.error());
  // Counted from before Exec, so the time spent opening the command is taken off the wait for
  // "ready".
  const auto deadline = base::Clock::now() + timeout;
  auto ch = sf.Exec(ctx, HolderCommand(*tag), timeout);
  if (!ch) {
    if (ch.error().Is(ErrOpUnsupported)) return base::Fail(ErrNoShell);
    return base::Fail(ch.error());
  }
  auto shell = std::make_unique<Shell>();
  shell->ch = std::move(*ch);
  shell->tag = *tag;
  shell->start();
  // A command that ended at once (a login for SFTP only says so and
  // exits) may have ended before this is written: its end tells.
  (void)shell->ch->Write(kSFTPInit);
  bool sftpOnly = false, anyMark = false;
  auto st = shell->waitThen(
      ctx, deadline, [&] { return shell->ready || shell->sftp; },
      [&](const base::Status&) {
        // Copied under the lock. Once the script has said "ready" a shell does run, whatever the
        // first bytes looked like.
        sftpOnly = shell->sftp && !shell->ready;
        anyMark = shell->early.find(fmt::format("<varnok-{} ", *tag)) != std::string::npos;
      });
  if (sftpOnly) {
    shell->close();
    return base::Fail(ErrNoShell);
  }
  if (!st) {
    shell->close();
    // The command ended without a word of ours while the session still
    // answers: no shell ran it. Its connection gone, the error says so.
    if (st.error().Is(ErrHolderEnded) && !anyMark) {
      auto alive = sf.RealPath(ctx, ".");
      if (alive) return base::Fail(ErrNoShell);
      return base::Fail(alive.error());
    }
    return base::Fail(st.error());
  }
  return std::shared_ptr<Holder>(new Holder(std::move(shell)));
}

// Sends all requests in one write and gives their answers in the order asked, whatever order the
// host takes. With next at 5, two requests go out as "5 ..." and "6 ...", and the first answer is
// that of 5. It waits for all of them: one missing answer fails the call and releases every job of
// it.
base::Result<std::vector<Holder::Answer>> Holder::ask(const base::Context& ctx,
                                                      const std::vector<std::string>& requests,
                                                      base::Clock::duration timeout, std::vector<uint64_t>* idsOut) {
  std::vector<uint64_t> ids;
  std::string text;
  {
    // Entered before the write, because an answer may arrive before the write returns, and the
    // reader drops numbers it does not know.
    std::scoped_lock lock(shell->mu);
    if (shell->ended) return base::Fail(ErrHolderEnded);
    for (const auto& r : requests) {
      const uint64_t id = shell->next++;
      shell->waiting[id];
      ids.push_back(id);
      text += fmt::format("{} {}\n", id, r);
    }
  }
  // A request's number is also the name of its job on the host: callers keep these to speak about
  // the job later and to release it.
  if (idsOut) *idsOut = ids;
  auto forget = [&] {
    std::scoped_lock lock(shell->mu);
    for (auto id : ids) shell->waiting.erase(id);
  };
  if (auto st = shell->write(text); !st) {
    // Its channel is gone: nothing was asked.
    forget();
    return base::Fail(ErrHolderEnded);
  }
  std::vector<Answer> answers;
  auto st = shell->waitThen(
      ctx, base::Clock::now() + timeout,
      [&] {
        for (auto id : ids) {
          // The entries are still there: they are erased by the step below, in the same stretch
          // under the lock.
          if (!shell->waiting[id].answer) return false;
        }
        return true;
      },
      [&](const base::Status&) {
        for (auto id : ids) {
          auto& p = shell->waiting[id];
          // Runs after a failure too: an unanswered request gets empty words here, and the list is
          // then thrown away. Erasing the entry makes the reader drop an answer that comes late.
          answers.push_back(Answer{p.answer.value_or(std::vector<std::string>{}), std::move(p.said)});
          shell->waiting.erase(id);
        }
      });
  if (!st) {
    // Nothing asked is left on the host: a job that did not answer in time
    // no longer waits, and one that answered and holds what it answered
    // about (a folder of a hold of several) is given to nobody.
    release(ids);
    // The time may have run out by the caller's own deadline, which is passed on as it is. When it
    // was this request's timeout, the error tells its length, "60 秒" for 60s, and still Is()
    // ErrDeadlineExceeded.
    if (st.error().Is(base::ErrDeadlineExceeded) && !ctx.Err()) {
      return base::Fail(base::Error(
          fmt::format("主机在 {} 秒内没有回答", std::chrono::duration_cast<std::chrono::seconds>(timeout).count()),
          base::ErrDeadlineExceeded));
    }
    // Sent, and never answered: it may have been done.
    if (st.error().Is(ErrHolderEnded)) return base::Fail(ErrHolderEndedUnanswered);
    return base::Fail(st.error());
  }
  return answers;
}

// Tells the host to end these jobs and does not wait. Each line gets a number of its own that is
// not entered in waiting, so a reply to it is ignored by the reader. After the holder's end
// nothing is sent.
void Holder::release(const std::vector<uint64_t>& ids) {
  if (ids.empty()) return;
  std::string text;
  {
    std::scoped_lock lock(shell->mu);
    if (shell->ended) return;
    for (auto job : ids) text += fmt::format("{} release {}\n", shell->next++, job);
  }
  (void)shell->write(text);
}

// Holds several folders, all or none: the first one refused releases the jobs of the others as
// well, then its error is returned. All requests go out together, so the folders share one round
// trip.
base::Result<std::unique_ptr<HeldFolders>> Holder::Hold(const base::Context& ctx, std::vector<std::string> folders,
                                                        base::Clock::duration timeout,
                                                        const std::vector<std::string>& looks) {
  std::vector<std::string> requests;
  std::vector<std::optional<Identity>> looked(folders.size());
  for (size_t i = 0; i < folders.size(); ++i) {
    // looks may be shorter than folders; a missing or empty one asks for no look, and Looked then
    // gives nullopt.
    const std::string look = i < looks.size() ? looks[i] : "";
    if (!look.empty()) {
      requests.push_back(fmt::format("hold {} {}", EscapeForPrintf(folders[i]), EscapeForPrintf(look)));
    } else {
      requests.push_back(fmt::format("hold {}", EscapeForPrintf(folders[i])));
    }
  }
  std::vector<uint64_t> ids;
  auto answers = ask(ctx, requests, timeout, &ids);
  if (!answers) return base::Fail(answers.error());
  std::vector<std::string> pids;
  std::optional<base::Error> failure;
  for (size_t i = 0; i < answers->size() && !failure; ++i) {
    const auto& w = (*answers)[i].words;
    // The words of a look asked with the request, past its first n.
    auto lookAfter = [&](size_t n) {
      // Nothing past n: no look was answered. "none" means the name does not exist. Otherwise
      // MODE, DEV:INO, UID and GID follow: {"held", "123", "x", "81a4", "8:77", "0", "0"} has 3 +
      // 4 words, and "look" is put in front of the last four so that identityOf can read them.
      if (w.size() == n) return true;
      if (w.size() == n + 1 && w[n] == "none") {
        looked[i] = Identity{};
        return true;
      }
      if (w.size() != n + 4) return false;
      std::vector<std::string> look{"look"};
      look.insert(look.end(), w.begin() + static_cast<std::ptrdiff_t>(n), w.end());
      looked[i] = identityOf(look);
      return looked[i]->Exists();
    };
    if (w.size() >= 3 && w[0] == "held" && isNumber(w[1]) && lookAfter(3)) {
      pids.push_back(w[1]);
      continue;
    }
    if (auto r = RefusalOf(w)) {
      failure = base::Error(WalkRefusalText(*r), ErrWalkRefused);
      continue;
    }
    failure = base::Error(fmt::format("无法保持文件夹 {}", folders[i]));
  }
  if (failure) {
    release(ids);
    return base::Fail(*failure);
  }
  // folders, pids and ids run in the same order, so one index names the same folder in each. The
  // shared pointer keeps the Holder alive as long as anything is held through it.
  std::unique_ptr<HeldFolders> held(
      new HeldFolders(shared_from_this(), std::move(folders), std::move(pids), std::move(ids)));
  held->looked = std::move(looked);
  return held;
}

base::Result<Holder::Answer> Holder::At(const base::Context& ctx, std::string_view folder, std::string_view verb,
                                        std::string_view name, std::string_view extra, base::Clock::duration timeout,
                                        std::unique_ptr<HeldFolders>* kept) {
  // Names the folder by path, where the calls of HeldFolders name a job that holds it already. One
  // request thus walks to the folder and acts there.
  std::string request = fmt::format("at {} {} {}", EscapeForPrintf(folder), verb, EscapeForPrintf(name));
  if (!extra.empty()) request += fmt::format(" {}", extra);
  std::vector<uint64_t> ids;
  auto answers = ask(ctx, {request}, timeout, &ids);
  if (!answers) return base::Fail(answers.error());
  auto answer = std::move(answers->front());
  if (auto r = RefusalOf(answer.words)) return base::Fail(base::Error(WalkRefusalText(*r), ErrWalkRefused));
  // The job behind "regular PID" goes on holding the folder. The caller gets it through kept;
  // without kept the HeldFolders ends with this block and releases it. The pid is cut from the
  // answer, so the caller sees the bare word.
  if (answer.words.size() == 2 && answer.words[0] == "regular" && isNumber(answer.words[1])) {
    std::unique_ptr<HeldFolders> held(
        new HeldFolders(shared_from_this(), {std::string(folder)}, {answer.words[1]}, std::move(ids)));
    held->looked.resize(1);
    if (kept) *kept = std::move(held);
    answer.words.resize(1);
  }
  return answer;
}

// ---- the work folders of saves and uploads ----

base::Result<std::unique_ptr<HeldFolders>> Holder::MakeWork(const base::Context& ctx, std::string_view folder,
                                                            std::string_view name, std::string_view mark,
                                                            base::Clock::duration timeout) {
  std::vector<uint64_t> ids;
  auto answers = ask(
      ctx, {fmt::format("work {} {} {}", EscapeForPrintf(folder), EscapeForPrintf(name), mark)}, timeout, &ids);
  if (!answers) return base::Fail(answers.error());
  const auto& [w, said] = answers->front();
  const std::string made = JoinPath(folder, name);
  if (w.size() == 4 && w[0] == "made" && isNumber(w[1])) {
    std::unique_ptr<HeldFolders> held(
        new HeldFolders(shared_from_this(), {std::string(folder)}, {w[1]}, std::move(ids)));
    // /proc/PID/fd/3 leads to the file the job has open, not to a name, so writing through it
    // reaches that file even if its name is changed meanwhile.
    held->madePath = fmt::format("/proc/{}/fd/3", w[1]);
    // Goes back to the host with Place, so that the file placed can be told from another under its
    // name.
    held->madeIdentity = w[3];
    held->looked.resize(1);
    return held;
  }
  // Nothing was made that the caller could use, so the job ends before the reason is sorted out.
  release(ids);
  if (auto r = RefusalOf(w)) return base::Fail(base::Error(WalkRefusalText(*r), ErrWalkRefused));
  if (w.size() == 1 && w[0] == "exists") {
    return base::Fail(base::Error(fmt::format("已存在: {}", made), ErrFileAlreadyExists));
  }
  if (w.size() == 2 && w[0] == "failed" && w[1] == "denied") {
    return base::Fail(base::Error(fmt::format("权限不足: {}", made), ErrPermissionDenied));
  }
  if (w.size() == 2 && w[0] == "failed" && w[1] == "swapped") {
    // No refusal of the folder: nothing is written elsewhere in its stead.
    return base::Fail(base::Error("临时文件夹刚建立就被换成了别的东西（可能是别的用户改动了这个文件夹），没有写入，目标没有改动"));
  }
  // For the failures without a word of their own the tool's message decides; one that is not
  // recognised becomes a plain ErrFailure with that message quoted.
  const std::string words(base::TrimSpace(said));
  if (auto refusal = ToolRefusal(words, made)) return base::Fail(*refusal);
  return base::Fail(base::Error(words.empty() ? fmt::format("无法建立 {}", made)
                                              : fmt::format("无法建立 {}（{}）", made, words),
                                ErrFailure));
}

namespace {

// The words of a place after its name: "MARK FILEID TARGET [SIZE]".
std::string placeWords(std::string_view mark, std::string_view file, std::string_view target,
                       std::optional<int64_t> size) {
  // The target is escaped, as it may hold blanks: the mark m, the file 8:77, the target "a b" and
  // the size 12 give "m 8:77 a\0040b 12". Without a size the last word is left out.
  std::string words = fmt::format("{} {} {}", mark, file, EscapeForPrintf(target));
  if (size) words += fmt::format(" {}", *size);
  return words;
}

// What a place answered (holder.sh: place).
Placement placementOf(const std::vector<std::string>& w, std::string_view said) {
  Placement p;
  p.said = std::string(base::TrimSpace(said));
  // "placed" is followed by whether the work folder was removed and by what the target is now:
  // "none", "landed" (now is left as it was), or the four words of a look, six in all as in
  // {"placed", "removed", "81a4", "8:77", "0", "0"}. Any other shape gives the type '?', so the
  // placing still counts when the look cannot be read.
  if (w.size() >= 3 && w[0] == "placed") {
    p.kind = Placement::Kind::kPlaced;
    p.workRemoved = w[1] == "removed";
    if (w.size() == 3 && w[2] == "none") {
      p.now = Identity{};
    } else if (w.size() == 6) {
      std::vector<std::string> look{"look"};
      look.insert(look.end(), w.begin() + 2, w.end());
      p.now = identityOf(look);
    } else if (w.size() != 3 || w[2] != "landed") {
      p.now = Identity{.type = '?'};
    }
    return p;
  }
  if (w.size() == 1 && w[0] == "moved") p.kind = Placement::Kind::kMoved;
  if (w.size() == 1 && w[0] == "swapped") p.kind = Placement::Kind::kSwapped;
  // A size that is no number becomes -1, which no file has.
  if (w.size() == 2 && w[0] == "size") {
    p.kind = Placement::Kind::kSize;
    p.size = base::ParseInt(w[1]).value_or(-1);
  }
  if (w.size() == 2 && w[0] == "failed") p.step = w[1];
  if (w.empty()) p.step = "rename";
  return p;
}

}  // namespace

base::Result<Placement> Holder::Place(const base::Context& ctx, std::string_view folder, std::string_view name,
                                      std::string_view mark, std::string_view file, std::string_view target,
                                      std::optional<int64_t> size, base::Clock::duration timeout) {
  // For a folder that is not held: At walks to it by its path. A refused walk is an error, but a
  // place that failed on the host is a result, told by the Placement's kind and step.
  auto answer = At(ctx, folder, "place", name, placeWords(mark, file, target, size), timeout);
  if (!answer) return base::Fail(answer.error());
  return placementOf(answer->words, answer->said);
}

// ---- end of the work folders ----

// ---- what one action holds ----

HeldFolders::HeldFolders(std::shared_ptr<Holder> h, std::vector<std::string> f, std::vector<std::string> p,
                         std::vector<uint64_t> j)
    : holder(std::move(h)), folders(std::move(f)), pids(std::move(p)), jobs(std::move(j)) {}

HeldFolders::~HeldFolders() { Release(); }

void HeldFolders::Release() {
  std::vector<uint64_t> ending;
  {
    // Both lists are emptied under the lock, so a second call, such as the destructor's, has
    // nothing to send. released also stops later requests, and tells an open still on its way to
    // let its job go.
    std::scoped_lock lock(mu);
    released = true;
    ending = std::move(jobs);
    ending.insert(ending.end(), kept.begin(), kept.end());
    jobs.clear();
    kept.clear();
  }
  if (holder) holder->release(ending);
}

std::string HeldFolders::Path(size_t i, std::string_view name) const {
  // /proc/PID/cwd leads to the folder the job's process stands in, even after that folder was
  // renamed or something else took its path: for pid 123 and the name "x" it is "/proc/123/cwd/x".
  // An index past the end throws.
  std::string p = fmt::format("/proc/{}/cwd", pids.at(i));
  if (!name.empty()) p += "/" + std::string(name);
  return p;
}

base::Status HeldFolders::Live() const {
  if (holder->Ended()) return base::Fail(ErrHolderEnded);
  return base::Ok();
}

// Puts the user's paths back in place of the /proc paths in an error's text. The new error wraps
// the old one, so Is() gives the same answers.
base::Error HeldFolders::Speak(const base::Error& err) const {
  std::string text = err.Message();
  for (size_t i = 0; i < folders.size(); ++i) {
    // "/proc/P/cwd/x" -> JoinPath(folder, "x"); "/proc/P/cwd" alone -> folder.
    const std::string held = Path(i, "");
    const std::string& user = folders[i];
    // The form with a slash goes first: for the folder "/" the text "/proc/123/cwd/x" must become
    // "/x" and not "//x". The bare form is replaced after it.
    text = base::ReplaceAll(base::ReplaceAll(text, held + "/", user == "/" ? "/" : user + "/"), held, user);
  }
  if (!madePath.empty()) text = base::ReplaceAll(text, madePath, "临时文件");
  // Returned unwrapped when nothing changed, as StatusOf does not recognise an error that wraps a
  // status reply.
  if (text == err.Message()) return err;
  return base::Error(std::move(text), err);
}

base::Result<Holder::Answer> HeldFolders::ask(const base::Context& ctx, std::string_view verb, size_t i,
                                              std::string_view name, std::string_view extra,
                                              base::Clock::duration timeout, bool keep) {
  uint64_t job = 0;
  {
    // Held just to read the job's number. Asking under it would make Release wait as long as the
    // host takes to answer.
    std::scoped_lock lock(mu);
    // Released: the folder is held no more, as when the holder ended.
    if (released || i >= jobs.size()) return base::Fail(ErrHolderEnded);
    job = jobs[i];
  }
  std::string request = fmt::format("{} {} {}", verb, job, EscapeForPrintf(name));
  if (!extra.empty()) request += fmt::format(" {}", extra);
  std::vector<uint64_t> ids;
  auto answers = holder->ask(ctx, {request}, timeout, &ids);
  if (!answers) return base::Fail(answers.error());
  // With keep, the request's own job holds something from now on, such as an open file, so its
  // number is noted for Release.
  if (keep) {
    std::unique_lock lock(mu);
    if (released) {
      // Released while it was asked: what it holds goes at once too.
      lock.unlock();
      holder->release(ids);
      return base::Fail(ErrHolderEnded);
    }
    kept.insert(kept.end(), ids.begin(), ids.end());
  }
  auto answer = std::move(answers->front());
  if (answer.words.size() == 1 && answer.words[0] == "gone") return base::Fail(ErrHolderEnded);
  return answer;
}

base::Result<Identity> HeldFolders::Look(const base::Context& ctx, size_t i, std::string_view name) {
  auto answer = ask(ctx, "look", i, name, "", kJobTimeout);
  if (!answer) return base::Fail(answer.error());
  const auto& w = answer->words;
  // A name that does not exist is a successful look with an empty Identity; an answer that cannot
  // be read is an error.
  if (w.size() == 2 && w[0] == "look" && w[1] == "none") return Identity{};
  auto id = identityOf(w);
  if (w.empty() || w[0] != "look" || !id.Exists()) {
    return base::Fail(fmt::format("查看 {} 失败", JoinPath(Folder(i), name)));
  }
  return id;
}

std::optional<Identity> HeldFolders::Looked(size_t i) const { return i < looked.size() ? looked[i] : std::nullopt; }

// A failed look and a missing name both give "", which RemoveOurs sends as "none": the caller
// cannot tell the two apart here.
std::string HeldFolders::ProofOf(const base::Context& ctx, size_t i, std::string_view name) {
  auto look = Look(ctx, i, name);
  return look && look->Exists() ? ProofOfItem(look->id) : "";
}

base::Result<RemovalAnswer> HeldFolders::RemoveOurs(const base::Context& ctx, size_t i, std::string_view name,
                                                    std::string_view proof, base::Clock::duration timeout) {
  auto answer = ask(ctx, "remove", i, name, proof.empty() ? "none" : proof, timeout);
  if (!answer) return base::Fail(answer.error());
  // Put into a HostMark so that the holder's answers and the output of a separate removal command
  // are read by the same table. Outcomes such as busy or failed are results, not errors; an
  // unknown word is an error.
  auto removal = RemovalOf(HostMark{.id = "", .words = answer->words, .said = answer->said});
  if (!removal) return base::Fail(fmt::format("删除 {} 失败", JoinPath(Folder(i), name)));
  return *removal;
}

base::Result<std::string> HeldFolders::OpenInPlace(const base::Context& ctx, size_t i, std::string_view name) {
  const std::string path = JoinPath(Folder(i), name);
  // Asked with keep, because the job must go on holding the file open: the path returned works
  // until this HeldFolders is released.
  auto answer = ask(ctx, "open", i, name, "", kJobTimeout, true);
  if (!answer) return base::Fail(answer.error());
  const auto& w = answer->words;
  if (w.size() == 3 && w[0] == "opened" && isNumber(w[1])) return fmt::format("/proc/{}/fd/3", w[1]);
  const std::string word = w.size() == 1 ? w[0] : "";
  if (word == "link") return base::Fail(fmt::format("是符号链接，不直接覆盖: {}", path));
  if (word == "other") return base::Fail(fmt::format("不是普通文件，不直接覆盖: {}", path));
  if (word == "swapped") return base::Fail(fmt::format("保存时文件被替换，不直接覆盖: {}", path));
  if (word == "missing") return base::Fail(base::Error(fmt::format("不存在: {}", path), ErrNoSuchFile));
  // Any answer not named above ends here too, as a permission error.
  return base::Fail(base::Error(fmt::format("权限不足: {}", path), ErrPermissionDenied));
}

base::Result<Placement> HeldFolders::Place(const base::Context& ctx, std::string_view name, std::string_view mark,
                                           std::string_view target, std::optional<int64_t> size,
                                           base::Clock::duration timeout) {
  // MakeWork's HeldFolders has one folder, hence the index 0, and madeIdentity is the identity its
  // answer gave.
  auto answer = ask(ctx, "place", 0, name, placeWords(mark, madeIdentity, target, size), timeout);
  if (!answer) return base::Fail(answer.error());
  return placementOf(answer->words, answer->said);
}

}  // namespace varnok::sftp
