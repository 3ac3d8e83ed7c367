// The rule a systemd service unit name must pass before it goes into any
// command line.
#pragma once

#include <string>
#include <string_view>

namespace varnok::sysadmin {

// True when name ends with ".service", is at least 8 bytes long (so
// ".service" itself passes), holds only ASCII letters, digits, "@._-" and
// systemd's escapes of other bytes ("\x" and two hex digits, as in the
// instance "systemd-fsck@dev-disk-by\x2duuid-1A2B.service"), and does not
// begin with "-". Any other backslash fails.
//   "nginx.service" -> true; "nginx" -> false; "-x.service" -> false;
//   "a b.service" -> false; "a\x2db.service" -> true; "a\b.service" -> false
[[nodiscard]] bool validServiceName(std::string_view name);

// A name that passes validServiceName as one word of a command line: as it
// stands when it holds no escape (no shell character then), else in single
// quotes, so the shell keeps its backslashes.
[[nodiscard]] std::string serviceNameArgument(std::string_view name);

}  // namespace varnok::sysadmin
