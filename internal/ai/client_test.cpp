// The client against the fake provider on the loopback interface.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "internal/ai/ai.h"
#include "internal/ai/chat_internal.h"
#include "internal/base/strings.h"
#include "tests/fakeai/fakeai.h"

namespace varnok::ai {
namespace {

using fakeai::SSE;
using namespace std::chrono_literals;

// Runs the client through real HTTP calls against a fake provider that is started afresh for each
// test. A test first queues answers with Push, which are served in order, then calls Assist or
// AssistStream, and finally looks at the result, at the requests the server recorded and at the
// events the callback received. The answers have to be queued beforehand because both calls block
// until the answer is complete or has failed. The later tests cover time-outs, cancelling,
// unreachable addresses, the wording of errors for the user and concurrent calls on one client.
class ClientTest : public testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests can use server without
  // checking it.
  void SetUp() override {
    auto s = fakeai::Server::Start();
    ASSERT_TRUE(s) << s.error().Message();
    server = std::move(*s);
  }

  // The empty default key means that no Authorization header is sent. The time-out is a parameter
  // so that tests of stalled answers can end quickly.
  Client client(std::string key = "", std::chrono::milliseconds timeout = 10s) const {
    return Client(Config{server->BaseURL(), std::move(key), "test-model", timeout, std::nullopt, std::nullopt});
  }

  // Agent does two things: the body is built from Messages with the tools added, and the decoder
  // returns the tool calls it collected.
  static Request agentRequest() {
    Request r;
    r.Agent = true;
    r.Messages = {{"user", "task", {}, {}}};
    return r;
  }

  // Some tests reset this early to get an address on which nothing listens.
  std::unique_ptr<fakeai::Server> server;
};

// What a stream handed to the callback, in order.
struct Events {
  std::vector<StreamEvent> list;
  // The lambda keeps a pointer to this object, so the Events must stay in place and outlive the
  // call that uses the callback.
  StreamCallback callback() {
    return [this](const StreamEvent& e) { list.push_back(e); };
  }
  // Gives for example "content(a)reasoning(b)". One comparison then checks the kinds, the order
  // and where one piece ends and the next begins.
  std::string kinds() const {
    std::string out;
    for (const auto& e : list) out += e.Kind + "(" + e.Text + ")";
    return out;
  }
};

TEST_F(ClientTest, AssistSendsOneRequestAndCleansTheAnswer) {
  server->Push(fakeai::ChatCompletion("```bash\ndf -h\n```"));
  // The doubled slash at the end must vanish from the request path checked below, and the
  // temperature of 0.0 must still be sent.
  Config cfg{server->BaseURL() + "//", "sk-test", "m1", 5s, 0.0, std::nullopt};
  Request req;
  req.Prompt = "磁盘";
  auto r = Client(cfg).Assist(base::Context::Background(), req);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Content, "df -h");
  EXPECT_TRUE(r->ToolCalls.empty());

  auto reqs = server->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  // HTTP libraries often add these two headers by themselves. Expect: 100-continue could also make
  // the client wait before it sends the body.
  EXPECT_EQ(reqs[0].Header("Accept"), std::nullopt);
  EXPECT_EQ(reqs[0].Header("Expect"), std::nullopt);
  auto body = reqs[0].JSON();
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["model"], "m1");
  EXPECT_EQ((*body)["temperature"], 0);
  EXPECT_EQ((*body)["stream"], false);
  EXPECT_EQ((*body)["messages"].back()["content"], "磁盘");
}

TEST_F(ClientTest, NoKeyNoAuthorization) {
  server->Push(fakeai::ChatCompletion("pong"));
  auto r = client().Assist(base::Context::Background(), Request{});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(server->Requests().at(0).Header("Authorization"), std::nullopt);
}

TEST_F(ClientTest, KeyWithLineBreakIsRefused) {
  // A line break would end the header line and turn the rest of the key into a header of its own.
  // The call fails before anything is sent, so the server has recorded no request.
  auto r = client("sk\r\nX-Injected: 1").Assist(base::Context::Background(), Request{});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().ends_with("invalid header field value for \"Authorization\"")) << r.error().Message();
  EXPECT_TRUE(server->Requests().empty());
}

// Builds a valid answer of exactly total bytes. The JSON around the text takes 35 + 5 = 40 bytes,
// so total must be at least 40; below that the unsigned subtraction would wrap around.
std::string completionOfSize(size_t total) {
  const std::string head = R"({"choices":[{"message":{"content":")";
  const std::string tail = R"("}}]})";
  return head + std::string(total - head.size() - tail.size(), 'x') + tail;
}

TEST_F(ClientTest, AssistFailures) {
  std::string chinese;
  for (int i = 0; i < 334; ++i) chinese += "错";
  struct Case {
    std::string name;
    fakeai::Response response;
    std::string want;  // the error text, or its beginning when ending with "*"
  };
  // Only status 200 counts as success, so even a 201 is reported as an error. The last row is both
  // a 500 and one byte over the limit, and the size wins. This also needs post to report no error
  // when the callback itself stops the reading, since Assist would return that error first.
  const Case cases[] = {
      {"status", fakeai::ErrorResponse(401, R"({"error":{"message":"bad key"}})"),
       R"(AI API error 401: {"error":{"message":"bad key"}})"},
      {"other success code", fakeai::JSONResponse(R"({"choices":[]})", 201), R"(AI API error 201: {"choices":[]})"},
      {"excerpt", fakeai::ErrorResponse(500, chinese), "AI API error 500: " + chinese.substr(0, 300)},
      {"no choices", fakeai::JSONResponse(R"({"choices":null})"), "AI API returned no choices"},
      {"not JSON", fakeai::JSONResponse("<html>"), "invalid character*"},
      {"wrong type", fakeai::JSONResponse(R"({"choices":[{"message":{"content":5}}]})"), "json: cannot unmarshal*"},
      {"too large", fakeai::ErrorResponse(500, completionOfSize(kMaxResponseBytes + 1)), "AI response exceeds size limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server->Push(c.response);
    auto r = client().Assist(base::Context::Background(), Request{});
    ASSERT_FALSE(r);
    if (c.want.ends_with("*")) {
      EXPECT_TRUE(r.error().Message().starts_with(c.want.substr(0, c.want.size() - 1))) << r.error().Message();
    } else {
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }

  // Exactly the limit is still read.
  server->Push(fakeai::JSONResponse(completionOfSize(kMaxResponseBytes)));
  auto r = client().Assist(base::Context::Background(), Request{});
  ASSERT_TRUE(r) << r.error().Message();
  // The 40 bytes are the JSON around the text, as completionOfSize builds it.
  EXPECT_EQ(r->Content.size(), kMaxResponseBytes - 40);
}

// One stream, cut every way the network may cut it.
TEST_F(ClientTest, StreamPiecesArriveInOrderAcrossWrites) {
  // Mixes what the decoder must pass over (comments, event and id lines, null and empty records, a
  // null error) with real pieces, one of them without a space after "data:" and with CRLF line
  // ends. The record after Done must have no effect.
  fakeai::Response stream = SSE()
                                .Raw(": keep-alive comment\n\n")
                                .Raw("event: message\nid: 1\n")
                                .Reasoning("想一想")
                                .Content("abc<think>x")
                                .Content("y</think>def")
                                .Raw("data:{\"choices\":[{\"delta\":{\"content\":\"!\"}}]}\r\n\r\n")
                                .Data("null")
                                .Data("{}")
                                .Data(R"({"error":null,"choices":[]})")
                                .Finish("stop")
                                .Done()
                                .Data("not even read")
                                .Build();
  struct Cut {
    size_t every;
    std::chrono::milliseconds delay;
  };
  // With a cut after every byte, lines, CRLF pairs and the three-byte characters all arrive in
  // parts. The decoder keeps an unfinished line until its end comes, so the events must be the
  // same for each way of cutting.
  for (Cut cut : {Cut{0, 0ms}, Cut{1, 0ms}, Cut{7, 1ms}, Cut{64, 2ms}}) {
    SCOPED_TRACE(cut.every);
    // A copy, because the same stream is served again with other cuts.
    fakeai::Response r = stream;
    r.splitEvery = cut.every;
    r.writeDelay = cut.delay;
    server->Push(r);
    Events ev;
    auto got = client().AssistStream(base::Context::Background(), Request{}, ev.callback());
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Content, "abcdef!");
    // Text inside a think block is held back until the block closes: "x" and "y" come from two
    // records but arrive as one reasoning(xy). The provider's own reasoning piece is handed on
    // under the same kind.
    EXPECT_EQ(ev.kinds(), "reasoning(想一想)content(abc)reasoning(xy)content(def)content(!)");
  }
  auto body = server->Requests().at(0).JSON();
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["stream"], true);
}

TEST_F(ClientTest, StreamThinkBlocks) {
  // A block left open at the end is still handed on as reasoning.
  server->Push(SSE().Content("answer<think>still").Content(" thinking").Finish("stop").Build());
  Events ev;
  auto got = client().AssistStream(base::Context::Background(), Request{}, ev.callback());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Content, "answer");
  // The open block is handed on only when the stream ends, so its two parts arrive joined.
  EXPECT_EQ(ev.kinds(), "content(answer)reasoning(still thinking)");

  // An answer wholly inside one block streams as reasoning and is empty; a
  // tag cut between two pieces stays in the text until the final cleaning.
  server->Push(SSE().Content("<think>all of it</think>").Done().Build());
  server->Push(SSE().Content("<thi").Content("nk>x</think>y").Done().Build());
  // An empty callback is allowed: the caller then gets just the final result.
  got = client().AssistStream(base::Context::Background(), Request{}, nullptr);
  ASSERT_TRUE(got);
  // This differs from plainText, where thoughts become the answer when nothing else is left. Here
  // they have already gone out as reasoning, so the content stays empty.
  EXPECT_EQ(got->Content, "");
  got = client().AssistStream(base::Context::Background(), Request{}, nullptr);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Content, "y");
}

TEST_F(ClientTest, StreamCollectsToolCallsInIndexOrder) {
  // The pieces of three calls arrive interleaved and out of order. Arguments are joined per index,
  // as {"command": and "ls -la"} are for index 0. An id or name may be repeated unchanged or left
  // empty in later pieces, and the type may be left out.
  fakeai::Response r = SSE()
                           .Content("先看看")
                           .ToolCall(2, "call_c", "finish_task", R"({"answer":)")
                           .ToolCall(0, "call_a", "run_command", "")
                           .ToolCall(0, "call_a", "", R"({"command":)", "")
                           .ToolCall(1, "call_b", "ask_user", "{}")
                           .ToolCall(0, "", "run_command", R"("ls -la"})")
                           .ToolCall(2, "", "", R"("好"})")
                           .Finish("tool_calls")
                           .Build();
  r.splitEvery = 5;
  // Queued twice, once for the agent call and once for the same stream read in the assistant mode.
  server->Push(r);
  server->Push(r);
  auto got = client().AssistStream(base::Context::Background(), agentRequest(), nullptr);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Content, "先看看");
  // The result follows the index, not the order of arrival, in which index 2 came first.
  std::vector<ToolCall> want = {{"call_a", "run_command", R"({"command":"ls -la"})"},
                                {"call_b", "ask_user", "{}"},
                                {"call_c", "finish_task", R"({"answer":"好"})"}};
  EXPECT_EQ(got->ToolCalls, want);
  auto body = server->Requests().at(0).JSON();
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["tools"].size(), 3u);

  // The assistant mode drops them.
  got = client().AssistStream(base::Context::Background(), Request{}, nullptr);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->ToolCalls.empty());
}

struct StreamCase {
  std::string name;
  fakeai::Response response;
  std::string want;  // the error; empty for success
  // The empty default is a real expectation: nothing may have reached the callback. Rows that send
  // content before failing have to name it.
  std::string events = "";  // what reached the callback; "*" when not checked
};

std::vector<StreamCase> streamCases() {
  // Exactly the limit for arguments, so the first piece is accepted and the single "}" after it is
  // one byte too many.
  std::string bigArgs(65536, 'a');
  // In "finish length" the "b" shares its record with the bad finish reason and is not handed on,
  // so the reason is checked before the content. Error values are quoted with their own spacing.
  // The arguments null and [] are valid JSON but no object, and are refused. A stream counts as
  // complete after a finish reason of stop or after [DONE]; when it ends without either, it fails
  // even though content has arrived.
  std::vector<StreamCase> cases = {
      {"finish length", SSE().Content("a").Raw("data: {\"choices\":[{\"delta\":{\"content\":\"b\"},\"finish_reason\":\"length\"}]}\n\n").Build(),
       "AI response ended with length", "content(a)"},
      {"error object", SSE().Content("a").Data(R"({"error": {"message": "overloaded", "code": 529} })").Build(),
       R"(AI stream error: {"message": "overloaded", "code": 529})", "content(a)"},
      {"error text", SSE().Data(R"({"choices":[],"Error":"quota"})").Build(), R"(AI stream error: "quota")"},
      {"empty payload", SSE().Data("").Build(), "invalid AI stream chunk: unexpected end of JSON input"},
      {"broken payload", SSE().Data("{oops").Build(), "invalid AI stream chunk: *"},
      {"payload not an object", SSE().Data("[1]").Build(), "invalid AI stream chunk: *"},
      {"index 64", SSE().ToolCall(64, "i", "n", "{}").Finish("tool_calls").Build(), "invalid AI tool index or type"},
      {"index -1", SSE().ToolCall(-1, "i", "n", "{}").Build(), "invalid AI tool index or type"},
      {"index not an integer", SSE().Data(R"({"choices":[{"delta":{"tool_calls":[{"index":1.5}]}}]})").Build(),
       "invalid AI stream chunk: *"},
      {"other type", SSE().ToolCall(0, "i", "n", "{}", "web_search").Build(), "invalid AI tool index or type"},
      {"conflicting id", SSE().ToolCall(0, "a", "n", "").ToolCall(0, "b", "", "{}").Build(), "conflicting AI tool ID"},
      {"conflicting name", SSE().ToolCall(0, "a", "n", "").ToolCall(0, "", "m", "{}").Build(), "conflicting AI tool name"},
      {"arguments too long", SSE().ToolCall(0, "a", "n", bigArgs).ToolCall(0, "", "", "}").Build(),
       "AI tool call exceeds size limit"},
      {"id too long", SSE().ToolCall(0, std::string(257, 'i'), "n", "{}").Build(), "AI tool call exceeds size limit"},
      {"null arguments", SSE().ToolCall(0, "a", "n", "null").Finish("tool_calls").Build(), "incomplete or invalid AI tool call"},
      {"empty arguments", SSE().ToolCall(0, "a", "n", "").Finish("tool_calls").Build(), "incomplete or invalid AI tool call"},
      {"array arguments", SSE().ToolCall(0, "a", "n", "[]").Finish("tool_calls").Build(), "incomplete or invalid AI tool call"},
      {"no name", SSE().ToolCall(0, "a", "", "{}").Finish("tool_calls").Build(), "incomplete or invalid AI tool call"},
      {"blank id", SSE().ToolCall(0, " ", "n", "{}").Finish("tool_calls").Build(), "incomplete or invalid AI tool call"},
      {"same id twice", SSE().ToolCall(0, "a", "n", "{}").ToolCall(1, "a", "n", "{}").Finish("tool_calls").Build(),
       "incomplete or invalid AI tool call"},
      {"type left out", SSE().ToolCall(0, "a", "n", "{}", "").Finish("tool_calls").Build(), ""},
      {"no completion", SSE().Content("half").Build(), "AI stream ended before completion", "content(half)"},
      {"stop then end", SSE().Content("x").Finish("stop").Build(), "", "content(x)"},
      {"done alone", SSE().Content("x").Done().Build(), "", "content(x)"},
      {"done without space", SSE().Content("x").Raw("data:[DONE]").Build(), "", "content(x)"},
      {"last line without line end", SSE().Content("x").Raw("data: {\"choices\":[{\"finish_reason\":\"stop\"}]}").Build(), "",
       "content(x)"},
      {"error status", fakeai::ErrorResponse(429, R"({"error":{"message":"slow down"}})"),
       R"(AI API error 429: {"error":{"message":"slow down"}})"},
  };
  // 2 MiB of content and reasoning in all.
  SSE output;
  // 32 times 65536 bytes is exactly 2 MiB, which is still allowed.
  for (int i = 0; i < 32; ++i) output.Content(std::string(65536, 'c'));
  // One more byte goes over the limit, which shows that reasoning and content are counted
  // together.
  output.Reasoning("r");
  cases.push_back({"output too long", output.Build(), "AI output exceeds size limit", "*"});
  // 8 MiB of lines, even ignored ones.
  SSE lines;
  // Each line has 1,000,003 bytes, below the limit for a single line. Eight of them stay under
  // 8,388,608 bytes and the ninth passes it, so the total is what fails.
  for (int i = 0; i < 9; ++i) lines.Raw(": " + std::string(1'000'000, 'z') + "\n");
  cases.push_back({"lines too long", lines.Done().Build(), "AI response exceeds size limit"});
  // The line feed counts too, so this line is one byte over the limit.
  cases.push_back({"one line too long", SSE().Raw(std::string(kMaxLineBytes, 'l') + "\n").Done().Build(),
                   "AI stream line exceeds 1 MiB"});
  return cases;
}

TEST_F(ClientTest, StreamFailures) {
  // Not const, because the loop sets how the answer is cut before queueing it.
  for (auto& c : streamCases()) {
    SCOPED_TRACE(c.name);
    c.response.splitEvery = 4096;
    server->Push(c.response);
    Events ev;
    // The agent mode is needed for the tool-call rows, whose final checks concern the calls being
    // returned.
    auto got = client().AssistStream(base::Context::Background(), agentRequest(), ev.callback());
    // Checked for failing rows as well: pieces handed on before the failure are not taken back.
    if (c.events != "*") {
      EXPECT_EQ(ev.kinds(), c.events);
    }
    if (c.want.empty()) {
      EXPECT_TRUE(got) << got.error().Message();
      continue;
    }
    ASSERT_FALSE(got);
    if (c.want.ends_with("*")) {
      EXPECT_TRUE(got.error().Message().starts_with(c.want.substr(0, c.want.size() - 1))) << got.error().Message();
    } else {
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
}

TEST_F(ClientTest, TimeOutEndsAStalledStream) {
  fakeai::Response r = SSE().Content("first").Build();
  r.stall = true;
  server->Push(r);
  Events ev;
  // The first piece must reach the callback before the time runs out, not only when the call ends.
  auto got = client("", 300ms).AssistStream(base::Context::Background(), Request{}, ev.callback());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(base::ErrDeadlineExceeded)) << got.error().Message();
  EXPECT_EQ(ev.kinds(), "content(first)");

  // Also before any byte of the answer.
  fakeai::Response silent = fakeai::JSONResponse("");
  // With a length of zero announced, the answer would be complete at once. A chunked body ends
  // only with its last chunk, so the client has to keep waiting.
  silent.framing = fakeai::Framing::kChunked;
  silent.stall = true;
  server->Push(silent);
  auto whole = client("", 300ms).Assist(base::Context::Background(), Request{});
  ASSERT_FALSE(whole);
  EXPECT_TRUE(whole.error().Is(base::ErrDeadlineExceeded)) << whole.error().Message();
}

TEST_F(ClientTest, CancelEndsAnIdleStream) {
  fakeai::Response r = SSE().Reasoning("thinking").Build();
  r.stall = true;
  server->Push(r);
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  std::promise<void> firstPiece;
  // Setting a promise twice throws, so only the first piece may do it.
  bool signalled = false;
  // The canceller waits for the first piece; the stream then sits idle, so
  // only a wake-up of the waiting transfer ends it.
  std::jthread canceller([&, cancel = cancel] {
    firstPiece.get_future().wait();
    cancel();
  });
  Events ev;
  // The time-out of 60 seconds is far off, so the call should end by the cancelling and report
  // ErrCanceled, not a passed deadline.
  auto got = client("", 60s).AssistStream(ctx, Request{}, [&](const StreamEvent& e) {
    ev.list.push_back(e);
    if (!signalled) firstPiece.set_value();
    signalled = true;
  });
  // Without this, a call that failed before its first piece would leave the canceller waiting, and
  // the join in its destructor would hang the test.
  if (!signalled) firstPiece.set_value();  // let the canceller finish either way
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(base::ErrCanceled)) << got.error().Message();
  EXPECT_EQ(ev.kinds(), "reasoning(thinking)");
  // The connection must really be closed; returning from the call alone would not show that.
  EXPECT_TRUE(server->WaitForDisconnects(1, 10s));
}

TEST_F(ClientTest, ContextDeadlineEndsTheCall) {
  fakeai::Response r = SSE().Build();
  r.stall = true;
  server->Push(r);
  // The context's 200 ms run out long before the client's own 60 seconds: whichever limit comes
  // first ends the call, and both give the same error.
  auto [ctx, cancel] = base::Context::Background().WithTimeout(200ms);
  auto got = client("", 60s).AssistStream(ctx, Request{}, nullptr);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(base::ErrDeadlineExceeded)) << got.error().Message();
}

TEST_F(ClientTest, EndedContextSendsNothing) {
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  cancel();
  auto got = client().Assist(ctx, Request{});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(base::ErrCanceled));
  // The context is looked at before the request goes out, so the provider sees nothing.
  EXPECT_TRUE(server->Requests().empty());
}

TEST_F(ClientTest, UnreachableProvider) {
  // Copied first, since the server is gone after the reset.
  std::string url = server->BaseURL();
  server.reset();  // nothing listens on the port any more
  Client c(Config{url, "", "m", 5s, std::nullopt, std::nullopt});
  auto got = c.AssistStream(base::Context::Background(), Request{}, nullptr);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("Post \"" + url + "/chat/completions\": ")) << got.error().Message();

  Client bad(Config{"ftp://127.0.0.1/x", "", "m", 5s, std::nullopt, std::nullopt});
  EXPECT_FALSE(bad.Assist(base::Context::Background(), Request{}));
}

// A failed call told to the user leads with what failed, in Chinese, and
// keeps the call's own words whole on the line under it.
TEST_F(ClientTest, ExplainSaysFirstWhatFailed) {
  struct Case {
    std::string name;
    std::optional<fakeai::Response> response;  // none: the provider is not asked
    std::string lead;
    std::string words;  // the beginning of the call's own text
    // The sentinel error that must still be found in the explained error; null where the row
    // checks only the text.
    const base::Error* cause;
  };
  fakeai::Response silent = SSE().Build();
  silent.stall = true;
  // The rows from 401 to 503 follow the status, and 401 and 403 share one cause. The error inside
  // the stream comes with status 200 and has a cause of its own. A stream that is cut off gets the
  // general lead.
  std::vector<Case> cases = {
      {"key refused", fakeai::ErrorResponse(401, R"({"error":"invalid api key"})"),
       "AI 供应商拒绝了 API 密钥（请检查密钥是否正确、是否有权使用该模型）", R"(AI API error 401: {"error":"invalid api key"})",
       &ErrKeyRefused},
      {"key without the right", fakeai::ErrorResponse(403, "{}"),
       "AI 供应商拒绝了 API 密钥（请检查密钥是否正确、是否有权使用该模型）", "AI API error 403: {}", &ErrKeyRefused},
      {"no such model", fakeai::ErrorResponse(404, "{}"), "AI 供应商没有这个接口或模型（请检查 Base URL 与模型名）",
       "AI API error 404: {}", &ErrNoSuchEndpoint},
      {"rate limited", fakeai::ErrorResponse(429, "{}"), "AI 供应商拒绝了请求：请求过于频繁或额度已用完",
       "AI API error 429: {}", &ErrRateLimited},
      {"server error", fakeai::ErrorResponse(503, "busy"), "AI 供应商返回了错误", "AI API error 503: busy",
       &ErrProviderStatus},
      {"error in the stream", SSE().Content("x").Data(R"({"error":{"message":"overloaded"}})").Build(),
       "AI 供应商在答复中报告了错误", R"(AI stream error: {"message":"overloaded"})", &ErrProviderReported},
      {"cut off", SSE().Content("half").Build(), "AI 供应商的答复无法使用", "AI stream ended before completion", nullptr},
      {"timed out", silent, "AI 供应商未在限定时间内答复（请求超时）", "Post \"", &base::ErrDeadlineExceeded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server->Push(*c.response);
    // The short time-out is meant for the stalled row; the other answers end by themselves.
    auto got = client("", 300ms).AssistStream(base::Context::Background(), Request{}, nullptr);
    ASSERT_FALSE(got);
    base::Error told = Explain(got.error());
    // Explain puts its lead on a line of its own and leaves the original text whole below it.
    EXPECT_EQ(told.Message(), c.lead + "\n" + got.error().Message());
    EXPECT_TRUE(got.error().Message().starts_with(c.words)) << got.error().Message();
    if (c.cause) {
      // Explaining must keep the cause, so that callers can still test for it afterwards.
      EXPECT_TRUE(told.Is(*c.cause));
    }
  }

  // Nothing listens on the port, or the address is no web address.
  std::string url = server->BaseURL();
  server.reset();
  auto refused = Client(Config{url, "", "m", 5s, std::nullopt, std::nullopt}).Assist(base::Context::Background(), Request{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(Explain(refused.error()).Message(),
            "无法连接 AI 供应商（请检查接口地址、网络或代理）\n" + refused.error().Message());
  EXPECT_TRUE(refused.error().Message().starts_with("Post \"" + url + "/chat/completions\": "));
  auto odd = Client(Config{"ftp://127.0.0.1/x", "", "m", 5s, std::nullopt, std::nullopt})
                 .Assist(base::Context::Background(), Request{});
  ASSERT_FALSE(odd);
  EXPECT_TRUE(Explain(odd.error()).Message().starts_with("AI 供应商的接口地址无效")) << odd.error().Message();

  // Called off before it was sent.
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  cancel();
  // Nothing listens at this address any more, yet the cancelling is reported and not a failed
  // connection.
  auto off = Client(Config{url, "", "m", 5s, std::nullopt, std::nullopt}).Assist(ctx, Request{});
  ASSERT_FALSE(off);
  EXPECT_TRUE(Explain(off.error()).Message().starts_with("AI 请求已取消\n"));
}

TEST_F(ClientTest, OneClientServesConcurrentCalls) {
  constexpr int kCalls = 6;
  for (int i = 0; i < kCalls; ++i) {
    // The pause keeps a stream open between its content and its end, so that the calls overlap.
    // The answers are alike because it is not fixed which call gets which one.
    fakeai::Response r = SSE().Content("same").Pause(20ms).Finish("stop").Build();
    server->Push(r);
  }
  Client c = client();
  // Sized in advance: the vector does not grow while the threads run and each writes only its own
  // element, so no lock is needed.
  std::vector<std::string> answers(kCalls);
  {
    // The inner block makes the threads' destructors join them before the answers are read.
    std::vector<std::jthread> calls;
    for (int i = 0; i < kCalls; ++i) {
      // The index is captured by value, since the loop goes on changing its own copy while the
      // threads run.
      calls.emplace_back([&, i] {
        auto got = c.AssistStream(base::Context::Background(), Request{}, nullptr);
        answers[i] = got ? got->Content : got.error().Message();
      });
    }
  }
  for (const auto& a : answers) EXPECT_EQ(a, "same");
}

TEST(NewClient, DefaultsTheTimeOut) {
  // A negative time-out is treated like zero: both are replaced by the default.
  Client c(Config{"http://x", "", "m", std::chrono::milliseconds(-5), std::nullopt, std::nullopt});
  EXPECT_EQ(c.config().Timeout, kDefaultTimeout);
  std::unique_ptr<AIClient> made = NewClient(Config{"http://x", "", "m", 1500ms, std::nullopt, std::nullopt});
  EXPECT_NE(made, nullptr);
}

}  // namespace
}  // namespace varnok::ai
