// "/api/update": whether the publisher announces a newer version.
//
// The handler asks the publisher's version endpoint, which answers with the
// bare version text ("1.7.0", a leading "v" and surrounding white space
// allowed), at most once a minute after a failed try and once an hour after a
// successful one, and answers from the status it keeps in between. Its state
// is its own, not App's: one handler per router.
//
// The route needs no login, so the request it sends obeys the rules of every
// request to the publisher's service: https only, every address the name
// resolves to public and the connection pinned to them, no proxy, no
// redirect followed.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "internal/httpd/httpd.h"
#include "internal/plugins/market.h"

namespace varnok::server {

struct UpdateCheckOptions {
  // The version endpoint; empty for the publisher's (defaultUpdateEndpoint).
  std::string endpoint;
  // The client of the publisher's service (trusted CAs; only test builds let
  // loopback addresses through); its time-out bounds the whole check.
  plugins::MarketClientOptions client{.timeout = std::chrono::seconds(5)};
  // The clock the check intervals are measured on; steady_clock when empty.
  std::function<std::chrono::steady_clock::time_point()> now;
};

// "https://<publisher host>/download.php?api=version"; the host is fixed
// when the program is built.
std::string defaultUpdateEndpoint();

// The handler of "/api/update" for the running version `version`: GET
// answers 200 {"current_version", "latest_version", "update_available"} with
// Cache-Control "no-store"; any other method 405 with Allow "GET" and an
// empty body. Requests are served one at a time: the lock is held across the
// outbound request (at most the time-out) and the answer. No failure of the
// endpoint reaches the caller: it leaves latest_version empty and
// update_available false until the next try.
[[nodiscard]] httpd::Handler newUpdateHandler(std::string version, UpdateCheckOptions options = {});

// Semantic versions with a leading "v": vMAJOR, vMAJOR.MINOR or
// vMAJOR.MINOR.PATCH, the last with an optional "-pre.release" and
// "+build" part; no leading zeros. "v1.7" is valid, "1.7.0" and "v1.07" are
// not.
bool semverValid(std::string_view v);
// -1, 0 or +1. Short forms count as completed with zeros, a pre-release
// orders below its release, build metadata is ignored; an invalid version
// orders below every valid one, and two invalid ones are equal.
int semverCompare(std::string_view a, std::string_view b);

}  // namespace varnok::server
