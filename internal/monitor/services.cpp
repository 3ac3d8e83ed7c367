#include "internal/monitor/services.h"

#include <algorithm>

#include "internal/base/strings.h"

namespace varnok::monitor {

namespace {

std::vector<std::string> pieces(std::string_view value) {
  std::vector<std::string> out;
  for (const auto& p : base::Split(value, ",")) {
    std::string_view name = base::TrimSpace(p);
    if (!name.empty()) out.emplace_back(name);
  }
  return out;
}

// A systemd service unit name: ends in ".service", at least 8 bytes, only
// letters, digits and "@._-", not starting with "-".
bool validUnitName(std::string_view unit) {
  if (unit.size() < 8 || !unit.ends_with(".service") || unit.starts_with('-')) return false;
  return std::all_of(unit.begin(), unit.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '@' || c == '.' ||
           c == '_' || c == '-';
  });
}

}  // namespace

std::vector<std::string> watchedServices(const std::optional<std::string>& setting) {
  if (!setting || setting->empty()) return {"sshd", "docker"};
  return pieces(*setting);
}

base::Status validateWatchedServices(std::string_view value) {
  for (const auto& name : pieces(value)) {
    // systemctl takes "sshd" for "sshd.service": check the unit it names.
    std::string unit = name.ends_with(".service") ? name : name + ".service";
    if (!validUnitName(unit)) return base::Fail("监控服务名无效: " + base::Quote(name));
  }
  return base::Ok();
}

}  // namespace varnok::monitor
