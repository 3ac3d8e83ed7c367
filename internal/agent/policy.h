// The approval policy of agent runs: before a run executes a shell command
// that the model proposed, it asks whether the command is dangerous
// (Classify) and whether it deletes data (deletionCommand). In approval mode
// "auto" only deletions wait for the owner; in every other mode every
// dangerous command waits, and a deletion always counts as dangerous.
//
// Both questions are answered by a small shell tokenizer that cuts the text
// into simple commands, and by rule tables that look at each command's name
// and, for some commands, at their arguments and redirections. The strict
// reading (Classify) refuses everything it does not model, and a refused text
// counts as dangerous. The lenient reading (deletionCommand) reads through
// command substitutions, groups and unterminated quotes so that the commands
// inside them are checked too; where even it has to stop (a here-document, a
// redirection without a target) the commands read up to that point still
// count, so an unreadable tail never hides a deletion in front of it.
//
// Pure text processing: no state, safe from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varnok::agent {

// Risk levels of Classify and classifyWords.
inline constexpr int kRiskSafe = 0;
inline constexpr int kRiskDangerous = 1;

// 1 when the command text is dangerous, else 0. A text the strict tokenizer
// cannot read is dangerous. `ls -la | grep x` -> 0, `rm -rf /tmp/x` -> 1,
// `echo $HOME` -> 1 (expansions are not modelled), `cat <<EOF` -> 1.
[[nodiscard]] int Classify(std::string_view command);

// True when the command text deletes data: removal, truncating and wiping
// tools, disk partitioning and formatting (mkswap, sgdisk too), dd over a
// file or device, rsync --delete, crontab -r, find -delete, and a write (a
// redirection or tee) onto a device under /dev/ other than /dev/null,
// /dev/stdout, /dev/stderr, /dev/tty and /dev/fd/N. Looks through wrappers
// (sudo, env -S, timeout, nice, ionice, nohup, stdbuf, busybox, xargs, ...,
// each with its own options), `sh -c` scripts, eval, control words and
// substitutions. What it cannot read counts as a deletion: a command word
// from an expansion (SplitResult::unknowable) and a shell that reads its
// commands from standard input (`... | sh`, `bash <<< '...'`).
// `rm x` -> true, `cat /dev/zero > /dev/sda` -> true, `ls` -> false.
[[nodiscard]] bool deletionCommand(std::string_view command);

// What the run loop does with a proposed command: deletion = deletionCommand,
// dangerous = deletion or Classify 1; it waits for the owner's approval when it
// is a deletion in approval mode "auto", and when it is dangerous in every
// other mode ("request", empty, or any unknown text).
struct Verdict {
  bool deletion = false;
  bool dangerous = false;
  bool requiresApproval = false;
};
[[nodiscard]] Verdict assessCommand(std::string_view command, std::string_view approvalMode);

enum class SplitMode {
  kStrict,   // refuse expansions, groups, unterminated quotes
  kLenient,  // read through them; keep what was read before a stop
};

// The simple commands of a text, in the order written.
struct SplitResult {
  // Each simple command is a non-empty list of words, quotes removed and
  // escapes resolved; redirection targets are not among them.
  std::vector<std::vector<std::string>> commands;
  // The targets of write redirections (">", ">>", ">&"), in the order written.
  std::vector<std::string> writeTargets;
  // False when the text cannot be read in this mode. A strict split then has
  // no commands and no targets; a lenient one keeps those read before the
  // point where it stopped.
  bool readable = true;
  // Lenient: what some command runs cannot be known from the text, because
  // its command word, or an argument of a command that runs its arguments
  // (eval, a shell, sudo, env, xargs, ...), comes from an expansion: ANSI-C
  // quoting ($'\x72\x6d'), a substitution ($(which rm), `...`) or a
  // parameter ($CMD).
  bool unknowable = false;
};

// Cuts text into simple commands at newlines, ";", "&" and "|" (and, in the
// lenient mode, at groups and substitutions). Invalid UTF-8 reads as U+FFFD.
[[nodiscard]] SplitResult splitCommandsMode(std::string_view text, SplitMode mode);
// The strict split.
[[nodiscard]] SplitResult splitCommands(std::string_view text);

// The risk level of one simple command (its words).
[[nodiscard]] int classifyWords(std::span<const std::string> words);
// True when one simple command (its words) deletes data.
[[nodiscard]] bool deletionWords(std::span<const std::string> words);

// The name a simple command runs under: the last "/"-separated element of its
// first word (trailing "/" ignored), lower-cased. "/usr/bin/RM" -> "rm",
// "" -> ".", "///" -> "/".
[[nodiscard]] std::string commandName(std::string_view word);

}  // namespace varnok::agent
