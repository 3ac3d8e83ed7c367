/*
 * Checks the encoder against the iconv program of the host, so that a wrong table name or byte
 * order shows as text that does not come back. The name test covers aliases, case and blanks; the
 * round trip runs each charset with and without its mark; the last test pins exact bytes and the
 * refusals. It needs a writable /tmp and iconv on the path.
 */
#include "internal/sftp/encoding.h"
#include "internal/base/testing/shell.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace varnok::sftp {
namespace {

// The bytes decoded back to UTF-8 by the iconv program.
std::string iconvToUTF8(const std::string& bytes, const std::string& from) {
  // A writable array, since mkstemp fills in the X's in place; afterwards it holds the real path.
  char tmpl[] = "/tmp/sftp-enc-XXXXXX";
  int fd = mkstemp(tmpl);
  EXPECT_GE(fd, 0);
  std::FILE* f = fdopen(fd, "wb");
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  // Flushes the bytes before iconv reads the file, and closes fd too, which the stream took over.
  std::fclose(f);
  std::string cmd = "iconv -f " + from + " -t UTF-8 " + tmpl;
  auto r = base::testing::RunShell(cmd);
  EXPECT_EQ(r.status, 0) << cmd;
  std::remove(tmpl);
  return r.output;
}

TEST(Encoding, Names) {
  struct Case {
    std::string_view in, want;
  };
  // "utf-16" is refused because it does not tell the byte order.
  const Case cases[] = {
      {"", "utf-8"},           {" UTF-8 ", "utf-8"},        {"utf8", "utf-8"},         {"GBK", "gb18030"},
      {"gb2312", "gb18030"},   {"Big5", "big5"},            {"SJIS", "shift_jis"},     {"shift-jis", "shift_jis"},
      {"latin1", "windows-1252"}, {"ISO-8859-1", "windows-1252"}, {"cp1252", "windows-1252"},
      {"utf16be", "utf-16be"}, {"UTF-16LE", "utf-16le"},    {"ascii", ""},             {"utf-16", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(NormalizeTextEncoding(c.in), c.want);
  }
}

TEST(Encoding, RoundTripsThroughIconv) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string iconvName;  // what the iconv program reads it as
    std::string mark;       // expected leading bytes with bom
  };
  // The emoji needs a surrogate pair in UTF-16 and four bytes in GB18030; ① and ～ in the Shift_JIS
  // row need the CP932 table.
  const Case cases[] = {
      {"utf-8", "héllo 你好 😀", "UTF-8", "\xEF\xBB\xBF"},
      {"gb18030", "中文 GB18030 😀", "GB18030", ""},
      {"big5", "繁體中文", "BIG5", ""},
      {"shift_jis", "日本語 ① ～ ｶﾀｶﾅ", "CP932", ""},
      {"windows-1252", "café – “€” …", "CP1252", ""},
      {"utf-16be", "A 你 😀", "UTF-16BE", "\xFE\xFF"},
      {"utf-16le", "A 你 😀", "UTF-16LE", "\xFF\xFE"},
  };
  for (const auto& c : cases) {
    for (bool bom : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (bom ? " with mark" : ""));
      auto out = EncodeTextContent(c.text, c.name, bom);
      ASSERT_TRUE(out) << out.error().Message();
      std::string body = *out;
      if (bom) {
        ASSERT_TRUE(body.starts_with(c.mark));
        // With the byte order given, iconv would decode the mark as a character (U+FEFF) and the
        // comparison would fail.
        body.erase(0, c.mark.size());
      }
      EXPECT_EQ(iconvToUTF8(body, c.iconvName), c.text);
    }
  }
}

TEST(Encoding, MarksAndRefusals) {
  // The length is passed because the literal holds a zero byte, at which a plain C string would
  // end.
  EXPECT_EQ(*EncodeTextContent("A", "utf-16le", true), std::string("\xFF\xFE\x41\x00", 4));
  EXPECT_EQ(*EncodeTextContent("A", "utf-16be", true), std::string("\xFE\xFF\x00\x41", 4));
  EXPECT_EQ(*EncodeTextContent("A", "utf-16le", false), std::string("\x41\x00", 2));
  EXPECT_EQ(*EncodeTextContent("中", "gbk", true), "\xD6\xD0");  // no mark for GB18030
  EXPECT_EQ(*EncodeTextContent("€", "latin1", false), "\x80");
  EXPECT_EQ(*EncodeTextContent("€", "iso-8859-1", false), "\x80");
  EXPECT_EQ(*EncodeTextContent("", "utf-8", true), "\xEF\xBB\xBF");

  // The leading blank checks that the message quotes the name as sent, not the trimmed one.
  auto unknown = EncodeTextContent("x", " ASCII", false);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "不支持的编码:  ASCII");
  // Each text holds a character the set lacks: one is enough to fail the conversion.
  for (auto [text, name] : {std::pair{"中文", "windows-1252"}, {"简", "big5"}, {"😀", "shift_jis"}}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(EncodeTextContent(text, name, false));
  }
}

}  // namespace
}  // namespace varnok::sftp
