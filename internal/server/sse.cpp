/*
 * Frames events as text records and flushes each; sseWriter serialises them and cancels the run at
 * the first failure.
 */
#include "internal/server/sse.h"

#include <string>

namespace varnok::server {

void setSSEHeaders(httpd::ResponseWriter& w) {
  auto& h = w.Header();
  h.Set("Content-Type", "text/event-stream");
  h.Set("Cache-Control", "no-cache");
  h.Set("Connection", "keep-alive");
  h.Set("X-Accel-Buffering", "no");
}

base::Status writeSSE(httpd::ResponseWriter& w, std::string_view event, const base::Json& data) {
  std::string record = "event: ";
  record += event;
  record += "\ndata: ";
  // JSON escapes newlines inside strings, so the data stays on one line.
  record += base::EncodeJSONCompact(data);
  record += "\n\n";
  if (auto st = w.Write(record); !st) return st;
  return w.Flush();
}

void sseWriter::Send(std::string_view event, std::string_view text) {
  std::scoped_lock lock(mu);
  if (gone) return;
  if (writeSSE(w, event, base::Json(std::string(text)))) return;
  gone = true;
  // Called with mu held, so stopRun must not call Send or Gone on this writer.
  stopRun();
}

bool sseWriter::Gone() {
  std::scoped_lock lock(mu);
  return gone;
}

}  // namespace varnok::server
