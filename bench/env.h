// What the benchmark programs read from the test peers' environment
// ($FIX/env, which bench/run loads).
#pragma once

#include <cstdlib>
#include <string>

namespace varnok::bench {

// The variable's value, or "" when it is not set.
inline std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace varnok::bench
