#include "internal/sftp/held.h"

#include <charconv>
#include <condition_variable>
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
// line it ignores, but an SFTP server that a login for SFTP only runs in
// place of any command answers it at once, which tells that no shell runs.
constexpr std::string_view kSFTPInit{"\0\0\0\x05\x01\0\0\0\x03\n", 10};

// The mark "<varnok-TAG WORDS>" in out from pos on: WORDS and the end.
struct foundMark {
  std::string words;
  size_t begin = 0, end = 0;
};
std::optional<foundMark> nextMark(std::string_view out, std::string_view tag, size_t pos) {
  const std::string lead = fmt::format("<varnok-{} ", tag);
  for (;;) {
    auto at = out.find(lead, pos);
    if (at == std::string_view::npos) return std::nullopt;
    auto close = out.find('>', at + lead.size());
    auto line = out.find('\n', at + lead.size());
    if (close == std::string_view::npos) return std::nullopt;
    if (line != std::string_view::npos && line < close) {
      pos = at + 1;
      continue;
    }
    return foundMark{std::string(out.substr(at + lead.size(), close - at - lead.size())), at, close + 1};
  }
}

std::string who(std::string_view w) {
  if (w.starts_with("u:")) return fmt::format("用户 {} ", w.substr(2));
  if (w.starts_with("g:")) return fmt::format("组 {} 的成员", w.substr(2));
  return "任何用户";
}

}  // namespace

std::string_view HeldFunctions() { return host::FunctionsScript(); }

std::optional<WalkRefusal> FindWalkRefusal(std::string_view output, std::string_view tag) {
  for (size_t pos = 0;;) {
    auto m = nextMark(output, tag, pos);
    if (!m) return std::nullopt;
    pos = m->end;
    if (!m->words.starts_with("refused ")) continue;
    WalkRefusal r{.kind = m->words.substr(8), .path = "", .who = ""};
    auto rest = output.substr(m->end);
    auto a = rest.find('\0');
    if (a == std::string_view::npos) return r;
    r.path = std::string(rest.substr(0, a));
    auto b = rest.find('\0', a + 1);
    if (b != std::string_view::npos) r.who = std::string(rest.substr(a + 1, b - a - 1));
    return r;
  }
}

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

std::string ProofOfItem(std::string_view identity) { return fmt::format("item:{}", identity); }
std::string ProofOfWork(std::string_view mark) { return fmt::format("work:{}", mark); }

std::optional<RemovalAnswer> FindRemoval(std::string_view output, std::string_view tag) {
  static const std::pair<std::string_view, Removal> kWords[] = {
      {"removed", Removal::kRemoved}, {"gone", Removal::kGone},     {"notours", Removal::kNotOurs},
      {"busy", Removal::kBusy},       {"holds", Removal::kHolds},        {"failed", Removal::kFailed},
  };
  size_t from = 0;
  for (size_t pos = 0;;) {
    auto m = nextMark(output, tag, pos);
    if (!m) return std::nullopt;
    for (const auto& [word, what] : kWords) {
      if (m->words != word) continue;
      return RemovalAnswer{what, std::string(base::TrimSpace(output.substr(from, m->begin - from)))};
    }
    pos = from = m->end;
  }
}

std::string RemoveOursCommand(std::string_view tag, std::string_view path, std::string_view proof) {
  const std::string trimmed(TrimTrailingSlashes(path));
  return fmt::format("sh -c {} sh {} {} {} {}",
                     base::ShellQuote(fmt::format("tag=$1\n{}hold \"$2\" && removeours \"$3\" \"$4\"", host::FunctionsScript())),
                     base::ShellQuote(tag), base::ShellQuote(PathDir(trimmed)), base::ShellQuote(PathBase(trimmed)),
                     base::ShellQuote(proof.empty() ? "none" : proof));
}

std::string RemovePathCommand(std::string_view tag, std::string_view path) {
  const std::string trimmed(TrimTrailingSlashes(path));
  return fmt::format(
      "sh -c {} sh {} {} {}",
      base::ShellQuote(fmt::format("tag=$1\n{}hold \"$2\" || exit 1\nsay held\nexec env LC_ALL=C rm -rf -- \"./$3\"",
                                   host::FunctionsScript())),
      base::ShellQuote(tag), base::ShellQuote(PathDir(trimmed)), base::ShellQuote(PathBase(trimmed)));
}

std::string HolderCommand(std::string_view tag, const std::vector<std::string>& folders) {
  std::string command = fmt::format("sh -c {} sh {}", base::ShellQuote(fmt::format("tag=$1\n{}{}", host::FunctionsScript(), host::HolderScript())),
                                    base::ShellQuote(tag));
  for (const auto& f : folders) command += " " + base::ShellQuote(f);
  return command;
}

std::string CommandTag(std::string_view command) {
  // The tag comes quoted: "... ' sh 'TAG' ...".
  constexpr std::string_view lead = "' sh '";
  auto at = command.find(lead);
  if (!command.starts_with("sh -c '") || at == std::string_view::npos || command.size() < at + lead.size() + 16) {
    return "";
  }
  return std::string(command.substr(at + lead.size(), 16));
}

std::string EscapeForPrintf(std::string_view name) {
  std::string out;
  out.reserve(name.size() * 5);
  for (unsigned char c : name) out += fmt::format("\\0{:03o}", c);
  return out;
}

// ---- the holder ----

struct HeldFolders::Shell {
  std::unique_ptr<sshx::Channel> ch;
  std::string tag, pid;

  std::mutex requestMu;  // one request at a time

  std::mutex mu;
  std::condition_variable cv;
  std::string out;     // guarded by mu: read and not yet taken
  bool ended = false;  // guarded by mu: the channel ended

  std::jthread reader;

  void start() {
    reader = std::jthread([this] {
      std::string buf(16 * 1024, '\0');
      for (;;) {
        auto n = ch->Read(buf);
        std::scoped_lock lock(mu);
        if (!n || *n == 0) {
          ended = true;
          cv.notify_all();
          return;
        }
        out.append(buf.data(), *n);
        cv.notify_all();
      }
    });
  }

  void close() {
    if (ch) (void)ch->Close();
    if (reader.joinable()) reader.join();
  }

  // Waits until done(out) says it has what it waits for, the channel ended,
  // or ctx or deadline passed; answers done's last word.
  template <typename Done>
  base::Status waitFor(const base::Context& ctx, base::Clock::time_point deadline, Done done) {
    auto reg = ctx.OnCancel([this] {
      std::scoped_lock lock(mu);
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    for (;;) {
      if (done(out)) return base::Ok();
      if (ended) return base::Fail(ErrClosed);
      if (auto err = ctx.Err()) return base::Fail(*err);
      auto until = deadline;
      if (auto d = ctx.Deadline(); d && *d < until) until = *d;
      if (base::Clock::now() >= until) return base::Fail(base::ErrDeadlineExceeded);
      cv.wait_until(lock, until);
    }
  }
};

HeldFolders::HeldFolders(std::unique_ptr<Shell> s, std::vector<std::string> f)
    : shell(std::move(s)), folders(std::move(f)) {}

HeldFolders::~HeldFolders() { Close(); }

void HeldFolders::Close() {
  if (shell) shell->close();
}

base::Result<std::unique_ptr<HeldFolders>> HeldFolders::Open(const base::Context& ctx, SFTP& sf,
                                                            std::vector<std::string> folders,
                                                            base::Clock::duration timeout) {
  auto tag = base::RandomHex(8);
  if (!tag) return base::Fail(tag.error());
  const std::string command = HolderCommand(*tag, folders);
  const auto deadline = base::Clock::now() + timeout;
  auto ch = sf.Exec(ctx, command, timeout);
  if (!ch) {
    if (ch.error().Is(ErrOpUnsupported)) return base::Fail(ErrNoShell);
    return base::Fail(ch.error());
  }
  auto shell = std::make_unique<Shell>();
  shell->ch = std::move(*ch);
  shell->tag = *tag;
  shell->start();
  if (auto st = shell->ch->Write(kSFTPInit); !st) {
    shell->close();
    return base::Fail(st.error());
  }
  // The holder's first answer: held, or a refusal, or an SFTP server's.
  std::string answer;
  auto st = shell->waitFor(ctx, deadline, [&](const std::string& out) {
    if (out.starts_with(std::string_view("\0\0\0", 3))) return answer = "sftp", true;
    for (size_t pos = 0;;) {
      auto m = nextMark(out, *tag, pos);
      if (!m) return false;
      pos = m->end;
      if (m->words.starts_with("held ")) return answer = m->words, true;
      if (m->words.starts_with("refused ")) {
        // The refusal's path and who follow it, each ended by a NUL.
        auto rest = std::string_view(out).substr(m->end);
        auto a = rest.find('\0');
        if (a == std::string_view::npos || rest.find('\0', a + 1) == std::string_view::npos) return false;
        return answer = "refused", true;
      }
    }
  });
  if (!st) {
    bool ended = st.error().Is(ErrClosed);
    std::string out;
    {
      std::scoped_lock lock(shell->mu);
      out = shell->out;
    }
    shell->close();
    // The command ended without a word of ours: no shell ran it.
    if (ended && out.find(fmt::format("<varnok-{} ", *tag)) == std::string::npos) return base::Fail(ErrNoShell);
    return base::Fail(st.error());
  }
  if (answer == "sftp") {
    shell->close();
    return base::Fail(ErrNoShell);
  }
  if (answer == "refused") {
    std::string out;
    {
      std::scoped_lock lock(shell->mu);
      out = shell->out;
    }
    shell->close();
    auto r = FindWalkRefusal(out, *tag);
    return base::Fail(base::Error(WalkRefusalText(r.value_or(WalkRefusal{})), ErrWalkRefused));
  }
  shell->pid = answer.substr(5);
  {
    std::scoped_lock lock(shell->mu);
    shell->out.clear();
  }
  return std::unique_ptr<HeldFolders>(new HeldFolders(std::move(shell), std::move(folders)));
}

std::string HeldFolders::Path(size_t i, std::string_view name) const {
  std::string p = fmt::format("/proc/{}/fd/{}", shell->pid, 3 + i);
  if (!name.empty()) p += "/" + std::string(name);
  return p;
}

base::Error HeldFolders::Speak(const base::Error& err) const {
  std::string text = err.Message();
  for (size_t i = 0; i < folders.size(); ++i) {
    // "/proc/P/fd/3/x" -> JoinPath(folder, "x"); "/proc/P/fd/3" alone -> folder.
    const std::string held = Path(i, "");
    const std::string& user = folders[i];
    text = base::ReplaceAll(base::ReplaceAll(text, held + "/", user == "/" ? "/" : user + "/"), held, user);
  }
  if (text == err.Message()) return err;
  return base::Error(std::move(text), err);
}

base::Result<std::string> HeldFolders::ask(const base::Context& ctx, std::string_view request) {
  std::scoped_lock one(shell->requestMu);
  {
    std::scoped_lock lock(shell->mu);
    shell->out.clear();
  }
  if (auto st = shell->ch->Write(std::string(request) + "\n"); !st) return base::Fail(st.error());
  std::string answer;
  auto st = shell->waitFor(ctx, base::Clock::now() + 60s, [&](const std::string& out) {
    auto m = nextMark(out, shell->tag, 0);
    if (m) answer = out.substr(0, m->end);
    return m.has_value();
  });
  if (!st) {
    // A holder that did not answer is not asked again.
    (void)shell->ch->Close();
    return base::Fail(st.error());
  }
  {
    std::scoped_lock lock(shell->mu);
    shell->out.erase(0, answer.size());
  }
  return answer;
}

base::Result<Identity> HeldFolders::Look(const base::Context& ctx, size_t i, std::string_view name) {
  auto out = ask(ctx, fmt::format("look {} {}", 3 + i, EscapeForPrintf(name)));
  if (!out) return base::Fail(out.error());
  auto m = nextMark(*out, shell->tag, 0);
  if (!m || !m->words.starts_with("look ")) return base::Fail(fmt::format("查看 {} 失败", JoinPath(Folder(i), name)));
  Identity id;
  if (m->words == "look none") return id;
  auto parts = base::Split(m->words.substr(5), " ");
  if (parts.size() != 3) return base::Fail(fmt::format("查看 {} 失败", JoinPath(Folder(i), name)));
  uint32_t mode = 0;
  auto [end, ec] = std::from_chars(parts[0].data(), parts[0].data() + parts[0].size(), mode, 16);
  auto uid = base::ParseInt(parts[2]);
  if (ec != std::errc() || end != parts[0].data() + parts[0].size() || !uid) {
    return base::Fail(fmt::format("查看 {} 失败", JoinPath(Folder(i), name)));
  }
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
  id.id = std::string(parts[1]);
  id.uid = static_cast<uint32_t>(*uid);
  return id;
}

std::string HeldFolders::ProofOf(const base::Context& ctx, size_t i, std::string_view name) {
  auto look = Look(ctx, i, name);
  return look && look->Exists() ? ProofOfItem(look->id) : "";
}

base::Result<RemovalAnswer> HeldFolders::RemoveOurs(const base::Context& ctx, size_t i, std::string_view name,
                                                    std::string_view proof) {
  auto out = ask(ctx, fmt::format("remove {} {} {}", 3 + i, EscapeForPrintf(name), proof.empty() ? "none" : proof));
  if (!out) return base::Fail(out.error());
  auto answer = FindRemoval(*out, shell->tag);
  if (!answer) return base::Fail(fmt::format("删除 {} 失败", JoinPath(Folder(i), name)));
  return *answer;
}

base::Status HeldFolders::ChmodFolder(const base::Context& ctx, size_t i, std::string_view name, uint32_t mode) {
  const std::string path = JoinPath(Folder(i), name);
  auto out = ask(ctx, fmt::format("chmod {} {} 0{:04o}", 3 + i, EscapeForPrintf(name), mode & 07777));
  if (!out) return base::Fail(out.error());
  auto m = nextMark(*out, shell->tag, 0);
  if (m && m->words == "chmodded") return base::Ok();
  if (m && m->words == "swapped") return base::Fail(fmt::format("文件夹 {} 在进入时被换成了别的文件夹或链接，没有修改", path));
  std::string words(base::TrimSpace(std::string_view(*out).substr(0, m ? m->begin : out->size())));
  return base::Fail(words.empty() ? fmt::format("修改 {} 的权限失败", path) : words);
}

}  // namespace varnok::sftp
