// Quick commands: placeholders, validation, routes and scope.
#include "internal/server/commands/quickcommands.h"

#include <gtest/gtest.h>

#include "internal/server/testing/apptest.h"

namespace varnok::server {
namespace {

using testing::Harness;

// A non-empty err means the parse must fail with that exact message, and want is then ignored.
// Otherwise want is compared in order, so the case with count before host also pins the order of
// first appearance.
TEST(QuickCommands, ParsePlaceholders) {
  struct Case {
    std::string_view command;
    std::vector<std::string> want;
    std::string_view err;
  };
  const Case cases[] = {
      {"uptime", {}, ""},
      {"echo {{ host }} and {{host}}", {"host"}, ""},
      {"ping -c {{count}} {{ host}} {{count }}", {"count", "host"}, ""},
      {"echo {{\u3000名字\t}}", {"名字"}, ""},
      {"echo {{{a}}", {"a"}, ""},  // the first brace is plain text
      {"echo {{{{a}}", {}, "存在未闭合的 {{ 占位符"},
      {"echo {{host}", {}, "存在未闭合的 {{ 占位符"},
      {"echo {{a{b}}", {}, "存在未闭合的 {{ 占位符"},
      {"echo {{a}} {{", {}, "存在未闭合的 {{ 占位符"},
      {"echo {{ }}", {}, "变量名不能为空"},
      {"echo {{}}", {}, "变量名不能为空"},
      {"awk '{print $1}' {{file}}", {"file"}, ""},  // single braces are plain text
      {"echo }} {{x}}", {"x"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto got = parsePlaceholders(c.command);
    if (!c.err.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

// A payload that is valid apart from what the arguments bring in, so that a case can spoil one
// field and be sure which rule answers. Both flags stay unset, which lets the tests see the
// defaults applied.
quickCommandPayload payload(std::string command, std::vector<store::QuickCommandVariable> vars = {}) {
  quickCommandPayload p;
  p.name = "n";
  p.command = std::move(command);
  p.variables = std::move(vars);
  p.scope = "all";
  return p;
}

// Each refused case must give its exact message, since that text is what the routes pass on to the
// user. Accepted cases are only checked for success in the loop; the stored values are looked at
// once, after it.
TEST(QuickCommands, Rules) {
  struct Case {
    std::string_view label;
    quickCommandPayload p;
    std::string_view err;
  };
  auto blankName = payload("uptime");
  blankName.name = " \t";
  blankName.command = "  ";  // the name is looked at first
  auto blankCommand = payload(" \n ");
  auto scopeUpper = payload("uptime");
  scopeUpper.scope = "All";
  auto scopePadded = payload("uptime");
  scopePadded.scope = " all";
  auto scopeAbsent = payload("uptime");
  scopeAbsent.scope = "";
  auto neither = payload("uptime");
  neither.terminalEnabled = false;
  neither.onlineEnabled = false;
  // Counterpart of the case above: one way of running switched off is still accepted as long as
  // the other one stays on by default.
  auto onlyOnline = payload("uptime");
  onlyOnline.terminalEnabled = false;
  const Case cases[] = {
      {"blank name", blankName, "名称不能为空"},
      {"blank command", blankCommand, "命令不能为空"},
      {"scope with a capital", scopeUpper, "scope 只能是 all 或 admin"},
      {"scope with blanks", scopePadded, "scope 只能是 all 或 admin"},
      {"scope absent", scopeAbsent, "scope 只能是 all 或 admin"},
      {"no way to run", neither, "至少勾选一种执行方式"},
      {"only online", onlyOnline, ""},
      {"unclosed", payload("echo {{host}"), "存在未闭合的 {{ 占位符"},
      {"blank variable", payload("echo {{a}}", {{" ", ""}}), "变量名不能为空"},
      {"duplicate after trimming", payload("echo {{a}}", {{"a", ""}, {" a ", "x"}}), "变量名重复: a"},
      {"placeholder not declared", payload("echo {{a}} {{b}}", {{"a", ""}}), "变量 b 缺少定义"},
      {"variable unused", payload("echo {{a}}", {{"a", ""}, {"zz", "1"}}), "变量 zz 未在命令中使用"},
      {"variable without placeholders", payload("uptime", {{"a", ""}}), "变量 a 未在命令中使用"},
      {"ok", payload("echo {{ host }} and {{host}}", {{" host ", " 1.2.3.4 "}}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = quickCommandFromPayload(c.p);
    if (!c.err.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
  }
  // The placeholder and the declaration are both padded, so this passes only if the two sides are
  // trimmed before they are matched. The command must still come back with its blanks.
  auto q = quickCommandFromPayload(payload("echo {{ host }} and {{host}}", {{" host ", " 1.2.3.4 "}}));
  ASSERT_TRUE(q.has_value());
  ASSERT_EQ(q->variables.size(), 1u);
  EXPECT_EQ(q->variables[0].name, "host");
  EXPECT_EQ(q->variables[0].defaultValue, " 1.2.3.4 ");  // defaults as sent
  EXPECT_EQ(q->command, "echo {{ host }} and {{host}}");
  EXPECT_TRUE(q->terminalEnabled);
  EXPECT_TRUE(q->onlineEnabled);
}

// One harness carries the whole life of two commands, and the steps build on each other: the ids
// kept in logs and reboot, the sort orders and the scopes set early decide what the later lists
// must show. Moving a request changes the expectations after it.
TEST(QuickCommands, Routes) {
  Harness h;
  auto admin = h.AdminClient();
  // Compared as raw text, so an empty store must answer with an empty array, not null or a missing
  // key.
  EXPECT_EQ(admin.Get("/api/quick-commands").body, "{\"commands\":[]}\n");
  EXPECT_EQ(admin.Post("/api/quick-commands", "nope").Json()["error"], "invalid JSON");
  // Well-formed JSON with a string where a number belongs: the decode fails, and the answer is the
  // same as for a body that is not JSON at all.
  EXPECT_EQ(admin.Post("/api/quick-commands", R"({"name":"x","command":"ls","scope":"all","sort_order":"1"})")
                .Json()["error"],
            "invalid JSON");
  // This one decodes and gets as far as the validation, where the placeholder has no declaration.
  EXPECT_EQ(admin.Post("/api/quick-commands", R"({"name":"x","command":"echo {{a}}","scope":"all"})").Json()["error"],
            "变量 a 缺少定义");
  EXPECT_EQ(admin.Get("/api/quick-commands").Json()["commands"].size(), 0u);  // nothing stored on a failure

  auto created = admin.Post("/api/quick-commands", R"({"name":" 看日志 ","command":"tail -n {{ n }} {{file}}",
      "variables":[{"name":"n","default":"50"},{"name":" file ","default":""}],"scope":"all","sort_order":2})");
  ASSERT_EQ(created.status, 200) << created.body;
  auto q = created.Json();
  EXPECT_EQ(q["name"], "看日志");
  EXPECT_EQ(q["variables"], base::Json::parse(R"([{"name":"n","default":"50"},{"name":"file","default":""}])"));
  EXPECT_EQ(q["terminal_enabled"], true);
  EXPECT_EQ(q["online_enabled"], true);
  EXPECT_FALSE(q["created_at"].get<std::string>().empty());
  int64_t logs = q["id"];

  // An explicit null must count like an absent key and give true, while the explicit false for the
  // other flag is kept. One way of running remains, so the payload is accepted.
  auto adminOnly = admin.Post("/api/quick-commands",
                              R"({"name":"reboot","command":"reboot","scope":"admin","sort_order":1,
                                  "terminal_enabled":null,"online_enabled":false})");
  ASSERT_EQ(adminOnly.status, 200);
  EXPECT_EQ(adminOnly.Json()["terminal_enabled"], true);
  EXPECT_EQ(adminOnly.Json()["online_enabled"], false);
  EXPECT_EQ(adminOnly.Json()["variables"], base::Json::array());
  int64_t reboot = adminOnly.Json()["id"];

  // Ordered by sort order, then id.
  auto list = admin.Get("/api/quick-commands").Json()["commands"];
  // The reboot command was created second but has sort order 1 against 2, so it comes first;
  // ordering by id alone would fail here.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], reboot);
  EXPECT_EQ(list[1]["id"], logs);

  // Only scope "all" for everyone, the administrator included.
  auto shared = admin.Get("/api/guest/quick-commands").Json()["commands"];
  ASSERT_EQ(shared.size(), 1u);
  EXPECT_EQ(shared[0]["id"], logs);
  // The administrator passes the route's guard, so the 405 comes from the handler's own method
  // check.
  EXPECT_EQ(admin.Post("/api/guest/quick-commands", "{}").status, 405);
  auto stranger = h.NewClient();
  EXPECT_EQ(stranger.Get("/api/guest/quick-commands").status, 401);
  // As long as a live guest token, but no guest session was opened in this test, so it must be
  // refused like no token at all.
  EXPECT_EQ(stranger.Get("/api/guest/quick-commands?guest=" + std::string(64, 'a')).status, 401);
  EXPECT_EQ(stranger.Get("/api/quick-commands").status, 401);

  std::string path = "/api/quick-commands/" + std::to_string(logs);
  // The scope is refused before the store is touched, so the command is still there for the change
  // that follows.
  EXPECT_EQ(admin.Put(path, R"({"name":"x","command":"ls","scope":"guest"})").Json()["error"],
            "scope 只能是 all 或 admin");
  // Changes several things at once for the checks below: sort order -1 puts the command ahead of
  // reboot's 1, the body without variables must clear the two stored ones, and scope "admin" must
  // take it off the shared list.
  ASSERT_EQ(admin.Put(path, R"({"name":"uptime","command":"uptime","scope":"admin","sort_order":-1})").status, 200);
  list = admin.Get("/api/quick-commands").Json()["commands"];
  EXPECT_EQ(list[0]["name"], "uptime");
  EXPECT_EQ(list[0]["variables"], base::Json::array());
  EXPECT_NE(list[0]["updated_at"], base::Json());
  // Both commands now have scope "admin", so nothing is left to share.
  EXPECT_EQ(admin.Get("/api/guest/quick-commands").Json()["commands"].size(), 0u);

  // A change of a missing command is validated first, then answers 404.
  EXPECT_EQ(admin.Put("/api/quick-commands/999", R"({"name":"","command":"ls","scope":"all"})").Json()["error"],
            "名称不能为空");
  EXPECT_EQ(admin.Put("/api/quick-commands/999", R"({"name":"a","command":"ls","scope":"all"})").Json()["error"],
            "快捷命令不存在");
  // Zero and -3 parse as numbers and fail the range check; "x" and the empty rest after the final
  // slash do not parse. All four must give the same message.
  for (const char* bad : {"/api/quick-commands/0", "/api/quick-commands/-3", "/api/quick-commands/x",
                          "/api/quick-commands/"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(admin.Delete(bad).Json()["error"], "invalid id");
  }
  // The command still exists at this point, so the 405 shows that a single record cannot be read
  // by its path; the list is the way to read it.
  EXPECT_EQ(admin.Get(path).status, 405);
  EXPECT_EQ(admin.Delete(path).status, 200);
  // Deleting again is an error rather than a silent success, which also shows that the first
  // deletion took effect.
  EXPECT_EQ(admin.Delete(path).Json()["error"], "快捷命令不存在");
}

}  // namespace
}  // namespace varnok::server
