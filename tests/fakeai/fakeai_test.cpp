// The fake provider's control endpoint and its executable, driven the way
// browser and integration tests drive them, with the real client for the
// model requests.
#include "tests/fakeai/fakeai.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "internal/ai/ai.h"
#include "internal/base/strings.h"

// Exercises the fake provider over loopback HTTP: in process with the control endpoint on, in
// process with it off, and as a separate executable. Each test queues its answers before sending
// model requests, because a request takes the next response in the queue and the order of calls
// must match the script. Raw curl requests reach the control paths and expose exact statuses,
// while the real AI client sends the model requests, so its parsing of replies is tested too.
extern char** environ;

namespace varnok::fakeai {
namespace {

using namespace std::chrono_literals;

// A failed transfer leaves status at 0, so an expected HTTP status cannot match by accident.
struct HTTPAnswer {
  long status = 0;
  std::string body;
};

// libcurl may deliver one body in several calls, hence the append. Returning anything but the full
// byte count would abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// One plain request to the control endpoint.
HTTPAnswer call(const std::string& method, const std::string& url, const std::string& body = "") {
  HTTPAnswer out;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  // CUSTOMREQUEST changes only the method word; POSTFIELDS is what makes curl send a body. Curl
  // keeps the pointer without copying, so body must outlive the perform call. The explicit size
  // also covers an empty body.
  if (method == "POST") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out.body);
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  curl_easy_cleanup(c);
  return out;
}

// Text that is not JSON yields a default value instead of dereferencing a failed result.
base::Json parsed(const HTTPAnswer& a) {
  auto j = base::ParseJSON(a.body);
  return j ? *j : base::Json();
}

ai::Client clientFor(const std::string& root) {
  return ai::Client(ai::Config{root + "/v1", "sk-fake", "m", 10s, std::nullopt, std::nullopt});
}

TEST(FakeAIControl, ScriptsAnswersAndRecordsRequests) {
  Server::Options options;
  options.control = true;
  auto server = Server::Start(options);
  ASSERT_TRUE(server) << server.error().Message();
  const std::string root = "http://127.0.0.1:" + std::to_string((*server)->Port());

  // The four entries are used up in this order by the four client calls that follow. In the
  // second, "split": 3 cuts the stream into writes of at most three bytes, so the client must
  // reassemble records that span reads.
  const std::string script = R"([
    {"content": "```\nhello\n```"},
    {"reply": {"content": "先检查", "reasoning": "想想",
               "tool_calls": [{"id": "call_1", "name": "run_command", "arguments": {"command": "uptime"}}]},
     "split": 3},
    {"status": 503, "json": {"error": {"message": "busy"}}},
    {"sse": [{"choices": [{"delta": {"content": "x"}}]}, {"choices": [{"finish_reason": "stop"}]}, "[DONE]"],
     "delay_ms": 1}
  ])";
  auto queued = call("POST", root + "/__script", script);
  ASSERT_EQ(queued.status, 200) << queued.body;
  EXPECT_EQ(parsed(queued)["queued"], 4);

  ai::Client c = clientFor(root);
  auto whole = c.Assist(base::Context::Background(), ai::Request{});
  ASSERT_TRUE(whole) << whole.error().Message();
  // The scripted content is wrapped in a code fence, which the client strips.
  EXPECT_EQ(whole->Content, "hello");

  ai::Request agent;
  agent.Agent = true;
  agent.Messages = {{"user", "看负载", {}, {}}};
  std::string events;
  auto streamed = c.AssistStream(base::Context::Background(), agent,
                                 [&](const ai::StreamEvent& e) { events += e.Kind + ":" + e.Text + ";"; });
  ASSERT_TRUE(streamed) << streamed.error().Message();
  EXPECT_EQ(streamed->Content, "先检查");
  // Reasoning comes first, then the content in its two pieces, divided between whole characters
  // despite the three-byte writes.
  EXPECT_EQ(events, "reasoning:想想;content:先;content:检查;");
  ASSERT_EQ(streamed->ToolCalls.size(), 1u);
  // The script gives the arguments as an object; they arrive as compact JSON text, rejoined from
  // two fragments.
  EXPECT_EQ(streamed->ToolCalls[0], (ai::ToolCall{"call_1", "run_command", R"({"command":"uptime"})"}));

  auto refused = c.Assist(base::Context::Background(), ai::Request{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), R"(AI API error 503: {"error":{"message":"busy"}})");

  // Without a callback the stream is still gathered into the returned result.
  auto raw = c.AssistStream(base::Context::Background(), ai::Request{}, nullptr);
  ASSERT_TRUE(raw) << raw.error().Message();
  EXPECT_EQ(raw->Content, "x");

  // Nothing left: a clear failure, not a hang.
  auto empty = c.Assist(base::Context::Background(), ai::Request{});
  ASSERT_FALSE(empty);
  EXPECT_TRUE(base::Contains(empty.error().Message(), "AI API error 500")) << empty.error().Message();

  auto health = parsed(call("GET", root + "/__health"));
  EXPECT_EQ(health["pending"], 0);

  auto recorded = parsed(call("GET", root + "/__requests"))["requests"];
  // Four scripted answers plus the request that met an empty queue make five; control calls are
  // not recorded. Index 1 is the streamed request.
  ASSERT_EQ(recorded.size(), 5u);
  EXPECT_EQ(recorded[1]["method"], "POST");
  EXPECT_EQ(recorded[1]["path"], "/v1/chat/completions");
  EXPECT_EQ(recorded[1]["headers"]["authorization"], "Bearer sk-fake");
  EXPECT_EQ(recorded[1]["json"]["stream"], true);
  EXPECT_EQ(recorded[1]["json"]["messages"][1]["content"], "看负载");
  EXPECT_TRUE(recorded[1]["body"].is_string());

  EXPECT_EQ(call("POST", root + "/__reset").status, 200);
  EXPECT_TRUE(parsed(call("GET", root + "/__requests"))["requests"].empty());

  // A bad spec and malformed JSON both give 400, while an unknown control path gives 404.
  auto bad = call("POST", root + "/__script", R"([{"framing": "sideways"}])");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(base::Contains(parsed(bad)["error"].get<std::string>(), "framing"));
  EXPECT_EQ(call("POST", root + "/__script", "{oops").status, 400);
  EXPECT_EQ(call("GET", root + "/__nothing").status, 404);
}

TEST(FakeAIControl, OffByDefault) {
  auto server = Server::Start();
  ASSERT_TRUE(server);
  (*server)->Push(ChatCompletion("scripted"));
  // Without the control endpoint "/__script" is a model request like any other.
  auto answer = call("POST", "http://127.0.0.1:" + std::to_string((*server)->Port()) + "/__script", "[]");
  // The queued answer and the one recorded request show that the path was not treated as control.
  EXPECT_EQ(answer.status, 200);
  EXPECT_TRUE(base::Contains(answer.body, "scripted"));
  EXPECT_EQ((*server)->Requests().size(), 1u);
}

TEST(FakeAIExecutable, ServesUntilTerminated) {
  // Carries the child's stdout. The parent closes its own write end after spawning, otherwise
  // fgets would never see end of file if the child exited silently.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const char* argv[] = {FAKEAI_EXECUTABLE, "--port", "0", nullptr};
  pid_t pid = 0;
  // posix_spawn returns its error number directly, so rc can be checked after the cleanup.
  int rc = posix_spawn(&pid, FAKEAI_EXECUTABLE, &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ASSERT_EQ(rc, 0);

  FILE* f = ::fdopen(out[0], "r");
  char line[128] = {0};
  ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
  std::string_view text = base::TrimSpace(line);
  const std::string_view prefix = "fakeai listening on 127.0.0.1:";
  ASSERT_TRUE(text.starts_with(prefix)) << text;
  const std::string root = "http://127.0.0.1:" + std::string(text.substr(prefix.size()));

  EXPECT_EQ(parsed(call("GET", root + "/__health"))["ok"], true);
  ASSERT_EQ(call("POST", root + "/__script", R"({"content": "from the process"})").status, 200);
  auto answer = clientFor(root).Assist(base::Context::Background(), ai::Request{});
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(answer->Content, "from the process");

  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Death by the signal itself would make WIFEXITED false, so the child has to handle SIGTERM and
  // exit with 0.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Also closes out[0], which the stream has owned since fdopen.
  std::fclose(f);
}

}  // namespace
}  // namespace varnok::fakeai
