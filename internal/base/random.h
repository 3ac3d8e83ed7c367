// The cryptographic random source.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace varnok::base {

// n bytes from the operating system's cryptographic source.
[[nodiscard]] Result<std::string> RandomBytes(size_t n);
// n random bytes as 2n lower-case hexadecimal characters.
[[nodiscard]] Result<std::string> RandomHex(size_t n);

}  // namespace varnok::base
