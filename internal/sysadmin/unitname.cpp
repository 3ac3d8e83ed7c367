#include "internal/sysadmin/unitname.h"

namespace varnok::sysadmin {

namespace {

bool unitNameByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '@' || c == '.' ||
         c == '_' || c == '-';
}

}  // namespace

bool validServiceName(std::string_view name) {
  if (name.size() < 8 || !name.ends_with(".service") || name.front() == '-') return false;
  for (char c : name) {
    if (!unitNameByte(c)) return false;
  }
  return true;
}

}  // namespace varnok::sysadmin
