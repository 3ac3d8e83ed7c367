// bcrypt password hashing at cost 10.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace varnok::server {

// The bcrypt hash ("$2b$10$..."); fails for passwords over 72 bytes, which
// bcrypt would otherwise cut short without a word.
[[nodiscard]] base::Result<std::string> hashPassword(std::string_view password);
// True when the password matches the hash ("$2a$", "$2b$" and "$2y$" hashes).
// A hash that bcrypt cannot read, or a password over 72 bytes, never matches.
bool passwordMatches(std::string_view password, std::string_view hash);

}  // namespace varnok::server
