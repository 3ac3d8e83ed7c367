// Server-sent events: the record form every event stream of the system uses.
#pragma once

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

}  // namespace varnok::server
