// The plugin market: its index, the market's version rule, and the client
// through which every request to the publisher's service (index, packages,
// review service) goes.
//
// Every request gets a client of its own: no proxy, no redirect followed,
// public addresses only (every address a name resolves to is checked before
// anything is dialled), at most 10 s per connection attempt and 45 s for the
// whole exchange, body included, and it ends when its context ends. Nothing
// is cached. Any thread may call these functions.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace varnok::plugins {

// The index and a package: at most 2 MiB and 32 MiB.
inline constexpr size_t kMaxIndexBytes = 2 * 1024 * 1024;
inline constexpr size_t kMaxPackageBytes = 32 * 1024 * 1024;
static_assert(kMaxPackageBytes % (1 << 20) == 0);  // written whole in refusals

// A full semantic version (MAJOR.MINOR.PATCH, an optional pre-release and
// build part) without a leading "v", at most 128 bytes. "1.0.0",
// "2.10.3-beta.1" and "1.2.3+build.7" are valid; "v1.0.0", "1.0", "01.0.0"
// and "1.0.0-01" are not.
bool ValidMarketVersion(std::string_view v);
// True only when both are valid market versions and a orders above b (a
// pre-release below its release; build parts ignored).
bool MarketVersionNewer(std::string_view a, std::string_view b);

// True when ip (an IPv4 or IPv6 address in text form) is an address of the
// public internet: not unspecified (0.0.0.0/8, ::/96), loopback, link-local,
// site-local (fec0::/10), multicast, reserved (240/4, broadcast included),
// private (10/8, 172.16/12, 192.168/16, fc00::/7), shared (100.64/10),
// special-purpose (192.0.0/24), benchmarking (198.18/15, 2001:2::/48),
// documentation (192.0.2/24, 198.51.100/24, 203.0.113/24, 2001:db8::/32,
// 3fff::/20), NAT64 (64:ff9b::/96, 64:ff9b:1::/48), discard-only (100::/64),
// the dummy prefix (100:0:0:1::/64), Teredo (2001::/32), ORCHID
// (2001:10::/28), 6to4 (2002::/16) or segment-routing identifiers
// (5f00::/16).
// An IPv4 address in IPv6-mapped form counts as the IPv4 address. Text that
// is no address is not public. The market client and the update check both
// dial only addresses this accepts.
bool IsPublicAddress(std::string_view ip);
// True for 127.0.0.0/8 and ::1 (also IPv6-mapped).
bool IsLoopbackAddress(std::string_view ip);

struct MarketClientOptions {
  // A file of trusted CA certificates (PEM) in place of the system's.
  std::string caBundle;
  // Lets loopback addresses through the address check; only test builds set it.
  bool allowLoopback = false;
  // The whole exchange, body included, and one connection attempt.
  std::chrono::milliseconds timeout{45000};
  std::chrono::milliseconds connectTimeout{10000};
  // Resolves a host name to its addresses; the system's resolver when empty.
  std::function<base::Result<std::vector<std::string>>(const std::string& host)> resolve;
};

// Checks an address of the publisher's service: a full HTTPS address with a
// host, without user information, fragment or opaque part (a query is
// allowed); otherwise "市场地址必须是完整 HTTPS 地址，且不能包含账号或片段".
[[nodiscard]] base::Status CheckMarketURL(std::string_view url);

// GET of url, at most limit bytes of body. Failures: any failure of the
// exchange "无法连接插件市场，请检查地址、证书及网络", a status other than
// 200 "市场服务器返回 HTTP %d", a body broken off "市场下载中断，请重试",
// more than limit bytes "市场下载大小超过上限".
[[nodiscard]] base::Result<std::string> FetchMarket(const base::Context& ctx, const MarketClientOptions& options,
                                                    std::string_view url, size_t limit);

// One plugin offered by the market.
struct MarketEntry {
  std::string marketID;
  std::string name;
  std::string description;
  std::string publisherType;
  std::string version;
  std::string download;  // in the index relative to it; once loaded, absolute
  // Filled in for answers from the local plugins; cleared on loading.
  std::string installedVersion;
  std::string installedID;
  bool updateAvailable = false;

  // {"market_id", "name", "description", "publisher_type", "version",
  //  "download", "installed_version", "installed_id", "update_available"};
  // the two installed fields left out when empty.
  [[nodiscard]] base::Json ToJson() const;
  [[nodiscard]] base::Status FromJson(const base::Json& j);
};

struct MarketIndex {
  int64_t schemaVersion = 0;
  std::vector<MarketEntry> plugins;
};

// Fetches the index at indexURL and checks it entry by entry (the first bad
// entry fails it whole); download addresses come back resolved against the
// index's address, so every package lies below the index's folder.
[[nodiscard]] base::Result<MarketIndex> LoadMarket(const base::Context& ctx, const MarketClientOptions& options,
                                                   std::string_view indexURL);
// The checks of LoadMarket on an index document already fetched.
[[nodiscard]] base::Result<MarketIndex> ParseMarketIndex(std::string_view body, std::string_view indexURL);

// What the review service answered to a POST.
struct ReviewReply {
  std::string body;
  long status = 0;  // 0 when no answer came
};
// POSTs body with the content type to a review-service address. Failures,
// shown to the administrator: no answer "无法连接投稿服务；可重试同一份稿件"
// (status 0); a reply broken off or over 64 KiB "投稿服务响应中断或过大；请重试"
// (status 0); 404 "投稿服务尚未部署或暂不可用"; another status outside 2xx the
// reply's JSON "error" text (1 to 1000 characters) or "投稿服务返回 HTTP %d".
// The error's reply, when there was one, carries the status.
struct ReviewFailure {
  base::Error error;
  long status = 0;
};
[[nodiscard]] std::expected<ReviewReply, ReviewFailure> PostReview(const base::Context& ctx,
                                                                   const MarketClientOptions& options,
                                                                   std::string_view url,
                                                                   std::string_view contentType,
                                                                   std::string_view body);

}  // namespace varnok::plugins
