// The assistant's configuration: AI providers with their models, the model
// test, the AI settings, and the resolution of a model choice into the
// configuration of an AI client. Administrator only.
//
// A provider's key is stored sealed (an empty key as empty text) and never
// leaves the server: every provider record sent is sent with "api_key" "".
#include "internal/server/assistant/assistant.h"

#include <chrono>
#include <string>

#include "internal/agent/manager.h"
#include "internal/ai/ai.h"
#include "internal/base/strings.h"
#include "internal/crypto/sealer.h"
#include "internal/server/core.h"
#include "internal/server/respond.h"
#include "internal/server/settings_keys.h"
#include "internal/store/store.h"

namespace varnok::server {

namespace {

// The timeout configFor gives every client; the model test replaces it with its own shorter one.
constexpr auto kModelTimeout = std::chrono::seconds(120);
constexpr auto kModelTestTimeout = std::chrono::seconds(15);
constexpr std::string_view kNoModel = "未配置 AI 模型，请先到 AI 设置添加";

// These strings are the names under which the settings are stored. Renaming one orphans the saved
// value, and the setting falls back to its default.
constexpr char kDefaultModelID[] = "ai_default_model_id";
constexpr char kDefaultReasoning[] = "ai_default_reasoning";
constexpr char kHistoryRounds[] = "ai_history_rounds";
constexpr char kStepTimeout[] = "ai_agent_step_timeout";
constexpr char kMaxConcurrent[] = "ai_agent_max_concurrent";

// An integer setting within its range, else its default.
struct boundedSetting {
  const char* key;
  // Both limits are inclusive. The fallback is returned without a range check, so it has to lie
  // within them itself.
  int64_t min, max, fallback;
};
// handleAISettings spells out the same limits in its checks and the defaults as the texts "600"
// and "8". A change here has to be made there too.
constexpr boundedSetting kStepTimeoutSetting{kStepTimeout, 30, 3600, 600};
constexpr boundedSetting kMaxConcurrentSetting{kMaxConcurrent, 1, 20, agent::kDefaultMaxConcurrent};

// A decimal integer (optional sign, no blanks) within [min, max].
bool inRange(std::string_view text, int64_t min, int64_t max) {
  auto n = base::ParseInt(text);
  return n && *n >= min && *n <= max;
}

// A missing, non-numeric or out-of-range value gives the fallback and is not clamped to the
// nearest limit. For the step timeout, "45" gives 45, but "5000" gives 600 rather than 3600.
int64_t readBounded(store::Store& st, const boundedSetting& s) {
  std::string v = settingOrEmpty(st, s.key);
  auto n = base::ParseInt(v);
  if (!n || *n < s.min || *n > s.max) return s.fallback;
  return *n;
}

struct aiSettingsBody {
  // Numbers travel as text, which lets an empty string mean "back to the default" in every setting
  // that is stored.
  std::string defaultModelID, defaultReasoning, historyRounds, stepTimeout, maxConcurrent, maxSteps, runTimeout;
  base::Status FromJson(const base::Json& j) {
    return base::DecodeObject(j, {{"default_model_id", defaultModelID},
                                  {"default_reasoning", defaultReasoning},
                                  {"history_rounds", historyRounds},
                                  {"step_timeout", stepTimeout},
                                  {"max_concurrent", maxConcurrent},
                                  {"max_steps", maxSteps},
                                  {"run_timeout", runTimeout}});
  }
};

// The first failure's message, or nothing.
std::optional<std::string> validateProvider(const store::AIProvider& p) {
  if (base::TrimSpace(p.name).empty() || base::TrimSpace(p.baseURL).empty()) return "name/base_url are required";
  if (p.models.empty()) return "至少需要一个模型";
  // One blank model name refuses the whole provider, so nothing is saved in part.
  for (const auto& m : p.models) {
    if (base::TrimSpace(m.name).empty()) return "模型名不能为空";
  }
  return std::nullopt;
}

// A provider as it is sent: without its key.
base::Json providerJSON(store::AIProvider p) {
  // The parameter is a copy, so clearing the key here does not touch the caller's record.
  p.apiKey.clear();
  return p.ToJson();
}

// The key comes as its own argument because p.apiKey holds the stored, normally sealed text.
// Callers pass the result of unsealKey.
ai::Config configFor(const store::AIProvider& p, const store::AIModel& m, std::string key) {
  ai::Config cfg;
  cfg.BaseURL = p.baseURL;
  cfg.APIKey = std::move(key);
  cfg.Model = m.name;
  cfg.Timeout = kModelTimeout;
  cfg.Temperature = m.temperature;
  cfg.TopP = m.topP;
  return cfg;
}

// An empty path and a first piece that is not a number both give nothing, so callers answer them
// alike.
std::optional<int64_t> firstID(const std::vector<std::string>& pieces) {
  if (pieces.empty()) return std::nullopt;
  auto id = base::ParseInt(pieces[0]);
  if (!id) return std::nullopt;
  return *id;
}

}  // namespace

// A factory that is set replaces the real client. Agent runs and the model test both get their
// client here, so it covers both.
std::unique_ptr<ai::AIClient> AssistantArea::newAIClient(const ai::Config& cfg) {
  return aiFactory ? aiFactory(cfg) : ai::NewClient(cfg);
}

std::string AssistantArea::unsealKey(const store::AIProvider& p) {
  // An empty key is stored unsealed, so it must not reach Decrypt; its failure there would be
  // taken for an old plain key and sealed.
  if (p.apiKey.empty()) return "";
  if (auto plain = core.crypto.Decrypt(p.apiKey)) return *plain;
  // A key written before keys were sealed is the stored text itself. It is
  // sealed now, so that it does not stay in the clear; a failure leaves it
  // for the next read.
  if (auto sealed = core.crypto.Encrypt(p.apiKey)) (void)core.store.ReplaceAIProviderKey(p.id, p.apiKey, *sealed);
  // Only the store's copy was replaced. The record in hand still holds the plain text, which is
  // what the caller needs.
  return p.apiKey;
}

// Resolves a model choice in three steps: the requested model, the default from the settings, then
// the first model of any provider. A positive id is strict and fails if its model or provider is
// missing; zero or less means "no choice" and goes on to the default.
base::Result<ai::Config> AssistantArea::modelConfig(int64_t modelID) {
  if (modelID > 0) {
    auto model = core.store.GetAIModel(modelID);
    if (!model) return base::Fail("model not found");
    auto provider = core.store.GetAIProvider(model->providerID);
    if (!provider) return base::Fail(provider.error());
    return configFor(*provider, *model, unsealKey(*provider));
  }
  // The saved default is only a preference. If it is empty, not a positive number, or names a
  // model since deleted, the search moves on instead of failing: with "12" saved and model 12
  // gone, the provider list below decides.
  if (auto id = base::ParseInt(settingOrEmpty(core.store, kDefaultModelID)); id && *id > 0) {
    if (auto model = core.store.GetAIModel(*id)) {
      if (auto provider = core.store.GetAIProvider(model->providerID)) {
        return configFor(*provider, *model, unsealKey(*provider));
      }
    }
  }
  auto providers = core.store.ListAIProviders();
  if (!providers) return base::Fail(std::string(kNoModel));
  // Providers without models are skipped, and the list's order decides. If the first has none and
  // the second has two, the second's first model is taken.
  for (const auto& p : *providers) {
    if (!p.models.empty()) return configFor(p, p.models.front(), unsealKey(p));
  }
  return base::Fail(std::string(kNoModel));
}

// Values outside 1 to 20 have already become the default, so the cast to int cannot cut off a
// stored number.
int AssistantArea::agentMaxConcurrent() { return static_cast<int>(readBounded(core.store, kMaxConcurrentSetting)); }

// Read from the store on each call, so a changed timeout holds for the next run started without a
// push like the one below.
std::chrono::seconds AssistantArea::agentStepTimeout() { return std::chrono::seconds(readBounded(core.store, kStepTimeoutSetting)); }

// Hands the stored limit to the run manager. Saving the setting alone does not do this, so the
// settings handler calls it after its writes.
void AssistantArea::applyAgentConcurrency() { agents->SetMaxConcurrent(agentMaxConcurrent()); }

void AssistantArea::handleAIProviders(httpd::ResponseWriter& w, httpd::Request& r) {
  if (r.Method() == "GET") {
    auto providers = core.store.ListAIProviders();
    if (!providers) return writeErr(w, 500, providers.error().Message());
    // No providers are sent as null, not as an empty array.
    base::Json list = base::Json(nullptr);
    if (!providers->empty()) {
      list = base::Json::array();
      // Each record is moved out of the result, which must not be used again after this loop.
      for (auto& p : *providers) list.push_back(providerJSON(std::move(p)));
    }
    return writeJSON(w, 200, base::Json{{"providers", list}});
  }
  if (r.Method() != "POST") return writeMethodNotAllowed(w);
  auto in = decodeBody<store::AIProvider>(r);
  if (!in) return writeErr(w, 400, "invalid JSON");
  if (auto bad = validateProvider(*in)) return writeErr(w, 400, *bad);
  // Sealing comes before the store sees the record. An empty key stays empty, the form unsealKey
  // recognises as "no key".
  if (!in->apiKey.empty()) {
    auto sealed = core.crypto.Encrypt(in->apiKey);
    if (!sealed) return writeErr(w, 500, sealed.error().Message());
    in->apiKey = std::move(*sealed);
  }
  auto created = core.store.CreateAIProvider(*in);
  if (!created) return writeErr(w, 500, created.error().Message());
  // The created record still carries its sealed key, so it too goes out through providerJSON.
  writeJSON(w, 200, providerJSON(std::move(*created)));
}

void AssistantArea::handleAIProviderItem(httpd::ResponseWriter& w, httpd::Request& r) {
  auto pieces = splitPath(std::string_view(r.Path()).substr(std::string_view("/api/ai/providers/").size()));
  auto id = firstID(pieces);
  if (!id) return writeErr(w, 400, "invalid id");
  if (r.Method() == "DELETE") {
    if (!core.store.DeleteAIProvider(*id)) return writeErr(w, 404, "provider not found");
    return writeOK(w);
  }
  if (r.Method() != "PUT") return writeMethodNotAllowed(w);
  auto in = decodeBody<store::AIProvider>(r);
  if (!in) return writeErr(w, 400, "invalid JSON");
  if (auto bad = validateProvider(*in)) return writeErr(w, 400, *bad);
  if (in->apiKey.empty()) {
    // An empty key keeps the stored one: it is never sent, so a form that
    // saves a provider cannot send it back.
    auto current = core.store.GetAIProvider(*id);
    if (!current) return writeErr(w, 404, "provider not found");
    // The stored text is copied as it is. Sealing it again would make unsealKey return the inner
    // sealed text as the key.
    in->apiKey = current->apiKey;
  } else {
    auto sealed = core.crypto.Encrypt(in->apiKey);
    if (!sealed) return writeErr(w, 500, sealed.error().Message());
    in->apiKey = std::move(*sealed);
  }
  if (!core.store.UpdateAIProvider(*id, *in)) return writeErr(w, 404, "provider not found");
  writeOK(w);
}

// The only route below a model is its test, as in "5/test"; any other path with a valid id is
// answered as a wrong method.
void AssistantArea::handleAIModelItem(httpd::ResponseWriter& w, httpd::Request& r) {
  auto pieces = splitPath(std::string_view(r.Path()).substr(std::string_view("/api/ai/models/").size()));
  auto id = firstID(pieces);
  if (!id) return writeErr(w, 400, "invalid id");
  if (pieces.size() == 2 && pieces[1] == "test") return handleAIModelTest(w, r, *id);
  writeMethodNotAllowed(w);
}

// Sends the model one short prompt and reports whether a reply came. An id of 0 tests whatever
// model a run without a choice would use, since modelConfig resolves both.
void AssistantArea::handleAIModelTest(httpd::ResponseWriter& w, httpd::Request& r, int64_t modelID) {
  auto cfg = modelConfig(modelID);
  if (!cfg) return writeErr(w, 404, cfg.error().Message());
  // The limit is set on the client and on the context. Without this line the client would keep the
  // 120 s from configFor.
  cfg->Timeout = kModelTestTimeout;
  auto client = newAIClient(*cfg);
  auto [ctx, cancel] = r.Context().WithTimeout(kModelTestTimeout);
  ai::Request req;
  req.Prompt = "ping";
  auto reply = client->Assist(ctx, req);
  cancel();
  // A model that fails is still a completed test: the answer is 200 with "ok" false and the
  // explained error. Only a choice that cannot be resolved gives 404.
  if (!reply) return writeJSON(w, 200, base::Json{{"ok", false}, {"error", ai::Explain(reply.error()).Message()}});
  writeJSON(w, 200, base::Json{{"ok", true}});
}

void AssistantArea::handleAISettings(httpd::ResponseWriter& w, httpd::Request& r) {
  if (r.Method() == "GET") {
    // Shows the default in place of an empty setting, so the form displays the value in effect.
    // The default model and the history rounds are sent raw and may be empty.
    auto orDefault = [&](const char* key, std::string_view fallback) {
      std::string v = settingOrEmpty(core.store, key);
      return v.empty() ? std::string(fallback) : v;
    };
    return writeJSON(w, 200,
                     base::Json{{"default_model_id", settingOrEmpty(core.store, kDefaultModelID)},
                                {"default_reasoning", orDefault(kDefaultReasoning, "max")},
                                {"history_rounds", settingOrEmpty(core.store, kHistoryRounds)},
                                {"step_timeout", orDefault(kStepTimeout, "600")},
                                {"max_concurrent", orDefault(kMaxConcurrent, "8")},
                                {"max_steps", "0"},
                                {"run_timeout", "0"}});
  }
  if (r.Method() != "PUT") return writeMethodNotAllowed(w);
  auto in = decodeBody<aiSettingsBody>(r);
  if (!in) return writeErr(w, 400, "invalid JSON");
  // All checks run before the first write, so a refused value leaves every setting as it was.
  // Empty passes each of them because it means a reset.
  const auto& reasoning = in->defaultReasoning;
  if (!reasoning.empty() && reasoning != "low" && reasoning != "medium" && reasoning != "high" && reasoning != "max") {
    return writeErr(w, 400, "invalid reasoning level");
  }
  // Both ends count: "1" and "50" pass, "0" and "51" do not.
  if (!in->historyRounds.empty() && !inRange(in->historyRounds, 1, 50)) {
    return writeErr(w, 400, "history_rounds must be 1-50");
  }
  if (!in->stepTimeout.empty() && !inRange(in->stepTimeout, 30, 3600)) {
    return writeErr(w, 400, "step_timeout must be 30-3600");
  }
  if (!in->maxConcurrent.empty() && !inRange(in->maxConcurrent, 1, 20)) {
    return writeErr(w, 400, "max_concurrent must be 1-20");
  }
  // Every key is written, an empty one included: empty resets it to its default.
  const std::pair<const char*, const std::string*> writes[] = {
      {kDefaultModelID, &in->defaultModelID}, {kDefaultReasoning, &in->defaultReasoning},
      {kHistoryRounds, &in->historyRounds},   {kStepTimeout, &in->stepTimeout},
      {kMaxConcurrent, &in->maxConcurrent},
  };
  // Keys are written one at a time and the first failure ends the request; those before it are
  // already stored.
  for (const auto& [key, value] : writes) {
    if (!core.store.SetSetting(key, *value)) return writeErr(w, 500, "save failed");
  }
  // This has to follow the writes, because it reads the limit back from the store.
  applyAgentConcurrency();
  writeOK(w);
}

}  // namespace varnok::server
