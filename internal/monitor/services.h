// The systemd units whose state every snapshot reports: the setting
// "monitor_services", a comma-separated list of unit names.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace varnok::monitor {

// The setting's key.
inline constexpr std::string_view kWatchedServicesSetting = "monitor_services";

// The list a snapshot watches. With a non-empty setting: its comma-separated
// pieces, trimmed, empty ones left out (which may leave no service at all).
// Without the setting, or with an empty one: "sshd", "docker".
[[nodiscard]] std::vector<std::string> watchedServices(const std::optional<std::string>& setting);

// Checks a value for the setting: every non-empty piece must be a unit name
// ("sshd" or "sshd.service"; letters, digits and "@._-", not starting with
// "-"). The error names the first piece that is not.
[[nodiscard]] base::Status validateWatchedServices(std::string_view value);

}  // namespace varnok::monitor
