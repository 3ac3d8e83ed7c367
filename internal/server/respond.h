// The answers every handler writes: JSON values, error objects, downloads.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/json.h"
#include "internal/httpd/httpd.h"

namespace varnok::server {

// Writes v as the system's JSON (Content-Type "application/json", a trailing
// line end). Write failures are ignored: the status has already been sent.
void writeJSON(httpd::ResponseWriter& w, int status, const base::Json& v);
// {"error": message}.
void writeErr(httpd::ResponseWriter& w, int status, std::string_view message);
// 200 {"ok": true}.
void writeOK(httpd::ResponseWriter& w);
// 405 {"error":"method not allowed"}.
void writeMethodNotAllowed(httpd::ResponseWriter& w);

// The status of a failed step that ran a command on a host: 400 when the
// command was refused before it was sent because the request's text cannot
// be sent faithfully (sshx::ErrCommandHasNUL anywhere in err's chain), 502
// for whatever the host or the connection did.
[[nodiscard]] int remoteFailureStatus(const base::Error& err);

// The Content-Disposition value offering `name` for download: a UTF-8
// percent-encoded filename* and a plain filename without CR, LF, '"' and '\'.
std::string contentDisposition(std::string_view name);

// Bodies of ordinary JSON requests are small; routes with large bodies pass
// their own limit.
inline constexpr size_t kDefaultBodyLimit = 16 << 20;

// Reads the body (at most `limit` bytes) and decodes it into a fresh T.
// Any failure (over-long body included) is reported as "invalid JSON" by the
// callers that use it; the error keeps the cause.
template <typename T>
[[nodiscard]] base::Result<T> decodeBody(httpd::Request& r, size_t limit = kDefaultBodyLimit);

template <typename T>
base::Result<T> decodeBody(httpd::Request& r, size_t limit) {
  auto body = r.ReadBody(limit);
  if (!body) return std::unexpected(body.error());
  return base::DecodeJSON<T>(*body);
}

}  // namespace varnok::server
