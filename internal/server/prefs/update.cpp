#include "internal/server/prefs/update.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <optional>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/server/respond.h"

#ifndef VARNOK_PUBLISHER_HOST
#error "VARNOK_PUBLISHER_HOST must name the publisher's host"
#endif

namespace varnok::server {

namespace {

constexpr auto kRetryAfterFailure = std::chrono::seconds(60);
constexpr auto kRecheckAfterSuccess = std::chrono::hours(1);
// The endpoint answers a bare version; anything longer is not one.
constexpr size_t kMaxVersionBody = 1024;

// ---- Semantic versions ----

struct semver {
  std::string_view major, minor, patch, prerelease;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isIdentChar(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool isNum(std::string_view v) {
  if (v.empty()) return false;
  for (char c : v) {
    if (!isDigit(c)) return false;
  }
  return true;
}
// A numeric identifier with a leading zero.
bool isBadNum(std::string_view v) { return isNum(v) && v.size() > 1 && v[0] == '0'; }

// A decimal number without leading zeros at the start of v; consumes it.
bool takeInt(std::string_view& v, std::string_view& out) {
  if (v.empty() || !isDigit(v[0])) return false;
  size_t i = 1;
  while (i < v.size() && isDigit(v[i])) ++i;
  if (v[0] == '0' && i != 1) return false;
  out = v.substr(0, i);
  v.remove_prefix(i);
  return true;
}

// Dot-separated, non-empty identifiers after the leading '-' or '+', up to
// (not including) `stop`; numeric ones checked for leading zeros when asked.
bool takeIdents(std::string_view& v, char stop, bool checkNumbers, std::string_view& out) {
  size_t i = 1, start = 1;
  for (; i < v.size() && v[i] != stop; ++i) {
    if (!isIdentChar(v[i]) && v[i] != '.') return false;
    if (v[i] == '.') {
      if (start == i || (checkNumbers && isBadNum(v.substr(start, i - start)))) return false;
      start = i + 1;
    }
  }
  if (start == i || (checkNumbers && isBadNum(v.substr(start, i - start)))) return false;
  out = v.substr(0, i);
  v.remove_prefix(i);
  return true;
}

std::optional<semver> parseSemver(std::string_view v) {
  if (v.empty() || v[0] != 'v') return std::nullopt;
  v.remove_prefix(1);
  semver p{.minor = "0", .patch = "0"};
  if (!takeInt(v, p.major)) return std::nullopt;
  if (v.empty()) return p;
  if (v[0] != '.') return std::nullopt;
  v.remove_prefix(1);
  if (!takeInt(v, p.minor)) return std::nullopt;
  if (v.empty()) return p;
  if (v[0] != '.') return std::nullopt;
  v.remove_prefix(1);
  if (!takeInt(v, p.patch)) return std::nullopt;
  if (!v.empty() && v[0] == '-' && !takeIdents(v, '+', true, p.prerelease)) return std::nullopt;
  std::string_view build;
  if (!v.empty() && v[0] == '+' && !takeIdents(v, '\0', false, build)) return std::nullopt;
  if (!v.empty()) return std::nullopt;
  return p;
}

int compareInt(std::string_view x, std::string_view y) {
  if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
  if (x == y) return 0;
  return x < y ? -1 : 1;
}

// Pre-release parts with their leading '-'; "" is a release.
int comparePrerelease(std::string_view x, std::string_view y) {
  if (x == y) return 0;
  if (x.empty()) return 1;
  if (y.empty()) return -1;
  auto next = [](std::string_view& s) {
    s.remove_prefix(1);  // the '-' or '.'
    size_t end = s.find('.');
    std::string_view id = s.substr(0, end);
    s.remove_prefix(id.size());
    return id;
  };
  while (!x.empty() && !y.empty()) {
    std::string_view dx = next(x), dy = next(y);
    if (dx == dy) continue;
    bool nx = isNum(dx), ny = isNum(dy);
    if (nx != ny) return nx ? -1 : 1;
    if (nx) return compareInt(dx, dy);
    return dx < dy ? -1 : 1;
  }
  return x.empty() ? -1 : 1;
}

// ---- The outbound request ----

struct curlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

void initCurlOnce() {
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)init;
}

size_t collectBody(char* data, size_t size, size_t count, void* userdata) {
  auto* body = static_cast<std::string*>(userdata);
  const size_t n = size * count;
  // One byte past the limit is enough to know the answer is too long; stop
  // the transfer there (the result does not count either way).
  const size_t room = kMaxVersionBody + 1 - body->size();
  if (n > room) {
    body->append(data, room);
    return 0;
  }
  body->append(data, n);
  return n;
}

// The announced version without its "v", or nullopt when the endpoint gave
// no usable answer.
std::optional<std::string> fetchLatest(const UpdateCheckOptions& opt, const std::string& endpoint) {
  initCurlOnce();
  std::unique_ptr<CURL, curlDeleter> easy(curl_easy_init());
  if (!easy) return std::nullopt;
  std::string body;
  CURL* c = easy.get();
  curl_easy_setopt(c, CURLOPT_URL, endpoint.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(opt.timeout.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  if (!opt.caBundle.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, opt.caBundle.c_str());
  if (curl_easy_perform(c) != CURLE_OK) return std::nullopt;
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200 || body.size() > kMaxVersionBody) return std::nullopt;
  std::string_view text = base::TrimSpace(body);
  if (text.starts_with('v')) text.remove_prefix(1);
  std::string version(text);
  if (!semverValid("v" + version)) return std::nullopt;
  return version;
}

// ---- The handler's state ----

class updateChecker {
 public:
  updateChecker(std::string version, UpdateCheckOptions opt)
      : current(std::move(version)), options(std::move(opt)) {
    if (options.endpoint.empty()) options.endpoint = defaultUpdateEndpoint();
    if (!options.now) options.now = [] { return std::chrono::steady_clock::now(); };
    resetLocked();
  }

  void serve(httpd::ResponseWriter& w, httpd::Request& r) {
    if (r.Method() != "GET") {
      w.Header().Set("Allow", "GET");
      w.WriteHeader(405);
      return;
    }
    // Held across the outbound request and the answer: one check at a time,
    // and nobody reads the status while it changes.
    std::scoped_lock lock(mu);
    const auto now = options.now();
    if (!nextCheck || now > *nextCheck) checkLocked(now);
    w.Header().Set("Cache-Control", "no-store");
    writeJSON(w, 200,
              base::Json{{"current_version", current},
                         {"latest_version", latest},
                         {"update_available", updateAvailable}});
  }

 private:
  void resetLocked() {
    latest.clear();
    updateAvailable = false;
  }

  void checkLocked(std::chrono::steady_clock::time_point now) {
    resetLocked();
    nextCheck = now + kRetryAfterFailure;
    auto announced = fetchLatest(options, options.endpoint);
    if (!announced) return;
    latest = *announced;
    std::string_view running = base::TrimSpace(current);
    if (running.starts_with('v')) running.remove_prefix(1);
    const std::string runningV = "v" + std::string(running);
    updateAvailable = semverValid(runningV) && semverCompare("v" + latest, runningV) > 0;
    nextCheck = now + kRecheckAfterSuccess;
  }

  const std::string current;
  UpdateCheckOptions options;

  std::mutex mu;
  std::optional<std::chrono::steady_clock::time_point> nextCheck;  // guarded by mu; none: check now
  std::string latest;                                              // guarded by mu
  bool updateAvailable = false;                                    // guarded by mu
};

}  // namespace

std::string defaultUpdateEndpoint() { return "https://" VARNOK_PUBLISHER_HOST "/download.php?api=version"; }

httpd::Handler newUpdateHandler(std::string version, UpdateCheckOptions options) {
  // Shared by every copy of the handler the router makes.
  auto checker = std::make_shared<updateChecker>(std::move(version), std::move(options));
  return [checker](httpd::ResponseWriter& w, httpd::Request& r) { checker->serve(w, r); };
}

bool semverValid(std::string_view v) { return parseSemver(v).has_value(); }

int semverCompare(std::string_view a, std::string_view b) {
  auto pa = parseSemver(a), pb = parseSemver(b);
  if (!pa && !pb) return 0;
  if (!pa) return -1;
  if (!pb) return 1;
  if (int c = compareInt(pa->major, pb->major)) return c;
  if (int c = compareInt(pa->minor, pb->minor)) return c;
  if (int c = compareInt(pa->patch, pb->patch)) return c;
  return comparePrerelease(pa->prerelease, pb->prerelease);
}

}  // namespace varnok::server
