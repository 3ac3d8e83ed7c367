#include "internal/agent/policy.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <initializer_list>

#include "internal/base/strings.h"

namespace varnok::agent {

namespace {

// Unicode case mapping comes from the C library's UTF-8 locale; the handle is
// made once and never changes.
locale_t utf8Locale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

std::string toLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  locale_t loc = utf8Locale();
  while (!s.empty()) {
    char32_t c = 0;
    size_t n = base::ValidUTF8Prefix(s, &c);
    if (n == 0) {
      out.push_back(s.front());
      s.remove_prefix(1);
      continue;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
    } else {
      base::AppendUTF8(out, loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc)) : c);
    }
    s.remove_prefix(n);
  }
  return out;
}

bool oneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

bool isShell(std::string_view name) { return oneOf(name, {"sh", "bash", "dash", "ksh", "zsh"}); }

bool hasEquals(std::string_view s) { return s.find('=') != std::string_view::npos; }

// The words after the leading assignments ("LANG=C ls" runs ls).
std::span<const std::string> dropAssignments(std::span<const std::string> words) {
  size_t i = 0;
  while (i < words.size() && hasEquals(words[i])) ++i;
  return words.subspan(i);
}

// rm with both a recursive and a force option, looked for up to "--".
bool forcedRecursiveRemoval(std::span<const std::string> args) {
  bool recursive = false, force = false;
  for (const auto& raw : args) {
    std::string a = toLower(raw);
    if (a == "--") break;
    if (a == "--recursive") recursive = true;
    if (a == "--force") force = true;
    if (a.starts_with("-") && !a.starts_with("--")) {
      recursive = recursive || a.find('r') != std::string::npos;
      force = force || a.find('f') != std::string::npos;
    }
  }
  return recursive && force;
}

// The command that a wrapper (sudo, env, xargs, ...) runs, judged for
// deletion: options and assignments are skipped, and so are the values of
// the options that take one.
bool wrappedDeletion(std::span<const std::string> args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") return deletionWords(args.subspan(i + 1));
    if (hasEquals(a) && !a.starts_with("-")) continue;
    if (!a.starts_with("-")) return deletionWords(args.subspan(i));
    bool takesValue = oneOf(a, {"-C", "-D", "-E", "-I", "-P", "-R", "-d", "-g", "-h", "-n", "-p", "-u", "--user",
                                "--chdir", "--group", "--chroot", "--replace", "--max-args", "--delimiter",
                                "--max-procs"});
    if (takesValue && i + 1 < args.size()) ++i;
  }
  return false;
}

// The path with ".", ".." and repeated "/" resolved, for an absolute path;
// other paths are returned as they are.
std::string cleanAbsolutePath(std::string_view path) {
  if (!path.starts_with("/")) return std::string(path);
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (auto p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? "/" : out;
}

// Writing onto a device under /dev/ (a disk, a partition, memory) destroys
// what it holds; only the harmless sinks and the process's own descriptors
// are left out.
bool deviceWriteTarget(std::string_view target) {
  std::string p = cleanAbsolutePath(target);
  if (!p.starts_with("/dev/")) return false;
  if (oneOf(p, {"/dev/null", "/dev/stdout", "/dev/stderr", "/dev/tty"})) return false;
  return !p.starts_with("/dev/fd/");
}

}  // namespace

std::string commandName(std::string_view word) {
  if (word.empty()) return ".";
  std::string_view w = base::TrimRight(word, "/");
  if (w.empty()) return "/";
  if (size_t slash = w.rfind('/'); slash != std::string_view::npos) w.remove_prefix(slash + 1);
  return toLower(w);
}

int Classify(std::string_view command) {
  SplitResult split = splitCommands(command);
  if (!split.readable) return kRiskDangerous;
  for (const auto& words : split.commands) {
    if (classifyWords(words) == kRiskDangerous) return kRiskDangerous;
  }
  return kRiskSafe;
}

int classifyWords(std::span<const std::string> words) {
  words = dropAssignments(words);
  if (words.empty()) return kRiskSafe;
  std::string name = commandName(words.front());
  auto args = words.subspan(1);

  if (oneOf(name, {"!", ".", "if", "for", "case", "eval", "then", "time", "until", "while", "source"})) {
    return kRiskDangerous;
  }
  if (oneOf(name, {"dd", "mkfs", "fdisk", "parted"}) || name.starts_with("mkfs.")) return kRiskDangerous;
  if (name == "rm") return forcedRecursiveRemoval(args) ? kRiskDangerous : kRiskSafe;
  if (isShell(name)) {
    if (args.size() == 2 && args[0] == "-c") return Classify(args[1]);
    return kRiskDangerous;
  }
  if (oneOf(name, {"env", "sudo", "nohup", "command", "exec"})) {
    if (!args.empty() && args[0].starts_with("-")) return kRiskDangerous;
    return classifyWords(args);
  }
  return kRiskSafe;
}

Verdict assessCommand(std::string_view command, std::string_view approvalMode) {
  Verdict v;
  v.deletion = deletionCommand(command);
  v.dangerous = v.deletion || Classify(command) == kRiskDangerous;
  v.requiresApproval = approvalMode == "auto" ? v.deletion : v.dangerous;
  return v;
}

bool deletionCommand(std::string_view command) {
  // An unreadable text is not looked at as a whole; whatever the lenient
  // reading got before it stopped is judged all the same.
  SplitResult split = splitCommandsMode(command, SplitMode::kLenient);
  if (std::any_of(split.writeTargets.begin(), split.writeTargets.end(), deviceWriteTarget)) return true;
  return std::any_of(split.commands.begin(), split.commands.end(),
                     [](const std::vector<std::string>& words) { return deletionWords(words); });
}

bool deletionWords(std::span<const std::string> words) {
  words = dropAssignments(words);
  if (words.empty()) return false;
  std::string name = commandName(words.front());
  auto args = words.subspan(1);
  auto anyArg = [&](auto pred) { return std::any_of(args.begin(), args.end(), pred); };

  if (oneOf(name, {"rm", "rmdir", "shred", "unlink", "mkfs", "mke2fs", "mkntfs", "mkdosfs", "wipefs", "blkdiscard"}) ||
      name.starts_with("mkfs.")) {
    return true;
  }
  if (name == "dd") {
    return anyArg([](const std::string& a) { return a.starts_with("of=/dev/") && a != "of=/dev/null"; });
  }
  if (oneOf(name, {"fdisk", "sfdisk", "cfdisk"})) {
    return !anyArg([](const std::string& a) { return oneOf(a, {"-l", "--list", "--help", "--version"}); });
  }
  if (name == "parted") {
    return anyArg([](const std::string& a) { return oneOf(a, {"rm", "mkpart", "mklabel", "mktable", "resizepart"}); });
  }
  if (name == "find") {
    for (size_t i = 0; i < args.size(); ++i) {
      if (args[i] == "-delete") return true;
      if ((args[i] == "-exec" || args[i] == "-execdir") && deletionWords(args.subspan(i + 1))) return true;
    }
    return false;
  }
  if (oneOf(name, {"!", "do", "if", "then", "else", "elif"})) return deletionWords(args);
  if (name == "eval") return deletionCommand(base::Join(std::vector<std::string>(args.begin(), args.end()), " "));
  if (isShell(name)) {
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i].starts_with("-") && args[i].find('c') != std::string::npos) return deletionCommand(args[i + 1]);
    }
    return false;
  }
  if (oneOf(name, {"env", "sudo", "nohup", "command", "exec", "time", "xargs"})) return wrappedDeletion(args);
  return false;
}

}  // namespace varnok::agent
