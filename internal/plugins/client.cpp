// The client of the publisher's service: one libcurl transfer per request,
// with the market's guards (no proxy, no redirect, public addresses only).
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>

#include <boost/url.hpp>
#include <fmt/format.h>

#include "internal/base/json.h"
#include "internal/plugins/market.h"
#include "internal/plugins/plugins.h"

namespace varnok::plugins {

namespace {

// Turns a request to an https URL into a whole answer of bounded size, or an error text for the
// user. FetchMarket and PostReview check the URL, then hand it to perform, which resolves the
// host, checks its addresses, pins the transfer to them and drives curl until it ends or the
// context is cancelled. The exchange it fills carries outcome, HTTP status and body, and each
// caller maps these to its own messages. Requests share nothing but curl's one-time global set-up.
constexpr size_t kMaxReviewReply = 64 * 1024;

// The function-local static runs the set-up once, even when several threads arrive together, so
// call this before creating a handle.
void ensureCurl() {
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)init;
}

// How one exchange ended.
enum class outcome {
  kDone,        // a whole answer within the limit
  kNoAnswer,    // nothing usable arrived: resolution, refused address, connect, TLS, time-out, cancel, redirect
  kBrokenBody,  // the answer began and broke off
  kTooLarge,    // more body than the limit
};

// The defaults describe a failure, so perform can return early without filling anything in. After
// kBrokenBody or kTooLarge the body holds only the part that arrived, while status may already be
// a real one such as 200.
struct exchange {
  outcome result = outcome::kNoAnswer;
  long status = 0;
  std::string body;
};

// Holds views only: the caller's strings must live until perform returns, since curl reads the
// POST body straight from them.
struct request {
  std::string_view url;
  std::string_view contentType;  // POST when not empty
  std::string_view body;
  // Left at 0, this refuses every answer with a body, so a caller has to set it.
  size_t limit = 0;
};

bool addressAllowed(const MarketClientOptions& o, std::string_view ip) {
  return IsPublicAddress(ip) || (o.allowLoopback && IsLoopbackAddress(ip));
}

base::Result<std::vector<std::string>> systemResolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One socket type keeps getaddrinfo from listing an address once per type; repeats that remain
  // are dropped below.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0) return base::Fail(gai_strerror(rc));
  std::vector<std::string> out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {0};
    const void* src = a->ai_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                                              : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
    if (inet_ntop(a->ai_family, src, buf, sizeof buf) && std::find(out.begin(), out.end(), buf) == out.end()) {
      out.emplace_back(buf);
    }
  }
  freeaddrinfo(res);
  return out;
}

// The addresses to dial for the URL's host, every one of them checked
// before any is dialled, as a curl "host:port:addresses" entry that pins the
// transfer to them ("" for an address written as such).
base::Result<std::string> pinnedAddresses(const MarketClientOptions& o, const boost::urls::url_view& u) {
  std::string host = u.host_address();
  if (u.host_type() == boost::urls::host_type::ipv6) host = host.substr(1, host.size() - 2);
  std::vector<std::string> addrs;
  const bool literal = u.host_type() == boost::urls::host_type::ipv4 || u.host_type() == boost::urls::host_type::ipv6;
  if (literal) {
    addrs.push_back(host);
  } else {
    // A resolver given in the options replaces the system's, and its addresses pass the same
    // check.
    auto resolved = o.resolve ? o.resolve(host) : systemResolve(host);
    if (!resolved) return base::Fail(resolved.error());
    addrs = std::move(*resolved);
  }
  if (addrs.empty()) return base::Fail("市场服务器无法解析");
  for (const auto& a : addrs) {
    // One refused address fails the whole host; the list is not thinned to the acceptable ones.
    if (!addressAllowed(o, a)) return base::Fail("市场地址不能指向本机或内网");
  }
  if (literal) return std::string();
  std::string list;
  for (const auto& a : addrs) {
    if (!list.empty()) list += ',';
    // Brackets keep the colons of an IPv6 address apart from those of the entry: host h on port
    // 8443 with addresses A and IPv6 B gives "h:8443:A,[B]".
    list += a.find(':') != std::string::npos ? "[" + a + "]" : a;
  }
  // curl matches the entry by host and port, so the port must be the one the URL will use, 443 for
  // https without one.
  return fmt::format("{}:{}:{}", host, u.has_port() ? u.port() : "443", list);
}

struct writeState {
  CURL* easy;
  size_t limit;
  std::string* body;
  // Kept apart because curl reports the aborted write as an ordinary transfer error, which perform
  // could not tell from a broken connection.
  bool tooLarge = false;
};

// Checks before appending, so the body never grows past the limit, though it may fill it exactly.
// With a limit of 65,536 and 65,000 bytes held, a chunk of 1,000 would make 66,000: it is refused
// whole and the body stays at 65,000.
size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* st = static_cast<writeState*>(user);
  const size_t n = size * count;
  if (st->body->size() + n > st->limit) {
    st->tooLarge = true;
    return CURL_WRITEFUNC_ERROR;
  }
  st->body->append(data, n);
  return n;
}

// Every socket curl opens is checked once more against the address rule.
curl_socket_t openChecked(void* user, curlsocktype, curl_sockaddr* addr) {
  const auto* o = static_cast<const MarketClientOptions*>(user);
  char buf[INET6_ADDRSTRLEN] = {0};
  const void* src = addr->family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&addr->addr)->sin_addr)
                                            : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&addr->addr)->sin6_addr);
  // Judges the address curl is about to connect to, whatever the pinning did; one that cannot be
  // written as text is refused too.
  if (!inet_ntop(addr->family, src, buf, sizeof buf) || !addressAllowed(*o, buf)) return CURL_SOCKET_BAD;
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

// Detaches the easy handle before freeing it, as curl requires, so the multi handle must still
// exist when this runs.
struct transferDeleter {
  CURLM* multi;
  void operator()(CURL* easy) const {
    curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
  }
};
struct multiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct slistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One exchange. The multi interface lets a cancelled context wake a waiting
// transfer at once (curl_multi_wakeup), also while the connection is idle.
exchange perform(const base::Context& ctx, const MarketClientOptions& o, const request& req) {
  exchange out;
  auto u = boost::urls::parse_uri(req.url);
  // A bad URL, a failed lookup and a refused address all end as kNoAnswer; their specific texts go
  // no further.
  if (!u) return out;
  auto pinned = pinnedAddresses(o, *u);
  if (!pinned) return out;

  ensureCurl();
  // Declared before the transfer so that it is destroyed after it. The two lists below rely on the
  // same order, because curl keeps pointers to them rather than copies.
  std::unique_ptr<CURLM, multiDeleter> multi(curl_multi_init());
  if (!multi) return out;
  CURL* easy = curl_easy_init();
  if (!easy) return out;
  std::unique_ptr<curl_slist, slistDeleter> resolveList(pinned->empty() ? nullptr
                                                                       : curl_slist_append(nullptr, pinned->c_str()));
  std::unique_ptr<curl_slist, slistDeleter> headers;
  if (!req.contentType.empty()) {
    headers.reset(curl_slist_append(nullptr, ("Content-Type: " + std::string(req.contentType)).c_str()));
    // An empty Expect header stops curl from announcing a larger body with "Expect: 100-continue"
    // and waiting for the reply before sending it.
    headers.reset(curl_slist_append(headers.release(), "Expect:"));
  }
  writeState ws{easy, req.limit, &out.body};
  const std::string url(req.url);
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
  // Keeps curl from using signals for time-outs, which would disturb other threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");  // never a proxy, whatever the environment says
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  if (resolveList) curl_easy_setopt(easy, CURLOPT_RESOLVE, resolveList.get());
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, openChecked);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &o);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connectTimeout.count()));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(o.timeout.count()));
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &ws);
  if (!o.caBundle.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, o.caBundle.c_str());
  if (!req.contentType.empty()) {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
    // The view need not end in a zero byte and may contain some, so the length is given
    // explicitly.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
  }
  if (curl_multi_add_handle(multi.get(), easy) != CURLM_OK) {
    // No deleter owns the handle yet, so it is freed by hand here.
    curl_easy_cleanup(easy);
    return out;
  }
  std::unique_ptr<CURL, transferDeleter> transfer(easy, transferDeleter{multi.get()});
  // Unregistered (waiting for a wake-up in progress) before the handles go.
  CURLM* m = multi.get();
  auto wake = ctx.OnCancel([m] { curl_multi_wakeup(m); });

  for (int running = 1; running;) {
    if (curl_multi_perform(m, &running) != CURLM_OK) break;
    // Tested before cancellation, so a transfer that has just finished still counts when the
    // context is cancelled at the same moment.
    if (!running) break;
    if (ctx.Done()) break;
    // Rounding up turns a remaining 0.4 ms into a wait of 1 ms instead of a busy loop of zero
    // waits; the clamp keeps the wait between 0 and 1,000 ms.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(ctx.Remaining(std::chrono::seconds(1))).count();
    if (curl_multi_poll(m, nullptr, 0, static_cast<int>(std::clamp<long long>(left, 0, 1000)), nullptr) != CURLM_OK) {
      break;
    }
  }
  // Stands when the loop was left early and curl queued no result. A cancel after the status line
  // then ends as kBrokenBody, one before it as kNoAnswer.
  CURLcode rc = CURLE_ABORTED_BY_CALLBACK;
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) rc = msg->data.result;
  }
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &out.status);
  char* location = nullptr;
  curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location);
  // curl gives a redirect URL only if the answer named a location, so a 302 without one stays an
  // ordinary answer with status 302.
  if (out.status != 0 && isRedirect(out.status) && location) {
    // A redirect is refused: the answer is as good as none.
    out.status = 0;
    out.result = outcome::kNoAnswer;
    return out;
  }
  // Must come before the rc test: rc is then a write error and would read as kBrokenBody.
  if (ws.tooLarge) {
    out.result = outcome::kTooLarge;
  } else if (rc == CURLE_OK) {
    out.result = outcome::kDone;
  } else {
    out.result = out.status != 0 ? outcome::kBrokenBody : outcome::kNoAnswer;
  }
  return out;
}

}  // namespace

// Accepts status 200 alone. The status is tested before the size, so a 404 page larger than the
// limit is reported as HTTP 404, not as too large a download.
base::Result<std::string> FetchMarket(const base::Context& ctx, const MarketClientOptions& options,
                                      std::string_view url, size_t limit) {
  if (auto st = CheckMarketURL(url); !st) return base::Fail(st.error());
  exchange ex = perform(ctx, options, {.url = url, .limit = limit});
  if (ex.result == outcome::kNoAnswer) return base::Fail("无法连接插件市场，请检查地址、证书及网络");
  if (ex.status != 200) return base::Fail(fmt::format("市场服务器返回 HTTP {}", ex.status));
  if (ex.result == outcome::kTooLarge) return base::Fail("市场下载大小超过上限");
  if (ex.result == outcome::kBrokenBody) return base::Fail("市场下载中断，请重试");
  return std::move(ex.body);
}

// A failure carries status 0 when no complete answer came, even if a 2xx status had arrived before
// the break, and the HTTP status otherwise. Any complete 2xx answer is a success, its body passed
// on unparsed.
std::expected<ReviewReply, ReviewFailure> PostReview(const base::Context& ctx, const MarketClientOptions& options,
                                                     std::string_view url, std::string_view contentType,
                                                     std::string_view body) {
  auto fail = [](std::string text, long status = 0) {
    return std::unexpected(ReviewFailure{base::Error(std::move(text)), status});
  };
  if (!CheckMarketURL(url)) return fail("无法连接投稿服务；可重试同一份稿件");
  exchange ex = perform(ctx, options, {.url = url, .contentType = contentType, .body = body, .limit = kMaxReviewReply});
  if (ex.result == outcome::kNoAnswer) return fail("无法连接投稿服务；可重试同一份稿件");
  if (ex.result != outcome::kDone) return fail("投稿服务响应中断或过大；请重试");
  if (ex.status >= 200 && ex.status <= 299) return ReviewReply{std::move(ex.body), ex.status};
  // Comes before the JSON step, so an error text in a 404 body is not shown.
  if (ex.status == 404) return fail("投稿服务尚未部署或暂不可用", ex.status);
  if (auto j = base::ParseJSON(ex.body); j && j->is_object() && j->contains("error") && j->at("error").is_string()) {
    const std::string text = j->at("error").get<std::string>();
    const size_t n = CharCount(text);
    // The service's own text is passed on only at 1 to 1,000 characters. A 422 with an empty
    // "error" falls through to the general message naming HTTP 422.
    if (n >= 1 && n <= 1000) return fail(text, ex.status);
  }
  return fail(fmt::format("投稿服务返回 HTTP {}", ex.status), ex.status);
}

}  // namespace varnok::plugins
