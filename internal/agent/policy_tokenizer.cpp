// The shell tokenizer behind the approval policy. It models words, quotes,
// escapes, command separators and redirections; everything else (expansions,
// groups, here-documents) is either refused (strict) or read through
// (lenient) so that the commands inside and after them are still seen.
#include "internal/agent/policy.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "internal/base/strings.h"

namespace varnok::agent {

namespace {

std::vector<char32_t> codePoints(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  while (!text.empty()) {
    char32_t c = 0;
    size_t n = base::ValidUTF8Prefix(text, &c);
    if (n == 0) {
      out.push_back(U'\uFFFD');
      n = 1;
    } else {
      out.push_back(c);
    }
    text.remove_prefix(n);
  }
  return out;
}

bool allDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

class Tokenizer {
 public:
  Tokenizer(std::string_view text, SplitMode mode) : cps(codePoints(text)), strict(mode == SplitMode::kStrict) {}

  SplitResult Run() {
    const size_t n = cps.size();
    for (size_t i = 0; i < n; ++i) {
      char32_t c = cps[i];
      if (escaped) {
        // A backslash before a line feed joins the lines and adds nothing.
        if (c != U'\n') append(c);
        escaped = false;
        continue;
      }
      if (quote == Quote::kSingle) {
        if (c == U'\'') {
          quote = Quote::kNone;
        } else {
          append(c);
        }
        continue;
      }
      if (c == U'\\') {
        escaped = true;
        continue;
      }
      if (c == U'$' || c == U'`') {
        if (strict) return unreadable();
        char32_t next = i + 1 < n ? cps[i + 1] : 0;
        if (c == U'`' || next == U'(') {
          if (commandWordHere() || runsItsArguments()) out.unknowable = true;
          // The substitution's commands are read as commands of their own;
          // whatever follows it is read as unquoted text.
          endWord();
          endCommand();
          quote = Quote::kNone;
          started = false;
          continue;
        }
        // ANSI-C quoting ($'...') outside quotes, or a parameter: the word's
        // value is not in the text.
        if ((next == U'\'' && quote == Quote::kNone) || next == U'{' || next == U'_' || (next < 0x80 && std::isalnum(static_cast<int>(next))) ||
            (next != 0 && std::u32string_view(U"@*#?$!-").find(next) != std::u32string_view::npos)) {
          dynamicWord = true;
        }
      }
      if (quote == Quote::kDouble) {
        if (c == U'"') {
          quote = Quote::kNone;
        } else {
          append(c);
        }
        continue;
      }
      switch (c) {
        case U'\'':
          quote = Quote::kSingle;
          started = true;
          continue;
        case U'"':
          quote = Quote::kDouble;
          started = true;
          continue;
        case U' ':
        case U'\t':
        case U'\r':
          endWord();
          continue;
        case U'\n':
        case U'&':
        case U';':
        case U'|':
          endWord();
          endCommand();
          continue;
        case U'(':
        case U')':
        case U'{':
        case U'}':
          if (strict) return unreadable();
          endWord();
          endCommand();
          continue;
        case U'<':
        case U'>': {
          // A descriptor number right before the operator ("2>") is not a word.
          if (started && allDigits(word)) {
            word.clear();
            started = false;
          }
          endWord();
          if (targetPending) return unreadable();
          if (i + 1 < n && cps[i + 1] == c) {
            if (c == U'<') {
              // Here-documents and here-strings are not modelled. The lenient
              // reading takes the delimiter (or the string) as the operator's
              // word and reads every later line as commands too: the body may
              // be a script fed to a shell, and a command after the body still
              // runs, so neither may hide a deletion.
              if (strict) return unreadable();
              unmodelled = true;
              ++i;
              if (i + 1 < n && (cps[i + 1] == U'-' || cps[i + 1] == U'<')) ++i;  // "<<-", "<<<"
              targetPending = true;
              targetIsWrite = false;
              continue;
            }
            ++i;  // ">>"
          }
          if (i + 1 < n && cps[i + 1] == U'&') ++i;  // ">&", "2>&1"
          targetPending = true;
          targetIsWrite = c == U'>';
          continue;
        }
        default:
          append(c);
          continue;
      }
    }
    if (strict && (quote != Quote::kNone || escaped)) return unreadable();
    endWord();
    endCommand();
    if (targetPending) return unreadable();  // the text ends with an operator
    out.readable = !unmodelled;
    return std::move(out);
  }

 private:
  enum class Quote { kNone, kSingle, kDouble };

  void append(char32_t c) {
    base::AppendUTF8(word, c);
    started = true;
  }

  void endWord() {
    if (!started) return;
    if (targetPending) {
      if (targetIsWrite) out.writeTargets.push_back(std::move(word));
      targetPending = false;
    } else {
      if (dynamicWord && (commandWordHere() || runsItsArguments())) out.unknowable = true;
      current.push_back(std::move(word));
    }
    word.clear();
    started = false;
    dynamicWord = false;
  }

  // The word being read is the command word: only assignments stand before
  // it, and it is not one itself.
  bool commandWordHere() const {
    bool onlyAssignments = std::all_of(current.begin(), current.end(),
                                       [](const std::string& w) { return w.find('=') != std::string::npos; });
    return onlyAssignments && word.find('=') == std::string::npos;
  }

  // The current command runs (some of) its arguments as commands.
  bool runsItsArguments() const {
    auto first = std::find_if(current.begin(), current.end(),
                              [](const std::string& w) { return w.find('=') == std::string::npos; });
    if (first == current.end()) return false;
    std::string name = commandName(*first);
    static constexpr std::string_view kRunners[] = {"eval", "sh",   "bash",   "dash",    "ksh",    "zsh",
                                                    "sudo", "env",  "xargs",  "nohup",   "timeout", "nice",
                                                    "ionice", "stdbuf", "busybox", "exec", "command", "time"};
    return std::find(std::begin(kRunners), std::end(kRunners), name) != std::end(kRunners);
  }

  void endCommand() {
    if (current.empty()) return;
    out.commands.push_back(std::move(current));
    current.clear();
  }

  // The strict reading gives nothing for a text it cannot read. The lenient
  // one keeps what it read before the stop: a command in front of a
  // here-document still runs, so it still has to be judged.
  SplitResult unreadable() {
    if (strict) return SplitResult{{}, {}, false};
    endCommand();
    out.readable = false;
    return std::move(out);
  }

  const std::vector<char32_t> cps;
  const bool strict;

  std::string word;
  bool started = false;  // the word has a character or an opening quote
  Quote quote = Quote::kNone;
  bool escaped = false;
  bool targetPending = false;  // the next word to end is a redirection target
  bool targetIsWrite = false;
  bool unmodelled = false;  // lenient: read through something it does not model
  bool dynamicWord = false;  // lenient: the word holds an expansion
  std::vector<std::string> current;
  SplitResult out;
};

}  // namespace

SplitResult splitCommandsMode(std::string_view text, SplitMode mode) { return Tokenizer(text, mode).Run(); }

SplitResult splitCommands(std::string_view text) { return splitCommandsMode(text, SplitMode::kStrict); }

}  // namespace varnok::agent
