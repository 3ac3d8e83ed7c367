/*
 * Reads version texts by cutting off the tail first, and orders the results without turning
 * numbers into integers. ParseSemver cuts at the first plus, then at the first dash of what
 * remains, and checks each piece with the same splitter. Numbers stay decimal strings, so none can
 * overflow, but CompareSemver relies on the parser having refused leading zeros.
 */
#include "internal/base/semver.h"

#include <algorithm>

namespace varnok::base {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isIdentChar(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }
bool allDigits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), isDigit); }
bool leadingZero(std::string_view s) { return allDigits(s) && s.size() > 1 && s[0] == '0'; }

// Dot-separated identifiers, none empty; numeric ones without leading zeros
// when asked.
std::optional<std::vector<std::string>> identifiers(std::string_view s, bool numericRule) {
  std::vector<std::string> out;
  for (size_t start = 0;;) {
    size_t dot = s.find('.', start);
    std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty() || !std::all_of(id.begin(), id.end(), isIdentChar)) return std::nullopt;
    if (numericRule && leadingZero(id)) return std::nullopt;
    out.emplace_back(id);
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

// Without leading zeros the longer string is the larger number: 10 beats 9 by length, and equal
// lengths compare digit by digit.
int compareNumbers(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

}  // namespace

std::optional<Semver> ParseSemver(std::string_view v, bool allowShort) {
  std::string_view rest = v;
  bool extras = false;
  // Build data may contain dashes, so it has to go first: 1.0.0+a-b would otherwise be cut at the
  // dash.
  if (size_t plus = rest.find('+'); plus != std::string_view::npos) {
    if (!identifiers(rest.substr(plus + 1), false)) return std::nullopt;
    rest = rest.substr(0, plus);
    extras = true;
  }
  Semver out;
  if (size_t dash = rest.find('-'); dash != std::string_view::npos) {
    auto pre = identifiers(rest.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    out.prerelease = std::move(*pre);
    rest = rest.substr(0, dash);
    extras = true;
  }
  auto core = identifiers(rest, false);
  if (!core) return std::nullopt;
  // With allowShort, 1.2 passes, but 1.2-rc does not because extras is set.
  if (core->size() != 3 && !(allowShort && !extras && core->size() < 3)) return std::nullopt;
  // The splitter also lets letters and dashes through, so the core needs its own digit check.
  for (const auto& num : *core) {
    if (!allDigits(num) || leadingZero(num)) return std::nullopt;
  }
  core->resize(3, "0");
  out.major = std::move((*core)[0]);
  out.minor = std::move((*core)[1]);
  out.patch = std::move((*core)[2]);
  return out;
}

int CompareSemver(const Semver& a, const Semver& b) {
  if (int c = compareNumbers(a.major, b.major)) return c;
  if (int c = compareNumbers(a.minor, b.minor)) return c;
  if (int c = compareNumbers(a.patch, b.patch)) return c;
  // An empty list marks a release, which ranks above a pre-release with the same numbers.
  if (a.prerelease.empty() || b.prerelease.empty()) {
    if (a.prerelease.empty() == b.prerelease.empty()) return 0;
    return a.prerelease.empty() ? 1 : -1;
  }
  for (size_t i = 0; i < a.prerelease.size() && i < b.prerelease.size(); ++i) {
    const std::string& x = a.prerelease[i];
    const std::string& y = b.prerelease[i];
    const bool nx = allDigits(x), ny = allDigits(y);
    int c = 0;
    if (nx && ny) {
      c = compareNumbers(x, y);
    } else if (nx != ny) {
      c = nx ? -1 : 1;
    } else {
      c = x.compare(y) < 0 ? -1 : (x == y ? 0 : 1);
    }
    if (c) return c;
  }
  // All shared identifiers were equal, so length decides: rc ranks below rc.1.
  if (a.prerelease.size() == b.prerelease.size()) return 0;
  return a.prerelease.size() < b.prerelease.size() ? -1 : 1;
}

}  // namespace varnok::base
