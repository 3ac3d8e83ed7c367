// "/api/quick-commands" (the administrator's list, creation, change and
// deletion) and "/api/guest/quick-commands" (the commands every user sees).
#include "internal/server/commands/quickcommands.h"

#include <algorithm>

#include "internal/base/strings.h"
#include "internal/server/commands/commands.h"
#include "internal/server/core.h"
#include "internal/server/respond.h"

namespace varnok::server {

namespace {

constexpr std::string_view kOpen = "{{";
constexpr std::string_view kClose = "}}";
// Must stay the same text as the pattern given to the mux in registerRoutes:
// handleQuickCommandByID cuts exactly this many characters (20) off the path and reads the rest as
// the id.
constexpr std::string_view kRecordPrefix = "/api/quick-commands/";

// One match of the placeholder pattern \{\{([^{}]*)\}\}: where it ends and
// the name between the braces, untrimmed.
struct placeholderMatch {
  size_t end = 0;
  std::string_view name;
};

// The match that starts at pos, if any. The name is the run of non-brace
// characters after "{{"; it must be closed by "}}" right where the run ends,
// so there is at most one way to match from pos.
std::optional<placeholderMatch> matchAt(std::string_view s, size_t pos) {
  // Near the end of the text substr returns fewer than two characters, which compares unequal, so
  // a lone trailing brace needs no length check. pos itself must not lie past the end, or substr
  // throws; parsePlaceholders keeps it below the size.
  if (s.substr(pos, kOpen.size()) != kOpen) return std::nullopt;
  size_t nameStart = pos + kOpen.size();
  size_t nameEnd = s.find_first_of("{}", nameStart);
  // The run stops at the first brace of either kind. In "{{a{b}}" it stops at the inner "{", the
  // next two characters are "{b", and the match is refused.
  if (nameEnd == std::string_view::npos || s.substr(nameEnd, kClose.size()) != kClose) return std::nullopt;
  return placeholderMatch{nameEnd + kClose.size(), s.substr(nameStart, nameEnd - nameStart)};
}

// Non-overlapping occurrences of "{{", counted left to right.
size_t countOpenings(std::string_view s) {
  size_t n = 0;
  // Stepping by two keeps "{{{" at one opening and makes "{{{{" two. parsePlaceholders compares
  // this number with its matches, so a step of one would refuse "{{{a}}", which is accepted now.
  for (size_t pos = s.find(kOpen); pos != std::string_view::npos; pos = s.find(kOpen, pos + kOpen.size())) ++n;
  return n;
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

base::Status quickCommandPayload::FromJson(const base::Json& j) {
  return base::DecodeObject(j, {{"name", name},
                                {"command", command},
                                {"variables", variables},
                                {"scope", scope},
                                {"terminal_enabled", terminalEnabled},
                                {"online_enabled", onlineEnabled},
                                {"sort_order", sortOrder}});
}

base::Result<std::vector<std::string>> parsePlaceholders(std::string_view command) {
  std::vector<std::string_view> raw;
  // No increment in the header because the step differs: one character after a miss, past the
  // closing braces after a match. For "{{{a}}" position 0 misses, since a third brace follows at
  // once, and position 1 matches "a".
  for (size_t pos = 0; pos < command.size();) {
    auto m = matchAt(command, pos);
    if (!m) {
      ++pos;
      continue;
    }
    raw.push_back(m->name);
    pos = m->end;
  }
  // Every "{{" must open a placeholder: a pair without its closing pair, or
  // a brace inside a name, leaves an opening that matched nothing.
  if (countOpenings(command) != raw.size()) return base::Fail("存在未闭合的 {{ 占位符");
  std::vector<std::string> names;
  for (auto name : raw) {
    auto trimmed = base::TrimSpace(name);
    if (trimmed.empty()) return base::Fail("变量名不能为空");
    // Compared after trimming, so "{{ host }}" and "{{host}}" give one name. The copy into a
    // string also frees the result from the caller's command text, which the views in raw still
    // point into.
    if (!contains(names, trimmed)) names.emplace_back(trimmed);
  }
  return names;
}

// Creation and change both pass through here, so the two accept the same payloads. The checks stop
// at the first failure, and their order decides which message the user gets when several things
// are wrong.
base::Result<store::QuickCommand> quickCommandFromPayload(const quickCommandPayload& p) {
  std::string name(base::TrimSpace(p.name));
  if (name.empty()) return base::Fail("名称不能为空");
  if (base::TrimSpace(p.command).empty()) return base::Fail("命令不能为空");
  // There is no default scope: an absent key arrives as an empty string and is refused like any
  // other unknown value. The comparison is exact, so "All" and " all" fail too.
  if (p.scope != "all" && p.scope != "admin") return base::Fail("scope 只能是 all 或 admin");
  // Leaving both flags out therefore passes the check below; it takes an explicit false for both
  // to fail it.
  bool terminalEnabled = p.terminalEnabled.value_or(true);
  bool onlineEnabled = p.onlineEnabled.value_or(true);
  if (!terminalEnabled && !onlineEnabled) return base::Fail("至少勾选一种执行方式");
  auto placeholders = parsePlaceholders(p.command);
  if (!placeholders) return std::unexpected(placeholders.error());

  store::QuickCommand q;
  std::vector<std::string> declared;
  for (const auto& v : p.variables) {
    std::string varName(base::TrimSpace(v.name));
    if (varName.empty()) return base::Fail("变量名不能为空");
    if (contains(declared, varName)) return base::Fail("变量名重复: " + varName);
    declared.push_back(varName);
    q.variables.push_back(store::QuickCommandVariable{varName, v.defaultValue});
  }
  // Neither list holds duplicates, so passing this loop and the next one proves that both contain
  // the same names, though perhaps in another order. With {a, b} used and {a} declared this loop
  // reports b; with {a} used and {a, zz} declared the next one reports zz.
  for (const auto& used : *placeholders) {
    if (!contains(declared, used)) return base::Fail("变量 " + used + " 缺少定义");
  }
  for (const auto& varName : declared) {
    if (!contains(*placeholders, varName)) return base::Fail("变量 " + varName + " 未在命令中使用");
  }
  q.name = std::move(name);
  q.command = p.command;
  q.scope = p.scope;
  q.terminalEnabled = terminalEnabled;
  q.onlineEnabled = onlineEnabled;
  q.sortOrder = p.sortOrder;
  return q;
}

// The per-server route is added to the core's own table here, apart from the fixed paths in
// registerRoutes. The handler keeps this pointer, so the object must stay at its address for as
// long as the core can dispatch requests to it.
CommandsArea::CommandsArea(Core& core) : core(core) {
  core.Routes().Handle("run-command", [this](httpd::ResponseWriter& w, httpd::Request& r, const ServerTarget& t) {
    handleRunCommand(w, r, t.id);
  });
}

void CommandsArea::registerRoutes(httpd::Mux& mux) {
  mux.Handle("/api/quick-commands", core.requireAuth(handlerOf(*this, &CommandsArea::handleQuickCommands)));
  mux.Handle("/api/quick-commands/", core.requireAuth(handlerOf(*this, &CommandsArea::handleQuickCommandByID)));
  mux.Handle("/api/guest/quick-commands", core.requireAnyAuth(handlerOf(*this, &CommandsArea::handleGuestQuickCommands)));
  mux.Handle("/api/servers/batch-run-command", core.requireAuth(handlerOf(*this, &CommandsArea::handleBatchRunCommand)));
}

void CommandsArea::handleQuickCommands(httpd::ResponseWriter& w, httpd::Request& r) {
  if (r.Method() == "GET") {
    auto list = core.store.ListQuickCommands("");
    if (!list) return writeErr(w, 500, list.error().Message());
    return writeJSON(w, 200, base::Json{{"commands", base::JsonList(*list)}});
  }
  if (r.Method() != "POST") return writeMethodNotAllowed(w);
  auto in = decodeBody<quickCommandPayload>(r);
  if (!in) return writeErr(w, 400, "invalid JSON");
  auto rec = quickCommandFromPayload(*in);
  if (!rec) return writeErr(w, 400, rec.error().Message());
  // The store's returned record is sent back rather than rec, because quickCommandFromPayload sets
  // neither id nor times and the client needs them.
  auto created = core.store.CreateQuickCommand(*rec);
  if (!created) return writeErr(w, 500, created.error().Message());
  writeJSON(w, 200, created->ToJson());
}

void CommandsArea::handleQuickCommandByID(httpd::ResponseWriter& w, httpd::Request& r) {
  auto id = base::ParseInt(std::string_view(r.Path()).substr(kRecordPrefix.size()));
  // The id is checked before the method, so a bad id answers 400 whatever the method is.
  if (!id || *id <= 0) return writeErr(w, 400, "invalid id");
  if (r.Method() == "PUT") {
    auto in = decodeBody<quickCommandPayload>(r);
    if (!in) return writeErr(w, 400, "invalid JSON");
    // The record is built from this body alone and nothing is merged from the stored one: a change
    // that omits "terminal_enabled" hands the store true, even if the command had it off before.
    auto rec = quickCommandFromPayload(*in);
    if (!rec) return writeErr(w, 400, rec.error().Message());
    if (!core.store.UpdateQuickCommand(*id, *rec)) return writeErr(w, 404, "快捷命令不存在");
    return writeOK(w);
  }
  if (r.Method() == "DELETE") {
    if (!core.store.DeleteQuickCommand(*id)) return writeErr(w, 404, "快捷命令不存在");
    return writeOK(w);
  }
  writeMethodNotAllowed(w);
}

void CommandsArea::handleGuestQuickCommands(httpd::ResponseWriter& w, httpd::Request& r) {
  if (r.Method() != "GET") return writeMethodNotAllowed(w);
  // The scope is fixed here and not taken from the request, so a caller cannot widen the list to
  // the "admin" commands.
  auto list = core.store.ListQuickCommands("all");
  if (!list) return writeErr(w, 500, list.error().Message());
  writeJSON(w, 200, base::Json{{"commands", base::JsonList(*list)}});
}

}  // namespace varnok::server
