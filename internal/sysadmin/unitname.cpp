/*
 * Decides whether a text is acceptable as a systemd service unit name and turns an accepted name
 * into one shell word; serviceNameArgument looks for nothing but a backslash, so validServiceName
 * must have passed first.
 */
#include "internal/sysadmin/unitname.h"

#include "internal/base/shell.h"

namespace varnok::sysadmin {

namespace {

bool unitNameByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '@' || c == '.' ||
         c == '_' || c == '-';
}

bool hexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

bool validServiceName(std::string_view name) {
  if (name.size() < 8 || !name.ends_with(".service") || name.front() == '-') return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (unitNameByte(name[i])) continue;
    // systemd writes a byte its names may not hold as "\xHH".
    if (name[i] != '\\' || i + 3 >= name.size() || name[i + 1] != 'x' || !hexDigit(name[i + 2]) ||
        !hexDigit(name[i + 3])) {
      return false;
    }
    // With the loop's own step this passes over the four bytes of the escape.
    i += 3;
  }
  return true;
}

std::string serviceNameArgument(std::string_view name) {
  if (name.find('\\') == std::string_view::npos) return std::string(name);
  return base::ShellQuote(name);
}

}  // namespace varnok::sysadmin
