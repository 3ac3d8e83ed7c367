// The router: exact paths and "/"-terminated prefixes, path cleaning and the
// two redirects.
#include <vector>

#include "internal/httpd/httpd.h"
#include "internal/httpd/util.h"

namespace varnok::httpd {

namespace {

// Lexical cleaning of a rooted path: repeated "/" collapse, "." elements go,
// ".." removes the element before it and cannot climb above the root.
std::string cleanRooted(std::string_view p) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view elem = p.substr(i, j - i);
    if (elem.empty() || elem == ".") {
      // skip
    } else if (elem == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(elem);
    }
    i = j + 1;
  }
  std::string out;
  for (auto e : parts) {
    out.push_back('/');
    out.append(e);
  }
  return out.empty() ? "/" : out;
}

std::string withQuery(std::string url, const Request& r) {
  if (!r.RawQuery().empty()) url += "?" + r.RawQuery();
  return url;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string p = path.front() == '/' ? std::string(path) : "/" + std::string(path);
  std::string np = cleanRooted(p);
  if (p.back() == '/' && np != "/") np.push_back('/');
  return np;
}

void Mux::Handle(std::string pattern, Handler h) {
  if (pattern.empty() || !h) return;
  if (pattern.back() == '/') {
    prefixes.insert_or_assign(std::move(pattern), std::move(h));
  } else {
    exact.insert_or_assign(std::move(pattern), std::move(h));
  }
}

void Mux::SetNotFound(Handler h) { notFound = std::move(h); }

std::string Mux::MatchPattern(std::string_view path) const {
  if (exact.contains(path)) return std::string(path);
  // A prefix pattern ends in "/", so only the path up to one of its slashes
  // can equal one; try the longest first.
  for (size_t end = path.size(); end > 0; end--) {
    if (path[end - 1] != '/') continue;
    auto it = prefixes.find(path.substr(0, end));
    if (it != prefixes.end()) return it->first;
  }
  return "";
}

void Mux::Serve(ResponseWriter& w, Request& r) const {
  const std::string& path = r.Path();
  if (path.empty() || path.front() != '/') {  // "*" and other non-path targets
    w.Header().Set("Connection", "close");
    detail::Error(w, "400 Bad Request", 400);
    return;
  }
  std::string clean = CleanPath(path);
  // "/tree" with only "/tree/" registered: send the client to the prefix.
  if (!exact.contains(clean) && clean.back() != '/' && prefixes.contains(clean + "/")) {
    detail::Redirect(w, r, withQuery(detail::EscapePath(clean + "/"), r), 301);
    return;
  }
  if (clean != path) {
    detail::Redirect(w, r, withQuery(detail::EscapePath(clean), r), 301);
    return;
  }
  std::string pattern = MatchPattern(path);
  if (pattern.empty()) {
    if (notFound) return notFound(w, r);
    detail::Error(w, "404 page not found", 404);
    return;
  }
  auto e = exact.find(pattern);
  if (e != exact.end()) return e->second(w, r);
  prefixes.find(pattern)->second(w, r);
}

}  // namespace varnok::httpd
