#include "internal/server/prefs/update.h"

#include <memory>
#include <mutex>
#include <optional>

#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/base/semver.h"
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

// The announced version without its "v", or nullopt when the endpoint gave
// no usable answer (no answer, a refused address or redirect, a status other
// than 200, a longer body).
std::optional<std::string> fetchLatest(const UpdateCheckOptions& opt) {
  // Not the request's context: a browser that leaves does not reset the
  // status the other browsers see.
  auto body = plugins::FetchMarket(base::Context::Background(), opt.client, opt.endpoint, kMaxVersionBody);
  if (!body) return std::nullopt;
  std::string_view text = base::TrimSpace(*body);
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
    auto announced = fetchLatest(options);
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
