// The market's rules as tables, and its client against a fake publisher on
// loopback HTTPS with a certificate authority made for the run.
#include "internal/plugins/market.h"

#include <gtest/gtest.h>

#include "tests/fakepublisher/fakepublisher.h"
#include "internal/plugins/testing/archives.h"

namespace varnok::plugins {
namespace {

using fakepublisher::FakeAnswer;
using fakepublisher::FakePublisher;
using testing::TempDir;

// Pins the syntax first and the ordering second, since MarketVersionNewer compares nothing unless
// both sides pass the syntax.
TEST(MarketVersion, ValidityAndOrder) {
  // "1.0.0-0a" is valid although it starts with a zero: the ban on leading zeros concerns purely
  // numeric identifiers, which is why "1.0.0-01" stands in the list of refusals.
  for (const char* v : {"1.0.0", "2.10.3-beta.1", "1.2.3+build.7", "0.0.0", "1.0.0-rc.1+b.2", "1.0.0-0a",
                        "10.20.30", "1.0.0-x-y.z--1"}) {
    EXPECT_TRUE(ValidMarketVersion(v)) << v;
  }
  // "1.0.0-" is 6 bytes, so 123 more make 129, one over the limit. The syntax is otherwise
  // correct, so length alone decides between this text and its first 128 bytes.
  const std::string long129 = "1.0.0-" + std::string(123, 'a');
  // Blanks around a version are not trimmed, and an empty identifier is refused wherever it
  // stands: after "-", after "+" or between two dots.
  for (std::string_view v : {"v1.0.0", "1.0", "1", "01.0.0", "1.0.0-01", "1.0.0.0", "1.0.0-", "1.0.0+",
                             "1.0.0-a..b", "1.0.0+a..b", " 1.0.0", "1.0.0 ", "1.0.0-a_b", "", "1.-1.0"}) {
    EXPECT_FALSE(ValidMarketVersion(v)) << v;
  }
  EXPECT_TRUE(ValidMarketVersion(long129.substr(0, 128)));
  EXPECT_FALSE(ValidMarketVersion(long129));

  struct Case {
    const char *a, *b;
    bool newer;
  };
  // The pre-release rows follow semantic versioning: numeric identifiers compare as numbers (11
  // above 2), a numeric one ranks below an alphanumeric one (1 below alpha), and with equal
  // beginnings the longer list wins (alpha.1 above alpha). Builds b.2 and b.1 tie, so neither is
  // newer.
  const Case cases[] = {
      {"1.1.0", "1.0.0", true},        {"1.0.0", "1.0.0", false},         {"1.0.0", "1.0.0-rc.1", true},
      {"1.0.0-rc.1", "1.0.0", false},  {"1.0.0+b.2", "1.0.0+b.1", false}, {"1.10.0", "1.9.0", true},
      {"1.0.0-beta.11", "1.0.0-beta.2", true}, {"1.0.0-beta", "1.0.0-alpha.1", true},
      {"1.0.0-alpha.1", "1.0.0-alpha", true},  {"1.0.0-alpha", "1.0.0-1", true},
      {"2.0.0", "bad", false},         {"bad", "1.0.0", false},           {"2.0.0", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(MarketVersionNewer(c.a, c.b), c.newer) << c.a << " > " << c.b;
}

// The one rule of the market client and the update check: which addresses
// they may dial. Each range is pinned at its edges.
TEST(MarketAddress, PublicOrNot) {
  struct Case {
    const char* why;
    // The underscore is needed because public is a keyword. Either list may be empty when a row
    // tests one side alone.
    std::vector<const char*> public_, notPublic;
  };
  const Case cases[] = {
      {"public", {"1.1.1.1", "8.8.8.8", "223.255.255.255", "2001:4860::8888", "2003::1", "::ffff:8.8.8.8"}, {}},
      {"this network, loopback", {}, {"0.0.0.0", "0.1.2.3", "127.0.0.1", "127.255.0.1", "::", "::1"}},
      {"private", {"172.15.255.255", "172.32.0.0"}, {"10.0.0.5", "172.16.0.1", "172.31.255.255", "192.168.1.1"}},
      {"shared", {"100.63.255.255", "100.128.0.0"}, {"100.64.0.1", "100.127.255.255"}},
      {"link-local", {}, {"169.254.169.254", "fe80::1", "febf::1"}},
      {"special-purpose", {"192.0.1.1"}, {"192.0.0.8"}},
      {"benchmarking", {"198.17.255.255", "198.20.0.0"}, {"198.18.0.1", "198.19.255.255"}},
      {"multicast, reserved, broadcast", {}, {"224.0.0.1", "239.1.1.1", "240.0.0.1", "250.1.2.3", "255.255.255.254",
                                              "255.255.255.255", "ff02::1"}},
      {"documentation, IPv4",
       {"192.0.1.255", "192.0.3.0", "198.51.99.255", "198.51.101.0", "203.0.112.255", "203.0.114.0"},
       {"192.0.2.0", "192.0.2.255", "198.51.100.0", "198.51.100.255", "203.0.113.0", "203.0.113.255"}},
      {"documentation, IPv6",
       {"2001:db7:ffff::1", "2001:db9::1", "3ffe:ffff::1", "3fff:1000::1"},
       {"2001:db8::1", "2001:db8:ffff:ffff::1", "3fff::1", "3fff:fff:ffff::1"}},
      {"benchmarking, IPv6", {"2001:1:ffff::1", "2001:2:1::1"}, {"2001:2::1", "2001:2:0:ffff::1"}},
      {"discard-only, dummy prefix", {}, {"100::1", "100::ffff:ffff:ffff:ffff", "100:0:0:1::1", "100:0:0:1:ffff::1"}},
      {"ORCHID", {"2001:f::1", "2001:20::1"}, {"2001:10::1", "2001:1f:ffff::1"}},
      {"segment-routing identifiers", {"5eff::1", "5f01::1"}, {"5f00::1", "5f00:ffff::1"}},
      {"IPv4 forms inside IPv6", {}, {"::ffff:127.0.0.1", "::ffff:10.1.2.3", "::ffff:240.0.0.1", "::ffff:192.0.2.1",
                                      "::ffff:203.0.113.9", "::10.1.2.3"}},
      {"NAT64", {"64:ff9c::1"}, {"64:ff9b::a00:5", "64:ff9b:1::a00:5", "64:ff9b:1:ffff::1"}},
      {"Teredo", {"2001:200::1"}, {"2001::1", "2001:0:4136:e378:8000:63bf:3fff:fdd2", "2001:0:ffff::1"}},
      {"6to4", {"2003::1"}, {"2002:a00:5::1"}},
      {"unique local, site-local", {}, {"fc00::1", "fdff::1", "fec0::1", "fed0::1", "feff::1"}},
      {"not an address", {}, {"not an ip", "", "192.0.2", "2001:db8::1%eth0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    for (const char* ip : c.public_) EXPECT_TRUE(IsPublicAddress(ip)) << ip;
    for (const char* ip : c.notPublic) EXPECT_FALSE(IsPublicAddress(ip)) << ip;
  }
  EXPECT_TRUE(IsLoopbackAddress("127.0.0.1"));
  EXPECT_TRUE(IsLoopbackAddress("::1"));
  // The mapped form is judged by its IPv4 part, so it needs no ::1 match. The next line keeps a
  // private address from counting as loopback merely because it is not public.
  EXPECT_TRUE(IsLoopbackAddress("::ffff:127.1.2.3"));
  EXPECT_FALSE(IsLoopbackAddress("10.0.0.1"));
}

TEST(MarketURL, Rules) {
  // The host 2001:db8::1 is in a range IsPublicAddress refuses, yet the address passes here: this
  // check reads the form and leaves the range to the client.
  for (const char* u : {"https://market.example/market/index.json", "https://m.example:8443/i.json?x=1",
                        "https://[2001:db8::1]/i.json"}) {
    EXPECT_TRUE(CheckMarketURL(u)) << u;
  }
  for (const char* u : {"http://market.example/i.json", "https://user@market.example/i.json",
                        "https://u:p@market.example/i.json", "https://market.example/i.json#x", "https:opaque",
                        "https:///i.json", "market.example/i.json", "", "https://bad host/"}) {
    auto st = CheckMarketURL(u);
    ASSERT_FALSE(st) << u;
    EXPECT_EQ(st.error().Message(), "市场地址必须是完整 HTTPS 地址，且不能包含账号或片段");
  }
}

// Values go into the JSON unescaped, so a caller has to escape them itself: the backslash case
// passes two backslashes to get one after parsing. extra must begin with a comma, and without it
// the entry has no publisher_type.
std::string entry(std::string_view id, std::string_view version, std::string_view download,
                  std::string_view extra = "") {
  return "{\"market_id\":\"" + std::string(id) + "\",\"name\":\"N\",\"description\":\"d\",\"version\":\"" +
         std::string(version) + "\",\"download\":\"" + std::string(download) + "\"" + std::string(extra) + "}";
}

TEST(MarketIndex, Checks) {
  const std::string index = "https://m.example/market/index.json";
  // The first entry brings a blank publisher type and local state that an index has no say in; the
  // second needs trimming, and its reference has a "./" and an escape. Together they show what
  // loading rewrites.
  auto ok = ParseMarketIndex("{\"schema_version\":1,\"plugins\":[" +
                                 entry("a", "1.0.0", "pkgs/a-1.0.0.zip",
                                       ",\"publisher_type\":\"  \",\"installed_id\":\"x\",\"update_available\":true") +
                                 "," + entry("b", "2.0.0-rc.1", "./b%20c.zip", ",\"publisher_type\":\" 社区 \"") + "]}",
                             index);
  ASSERT_TRUE(ok) << ok.error().Message();
  ASSERT_EQ(ok->plugins.size(), 2u);
  EXPECT_EQ(ok->plugins[0].download, "https://m.example/market/pkgs/a-1.0.0.zip");
  EXPECT_EQ(ok->plugins[0].publisherType, "官方插件");
  EXPECT_EQ(ok->plugins[0].installedID, "");
  EXPECT_FALSE(ok->plugins[0].updateAvailable);
  EXPECT_EQ(ok->plugins[1].download, "https://m.example/market/b%20c.zip");
  EXPECT_EQ(ok->plugins[1].publisherType, "社区");
  // The text also shows that the installed_id sent as "x" is gone: an emptied field is left out,
  // whereas update_available is written even when false.
  EXPECT_EQ(ok->plugins[0].ToJson().dump(),
            "{\"market_id\":\"a\",\"name\":\"N\",\"description\":\"d\",\"publisher_type\":\"官方插件\",\"version\":"
            "\"1.0.0\",\"download\":\"https://m.example/market/pkgs/a-1.0.0.zip\",\"update_available\":false}");
  // A market without plugins is valid, unlike one whose "plugins" is missing, null or an object.
  auto empty = ParseMarketIndex("{\"schema_version\":1,\"plugins\":[]}", index);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->plugins.empty());

  const std::string bad = "无效的市场清单：需要 schema_version=1 和 plugins 数组";
  const std::string badEntry = "市场清单包含无效或重复的插件标识、名称或版本";
  const std::string badDownload = "插件下载地址必须是相对清单的包路径";
  // Wraps entries in a correct document, so that a failure comes from the entry and not from the
  // frame. Two entries joined by a comma fit as well.
  auto one = [](const std::string& e) { return "{\"schema_version\":1,\"plugins\":[" + e + "]}"; };
  struct Case {
    std::string body, want;
  };
  // Each body has one defect, because the checks stop at the first and the message names that
  // stage. The name of 65 and the description of 501 characters must be over their limits; the
  // duplicate row uses different versions to show that the identifier alone decides.
  const Case cases[] = {
      {"not json", bad},
      {"{\"schema_version\":2,\"plugins\":[]}", bad},
      {"{\"schema_version\":1}", bad},
      {"{\"schema_version\":1,\"plugins\":null}", bad},
      {"{\"schema_version\":1,\"plugins\":{}}", bad},
      {"[]", bad},
      {one(entry("a", "1.0.0", "a.zip") + "," + entry("a", "1.1.0", "b.zip")), badEntry},
      {one(entry("a", "v1.0.0", "a.zip")), badEntry},
      {one(entry("a", "1.0", "a.zip")), badEntry},
      {one(entry("Bad", "1.0.0", "a.zip")), badEntry},
      {one("{\"market_id\":\"a\",\"name\":\" \",\"version\":\"1.0.0\",\"download\":\"a.zip\"}"), badEntry},
      {one("{\"market_id\":\"a\",\"name\":\"" + std::string(65, 'n') + "\",\"version\":\"1.0.0\",\"download\":\"a\"}"),
       badEntry},
      {one("{\"market_id\":\"a\",\"name\":\"n\",\"description\":\"" + std::string(501, 'd') +
           "\",\"version\":\"1.0.0\",\"download\":\"a\"}"),
       badEntry},
      {one(entry("a", "1.0.0", "/pkgs/a.zip")), badDownload},
      {one(entry("a", "1.0.0", "https://evil.example/a.zip")), badDownload},
      {one(entry("a", "1.0.0", "//evil.example/a.zip")), badDownload},
      {one(entry("a", "1.0.0", "pkgs/a.zip?x=1")), badDownload},
      {one(entry("a", "1.0.0", "pkgs/a.zip#f")), badDownload},
      {one(entry("a", "1.0.0", "pkgs\\\\a.zip")), badDownload},
      {one(entry("a", "1.0.0", "")), badDownload},
      {one(entry("a", "1.0.0", "pkgs/../a.zip")), "插件下载路径不能包含 .."},
      {one(entry("a", "1.0.0", "pkgs/%2e%2e/a.zip")), "插件下载路径不能包含 .."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = ParseMarketIndex(c.body, index);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

class MarketClient : public ::testing::Test {
 protected:
  // The certificate authority of the run has to replace the system's, and loopback has to be let
  // through, or no request would reach the fake publisher. Two seconds keep the slow case short.
  MarketClientOptions options() const {
    return {.caBundle = fake.CAFile(), .allowLoopback = true, .timeout = std::chrono::milliseconds(2000)};
  }
  // The default limit of 100 bytes matches the bodies of 100 and 101 bytes in Answers. Options
  // passed in replace the defaults whole, so callers start from options() and change a field.
  base::Result<std::string> fetch(const std::string& path, size_t limit = 100,
                                  std::optional<MarketClientOptions> o = std::nullopt) {
    return FetchMarket(base::Context::Background(), o ? *o : options(), fake.URL(path), limit);
  }
  // Must stay above fake: members are built in the order of declaration, and fake takes its
  // directory from tmp. Destruction runs the other way, so the directory outlives the publisher.
  TempDir tmp;
  FakePublisher fake{tmp.path.string()};
};

TEST_F(MarketClient, Answers) {
  fake.Answer("/ok", {.body = "hello"});
  // Exactly the limit is allowed and one byte more, in the next answer, is refused.
  fake.Answer("/limit", {.body = std::string(100, 'x')});
  fake.Answer("/over", {.body = std::string(101, 'x')});
  fake.Answer("/500", {.status = 500, .body = "oops"});
  // The body is ten times the limit, yet the expected error is the status: a refused status takes
  // precedence over the size.
  fake.Answer("/404big", {.status = 404, .body = std::string(1000, 'x')});
  fake.Answer("/moved", {.status = 301, .headers = {{"Location", "https://127.0.0.1:1/elsewhere"}}});
  // Ten of the 50 bytes arrive, so the exchange has begun and the error differs from the one for
  // no answer.
  fake.Answer("/broken", {.body = std::string(50, 'x'), .breakAfter = 10});
  // The delay of 5 s must stay above the 2 s time-out from options().
  fake.Answer("/slow", {.body = "late", .delay = std::chrono::milliseconds(5000)});
  const std::string noAnswer = "无法连接插件市场，请检查地址、证书及网络";
  struct Case {
    std::string path, want;  // want: the body, or the error
    bool ok;
  };
  const Case cases[] = {
      {"/ok", "hello", true},
      {"/limit", std::string(100, 'x'), true},
      {"/over", "市场下载大小超过上限", false},
      {"/500", "市场服务器返回 HTTP 500", false},
      {"/404big", "市场服务器返回 HTTP 404", false},
      {"/moved", noAnswer, false},
      {"/broken", "市场下载中断，请重试", false},
      {"/slow", noAnswer, false},  // no answer within the time-out
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = fetch(c.path);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
  // Covers the failing fetches too, as the fake records a request whatever it answers.
  for (const auto& r : fake.Requests()) EXPECT_EQ(r.method, "GET");
  // The redirect was not followed: nothing asked for /elsewhere anywhere.
  EXPECT_EQ(fake.Requests().size(), std::size(cases));
}

TEST_F(MarketClient, RefusedBeforeDialling) {
  fake.Answer("/ok", {.body = "hello"});
  const std::string noAnswer = "无法连接插件市场，请检查地址、证书及网络";
  // Loopback is refused unless the build lifts it.
  auto strict = options();
  strict.allowLoopback = false;
  EXPECT_EQ(fetch("/ok", 100, strict).error().Message(), noAnswer);
  // A name with one non-public address among public-looking ones is refused
  // whole, before anything is dialled.
  auto mixed = options();
  mixed.resolve = [](const std::string&) {
    return base::Result<std::vector<std::string>>(std::vector<std::string>{"127.0.0.1", "192.168.1.1"});
  };
  EXPECT_EQ(FetchMarket(base::Context::Background(), mixed,
                        "https://market.test:" + std::to_string(fake.Port()) + "/ok", 100)
                .error()
                .Message(),
            noAnswer);
  // Covers both refusals above and has to stay before the next fetch, which does connect. The
  // error text alone could not tell a refusal from a failed connection.
  EXPECT_EQ(fake.Connections(), 0);
  // The name itself is dialled at the addresses it resolved to, and the
  // certificate is checked against the name.
  auto named = options();
  named.resolve = [](const std::string& host) {
    // The resolver gets the bare name, without the port that the address carries.
    EXPECT_EQ(host, "market.test");
    return base::Result<std::vector<std::string>>(std::vector<std::string>{"127.0.0.1"});
  };
  auto got = FetchMarket(base::Context::Background(), named,
                         "https://market.test:" + std::to_string(fake.Port()) + "/ok", 100);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "hello");
  // A certificate the client does not trust.
  auto untrusted = options();
  // An empty bundle means the system's certificates, which do not include the authority made for
  // the run.
  untrusted.caBundle.clear();
  EXPECT_EQ(fetch("/ok", 100, untrusted).error().Message(), noAnswer);
  // Not an HTTPS address at all.
  EXPECT_EQ(FetchMarket(base::Context::Background(), options(), "http://127.0.0.1/ok", 100).error().Message(),
            "市场地址必须是完整 HTTPS 地址，且不能包含账号或片段");
}

TEST_F(MarketClient, EndsWithItsContext) {
  fake.Answer("/slow", {.body = "late", .delay = std::chrono::milliseconds(10000)});
  auto o = options();
  // Longer than the 10 s delay, so the time-out cannot be what ends the fetch. If cancelling had
  // no effect, "late" would arrive and the fetch would succeed, which the assertion below catches.
  o.timeout = std::chrono::milliseconds(60000);
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  // Cancels from another thread because FetchMarket blocks this one; 300 ms let the request get
  // under way. A jthread joins when destroyed, so the thread has ended before ctx and cancel go.
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel();
  });
  auto got = FetchMarket(ctx, o, fake.URL("/slow"), 100);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "无法连接插件市场，请检查地址、证书及网络");
}

TEST_F(MarketClient, LoadsTheIndex) {
  fake.Answer("/market/index.json",
              {.body = "{\"schema_version\":1,\"plugins\":[" + entry("demo", "1.0.0", "pkgs/demo.zip") + "]}"});
  auto idx = LoadMarket(base::Context::Background(), options(), fake.URL("/market/index.json"));
  ASSERT_TRUE(idx) << idx.error().Message();
  ASSERT_EQ(idx->plugins.size(), 1u);
  // The expected folder is /market/, taken from the index's own address and not from the root of
  // the host.
  EXPECT_EQ(idx->plugins[0].download, fake.URL("/market/pkgs/demo.zip"));
  // Answering the same path anew also shows that the second load does not reuse the first index.
  // The blanks are no valid JSON either, so the size error proves that the fetch failed before
  // parsing.
  fake.Answer("/market/index.json", {.body = std::string(kMaxIndexBytes + 1, ' ')});
  EXPECT_EQ(LoadMarket(base::Context::Background(), options(), fake.URL("/market/index.json")).error().Message(),
            "市场下载大小超过上限");
}

TEST_F(MarketClient, ReviewServiceAnswers) {
  // 201 rather than 200, because the review service may answer with any 2xx status, whereas the
  // market fetch insists on 200.
  fake.Answer("/ok", {.status = 201, .body = "{\"status\":\"pending\"}"});
  // The JSON error "gone" must not show: 404 has a fixed text that goes before the reply's own,
  // unlike 503 below.
  fake.Answer("/404", {.status = 404, .body = "{\"error\":\"gone\"}"});
  fake.Answer("/503json", {.status = 503, .body = "{\"error\":\"维护中\"}"});
  fake.Answer("/503", {.status = 503, .body = "<html>"});
  // One character over the 1000 allowed, so the reply's text is dropped for the general one with
  // the status.
  fake.Answer("/409long", {.status = 409, .body = "{\"error\":\"" + std::string(1001, 'e') + "\"}"});
  // One byte over 64 KiB. The fake answers with a success status, but the expected status is 0,
  // since a reply that cannot be read whole counts as none.
  fake.Answer("/huge", {.body = std::string(64 * 1024 + 1, 'x')});
  fake.Answer("/broken", {.body = std::string(100, 'x'), .breakAfter = 5});
  fake.Answer("/moved", {.status = 302, .headers = {{"Location", "/ok"}}});
  struct Case {
    std::string path;
    std::string want;  // the reply's body, or the error
    long status;
    bool ok;
  };
  const Case cases[] = {
      {"/ok", "{\"status\":\"pending\"}", 201, true},
      {"/404", "投稿服务尚未部署或暂不可用", 404, false},
      {"/503json", "维护中", 503, false},
      {"/503", "投稿服务返回 HTTP 503", 503, false},
      {"/409long", "投稿服务返回 HTTP 409", 409, false},
      {"/huge", "投稿服务响应中断或过大；请重试", 0, false},
      {"/broken", "投稿服务响应中断或过大；请重试", 0, false},
      {"/moved", "无法连接投稿服务；可重试同一份稿件", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = PostReview(base::Context::Background(), options(), fake.URL(c.path), "application/json", "{\"a\":1}");
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().error.Message();
      EXPECT_EQ(got->body, c.want);
      EXPECT_EQ(got->status, c.status);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().error.Message(), c.want);
      // The status separates a refusal by the service (404, 503, 409) from an exchange that gave
      // no usable reply (0), the unfollowed redirect among the latter.
      EXPECT_EQ(got.error().status, c.status);
    }
  }
  auto reqs = fake.Requests();
  ASSERT_FALSE(reqs.empty());
  // Requests are recorded in order, so the first belongs to "/ok"; the method, content type and
  // body must arrive as they were passed.
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].contentType, "application/json");
  EXPECT_EQ(reqs[0].body, "{\"a\":1}");
  auto strict = options();
  // PostReview has to apply the same address check as FetchMarket. "/ok" answered above, so the
  // refusal comes from the option and not from the path.
  strict.allowLoopback = false;
  EXPECT_EQ(PostReview(base::Context::Background(), strict, fake.URL("/ok"), "application/json", "{}")
                .error()
                .error.Message(),
            "无法连接投稿服务；可重试同一份稿件");
}

}  // namespace
}  // namespace varnok::plugins
