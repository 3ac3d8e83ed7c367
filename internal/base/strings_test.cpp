/*
 * Checks the text helpers against literal inputs, with emphasis on the edges: malformed UTF-8, bad
 * padding, short escapes and integer overflow. Loops over several inputs use SCOPED_TRACE so that
 * a failure names its input.
 */
#include "internal/base/strings.h"

#include <gtest/gtest.h>

namespace varnok::base {
namespace {

TEST(TrimSpace, Table) {
  struct Case {
    std::string_view in, want;
  };
  // In "\xff " the blank goes but the invalid byte stays, since it is not white space.
  const Case cases[] = {{"", ""},           {"  a ", "a"},         {"\u3000a\t", "a"}, {"a b", "a b"},
                        {"\n\r\v\f x", "x"}, {"\u00a0x\u2003", "x"}, {"\u0085", ""},     {"\xff ", "\xff"},
                        {" 中 ", "中"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
}

TEST(Base64, RoundTripAndErrors) {
  // The explicit length keeps the zero byte, which would otherwise end the literal.
  for (const std::string& s : std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff\x10", 3)}) {
    auto enc = Base64Encode(s);
    EXPECT_EQ(enc.size() % 4, 0u);
    auto dec = Base64Decode(enc);
    ASSERT_TRUE(dec.has_value());
    EXPECT_EQ(*dec, s);
  }
  EXPECT_EQ(Base64Encode("ab"), "YWI=");
  EXPECT_EQ(*Base64Decode("YW\r\nI="), "ab");
  // In order: a wrong length, a byte outside the alphabet, padding too early, padding before the
  // last group, and padding alone.
  for (const char* bad : {"YWI", "Y*I=", "Y=I=", "YWI=YWI=", "===="}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Base64Decode(bad).has_value());
  }
}

TEST(Hex, RoundTrip) {
  EXPECT_EQ(HexEncode("\x01\xab"), "01ab");
  EXPECT_EQ(*HexDecode("01AB"), "\x01\xab");
  EXPECT_FALSE(HexDecode("0").has_value());
  EXPECT_FALSE(HexDecode("zz").has_value());
}

// mountinfo's and fstab's octal escapes, lsblk's hex ones; an escape that
// ends the text counts, a short or bad one stays as written.
TEST(DecodeEscapes, OctalAndHex) {
  EXPECT_EQ(DecodeEscapes("/mnt/my\\040disk\\011", "\\", 3, 8), "/mnt/my disk\t");
  EXPECT_EQ(DecodeEscapes("/a\\04", "\\", 3, 8), "/a\\04");
  // 8 is no octal digit, and octal 777 exceeds a byte.
  EXPECT_EQ(DecodeEscapes("/a\\089\\777", "\\", 3, 8), "/a\\089\\777");
  EXPECT_EQ(DecodeEscapes("my\\x20disk\\x5c", "\\x", 2, 16), "my disk\\");
}

TEST(UTF8, RepairAndTruncate) {
  // The literal is split because "\xfeb" would read b as another hex digit.
  EXPECT_EQ(ToValidUTF8("a\xff\xfe" "b", "?"), "a?b");
  EXPECT_EQ(ToValidUTF8("\xed\xa0\x80", "?"), "?");  // surrogate half
  EXPECT_EQ(TruncateUTF8("中文", 4), "中");
  EXPECT_TRUE(IsValidUTF8("中文"));
  EXPECT_FALSE(IsValidUTF8("\xc0\x80"));
}

TEST(Strings, SplitFieldsParseInt) {
  EXPECT_EQ(Split("a//b", "/"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(Fields("  a \t b\u3000c "), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(*ParseInt("-42"), -42);
  EXPECT_EQ(*ParseInt("+7"), 7);
  // The long number is one above the int64_t maximum.
  for (const char* bad : {"", "-", "1a", "9223372036854775808", " 1", "+-1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseInt(bad).has_value());
  }
}

}  // namespace
}  // namespace varnok::base
