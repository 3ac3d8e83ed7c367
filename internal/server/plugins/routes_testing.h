// Test support of the plugin routes: the error text of an answer, and for
// the market and publication routes the App with its publisher pointed at a
// fake on loopback HTTPS, trusted through the fake's certificate authority,
// with a short time-out.
#pragma once

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/plugins/testing/archives.h"
#include "tests/fakepublisher/fakepublisher.h"
#include "internal/server/testing/apptest.h"

namespace varnok::server {

// The "error" of an answer, or "<none>".
inline std::string errorOf(const testing::Response& r) { return r.Json().value("error", std::string("<none>")); }

class PublisherTest : public ::testing::Test {
 protected:
  void expectNoStaging() { plugins::testing::expectNoStaging(h.dir / "plugins"); }

  plugins::testing::TempDir tmp;
  fakepublisher::FakePublisher fake{tmp.path.string()};
  testing::Harness h{[this](AppOptions& o) {
    o.plugins.publisher = "https://127.0.0.1:" + std::to_string(fake.Port());
    o.plugins.client = {.caBundle = fake.CAFile(), .allowLoopback = true, .timeout = std::chrono::milliseconds(2000)};
  }};
  testing::Client admin = h.AdminClient();
};

}  // namespace varnok::server
