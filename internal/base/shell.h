// Building remote shell command lines and reading the replies of scripts
// that run several probes at once.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace varnok::base {

// s as one word of a POSIX shell command line: wrapped in single quotes,
// each single quote inside written as '\''. "it's" -> 'it'\''s'; "" -> ''.
std::string ShellQuote(std::string_view s);

// A shell statement that puts the sbin folders after a login's own PATH.
// The administration tools (firewalls, mkfs, iftop, ...) live there, and a
// login other than root often lacks them (Debian's default), so a present
// tool would be taken for a missing one. The login's own folders stay first.
inline constexpr std::string_view kSbinPathLine = "PATH=\"$PATH:/usr/local/sbin:/usr/sbin:/sbin\"";

// A command's standard output and standard error reach the console as two
// streams, which the server interleaves in the order it reads them, not the
// order they were written: a line written to standard error may arrive after
// a line written later to standard output. So no reply is read by where a
// line stands among lines of the other stream:
//   - a line that says how a script ended is looked for anywhere in the
//     reply (HasLine), never as its last line;
//   - a script whose reply is cut into sections at marker lines starts with
//     kOutputOnlyLine, so that the reply is its standard output alone, in
//     the order written. A command whose errors a section should hold sends
//     them to standard output itself ("2>&1").
inline constexpr std::string_view kOutputOnlyLine = "exec 2>/dev/null";

// Whether one of reply's lines, trimmed of white space, is line.
bool HasLine(std::string_view reply, std::string_view line);

// The sections of a reply of a script that prints, before each probe's
// output, one marker line ">>NAME<<". Lines lose one trailing "\r"; a line is
// a marker when it is at least 5 bytes long and starts with ">>" and ends
// with "<<" (nothing trimmed first). Each section is keyed by its whole
// marker line (">>HOST<<") and holds the lines up to the next marker, trimmed
// of white space; an empty section is present with "". Lines before the
// first marker are dropped; a repeated marker replaces the earlier section.
std::map<std::string, std::string, std::less<>> SplitSections(std::string_view reply);

// The distribution ids of a host's /etc/os-release text, in line order: the
// value of "ID=" and then every word of "ID_LIKE=", each with one pair of
// enclosing double quotes removed (single quotes and letter case kept). Lines
// are trimmed first; other lines are ignored; an empty ID is kept as "".
//   "ID=ubuntu\nID_LIKE=debian" -> {"ubuntu", "debian"}
std::vector<std::string> OSReleaseIDs(std::string_view osRelease);

}  // namespace varnok::base
