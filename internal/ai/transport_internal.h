// One HTTP POST with libcurl, bounded by a whole-request time-out and by a
// Context, for the chat-completions client. Internal to package ai; keeps
// curl's headers out of everything else.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace varnok::ai {

struct PostRequest {
  std::string url;
  std::string apiKey;  // sent as "Authorization: Bearer <key>" when not empty
  std::string body;    // JSON
  std::chrono::milliseconds timeout{0};
};

struct PostResult {
  // The response's status code, 0 when no response arrived.
  long status = 0;
  // Why the transfer failed, if it did: it could not be sent, the time-out
  // passed, the context ended, or the connection broke while the body was
  // read. Stopping through onBody is not a failure.
  std::optional<base::Error> error;
};

// Receives the response body piece by piece on the calling thread, with the
// response's status code. Returning false stops the transfer (the rest of the
// body is not read).
using BodyFunc = std::function<bool(long status, std::string_view bytes)>;

// Sends req and reads the answer. Cancelling ctx ends the transfer at once,
// also while the connection is idle; ctx's deadline ends it too. Proxies are
// taken from the environment as libcurl does; redirects are not followed.
[[nodiscard]] PostResult post(const base::Context& ctx, const PostRequest& req, const BodyFunc& onBody);

}  // namespace varnok::ai
