/*
 * Makes and checks bcrypt hashes with the reentrant calls of crypt.h. Hashing draws a fresh salt
 * into a setting string and runs the password through it; checking passes the stored hash as the
 * setting, since it carries its own salt and cost, and compares the two results. Both refuse a NUL
 * byte, as "ab\0cd" would reach the C call as "ab".
 */
#include "internal/server/access/password.h"

#include <crypt.h>

#include <memory>

#include <openssl/crypto.h>

namespace varnok::server {

namespace {
constexpr size_t kMaxPasswordBytes = 72;
constexpr unsigned long kCost = 10;
}  // namespace

base::Result<std::string> hashPassword(std::string_view password) {
  if (password.size() > kMaxPasswordBytes) return base::Fail("bcrypt: password length exceeds 72 bytes");
  std::string pw(password);
  if (pw.find('\0') != std::string::npos) return base::Fail("bcrypt: password contains a NUL byte");
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", kCost, nullptr, 0, setting, sizeof setting) == nullptr) {
    return base::Fail("bcrypt: cannot make a salt");
  }
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_rn(pw.c_str(), setting, data.get(), sizeof(crypt_data));
  // crypt_rn can report failure by a string starting with '*', not only by null.
  if (out == nullptr || out[0] == '*') return base::Fail("bcrypt: hashing failed");
  return std::string(out);
}

bool passwordMatches(std::string_view password, std::string_view hash) {
  if (password.size() > kMaxPasswordBytes) return false;
  if (!(hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$"))) return false;
  std::string pw(password);
  std::string h(hash);
  if (pw.find('\0') != std::string::npos) return false;
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_rn(pw.c_str(), h.c_str(), data.get(), sizeof(crypt_data));
  if (out == nullptr || out[0] == '*') return false;
  std::string_view got(out);
  // The sizes are compared first because CRYPTO_memcmp reads the same length from both sides.
  return got.size() == hash.size() && CRYPTO_memcmp(got.data(), hash.data(), got.size()) == 0;
}

}  // namespace varnok::server
