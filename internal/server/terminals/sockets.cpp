// The browser terminal sockets and their close route.
//
// A terminal socket turns its request into a terminal session key (the server
// or guest, and the tab identifier "sid"), attaches to the persistent shell of
// that key (opening one when there is none) and relays the browser's input and
// window sizes to it. A socket that goes away only detaches: the shell keeps
// running, and the same tab re-attaches and first receives the replay.
#include "internal/server/terminals/terminals.h"

#include <chrono>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/server/core.h"
#include "internal/server/guests.h"
#include "internal/server/respond.h"
#include "internal/server/terminals/hub.h"

namespace varnok::server {

namespace {

constexpr auto kTerminalOpenTimeout = std::chrono::seconds(10);
constexpr uint32_t kTerminalRows = 24;
constexpr uint32_t kTerminalCols = 80;
// The largest message a browser may send; the interface cuts pastes into far
// smaller frames. A larger one closes the socket (the shell keeps running).
constexpr size_t kMaxInputFrame = 1 << 20;

// {"type":"resize","cols":C,"rows":R}; any other text frame is input.
struct resizeMessage {
  std::string type;
  int64_t cols = 0, rows = 0;
  base::Status FromJson(const base::Json& j) {
    return base::DecodeObject(j, {{"type", type}, {"cols", cols}, {"rows", rows}});
  }
};

std::optional<resizeMessage> parseResize(std::string_view text) {
  // Typed text is by far the most common frame: anything that cannot be a
  // JSON object skips the parser.
  auto body = base::TrimSpace(text);
  if (body.empty() || body.front() != '{') return std::nullopt;
  auto j = base::ParseJSON(text);
  if (!j) return std::nullopt;
  resizeMessage m;
  if (auto st = m.FromJson(*j); !st || m.type != "resize") return std::nullopt;
  return m;
}

struct closeTerminalBody {
  int64_t serverID = 0;
  std::string sid;
  base::Status FromJson(const base::Json& j) {
    return base::DecodeObject(j, {{"server_id", serverID}, {"sid", sid}});
  }
};

std::string errorFrame(std::string_view message) {
  return base::EncodeJSONCompact(base::Json{{"error", message}});
}

}  // namespace

TerminalsArea::TerminalsArea(Core& core, TerminalOptions options)
    : core(core), hub(std::make_unique<terminalHub>(options.idleTTL, options.reapPeriod)) {
  core.onServerDeleted([this](int64_t id) { hub->closePrefix("srv:" + std::to_string(id) + ":"); });
}

TerminalsArea::~TerminalsArea() = default;

void TerminalsArea::registerRoutes(httpd::Mux& mux) {
  mux.Handle("/ws/terminal/", core.requireAuth(handlerOf(*this, &TerminalsArea::handleWSTerminal)));
  mux.Handle("/ws/quick/", core.requireAnyAuth(handlerOf(*this, &TerminalsArea::handleWSQuick)));
  mux.Handle("/api/terminal/close", core.requireAnyAuth(handlerOf(*this, &TerminalsArea::handleCloseTerminal)));
}

void TerminalsArea::handleWSTerminal(httpd::ResponseWriter& w, httpd::Request& r) {
  constexpr std::string_view prefix = "/ws/terminal/";
  std::string_view rest = r.Path();
  rest.remove_prefix(std::min(rest.size(), prefix.size()));
  auto id = base::ParseInt(rest);
  if (!id) return writeErr(w, 400, "invalid server id");
  // Only the administrator's cookie admits this route, so a guest token in
  // the request plays no part: the server named by the path is the target.
  auto cred = core.credentialFor(*id);
  if (!cred) return writeErr(w, 400, cred.error().Message());
  serveTerminal(w, r, terminalSessionKey(r, "srv:" + std::to_string(*id)), *cred);
}

void TerminalsArea::handleWSQuick(httpd::ResponseWriter& w, httpd::Request& r) {
  auto cred = core.guestCredential(r);
  if (!cred) return writeErr(w, 401, "invalid guest token");
  serveTerminal(w, r, terminalSessionKey(r, "quick:" + sanitizeSessionID(guestTokenFromRequest(r))), *cred);
}

void TerminalsArea::serveTerminal(httpd::ResponseWriter& w, httpd::Request& r, const std::string& key,
                        const sshx::Credential& cred) {
  auto upgraded = httpd::Upgrade(w, r);
  if (!upgraded) return;  // the upgrade has answered the request itself
  std::shared_ptr<httpd::WebSocket> conn = std::move(*upgraded);
  conn->SetReadLimit(kMaxInputFrame);

  // One deadline bounds the whole opening: connect, proxy, handshake, login,
  // pseudo-terminal and shell. A close of the tab meanwhile cuts it short.
  auto open = [&](const base::Context& closed) -> base::Result<std::unique_ptr<sshx::Terminal>> {
    auto [ctx, cancel] = r.Context().WithTimeout(kTerminalOpenTimeout);
    auto closing = closed.OnCancel([c = cancel] { c(); });
    auto term = core.ssh.OpenTerminal(ctx, cred, kTerminalOpenTimeout);
    if (!term) {
      cancel();
      return std::unexpected(term.error());
    }
    if (auto st = (*term)->Start(sshx::kTerminalType, kTerminalRows, kTerminalCols); !st) {
      (void)(*term)->Close();
      cancel();
      return std::unexpected(st.error());
    }
    cancel();
    return std::move(*term);
  };
  auto pt = hub->getOrCreate(key, open);
  if (!pt) {
    (void)conn->WriteText(errorFrame(pt.error().Message()));
    conn->Close();
    return;
  }
  auto client = hub->attach(*pt, conn);
  if (!client) return;  // the shell ended meanwhile; the socket is closed

  // From here on only the hub's client sends on the socket. Keystrokes
  // reach the shell from the socket's I/O thread when they can without
  // waiting; window sizes (and input the shell cannot take yet) come here.
  auto take = [&](const httpd::WebSocketMessage& m) {
    return (m.binary || !base::TrimSpace(m.data).starts_with('{')) && hub->tryWrite(**pt, m.data);
  };
  for (;;) {
    auto msg = conn->Read(take);
    if (!msg) break;
    if (!msg->binary) {
      if (auto resize = parseResize(msg->data)) {
        (void)hub->resize(**pt, static_cast<uint32_t>(resize->rows), static_cast<uint32_t>(resize->cols));
        continue;
      }
    }
    hub->write(**pt, msg->data);
  }
  hub->detach(**pt, client);
  conn->Close();
}

void TerminalsArea::handleCloseTerminal(httpd::ResponseWriter& w, httpd::Request& r) {
  if (r.Method() != "POST") return writeMethodNotAllowed(w);
  auto in = decodeBody<closeTerminalBody>(r);
  if (!in) return writeErr(w, 400, "invalid JSON");
  if (in->sid.empty()) return writeErr(w, 400, "sid is required");
  // A request with a guest token names only that guest's terminals, whatever
  // its server_id; a stored server's terminal is named only without one, which
  // the guard admits on the administrator's cookie alone.
  std::string token = guestTokenFromRequest(r);
  std::string base = token.empty() ? "srv:" + std::to_string(in->serverID) : "quick:" + sanitizeSessionID(token);
  hub->close(base + ":" + sanitizeSessionID(in->sid));
  writeOK(w);
}

}  // namespace varnok::server
