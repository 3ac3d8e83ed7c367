// Header fields, cookies, dates, media types and the small plain answers.
#include <ctime>

#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/httpd/httpd.h"
#include "internal/httpd/util.h"

namespace varnok::httpd {

namespace {

// Implements the header list and the text side of HTTP: tokens, dates, media types, cookies, path
// escaping and short answers. Headers keeps name and value pairs in insertion order, spells names
// canonically when adding and ignores case when looking up. The parsers eat a string_view from the
// front through small helpers that return false on a mismatch, and they accept a value only when
// all of it fits. The token test is shared by header names, parameters and cookies. Error and
// Redirect finish their headers before WriteHeader, because later changes are ignored.
bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds capitals onto small letters, so 'A' (0x41) becomes 'a' (0x61). Bytes
  // from 0x80 up stay above 'z' and are refused.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// Returns a view into the same text, so it is valid only as long as that text. Input of nothing
// but blanks gives an empty view.
std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// ---- Headers ----

std::string Headers::Get(std::string_view name) const {
  // The first match wins. An absent field and one with an empty value both give ""; Has tells them
  // apart.
  for (const auto& [k, v] : fields) {
    if (base::EqualFoldASCII(k, name)) return v;
  }
  return "";
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields) {
    if (base::EqualFoldASCII(k, name)) out.push_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  for (const auto& f : fields) {
    if (base::EqualFoldASCII(f.first, name)) return true;
  }
  return false;
}

// The field moves to the end of the list, since the old entries are erased first. Neither argument
// may view a string held in this list, because Del destroys it before Add makes its copy.
void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields.emplace_back(detail::CanonicalHeaderKey(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields, [&](const auto& f) { return base::EqualFoldASCII(f.first, name); });
}

// A cookie whose name is not a token renders as "" and is left out. Add is used rather than Set
// because each cookie needs a Set-Cookie field of its own.
void ResponseWriter::SetCookie(const httpd::Cookie& c) {
  std::string v = detail::RenderCookie(c);
  if (!v.empty()) Header().Add("Set-Cookie", v);
}

base::Result<std::string> MultipartPart::ReadAll(size_t limit) {
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    auto n = Read(buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    // The check comes before the append, so the result never grows past the limit. With a limit of
    // 10 and 8 bytes held, 2 more are accepted and 3 more fail; what was read until then is
    // discarded.
    if (out.size() + *n > limit) return std::unexpected(ErrBodyTooLarge);
    out.append(buf, *n);
  }
}

namespace detail {

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

// Capitalises the first letter and each letter after a dash and lowers the rest, so "content-TYPE"
// becomes "Content-Type". A name that is not a token is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  if (!IsToken(name)) return out;
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    upper = c == '-';
  }
  return out;
}

// Searches every field of that name, each as a comma-separated list. Whole items are compared, so
// "gzip;q=1" does not match "gzip".
bool HeaderHasToken(const Headers& h, std::string_view name, std::string_view token) {
  for (const auto& v : h.Values(name)) {
    std::string_view rest = v;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view item = trimOWS(rest.substr(0, comma));
      if (base::EqualFoldASCII(item, token)) return true;
      // Without a further comma the item just tested was the last; npos + 1 would wrap to 0 and
      // the loop would never move on.
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

// An unknown code gives an empty text, so callers must cope with "".
std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

namespace {

// Indexed by tm_wday, where 0 is Sunday, so the order matters here and in kLongDays.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
// Indexed by tm_mon, which starts at 0. takeMonth relies on each name having three letters.
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads exactly `width` digits (or 1..width when `width` is negative) from s.
bool takeNumber(std::string_view& s, int width, int& out) {
  size_t max = static_cast<size_t>(width < 0 ? -width : width);
  size_t n = 0;
  out = 0;
  while (n < max && n < s.size() && s[n] >= '0' && s[n] <= '9') out = out * 10 + (s[n++] - '0');
  // A positive width demands all its digits: "6 " fails for width 2 but gives 6 for width -2. On
  // failure s stays where it was, though out may have changed.
  if (n == 0 || (width > 0 && n != max)) return false;
  s.remove_prefix(n);
  return true;
}

// Compares case exactly and moves s only on a match.
bool takeLiteral(std::string_view& s, std::string_view lit) {
  if (!s.starts_with(lit)) return false;
  s.remove_prefix(lit.size());
  return true;
}

bool takeMonth(std::string_view& s, int& month) {
  for (int i = 0; i < 12; i++) {
    if (s.starts_with(kMonths[i])) {
      month = i;
      s.remove_prefix(3);
      return true;
    }
  }
  return false;
}

// Checks only the shape "hh:mm:ss"; ParseHTTPDate tests the ranges afterwards.
bool takeClock(std::string_view& s, std::tm& tm) {
  return takeNumber(s, 2, tm.tm_hour) && takeLiteral(s, ":") && takeNumber(s, 2, tm.tm_min) &&
         takeLiteral(s, ":") && takeNumber(s, 2, tm.tm_sec);
}

bool takeDayName(std::string_view& s, const char* const* names) {
  for (int i = 0; i < 7; i++) {
    if (takeLiteral(s, names[i])) return true;
  }
  return false;
}

}  // namespace

std::string FormatHTTPDate(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // gmtime_r fills the caller's struct, so threads share no static buffer, and it gives UTC as the
  // GMT suffix requires.
  gmtime_r(&secs, &tm);
  // The names come from the tables above and so do not depend on the locale. A time_t of
  // 1700000000 gives "Tue, 14 Nov 2023 22:13:20 GMT", with tm_year 123 + 1900 = 2023.
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Tries three date formats, told apart by the day name and what follows it. The day name is not
// compared with the date itself.
std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view s) {
  std::tm tm{};
  int year = 0;
  std::string_view in = s;
  bool ok = false;
  // "Sunday, ..." passes the "Sun" test but then fails on ", " with part of the input already
  // eaten. That is why the later branches reset in to s before they try.
  if (takeDayName(in, kDays) && takeLiteral(in, ", ")) {
    // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
    ok = takeNumber(in, 2, tm.tm_mday) && takeLiteral(in, " ") && takeMonth(in, tm.tm_mon) &&
         takeLiteral(in, " ") && takeNumber(in, 4, year) && takeLiteral(in, " ") && takeClock(in, tm) &&
         takeLiteral(in, " GMT") && in.empty();
  } else if (in = s; takeDayName(in, kLongDays) && takeLiteral(in, ", ")) {
    // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
    ok = takeNumber(in, 2, tm.tm_mday) && takeLiteral(in, "-") && takeMonth(in, tm.tm_mon) &&
         takeLiteral(in, "-") && takeNumber(in, 2, year) && takeLiteral(in, " ") && takeClock(in, tm) &&
         takeLiteral(in, " GMT") && in.empty();
    // Two-digit years from 70 belong to the 1900s and lower ones to the 2000s: 94 is 1994, 69 is
    // 2069.
    year += year < 70 ? 2000 : 1900;
  } else if (in = s; takeDayName(in, kDays) && takeLiteral(in, " ")) {
    // asctime: "Sun Nov  6 08:49:37 1994"
    ok = takeMonth(in, tm.tm_mon) && takeLiteral(in, " ");
    // This form pads a one-digit day with a second blank, which is skipped here; the day itself
    // may then have one or two digits.
    if (ok && !in.empty() && in.front() == ' ') in.remove_prefix(1);
    ok = ok && takeNumber(in, -2, tm.tm_mday) && takeLiteral(in, " ") && takeClock(in, tm) &&
         takeLiteral(in, " ") && takeNumber(in, 4, year) && in.empty();
  }
  // No test for negative values is needed, because takeNumber reads digits only. Second 60 is let
  // through for leap seconds, and timegm carries it into the next minute.
  if (!ok || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60) {
    return std::nullopt;
  }
  tm.tm_year = year - 1900;
  // timegm reads the fields as UTC; mktime would apply the local time zone.
  std::time_t secs = timegm(&tm);
  if (secs == -1) return std::nullopt;
  return std::chrono::system_clock::from_time_t(secs);
}

namespace {

// Parses "; key=value; key2="quoted"" into params (keys lower-cased).
bool parseParams(std::string_view rest, std::map<std::string, std::string>& params) {
  // Each round takes one parameter. Reaching the end between parameters is success, so a trailing
  // ";" is accepted.
  for (;;) {
    rest = trimOWS(rest);
    if (rest.empty()) return true;
    if (rest.front() == ';') {  // tolerate empty parameters ("a/b;;c=d")
      rest.remove_prefix(1);
      continue;
    }
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return false;
    std::string_view key = trimOWS(rest.substr(0, eq));
    // The search for "=" may run past a ";", so in "a;b=c" the key is "a;b". It fails here, which
    // is how a parameter without a value gets refused.
    if (!IsToken(key)) return false;
    rest = trimOWS(rest.substr(eq + 1));
    std::string val;
    if (!rest.empty() && rest.front() == '"') {
      size_t i = 1;
      bool closed = false;
      for (; i < rest.size(); i++) {
        char c = rest[i];
        // A backslash makes the next character literal, so an escaped quote does not close the
        // string.
        if (c == '\\' && i + 1 < rest.size()) {
          val.push_back(rest[++i]);
        } else if (c == '"') {
          closed = true;
          // Stepping past the closing quote lets remove_prefix below drop the whole quoted part at
          // once.
          i++;
          break;
        } else {
          val.push_back(c);
        }
      }
      if (!closed) return false;
      rest.remove_prefix(i);
    } else {
      size_t end = 0;
      while (end < rest.size() && isTokenChar(static_cast<unsigned char>(rest[end]))) end++;
      // An unquoted value must have at least one character; an empty one has to be written as "".
      if (end == 0) return false;
      val = std::string(rest.substr(0, end));
      rest.remove_prefix(end);
    }
    std::string lkey = base::ToLowerASCII(key);
    // Keys are lower-cased first, so "A=1;a=2" counts as a duplicate and fails the whole value.
    if (params.contains(lkey)) return false;
    params.emplace(std::move(lkey), std::move(val));
    rest = trimOWS(rest);
    if (rest.empty()) return true;
    if (rest.front() != ';') return false;
    rest.remove_prefix(1);
  }
}

}  // namespace

// Splits "Text/HTML; Charset=UTF-8" into the type "text/html" and the parameter charset with the
// value "UTF-8", whose case is kept. One bad parameter rejects the whole value.
std::optional<MediaType> ParseMediaType(std::string_view value) {
  MediaType mt;
  size_t semi = value.find(';');
  std::string_view type = trimOWS(value.substr(0, semi));
  size_t slash = type.find('/');
  // The slash is no token character, so "a/b/c" fails on its second half "b/c", and an empty half
  // fails as well.
  if (slash == std::string_view::npos || !IsToken(type.substr(0, slash)) || !IsToken(type.substr(slash + 1))) {
    return std::nullopt;
  }
  mt.type = base::ToLowerASCII(type);
  if (semi != std::string_view::npos && !parseParams(value.substr(semi + 1), mt.params)) return std::nullopt;
  return mt;
}

// Works like ParseMediaType, but the type is a single token such as form-data, so a slash makes it
// fail.
std::optional<MediaType> ParseDisposition(std::string_view value) {
  MediaType mt;
  size_t semi = value.find(';');
  std::string_view type = trimOWS(value.substr(0, semi));
  if (!IsToken(type)) return std::nullopt;
  mt.type = base::ToLowerASCII(type);
  if (semi != std::string_view::npos && !parseParams(value.substr(semi + 1), mt.params)) return std::nullopt;
  return mt;
}

namespace {

// Blank and comma are allowed. ParseCookies skips a cookie containing any other byte, while
// RenderCookie just leaves that byte out.
bool validCookieValueByte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }

}  // namespace

// Returns the pairs in the order sent, repeated names included. A malformed pair is skipped
// without losing the others.
std::vector<std::pair<std::string, std::string>> ParseCookies(const Headers& h) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& line : h.Values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = base::Trim(rest.substr(0, semi), " ");
      // rest moves on before any check, so each continue below still makes progress.
      rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
      if (part.empty()) continue;
      size_t eq = part.find('=');
      std::string_view name = part.substr(0, eq);
      // Only the first "=" separates, so "a=b=c" gives the value "b=c"; a part without "=" becomes
      // a name with an empty value.
      std::string_view val = eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
      if (!IsToken(name)) continue;
      // The size test keeps a lone quote from counting as both ends; it stays in the value and is
      // then refused.
      if (val.size() >= 2 && val.front() == '"' && val.back() == '"') val = val.substr(1, val.size() - 2);
      bool valid = true;
      for (unsigned char c : val) valid = valid && validCookieValueByte(c);
      if (!valid) continue;
      out.emplace_back(std::string(name), std::string(val));
    }
  }
  return out;
}

std::string RenderCookie(const Cookie& c) {
  if (!IsToken(c.name)) return "";
  std::string value;
  for (unsigned char ch : c.value) {
    if (validCookieValueByte(ch)) value.push_back(static_cast<char>(ch));
  }
  // Values with a space or a comma are quoted, as browsers expect.
  if (value.find_first_of(" ,") != std::string::npos) value = "\"" + value + "\"";
  std::string out = c.name + "=" + value;
  if (!c.path.empty()) {
    std::string path;
    for (unsigned char ch : c.path) {
      // Dropping ";" and control characters keeps the path from ending its attribute and starting
      // another.
      if (ch >= 0x20 && ch < 0x7f && ch != ';') path.push_back(static_cast<char>(ch));
    }
    out += "; Path=" + path;
  }
  if (c.maxAge > 0) out += fmt::format("; Max-Age={}", c.maxAge);
  if (c.maxAge < 0) out += "; Max-Age=0";
  if (c.httpOnly) out += "; HttpOnly";
  if (c.secure) out += "; Secure";
  switch (c.sameSite) {
    case SameSite::kDefault: break;
    case SameSite::kLax: out += "; SameSite=Lax"; break;
    case SameSite::kStrict: out += "; SameSite=Strict"; break;
    // Browsers accept None only together with Secure, which is not added here, so the caller has
    // to set both.
    case SameSite::kNone: out += "; SameSite=None"; break;
  }
  return out;
}

// Expects a decoded path, because "%" is escaped too: "/a b" becomes "/a%20b", but "%20" would
// become "%2520". Multi-byte characters are escaped byte by byte.
std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  // The unsigned type matters: a negative char shifted by 4 would index before kHex.
  for (unsigned char c : path) {
    bool keep = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

void Error(ResponseWriter& w, std::string_view text, int code) {
  // A length set earlier would belong to the body the handler meant to send, not to this text.
  w.Header().Del("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  (void)w.Write(std::string(text) + "\n");
}

namespace {

// Both kinds of quotes are escaped, so the result fits inside an attribute value as well as in
// text.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

void Redirect(ResponseWriter& w, Request& r, std::string_view url, int code) {
  // Must be read before the type is set below. A handler that chose its own Content-Type gets no
  // generated body.
  bool hadType = w.Header().Has("Content-Type");
  w.Header().Set("Location", url);
  // HEAD gets the same Content-Type as GET but no body; other methods get neither.
  bool body = !hadType && (r.Method() == "GET" || r.Method() == "HEAD");
  if (body) w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(code);
  if (body && r.Method() == "GET") {
    (void)w.Write(fmt::format("<a href=\"{}\">{}</a>.\n\n", htmlEscape(url), StatusText(code)));
  }
}

}  // namespace detail
}  // namespace varnok::httpd
