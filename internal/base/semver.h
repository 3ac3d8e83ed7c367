// Semantic versions (MAJOR.MINOR.PATCH, an optional "-pre.release" and an
// optional "+build"), read and ordered the one way the update check and the
// plugin market both need.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnok::base {

struct Semver {
  std::string major, minor, patch;     // decimal, no leading zeros
  std::vector<std::string> prerelease;  // the dot-separated identifiers after "-"
};

// Reads v. Numbers and numeric pre-release identifiers have no leading zeros;
// identifiers are ASCII letters, digits and "-", none empty; build metadata
// is checked and dropped. With allowShort, "MAJOR" and "MAJOR.MINOR" are read
// too, their missing parts 0 (a pre-release or build then needs all three).
//   "1.7.0-rc.1+b5" -> {1, 7, 0, {"rc", "1"}};  "1.07.0" -> nullopt
[[nodiscard]] std::optional<Semver> ParseSemver(std::string_view v, bool allowShort = false);

// -1, 0 or +1 in precedence order: the numbers compared as numbers, then a
// pre-release below its release, pre-release identifiers compared one by one
// (numeric ones as numbers and below alphanumeric ones, a shorter list first).
[[nodiscard]] int CompareSemver(const Semver& a, const Semver& b);

}  // namespace varnok::base
