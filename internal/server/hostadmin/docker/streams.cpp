// The streamed image pull and the container shell.
#include "internal/server/hostadmin/docker/streams.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/base/strings.h"
#include "internal/docker/docker.h"
#include "internal/server/core.h"
#include "internal/server/hostadmin/docker/docker.h"
#include "internal/server/respond.h"
#include "internal/server/sse.h"

namespace varnok::server {

namespace {

using namespace std::chrono_literals;

constexpr auto kPullStreamTimeout = std::chrono::minutes(30);
// A browser that takes no event for this long is taken as gone.
constexpr auto kEventWriteTimeout = 30s;
constexpr auto kShellOpenTimeout = 10s;
constexpr uint32_t kShellRows = 24;
constexpr uint32_t kShellCols = 80;
constexpr size_t kShellReadBuffer = 4096;
// The largest frame a browser may send (the interface sends keys and small
// pastes); a larger one closes the socket.
constexpr size_t kMaxInputFrame = 1 << 20;

// The window-size message of a terminal socket; every other frame is input.
struct resizeMessage {
  std::string type;
  int64_t cols = 0, rows = 0;
  [[nodiscard]] base::Status FromJson(const base::Json& j) {
    return base::DecodeObject(j, {{"type", type}, {"cols", cols}, {"rows", rows}});
  }
};

std::optional<resizeMessage> parseResize(std::string_view frame) {
  auto j = base::ParseJSON(frame);
  if (!j) return std::nullopt;
  resizeMessage m;
  if (auto st = m.FromJson(*j); !st || m.type != "resize") return std::nullopt;
  return m;
}

uint32_t terminalSize(int64_t n) {
  return static_cast<uint32_t>(std::min<int64_t>(n, std::numeric_limits<uint32_t>::max()));
}

// A start size from the query: absent is the default, anything but a
// positive whole number is refused.
std::optional<uint32_t> startSize(std::string_view text, uint32_t fallback) {
  if (text.empty()) return fallback;
  auto n = base::ParseInt(text);
  if (!n || *n <= 0) return std::nullopt;
  return terminalSize(*n);
}

std::string errorFrame(std::string_view message) { return base::EncodeJSONCompact(base::Json{{"error", message}}); }

}  // namespace

void servePullStream(httpd::ResponseWriter& w, httpd::Request& r, sshx::SSHService& ssh,
                     const sshx::Credential& cred) {
  auto in = decodeBody<pullBody>(r, kDockerBodyLimit);
  if (!in) return writeErr(w, 400, "invalid JSON");
  auto cmd = docker::PullCommand(in->image);
  if (!cmd) return writeErr(w, 400, cmd.error().Message());
  auto* stream = dynamic_cast<sshx::streamSSH*>(&ssh);
  if (!stream) return writeErr(w, 500, "streaming not supported");

  setSSEHeaders(w);
  w.SetWriteTimeout(std::chrono::duration_cast<std::chrono::milliseconds>(kEventWriteTimeout));
  w.WriteHeader(200);
  // The browser going away ends the request's context and so the pull.
  auto [ctx, cancel] = r.Context().WithTimeout(kPullStreamTimeout);
  sseWriter events(w, cancel);
  events.Send("start", in->image);

  // RunStream hands over one chunk at a time, so the line buffer has one user.
  docker::ProgressLines lines;
  auto emit = [&](std::string_view line) { events.Send("line", line); };
  auto st = stream->RunStream(ctx, cred, *cmd, kPullStreamTimeout,
                              [&](std::string_view chunk) { lines.Feed(chunk, emit); });
  lines.Finish(emit);

  if (r.Context().Done() || events.Gone()) return;
  if (!st) return events.Send("error", st.error().Message());
  events.Send("done", "ok");
}

void DockerArea::handleWSDockerTerminal(httpd::ResponseWriter& w, httpd::Request& r) {
  constexpr std::string_view kPrefix = "/ws/docker/terminal/";
  std::string_view rest = r.Path();
  rest.remove_prefix(std::min(rest.size(), kPrefix.size()));
  if (rest.ends_with('/')) rest.remove_suffix(1);
  auto id = base::ParseInt(rest);
  if (!id) return writeErr(w, 400, "invalid server id");
  auto cred = core.requestCredential(r, *id);
  if (!cred) return writeErr(w, 400, cred.error().Message());
  std::string cid = r.Query("cid");
  if (!docker::ValidID(cid)) return writeErr(w, 400, "invalid container id");
  std::string shell = r.Query("shell");
  if (shell.empty()) shell = "sh";
  if (shell != "sh" && shell != "bash") return writeErr(w, 400, "shell 仅支持 sh 或 bash");
  // The browser's size, when it sends one, is the size the shell starts at:
  // the host's docker client passes a change of size on only once it has
  // started listening for one, and a resize sent at once may come before.
  auto rows = startSize(r.Query("rows"), kShellRows);
  auto cols = startSize(r.Query("cols"), kShellCols);
  if (!rows || !cols) return writeErr(w, 400, "invalid terminal size");

  auto upgraded = httpd::Upgrade(w, r);
  if (!upgraded) return;  // the upgrade has answered the request itself
  std::unique_ptr<httpd::WebSocket> ws = std::move(*upgraded);
  ws->SetReadLimit(kMaxInputFrame);
  auto fail = [&ws](const std::string& text) {
    (void)ws->WriteText(errorFrame(text));
    ws->Close();
  };

  // One deadline bounds the new connection and the start of the shell.
  auto [ctx, cancel] = r.Context().WithTimeout(kShellOpenTimeout);
  auto opened = core.ssh.OpenTerminal(ctx, *cred, kShellOpenTimeout);
  if (!opened) return fail("打开 SSH 终端失败: " + opened.error().Message());
  std::unique_ptr<sshx::Terminal> term = std::move(*opened);
  auto* command = dynamic_cast<sshx::CommandTerminal*>(term.get());
  if (!command) {
    (void)term->Close();
    return fail("终端不支持自定义命令");
  }
  auto started = command->StartCommand("docker exec -it " + cid + " " + shell, sshx::kTerminalType, *rows, *cols);
  if (!started) {
    (void)term->Close();
    return fail("启动容器终端失败: " + started.error().Message());
  }
  cancel();

  // From here only the output task writes to the socket. When the shell
  // ends on the host (exit typed, the container stopped or removed), the
  // task closes the socket, so the browser learns it at once rather than at
  // its next key; that close also ends the input loop below.
  std::jthread output([&term, &ws] {
    std::array<char, kShellReadBuffer> buf;
    for (;;) {
      auto n = term->Read(buf);
      if (!n || !ws->WriteBinary(std::string_view(buf.data(), *n))) break;
    }
    ws->Close();
  });
  for (;;) {
    auto msg = ws->Read();
    if (!msg) break;
    if (auto size = parseResize(msg->data)) {
      if (size->cols > 0 && size->rows > 0) (void)term->Resize(terminalSize(size->rows), terminalSize(size->cols));
      continue;
    }
    if (!term->Write(msg->data)) break;
  }
  // Closing the terminal ends "docker exec" on the host and the output
  // task's read; the socket goes last.
  (void)term->Close();
  output.join();
  ws->Close();
}

}  // namespace varnok::server
