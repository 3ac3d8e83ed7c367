#include "internal/server/prefs/update.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <optional>

#include "internal/base/semver.h"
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

namespace {

// The running and announced versions carry a leading "v"; "v1" and "v1.7"
// are short forms of "v1.0.0" and "v1.7.0".
std::optional<base::Semver> parseV(std::string_view v) {
  if (!v.starts_with('v')) return std::nullopt;
  return base::ParseSemver(v.substr(1), /*allowShort=*/true);
}

}  // namespace

bool semverValid(std::string_view v) { return parseV(v).has_value(); }

int semverCompare(std::string_view a, std::string_view b) {
  auto pa = parseV(a), pb = parseV(b);
  if (!pa && !pb) return 0;
  if (!pa) return -1;
  if (!pb) return 1;
  return base::CompareSemver(*pa, *pb);
}

}  // namespace varnok::server
