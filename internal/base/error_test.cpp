/*
 * Checks that wrapping keeps the text and the identity of a cause, and that quoting follows Go's
 * style.
 */
#include "internal/base/error.h"

#include <gtest/gtest.h>

namespace varnok::base {
namespace {

inline const Error kSentinel = Error::Sentinel("not found");

TEST(Error, WrapKeepsCauseAndIdentity) {
  Error e = Wrap("打开数据库失败", Wrap("inner", kSentinel));
  EXPECT_EQ(e.Message(), "打开数据库失败: inner: not found");
  EXPECT_TRUE(e.Is(kSentinel));
  // Equal text, but a separate node, so it is not the sentinel.
  EXPECT_FALSE(Error("not found").Is(kSentinel));
  EXPECT_EQ(fmt::format("初始化失败: {}", e), "初始化失败: 打开数据库失败: inner: not found");
}

TEST(Quote, GoStyle) {
  EXPECT_EQ(Quote("ab\"c\n"), "\"ab\\\"c\\n\"");
  EXPECT_EQ(Quote("中\xff"), "\"中\\xff\"");
}

}  // namespace
}  // namespace varnok::base
