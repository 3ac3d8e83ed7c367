// Package ai: the system's only connection to AI providers.
//
// A Client sends one chat-completions request per call to a provider that
// speaks the OpenAI-compatible API, in one of two modes:
//  - the assistant mode: a system prompt for an operations assistant, the
//    earlier conversation (History) and the user's question (Prompt);
//  - the agent mode (Request::Agent): a system prompt for an autonomous
//    operations agent, the agent's own message list (Messages) and the three
//    tools run_command, ask_user and finish_task.
// It answers in one piece (Assist) or reads the answer as a stream of
// server-sent events and hands it on piece by piece (AssistStream). The answer
// text is cleaned: reasoning between "<think>" and "</think>" is kept apart,
// and an answer wrapped in one Markdown code fence is unwrapped.
//
// Every call is bounded by the client's time-out (connection, request and the
// whole answer, a streamed one included) and by the caller's Context: cancelling
// the context or passing its deadline ends the call promptly, also while a
// stream sits idle.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace varnok::ai {

// How a client reaches one model. Made by the server from the stored provider
// and model; never sent as JSON.
struct Config {
  std::string BaseURL;  // "/chat/completions" is appended; trailing "/" ignored
  std::string APIKey;   // plain text; empty sends no Authorization header
  std::string Model;    // sent as "model"
  // Whole-request time-out; zero or negative means 60 s.
  std::chrono::milliseconds Timeout{0};
  std::optional<double> Temperature;  // sent only when present (0 included)
  std::optional<double> TopP;         // sent only when present
};

constexpr std::chrono::milliseconds kDefaultTimeout{60'000};

// One tool call the model asked for. Arguments is the JSON text exactly as the
// model produced it.
struct ToolCall {
  std::string ID;         // "id"
  std::string Name;       // "name"
  std::string Arguments;  // "arguments"

  [[nodiscard]] base::Json ToJson() const;
  [[nodiscard]] base::Status FromJson(const base::Json& j);
  bool operator==(const ToolCall&) const = default;
};

// One chat message. Role is "user", "assistant" or "tool"; the system message
// is never part of a Request (the client adds its own).
struct Message {
  std::string Role;                // "role"
  std::string Content;             // "content"
  std::vector<ToolCall> ToolCalls; // "tool_calls", left out when empty
  std::string ToolCallID;          // "tool_call_id", left out when empty; on a
                                   // "tool" message the call it answers

  [[nodiscard]] base::Json ToJson() const;
  [[nodiscard]] base::Status FromJson(const base::Json& j);
  bool operator==(const Message&) const = default;
};

// One call's input.
struct Request {
  std::string Prompt;             // "prompt": the question; assistant mode only
  std::string SystemInfo;         // "system_info": the target server, put into
                                  // the system prompt in both modes
  std::vector<Message> History;   // "history": earlier turns; assistant mode only
  std::vector<Message> Messages;  // "messages": the agent's list; agent mode only
  bool Agent = false;             // "agent": selects the agent mode
  std::string ReasoningEffort;    // "reasoning_effort": sent unchanged when set

  [[nodiscard]] base::Json ToJson() const;
  [[nodiscard]] base::Status FromJson(const base::Json& j);
};

// One call's result.
struct Response {
  std::string Content;              // "content": the cleaned answer
  std::vector<ToolCall> ToolCalls;  // "tool_calls", left out when empty; filled
                                    // only by AssistStream in the agent mode

  [[nodiscard]] base::Json ToJson() const;
};

// A piece of a streamed answer: Kind is "content" or "reasoning".
struct StreamEvent {
  std::string Kind;
  std::string Text;
};

inline constexpr std::string_view kEventContent = "content";
inline constexpr std::string_view kEventReasoning = "reasoning";

// Receives the pieces of a streamed answer on the calling thread, in the order
// they arrive, before AssistStream returns. A slow callback slows the reading
// of the stream. An empty function is allowed.
using StreamCallback = std::function<void(const StreamEvent&)>;

// The chat model client as the server holds it. Implementations are safe to
// call from several threads at once.
class AIClient {
 public:
  virtual ~AIClient() = default;

  // One complete answer. Fails with "AI API error <status>: <body excerpt>"
  // for any status but 200, "AI response exceeds size limit" above 8 MiB,
  // "AI API returned no choices", or the transport's error ("Post \"<url>\":
  // ..."), which Is() base::ErrCanceled or base::ErrDeadlineExceeded when the
  // context or the time-out ended the call.
  [[nodiscard]] virtual base::Result<Response> Assist(const base::Context& ctx, const Request& req) const = 0;

  // One streamed answer: content and reasoning pieces go to cb as they arrive;
  // in the agent mode the tool calls are collected and returned (in index
  // order, each with an id, a name and arguments that are a JSON object). The
  // stream ends with "[DONE]" or a finish reason of "stop" or "tool_calls";
  // any other finish reason, an error chunk, a malformed chunk or tool call,
  // a stream that just stops, and the limits (2 MiB of text, 8 MiB of lines,
  // 1 MiB per line, 64 tool calls of 64 KiB) fail the call. Pieces already
  // handed on stay handed on when the call fails.
  [[nodiscard]] virtual base::Result<Response> AssistStream(const base::Context& ctx, const Request& req,
                                                            const StreamCallback& cb) const = 0;
};

// The client for one provider and model. It never changes after construction,
// so one client may serve several calls at once; each call has its own HTTP
// transfer and stream state.
class Client final : public AIClient {
 public:
  // Copies cfg; a Timeout of zero or less becomes 60 s.
  explicit Client(Config cfg);

  [[nodiscard]] base::Result<Response> Assist(const base::Context& ctx, const Request& req) const override;
  [[nodiscard]] base::Result<Response> AssistStream(const base::Context& ctx, const Request& req,
                                                    const StreamCallback& cb) const override;

  // The configuration in effect (time-out already defaulted).
  [[nodiscard]] const Config& config() const { return cfg; }

 private:
  Config cfg;
};

// What failed in a call, whatever the library's own words: each failed call
// of a Client carries the one that fits in its cause chain (test with Is()),
// besides base::ErrDeadlineExceeded for a call that ran out of time and
// base::ErrCanceled for one that was called off.
inline const base::Error ErrUnreachable = base::Error::Sentinel("AI provider unreachable");
inline const base::Error ErrBadAddress = base::Error::Sentinel("AI provider address invalid");
inline const base::Error ErrSecureChannel = base::Error::Sentinel("AI provider TLS failed");
inline const base::Error ErrConnectionLost = base::Error::Sentinel("AI provider connection lost");
inline const base::Error ErrKeyRefused = base::Error::Sentinel("AI provider refused the key");
inline const base::Error ErrNoSuchEndpoint = base::Error::Sentinel("AI provider has no such endpoint or model");
inline const base::Error ErrRateLimited = base::Error::Sentinel("AI provider rate limited");
inline const base::Error ErrProviderStatus = base::Error::Sentinel("AI provider answered with an error status");
inline const base::Error ErrProviderReported = base::Error::Sentinel("AI provider reported an error in the stream");

// A failed call told to the user: first, in Chinese, what failed (the
// provider could not be reached, refused the key, did not answer in time,
// ...), then on a line of its own the call's own error text unchanged, for
// whoever needs the details. Is() still finds everything err's chain holds.
//   "无法连接 AI 供应商（请检查接口地址、网络或代理）\nPost \"http://…\": Couldn't connect to server"
[[nodiscard]] base::Error Explain(const base::Error& err);

// The default client factory of the server.
[[nodiscard]] std::unique_ptr<AIClient> NewClient(const Config& cfg);

// The function the server uses to make a client per request; tests substitute
// their own.
using Factory = std::function<std::unique_ptr<AIClient>(const Config&)>;

}  // namespace varnok::ai
