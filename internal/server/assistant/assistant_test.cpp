// The assistant's routes through the real HTTP server, with the fake
// chat-completions provider in place of a real one: providers, models and
// their test, AI settings, chat history, one-shot and streamed assistance,
// and the agent routes up to the point where a server is needed (runs here
// target an address where nothing listens; the integration tests run
// commands on the test sshd).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/agent/manager.h"
#include "internal/crypto/sealer.h"
#include "internal/server/assistant/aitest_support.h"
#include "internal/server/assistant/assistant.h"
#include "internal/server/testing/apptest.h"
#include "internal/store/store.h"
#include "tests/fakeai/fakeai.h"

namespace varnok::server {
namespace {

using namespace std::chrono_literals;
using aitest::SSEStream;
using testing::Harness;

// A failed start is recorded as a test failure and gives null. Each test declares the fake before
// its Harness, so the app is destroyed first and the fake outlives the calls made to it.
std::unique_ptr<fakeai::Server> startFake() {
  auto s = fakeai::Server::Start();
  EXPECT_TRUE(s.has_value());
  return s ? std::move(*s) : nullptr;
}

// The name, address and key go between quotes unescaped, so callers must pass text without quotes
// or backslashes. models is spliced in as raw JSON and has to be a whole array.
std::string providerBody(const std::string& baseURL, const std::string& key, const std::string& models) {
  return R"({"name":"p","base_url":")" + baseURL + R"(","api_key":")" + key + R"(","models":)" + models + "}";
}

// A provider pointing at the fake, with one model; answers the model id.
int64_t addProvider(testing::Client& c, const fakeai::Server& fake, const std::string& key = "sk-test") {
  // The model has a temperature and no top_p, and ModelTest relies on that pair to check what is
  // sent and what is left out.
  auto r = c.Post("/api/ai/providers", providerBody(fake.BaseURL(), key, R"([{"name":"m1","temperature":0.2}])"));
  EXPECT_EQ(r.status, 200) << r.body;
  return r.Json()["models"][0]["id"].get<int64_t>();
}

TEST(AIProviders, CreateListUpdateDelete) {
  Harness h;
  auto c = h.AdminClient();
  // With no providers the list is null rather than an empty array, and the body ends in a newline.
  // The whole body is compared so that a change in either shows up.
  EXPECT_EQ(c.Get("/api/ai/providers").body, "{\"providers\":null}\n");
  EXPECT_EQ(h.NewClient().Get("/api/ai/providers").status, 401);

  struct Case {
    std::string body, error;
  };
  // Values of nothing but spaces count as missing. The order of the checks matters too: the fifth
  // body has both a blank name and no models, and the name is what gets reported. A field of the
  // wrong type gives the same error as text that is not JSON.
  const Case bad[] = {
      {"nope", "invalid JSON"},
      {R"({"name":"p","base_url":" ","models":[{"name":"m"}]})", "name/base_url are required"},
      {R"({"name":"p","base_url":"http://x","models":[]})", "至少需要一个模型"},
      {R"({"name":"p","base_url":"http://x","models":[{"name":"   "}]})", "模型名不能为空"},
      {R"({"name":" ","models":[]})", "name/base_url are required"},
      {R"({"name":1})", "invalid JSON"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.body);
    auto r = c.Post("/api/ai/providers", b.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.Json()["error"], b.error);
  }

  auto created = c.Post("/api/ai/providers",
                        R"({"name":"OpenAI","base_url":"http://127.0.0.1:1/v1","api_key":"sk-secret",
                            "models":[{"name":"a","temperature":0,"top_p":null},{"name":"b","top_p":0.9}]})");
  ASSERT_EQ(created.status, 200);
  auto p = created.Json();
  // The key is blanked even in the reply to the very request that set it.
  EXPECT_EQ(p["api_key"], "");
  EXPECT_FALSE(p["created_at"].get<std::string>().empty());
  ASSERT_EQ(p["models"].size(), 2u);
  // A temperature of 0 is a real value and must survive as 0, while a null top_p stays unset. Code
  // that treated 0 as "not given" would fail here.
  EXPECT_EQ(p["models"][0]["temperature"], 0);
  EXPECT_TRUE(p["models"][0]["top_p"].is_null());
  int64_t id = p["id"];
  EXPECT_EQ(created.body.find("sk-secret"), std::string::npos);

  // The key is stored sealed and never listed.
  auto stored = h.store->GetAIProvider(id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_NE(stored->apiKey, "sk-secret");
  EXPECT_EQ(*h.crypto->Decrypt(stored->apiKey), "sk-secret");
  auto list = c.Get("/api/ai/providers");
  EXPECT_EQ(list.Json()["providers"][0]["api_key"], "");
  // The sealed form must not leak into the list either, so the search is for the stored text and
  // not for the plain key.
  EXPECT_EQ(list.body.find(stored->apiKey), std::string::npos);

  // An empty key keeps the stored one; the models get new ids.
  std::string path = "/api/ai/providers/" + std::to_string(id);
  ASSERT_EQ(c.Put(path, R"({"name":"O2","base_url":"http://127.0.0.1:1/v1","models":[{"name":"a"}]})").status, 200);
  auto after = h.store->GetAIProvider(id);
  EXPECT_EQ(after->apiKey, stored->apiKey);
  EXPECT_EQ(after->name, "O2");
  // Two models were created, and the new id must be above that of the second one. This shows that
  // the old rows' ids are not handed out again, so a saved id cannot come to mean a different
  // model.
  EXPECT_GT(after->models[0].id, p["models"][1]["id"].get<int64_t>());
  ASSERT_EQ(c.Put(path, R"({"name":"O2","base_url":"http://x","api_key":"k2","models":[{"name":"a"}]})").status, 200);
  EXPECT_EQ(*h.crypto->Decrypt(h.store->GetAIProvider(id)->apiKey), "k2");

  // The path that ends in a slash still reaches the handler for one provider, where its empty id
  // fails to parse just as "abc" does.
  for (const char* badPath : {"/api/ai/providers/abc", "/api/ai/providers/"}) {
    SCOPED_TRACE(badPath);
    EXPECT_EQ(c.Delete(badPath).Json()["error"], "invalid id");
  }
  EXPECT_EQ(c.Do("PATCH", path).status, 405);
  // An unknown id gets the same answer whether the stored key would have to be kept, as here, or a
  // new one is supplied, as in the next request.
  EXPECT_EQ(c.Put("/api/ai/providers/999", R"({"name":"x","base_url":"y","models":[{"name":"a"}]})").Json()["error"],
            "provider not found");
  EXPECT_EQ(c.Put("/api/ai/providers/999", R"({"name":"x","base_url":"y","api_key":"k","models":[{"name":"a"}]})")
                .Json()["error"],
            "provider not found");
  EXPECT_EQ(c.Delete(path).status, 200);
  // Deleting twice is an error, not a silent success.
  EXPECT_EQ(c.Delete(path).Json()["error"], "provider not found");
  EXPECT_EQ(c.Do("PATCH", "/api/ai/providers").status, 405);
}

TEST(AIProviders, ModelTest) {
  auto fake = startFake();
  Harness h;
  auto c = h.AdminClient();
  // Id 0 stands for the default model. With no model at all there is nothing to fall back to, and
  // the answer tells the user where to add one.
  EXPECT_EQ(c.Post("/api/ai/models/0/test", "").Json()["error"], "未配置 AI 模型，请先到 AI 设置添加");
  int64_t model = addProvider(c, *fake);
  std::string path = "/api/ai/models/" + std::to_string(model) + "/test";

  // Replies are queued ahead of the request, because the handler calls the provider before it
  // answers and the fake needs something to give it.
  fake->Push(fakeai::ChatCompletion("pong"));
  auto ok = c.Get(path);  // any method
  EXPECT_EQ(ok.body, "{\"ok\":true}\n");
  auto reqs = fake->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("authorization"), "Bearer sk-test");
  auto sent = *reqs[0].JSON();
  EXPECT_EQ(sent["model"], "m1");
  EXPECT_EQ(sent["temperature"], 0.2);
  // An unset option is left out of the request altogether instead of being sent as null or 0, so
  // the provider's own default applies.
  EXPECT_FALSE(sent.contains("top_p"));
  EXPECT_EQ(sent["stream"], false);
  // Only the last message is pinned, which leaves the handler free to put others before it.
  EXPECT_EQ(sent["messages"].back()["content"], "ping");

  // A provider that refuses is a result of the test, not a failure of the route: the status stays
  // 200 and ok turns false. The one-shot assist route answers 502 for the same refusal.
  fake->Push(fakeai::ErrorResponse(401, R"({"error":"bad key"})"));
  auto failed = c.Post(path, "");
  EXPECT_EQ(failed.status, 200);
  EXPECT_EQ(failed.Json()["ok"], false);
  // What failed first, in the user's words, the provider's answer under it.
  EXPECT_EQ(failed.Json()["error"], "AI 供应商拒绝了 API 密钥（请检查密钥是否正确、是否有权使用该模型）\nAI API error 401: {\"error\":\"bad key\"}");

  // The default model (id 0), a missing one, and paths that are no test.
  fake->Push(fakeai::ChatCompletion("pong"));
  EXPECT_EQ(c.Post("/api/ai/models/0/test", "").Json()["ok"], true);
  EXPECT_EQ(c.Post("/api/ai/models/999/test", "").Json()["error"], "model not found");
  EXPECT_EQ(c.Post("/api/ai/models/999/test", "").status, 404);
  // Without the /test ending the path has no method it accepts, even for a model that exists.
  EXPECT_EQ(c.Get("/api/ai/models/" + std::to_string(model)).status, 405);
  EXPECT_EQ(c.Get("/api/ai/models/x/test").Json()["error"], "invalid id");
}

TEST(AIProviders, PlainStoredKeyIsSealedOnFirstUse) {
  auto fake = startFake();
  Harness h;
  auto c = h.AdminClient();
  // The row goes straight into the store, past the route that seals keys, which leaves a plain key
  // such as the create route never writes.
  store::AIProvider p;
  p.name = "legacy";
  p.baseURL = fake->BaseURL();
  p.apiKey = "sk-plain-old";
  p.models.push_back(store::AIModel{0, 0, "m", std::nullopt, std::nullopt});
  // The returned copy carries the ids that the store assigned, kept here to compare with the row
  // after sealing.
  auto created = h.store->CreateAIProvider(p);
  ASSERT_TRUE(created.has_value());

  fake->Push(fakeai::ChatCompletion("pong"));
  EXPECT_EQ(c.Post("/api/ai/models/0/test", "").Json()["ok"], true);
  // The call that finds the plain key already uses it as it stands, so the user has nothing to
  // enter again.
  EXPECT_EQ(fake->Requests()[0].Header("authorization"), "Bearer sk-plain-old");
  // Sealing must change the key and nothing else. An ordinary provider update gives the models new
  // ids, and doing that here would leave a saved default model id pointing at nothing.
  auto stored = h.store->GetAIProvider(created->id)->apiKey;
  EXPECT_NE(stored, "sk-plain-old");
  EXPECT_EQ(*h.crypto->Decrypt(stored), "sk-plain-old");
  // The models kept their ids, and the sealed key keeps working.
  EXPECT_EQ(h.store->GetAIProvider(created->id)->models[0].id, created->models[0].id);
  fake->Push(fakeai::ChatCompletion("pong"));
  EXPECT_EQ(c.Post("/api/ai/models/0/test", "").Json()["ok"], true);
  // This call starts from the sealed value, so the same header proves that the key was decrypted
  // before it was sent.
  EXPECT_EQ(fake->Requests()[1].Header("authorization"), "Bearer sk-plain-old");
}

// Resolution is asked for directly and no request goes out, so the made-up addresses are never
// contacted and no fake is needed.
TEST(AIProviders, ModelResolution) {
  Harness h;
  auto c = h.AdminClient();
  auto first = c.Post("/api/ai/providers", providerBody("http://a", "", R"([{"name":"a1"},{"name":"a2"}])")).Json();
  auto second = c.Post("/api/ai/providers", providerBody("http://b", "kb", R"([{"name":"b1","top_p":0.5}])")).Json();
  int64_t a2 = first["models"][1]["id"], b1 = second["models"][0]["id"];

  // With no default saved, id 0 means the first model of the first provider. Its empty key comes
  // through as empty and does not make the lookup fail.
  auto cfg = h.app->Assistant().modelConfig(0);
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->Model, "a1");
  EXPECT_EQ(cfg->APIKey, "");
  EXPECT_EQ(cfg->Timeout, std::chrono::seconds(120));

  // The default is kept as decimal text and read at each lookup, so the change counts at once
  // without a restart.
  ASSERT_TRUE(h.store->SetSetting("ai_default_model_id", std::to_string(b1)).has_value());
  cfg = h.app->Assistant().modelConfig(0);
  EXPECT_EQ(cfg->Model, "b1");
  EXPECT_EQ(cfg->APIKey, "kb");
  EXPECT_EQ(cfg->TopP, 0.5);
  // An explicit id wins over the saved default, which at this point is b1.
  EXPECT_EQ(h.app->Assistant().modelConfig(a2)->Model, "a2");

  // Updating the provider renumbers its models: the stale default falls
  // back to the first model, an explicit old id is gone.
  ASSERT_EQ(c.Put("/api/ai/providers/" + std::to_string(second["id"].get<int64_t>()),
                  providerBody("http://b", "", R"([{"name":"b1"}])"))
                .status,
            200);
  EXPECT_EQ(h.app->Assistant().modelConfig(0)->Model, "a1");
  EXPECT_EQ(h.app->Assistant().modelConfig(b1).error().Message(), "model not found");
}

TEST(AISettings, ReadWriteAndConcurrency) {
  Harness h;
  auto c = h.AdminClient();
  // Every value is a string, numbers included, and the keys come in alphabetical order. The empty
  // ones are settings that have no value to report, while the rest show their defaults.
  EXPECT_EQ(c.Get("/api/ai/settings").body,
            R"({"default_model_id":"","default_reasoning":"max","history_rounds":"","step_timeout":"600",)"
            R"("max_concurrent":"8","max_steps":"0","run_timeout":"0"})"
            "\n");
  // The running agent manager has to agree with what the settings page reports.
  EXPECT_EQ(h.app->Assistant().Agents().MaxConcurrent(), 8);

  struct Case {
    std::string body, error;
  };
  // The numbers sit just outside the ranges: 0 and 51, 29, 21. Spaces are not trimmed, so " 3" is
  // refused, and a bare number in place of a string fails already while the body is decoded.
  const Case bad[] = {
      {R"({"default_reasoning":"extreme"})", "invalid reasoning level"},
      {R"({"history_rounds":"51"})", "history_rounds must be 1-50"},
      {R"({"history_rounds":"0"})", "history_rounds must be 1-50"},
      {R"({"step_timeout":"29"})", "step_timeout must be 30-3600"},
      {R"({"max_concurrent":"21"})", "max_concurrent must be 1-20"},
      {R"({"max_concurrent":" 3"})", "max_concurrent must be 1-20"},
      {R"({"history_rounds":20})", "invalid JSON"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.body);
    EXPECT_EQ(c.Put("/api/ai/settings", b.body).Json()["error"], b.error);
  }
  EXPECT_EQ(c.Get("/api/ai/settings").Json()["history_rounds"], "");  // nothing written

  // "+5" parses as 5 but is kept as typed. The model id 7 is accepted although this test has no
  // models, so the route does not check that the default exists.
  ASSERT_EQ(c.Put("/api/ai/settings", R"({"default_model_id":"7","default_reasoning":"high","history_rounds":"+5",
                                          "step_timeout":"30","max_concurrent":"3","max_steps":"9"})")
                .status,
            200);
  auto got = c.Get("/api/ai/settings").Json();
  EXPECT_EQ(got["history_rounds"], "+5");
  EXPECT_EQ(got["max_concurrent"], "3");
  // The 9 that was sent is ignored: max_steps is reported as "0" whatever the client asks for.
  EXPECT_EQ(got["max_steps"], "0");
  // Saving changes the limit of the running manager too, with no restart in between.
  EXPECT_EQ(h.app->Assistant().Agents().MaxConcurrent(), 3);
  EXPECT_EQ(h.app->Assistant().agentStepTimeout(), std::chrono::seconds(30));

  // Only one key given: the other four are emptied and report their defaults.
  ASSERT_EQ(c.Put("/api/ai/settings", R"({"default_reasoning":"low"})").status, 200);
  got = c.Get("/api/ai/settings").Json();
  EXPECT_EQ(got["default_reasoning"], "low");
  EXPECT_EQ(got["step_timeout"], "600");
  EXPECT_EQ(got["max_concurrent"], "8");
  EXPECT_EQ(got["default_model_id"], "");
  // An emptied setting has to reach the manager as well. If only the store were cleared, the old
  // limit of 3 would stay in force.
  EXPECT_EQ(h.app->Assistant().Agents().MaxConcurrent(), 8);
  EXPECT_EQ(c.Delete("/api/ai/settings").status, 405);

  // Stored values outside the ranges fall back to the defaults.
  struct Stored {
    std::string stepTimeout, maxConcurrent;
    int64_t wantStep;
    int wantMax;
  };
  // The first two rows lie just outside both ranges. The third shows that each setting falls back
  // alone: "x" gives 600 while the valid "1" is kept. The last has both upper ends, which still
  // count as valid.
  const Stored stored[] = {{"29", "0", 600, 8}, {"3601", "21", 600, 8}, {"x", "1", 600, 1}, {"3600", "20", 3600, 20}};
  for (const auto& s : stored) {
    SCOPED_TRACE(s.stepTimeout);
    // Writing to the store directly goes past the checks of the PUT route, so the reading side has
    // to hold the range by itself.
    ASSERT_TRUE(h.store->SetSetting("ai_agent_step_timeout", s.stepTimeout).has_value());
    ASSERT_TRUE(h.store->SetSetting("ai_agent_max_concurrent", s.maxConcurrent).has_value());
    EXPECT_EQ(h.app->Assistant().agentStepTimeout().count(), s.wantStep);
    EXPECT_EQ(h.app->Assistant().agentMaxConcurrent(), s.wantMax);
  }
}

TEST(AIConcurrency, StoredSettingAppliesAtStart) {
  Harness h([](AppOptions&) {});
  ASSERT_TRUE(h.store->SetSetting("ai_agent_max_concurrent", "2").has_value());
  // The second app borrows the first one's store, so h must outlive it, which the order of
  // declaration ensures. The first app was built before the setting was written, and only a fresh
  // start can show that the stored value is picked up.
  Harness again([&](AppOptions& o) { o.store = h.store.get(); });
  EXPECT_EQ(again.app->Assistant().Agents().MaxConcurrent(), 2);
}

TEST(AIHistory, SessionsAndMessages) {
  Harness h;
  auto c = h.AdminClient();
  EXPECT_EQ(c.Get("/api/ai/sessions").body, "{\"sessions\":null}\n");
  // An empty body is not taken as an empty object; a client that wants the default title has to
  // send {}.
  EXPECT_EQ(c.Post("/api/ai/sessions", "").Json()["error"], "invalid JSON");
  auto s1 = c.Post("/api/ai/sessions", R"({"title":""})");
  ASSERT_EQ(s1.status, 200);
  // An empty title is replaced by the default one, and with no messages yet the preview key is
  // absent instead of being empty.
  EXPECT_EQ(s1.Json()["title"], "新会话");
  EXPECT_FALSE(s1.Json().contains("preview"));
  int64_t id = s1.Json()["id"];
  EXPECT_EQ(c.Post("/api/ai/sessions", "{}").Json()["id"], id);  // the empty one again
  std::string base = "/api/ai/sessions/" + std::to_string(id);

  EXPECT_EQ(c.Get(base + "/messages").body, "{\"messages\":null}\n");
  // Reading an unknown session looks the same as reading an empty one, whereas writing to one is
  // refused, as the end of this test shows.
  EXPECT_EQ(c.Get("/api/ai/sessions/999/messages").body, "{\"messages\":null}\n");
  struct Case {
    std::string body, error;
  };
  // The stored role is "ai", so the provider's word "assistant" is refused. The role is checked
  // first, and a body that cannot be read has none, hence the role error for "nope".
  const Case bad[] = {
      {R"({"role":"assistant","content":"x"})", "role must be user or ai"},
      {"nope", "role must be user or ai"},
      {R"({"role":"user","content":"  "})", "content is required"},
  };
  for (const auto& b : bad) EXPECT_EQ(c.Post(base + "/messages", b.body).Json()["error"], b.error);
  // The content is itself JSON text with quotes and non-ASCII characters, and it must come back
  // exactly as sent, not parsed or escaped a second time.
  auto m1 = c.Post(base + "/messages", R"({"role":"user","content":"{\"q\":\"磁盘\"}"})");
  ASSERT_EQ(m1.status, 200);
  int64_t mid = m1.Json()["id"];
  auto m2 = c.Post(base + "/messages", R"({"role":"ai","content":"answer"})");
  EXPECT_NE(c.Post("/api/ai/sessions", "{}").Json()["id"], id);  // no longer empty: a new one

  auto msgs = c.Get(base + "/messages").Json()["messages"];
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0]["content"], "{\"q\":\"磁盘\"}");
  EXPECT_EQ(msgs[1]["role"], "ai");

  // A message is found by its own id, whatever session the path names.
  EXPECT_EQ(c.Put("/api/ai/sessions/424242/messages/" + std::to_string(m2.Json()["id"].get<int64_t>()),
                  R"({"content":"longer answer"})")
                .status,
            200);
  EXPECT_EQ(c.Put(base + "/messages/" + std::to_string(mid), R"({"content":" "})").Json()["error"], "content is required");
  EXPECT_EQ(c.Put(base + "/messages/99999", R"({"content":"x"})").Json()["error"], "消息不存在");
  EXPECT_EQ(c.Put(base + "/messages/x", R"({"content":"x"})").Json()["error"], "invalid message id");
  EXPECT_EQ(c.Get(base + "/messages/" + std::to_string(mid)).status, 405);

  // A trailing slash is accepted for a rename, and further down so is an unknown last segment.
  ASSERT_EQ(c.Put(base + "/", R"({"title":"磁盘检查"})").status, 200);
  auto list = c.Get("/api/ai/sessions").Json()["sessions"];
  bool found = false;
  // Two sessions exist by now, so the right one is looked up by id and the test does not depend on
  // the order of the list.
  for (const auto& s : list) {
    if (s["id"] == id) {
      found = true;
      EXPECT_EQ(s["title"], "磁盘检查");
      EXPECT_EQ(s["message_count"], 2);
      // The preview follows the edit: it shows the new text of the last message, not the "answer"
      // first stored.
      EXPECT_EQ(s["preview"], "longer answer");
    }
  }
  EXPECT_TRUE(found);
  ASSERT_EQ(c.Put(base + "/other", R"({"title":""})").status, 200);  // renames too
  // Both sessions now carry the default title, one from its creation and one from the empty
  // rename, so the first entry matches in either order.
  EXPECT_EQ(c.Get("/api/ai/sessions").Json()["sessions"][0]["title"], "新会话");

  EXPECT_EQ(c.Get("/api/ai/sessions/").Json()["error"], "invalid path");
  EXPECT_EQ(c.Get("/api/ai/sessions/x/messages").Json()["error"], "invalid session id");
  EXPECT_EQ(c.Put(base, "x").Json()["error"], "invalid JSON");
  EXPECT_EQ(c.Get(base).status, 405);
  // A session that still has messages can be deleted. Afterwards a second delete, a rename and a
  // new message each report that it does not exist.
  EXPECT_EQ(c.Delete(base).status, 200);
  EXPECT_EQ(c.Delete(base).Json()["error"], "会话不存在");
  EXPECT_EQ(c.Put(base, R"({"title":"x"})").Json()["error"], "会话不存在");
  EXPECT_EQ(c.Post(base + "/messages", R"({"role":"user","content":"x"})").Json()["error"], "会话不存在");
  EXPECT_EQ(h.NewClient().Get("/api/ai/sessions").status, 401);
}

TEST(AIAssist, WholeAnswer) {
  auto fake = startFake();
  Harness h;
  auto c = h.AdminClient();
  EXPECT_EQ(c.Post("/api/ai/assist", R"({"prompt":"x"})").Json()["error"], "未配置 AI 模型，请先到 AI 设置添加");
  addProvider(c, *fake);
  EXPECT_EQ(c.Post("/api/ai/assist", R"({"prompt":""})").Json()["error"], "prompt is required");
  // A body that cannot be parsed counts as one without a prompt, so there is no separate JSON
  // error on this route.
  EXPECT_EQ(c.Post("/api/ai/assist", "nope").Json()["error"], "prompt is required");
  EXPECT_EQ(c.Post("/api/ai/assist", R"({"prompt":"x","model_id":999})").Json()["error"], "model not found");
  EXPECT_EQ(h.NewClient().Post("/api/ai/assist", R"({"prompt":"x"})").status, 401);

  // The answer comes wrapped in a code fence, and the route strips the fence and its language tag.
  // What is left is the bare command "df -h", ready to be used.
  fake->Push(fakeai::ChatCompletion("```bash\ndf -h\n```"));
  // Any method is accepted, even a GET with a body. A prompt of three spaces passes as well, since
  // here only an empty one is refused; the agent route also turns away blank ones.
  auto r = c.Do("GET", "/api/ai/assist",
                R"({"prompt":"   ","reasoning_effort":"low","history":[{"role":"user","content":"q1"},
                    {"role":"assistant","content":"a1"},{"role":"tool","content":"t"}]})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"content\":\"df -h\"}\n");
  auto sent = *fake->Requests().back().JSON();
  EXPECT_EQ(sent["reasoning_effort"], "low");
  // One message put in front, three from the history and the prompt make five. So index 3 is the
  // tool entry and index 4 the prompt, sent with its spaces intact.
  ASSERT_EQ(sent["messages"].size(), 5u);
  EXPECT_EQ(sent["messages"][3]["role"], "user");  // the tool entry goes as the user's
  EXPECT_EQ(sent["messages"][4]["content"], "   ");

  fake->Push(fakeai::ErrorResponse(401, R"({"error":"invalid key"})"));
  auto failed = c.Post("/api/ai/assist", R"({"prompt":"x"})");
  // The provider's failure becomes a 502 here, because the route has no other result to give.
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.Json()["error"], "AI 调用失败: AI 供应商拒绝了 API 密钥（请检查密钥是否正确、是否有权使用该模型）\nAI API error 401: {\"error\":\"invalid key\"}");

  // Bodies are read through a limit.
  std::string huge = R"({"prompt":"x","history":[{"role":"user","content":")" + std::string(600 * 1024, 'a') + "\"}]}";
  auto over = c.Post("/api/ai/assist", huge);
  // The history alone is 614400 bytes, so the body is cut off before its end and no longer parses.
  // That is why the complaint is about the prompt and not about the size.
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.Json()["error"], "prompt is required");
  // Two calls in all, the answer and the 401: none of the refused requests got as far as the
  // provider.
  EXPECT_EQ(fake->Requests().size(), 2u);
}

TEST(AIAssist, StreamedAnswerWithReasoning) {
  auto fake = startFake();
  Harness h;
  auto c = h.AdminClient();
  // With no model the refusal is plain JSON, not an event.
  auto none = SSEStream::Open(h.Port(), "POST", "/api/ai/assist/stream", R"({"prompt":"x"})",
                              {{"Cookie", c.CookieHeader()}});
  EXPECT_EQ(none->status, 400);
  EXPECT_EQ(none->ReadAll(), "{\"error\":\"未配置 AI 模型，请先到 AI 设置添加\"}\n");
  addProvider(c, *fake);

  // The reasoning arrives in two ways: in its own field, and between think tags inside the
  // content. Both must come out as reasoning events, and the tags themselves must not reach the
  // browser.
  fake->Push(fakeai::SSE().Reasoning("先看").Content("<think>再想</think>答").Content("案").Finish("stop").Done().Build());
  auto s = SSEStream::Open(h.Port(), "POST", "/api/ai/assist/stream", R"({"prompt":"磁盘满了？"})",
                           {{"Cookie", c.CookieHeader()}});
  ASSERT_EQ(s->status, 200);
  EXPECT_EQ(s->headers["content-type"], "text/event-stream");
  EXPECT_EQ(s->headers["cache-control"], "no-cache");
  // This header tells an nginx proxy not to buffer the reply; otherwise the pieces could be held
  // back and arrive all at once.
  EXPECT_EQ(s->headers["x-accel-buffering"], "no");
  std::vector<std::pair<std::string, std::string>> got;
  while (auto rec = s->NextEvent()) {
    // The done record is compared as raw text because it has a content field where the others have
    // text.
    got.emplace_back(rec->event, rec->event == "done" ? rec->data : rec->Json()["text"].get<std::string>());
  }
  using P = std::pair<std::string, std::string>;
  // The closing record joins the content pieces alone, "答" and "案" into "答案", and leaves the
  // reasoning out. A client can take the whole answer from it without collecting the pieces.
  EXPECT_EQ(got, (std::vector<P>{{"reasoning", "先看"}, {"reasoning", "再想"}, {"content", "答"}, {"content", "案"},
                                 {"done", R"({"content":"答案"})"}}));
  EXPECT_TRUE(s->Ended());

  // A provider that refuses: status 200 and one error record.
  fake->Push(fakeai::ErrorResponse(401, R"({"error":"bad"})"));
  auto e = SSEStream::Open(h.Port(), "POST", "/api/ai/assist/stream", R"({"prompt":"x"})",
                           {{"Cookie", c.CookieHeader()}});
  EXPECT_EQ(e->status, 200);
  auto rec = e->NextEvent();
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->event, "error");
  EXPECT_EQ(rec->Json()["message"], "AI 供应商拒绝了 API 密钥（请检查密钥是否正确、是否有权使用该模型）\nAI API error 401: {\"error\":\"bad\"}");
  // The error is the last record, and no done follows it, so a client must treat either of them as
  // the end.
  EXPECT_FALSE(e->NextEvent().has_value());
}

TEST(AIAssist, StreamEndsTheCallWhenTheBrowserLeaves) {
  auto fake = startFake();
  Harness h;
  auto c = h.AdminClient();
  addProvider(c, *fake);
  auto stall = fakeai::SSE().Content("部分").Build();
  // The fake sends this piece and then keeps the connection open without finishing, so the call is
  // still running when the browser goes away.
  stall.stall = true;
  fake->Push(std::move(stall));
  auto s = SSEStream::Open(h.Port(), "POST", "/api/ai/assist/stream", R"({"prompt":"x"})",
                           {{"Cookie", c.CookieHeader()}});
  // Reading one event before closing proves that the provider call is under way. Closing earlier
  // might end the request before there was a call to cancel.
  auto first = s->NextEvent();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Json()["text"], "部分");
  s->Close();
  // The provider sees its client give up long before the 120 s limit.
  EXPECT_TRUE(fake->WaitForDisconnects(1, 10s));
}

// ---- agent routes without a server to run on ----

// Runs aim at a port where nothing listens: the description is empty, the
// run starts all the same, and the scripted model needs no command.
int64_t unreachableServer(Harness& h) {
  store::Server s;
  s.name = "nowhere";
  s.host = "127.0.0.1";
  // A connection to this port is normally refused at once, so the description fails quickly
  // instead of waiting for a timeout.
  s.port = 1;
  s.username = "root";
  s.authType = "password";
  // The store keeps what it is given, so the password has to be sealed here, as the name of the
  // field says.
  s.passwordEnc = *h.crypto->Encrypt("pw");
  auto created = h.store->CreateServer(s);
  EXPECT_TRUE(created.has_value());
  return created->id;
}

// The arguments are encoded into a string because the chat-completions format carries a tool
// call's arguments as JSON text, not as a nested object.
fakeai::Response toolCall(const std::string& name, const base::Json& args, const std::string& id = "call-1") {
  fakeai::Reply reply;
  reply.toolCalls.push_back(fakeai::ToolCallReply{id, name, base::EncodeJSONCompact(args)});
  return fakeai::ReplyResponse(reply);
}

TEST(AIAgent, RunRequestChecks) {
  auto fake = startFake();
  Harness h;
  auto c = h.AdminClient();
  int64_t server = unreachableServer(h);
  // Builds a request that is valid by itself. extra is spliced in behind the prompt, so it must be
  // empty or begin with a comma.
  auto body = [&](const std::string& extra) {
    return R"({"server_id":)" + std::to_string(server) + R"(,"prompt":"task")" + extra + "}";
  };
  std::string longHistory = ",\"history\":[";
  // The loop makes 101 short entries, so this history is refused for their number and not for
  // their length.
  for (int i = 0; i < 101; ++i) longHistory += std::string(i ? "," : "") + R"({"role":"user","content":"x"})";
  longHistory += "]";
  struct Case {
    std::string body, error;
    // Most rows expect a 400, so only those with another status name it.
    int status = 400;
  };
  // The rows also fix the order of the checks. An oversized prompt is refused without any server
  // being named, and an unknown server is reported before the missing model. body("") is valid
  // throughout and fails only because this test adds no provider. The last row is over the body
  // limit, so its prompt is never read and counts as missing, unlike the one of 16001 characters.
  const Case cases[] = {
      {"nope", "prompt is required"},
      {R"({"prompt":"   "})", "prompt is required"},
      {body(R"(,"approval_mode":"yolo")"), "invalid approval_mode"},
      {R"({"prompt":")" + std::string(16001, 'a') + "\"}", "prompt or history too large"},
      {body(longHistory), "prompt or history too large"},
      {body(R"(,"history":[{"role":"system","content":"x"}])"), "history only accepts user/assistant text"},
      {body(R"(,"history":[{"role":"user","content":")" + std::string(64001, 'a') + "\"}]"),
       "history message too large"},
      {R"({"server_id":999,"prompt":"x"})", "not found"},
      {body(""), "未配置 AI 模型，请先到 AI 设置添加"},
      {R"({"prompt":")" + std::string(600 * 1024, 'a') + "\"}", "prompt is required"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.error);
    auto r = c.Post("/api/ai/agent/run", cs.body);
    EXPECT_EQ(r.status, cs.status);
    EXPECT_EQ(r.Json()["error"], cs.error);
  }
  EXPECT_EQ(c.Get("/api/ai/agent/run").status, 405);
  EXPECT_EQ(h.NewClient().Post("/api/ai/agent/run", body("")).status, 401);

  // Decisions and re-attaching.
  const Case decide[] = {
      {"nope", "run_id is required"},
      {R"({"action":"stop"})", "run_id is required"},
      {R"({"run_id":"r","action":"maybe"})", "action 仅支持 approve/reject/stop/answer"},
      {R"({"run_id":"r","action":"approve"})", "decision_id is required"},
      {R"({"run_id":"r","action":"stop"})", "任务不存在或已结束", 404},
      {R"({"run_id":"r","action":"answer","decision_id":"d","answer":"x"})", "任务不存在或已结束", 404},
  };
  for (const auto& cs : decide) {
    SCOPED_TRACE(cs.body);
    auto r = c.Post("/api/ai/agent/decide", cs.body);
    EXPECT_EQ(r.status, cs.status);
    EXPECT_EQ(r.Json()["error"], cs.error);
  }
  EXPECT_EQ(c.Get("/api/ai/agent/run/run-1/stream").Json()["error"], "任务不存在或已结束");
  // The path must end exactly in /stream after the run id; a missing, different or further segment
  // is not found.
  for (const char* bad : {"/api/ai/agent/run/run-1", "/api/ai/agent/run/run-1/stream/x", "/api/ai/agent/run/run-1/x"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(c.Get(bad).status, 404);
    EXPECT_EQ(c.Get(bad).Json()["error"], "not found");
  }
  EXPECT_EQ(c.Post("/api/ai/agent/run/run-1/stream", "").status, 405);
}

TEST(AIAgent, RunStreamsSnapshotEventsAndEnd) {
  auto fake = startFake();
  Harness h;
  auto c = h.AdminClient();
  addProvider(c, *fake);
  int64_t server = unreachableServer(h);
  // The text and the finish_task call travel in one reply, so the run is over after a single model
  // call and one queued reply is enough.
  fakeai::Reply reply;
  reply.content = "正在检查";
  reply.toolCalls.push_back({"f1", "finish_task", R"({"answer":"一切正常"})"});
  fake->Push(fakeai::ReplyResponse(reply));

  // An empty approval_mode is accepted like a missing one, while an unknown word is refused.
  auto s = SSEStream::Open(h.Port(), "POST", "/api/ai/agent/run",
                           R"({"server_id":)" + std::to_string(server) + R"(,"prompt":"检查","approval_mode":""})",
                           {{"Cookie", c.CookieHeader()}});
  ASSERT_EQ(s->status, 200);
  EXPECT_EQ(s->headers["content-type"], "text/event-stream");
  std::vector<base::Json> events;
  while (auto rec = s->NextEvent()) {
    auto j = rec->Json();
    // The kind inside the data repeats the name of the event, so a client may go by either.
    EXPECT_EQ(j["kind"], rec->event);
    events.push_back(j);
  }
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events[0]["kind"], "snapshot");
  EXPECT_EQ(events[0]["state"]["status"], "running");
  EXPECT_EQ(events.back()["kind"], "done");
  EXPECT_EQ(events.back()["answer"], "一切正常");
  // The numbers go on from the snapshot without a gap: after a snapshot at 5 the next events are 6
  // and 7. A client that sees a jump knows that it has missed something.
  for (size_t i = 1; i < events.size(); ++i) {
    EXPECT_EQ(events[i]["sequence"].get<uint64_t>(), events[0]["sequence"].get<uint64_t>() + i);
  }
  // The model was told about a server that could not be reached.
  auto sent = *fake->Requests()[0].JSON();
  EXPECT_EQ(sent["tools"].size(), 3u);
  // The values after the labels are blank, since nothing could be read from the host, and still
  // the model was called.
  EXPECT_NE(sent["messages"][0]["content"].get<std::string>().find("主机名:  | 系统:  | 用户: "), std::string::npos);

  // A finished run is still found by its owner: the final snapshot, then the end.
  std::string runID = events.back()["run_id"];
  auto again = SSEStream::Open(h.Port(), "GET", "/api/ai/agent/run/" + runID + "/stream", "",
                               {{"Cookie", c.CookieHeader()}});
  ASSERT_EQ(again->status, 200);
  auto snap = again->NextEvent();
  ASSERT_TRUE(snap.has_value());
  EXPECT_EQ(snap->Json()["state"]["status"], "done");
  EXPECT_EQ(snap->Json()["state"]["answer"], "一切正常");
  // The earlier events are not replayed, so the snapshot alone has to hold the final status and
  // answer.
  EXPECT_FALSE(again->NextEvent().has_value());
  EXPECT_TRUE(again->Ended());
}

TEST(AIAgent, CapOfUnfinishedRunsAndStop) {
  auto fake = startFake();
  Harness h;
  auto c = h.AdminClient();
  addProvider(c, *fake);
  // With a limit of one, a single waiting run is enough to block the next.
  ASSERT_EQ(c.Put("/api/ai/settings", R"({"max_concurrent":"1"})").status, 200);
  int64_t server = unreachableServer(h);
  std::string body = R"({"server_id":)" + std::to_string(server) + R"(,"prompt":"问我"})";
  // ask_user leaves the run waiting for a person, which keeps it unfinished for as long as the
  // test needs.
  fake->Push(toolCall("ask_user", {{"question", "继续吗？"}, {"options", {"是", "否"}}}));

  auto first = SSEStream::Open(h.Port(), "POST", "/api/ai/agent/run", body, {{"Cookie", c.CookieHeader()}});
  std::optional<base::Json> question;
  // Reading stops at the question and leaves the stream open. Waiting for its end would hang,
  // because the run does not go on without an answer.
  while (auto rec = first->NextEvent()) {
    if (rec->event == "question") {
      question = rec->Json();
      break;
    }
  }
  ASSERT_TRUE(question.has_value());
  EXPECT_EQ((*question)["question"]["options"], base::Json({"是", "否"}));

  // The waiting run fills the cap: a second start answers one error record.
  auto second = SSEStream::Open(h.Port(), "POST", "/api/ai/agent/run", body, {{"Cookie", c.CookieHeader()}});
  // The refusal comes inside the stream under a 200, so a client has to read the event to notice
  // it. No run was created, hence the sequence 0 and the empty run id.
  EXPECT_EQ(second->status, 200);
  auto refused = second->NextEvent();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->event, "error");
  EXPECT_EQ(refused->Json()["message"], "已有其他任务在执行，请稍后再试");
  EXPECT_EQ(refused->Json()["sequence"], 0);
  EXPECT_EQ(refused->Json()["run_id"], "");
  EXPECT_FALSE(second->NextEvent().has_value());

  // A browser that leaves does not end the run.
  std::string runID = (*question)["run_id"];
  first->Close();
  // That nothing happens cannot be waited for, so the server gets a moment to notice the closed
  // connection. If that ended the run, the checks below would see it.
  std::this_thread::sleep_for(200ms);
  // The run is taken from the manager, because with its stream closed there are no more events to
  // follow it by.
  auto run = h.app->Assistant().Agents().Get(runID);
  ASSERT_NE(run, nullptr);
  EXPECT_FALSE(run->IsDone());
  EXPECT_EQ(run->Status(), "awaiting_user");

  // Stop it; then a run may start again.
  ASSERT_EQ(c.Post("/api/ai/agent/decide", R"({"run_id":")" + runID + R"(","action":"stop"})").body, "{\"ok\":true}\n");
  ASSERT_TRUE(run->WaitDone(5s));
  // Polls at most 100 times with 10 ms between, about one second, so that the checks below find
  // the run over.
  for (int i = 0; i < 100 && !run->IsDone(); ++i) std::this_thread::sleep_for(10ms);
  // A finished run takes no more decisions, although its stream can still be opened for the final
  // snapshot.
  EXPECT_EQ(c.Post("/api/ai/agent/decide", R"({"run_id":")" + runID + R"(","action":"stop"})").status, 404);
  // Queued only after the stop, so that the first run cannot use up the reply meant for the third.
  fake->Push(toolCall("finish_task", {{"answer", "ok"}}));
  auto third = SSEStream::Open(h.Port(), "POST", "/api/ai/agent/run", body, {{"Cookie", c.CookieHeader()}});
  std::string last;
  while (auto rec = third->NextEvent()) last = rec->event;
  // Getting as far as done shows that the stopped run gave its place back; otherwise the last
  // event would be the error seen above.
  EXPECT_EQ(last, "done");
}

TEST(AIAgent, BrowserLeavingDuringTheDescriptionStartsNoRun) {
  auto fake = startFake();
  Harness h;
  auto c = h.AdminClient();
  addProvider(c, *fake);
  // A server that accepts the connection and never speaks: the description
  // waits until its 10 s per command, and the browser leaves first.
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, which lets the system choose a free one. getsockname then reads back
  // which it was, for the server entry below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Nobody ever calls accept: the kernel completes the connection from the backlog, so the client
  // is connected but waits for a greeting that does not come.
  ASSERT_EQ(::listen(lfd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  store::Server srv;
  srv.name = "silent";
  srv.host = "127.0.0.1";
  srv.port = ntohs(addr.sin_port);
  srv.username = "root";
  srv.authType = "password";
  srv.passwordEnc = *h.crypto->Encrypt("pw");
  int64_t id = h.store->CreateServer(srv)->id;

  // The response header is not waited for, because it is held back while the description is being
  // gathered and Open would block on it.
  auto s = SSEStream::Open(h.Port(), "POST", "/api/ai/agent/run", R"({"server_id":)" + std::to_string(id) + R"(,"prompt":"x"})",
                           {{"Cookie", c.CookieHeader()}}, /*waitHeader=*/false);
  // Gives the request time to reach the silent server before the browser goes.
  std::this_thread::sleep_for(300ms);
  s->Close();
  // Long enough for a run to show up if one were started by mistake, and well below the 10 s after
  // which the description would give up by itself.
  std::this_thread::sleep_for(1500ms);
  // No run was registered and the model was not asked, so leaving this early costs no place under
  // the limit and no provider call.
  EXPECT_EQ(h.app->Assistant().Agents().Size(), 0u);
  EXPECT_EQ(fake->Requests().size(), 0u);
  ::close(lfd);
}

}  // namespace
}  // namespace varnok::server
