// Static files, built into the executable or on disk: content types, ETags
// from the content, conditional and range requests, directory redirects;
// never a listing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <set>

#include <fmt/format.h>

#include "internal/base/random.h"
#include "internal/base/strings.h"
#include "internal/crypto/sealer.h"
#include "internal/httpd/httpd.h"
#include "internal/httpd/util.h"

namespace varnok::httpd {

namespace {

using SystemClock = std::chrono::system_clock;

// One embedded file as FileServer indexes it. The views point at the bytes the caller handed in,
// which therefore have to outlive the handler.
struct fileEntry {
  std::string_view data;
  std::string type;
  std::string etag;
  // The same content gzip-compressed at build time (a "<name>.gz" file
  // beside it), sent to browsers that accept it; empty when there is none.
  std::string_view gz;
  // A tag of its own for the compressed form, so that a cached gzip copy and a cached plain copy
  // never validate each other.
  std::string gzEtag;
};

struct byteRange {
  uint64_t start = 0;
  uint64_t length = 0;
};

// The outcome of one conditional header. kNone means the header has no say, because it is absent
// or cannot be applied, and leaves the decision to the next one in checkPreconditions.
enum class cond { kNone, kTrue, kFalse };

bool isGetOrHead(const Request& r) { return r.Method() == "GET" || r.Method() == "HEAD"; }

std::string_view trimWS(std::string_view s) { return base::Trim(s, " \t"); }

// One entity tag from the front of s ("W/\"x\"" or "\"x\""), and the rest;
// an empty tag when s does not start with one.
std::pair<std::string_view, std::string_view> scanETag(std::string_view s) {
  // The returned views point into the caller's string. For W/"a", "b" the tag is W/"a" with its
  // prefix kept, and the rest begins at the comma.
  s = trimWS(s);
  size_t start = 0;
  if (s.starts_with("W/")) start = 2;
  if (s.size() - start < 2 || s[start] != '"') return {{}, {}};
  for (size_t i = start + 1; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    // Spaces and control characters are not allowed between the quotes, and there is no escape: a
    // backslash is an ordinary character and the next quote ends the tag.
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return {{}, {}};
  }
  return {{}, {}};
}

// A weak tag begins with W, so the test on the first character rejects it even when both sides are
// identical. It also keeps content without a tag from matching.
bool strongMatch(std::string_view a, std::string_view b) { return a == b && !a.empty() && a.front() == '"'; }

// The W/ prefix is ignored on either side: W/"x" matches "x".
bool weakMatch(std::string_view a, std::string_view b) {
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return a == b;
}

// Walks a comma-separated list of tags; fn returns true to stop.
template <class F>
void forEachETag(std::string_view list, F fn) {
  for (;;) {
    list = trimWS(list);
    if (list.empty()) return;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*') {
      if (fn(std::string_view("*"))) return;
      list.remove_prefix(1);
      continue;
    }
    auto [tag, rest] = scanETag(list);
    // A malformed element ends the walk, since there is no telling where the next one starts. The
    // tags before it have already been passed to fn.
    if (tag.empty()) return;
    if (fn(tag)) return;
    list = rest;
  }
}

// Compares strongly, so against content without a tag only "*" can match. Any other If-Match then
// gives kFalse, which becomes a 412.
cond checkIfMatch(const Request& r, std::string_view etag) {
  std::string im = r.Header().Get("If-Match");
  if (im.empty()) return cond::kNone;
  bool match = false;
  forEachETag(im, [&](std::string_view t) { return match = t == "*" || strongMatch(t, etag); });
  return match ? cond::kTrue : cond::kFalse;
}

// The sense is reversed from checkIfMatch: a matching tag gives kFalse, meaning the client already
// holds this content.
cond checkIfNoneMatch(const Request& r, std::string_view etag) {
  std::string inm = r.Header().Get("If-None-Match");
  if (inm.empty()) return cond::kNone;
  bool match = false;
  forEachETag(inm, [&](std::string_view t) { return match = t == "*" || weakMatch(t, etag); });
  return match ? cond::kFalse : cond::kTrue;
}

// Times compare to the second: the header carries no more.
cond checkDate(const Request& r, std::string_view name, std::optional<SystemClock::time_point> mod,
               bool notAfterMeansTrue) {
  std::string v = r.Header().Get(name);
  if (v.empty() || !mod) return cond::kNone;
  auto t = detail::ParseHTTPDate(v);
  if (!t) return cond::kNone;
  // The stored time is cut to the second before comparing. Content changed at 12:00:00.7 is sent
  // out as 12:00:00; without the cut it would look newer than the very date the client got from
  // here.
  bool notAfter = std::chrono::floor<std::chrono::seconds>(*mod) <= *t;
  return notAfter == notAfterMeansTrue ? cond::kTrue : cond::kFalse;
}

// Decides whether a Range still refers to the content the client has part of. The header holds
// either a tag or a date. A weak tag, an unreadable date or a missing modification time counts as
// a mismatch, which costs only a full answer instead of a wrongly joined one.
cond checkIfRange(const Request& r, std::string_view etag, std::optional<SystemClock::time_point> mod) {
  if (!isGetOrHead(r)) return cond::kNone;
  std::string ir = r.Header().Get("If-Range");
  if (ir.empty()) return cond::kNone;
  auto [tag, rest] = scanETag(ir);
  if (!tag.empty()) return strongMatch(tag, etag) ? cond::kTrue : cond::kFalse;
  if (!mod) return cond::kFalse;
  auto t = detail::ParseHTTPDate(ir);
  if (!t) return cond::kFalse;
  // The date has to be equal, not merely no older: a file replaced by an older one is different
  // content too.
  return std::chrono::floor<std::chrono::seconds>(*mod) == *t ? cond::kTrue : cond::kFalse;
}

// A 304 has no body, so the headers describing one are removed, including the Content-Encoding
// that serveEntry may already have set. With an ETag present, Last-Modified adds nothing for the
// client's cache.
void writeNotModified(ResponseWriter& w) {
  Headers& h = w.Header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  if (h.Has("ETag")) h.Del("Last-Modified");
  w.WriteHeader(304);
}

// Evaluates the conditional headers; true when the answer has been written.
// rangeHeader is the Range to honour ("" when none or If-Range failed).
bool checkPreconditions(ResponseWriter& w, const Request& r, std::string_view etag,
                        std::optional<SystemClock::time_point> mod, std::string& rangeHeader) {
  // The order matters: a tag is more exact than a date, so If-Unmodified-Since is read only
  // without an If-Match, and If-Modified-Since only without an If-None-Match.
  cond c = checkIfMatch(r, etag);
  if (c == cond::kNone) c = checkDate(r, "If-Unmodified-Since", mod, true);
  if (c == cond::kFalse) {
    w.WriteHeader(412);
    return true;
  }
  switch (checkIfNoneMatch(r, etag)) {
    case cond::kFalse:
      if (isGetOrHead(r)) {
        writeNotModified(w);
      } else {
        // For methods other than GET and HEAD a match means the precondition failed, and "not
        // modified" would be no answer to them.
        w.WriteHeader(412);
      }
      return true;
    case cond::kNone:
      if (isGetOrHead(r) && checkDate(r, "If-Modified-Since", mod, false) == cond::kFalse) {
        writeNotModified(w);
        return true;
      }
      break;
    case cond::kTrue:
      break;
  }
  rangeHeader = r.Header().Get("Range");
  if (!rangeHeader.empty() && checkIfRange(r, etag, mod) == cond::kFalse) rangeHeader.clear();
  return false;
}

// noOverlap separates a well-formed range that lies outside the content from a malformed one. Both
// end in a 416, but only the former tells the client the real size.
struct rangeError {
  std::string text;
  bool noOverlap = false;
};

bool parseNumber(std::string_view s, uint64_t& out) {
  // Nineteen digits at most: 9999999999999999999 still fits in 64 bits, so the sum below cannot
  // overflow. Signs and blanks are refused as non-digits.
  if (s.empty() || s.size() > 19) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

// "bytes=0-99,200-,-50" against a body of `size` bytes.
std::expected<std::vector<byteRange>, rangeError> parseRange(std::string_view s, uint64_t size) {
  constexpr std::string_view kPrefix = "bytes=";
  if (!s.starts_with(kPrefix)) return std::unexpected(rangeError{"invalid range"});
  std::vector<byteRange> ranges;
  bool noOverlap = false;
  for (auto& part : base::Split(s.substr(kPrefix.size()), ",")) {
    std::string_view ra = trimWS(part);
    if (ra.empty()) continue;
    size_t dash = ra.find('-');
    if (dash == std::string_view::npos) return std::unexpected(rangeError{"invalid range"});
    std::string_view first = trimWS(ra.substr(0, dash)), last = trimWS(ra.substr(dash + 1));
    byteRange r;
    uint64_t n = 0;
    if (first.empty()) {
      // A suffix: the last n bytes; zero of them is nothing to send.
      if (!parseNumber(last, n)) return std::unexpected(rangeError{"invalid range"});
      if (n == 0 || size == 0) {
        noOverlap = true;
        continue;
      }
      // With 1000 bytes, "-50" gives start 950 and length 50; "-5000" is cut to the whole content.
      n = std::min(n, size);
      r.start = size - n;
      r.length = n;
    } else {
      if (!parseNumber(first, n)) return std::unexpected(rangeError{"invalid range"});
      if (n >= size) {
        noOverlap = true;
        continue;
      }
      r.start = n;
      if (last.empty()) {
        r.length = size - r.start;
      } else {
        uint64_t end = 0;
        if (!parseNumber(last, end) || r.start > end) return std::unexpected(rangeError{"invalid range"});
        // The end is inclusive and may lie past the content: with 1000 bytes, "200-5000" becomes
        // 200-999, length 800. Since start is already known to be below size, size is at least 1
        // here and the cut end cannot fall before start.
        end = std::min(end, size - 1);
        r.length = end - r.start + 1;
      }
    }
    ranges.push_back(r);
  }
  // Ranges outside the content are dropped as long as another one can be served. A header without
  // any range, such as "bytes=", yields an empty list, which serveContent answers with the whole
  // content.
  if (noOverlap && ranges.empty()) return std::unexpected(rangeError{"invalid range: failed to overlap", true});
  return ranges;
}

// The last position is inclusive, so the length must be at least 1; parseRange produces no empty
// range.
std::string contentRange(const byteRange& r, uint64_t size) {
  return fmt::format("bytes {}-{}/{}", r.start, r.start + r.length - 1, size);
}

// Writes bytes [offset, offset+length) of the content being served.
using sectionWriter = std::function<base::Status(ResponseWriter& w, uint64_t offset, uint64_t length)>;

// Answers with `size` bytes of content of the given type: conditional
// requests against etag (when not empty) and mod, then the whole content, one
// range, or several as multipart/byteranges.
void serveContent(ResponseWriter& w, Request& r, uint64_t size, const std::string& type, const std::string& etagOfContent,
                  std::optional<SystemClock::time_point> mod, const sectionWriter& send) {
  Headers& h = w.Header();
  // A Content-Type or ETag already set on the response wins over the one passed in. The tag is
  // read back from the headers below, so that the conditions are judged against what is really
  // sent.
  if (!h.Has("Content-Type")) h.Set("Content-Type", type);
  if (!etagOfContent.empty() && !h.Has("ETag")) h.Set("ETag", etagOfContent);
  if (mod) h.Set("Last-Modified", detail::FormatHTTPDate(*mod));
  std::string etag = h.Get("ETag");
  std::string rangeHeader;
  if (checkPreconditions(w, r, etag, mod, rangeHeader)) return;

  h.Set("Accept-Ranges", "bytes");
  std::vector<byteRange> ranges;
  if (!rangeHeader.empty()) {
    auto parsed = parseRange(rangeHeader, size);
    if (!parsed) {
      if (parsed.error().noOverlap) h.Set("Content-Range", fmt::format("bytes */{}", size));
      detail::Error(w, parsed.error().text, 416);
      return;
    }
    ranges = std::move(*parsed);
    uint64_t sum = 0;
    for (const auto& ra : ranges) sum += ra.length;
    // For 100 bytes, "bytes=0-99,0-99" adds up to 200 and is answered with a plain 200 instead of
    // the same bytes twice.
    if (sum > size) ranges.clear();  // asking for more than the whole: send the whole
  }
  const bool head = r.Method() == "HEAD";
  if (ranges.empty()) {
    h.Set("Content-Length", std::to_string(size));
    w.WriteHeader(200);
    // The status and length are already given out by now, so a failed send can no longer become an
    // error answer; its result is dropped.
    if (!head && size > 0) (void)send(w, 0, size);
    return;
  }
  if (ranges.size() == 1) {
    const auto& ra = ranges.front();
    h.Set("Content-Range", contentRange(ra, size));
    h.Set("Content-Length", std::to_string(ra.length));
    w.WriteHeader(206);
    if (!head) (void)send(w, ra.start, ra.length);
    return;
  }
  auto rnd = base::RandomHex(16);
  std::string boundary = rnd ? *rnd : "3d6b6a416f9b5b5b9e1e9b3c2f4a1d0e";
  // The part headers are built before anything is sent, because Content-Length has to count them,
  // the ranges and the closing line. They also need the content's own type, so this must come
  // before Content-Type is replaced by the multipart one. Each part but the first starts with the
  // line break that ends the previous part's data.
  std::vector<std::string> partHeads;
  uint64_t total = 0;
  for (size_t i = 0; i < ranges.size(); i++) {
    partHeads.push_back(fmt::format("{}--{}\r\nContent-Range: {}\r\nContent-Type: {}\r\n\r\n", i == 0 ? "" : "\r\n",
                                    boundary, contentRange(ranges[i], size), h.Get("Content-Type")));
    total += partHeads.back().size() + ranges[i].length;
  }
  std::string closing = fmt::format("\r\n--{}--\r\n", boundary);
  total += closing.size();
  h.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  h.Set("Content-Length", std::to_string(total));
  w.WriteHeader(206);
  if (head) return;
  for (size_t i = 0; i < ranges.size(); i++) {
    if (!w.Write(partHeads[i]) || !send(w, ranges[i].start, ranges[i].length)) return;
  }
  (void)w.Write(closing);
}

// True when the request's Accept-Encoding takes gzip: "gzip" (or "x-gzip",
// or "*") with a quality above zero.
bool acceptsGzip(const Request& r) {
  // Only a wildcard sets this, and the walk goes on after it, since a later gzip entry overrules
  // it: "*, gzip;q=0" gives false.
  bool accepted = false;
  for (const auto& value : r.Header().Values("Accept-Encoding")) {
    for (auto item : base::Split(value, ",")) {
      auto parts = base::Split(item, ";");
      std::string name = base::ToLowerASCII(trimWS(parts[0]));
      if (name != "gzip" && name != "x-gzip" && name != "*") continue;
      bool zero = false;
      for (size_t i = 1; i < parts.size(); ++i) {
        std::string param = base::ToLowerASCII(trimWS(parts[i]));
        if (param.starts_with("q=")) {
          std::string_view q = trimWS(std::string_view(param).substr(2));
          // A quality made only of zeros and dots, such as "0" or "0.000", is a refusal. An empty
          // one is not.
          zero = !q.empty() && std::all_of(q.begin(), q.end(), [](char c) { return c == '0' || c == '.'; });
        }
      }
      if (name == "*" && !zero) accepted = true;
      if (name != "*") return !zero;  // an explicit gzip entry decides
    }
  }
  return accepted;
}

void serveEntry(ResponseWriter& w, Request& r, const fileEntry& f, std::optional<SystemClock::time_point> mod) {
  std::string_view data = f.data;
  std::string_view etag = f.etag;
  if (!f.gz.empty()) {
    // Set even when the plain form is sent, since a shared cache must not hand either form to a
    // client that asked for the other.
    w.Header().Set("Vary", "Accept-Encoding");
    // A range names bytes of the file itself: it is answered uncompressed.
    if (acceptsGzip(r) && !r.Header().Has("Range")) {
      w.Header().Set("Content-Encoding", "gzip");
      data = f.gz;
      etag = f.gzEtag;
    }
  }
  // The sizes, the tag and the bytes must all come from the same form. The lambda keeps a view,
  // not a copy, of the chosen data.
  serveContent(w, r, data.size(), f.type, std::string(etag), mod, [data](ResponseWriter& w, uint64_t off, uint64_t len) {
    return w.Write(data.substr(off, len));
  });
}

// The query is appended as it arrived, being still in its raw form; only the path goes through
// escaping.
void localRedirect(ResponseWriter& w, const Request& r, const std::string& path) {
  std::string url = detail::EscapePath(path);
  if (!r.RawQuery().empty()) url += "?" + r.RawQuery();
  w.Header().Set("Location", url);
  w.WriteHeader(301);
}

// Filled once by FileServer and only read by the handler afterwards, which holds it through a
// shared pointer.
struct fileIndex {
  std::map<std::string, fileEntry, std::less<>> files;
  std::set<std::string, std::less<>> dirs;  // "/", "/assets", ...
  std::optional<SystemClock::time_point> modTime;
};

// Drops a trailing slash so that "/assets/" and "/assets" look up the same key; the root stays
// "/".
std::string cleanName(std::string_view p) {
  std::string c = CleanPath(p);
  if (c.size() > 1 && c.back() == '/') c.pop_back();
  return c;
}

}  // namespace

bool AcceptsGzip(const Request& r) { return acceptsGzip(r); }

// Does the costly work of hashing, typing and pairing with .gz files once, up front, so a request
// needs only lookups. A modTime of zero or before the epoch means none, and no Last-Modified is
// sent.
Handler FileServer(std::span<const EmbeddedFile> files, Handler missing, std::chrono::system_clock::time_point modTime) {
  auto index = std::make_shared<fileIndex>();
  if (modTime.time_since_epoch().count() > 0) index->modTime = std::chrono::floor<std::chrono::seconds>(modTime);
  index->dirs.insert("/");
  for (const auto& f : files) {
    std::string name = cleanName(f.path);
    std::string_view data(reinterpret_cast<const char*>(f.data.data()), f.data.size());
    std::string base = name.substr(name.rfind('/') + 1);
    size_t dot = base.rfind('.');
    std::string type = dot == std::string::npos ? "" : detail::TypeByExtension(base.substr(dot));
    if (type.empty()) type = detail::DetectContentType(data);
    std::string etag = "\"" + crypto::Sha256Hex(data).substr(0, 32) + "\"";
    // Two files whose paths clean to the same name share one entry: the later one wins.
    index->files.insert_or_assign(name, fileEntry{data, std::move(type), std::move(etag)});
    // Records each parent folder: "/assets/js/app.js" adds "/assets/js" and "/assets". The loop
    // stops at the leading slash, as the root is added above.
    for (size_t slash = name.rfind('/'); slash != std::string::npos && slash > 0; slash = name.rfind('/', slash - 1)) {
      index->dirs.insert(name.substr(0, slash));
    }
  }
  // A second pass, because the .gz twin may come after its file in the list. A tag "ab12" becomes
  // "ab12-gzip". The .gz file keeps its own entry and can still be asked for by name.
  for (auto& [name, entry] : index->files) {
    auto gz = index->files.find(name + ".gz");
    if (gz == index->files.end()) continue;
    entry.gz = gz->second.data;
    entry.gzEtag = entry.etag.substr(0, entry.etag.size() - 1) + "-gzip\"";
  }
  return [index, missing = std::move(missing)](ResponseWriter& w, Request& r) {
    std::string upath = r.Path();
    if (upath.empty() || upath.front() != '/') upath.insert(upath.begin(), '/');
    constexpr std::string_view kIndexPage = "/index.html";
    // Gives each index page one address: "/docs/index.html" goes to "/docs/", the slash being kept
    // by the + 1. This happens before any lookup, so it also applies where no such page exists.
    if (upath.ends_with(kIndexPage)) return localRedirect(w, r, upath.substr(0, upath.size() - kIndexPage.size() + 1));
    std::string name = cleanName(upath);
    if (auto f = index->files.find(name); f != index->files.end()) {
      // A file named like a directory: send the client to the file.
      if (upath.back() == '/') return localRedirect(w, r, name);
      return serveEntry(w, r, f->second, index->modTime);
    }
    if (index->dirs.contains(name)) {
      // Without the final slash, a browser would resolve the page's relative links against the
      // parent folder.
      if (upath.back() != '/') return localRedirect(w, r, upath + "/");
      std::string page = name == "/" ? std::string(kIndexPage) : name + std::string(kIndexPage);
      // A folder without an index page falls through to the missing handler, or to the 404.
      if (auto f = index->files.find(page); f != index->files.end()) return serveEntry(w, r, f->second, index->modTime);
    }
    if (missing) return missing(w, r);
    detail::Error(w, "404 page not found", 404);
  };
}

namespace {

struct fdCloser {
  int fd;
  ~fdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Looks at whole path elements, so "a..b" passes while "a/../b" does not.
bool containsDotDot(std::string_view p) {
  for (auto& elem : base::Split(p, "/")) {
    if (elem == "..") return true;
  }
  return false;
}

}  // namespace

// Serves one file from disk by way of serveContent. No tag is computed, which would mean reading
// the whole file first, so unless the caller set an ETag, caching relies on the modification time.
void ServeFile(ResponseWriter& w, Request& r, const std::string& path) {
  if (containsDotDot(r.Path())) return detail::Error(w, "invalid URL path", 400);
  // Never through a symbolic link: a link placed among the files could name
  // any file the process can read.
  fdCloser file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
  if (file.fd < 0) {
    if (errno == EACCES || errno == EPERM) return detail::Error(w, "403 Forbidden", 403);
    if (errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG || errno == ELOOP) {
      return detail::Error(w, "404 page not found", 404);
    }
    return detail::Error(w, "500 Internal Server Error", 500);
  }
  struct stat st{};
  // Asks the open descriptor, not the path, so that size, type and time belong to the very file
  // that is read below even if the path is replaced meanwhile.
  if (::fstat(file.fd, &st) != 0) return detail::Error(w, "500 Internal Server Error", 500);
  if (!S_ISREG(st.st_mode)) return detail::Error(w, "404 page not found", 404);  // never a listing
  int fd = file.fd;
  // Reads at a given offset without moving a file position, so sniffing the type below does not
  // disturb the later reads. A read interrupted by a signal is repeated.
  auto readAt = [fd](char* buf, size_t n, uint64_t off) -> ssize_t {
    for (;;) {
      ssize_t got = ::pread(fd, buf, n, static_cast<off_t>(off));
      if (got >= 0 || errno != EINTR) return got;
    }
  };
  size_t slash = path.rfind('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  size_t dot = base.rfind('.');
  std::string type = dot == std::string::npos ? "" : detail::TypeByExtension(base.substr(dot));
  if (type.empty()) {
    char head[512];
    ssize_t n = readAt(head, sizeof head, 0);
    type = detail::DetectContentType(std::string_view(head, n > 0 ? static_cast<size_t>(n) : 0));
  }
  auto mod = SystemClock::time_point(std::chrono::duration_cast<SystemClock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  serveContent(w, r, static_cast<uint64_t>(st.st_size), type, "", std::chrono::floor<std::chrono::seconds>(mod),
               [readAt](ResponseWriter& w, uint64_t off, uint64_t len) -> base::Status {
                 // One buffer is reused, so memory stays the same for any file size: 150 KiB goes
                 // out as 64, 64 and 22 KiB when the reads come back full. A short read is fine,
                 // as the offset advances by what was really read.
                 std::string buf(64 * 1024, '\0');
                 while (len > 0) {
                   ssize_t n = readAt(buf.data(), static_cast<size_t>(std::min<uint64_t>(len, buf.size())), off);
                   // A file that shrank under us cannot fill its Content-Length:
                   // stop, and the connection closes.
                   if (n <= 0) return base::Fail("http: file changed while being served");
                   if (auto st = w.Write(std::string_view(buf.data(), static_cast<size_t>(n))); !st) return st;
                   off += static_cast<uint64_t>(n);
                   len -= static_cast<uint64_t>(n);
                 }
                 return base::Ok();
               });
}

}  // namespace varnok::httpd
