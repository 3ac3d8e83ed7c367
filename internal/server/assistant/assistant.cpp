// The assistant area itself: its routes, its start-up steps and the guest's
// list of providers.
#include "internal/server/assistant/assistant.h"

#include <string>
#include <vector>

#include "internal/agent/manager.h"
#include "internal/base/strings.h"
#include "internal/crypto/sealer.h"
#include "internal/server/core.h"
#include "internal/server/respond.h"
#include "internal/server/settings_keys.h"
#include "internal/store/store.h"

namespace varnok::server {

namespace {

// What a guest sees of a provider. It holds the full model records, and ToJson alone narrows them
// to id and name, so a new field reaches the guest only when added there.
struct providerView {
  int64_t id = 0;
  std::string name;
  std::vector<store::AIModel> models;

  base::Json ToJson() const {
    // Starting from an array makes a provider without models show as [] and not as null.
    base::Json list = base::Json::array();
    for (const auto& m : models) list.push_back(base::Json{{"id", m.id}, {"name", m.name}});
    return base::Json{{"id", id}, {"name", name}, {"models", list}};
  }
};

}  // namespace

// Both steps in the body use the core's store, so the core must be ready before the area is built.
// The manager is made in the initialiser list because applyAgentConcurrency sets its cap.
AssistantArea::AssistantArea(Core& core, ai::Factory aiFactory)
    : core(core), aiFactory(std::move(aiFactory)), agents(std::make_unique<agent::Manager>()) {
  applyAgentConcurrency();
  migrateAIProviders();
}

// Defined here and not in the header, where agent::Manager is only declared: deleting the manager
// needs its full type.
AssistantArea::~AssistantArea() = default;

// The handlers run on this area, so it must outlive the serving of mux. Managing providers,
// models, settings and sessions sits behind requireAuth; routes that guests may use as well sit
// behind requireAnyAuth.
void AssistantArea::registerRoutes(httpd::Mux& mux) {
  mux.Handle("/api/ai/providers", core.requireAuth(handlerOf(*this, &AssistantArea::handleAIProviders)));
  mux.Handle("/api/ai/providers/", core.requireAuth(handlerOf(*this, &AssistantArea::handleAIProviderItem)));
  mux.Handle("/api/ai/models/", core.requireAuth(handlerOf(*this, &AssistantArea::handleAIModelItem)));
  mux.Handle("/api/ai/settings", core.requireAuth(handlerOf(*this, &AssistantArea::handleAISettings)));
  mux.Handle("/api/ai/sessions", core.requireAuth(handlerOf(*this, &AssistantArea::handleAISessions)));
  mux.Handle("/api/ai/sessions/", core.requireAuth(handlerOf(*this, &AssistantArea::handleAISessionItem)));
  mux.Handle("/api/ai/assist", core.requireAnyAuth(handlerOf(*this, &AssistantArea::handleAIAssist)));
  mux.Handle("/api/ai/assist/stream", core.requireAnyAuth(handlerOf(*this, &AssistantArea::handleAIAssistStream)));
  mux.Handle("/api/ai/agent/run", core.requireAnyAuth(handlerOf(*this, &AssistantArea::handleAIAgentRun)));
  mux.Handle("/api/ai/agent/run/", core.requireAnyAuth(handlerOf(*this, &AssistantArea::handleAIAgentRunStream)));
  mux.Handle("/api/ai/agent/decide", core.requireAnyAuth(handlerOf(*this, &AssistantArea::handleAIAgentDecide)));
  mux.Handle("/api/guest/providers", core.requireAnyAuth(handlerOf(*this, &AssistantArea::handleGuestProviders)));
  mux.Handle("/ws/ai/exec", core.requireAnyAuth(handlerOf(*this, &AssistantArea::handleWSAIExec)));
}

void AssistantArea::handleGuestProviders(httpd::ResponseWriter& w, httpd::Request& r) {
  if (r.Method() != "GET") return writeMethodNotAllowed(w);
  auto providers = core.store.ListAIProviders();
  if (!providers) return writeErr(w, 500, providers.error().Message());
  // Display data only: no base URL, key, time or model parameter leaves here.
  std::vector<providerView> views;
  views.reserve(providers->size());
  // The list belongs to this call and isn't read again, so names and models are moved out of it.
  for (auto& p : *providers) views.push_back(providerView{p.id, std::move(p.name), std::move(p.models)});
  writeJSON(w, 200, base::Json{{"providers", base::JsonList(views)}});
}

void AssistantArea::migrateAIProviders() {
  auto providers = core.store.ListAIProviders();
  // A failed read counts like an existing provider: nothing is copied, so a store error can't lead
  // to a duplicate.
  if (!providers || !providers->empty()) return;
  auto baseURL = readSetting(core.store, "ai_base_url");
  // Three cases stop the copy: the setting can't be read, is not set, or is blank. Trimming serves
  // the test only; the address is copied as stored.
  if (!baseURL || !*baseURL || base::TrimSpace(**baseURL).empty()) return;
  std::string key;
  if (auto sealed = readSetting(core.store, "ai_api_key"); sealed && *sealed && !(*sealed)->empty()) {
    auto opened = core.crypto.Decrypt(**sealed);
    // Keys written before keys were sealed are stored as they are.
    key = opened ? *opened : **sealed;
  }
  // Used when the model setting is unreadable, missing or blank.
  std::string model = "gpt-4o-mini";
  if (auto m = readSetting(core.store, "ai_model"); m && *m && !base::TrimSpace(**m).empty()) model = **m;
  std::string storedKey;
  // An empty key stays empty instead of being sealed. When sealing fails the copy is given up, so
  // the key is never written in the clear; the old settings remain untouched, and the next start
  // tries again.
  if (!key.empty()) {
    auto sealed = core.crypto.Encrypt(key);
    if (!sealed) return;
    storedKey = std::move(*sealed);
  }
  store::AIProvider p;
  p.name = "默认供应商";
  p.baseURL = **baseURL;
  p.apiKey = storedKey;
  store::AIModel m;
  m.name = model;
  // The provider needs this one model to be usable: without a default model setting, modelConfig
  // falls back to the first model of the first provider that has one.
  p.models.push_back(m);
  (void)core.store.CreateAIProvider(p);
}

}  // namespace varnok::server
