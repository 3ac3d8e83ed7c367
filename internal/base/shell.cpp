/*
 * Quotes text for a remote command line and picks facts out of replies, reading them line by line.
 * The readers report no errors: a reply without the wanted lines gives false or an empty
 * container.
 */
#include "internal/base/shell.h"

#include <optional>

#include "internal/base/strings.h"

namespace varnok::base {

std::string ShellQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '\'';
  for (char c : s) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so this closes the quoted part, adds an
      // escaped quote and opens a new part.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

bool HasLine(std::string_view reply, std::string_view line) {
  for (const auto& raw : Split(reply, "\n")) {
    if (TrimSpace(raw) == line) return true;
  }
  return false;
}

std::map<std::string, std::string, std::less<>> SplitSections(std::string_view reply) {
  std::map<std::string, std::string, std::less<>> out;
  std::optional<std::string> key;
  std::string text;
  // Runs at each marker and once more after the loop, since no marker follows the last section.
  // Before the first marker there is no key, and nothing is stored.
  auto close = [&] {
    if (key) out[*key] = std::string(TrimSpace(text));
    text.clear();
  };
  size_t pos = 0;
  while (pos <= reply.size()) {
    size_t nl = reply.find('\n', pos);
    std::string_view line = reply.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Five bytes leave room for a name of at least one, so >><< counts as plain text.
    if (line.size() >= 5 && line.starts_with(">>") && line.ends_with("<<")) {
      close();
      key = std::string(line);
    } else if (key) {
      text.append(line);
      text += '\n';
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  close();
  return out;
}

namespace {

std::string_view dropDoubleQuotes(std::string_view v) {
  // The size check keeps a lone quote from serving as both ends.
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return v.substr(1, v.size() - 2);
  return v;
}

}  // namespace

std::vector<std::string> OSReleaseIDs(std::string_view osRelease) {
  std::vector<std::string> ids;
  for (const auto& raw : Split(osRelease, "\n")) {
    std::string_view line = TrimSpace(raw);
    if (line.starts_with("ID=")) {
      ids.emplace_back(dropDoubleQuotes(line.substr(3)));
    } else if (line.starts_with("ID_LIKE=")) {
      for (auto& word : Fields(dropDoubleQuotes(line.substr(8)))) ids.push_back(std::move(word));
    }
  }
  return ids;
}

}  // namespace varnok::base
