/*
 * Turns the interval text a browser sends into bounded seconds and works out when the next push is
 * due. It is stateless: the caller passes in the last due time and end time, and the result
 * becomes the next due time.
 */
#include "internal/monitor/pacing.h"

#include <algorithm>

#include "internal/base/strings.h"

namespace varnok::monitor {

namespace {

std::chrono::seconds interval(std::string_view text, int64_t min, int64_t fallback) {
  auto v = base::ParseInt(text);
  // The minimum is tested before the cap, so a low value takes the fallback while a high one is
  // cut: for snapshots "0" gives 2 and "61" gives 60.
  if (!v || *v < min) return std::chrono::seconds(fallback);
  return std::chrono::seconds(std::min<int64_t>(*v, 60));
}

}  // namespace

std::chrono::seconds parseMonitorInterval(std::string_view text) { return interval(text, 1, 2); }

std::chrono::seconds parseProcessInterval(std::string_view text) { return interval(text, 2, 5); }

std::chrono::milliseconds adaptiveMonitorDelay(std::chrono::milliseconds interval, std::chrono::milliseconds elapsed) {
  using namespace std::chrono_literals;
  // The 30 s cap bounds the slowing down, never the interval the browser
  // asked for.
  std::chrono::milliseconds cap = std::max<std::chrono::milliseconds>(interval, 30s);
  return std::clamp<std::chrono::milliseconds>(std::max(interval, 2 * elapsed), 1s, cap);
}

std::chrono::steady_clock::time_point nextMonitorPush(std::chrono::milliseconds interval,
                                                      std::chrono::steady_clock::time_point due,
                                                      std::chrono::steady_clock::time_point ended) {
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(ended - due);
  // A push lasting exactly the interval already counts as slow. With 1 s and 1200 ms the next is
  // due 2400 ms after the end.
  if (took < interval) return due + interval;
  return ended + adaptiveMonitorDelay(interval, took);
}

}  // namespace varnok::monitor
