// The interactive terminal's ways of ending that a real server does not
// produce on demand: a terminal set-up that never answers, and a socket that
// stops taking frames while the command keeps printing. The ordinary runs
// are tested against the real sshd in pluginruns_itest.cpp.
#include "internal/server/pluginruns/interactive.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "internal/base/json.h"

namespace varnok::server {
namespace {

using namespace std::chrono_literals;

// A socket fed by the test; Write fails once `refuseWrites` is set.
class fakeSocket final : public httpd::WebSocket {
 public:
  base::Result<httpd::WebSocketMessage> Read() override {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return !inbox.empty() || closed; });
    if (closed) return base::Fail(httpd::ErrConnectionClosed);
    auto m = std::move(inbox.front());
    inbox.pop_front();
    return m;
  }
  base::Status Write(bool binary, std::string_view data) override {
    std::scoped_lock lock(mu);
    if (closed || refuseWrites) return base::Fail(httpd::ErrWriteTimeout);
    (binary ? output : texts.emplace_back()) += data;
    cv.notify_all();
    return base::Ok();
  }
  void SetReadLimit(size_t) override {}
  void SetWriteTimeout(std::chrono::milliseconds) override {}
  void SetMaxQueuedBytes(size_t) override {}
  void Close() override {
    std::scoped_lock lock(mu);
    closed = true;
    cv.notify_all();
  }
  bool Closed() const override {
    std::scoped_lock lock(mu);
    return closed;
  }

  void Send(bool binary, std::string data) {
    std::scoped_lock lock(mu);
    inbox.push_back({binary, std::move(data)});
    cv.notify_all();
  }
  // Waits until some output arrived.
  bool WaitOutput() {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return !output.empty(); });
  }

  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<httpd::WebSocketMessage> inbox;  // guarded by mu
  std::string output;                         // guarded by mu; binary frames joined
  std::vector<std::string> texts;             // guarded by mu
  bool closed = false;                        // guarded by mu
  bool refuseWrites = false;                  // guarded by mu
};

// A terminal whose start can hang and whose command prints without end.
struct terminalScript {
  bool hangStart = false;
  bool endlessOutput = false;
  std::atomic<bool> closed = false;
  std::atomic<bool> started = false;
};

class fakeTerminal final : public sshx::InteractiveTerminal {
 public:
  explicit fakeTerminal(std::shared_ptr<terminalScript> s) : s(std::move(s)) {}
  base::Status Close() override {
    {
      std::scoped_lock lock(mu);
      s->closed = true;
    }
    cv.notify_all();
    return base::Ok();
  }
  base::Result<size_t> Read(std::span<char> buf) override {
    std::unique_lock lk(mu);
    if (s->endlessOutput && !s->closed) {
      buf[0] = 'x';
      return size_t{1};
    }
    cv.wait(lk, [&] { return s->closed.load(); });
    return base::Fail(sshx::ErrEOF);
  }
  base::Status Resize(uint32_t, uint32_t) override { return base::Ok(); }
  base::Status Start(std::string_view, uint32_t, uint32_t) override { return base::Fail("no shell here"); }
  base::Status StartCommand(std::string_view, std::string_view, uint32_t, uint32_t) override {
    std::unique_lock lk(mu);
    if (s->hangStart) {
      cv.wait(lk, [&] { return s->closed.load(); });
      return base::Fail("ssh: session ended");
    }
    s->started = true;
    return base::Ok();
  }
  base::Result<size_t> Write(std::string_view data) override { return data.size(); }
  base::Status Wait() override {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return s->closed.load(); });
    return base::Fail("wait: remote command exited without exit status or exit signal");
  }

 private:
  std::shared_ptr<terminalScript> s;
  std::mutex mu;
  std::condition_variable cv;
};

// A connection whose terminal channel opens at once, or never (until the
// connection is closed).
class fakeClient final : public pluginSessionClient {
 public:
  fakeClient(std::shared_ptr<terminalScript> s, bool hangOpen) : s(std::move(s)), hangOpen(hangOpen) {}
  base::Status Close() override {
    {
      std::scoped_lock lock(mu);
      closed = true;
    }
    cv.notify_all();
    return base::Ok();
  }
  base::Result<std::unique_ptr<sshx::InteractiveTerminal>> OpenInteractiveTerminal() override {
    std::unique_lock lk(mu);
    if (hangOpen) {
      cv.wait(lk, [&] { return closed; });
      return base::Fail("ssh: connection lost");
    }
    return std::unique_ptr<sshx::InteractiveTerminal>(std::make_unique<fakeTerminal>(s));
  }
  sshx::RunResult RunCommand(const base::Context&, std::string_view, base::Clock::duration) override { return {}; }
  base::Status RunStreamPTY(const base::Context&, std::string_view, base::Clock::duration,
                            const sshx::ChunkFunc&) override {
    return base::Ok();
  }

 private:
  std::shared_ptr<terminalScript> s;
  const bool hangOpen;
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;  // guarded by mu
};

std::string startFrame(const std::string& session, int timeoutSeconds) {
  return base::EncodeJSONCompact(base::Json{
      {"type", "start"}, {"session_id", session}, {"command", "sh"}, {"timeout_seconds", timeoutSeconds}});
}

TEST(PluginInteractive, SetUpThatNeverAnswersEndsAtTheRunsTimeOut) {
  struct Case {
    const char* name;
    bool hangOpen, hangStart;
    const char* want;
  };
  const Case cases[] = {
      {"channel open", true, false, kOpenTerminalFailed},
      {"command start", false, true, kStartCommandFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = std::make_shared<terminalScript>();
    script->hangStart = c.hangStart;
    pluginSessionManager sessions(
        [&](const base::Context&, const sshx::Credential&,
            base::Clock::duration) -> base::Result<std::unique_ptr<pluginSessionClient>> {
          return std::make_unique<fakeClient>(script, c.hangOpen);
        },
        {});
    auto id = sessions.Create(base::Context::Background(), {}, 1s, "s:admin", "");
    ASSERT_TRUE(id.has_value());

    fakeSocket ws;
    ws.Send(false, startFrame(*id, 1));
    serveInteractive(ws, base::Context::Background(), sessions, "s:admin");
    std::scoped_lock lock(ws.mu);
    ASSERT_EQ(ws.texts.size(), 1u);
    EXPECT_EQ(ws.texts[0], base::EncodeJSONCompact(base::Json{{"type", "error"}, {"error", c.want}}));
    // A terminal that was opened is closed again; the session stays.
    if (c.hangStart) {
      EXPECT_TRUE(script->closed.load());
    }
    EXPECT_EQ(sessions.Size(), 1u);
  }
}

TEST(PluginInteractive, SocketThatStopsTakingFramesEndsTheRunWithoutMore) {
  auto script = std::make_shared<terminalScript>();
  script->endlessOutput = true;
  pluginSessionManager sessions(
      [&](const base::Context&, const sshx::Credential&,
          base::Clock::duration) -> base::Result<std::unique_ptr<pluginSessionClient>> {
        return std::make_unique<fakeClient>(script, false);
      },
      {});
  auto id = sessions.Create(base::Context::Background(), {}, 1s, "s:admin", "");
  ASSERT_TRUE(id.has_value());

  fakeSocket ws;
  ws.Send(false, startFrame(*id, 3600));
  std::jthread run([&] { serveInteractive(ws, base::Context::Background(), sessions, "s:admin"); });
  ASSERT_TRUE(ws.WaitOutput());
  {
    std::scoped_lock lock(ws.mu);
    ws.refuseWrites = true;
  }
  run.join();  // ends by itself, long before the hour is up
  EXPECT_TRUE(script->closed.load());
  std::scoped_lock lock(ws.mu);
  EXPECT_TRUE(ws.texts.empty());  // neither an exit nor an error frame
  EXPECT_TRUE(ws.closed);
  EXPECT_EQ(sessions.Size(), 1u);  // the session outlives the run
}

}  // namespace
}  // namespace varnok::server
