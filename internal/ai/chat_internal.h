// Wire format and text cleaning of the chat-completions client. Internal to
// package ai; declared here so that the tests reach the pieces directly.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ai/ai.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace varnok::ai {

// Limits of one call.
inline constexpr size_t kMaxResponseBytes = 8 * 1024 * 1024;      // whole body, or all stream lines
inline constexpr size_t kMaxErrorBodyBytes = 4096;                // read of a failed stream's body
inline constexpr size_t kMaxLineBytes = 1024 * 1024;              // one stream line, line end included
inline constexpr size_t kMaxOutputBytes = 2 * 1024 * 1024;        // streamed content plus reasoning
inline constexpr size_t kMaxToolCalls = 64;                       // tool-call indices 0 to 63
inline constexpr size_t kMaxToolArgumentsBytes = 65536;
inline constexpr size_t kMaxToolIDBytes = 256;
inline constexpr size_t kMaxToolNameBytes = 128;
inline constexpr size_t kExcerptBytes = 300;

// The system prompts, each followed directly by the request's SystemInfo.
extern const std::string_view kAssistantPromptHead;
extern const std::string_view kAgentPromptHead;

// The JSON body of one request: model, messages, the optional sampling
// settings, stream and, in the agent mode, the three tools.
[[nodiscard]] base::Json buildChatRequest(const Config& cfg, bool stream, const Request& req);

// The request address: BaseURL without trailing "/" plus "/chat/completions".
[[nodiscard]] std::string chatURL(std::string_view baseURL);

// At most 300 bytes of s, never ending inside a UTF-8 character.
[[nodiscard]] std::string_view excerpt(std::string_view s);

// Splits off every "<think>...</think>" block: returns the text without them
// and appends what they held to *thinking.
[[nodiscard]] std::string stripThink(std::string_view text, std::string* thinking);
// Unwraps an answer that begins with a Markdown code fence.
[[nodiscard]] std::string stripFences(std::string_view text);
// The cleaned answer: think blocks removed (their text is the answer when
// nothing else is left), a leading code fence unwrapped, white space trimmed.
[[nodiscard]] std::string plainText(std::string_view text);

// The answer text of a non-streamed body.
[[nodiscard]] base::Result<std::string> parseChatResponse(std::string_view body);

// Reads one streamed answer: fed with the body as it arrives, it cuts lines,
// parses the data records, hands content and reasoning to the callback and
// collects tool calls, within the call's limits.
class StreamDecoder {
 public:
  StreamDecoder(bool agent, const StreamCallback& cb) : agent(agent), cb(cb) {}

  // Consumes the next bytes of the body. Returns false once the stream is
  // over (after "[DONE]") or has failed; the caller then stops reading.
  [[nodiscard]] bool Feed(std::string_view bytes);
  // Ends the stream. `readError` is the transport's failure, if reading
  // stopped early for a reason of its own. Gives the result of the call.
  [[nodiscard]] base::Result<Response> Finish(std::optional<base::Error> readError);

 private:
  struct ToolCallAcc {
    bool seen = false;
    std::string id;
    std::string name;
    std::string arguments;
  };

  [[nodiscard]] bool line(std::string_view raw);
  [[nodiscard]] base::Status chunk(std::string_view payload);
  void feedContent(std::string_view piece);
  void emit(std::string_view kind, std::string_view text);
  [[nodiscard]] base::Result<std::vector<ToolCall>> toolCalls() const;

  const bool agent;
  const StreamCallback& cb;

  std::string pendingLine;  // bytes of a line whose end has not arrived
  size_t lineTotal = 0;
  size_t textTotal = 0;
  bool completed = false;
  bool finished = false;  // "[DONE]" seen or failed: nothing more is read
  std::optional<base::Error> failure;      // the stream itself was bad: the call fails at once
  std::optional<base::Error> readFailure;  // a line too long for the reader
  std::string answer;
  bool inThink = false;
  std::string think;
  std::array<ToolCallAcc, kMaxToolCalls> accs;
};

}  // namespace varnok::ai
