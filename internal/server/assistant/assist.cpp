// One-shot assistance (a question with its earlier conversation, answered
// whole or streamed) and the command socket, which runs one command on a
// server and returns its output.
#include "internal/server/assistant/assistant.h"

#include <chrono>
#include <string>
#include <vector>

#include "internal/ai/ai.h"
#include "internal/server/core.h"
#include "internal/server/respond.h"
#include "internal/server/sse.h"

namespace varnok::server {

namespace {

using namespace std::chrono_literals;

// The interface sends at most 240 KiB of history with a question; twice that
// leaves room for the question and the JSON around it.
constexpr size_t kAssistBodyLimit = 512 * 1024;
// A command and its server id; far more than any command line needs.
constexpr size_t kExecMessageLimit = 64 * 1024;
constexpr auto kAssistTimeout = 30s;
constexpr auto kAssistStreamTimeout = 120s;
constexpr auto kExecTimeout = 60s;

struct assistBody {
  int64_t serverID = 0;  // read and ignored: the question goes without the server
  std::string prompt;
  std::vector<ai::Message> history;
  std::string reasoningEffort;
  int64_t modelID = 0;
  base::Status FromJson(const base::Json& j) {
    return base::DecodeObject(j, {{"server_id", serverID},
                                  {"prompt", prompt},
                                  {"history", history},
                                  {"reasoning_effort", reasoningEffort},
                                  {"model_id", modelID}});
  }
};

struct execRequest {
  int64_t serverID = 0;
  std::string command;
  base::Status FromJson(const base::Json& j) {
    return base::DecodeObject(j, {{"server_id", serverID}, {"command", command}});
  }
};

ai::Request assistRequest(assistBody& in) {
  ai::Request req;
  req.Prompt = std::move(in.prompt);
  req.History = std::move(in.history);
  req.ReasoningEffort = std::move(in.reasoningEffort);
  return req;
}

std::string frame(const base::Json& j) { return base::EncodeJSONCompact(j); }

// The client and the request of an assistance call, or the answer already
// written for a bad body or a model that cannot be resolved.
base::Result<std::unique_ptr<ai::AIClient>> assistClient(AssistantArea& app, httpd::ResponseWriter& w, httpd::Request& r,
                                                         ai::Request& req) {
  // Any failure to read the body, an over-long one included, is a missing
  // question to the browser, as on the agent's route.
  auto in = decodeBody<assistBody>(r, kAssistBodyLimit);
  if (!in || in->prompt.empty()) {
    writeErr(w, 400, "prompt is required");
    return base::Fail("prompt is required");
  }
  auto cfg = app.modelConfig(in->modelID);
  if (!cfg) {
    writeErr(w, 400, cfg.error().Message());
    return base::Fail(cfg.error());
  }
  req = assistRequest(*in);
  return app.newAIClient(*cfg);
}

}  // namespace

void AssistantArea::handleAIAssist(httpd::ResponseWriter& w, httpd::Request& r) {
  ai::Request req;
  auto client = assistClient(*this, w, r, req);
  if (!client) return;
  auto [ctx, cancel] = r.Context().WithTimeout(kAssistTimeout);
  auto reply = (*client)->Assist(ctx, req);
  cancel();
  if (!reply) return writeErr(w, 502, "AI 调用失败: " + ai::Explain(reply.error()).Message());
  writeJSON(w, 200, reply->ToJson());
}

void AssistantArea::handleAIAssistStream(httpd::ResponseWriter& w, httpd::Request& r) {
  ai::Request req;
  auto client = assistClient(*this, w, r, req);
  if (!client) return;
  setSSEHeaders(w);
  auto [ctx, cancel] = r.Context().WithTimeout(kAssistStreamTimeout);
  // The callback runs on this thread, so records never interleave. A write
  // that fails because the browser left is ignored: the call then ends
  // through the cancelled request context.
  auto reply = (*client)->AssistStream(ctx, req, [&w](const ai::StreamEvent& e) {
    (void)writeSSE(w, e.Kind, base::Json{{"text", e.Text}});
  });
  cancel();
  if (!reply) {
    (void)writeSSE(w, "error", base::Json{{"message", ai::Explain(reply.error()).Message()}});
    return;
  }
  (void)writeSSE(w, "done", reply->ToJson());
}

void AssistantArea::handleWSAIExec(httpd::ResponseWriter& w, httpd::Request& r) {
  auto upgraded = httpd::Upgrade(w, r);
  if (!upgraded) return;  // the upgrade has answered the request itself
  std::unique_ptr<httpd::WebSocket> conn = std::move(*upgraded);
  conn->SetReadLimit(kExecMessageLimit);
  auto finish = [&](const base::Json& j) {
    (void)conn->WriteText(frame(j));
    conn->Close();
  };

  auto msg = conn->Read();
  if (!msg) return conn->Close();  // gone, or over the limit (which closes it)
  auto j = base::ParseJSONPrefix(msg->data);
  execRequest in;
  if (!j || !j->is_object() || !in.FromJson(*j)) return finish(base::Json{{"error", "invalid request"}});

  auto cred = core.requestCredential(r, in.serverID);
  if (!cred) return finish(base::Json{{"error", cred.error().Message()}});

  auto [ctx, cancel] = r.Context().WithTimeout(kExecTimeout);
  auto result = core.ssh.Run(ctx, *cred, in.command, kExecTimeout);
  cancel();
  if (!result.status) {
    return finish(base::Json{{"error", result.status.error().Message()}, {"output", result.output}});
  }
  (void)conn->WriteText(frame(base::Json{{"output", result.output}}));
  finish(base::Json{{"done", true}});
}

}  // namespace varnok::server
