// The embedded web interface: its files, and the index page for every other
// path so the single-page application's own routes survive a reload.
#include "internal/server/static.h"

#include <memory>
#include <string>

#include "internal/httpd/dist.h"
#include "internal/server/respond.h"

namespace varnok::server {

namespace {

// A name is served as a file only when it is a clean relative path: no empty,
// "." or ".." elements and no trailing "/".
bool validName(std::string_view name) {
  if (name.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t slash = name.find('/', start);
    std::string_view elem = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

httpd::Handler newStaticHandler() {
  auto files = dist::Files();
  // The index page, and its compressed copy when the build wrote one.
  std::string_view index, indexGz;
  auto text = [](const auto& f) { return std::string_view(reinterpret_cast<const char*>(f.data.data()), f.data.size()); };
  for (const auto& f : files) {
    if (f.path == "/index.html") index = text(f);
    if (f.path == "/index.html.gz") indexGz = text(f);
  }
  auto isFile = [files](std::string_view path) {
    for (const auto& f : files) {
      if (f.path == path) return true;
    }
    return false;
  };
  // Directories exist only as prefixes of file paths ("/assets/...").
  auto isDir = [files](std::string_view path) {
    for (const auto& f : files) {
      if (f.path.size() > path.size() + 1 && f.path.starts_with(path) && f.path[path.size()] == '/') return true;
    }
    return false;
  };
  auto serveIndex = [index, indexGz](httpd::ResponseWriter& w, const httpd::Request& r) {
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    std::string_view body = index;
    if (!indexGz.empty()) {
      w.Header().Set("Vary", "Accept-Encoding");
      if (httpd::AcceptsGzip(r)) {
        w.Header().Set("Content-Encoding", "gzip");
        body = indexGz;
      }
    }
    w.WriteHeader(200);
    (void)w.Write(body);
  };
  httpd::Handler fileServer = httpd::FileServer(files, nullptr, dist::ModTime());

  return [=](httpd::ResponseWriter& w, httpd::Request& r) {
    w.Header().Set("Cache-Control", "no-store");
    w.Header().Set("Pragma", "no-cache");
    const std::string& path = r.Path();
    if (path.starts_with("/api/") || path.starts_with("/ws/")) return writeErr(w, 404, "not found");
    std::string name = path.size() > 1 ? path.substr(1) : "index.html";
    std::string full = "/" + name;
    if (!validName(name) || name == "index.html" || !(isFile(full) || isDir(full))) return serveIndex(w, r);
    fileServer(w, r);
  };
}

}  // namespace varnok::server
