// Test support for the Docker routes: an SSH service whose command runs,
// streamed runs and terminals the test scripts, and a container-shell socket
// client. Header-only; used by the area's tests alone.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/base/testing/eventually.h"
#include "internal/httpd/testclient.h"
#include "internal/server/testing/streamsocket.h"
#include "internal/sshx/sshx.h"

namespace varnok::server::dockertest {

// Answers each command from a script (exactly as given) and records the
// commands in order. Terminals come from `terminals`.
class fakeSSH : public sshx::SSHService {
 public:
  void On(const std::string& command, std::string output, base::Status status = base::Ok()) {
    std::scoped_lock lock(mu);
    answers[command] = {std::move(output), std::move(status)};
  }
  static base::Status Exit(int code) { return base::Fail(base::Errorf("Process exited with status {}", code)); }

  // Every command run so far, and forgets them.
  std::vector<std::string> Take() {
    std::scoped_lock lock(mu);
    return std::exchange(ran, {});
  }

  sshx::RunResult Run(const base::Context&, const sshx::Credential&, std::string_view command,
                      base::Clock::duration timeout) override {
    std::scoped_lock lock(mu);
    ran.emplace_back(command);
    limits[std::string(command)] = timeout;
    auto it = answers.find(std::string(command));
    if (it == answers.end()) return {"", base::Fail("unscripted command: " + std::string(command))};
    return it->second;
  }

  base::Result<std::unique_ptr<sshx::Terminal>> OpenTerminal(const base::Context&, const sshx::Credential&,
                                                             base::Clock::duration) override {
    if (!terminals) return base::Fail("no terminal scripted");
    return terminals();
  }

  base::Clock::duration LimitOf(const std::string& command) {
    std::scoped_lock lock(mu);
    return limits[command];
  }

  std::function<base::Result<std::unique_ptr<sshx::Terminal>>()> terminals;

 private:
  std::mutex mu;
  std::map<std::string, sshx::RunResult> answers;         // guarded by mu
  std::vector<std::string> ran;                            // guarded by mu
  std::map<std::string, base::Clock::duration> limits;     // guarded by mu
};

// The same, with streamed runs: `stream` plays the run's part (it gets the
// run's context and the chunk function).
class fakeStreamSSH final : public fakeSSH, public sshx::streamSSH {
 public:
  using Stream = std::function<base::Status(const base::Context&, std::string_view command, const sshx::ChunkFunc&)>;
  base::Status RunStream(const base::Context& ctx, const sshx::Credential&, std::string_view command,
                         base::Clock::duration timeout, const sshx::ChunkFunc& fn) override {
    {
      std::scoped_lock lock(mu);
      streamed.emplace_back(command);
      limit = timeout;
    }
    return stream(ctx, command, fn);
  }
  std::vector<std::string> Streamed() {
    std::scoped_lock lock(mu);
    return streamed;
  }
  base::Clock::duration StreamLimit() {
    std::scoped_lock lock(mu);
    return limit;
  }

  Stream stream;

 private:
  std::mutex mu;
  std::vector<std::string> streamed;  // guarded by mu
  base::Clock::duration limit{};      // guarded by mu
};

// What a fake terminal was asked to do, kept after the terminal is gone.
struct terminalLog {
  std::mutex mu;
  std::condition_variable cv;
  std::string started;                              // "command|type|rows|cols"
  std::vector<std::pair<uint32_t, uint32_t>> sizes;  // rows, cols
  std::string input;
  std::string output;  // not read yet
  bool closed = false;
  bool ended = false;  // the remote command ended by itself: reads end once output is drained

  // Ends the remote command, as "exit" or a stopped container does.
  void end() {
    std::scoped_lock lock(mu);
    ended = true;
    cv.notify_all();
  }

  // Waits (up to 10 s) until pred holds under the lock.
  bool waitFor(const std::function<bool()>& pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), pred);
  }
};

// A terminal that echoes its input, like a shell with echo on. By itself it
// is a plain Terminal that cannot start a command.
class fakeTerminal : public sshx::Terminal {
 public:
  explicit fakeTerminal(std::shared_ptr<terminalLog> log) : log(std::move(log)) {}
  ~fakeTerminal() override { (void)Close(); }

  base::Status Close() override {
    std::scoped_lock lock(log->mu);
    log->closed = true;
    log->cv.notify_all();
    return base::Ok();
  }
  base::Result<size_t> Read(std::span<char> buf) override {
    std::unique_lock lock(log->mu);
    log->cv.wait(lock, [&] { return !log->output.empty() || log->closed || log->ended; });
    if (log->output.empty()) return base::Fail(sshx::ErrEOF);
    size_t n = std::min(buf.size(), log->output.size());
    std::copy_n(log->output.data(), n, buf.data());
    log->output.erase(0, n);
    return n;
  }
  base::Status Resize(uint32_t rows, uint32_t cols) override {
    std::scoped_lock lock(log->mu);
    log->sizes.emplace_back(rows, cols);
    log->cv.notify_all();
    return base::Ok();
  }
  base::Status Start(std::string_view, uint32_t, uint32_t) override { return base::Fail("ssh: could not start shell"); }
  base::Result<size_t> Write(std::string_view data) override {
    std::scoped_lock lock(log->mu);
    if (log->closed || log->ended) return base::Fail(sshx::ErrEOF);
    log->input += data;
    log->output += data;
    log->cv.notify_all();
    return data.size();
  }

 protected:
  std::shared_ptr<terminalLog> log;
};

class fakeCommandTerminal final : public sshx::CommandTerminal {
 public:
  fakeCommandTerminal(std::shared_ptr<terminalLog> log, std::string startError = "")
      : inner(log), log(std::move(log)), startError(std::move(startError)) {}

  base::Status StartCommand(std::string_view command, std::string_view term, uint32_t rows, uint32_t cols) override {
    {
      std::scoped_lock lock(log->mu);
      log->started = fmt::format("{}|{}|{}|{}", command, term, rows, cols);
      if (startError.empty()) log->output += "/ # ";
      log->cv.notify_all();
    }
    if (!startError.empty()) return base::Fail(startError);
    return base::Ok();
  }
  base::Status Close() override { return inner.Close(); }
  base::Result<size_t> Read(std::span<char> buf) override { return inner.Read(buf); }
  base::Status Resize(uint32_t rows, uint32_t cols) override { return inner.Resize(rows, cols); }
  base::Status Start(std::string_view t, uint32_t r, uint32_t c) override { return inner.Start(t, r, c); }
  base::Result<size_t> Write(std::string_view data) override { return inner.Write(data); }

 private:
  fakeTerminal inner;
  std::shared_ptr<terminalLog> log;
  std::string startError;
};

// A container-shell socket as the browser opens it.
class shellSocket : public server::testing::StreamSocket {
 public:
  shellSocket(int port, const std::string& target, const std::string& cookie)
      : StreamSocket(port, target, cookie.empty() ? "" : "Cookie: " + cookie + "\r\n") {}
  void binary(std::string_view s) { type(s); }
  // Sends a close frame, as a browser that closes the tab does.
  void sendClose() { conn.SendFrame(8, ""); }
  // Takes the next text frame (reading past output); nullopt when the
  // socket ended.
  std::optional<std::string> nextText() {
    while (texts.empty()) {
      if (!readOne()) return std::nullopt;
    }
    auto t = texts.front();
    texts.erase(texts.begin());
    return t;
  }
};


}  // namespace varnok::server::dockertest
