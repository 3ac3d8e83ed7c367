// The assistant: AI providers, models and settings, chat history, one-shot
// assistance (whole and streamed), agent runs with their event streams and
// decisions, the command socket, and the guest's list of providers.
//
// Serves "/api/ai/providers", "/api/ai/providers/", "/api/ai/models/",
// "/api/ai/settings", "/api/ai/sessions", "/api/ai/sessions/",
// "/api/ai/assist", "/api/ai/assist/stream", "/api/ai/agent/run",
// "/api/ai/agent/run/", "/api/ai/agent/decide", "/api/guest/providers" and
// the socket "/ws/ai/exec". Owns the agent manager (every unfinished run)
// and the factory of AI clients. Uses the core's store, sealer, guards,
// credentials, request owners and SSH service.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/ai/ai.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/httpd/httpd.h"
#include "internal/sshx/sshx.h"

namespace varnok::store {
struct AIProvider;
}
namespace varnok::agent {
class Manager;
class Run;
}  // namespace varnok::agent

namespace varnok::server {

class Core;

class AssistantArea {
 public:
  // Applies the stored agent concurrency and, when no provider exists yet,
  // copies the legacy single-provider settings into one. aiFactory makes
  // the AI client of each request; empty for ai::NewClient.
  AssistantArea(Core& core, ai::Factory aiFactory);
  ~AssistantArea();
  void registerRoutes(httpd::Mux& mux);

  void handleAIProviders(httpd::ResponseWriter& w, httpd::Request& r);
  void handleAIProviderItem(httpd::ResponseWriter& w, httpd::Request& r);
  void handleAIModelItem(httpd::ResponseWriter& w, httpd::Request& r);
  void handleAIModelTest(httpd::ResponseWriter& w, httpd::Request& r, int64_t modelID);
  void handleAISettings(httpd::ResponseWriter& w, httpd::Request& r);
  void handleAISessions(httpd::ResponseWriter& w, httpd::Request& r);
  void handleAISessionItem(httpd::ResponseWriter& w, httpd::Request& r);
  void handleAISessionMessages(httpd::ResponseWriter& w, httpd::Request& r, int64_t sessionID);
  void handleAISessionMessageItem(httpd::ResponseWriter& w, httpd::Request& r, int64_t messageID);
  void handleAIAssist(httpd::ResponseWriter& w, httpd::Request& r);
  void handleAIAssistStream(httpd::ResponseWriter& w, httpd::Request& r);
  void handleAIAgentRun(httpd::ResponseWriter& w, httpd::Request& r);
  void handleAIAgentRunStream(httpd::ResponseWriter& w, httpd::Request& r);
  void handleAIAgentDecide(httpd::ResponseWriter& w, httpd::Request& r);
  // "/ws/ai/exec" (administrator or guest): runs one command, all errors as frames.
  void handleWSAIExec(httpd::ResponseWriter& w, httpd::Request& r);
  // GET: the providers' names and models, display data only.
  void handleGuestProviders(httpd::ResponseWriter& w, httpd::Request& r);

  // The client configuration of a model (120 s): the model with that id when
  // the id is above 0 ("model not found" when missing), else the default
  // model setting when it resolves, else the first model of the first
  // provider that has one ("未配置 AI 模型，请先到 AI 设置添加" when none).
  [[nodiscard]] base::Result<ai::Config> modelConfig(int64_t modelID);
  // A client for cfg from the factory.
  [[nodiscard]] std::unique_ptr<ai::AIClient> newAIClient(const ai::Config& cfg);
  // The stored agent concurrency (1..20, else 8) becomes the manager's cap.
  void applyAgentConcurrency();
  [[nodiscard]] int agentMaxConcurrent();
  // The stored step time-out (30..3600 s, else 600 s).
  [[nodiscard]] std::chrono::seconds agentStepTimeout();
  // "主机名: %s | 系统: %s | 用户: %s" from three commands (10 s each); never fails.
  [[nodiscard]] std::string collectSystemInfo(const base::Context& ctx, const sshx::Credential& cred);
  // Copies the legacy settings "ai_base_url", "ai_api_key" and "ai_model"
  // into a provider when none exists yet.
  void migrateAIProviders();
  [[nodiscard]] agent::Manager& Agents() { return *agents; }

 private:
  void forwardAgentRun(httpd::ResponseWriter& w, httpd::Request& r, const std::shared_ptr<agent::Run>& run);
  [[nodiscard]] std::string unsealKey(const store::AIProvider& p);

  Core& core;
  ai::Factory aiFactory;
  // Its destructor stops every run; the SSH service they use outlives the area.
  std::unique_ptr<agent::Manager> agents;
};

}  // namespace varnok::server
