// Server-sent events: the record form every event stream of the system uses.
#pragma once

#include <mutex>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/httpd/httpd.h"

namespace varnok::server {

// Sets the headers of the assistant's and the agent's streams (before the
// first byte): Content-Type "text/event-stream", Cache-Control "no-cache",
// Connection "keep-alive" and X-Accel-Buffering "no".
void setSSEHeaders(httpd::ResponseWriter& w);

// Writes one record, "event: <event>\ndata: <compact JSON of data>\n\n", and
// flushes it. Fails when the write or the flush fails (the browser left, or
// the write deadline passed).
[[nodiscard]] base::Status writeSSE(httpd::ResponseWriter& w, std::string_view event, const base::Json& data);

// One streamed run's events to one browser, each record whole: the first
// write that fails (the browser left, or stopped reading) stops the run, and
// nothing is written after it.
class sseWriter {
 public:
  sseWriter(httpd::ResponseWriter& w, base::CancelFunc stopRun) : w(w), stopRun(std::move(stopRun)) {}

  // Writes a record whose data is text as a JSON string.
  void Send(std::string_view event, std::string_view text);
  // Whether a write has failed.
  [[nodiscard]] bool Gone();

 private:
  httpd::ResponseWriter& w;
  base::CancelFunc stopRun;
  std::mutex mu;      // held while a record goes out, so records stay whole
  bool gone = false;  // guarded by mu
};

}  // namespace varnok::server
