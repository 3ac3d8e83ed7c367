/*
 * Keeps one token and its expiry behind a mutex: validate reads both, refresh moves only the
 * expiry, and end replaces both.
 */
#include "internal/server/sessions.h"

#include <cstdlib>

#include <openssl/crypto.h>

#include "internal/base/log.h"
#include "internal/base/random.h"

namespace varnok::server {

namespace {
constexpr auto kSessionLifetime = std::chrono::hours(24);
}  // namespace

namespace {
std::string newToken() {
  auto t = base::RandomHex(32);
  // Without a random source no session could be secret; nothing can run.
  if (!t) base::Fatalf("生成会话令牌失败: {}", t.error());
  return *t;
}
}  // namespace

sessions::sessions() : token(newToken()), exp(std::chrono::steady_clock::now() + kSessionLifetime) {}

void sessions::end() {
  // Made before locking, so validate calls never wait on the random source.
  std::string fresh = newToken();
  std::scoped_lock lock(mu);
  token = std::move(fresh);
  // validate needs now < exp, strictly, so this expiry has already passed for it.
  exp = std::chrono::steady_clock::now();
}

bool sessions::validate(std::string_view value) const {
  std::scoped_lock lock(mu);
  // CRYPTO_memcmp reads token.size() bytes from both sides, so a shorter value must be turned away
  // first.
  if (value.size() != token.size()) return false;
  bool same = CRYPTO_memcmp(value.data(), token.data(), token.size()) == 0;
  return same && std::chrono::steady_clock::now() < exp;
}

void sessions::refresh() {
  std::scoped_lock lock(mu);
  exp = std::chrono::steady_clock::now() + kSessionLifetime;
}

void sessions::setExpiryForTest(std::chrono::steady_clock::time_point t) {
  std::scoped_lock lock(mu);
  exp = t;
}

}  // namespace varnok::server
