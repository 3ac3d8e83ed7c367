// The interactive plugin terminal: one command in a pseudo-terminal of a
// plugin session, driven over one WebSocket.
//
// The page's first frame is the start request {"type":"start","session_id",
// "command","timeout_seconds","cols","rows"}; then binary frames are typed
// into the terminal, {"type":"resize","cols","rows"} changes its size, and
// any other text frame is typed as it is. The terminal's output comes back in
// binary frames of at most 4096 bytes; the run ends with {"type":"exit",
// "reason":"exited"} (the command ended), {"type":"exit","reason":"aborted"}
// (its time-out: Ctrl-C was typed) or {"type":"error","error": text}, and then
// the socket is closed. The plugin session stays open for further runs.
//
// Flow control: the terminal's next output is read only once the previous
// frame is on its way, and every frame must leave within 2 s or the run ends
// without another frame; a page that stops reading so holds at most one
// frame, slows only its own command, and never its session's other runs.
#pragma once

#include <string>

#include "internal/base/context.h"
#include "internal/httpd/httpd.h"
#include "internal/server/pluginruns/sessions.h"

namespace varnok::server {

// The frames that end a run.
inline constexpr char kInvalidStartRequest[] = "invalid start request";
inline constexpr char kOpenTerminalFailed[] = "unable to open interactive terminal";
inline constexpr char kStartCommandFailed[] = "unable to start interactive command";
inline constexpr char kDuplicateStart[] = "duplicate start request";
inline constexpr char kTerminalOperationFailed[] = "interactive terminal operation failed";
inline constexpr char kTerminalFailed[] = "interactive terminal failed";

// Runs one interactive command on ws (already upgraded) in a session of
// owner's, and returns once the run is over and every task it started has
// ended (a set-up step that hangs past the run's time-out is handed to the
// session table instead). ctx is the request's: it ends when the socket
// does. The caller closes ws afterwards.
void serveInteractive(httpd::WebSocket& ws, const base::Context& ctx, pluginSessionManager& sessions,
                      const std::string& owner);

}  // namespace varnok::server
