// Helpers shared by the HTTP layer's own files: header names, dates, media
// types, content sniffing, cookies and the plain-text answers. Boost-free;
// not for use outside internal/httpd (tests excepted).
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/httpd/httpd.h"

namespace varnok::httpd::detail {

// "content-type" -> "Content-Type". Names that are not tokens stay as given.
std::string CanonicalHeaderKey(std::string_view name);
// An RFC 7230 token: one or more of the characters allowed in header names.
bool IsToken(std::string_view s);
// True when the comma-separated header values hold `token` (ASCII case
// ignored), as in "Connection: keep-alive, Upgrade".
bool HeaderHasToken(const Headers& h, std::string_view name, std::string_view token);

// "Not Found" for 404; "" for codes without a standard text.
std::string_view StatusText(int code);

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string FormatHTTPDate(std::chrono::system_clock::time_point t);
// Parses the three date forms HTTP allows (IMF-fixdate, RFC 850, asctime).
std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view s);

// A media type with its parameters: "multipart/form-data; boundary=x" gives
// type "multipart/form-data" and params {"boundary": "x"}. Type and parameter
// names are lower-cased; quoted values are unquoted.
struct MediaType {
  std::string type;
  std::map<std::string, std::string> params;
};
std::optional<MediaType> ParseMediaType(std::string_view value);
// The same for a Content-Disposition value, whose type has no "/"
// ("form-data; name=\"f\"; filename=\"a.txt\"").
std::optional<MediaType> ParseDisposition(std::string_view value);

// The content type of data from its first bytes, as browsers sniff it:
// "text/html; charset=utf-8", "image/png", ... or
// "application/octet-stream" when nothing matches and the data is binary.
std::string DetectContentType(std::string_view data);
// The content type for a file extension (".js", case ignored), or "".
std::string TypeByExtension(std::string_view ext);

// The name=value pairs of a request's Cookie header(s), in order; malformed
// pairs are skipped and quoted values unquoted.
std::vector<std::pair<std::string, std::string>> ParseCookies(const Headers& h);
// The Set-Cookie value for c, or "" when its name is not a valid token.
std::string RenderCookie(const Cookie& c);

// Percent-encodes a path for a Location header: "/a b/" -> "/a%20b/".
std::string EscapePath(std::string_view path);

// A plain-text answer: Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff", the status and text + "\n".
void Error(ResponseWriter& w, std::string_view text, int code);
// A redirect to url with the given status; GET and HEAD get a short HTML body.
void Redirect(ResponseWriter& w, Request& r, std::string_view url, int code);

}  // namespace varnok::httpd::detail
