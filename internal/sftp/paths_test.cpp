#include "internal/sftp/paths.h"

#include <gtest/gtest.h>

#include "internal/base/strings.h"

namespace varnok::sftp {
namespace {

TEST(Paths, BaseDirJoinClean) {
  struct Case {
    std::string_view in, base, dir, clean;
  };
  const Case cases[] = {
      {"", ".", ".", "."},
      {"/", "/", "/", "/"},
      {"///", "/", "/", "/"},
      {"/a/b/", "b", "/a/b", "/a/b"},
      {"/a/b", "b", "/a", "/a/b"},
      {"/a", "a", "/", "/a"},
      {"a", "a", ".", "a"},
      {"a/b/../c", "c", "a", "a/c"},
      {"/a/b/../c.txt", "c.txt", "/a", "/a/c.txt"},
      {"//x//./y/", "y", "/x/y", "/x/y"},
      {"/..", "..", "/", "/"},
      {"../x", "x", "..", "../x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(PathBase(c.in), c.base);
    EXPECT_EQ(PathDir(c.in), c.dir);
    EXPECT_EQ(CleanPath(c.in), c.clean);
  }
  EXPECT_EQ(JoinPath("/", "x"), "/x");
  EXPECT_EQ(JoinPath("", "x"), "/x");
  EXPECT_EQ(JoinPath("/a//", "x"), "/a/x");
  EXPECT_EQ(JoinPath("a", "x"), "a/x");
}

TEST(Paths, SanitizeFilename) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"/a/b.txt", "b.txt"}, {"/a/a\\b.txt", "a\\b.txt"}, {"/", ""}, {".", ""},
      {"/a/..", ".."},       {"x/", "x"},              {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(SanitizeFilename(c.in), c.want);
  }
  EXPECT_EQ(SanitizeFilename(std::string("/a/b\0c", 6)), "");
}

// A name that is not UTF-8 goes out in its sendable form and comes back as
// its own bytes; valid UTF-8 (multi-byte included) is left alone.
TEST(Paths, SendableFormRoundTrips) {
  using namespace std::string_literals;
  struct Case {
    std::string raw, sent;
  };
  const Case cases[] = {
      {"plain.txt", "plain.txt"},
      {"中文 é", "中文 é"},
      {"caf\xE9.txt", "caf\0E9.txt"s},
      {"\xFF\xFE", "\0FF\0FE"s},
      {"a\xE4\xB8", "a\0E4\0B8"s},            // a cut three-byte sequence
      {"\xED\xA0\x80", "\0ED\0A0\080"s},     // a surrogate, not UTF-8
      {"ok\xC3\xA9\x80", "ok\xC3\xA9\080"s},  // é, then a stray byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    EXPECT_EQ(EscapeName(c.raw), c.sent);
    EXPECT_EQ(DecodePath("/d/" + c.sent), "/d/" + c.raw);
  }
  EXPECT_EQ(DecodePath("/d/\0e9"s), "/d/\xE9");  // lower-case digits too
  const std::string nulByte = "/a\0"s + "00";
  for (const std::string& bad : {""s, "/a\0"s, "/a\0F"s, "/a\0zz"s, nulByte}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(DecodePath(bad), std::nullopt);
  }
}

TEST(Paths, HiddenSiblingsAndTheOwnerCommand) {
  EXPECT_EQ(AsidePath("/a/b/", "1f"), "/a/.b.old-1f");
  EXPECT_EQ(StagedPath("/a/b", "1f"), "/a/.b.tmp-1f");
  EXPECT_TRUE(IsAside("/a/.b.old-0123456789abcdef"));
  for (std::string_view not_ : {"/a/b.old-0123456789abcdef", "/a/.b.old-0123456789ABCDEF", "/a/.b.old-01234567",
                                "/a/.b.uploading-0123456789abcdef", "/a/..old-0123456789abcdef/x"}) {
    EXPECT_FALSE(IsAside(not_)) << not_;
  }
  EXPECT_EQ(OwnerCommand("-x"), "find -H './-x' -mindepth 1 -maxdepth 1 -printf '%p\\0%u\\0' 2>/dev/null");
}

TEST(Paths, ParseOwners) {
  using namespace std::string_literals;
  auto owners = ParseOwners("/d/a\0root\0/d/b\0"s "1001\0/d\0x\0/d/a\0bob\0/d/c\0"s);
  EXPECT_EQ(owners.size(), 3u);
  EXPECT_EQ(owners["a"], "bob");  // a later pair wins
  EXPECT_EQ(owners["b"], "1001");
  EXPECT_EQ(owners.count("c"), 0u);  // no closing NUL: parsing stops
  EXPECT_EQ(owners.count("d"), 1u);  // "/d" itself keys as "d"
}

TEST(Paths, OwnerOfLongName) {
  struct Case {
    std::string_view longName, name, want;
  };
  const Case cases[] = {
      {"-rw-r--r--    1 alice    staff           5 Jan  2 03:04 a.txt", "a.txt", "alice"},
      {"drwxr-xr-x    2 root     root         4096 Dec 18 04:40 a folder", "a folder", "root"},
      {"lrwxrwxrwx    1 bob      bob             4 Dec 18  2023 lnk", "lnk", "bob"},
      {"-rwsr-xr-x+ 1 a-very-long-user-name grp 10 2024-01-02 03:04 x", "x", "a-very-long-user-name"},
      {"-rw-r--r--    1 4242     4242            0 Dec 18 04:40 n", "n", ""},    // a number: the command asks
      {"-rw-r--r--    1 alice    staff           5 Jan  2 03:04 other", "a", ""},  // not this entry's line
      {"-rw-r--r--    1 alice    staff           5 Jan  2 03:04 xa", "a", ""},
      {"a", "a", ""},
      {"", "a", ""},
      {"alice a", "a", ""},
      {"-rw-r--r-- x alice staff 5 Jan  2 03:04 a", "a", ""},      // links not a number
      {"-rw-r--r-- 1 alice staff big Jan  2 03:04 a", "a", ""},    // size not a number
      {"?rw-r--r-- 1 alice staff 5 Jan  2 03:04 a", "a", ""},      // no type
      {"-rw-r--r-- 1 alice staff 5 a", "a", "alice"},              // the time left out
      {"-rw-r--r-- 1 alice staff a", "a", ""},                     // too few fields
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.longName);
    EXPECT_EQ(OwnerOfLongName(c.longName, c.name), c.want);
  }
}

// Paths and names longer than any host takes are refused, with what was
// too long; the longest that fit pass.
TEST(Paths, OverlongPathsAndNames) {
  const std::string name255(255, 'n');
  // n bytes of folders of the longest name.
  auto pathOf = [](size_t n) {
    std::string p;
    while (p.size() < n) p += "/" + std::string(std::min<size_t>(255, n - p.size() - 1), 'a');
    return p;
  };
  struct Case {
    std::string path;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {pathOf(4096), std::nullopt},
      {pathOf(4097), "路径过长（4097 字节，主机最多接受 4096 字节）"},
      {std::string(12 << 20, '/'), "路径过长（12582912 字节，主机最多接受 4096 字节）"},
      {"/d/" + name255 + "/" + name255, std::nullopt},
      {"/d/" + name255 + "x/f", "路径中的名称过长（256 字节，主机最多接受 255 字节）"},
      {name255 + "xy", "路径中的名称过长（257 字节，主机最多接受 255 字节）"},
      {"//a//b/", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.substr(0, 40) + " (" + std::to_string(c.path.size()) + ")");
    EXPECT_EQ(OverlongPath(c.path), c.refusal);
  }
}

// What the console makes beside an item of a long name (an upload's or a
// save's temporary file, an aside, a work folder) has a name a host takes:
// the item's name cut short between whole characters, the mark and the tag
// whole, and still known for what it is.
TEST(Paths, HiddenNamesOfLongNamesFit) {
  const std::string tag = "0123456789abcdef";
  const std::string ascii(255, 'n');
  std::string han;  // 85 characters of three bytes each
  for (int i = 0; i < 85; ++i) han += "\xE6\x96\x87";
  const std::string raw = std::string(200, 'r') + std::string(55, '\xE9');  // not UTF-8
  struct Made {
    std::string_view mark;
    std::string (*path)(std::string_view, std::string_view);
  };
  const Made made[] = {
      {".uploading-", [](std::string_view p, std::string_view t) { return HiddenSibling(p, ".uploading-", t); }},
      {".tmp-", &StagedPath},
      {".old-", &AsidePath},
      {".part-", &WorkPath},
  };
  for (const auto& m : made) {
    for (const auto& name : {ascii, han, raw, std::string("short")}) {
      SCOPED_TRACE(std::string(m.mark) + " " + name.substr(0, 12) + " (" + std::to_string(name.size()) + ")");
      const std::string hidden = PathBase(m.path("/d/" + name, tag));
      EXPECT_EQ(PathDir(m.path("/d/" + name, tag)), "/d");
      EXPECT_LE(hidden.size(), kMaxNameBytes);
      ASSERT_TRUE(hidden.starts_with(".") && hidden.ends_with(std::string(m.mark) + tag)) << hidden;
      const std::string kept = hidden.substr(1, hidden.size() - 1 - m.mark.size() - tag.size());
      EXPECT_TRUE(name.starts_with(kept));
      // As long as it may be: one more character would not fit.
      if (kept.size() < name.size()) {
        const size_t next = name == han ? 3 : 1;
        EXPECT_GT(hidden.size() + next, kMaxNameBytes);
      }
      if (name != raw) {
        EXPECT_TRUE(base::IsValidUTF8(kept)) << kept;
      }
      EXPECT_FALSE(OverlongPath(m.path("/d/" + name, tag)));
    }
  }
  EXPECT_TRUE(IsAside(AsidePath("/d/" + han, tag)));
  EXPECT_TRUE(IsWorkPath(WorkPath("/d/" + han, tag)));
  EXPECT_EQ(HiddenSibling("/d/" + han, ".uploading-", tag).size(), std::string("/d/").size() + 1 + 75 * 3 + 11 + 16);
}

}  // namespace
}  // namespace varnok::sftp
