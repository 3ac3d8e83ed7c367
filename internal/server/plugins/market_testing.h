// Test support of the market and publication routes: the App with its
// publisher pointed at a fake on loopback HTTPS, trusted through the fake's
// certificate authority, with a short time-out.
#pragma once

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/plugins/testing/archives.h"
#include "internal/plugins/testing/fakepublisher.h"
#include "internal/server/testing/apptest.h"

namespace varnok::server {

class PublisherTest : public ::testing::Test {
 protected:
  // No staging or backup folder is left in the plugin folder.
  void expectNoStaging() {
    const auto base = h.dir / "plugins";
    if (!std::filesystem::exists(base)) return;
    for (const auto& e : std::filesystem::directory_iterator(base)) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
    }
  }

  plugins::testing::TempDir tmp;
  plugins::testing::FakePublisher fake{tmp.path.string()};
  testing::Harness h{[this](AppOptions& o) {
    o.plugins.publisher = "https://127.0.0.1:" + std::to_string(fake.Port());
    o.plugins.client = {.caBundle = fake.CAFile(), .allowLoopback = true, .timeout = std::chrono::milliseconds(2000)};
  }};
  testing::Client admin = h.AdminClient();
};

}  // namespace varnok::server
