// The market's version rule, its address rules and the checks of its index.
#include "internal/plugins/market.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <optional>
#include <set>

#include <boost/url.hpp>

#include "internal/base/semver.h"
#include "internal/base/strings.h"
#include "internal/plugins/plugins.h"

namespace varnok::plugins {

namespace {

// ---- addresses ----

struct ipv4Net {
  // Host byte order, with the bits past the prefix zero: inV4 masks the address but not this
  // value, so a stray low bit here would make the entry match nothing.
  uint32_t net;
  int bits;
};
constexpr ipv4Net kNonPublicV4[] = {
    {0x00000000, 8},   // "this network"
    {0x0a000000, 8},   // private
    {0x64400000, 10},  // shared (carrier-grade NAT)
    {0x7f000000, 8},   // loopback
    {0xa9fe0000, 16},  // link-local
    {0xac100000, 12},  // private
    {0xc0000000, 24},  // special-purpose
    {0xc0000200, 24},  // documentation (TEST-NET-1)
    {0xc0a80000, 16},  // private
    {0xc6120000, 15},  // benchmarking
    {0xc6336400, 24},  // documentation (TEST-NET-2)
    {0xcb007100, 24},  // documentation (TEST-NET-3)
    {0xe0000000, 4},   // multicast
    {0xf0000000, 4},   // reserved, the broadcast address 255.255.255.255 with it
};

struct ipv6Net {
  // Network byte order. Bytes left out of a table entry are zero, so {0xfc} with 7 bits stands for
  // fc00::/7.
  std::array<unsigned char, 16> net;
  int bits;
};
constexpr ipv6Net kNonPublicV6[] = {
    {{}, 96},                                            // ::/96: unspecified, loopback, IPv4-compatible
    {{0x00, 0x64, 0xff, 0x9b}, 96},                      // NAT64, well-known prefix
    {{0x00, 0x64, 0xff, 0x9b, 0x00, 0x01}, 48},          // NAT64, local-use prefixes
    {{0x01, 0x00}, 64},                                  // discard-only
    {{0x01, 0x00, 0, 0, 0, 0, 0, 0x01}, 64},             // dummy prefix
    {{0x20, 0x01, 0x00, 0x00}, 32},                      // Teredo: the address behind it is not checked
    {{0x20, 0x01, 0x00, 0x02, 0x00, 0x00}, 48},          // benchmarking
    {{0x20, 0x01, 0x00, 0x10}, 28},                      // ORCHID (deprecated), never routed
    {{0x20, 0x01, 0x0d, 0xb8}, 32},                      // documentation
    {{0x20, 0x02}, 16},                                  // 6to4
    {{0x3f, 0xff, 0x00}, 20},                            // documentation
    {{0x5f, 0x00}, 16},                                  // segment-routing identifiers
    {{0xfc}, 7},                                         // unique local
    {{0xfe, 0x80}, 10},                                  // link-local
    {{0xfe, 0xc0}, 10},                                  // site-local (deprecated, still routed inside sites)
    {{0xff}, 8},                                         // multicast
};

bool inV4(uint32_t a, const ipv4Net& n) {
  const uint32_t mask = n.bits == 0 ? 0 : ~uint32_t{0} << (32 - n.bits);
  return (a & mask) == n.net;
}

// Compares whole bytes while at least 8 prefix bits are left, then the leading bits of one more
// byte. a must point to 16 bytes.
bool inV6(const unsigned char* a, const ipv6Net& n) {
  int bits = n.bits;
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    // For 2001:10::/28, bytes 0 to 2 compare whole and byte 3 with mask 0xf0: 0x1f in 2001:1f::
    // still gives 0x10 and matches, 0x20 in 2001:20:: does not.
    const unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((a[i] & mask) != (n.net[i] & mask)) return false;
  }
  return true;
}

// The address as IPv4 (also an IPv6-mapped one), else its 16 bytes.
struct parsedIP {
  // Tells which member holds the address to judge: a4 when true, a6 when false. A mapped address
  // fills both, but a4 counts.
  bool v4 = false;
  uint32_t a4 = 0;
  std::array<unsigned char, 16> a6{};
};
std::optional<parsedIP> parseIP(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string s(text);
  parsedIP out;
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    out.v4 = true;
    // inet_pton stores network byte order; the table and the shifts in IsLoopbackAddress expect
    // host order.
    out.a4 = ntohl(v4.s_addr);
    return out;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) != 1) return std::nullopt;
  std::memcpy(out.a6.data(), v6.s6_addr, 16);
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(out.a6.data(), kMapped, 12) == 0) {
    out.v4 = true;
    out.a4 = (uint32_t{out.a6[12]} << 24) | (uint32_t{out.a6[13]} << 16) | (uint32_t{out.a6[14]} << 8) | out.a6[15];
  }
  return out;
}

// ---- the index ----

const char kErrURL[] = "市场地址必须是完整 HTTPS 地址，且不能包含账号或片段";
const char kErrIndex[] = "无效的市场清单：需要 schema_version=1 和 plugins 数组";
const char kErrEntry[] = "市场清单包含无效或重复的插件标识、名称或版本";
const char kErrDownload[] = "插件下载地址必须是相对清单的包路径";

// The download reference resolved against the index's address.
base::Result<std::string> resolveDownload(const boost::urls::url_view& base, std::string_view download) {
  // Parsing first lets the parts be tested by their meaning: "//evil.example/a.zip" has no scheme,
  // yet it carries an authority that would replace the index's host on resolving.
  auto ref = boost::urls::parse_uri_reference(download);
  if (!ref || ref->has_scheme() || ref->has_authority() || ref->has_query() || ref->has_fragment()) {
    return base::Fail(kErrDownload);
  }
  const std::string path = ref->path();  // decoded
  if (path.empty() || path.starts_with('/') || download.find('\\') != std::string_view::npos) {
    return base::Fail(kErrDownload);
  }
  // Looking at the decoded path catches "pkgs/%2e%2e/a.zip" as well as "pkgs/../a.zip". It must
  // happen before resolving, which folds such segments away and would leave nothing to find.
  for (const auto& seg : base::Split(path, "/")) {
    if (seg == "..") return base::Fail("插件下载路径不能包含 ..");
  }
  boost::urls::url out;
  if (!boost::urls::resolve(base, *ref, out)) return base::Fail(kErrDownload);
  return std::string(out.buffer());
}

}  // namespace

namespace {

// Market versions are full semantic versions without a leading "v".
std::optional<base::Semver> parseVersion(std::string_view v) {
  // The length is tested before the parser sees the text, and counts the pre-release and build
  // parts too.
  if (v.size() > 128) return std::nullopt;
  return base::ParseSemver(v);
}

}  // namespace

bool ValidMarketVersion(std::string_view v) { return parseVersion(v).has_value(); }

// False does not mean that b is at least as new: it is also the answer when either text fails to
// parse, as with "2.0.0" against "bad".
bool MarketVersionNewer(std::string_view a, std::string_view b) {
  auto va = parseVersion(a), vb = parseVersion(b);
  return va && vb && base::CompareSemver(*va, *vb) > 0;
}

bool IsPublicAddress(std::string_view ip) {
  auto p = parseIP(ip);
  if (!p) return false;
  // Each address is held against one table, chosen by parseIP; the first range that contains it
  // settles the answer as not public.
  if (p->v4) {
    return std::none_of(std::begin(kNonPublicV4), std::end(kNonPublicV4), [&](const auto& n) { return inV4(p->a4, n); });
  }
  return std::none_of(std::begin(kNonPublicV6), std::end(kNonPublicV6),
                      [&](const auto& n) { return inV6(p->a6.data(), n); });
}

bool IsLoopbackAddress(std::string_view ip) {
  auto p = parseIP(ip);
  if (!p) return false;
  if (p->v4) return (p->a4 >> 24) == 127;
  // ::1 is the one IPv6 loopback address, so the comparison covers all 16 bytes instead of a
  // prefix.
  static constexpr std::array<unsigned char, 16> kLoopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return p->a6 == kLoopback;
}

base::Status CheckMarketURL(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u || u->scheme_id() != boost::urls::scheme::https || !u->has_authority() || u->host().empty() ||
      u->has_userinfo() || u->has_fragment()) {
    return base::Fail(kErrURL);
  }
  return base::Ok();
}

base::Json MarketEntry::ToJson() const {
  // The market test compares the dumped text, so the order of the keys counts.
  base::Json j = {{"market_id", marketID},       {"name", name},       {"description", description},
                  {"publisher_type", publisherType}, {"version", version}, {"download", download}};
  if (!installedVersion.empty()) j["installed_version"] = installedVersion;
  if (!installedID.empty()) j["installed_id"] = installedID;
  j["update_available"] = updateAvailable;
  return j;
}

base::Status MarketEntry::FromJson(const base::Json& j) {
  // The installed fields and update_available are read from whatever document is given, a
  // publisher's index included; ParseMarketIndex resets them for that reason.
  return base::DecodeObject(j, {{"market_id", marketID},
                                {"name", name},
                                {"description", description},
                                {"publisher_type", publisherType},
                                {"version", version},
                                {"download", download},
                                {"installed_version", installedVersion},
                                {"installed_id", installedID},
                                {"update_available", updateAvailable}});
}

base::Result<MarketIndex> ParseMarketIndex(std::string_view body, std::string_view indexURL) {
  // The parsed view refers to the text of indexURL, which therefore has to stay alive until the
  // last download is resolved.
  auto base = boost::urls::parse_uri(indexURL);
  if (!base || !CheckMarketURL(indexURL)) return base::Fail(kErrURL);
  auto doc = base::ParseJSON(body);
  if (!doc || !doc->is_object()) return base::Fail(kErrIndex);
  MarketIndex index;
  base::Json raw;  // stays null when "plugins" is absent or null
  // An absent schema_version leaves the default 0 and fails the comparison with 1. The array test
  // comes before decoding so that a null, absent or object-valued "plugins" is refused, while an
  // empty array passes.
  if (!base::DecodeObject(*doc, {{"schema_version", index.schemaVersion}, {"plugins", raw}}) ||
      index.schemaVersion != 1 || !raw.is_array() || !base::DecodeValue(raw, index.plugins)) {
    return base::Fail(kErrIndex);
  }
  std::set<std::string> seen;
  for (auto& e : index.plugins) {
    // Trimming serves the test for a blank name; the stored name keeps its surrounding blanks, and
    // CharCount counts them.
    const std::string_view name = base::TrimSpace(e.name);
    // The insert both tests and records the identifier, so a second entry with the same one fails
    // even if its version differs.
    if (!IDValid(e.marketID) || !seen.insert(e.marketID).second || !ValidMarketVersion(e.version) || name.empty() ||
        CharCount(e.name) > kMaxNameChars || CharCount(e.description) > kMaxDescriptionChars) {
      return base::Fail(kErrEntry);
    }
    e.publisherType = std::string(base::TrimSpace(e.publisherType));
    if (e.publisherType.empty()) e.publisherType = "官方插件";
    auto resolved = resolveDownload(*base, e.download);
    if (!resolved) return base::Fail(resolved.error());
    // From here on download is absolute. The entry must not go through resolveDownload again,
    // which refuses a scheme.
    e.download = std::move(*resolved);
    e.installedVersion.clear();
    e.installedID.clear();
    e.updateAvailable = false;
  }
  return index;
}

base::Result<MarketIndex> LoadMarket(const base::Context& ctx, const MarketClientOptions& options,
                                     std::string_view indexURL) {
  // ParseMarketIndex repeats this check because it can be called on its own; done here too, it
  // refuses a bad address before any fetch.
  if (auto st = CheckMarketURL(indexURL); !st) return base::Fail(st.error());
  auto body = FetchMarket(ctx, options, indexURL, kMaxIndexBytes);
  if (!body) return base::Fail(body.error());
  return ParseMarketIndex(*body, indexURL);
}

}  // namespace varnok::plugins
