#include "internal/ai/ai.h"

#include <fmt/format.h>

#include "internal/ai/chat_internal.h"
#include "internal/ai/transport_internal.h"

namespace varnok::ai {

Client::Client(Config c) : cfg(std::move(c)) {
  if (cfg.Timeout <= std::chrono::milliseconds::zero()) cfg.Timeout = kDefaultTimeout;
}

std::unique_ptr<AIClient> NewClient(const Config& cfg) { return std::make_unique<Client>(cfg); }

namespace {

PostRequest chatPost(const Config& cfg, bool stream, const Request& req) {
  return PostRequest{chatURL(cfg.BaseURL), cfg.APIKey, base::EncodeJSONCompact(buildChatRequest(cfg, stream, req)),
                     cfg.Timeout};
}

// What an error status says about the call, for the user's words (Explain).
const base::Error& statusCause(long status) {
  if (status == 401 || status == 403) return ErrKeyRefused;
  if (status == 404) return ErrNoSuchEndpoint;
  if (status == 429) return ErrRateLimited;
  return ErrProviderStatus;
}

base::Error apiError(long status, std::string_view body) {
  return base::Error(fmt::format("AI API error {}: {}", status, excerpt(body)), statusCause(status));
}

}  // namespace

base::Result<Response> Client::Assist(const base::Context& ctx, const Request& req) const {
  std::string body;
  bool tooLarge = false;
  PostResult res = post(ctx, chatPost(cfg, false, req), [&](long, std::string_view bytes) {
    if (body.size() + bytes.size() > kMaxResponseBytes) {
      tooLarge = true;
      return false;
    }
    body.append(bytes);
    return true;
  });
  if (res.error) return base::Fail(*res.error);
  // The size comes first: an oversized answer fails the same way whatever
  // its status.
  if (tooLarge) return base::Fail("AI response exceeds size limit");
  if (res.status != 200) return base::Fail(apiError(res.status, body));
  auto content = parseChatResponse(body);
  if (!content) return base::Fail(content.error());
  return Response{std::move(*content), {}};
}

base::Result<Response> Client::AssistStream(const base::Context& ctx, const Request& req,
                                            const StreamCallback& cb) const {
  StreamDecoder decoder(req.Agent, cb);
  std::string errorBody;  // the beginning of a failed answer, for the error text
  PostResult res = post(ctx, chatPost(cfg, true, req), [&](long status, std::string_view bytes) {
    if (status == 200) return decoder.Feed(bytes);
    errorBody.append(bytes.substr(0, kMaxErrorBodyBytes - errorBody.size()));
    return errorBody.size() < kMaxErrorBodyBytes;
  });
  if (res.status == 0) {
    if (res.error) return base::Fail(*res.error);
    return base::Fail("AI API sent no answer");
  }
  // A failure while reading a failed answer's body only shortens the excerpt.
  if (res.status != 200) return base::Fail(apiError(res.status, errorBody));
  return decoder.Finish(res.error);
}

}  // namespace varnok::ai
