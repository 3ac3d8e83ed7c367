#include "internal/base/shell.h"

#include <gtest/gtest.h>

namespace varnok::base {
namespace {

TEST(ShellQuote, WrapsEveryValueAsOneWord) {
  EXPECT_EQ(ShellQuote(""), "''");
  EXPECT_EQ(ShellQuote("plain"), "'plain'");
  EXPECT_EQ(ShellQuote("it's"), "'it'\\''s'");
  EXPECT_EQ(ShellQuote("$(rm -rf /) `x` \"y\""), "'$(rm -rf /) `x` \"y\"'");
}

TEST(SplitSections, FollowsTheMarkerRules) {
  auto s = SplitSections(
      "noise before\r\n>>HOST<<\r\nweb-1\r\n>>A<<\n>>EMPTY<<\n\n  \n>> SPACED<<\n>><<\n>>A<<\n  second  \n>>X<<");
  EXPECT_EQ(s.count("noise before"), 0u);
  EXPECT_EQ(s.at(">>HOST<<"), "web-1");
  // A repeated marker replaces the earlier section; blanks and blank lines go.
  EXPECT_EQ(s.at(">>A<<"), "second");
  // ">> SPACED<<" has a blank inside but is still a marker: only
  // the first two and last two bytes count.
  EXPECT_EQ(s.at(">>EMPTY<<"), "");
  EXPECT_EQ(s.at(">> SPACED<<"), ">><<");
  // A marker at the very end is present and empty.
  EXPECT_EQ(s.at(">>X<<"), "");
  EXPECT_EQ(s.size(), 5u);
}

TEST(SplitSections, LineWithBlankInFrontIsText) {
  auto s = SplitSections(">>A<<\n >>B<<\nrest");
  EXPECT_EQ(s.size(), 1u);
  EXPECT_EQ(s.at(">>A<<"), ">>B<<\nrest");
}

// A marker is found wherever the streams put it, and only as a line of its own.
TEST(HasLine, FindsTheLineWhereverItStands) {
  const std::string_view marker = "varnok-lifted";
  EXPECT_TRUE(HasLine("varnok-lifted", marker));
  EXPECT_TRUE(HasLine("varnok-lifted\r\niptables: Bad rule (does a matching rule exist in that chain?).\n", marker));
  EXPECT_TRUE(HasLine("first\n  varnok-lifted  \nlast", marker));
  EXPECT_FALSE(HasLine("", marker));
  EXPECT_FALSE(HasLine("not varnok-lifted\nvarnok-lifted-too", marker));
}

TEST(OSReleaseIDs, TakesTheIdThenWhatItResembles) {
  struct {
    const char* text;
    std::vector<std::string> want;
  } cases[] = {
      {"NAME=\"Ubuntu\"\nID=ubuntu\nID_LIKE=debian\n", {"ubuntu", "debian"}},
      {"ID=\"rocky\"\r\nID_LIKE=\"rhel centos fedora\"\r\n", {"rocky", "rhel", "centos", "fedora"}},
      {"  ID='alpine'  \n", {"'alpine'"}},
      {"ID=\n", {""}},
      {"ID=\"\n", {"\""}},
      {"VERSION_ID=12\nPRETTY_NAME=x", {}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(OSReleaseIDs(cases[i].text), cases[i].want) << "case " << i;
}

}  // namespace
}  // namespace varnok::base
