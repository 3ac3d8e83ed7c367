// The rule a systemd service unit name must pass before it goes into any
// command line.
#pragma once

#include <string_view>

namespace varnok::sysadmin {

// True when name ends with ".service", is at least 8 bytes long (so
// ".service" itself passes), holds only ASCII letters, digits and "@._-",
// and does not begin with "-". The rule admits no shell character, so a
// name that passes may stand unquoted in a command line; instance names keep
// their backslash escapes out ("foo@a\x2db.service" fails).
//   "nginx.service" -> true; "nginx" -> false; "-x.service" -> false;
//   "a b.service" -> false
[[nodiscard]] bool validServiceName(std::string_view name);

}  // namespace varnok::sysadmin
