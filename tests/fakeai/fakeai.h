// A fake chat-completions provider for tests.
//
// Server is a small HTTP/1.1 server on 127.0.0.1 (blocking sockets, one
// thread per connection, all owned and joined by the Server) that answers
// every request with the next response from a script that the test queues,
// and records every request it received (method, path, headers, body). It
// speaks the provider's real protocol: JSON answers, server-sent-event streams
// with content, reasoning and tool-call deltas, "[DONE]", finish reasons,
// error statuses with error bodies, bodies cut into many TCP writes, and
// streams that stall until the client gives up.
//
// With Options::control set, paths beginning with "/__" form a control
// endpoint through which another process scripts the server (the `fakeai`
// executable):
//   POST /__script   body: one response spec or a JSON list of them (see
//                    ResponseFromJson); appended to the queue.
//                    Answers {"queued": <responses now waiting>}.
//   GET  /__requests answers {"requests": [{"method", "path", "headers":
//                    {lower-case name: value}, "body": text, "json": the body
//                    parsed, or null}]} for every recorded request, oldest first.
//   POST /__reset    empties the queue and the records; {"ok": true}.
//   GET  /__health   {"ok": true, "pending": <responses waiting>}.
// A request that finds the queue empty gets 500 with an error body.
//
// All operations are safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace varnok::fakeai {

// How a response body is delimited on the wire.
enum class Framing {
  kContentLength,  // Content-Length, connection kept alive
  kChunked,        // Transfer-Encoding: chunked, one chunk per write
  kClose,          // no length; the server closes after the body
};

// One write of a response body: the server waits `delay` first, then sends
// `data` with one send() call (TCP_NODELAY is set).
struct Write {
  std::string data;
  std::chrono::milliseconds delay{0};
};

struct ToolCallReply {
  std::string id;
  std::string name;
  std::string arguments;  // JSON text
};

// A model answer rendered when the request arrives: a chat.completion JSON
// body for a plain request, or, when the request body has "stream": true, an
// event stream (reasoning, the content in two pieces, each tool call with its
// arguments cut in two fragments, the finish reason and "[DONE]").
struct Reply {
  std::string content;
  std::string reasoning;
  std::vector<ToolCallReply> toolCalls;
  // Empty: "tool_calls" when there are tool calls, else "stop".
  std::string finishReason;
};

struct Response {
  int status = 200;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers
  std::vector<Write> body;
  std::optional<Reply> reply;  // when set, replaces body and content type
  Framing framing = Framing::kContentLength;
  // When above 0, the body is sent in writes of at most this many bytes.
  size_t splitEvery = 0;
  // Waited before every write (in addition to each Write's own delay).
  std::chrono::milliseconds writeDelay{0};
  // After the body (without the chunked terminator) the connection stays
  // open and silent until the client closes it or the server stops.
  bool stall = false;
};

// A whole JSON body.
[[nodiscard]] Response JSONResponse(std::string body, int status = 200);
// A non-streamed chat completion whose message content is `content`.
[[nodiscard]] Response ChatCompletion(std::string_view content);
// An error status with a JSON body.
[[nodiscard]] Response ErrorResponse(int status, std::string body);
// A model answer in the form the request asks for.
[[nodiscard]] Response ReplyResponse(Reply reply);

// Builds an event stream record by record; each record is one write.
//   SSE().Reasoning("hm").Content("Hel").Content("lo").Finish("stop").Done().Build()
class SSE {
 public:
  SSE& Content(std::string_view text);
  SSE& Reasoning(std::string_view text);
  // One tool-call delta; empty id, name or type are left out of the delta.
  SSE& ToolCall(int index, std::string_view id, std::string_view name, std::string_view arguments,
                std::string_view type = "function");
  // A chunk with an empty delta and this finish reason.
  SSE& Finish(std::string_view reason);
  // "data: [DONE]".
  SSE& Done();
  // "data: <payload>" followed by a blank line, payload as given.
  SSE& Data(std::string_view payload);
  // Bytes written as they are (event names, comments, odd line ends).
  SSE& Raw(std::string_view bytes);
  // Waits before the next record.
  SSE& Pause(std::chrono::milliseconds d);

  // Status 200, "text/event-stream", chunked.
  [[nodiscard]] Response Build() const;

 private:
  SSE& chunk(const base::Json& delta, std::string_view finishReason);
  std::vector<Write> writes;
  std::chrono::milliseconds pending{0};
};

// A response from its JSON spec (the control endpoint's format):
//   "status": int (200), "headers": {name: value}, "content_type": text,
//   "body": text | "json": any value (sent compact) | "chunks": [text, ...] |
//   "sse": [payload, ...] (a string is sent as it is, anything else as compact
//   JSON; event-stream content type, chunked) | "reply": {"content",
//   "reasoning", "tool_calls": [{"id", "name", "arguments": text or value}],
//   "finish_reason"} | "content": text (shorthand for a reply),
//   "framing": "length" | "chunked" | "close", "split": int,
//   "delay_ms": int (before every write), "stall": bool.
[[nodiscard]] base::Result<Response> ResponseFromJson(const base::Json& spec);

// One request as the server received it.
struct RecordedRequest {
  std::string method;
  std::string path;  // the request target, query included
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;

  // The first header of that name (any case), if present.
  [[nodiscard]] std::optional<std::string> Header(std::string_view name) const;
  // The body parsed as JSON.
  [[nodiscard]] base::Result<base::Json> JSON() const;
};

class Server {
 public:
  struct Options {
    uint16_t port = 0;         // 0 picks a free port
    bool control = false;      // serve the "/__" control endpoint
    size_t maxConnections = 64;  // further connections are closed at once
  };

  // Listens on 127.0.0.1 and starts serving.
  [[nodiscard]] static base::Result<std::unique_ptr<Server>> Start(Options options);
  [[nodiscard]] static base::Result<std::unique_ptr<Server>> Start() { return Start(Options{}); }

  // Stops accepting, ends every connection (stalled ones included) and joins
  // all threads.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  [[nodiscard]] uint16_t Port() const;
  // "http://127.0.0.1:<port>/v1", a base URL as providers give it.
  [[nodiscard]] std::string BaseURL() const;

  // Queues the answer to a later request.
  void Push(Response r);
  // Responses still waiting.
  [[nodiscard]] size_t Pending() const;
  // Copies of the requests received so far (control requests excluded).
  [[nodiscard]] std::vector<RecordedRequest> Requests() const;
  // Waits until at least n requests have arrived; false after the time-out.
  [[nodiscard]] bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;
  // Connections whose peer has closed while the server was stalling or
  // writing (a client giving up).
  [[nodiscard]] size_t ClientDisconnects() const;
  // Waits until at least n such disconnects were seen; false after the time-out.
  [[nodiscard]] bool WaitForDisconnects(size_t n, std::chrono::milliseconds timeout) const;
  // Empties the queue and the records.
  void Reset();

  struct State;  // shared with the connection threads, in fakeai.cpp

 private:
  explicit Server(std::unique_ptr<State> s);
  std::unique_ptr<State> state;
};

}  // namespace varnok::fakeai
