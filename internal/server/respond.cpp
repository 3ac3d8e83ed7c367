/*
 * Sends JSON answers through writeJSON, which sets the header before the status and the body last;
 * the other writers only choose a status and an object. It also maps a failed remote command to a
 * status and builds the header value for downloads.
 */
#include "internal/server/respond.h"

#include "internal/base/strings.h"
#include "internal/sshx/sshx.h"

namespace varnok::server {

void writeJSON(httpd::ResponseWriter& w, int status, const base::Json& v) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(base::EncodeJSON(v));
}

void writeErr(httpd::ResponseWriter& w, int status, std::string_view message) {
  writeJSON(w, status, base::Json{{"error", std::string(message)}});
}

void writeOK(httpd::ResponseWriter& w) { writeJSON(w, 200, base::Json{{"ok", true}}); }

void writeMethodNotAllowed(httpd::ResponseWriter& w) { writeErr(w, 405, "method not allowed"); }

int remoteFailureStatus(const base::Error& err) { return err.Is(sshx::ErrCommandHasNUL) ? 400 : 502; }

std::string contentDisposition(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (char ch : name) {
    // Without the cast, a byte above 127 could be negative and index outside kHex. "é" is the
    // bytes C3 A9 and becomes "%C3%A9".
    auto c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 15];
    }
  }
  std::string plain;
  for (char c : name) {
    if (c == '\r' || c == '\n' || c == '"' || c == '\\') continue;
    plain += c;
  }
  // Only the plain name is repaired; the encoded one keeps the original bytes.
  plain = base::ToValidUTF8(plain, "\xEF\xBF\xBD");
  return "attachment; filename*=UTF-8''" + encoded + "; filename=\"" + plain + "\"";
}

}  // namespace varnok::server
