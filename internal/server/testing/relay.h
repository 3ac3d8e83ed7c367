// The loopback relay of the integration tests, under the name the server's
// tests use for their test support.
#pragma once

#include "internal/base/testing/relay.h"

namespace varnok::server::testing {

using base::testing::StallingRelay;

}  // namespace varnok::server::testing
