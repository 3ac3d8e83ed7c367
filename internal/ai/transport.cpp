#include "internal/ai/transport_internal.h"

#include <curl/curl.h>

#include <algorithm>

#include <fmt/format.h>

#include "internal/ai/ai.h"

namespace varnok::ai {

namespace {

// libcurl's global state is set up once, before the first transfer; the
// function-local static makes that safe when the first calls race.
void ensureCurl() {
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)init;
}

// The easy handle inside its own multi handle: the multi interface is what
// lets another thread wake a waiting transfer (curl_multi_wakeup), which the
// progress callback cannot do promptly on an idle stream. The header list and
// the error buffer live as long as the handles that point at them.
class Transfer {
 public:
  Transfer() : multi(curl_multi_init()), easy(curl_easy_init()) {}
  ~Transfer() {
    if (added) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    curl_slist_free_all(headers);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  [[nodiscard]] bool addHeader(const std::string& line) {
    curl_slist* next = curl_slist_append(headers, line.c_str());
    if (!next) return false;
    headers = next;
    return true;
  }

  CURLM* const multi;
  CURL* const easy;
  curl_slist* headers = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {0};
  bool added = false;
};

struct WriteState {
  CURL* easy;
  const BodyFunc* onBody;
  long status = 0;
  bool stopped = false;
  bool crashed = false;
};

size_t writeBody(char* data, size_t size, size_t count, void* user) {
  auto* st = static_cast<WriteState*>(user);
  size_t n = size * count;
  if (st->stopped) return CURL_WRITEFUNC_ERROR;
  if (st->status == 0) curl_easy_getinfo(st->easy, CURLINFO_RESPONSE_CODE, &st->status);
  // No exception may cross libcurl's C frames.
  try {
    if (!(*st->onBody)(st->status, std::string_view(data, n))) {
      st->stopped = true;
      return CURL_WRITEFUNC_ERROR;
    }
  } catch (...) {
    st->stopped = true;
    st->crashed = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

bool validHeaderValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// What a failed transfer says about the provider, for the user's words
// (Explain); nullptr where curl's own words are all there is.
const base::Error* causeOf(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return &base::ErrDeadlineExceeded;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return &ErrBadAddress;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return &ErrUnreachable;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return &ErrSecureChannel;
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
      return &ErrConnectionLost;
    default:
      return nullptr;
  }
}

// How long one wait may last: until the context's deadline, and never more
// than a second so that a missed wake-up costs little.
int pollTimeoutMs(const base::Context& ctx) {
  auto left = ctx.Remaining(std::chrono::seconds(1));
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::clamp<long long>(ms, 0, 1000));
}

}  // namespace

PostResult post(const base::Context& ctx, const PostRequest& req, const BodyFunc& onBody) {
  PostResult out;
  auto fail = [&](std::string_view why, std::optional<base::Error> cause = std::nullopt) {
    std::string text = fmt::format("Post {}: {}", base::Quote(req.url), why);
    out.error = cause ? base::Error(std::move(text), *cause) : base::Error(std::move(text));
    return out;
  };
  if (auto err = ctx.Err()) return fail(err->Message(), *err);
  if (!validHeaderValue(req.apiKey)) return fail("invalid header field value for \"Authorization\"");

  ensureCurl();
  WriteState ws{nullptr, &onBody};  // before the transfer: outlives its handles
  Transfer t;
  if (!t.multi || !t.easy) return fail("cannot set up the HTTP transfer");

  // "Accept:" and "Expect:" remove the headers libcurl would add on its own.
  bool headersOk = t.addHeader("Content-Type: application/json") && t.addHeader("Accept:") && t.addHeader("Expect:");
  if (!req.apiKey.empty()) headersOk = headersOk && t.addHeader("Authorization: Bearer " + req.apiKey);
  if (!headersOk) return fail("cannot set up the HTTP transfer");

  ws.easy = t.easy;
  curl_easy_setopt(t.easy, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(t.easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(t.easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(t.easy, CURLOPT_POST, 1L);
  curl_easy_setopt(t.easy, CURLOPT_POSTFIELDS, req.body.data());
  curl_easy_setopt(t.easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  curl_easy_setopt(t.easy, CURLOPT_HTTPHEADER, t.headers);
  curl_easy_setopt(t.easy, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  curl_easy_setopt(t.easy, CURLOPT_WRITEFUNCTION, writeBody);
  curl_easy_setopt(t.easy, CURLOPT_WRITEDATA, &ws);
  curl_easy_setopt(t.easy, CURLOPT_ERRORBUFFER, t.errbuf);

  if (curl_multi_add_handle(t.multi, t.easy) != CURLM_OK) return fail("cannot set up the HTTP transfer");
  t.added = true;

  // Declared after the transfer (and the write state the callback uses) so
  // that it is unregistered, waiting for a wake-up in progress, before the
  // multi handle goes.
  CURLM* multi = t.multi;
  auto wake = ctx.OnCancel([multi] { curl_multi_wakeup(multi); });

  int running = 1;
  while (true) {
    CURLMcode mc = curl_multi_perform(t.multi, &running);
    if (mc != CURLM_OK) return fail(curl_multi_strerror(mc));
    if (running == 0) break;
    if (auto err = ctx.Err()) {
      curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &out.status);
      return fail(err->Message(), *err);
    }
    mc = curl_multi_poll(t.multi, nullptr, 0, pollTimeoutMs(ctx), nullptr);
    if (mc != CURLM_OK) return fail(curl_multi_strerror(mc));
  }

  CURLcode rc = CURLE_OK;
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(t.multi, &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == t.easy) rc = msg->data.result;
  }
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &out.status);
  if (ws.crashed) return fail("internal error while reading the answer");
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && ws.stopped)) return out;
  std::string why = t.errbuf[0] ? std::string(t.errbuf) : std::string(curl_easy_strerror(rc));
  if (const base::Error* cause = causeOf(rc)) return fail(why, *cause);
  return fail(why);
}

}  // namespace varnok::ai
