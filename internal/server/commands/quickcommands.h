// Quick commands: named command texts with "{{variable}}" placeholders that
// the administrator stores once and the web interface types into a terminal
// or runs online. The server validates and stores them; it never fills a
// placeholder (the interface does) and never runs one by itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/store/store.h"

namespace varnok::server {

// The body of a creation and a change. Absent keys read as empty, zero or
// absent; a value of the wrong JSON type fails the decode.
struct quickCommandPayload {
  std::string name;
  std::string command;
  std::vector<store::QuickCommandVariable> variables;
  std::string scope;
  std::optional<bool> terminalEnabled;  // null or absent: true
  std::optional<bool> onlineEnabled;    // null or absent: true
  int64_t sortOrder = 0;

  [[nodiscard]] base::Status FromJson(const base::Json& j);
};

// The distinct placeholder names of a command text, trimmed, in order of
// first appearance. A placeholder is "{{", a run of characters other than
// braces, and "}}"; blanks around the name are allowed.
//   "echo {{ host }} {{host}} {{port}}" -> {"host", "port"}
// Fails with "存在未闭合的 {{ 占位符" when some "{{" opens no placeholder
// ("echo {{host}", "echo {{a{b}}") and with "变量名不能为空" for "{{ }}".
[[nodiscard]] base::Result<std::vector<std::string>> parsePlaceholders(std::string_view command);

// The record to store for a payload (without id and times), or the error to
// show the user: the name and command must not be blank, the scope must be
// exactly "all" or "admin", at least one way of running must be on, and the
// declared variables must match the placeholders one to one (names trimmed,
// no duplicates, none missing, none unused). The name is stored trimmed, the
// command and the defaults as sent.
[[nodiscard]] base::Result<store::QuickCommand> quickCommandFromPayload(const quickCommandPayload& p);

}  // namespace varnok::server
