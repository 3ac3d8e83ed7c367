/*
 * Runs a small HTTP server on the loopback address that plays a chat-completion service from a
 * script. Responses come from Push or, with the control option on, from JSON posted to
 * "/__script"; they wait in one queue, and each recorded request takes the front one whatever its
 * path. An accept thread gives each connection a thread of its own, which reads, records and
 * answers requests one after another. The queue, the records and the disconnect count are shared
 * under one mutex, and a condition variable wakes those waiting for the latter two. The destructor
 * stops the accept thread, which ends the connection threads before the shared state goes.
 */
#include "tests/fakeai/fakeai.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "internal/base/strings.h"

namespace varnok::fakeai {

namespace {

// Compared before each further read, so the buffer can pass it by up to one read.
constexpr size_t kMaxHeaderBytes = 64 * 1024;
constexpr size_t kMaxBodyBytes = 64 * 1024 * 1024;
constexpr size_t kMaxRecorded = 10000;  // oldest records are dropped beyond this
// The longest a wait goes on before it looks at the stop token again; shutdown time depends on it.
constexpr auto kPollSlice = std::chrono::milliseconds(20);

// ---- Rendering answers ----

// Cuts s near its middle without splitting a UTF-8 character.
size_t middle(std::string_view s) {
  // Bytes of the form 10xxxxxx continue a character, so the cut steps back to its lead byte. A
  // lone three-byte character starts at 1 and ends at 0, which makes the first half empty.
  size_t cut = s.size() / 2;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

base::Json chunkEnvelope(base::Json delta, std::string_view finishReason) {
  base::Json choice = base::Json::object();
  choice["index"] = 0;
  choice["delta"] = std::move(delta);
  // finish_reason is null in the chunks before the last and a text in the one that Finish sends.
  choice["finish_reason"] = finishReason.empty() ? base::Json(nullptr) : base::Json(finishReason);
  base::Json c = base::Json::object();
  c["id"] = "chatcmpl-fake";
  c["object"] = "chat.completion.chunk";
  c["created"] = 0;
  c["model"] = "fake";
  c["choices"] = base::Json::array({std::move(choice)});
  return c;
}

// A reason given by the script wins; otherwise it follows from whether there are tool calls.
std::string finishOf(const Reply& r) {
  if (!r.finishReason.empty()) return r.finishReason;
  return r.toolCalls.empty() ? "stop" : "tool_calls";
}

// Sends reasoning, content, tool calls, the finish chunk and "[DONE]" in that order. Content and
// arguments go out in two pieces, so a client has to join the deltas to get them right.
Response renderStream(const Reply& r) {
  SSE s;
  if (!r.reasoning.empty()) s.Reasoning(r.reasoning);
  if (!r.content.empty()) {
    size_t cut = middle(r.content);
    std::string_view c = r.content;
    // The first half is empty for a single character; it is left out rather than sent as an empty
    // delta.
    if (cut > 0) s.Content(c.substr(0, cut));
    s.Content(c.substr(cut));
  }
  for (size_t i = 0; i < r.toolCalls.size(); ++i) {
    const auto& tc = r.toolCalls[i];
    std::string_view args = tc.arguments;
    size_t cut = middle(args);
    // The first chunk of a call carries id and name with empty arguments; the two after it carry
    // only the halves, tied to the call by index. The arguments {"a":1} are 7 bytes long and split
    // after the third.
    s.ToolCall(static_cast<int>(i), tc.id, tc.name, "");
    s.ToolCall(static_cast<int>(i), "", "", args.substr(0, cut), "");
    s.ToolCall(static_cast<int>(i), "", "", args.substr(cut), "");
  }
  s.Finish(finishOf(r));
  s.Done();
  return s.Build();
}

Response renderWhole(const Reply& r) {
  base::Json msg = base::Json::object();
  msg["role"] = "assistant";
  msg["content"] = r.content;
  if (!r.reasoning.empty()) msg["reasoning_content"] = r.reasoning;
  if (!r.toolCalls.empty()) {
    base::Json calls = base::Json::array();
    for (const auto& tc : r.toolCalls) {
      base::Json fn = base::Json::object();
      fn["name"] = tc.name;
      // The arguments stay a string holding JSON text, not a nested object, as in the streamed
      // form.
      fn["arguments"] = tc.arguments;
      base::Json call = base::Json::object();
      call["id"] = tc.id;
      call["type"] = "function";
      call["function"] = std::move(fn);
      calls.push_back(std::move(call));
    }
    msg["tool_calls"] = std::move(calls);
  }
  base::Json choice = base::Json::object();
  choice["index"] = 0;
  choice["message"] = std::move(msg);
  choice["finish_reason"] = finishOf(r);
  base::Json body = base::Json::object();
  body["id"] = "chatcmpl-fake";
  body["object"] = "chat.completion";
  body["created"] = 0;
  body["model"] = "fake";
  body["choices"] = base::Json::array({std::move(choice)});
  return JSONResponse(base::EncodeJSONCompact(body));
}

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 411: return "Length Required";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    // A code outside the list still gets a phrase, so the status line keeps its three parts.
    default: return "Status";
  }
}

// ---- Sockets ----

class UniqueFd {
 public:
  // Owns one descriptor; a negative value means it owns none. Copying is deleted because two
  // owners would close the same number twice, the second time perhaps after it had been reused.
  explicit UniqueFd(int fd = -1) : fd(fd) {}
  ~UniqueFd() {
    if (fd >= 0) ::close(fd);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  [[nodiscard]] int get() const { return fd; }
  // Hands the descriptor to the caller, after which the destructor closes nothing.
  int release() { return std::exchange(fd, -1); }

 private:
  int fd;
};

// Sleeps for d unless the server stops first; false when it stopped.
bool sleepFor(const std::stop_token& st, std::chrono::milliseconds d) {
  // Works toward a fixed deadline, so the slices do not add up to a longer sleep. A zero d returns
  // true at once unless a stop was already requested.
  auto until = std::chrono::steady_clock::now() + d;
  while (!st.stop_requested()) {
    auto now = std::chrono::steady_clock::now();
    if (now >= until) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, kPollSlice));
  }
  return false;
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL makes a closed peer show
    // up as an error here instead of a SIGPIPE that would end the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

enum class ReadOutcome { kData, kClosed, kStopped };

// Reads what is available into buf, waiting in slices so that a stop is seen.
ReadOutcome readSome(const std::stop_token& st, int fd, std::string& buf) {
  // Appends to buf and never clears it. kData means at least one byte was added.
  while (!st.stop_requested()) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(kPollSlice.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return ReadOutcome::kClosed;
    // The slice passed without data; go round and look at the stop token.
    if (r == 0) continue;
    char tmp[65536];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero is an orderly close by the peer; an error is treated the same way.
    if (n <= 0) return ReadOutcome::kClosed;
    buf.append(tmp, static_cast<size_t>(n));
    return ReadOutcome::kData;
  }
  return ReadOutcome::kStopped;
}

struct ParsedRequest {
  RecordedRequest rec;
  bool keepAlive = true;
  int refuse = 0;  // a status to answer at once (unsupported framing)
};

// Reads one request from the connection; nullopt when the peer closed, the
// server stopped, or the request is malformed.
std::optional<ParsedRequest> readRequest(const std::stop_token& st, int fd, std::string& buf) {
  // buf belongs to the connection and may already hold the start of this request, or all of it,
  // from an earlier read. Whatever lies beyond this request stays in it for the next call.
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > kMaxHeaderBytes) return std::nullopt;
    if (readSome(st, fd, buf) != ReadOutcome::kData) return std::nullopt;
  }
  // head and the views cut from it point into buf, so what is kept is copied into out before the
  // erase below.
  std::string_view head(buf.data(), end);
  ParsedRequest out;
  // A request without header lines has no line break in head: lineEnd is npos, the request line is
  // the whole head and rest is empty.
  size_t lineEnd = head.find("\r\n");
  std::string_view requestLine = head.substr(0, lineEnd);
  auto parts = base::Split(requestLine, " ");
  if (parts.size() != 3) return std::nullopt;
  out.rec.method = parts[0];
  out.rec.path = parts[1];
  bool http10 = parts[2] == "HTTP/1.0";
  // HTTP/1.0 closes by default and other versions stay open; a Connection header below can turn
  // either round.
  out.keepAlive = !http10;
  size_t contentLength = 0;
  std::string_view rest = lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 2);
  while (!rest.empty()) {
    size_t e = rest.find("\r\n");
    std::string_view line = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
    size_t colon = line.find(':');
    // A line without a colon is ignored rather than failing the request.
    if (colon == std::string_view::npos) continue;
    std::string name = base::ToLowerASCII(base::TrimSpace(line.substr(0, colon)));
    std::string value(base::TrimSpace(line.substr(colon + 1)));
    if (name == "content-length") {
      auto n = base::ParseInt(value);
      // A length that is unreadable, negative or above the limit ends the connection without an
      // answer.
      if (!n || *n < 0 || static_cast<size_t>(*n) > kMaxBodyBytes) return std::nullopt;
      contentLength = static_cast<size_t>(*n);
    } else if (name == "transfer-encoding") {
      // Only noted here, so that the remaining headers are still read.
      out.refuse = 411;
    } else if (name == "connection") {
      std::string v = base::ToLowerASCII(value);
      if (v == "close") out.keepAlive = false;
      if (v == "keep-alive") out.keepAlive = true;
    }
    out.rec.headers.emplace_back(std::move(name), std::move(value));
  }
  // The 4 is the blank line's "\r\n\r\n"; buf now begins with the body.
  buf.erase(0, end + 4);
  if (out.refuse) {
    // Without a length the end of the body is unknown, so the next request could not be found on
    // this connection.
    out.keepAlive = false;
    return out;
  }
  while (buf.size() < contentLength) {
    if (readSome(st, fd, buf) != ReadOutcome::kData) return std::nullopt;
  }
  // Takes exactly the announced length; further bytes are the next request's.
  out.rec.body = buf.substr(0, contentLength);
  buf.erase(0, contentLength);
  return out;
}

base::Json recordToJson(const RecordedRequest& r) {
  // emplace keeps the first value of a repeated header. The names were lowered when the request
  // was read.
  std::map<std::string, std::string> headers;
  for (const auto& [k, v] : r.headers) headers.emplace(k, v);
  base::Json j = base::Json::object();
  j["method"] = r.method;
  j["path"] = r.path;
  j["headers"] = base::JsonMap(headers);
  j["body"] = r.body;
  auto parsed = r.JSON();
  // A body that does not parse as JSON gives null here; its text is still in "body".
  j["json"] = parsed ? *parsed : base::Json(nullptr);
  return j;
}

}  // namespace

// ---- Builders ----

Response JSONResponse(std::string body, int status) {
  Response r;
  r.status = status;
  r.body.push_back(Write{std::move(body), {}});
  return r;
}

// Rendered now and in the whole form, so it ignores the request's "stream" field, unlike a
// ReplyResponse.
Response ChatCompletion(std::string_view content) {
  Reply reply;
  reply.content = std::string(content);
  return renderWhole(reply);
}

Response ErrorResponse(int status, std::string body) { return JSONResponse(std::move(body), status); }

// Only stores the reply. Whether it is streamed is decided in handle, once the request is known.
Response ReplyResponse(Reply reply) {
  Response r;
  r.reply = std::move(reply);
  return r;
}

SSE& SSE::chunk(const base::Json& delta, std::string_view finishReason) {
  return Data(base::EncodeJSONCompact(chunkEnvelope(delta, finishReason)));
}

SSE& SSE::Content(std::string_view text) {
  base::Json d = base::Json::object();
  d["content"] = text;
  return chunk(d, "");
}

SSE& SSE::Reasoning(std::string_view text) {
  base::Json d = base::Json::object();
  d["reasoning_content"] = text;
  return chunk(d, "");
}

SSE& SSE::ToolCall(int index, std::string_view id, std::string_view name, std::string_view arguments,
                   std::string_view type) {
  base::Json fn = base::Json::object();
  // Empty name, id and type are left out of the JSON, which is how follow-up chunks carry nothing
  // but index and arguments.
  if (!name.empty()) fn["name"] = name;
  fn["arguments"] = arguments;
  base::Json call = base::Json::object();
  call["index"] = index;
  if (!id.empty()) call["id"] = id;
  if (!type.empty()) call["type"] = type;
  call["function"] = std::move(fn);
  base::Json d = base::Json::object();
  d["tool_calls"] = base::Json::array({std::move(call)});
  return chunk(d, "");
}

SSE& SSE::Finish(std::string_view reason) { return chunk(base::Json::object(), reason); }

SSE& SSE::Done() { return Data("[DONE]"); }

SSE& SSE::Data(std::string_view payload) { return Raw(fmt::format("data: {}\n\n", payload)); }

SSE& SSE::Raw(std::string_view bytes) {
  // The writes added by the other methods end up here, and each takes the pause gathered so far.
  // Clearing pending makes a pause count for one write only.
  writes.push_back(Write{std::string(bytes), pending});
  pending = {};
  return *this;
}

SSE& SSE::Pause(std::chrono::milliseconds d) {
  // Pauses add up: 10 ms and then 20 ms delay the next write by 30. A pause with no write after it
  // is not part of the built response.
  pending += d;
  return *this;
}

Response SSE::Build() const {
  Response r;
  r.contentType = "text/event-stream";
  r.framing = Framing::kChunked;
  // Copies the writes, so the builder can be added to and built again.
  r.body = writes;
  return r;
}

// ---- Specs from JSON ----

namespace {

base::Result<std::string> textOrJson(const base::Json& v) {
  // A text is passed as it stands, without quotes, so a list can hold "[DONE]" or broken JSON;
  // other values are encoded compactly.
  if (v.is_string()) return v.get<std::string>();
  return base::EncodeJSONCompact(v);
}

base::Result<Reply> replyFromJson(const base::Json& j) {
  if (!j.is_object()) return base::Fail("reply must be an object");
  Reply r;
  // Taken undecoded, because the entries are checked and decoded one by one below.
  base::Json calls;
  auto st = base::DecodeObject(j, {{"content", r.content},
                                   {"reasoning", r.reasoning},
                                   {"finish_reason", r.finishReason},
                                   {"tool_calls", calls}});
  if (!st) return base::Fail(st.error());
  if (!calls.is_null()) {
    if (!calls.is_array()) return base::Fail("tool_calls must be a list");
    for (const auto& c : calls) {
      ToolCallReply tc;
      base::Json args;
      auto cst = base::DecodeObject(c, {{"id", tc.id}, {"name", tc.name}, {"arguments", args}});
      if (!cst) return base::Fail(cst.error());
      // Arguments may be a text or any other JSON value: the object {"a":1} becomes the text
      // {"a":1}. Absent or null arguments stay empty.
      if (!args.is_null()) {
        auto text = textOrJson(args);
        if (!text) return base::Fail(text.error());
        tc.arguments = std::move(*text);
      }
      r.toolCalls.push_back(std::move(tc));
    }
  }
  return r;
}

}  // namespace

// The body comes from the first source present, in the order sse, chunks, json, reply, content,
// body; lower ones are ignored without an error. The remaining fields then apply to whichever was
// chosen.
base::Result<Response> ResponseFromJson(const base::Json& spec) {
  if (!spec.is_object()) return base::Fail("a response spec must be an object");
  Response r;
  int status = 200;
  std::string contentType, bodyText, framing, content;
  std::map<std::string, std::string> headers;
  base::Json json, chunks, sse, reply;
  int64_t split = 0, delayMs = 0;
  bool stall = false;
  auto st = base::DecodeObject(spec, {{"status", status},
                                      {"headers", headers},
                                      {"content_type", contentType},
                                      {"body", bodyText},
                                      {"json", json},
                                      {"chunks", chunks},
                                      {"sse", sse},
                                      {"reply", reply},
                                      {"content", content},
                                      {"framing", framing},
                                      {"split", split},
                                      {"delay_ms", delayMs},
                                      {"stall", stall}});
  if (!st) return base::Fail(st.error());
  if (status < 100 || status > 999) return base::Fail("status must be a three-digit code");
  r.status = status;
  for (auto& [k, v] : headers) r.headers.emplace_back(k, v);

  if (!sse.is_null()) {
    if (!sse.is_array()) return base::Fail("sse must be a list");
    SSE s;
    for (const auto& p : sse) {
      auto text = textOrJson(p);
      if (!text) return base::Fail(text.error());
      // Nothing is added to the list, so a stream that should end with "[DONE]" has to name it.
      s.Data(*text);
    }
    Response built = s.Build();
    r.body = std::move(built.body);
    r.contentType = built.contentType;
    r.framing = built.framing;
  } else if (!chunks.is_null()) {
    if (!chunks.is_array()) return base::Fail("chunks must be a list");
    for (const auto& c : chunks) {
      if (!c.is_string()) return base::Fail("chunks must be texts");
      // Each text becomes a write of its own, so the boundaries in the spec are kept when it is
      // sent, unless split is set.
      r.body.push_back(Write{c.get<std::string>(), {}});
    }
  } else if (!json.is_null() || spec.contains("json")) {
    r.body.push_back(Write{base::EncodeJSONCompact(json), {}});
  } else if (!reply.is_null()) {
    auto rep = replyFromJson(reply);
    if (!rep) return base::Fail(rep.error());
    r.reply = std::move(*rep);
  } else if (spec.contains("content")) {
    Reply rep;
    rep.content = content;
    r.reply = std::move(rep);
  } else {
    r.body.push_back(Write{bodyText, {}});
  }

  // Comes after the choice of body so that a given type or framing replaces what the sse branch
  // set.
  if (!contentType.empty()) r.contentType = contentType;
  if (framing == "length") {
    r.framing = Framing::kContentLength;
  } else if (framing == "chunked") {
    r.framing = Framing::kChunked;
  } else if (framing == "close") {
    r.framing = Framing::kClose;
  } else if (!framing.empty()) {
    return base::Fail("framing must be length, chunked or close");
  }
  // Checked before the cast below, which would turn -1 into a huge size. Zero means no splitting
  // and no delay.
  if (split < 0 || delayMs < 0) return base::Fail("split and delay_ms must not be negative");
  r.splitEvery = static_cast<size_t>(split);
  r.writeDelay = std::chrono::milliseconds(delayMs);
  r.stall = stall;
  return r;
}

// ---- Records ----

std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  // The first match wins for a repeated header.
  for (const auto& [k, v] : headers) {
    if (base::EqualFoldASCII(k, name)) return v;
  }
  return std::nullopt;
}

base::Result<base::Json> RecordedRequest::JSON() const { return base::ParseJSON(body); }

// ---- Server ----

struct Server::State {
  struct Connection {
    explicit Connection(int fd) : fd(fd) {}
    UniqueFd fd;
    // Set by the connection's thread as its last act and read by the accept thread, which may then
    // drop the entry.
    std::atomic<bool> done{false};
    std::jthread thread;  // last: joined before the socket closes
  };

  Options options;
  UniqueFd listener;
  uint16_t port = 0;

  mutable std::mutex mu;
  // Notified when a request is recorded or a disconnect counted; each waiter checks its own count
  // again.
  mutable std::condition_variable changed;
  std::deque<Response> queue;             // guarded by mu
  std::vector<RecordedRequest> requests;  // guarded by mu
  size_t disconnects = 0;                 // guarded by mu

  // Touched only by the accept thread.
  std::list<std::unique_ptr<Connection>> connections;

  std::jthread acceptor;  // last: stopped and joined first

  State(Options o, int fd, uint16_t p) : options(o), listener(fd), port(p) {}

  void acceptLoop(const std::stop_token& st) {
    // Polls in slices instead of blocking in accept, so that a stop is noticed.
    while (!st.stop_requested()) {
      pollfd p{listener.get(), POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(kPollSlice.count()));
      if (r <= 0) continue;
      int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Finished connections are dropped here, before the count, so they do not use up places.
      // Dropping one joins a thread that has nothing left to do.
      connections.remove_if([](const std::unique_ptr<Connection>& c) { return c->done.load(); });
      // Over the limit the peer is closed without an answer.
      if (connections.size() >= options.maxConnections) {
        ::close(fd);
        continue;
      }
      // Turns off the merging of small writes, so that delayed or split pieces leave when they are
      // sent.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto c = std::make_unique<Connection>(fd);
      // The thread keeps this pointer: c is moved into the list, but the Connection itself stays
      // at its address.
      Connection* raw = c.get();
      c->thread = std::jthread([this, raw](std::stop_token cst) {
        serve(cst, raw->fd.get());
        raw->done = true;
      });
      connections.push_back(std::move(c));
    }
    connections.clear();  // each stops and joins its thread
  }

  void serve(const std::stop_token& st, int fd) {
    // Lives as long as the connection, because one read may bring in more than one request.
    std::string buf;
    while (!st.stop_requested()) {
      auto req = readRequest(st, fd, buf);
      if (!req) return;
      if (req->refuse) {
        (void)respond(st, fd, ErrorResponse(req->refuse, R"({"error":"request bodies need a Content-Length"})"),
                      false);
        return;
      }
      bool keep = handle(st, fd, *req);
      if (!keep) return;
    }
  }

  bool handle(const std::stop_token& st, int fd, ParsedRequest& req) {
    // Control requests are answered before the recording below, so they neither appear in the
    // records nor use up a scripted response.
    if (options.control && req.rec.path.starts_with("/__")) {
      return respond(st, fd, control(req.rec), req.keepAlive);
    }
    std::optional<Response> next;
    {
      // Recording and taking the response under one lock means that concurrent requests get
      // responses in the order of their records.
      std::scoped_lock lock(mu);
      if (requests.size() >= kMaxRecorded) requests.erase(requests.begin());
      requests.push_back(req.rec);
      if (!queue.empty()) {
        next = std::move(queue.front());
        queue.pop_front();
      }
    }
    // Happens before the answer is sent, so a waiter may wake while the response is still being
    // written.
    changed.notify_all();
    // With an empty queue the request has been recorded all the same and gets a 500.
    if (!next) {
      return respond(st, fd, ErrorResponse(500, R"({"error":{"message":"fakeai: no scripted response"}})"),
                     req.keepAlive);
    }
    if (next->reply) {
      auto body = req.rec.JSON();
      // A body that is not a JSON object counts as not streaming; the checks in front keep value()
      // from being called on anything else.
      bool stream = body && body->is_object() && body->value("stream", false);
      Response rendered = stream ? renderStream(*next->reply) : renderWhole(*next->reply);
      // Body, type and framing come from the renderer; status, headers, splitting, delay and stall
      // are carried over from the script.
      rendered.status = next->status;
      rendered.headers = std::move(next->headers);
      rendered.splitEvery = next->splitEvery;
      rendered.writeDelay = next->writeDelay;
      rendered.stall = next->stall;
      next = std::move(rendered);
    }
    return respond(st, fd, *next, req.keepAlive);
  }

  Response control(const RecordedRequest& req) {
    std::string_view path = req.path;
    // Drops a query string, so "/__health?x=1" matches as well.
    path = path.substr(0, path.find('?'));
    if (path == "/__script" && req.method == "POST") {
      auto spec = req.JSON();
      if (!spec) return ErrorResponse(400, base::EncodeJSONCompact({{"error", spec.error().Message()}}));
      std::vector<Response> parsed;
      // A single object is treated as a list of one.
      const base::Json list = spec->is_array() ? *spec : base::Json::array({*spec});
      // The list is parsed in full before the queue is touched, so one bad item means that none is
      // queued.
      for (const auto& item : list) {
        auto r = ResponseFromJson(item);
        if (!r) return ErrorResponse(400, base::EncodeJSONCompact({{"error", r.error().Message()}}));
        parsed.push_back(std::move(*r));
      }
      size_t pending;
      {
        std::scoped_lock lock(mu);
        for (auto& r : parsed) queue.push_back(std::move(r));
        // The count includes responses that were waiting before this call.
        pending = queue.size();
      }
      return JSONResponse(base::EncodeJSONCompact({{"queued", pending}}));
    }
    if (path == "/__requests" && req.method == "GET") {
      base::Json list = base::Json::array();
      {
        std::scoped_lock lock(mu);
        for (const auto& r : requests) list.push_back(recordToJson(r));
      }
      return JSONResponse(base::EncodeJSONCompact({{"requests", std::move(list)}}));
    }
    if (path == "/__reset" && req.method == "POST") {
      {
        std::scoped_lock lock(mu);
        queue.clear();
        requests.clear();
        disconnects = 0;
      }
      return JSONResponse(R"({"ok":true})");
    }
    if (path == "/__health" && req.method == "GET") {
      size_t pending;
      {
        std::scoped_lock lock(mu);
        pending = queue.size();
      }
      return JSONResponse(base::EncodeJSONCompact({{"ok", true}, {"pending", pending}}));
    }
    return ErrorResponse(404, R"({"error":"unknown control path"})");
  }

  void noteDisconnect() {
    {
      // The lock ends before the notification, so a woken waiter can take it at once.
      std::scoped_lock lock(mu);
      ++disconnects;
    }
    changed.notify_all();
  }

  // Writes one response; false when the connection is to be closed.
  bool respond(const std::stop_token& st, int fd, const Response& r, bool keepAlive) {
    std::vector<Write> writes;
    if (r.splitEvery > 0) {
      // Splitting joins the writes first, which discards their boundaries and own delays: 10 bytes
      // split by 4 go out as 4, 4 and 2, each after writeDelay.
      std::string all;
      for (const auto& w : r.body) all += w.data;
      for (size_t i = 0; i < all.size(); i += r.splitEvery) writes.push_back(Write{all.substr(i, r.splitEvery), {}});
    } else {
      writes = r.body;
    }
    // With kClose framing the end of the connection marks the end of the body, and a stalled
    // response never completes, so neither can be followed by another.
    bool keep = keepAlive && r.framing != Framing::kClose && !r.stall;

    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", r.status, reasonPhrase(r.status));
    if (!r.contentType.empty()) head += fmt::format("Content-Type: {}\r\n", r.contentType);
    for (const auto& [k, v] : r.headers) head += fmt::format("{}: {}\r\n", k, v);
    if (r.framing == Framing::kContentLength) {
      // Counts the data of the writes before any is sent, so a client knows the full length even
      // if the server then stalls.
      size_t total = 0;
      for (const auto& w : writes) total += w.data.size();
      head += fmt::format("Content-Length: {}\r\n", total);
    } else if (r.framing == Framing::kChunked) {
      head += "Transfer-Encoding: chunked\r\n";
    }
    if (!keep) head += "Connection: close\r\n";
    head += "\r\n";
    // The head goes out before the first delay, so a client sees the status while the body is
    // still to come.
    if (!sendAll(fd, head)) return clientGone();

    for (const auto& w : writes) {
      // The longer of the two delays applies, not their sum. A stop ends the response without
      // counting a disconnect.
      if (!sleepFor(st, std::max(w.delay, r.writeDelay))) return false;
      // The delay has been taken by now, but an empty chunk must not be sent: a chunk of length
      // zero ends a chunked body.
      if (w.data.empty()) continue;
      // The size is in hexadecimal: 26 bytes are announced as "1a".
      std::string framed = r.framing == Framing::kChunked ? fmt::format("{:x}\r\n{}\r\n", w.data.size(), w.data) : w.data;
      if (!sendAll(fd, framed)) return clientGone();
    }
    // Comes before the closing chunk, so a client of a stalled chunked response goes on waiting
    // for more.
    if (r.stall) return stallUntilClosed(st, fd);
    if (r.framing == Framing::kChunked && !sendAll(fd, "0\r\n\r\n")) return clientGone();
    return keep;
  }

  bool clientGone() {
    noteDisconnect();
    return false;
  }

  // Holds the connection open until the peer closes it, which counts as a disconnect, or the
  // server stops, which does not. What arrives meanwhile is thrown away so that sink does not
  // grow.
  bool stallUntilClosed(const std::stop_token& st, int fd) {
    std::string sink;
    while (true) {
      ReadOutcome o = readSome(st, fd, sink);
      if (o == ReadOutcome::kStopped) return false;
      if (o == ReadOutcome::kClosed) return clientGone();
      sink.clear();
    }
  }
};

base::Result<std::unique_ptr<Server>> Server::Start(Options options) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(fmt::format("socket: {}", std::strerror(errno)));
  // Closes the socket on the error returns below.
  UniqueFd guard(fd);
  // Lets a fixed port be bound again while old connections on it are still in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets the system choose a free port, which getsockname reads back below.
  addr.sin_port = htons(options.port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    return base::Fail(fmt::format("bind 127.0.0.1:{}: {}", options.port, std::strerror(errno)));
  }
  if (::listen(fd, 64) < 0) return base::Fail(fmt::format("listen: {}", std::strerror(errno)));
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) < 0) {
    return base::Fail(fmt::format("getsockname: {}", std::strerror(errno)));
  }
  // State takes over the descriptor here, so the guard has to release it afterwards or it would be
  // closed twice.
  auto st = std::make_unique<State>(options, fd, ntohs(addr.sin_port));
  (void)guard.release();
  // The State stays at its heap address when the unique_ptr moves into the Server, so the thread
  // can keep this pointer. The thread starts last because it uses the finished State.
  State* raw = st.get();
  raw->acceptor = std::jthread([raw](std::stop_token t) { raw->acceptLoop(t); });
  return std::unique_ptr<Server>(new Server(std::move(st)));
}

Server::Server(std::unique_ptr<State> s) : state(std::move(s)) {}

Server::~Server() {
  if (!state) return;
  // Joining waits until acceptLoop has cleared its connections, so no thread uses the queue, the
  // mutex or the listener when State is destroyed.
  state->acceptor.request_stop();
  if (state->acceptor.joinable()) state->acceptor.join();
}

uint16_t Server::Port() const { return state->port; }

std::string Server::BaseURL() const { return fmt::format("http://127.0.0.1:{}/v1", state->port); }

void Server::Push(Response r) {
  std::scoped_lock lock(state->mu);
  state->queue.push_back(std::move(r));
}

size_t Server::Pending() const {
  // A response already taken by a request is not counted, even while it is still being sent.
  std::scoped_lock lock(state->mu);
  return state->queue.size();
}

std::vector<RecordedRequest> Server::Requests() const {
  std::scoped_lock lock(state->mu);
  // Returns a copy, so the caller can go through it while further requests arrive.
  return state->requests;
}

bool Server::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state->mu);
  // Returns at once when n requests are already on record, counting those from before the call,
  // and false when the time runs out first.
  return state->changed.wait_for(lock, timeout, [&] { return state->requests.size() >= n; });
}

size_t Server::ClientDisconnects() const {
  std::scoped_lock lock(state->mu);
  return state->disconnects;
}

bool Server::WaitForDisconnects(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state->mu);
  // Counts from the start or the last reset, like the requests above.
  return state->changed.wait_for(lock, timeout, [&] { return state->disconnects >= n; });
}

void Server::Reset() {
  // Clears the same three things as "/__reset". Open connections stay open, and a response already
  // taken from the queue is still sent.
  std::scoped_lock lock(state->mu);
  state->queue.clear();
  state->requests.clear();
  state->disconnects = 0;
}

}  // namespace varnok::fakeai
