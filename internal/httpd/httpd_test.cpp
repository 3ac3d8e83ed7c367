#include <gtest/gtest.h>

#include "internal/httpd/httpd.h"

namespace varnok::httpd {
namespace {

TEST(CleanPath, Basic) { EXPECT_EQ(CleanPath("//a/./b/../c/"), "/a/c/"); }

}  // namespace
}  // namespace varnok::httpd
