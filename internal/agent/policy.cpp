#include "internal/agent/policy.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <initializer_list>
#include <optional>

#include "internal/base/shell.h"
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

// The harmless sinks and the process's own descriptors: writing them
// destroys nothing.
bool harmlessSink(const std::string& path) {
  return oneOf(path, {"/dev/null", "/dev/stdout", "/dev/stderr", "/dev/tty"}) || path.starts_with("/dev/fd/");
}

// Writing onto a device under /dev/ (a disk, a partition, memory) destroys
// what it holds.
bool deviceWriteTarget(std::string_view target) {
  std::string p = cleanAbsolutePath(target);
  return p.starts_with("/dev/") && !harmlessSink(p);
}

// How a wrapper reads its own options before the command it runs, as the
// tool itself parses them (getopt style: short options may be clustered and
// a value may be attached, "--name=value" or "--name value").
struct wrapperRule {
  std::string_view name;
  std::string_view shortValue;  // short options that take a value
  std::initializer_list<std::string_view> longValue;  // long options that take a value
  std::string_view shortAttached = {};  // short options whose value is only ever attached (xargs -e[EOF])
  int operands = 0;                     // operands before the command (timeout's duration)
  bool numericOption = false;           // "-19" is an option of its own (nice)
};

const wrapperRule kWrappers[] = {
    {"sudo", "CDghpRrtTUu",
     {"--close-from", "--chdir", "--group", "--host", "--prompt", "--chroot", "--role", "--type",
      "--command-timeout", "--other-user", "--user"}},
    {"env", "CSu", {"--chdir", "--split-string", "--unset"}},
    {"nohup", "", {}},
    {"command", "", {}},
    {"exec", "a", {}},
    {"time", "fo", {"--format", "--output"}},
    {"xargs", "aEdILnPs",
     {"--arg-file", "--delimiter", "--max-args", "--max-procs", "--max-chars", "--process-slot-var"},
     "eil"},
    {"timeout", "ks", {"--kill-after", "--signal"}, {}, 1},
    {"nice", "n", {"--adjustment"}, {}, 0, true},
    {"ionice", "cnpPu", {"--class", "--classdata", "--pid", "--pgid", "--uid"}},
    {"stdbuf", "eio", {"--error", "--input", "--output"}},
    {"busybox", "", {}},
};

const wrapperRule* findWrapper(std::string_view name) {
  for (const auto& w : kWrappers) {
    if (w.name == name) return &w;
  }
  return nullptr;
}

// What a wrapper's options said, and where its command begins.
struct wrapperCall {
  std::string flags;                      // short option letters seen, values excluded
  std::vector<std::string> longFlags;     // long options seen, without their values
  std::optional<std::string> splitString; // env -S: a command line of its own
  std::span<const std::string> command;   // empty when none follows
};

bool hasLong(const wrapperCall& call, std::string_view name) {
  return std::find(call.longFlags.begin(), call.longFlags.end(), name) != call.longFlags.end();
}

wrapperCall parseWrapper(const wrapperRule& rule, std::span<const std::string> args) {
  wrapperCall call;
  auto takesValue = [&](char c) { return rule.shortValue.find(c) != std::string_view::npos; };
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a.size() < 2 || a[0] != '-') break;
    if (a.starts_with("--")) {
      size_t eq = a.find('=');
      std::string name = a.substr(0, eq);
      call.longFlags.push_back(name);
      bool valued = oneOf(name, rule.longValue);
      std::optional<std::string> value;
      if (eq != std::string::npos) {
        value = a.substr(eq + 1);
      } else if (valued && i + 1 < args.size()) {
        value = args[++i];
      }
      if (name == "--split-string" && value) call.splitString = value;
      continue;
    }
    if (rule.numericOption && std::all_of(a.begin() + 1, a.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    for (size_t k = 1; k < a.size(); ++k) {
      char c = a[k];
      call.flags.push_back(c);
      bool attachedOnly = rule.shortAttached.find(c) != std::string_view::npos;
      if (!takesValue(c) && !attachedOnly) continue;
      std::optional<std::string> value;
      if (k + 1 < a.size()) {
        value = a.substr(k + 1);
      } else if (!attachedOnly && i + 1 < args.size()) {
        value = args[++i];
      }
      if (rule.name == "env" && c == 'S' && value) call.splitString = value;
      break;
    }
  }
  // sudo and env take assignments before the command.
  if (rule.name == "sudo" || rule.name == "env") {
    while (i < args.size() && hasEquals(args[i]) && !args[i].starts_with("-")) ++i;
  }
  i = std::min(args.size(), i + static_cast<size_t>(rule.operands));
  call.command = args.subspan(i);
  return call;
}

// The command that a wrapper (sudo, env, timeout, nice, xargs, ...) runs,
// judged for deletion; options and their values are read as the wrapper
// reads them.
bool wrappedDeletion(const wrapperRule& rule, std::span<const std::string> args) {
  wrapperCall call = parseWrapper(rule, args);
  if (call.splitString) {
    // env -S: its text is split into the command and its first arguments.
    std::string line = *call.splitString;
    for (const auto& a : call.command) line += " " + base::ShellQuote(a);
    return deletionCommand(line);
  }
  if (rule.name == "command" && (call.flags.find_first_of("vV") != std::string::npos)) return false;  // a look-up
  if (rule.name == "sudo" && call.command.empty()) {
    // sudo -s and -i with no command start a shell that reads its commands
    // from standard input: text the reader cannot see.
    return call.flags.find_first_of("si") != std::string::npos || hasLong(call, "--shell") ||
           hasLong(call, "--login");
  }
  return deletionWords(call.command);
}

// dd's output file, unless it is a harmless sink: writing it overwrites what
// was there.
bool ddOverwrites(std::string_view arg) {
  return arg.starts_with("of=") && !harmlessSink(cleanAbsolutePath(arg.substr(3)));
}

// sgdisk options that only read the partition table.
bool sgdiskReadsOnly(std::string_view a) {
  return oneOf(a, {"-p", "--print", "-v", "--verify", "-V", "--version", "-?", "--help", "-O", "--print-mbr", "-L",
                   "--list-types"}) ||
         a.starts_with("-i") || a.starts_with("--info");
}

// A shell given neither "-c" nor a script file reads its commands from
// standard input (a pipe, a here-string): text the reader cannot see.
bool shellReadsInput(std::span<const std::string> args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") return i + 1 == args.size();
    if (a == "-" || (a.starts_with("-") && !a.starts_with("--") && a.find('s') != std::string::npos)) return true;
    if (!a.starts_with("-")) return false;  // a script file
  }
  return true;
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
  if (split.unknowable) return true;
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

  if (oneOf(name, {"rm", "rmdir", "shred", "unlink", "mkfs", "mke2fs", "mkntfs", "mkdosfs", "wipefs", "blkdiscard",
                   "truncate", "mkswap"}) ||
      name.starts_with("mkfs.")) {
    return true;
  }
  if (name == "dd") return anyArg([](const std::string& a) { return ddOverwrites(a); });
  if (name == "sgdisk") {
    return anyArg([](const std::string& a) { return a.starts_with("-") && !sgdiskReadsOnly(a); });
  }
  if (name == "tee") {
    return anyArg([](const std::string& a) { return !a.starts_with("-") && deviceWriteTarget(a); });
  }
  if (name == "rsync") {
    return anyArg([](const std::string& a) {
      return a.starts_with("--delete") || a == "--remove-source-files" || a == "--remove-sent-files";
    });
  }
  if (name == "crontab") {
    // -r removes the table; short options may be clustered (-ir).
    return anyArg([](const std::string& a) {
      return a == "--remove" || (a.starts_with("-") && !a.starts_with("--") && a.find('r') != std::string::npos);
    });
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
    for (size_t i = 0; i < args.size(); ++i) {
      if (!args[i].starts_with("-") || args[i].starts_with("--")) continue;
      if (args[i].find('c') == std::string::npos) continue;
      return i + 1 < args.size() && deletionCommand(args[i + 1]);
    }
    return shellReadsInput(args);
  }
  if (const wrapperRule* rule = findWrapper(name)) return wrappedDeletion(*rule, args);
  return false;
}

}  // namespace varnok::agent
