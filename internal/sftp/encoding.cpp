/*
 * Turns UTF-8 text into one of a fixed set of encodings through iconv, with a byte-order mark in
 * front when asked. Both public functions look the name up in one table, whose row gives the
 * canonical name, iconv's name and the mark. UTF-8 skips iconv, so its bytes go out as they came.
 * For the other sets either the whole text is converted or an error comes back, with no partial
 * result.
 */
#include "internal/sftp/encoding.h"

#include <iconv.h>

#include <cerrno>

#include "internal/base/strings.h"

namespace varnok::sftp {

namespace {

struct Charset {
  const char* canonical;
  const char* iconvName;  // nullptr: the text's own bytes
  std::string_view bom;
  std::initializer_list<std::string_view> names;
};

// Shift_JIS converts as CP932 and windows-1252 as CP1252, the tables that
// Windows text uses (plain SHIFT_JIS refuses characters such as ① and ～).
// UTF-16 goes through the explicit byte orders: iconv's "UTF-16" writes a
// mark of its own.
const Charset kCharsets[] = {
    {"utf-8", nullptr, "\xEF\xBB\xBF", {"", "utf-8", "utf8"}},
    {"gb18030", "GB18030", "", {"gb18030", "gbk", "gb2312"}},
    {"big5", "BIG5", "", {"big5"}},
    {"shift_jis", "CP932", "", {"shift_jis", "shift-jis", "sjis"}},
    {"windows-1252", "CP1252", "", {"windows-1252", "cp1252", "latin1", "latin-1", "iso-8859-1"}},
    {"utf-16be", "UTF-16BE", "\xFE\xFF", {"utf-16be", "utf16be"}},
    {"utf-16le", "UTF-16LE", "\xFF\xFE", {"utf-16le", "utf16le"}},
};

const Charset* find(std::string_view name) {
  std::string n = base::ToLowerASCII(base::TrimSpace(name));
  for (const auto& c : kCharsets) {
    for (auto alias : c.names) {
      if (alias == n) return &c;
    }
  }
  return nullptr;
}

struct IconvCloser {
  iconv_t cd;
  ~IconvCloser() { iconv_close(cd); }
};

base::Result<std::string> convert(std::string_view text, const char* to, std::string_view canonical) {
  iconv_t cd = iconv_open(to, "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return base::Fail(base::Errorf("不支持的编码: {}", canonical));
  IconvCloser closer{cd};
  // A first guess that the loop doubles on E2BIG. One ASCII letter gets 18 bytes here, of which
  // UTF-16 fills 2.
  std::string out(text.size() * 2 + 16, '\0');
  char* in = const_cast<char*>(text.data());
  size_t inLeft = text.size();
  size_t done = 0;
  while (inLeft > 0) {
    char* dst = out.data() + done;
    size_t outLeft = out.size() - done;
    size_t r = iconv(cd, &in, &inLeft, &dst, &outLeft);
    // Kept as an offset because the resize below may move the buffer and leave dst dangling. iconv
    // has moved in and inLeft as well, so the next round goes on where this one stopped.
    done = static_cast<size_t>(dst - out.data());
    if (r != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
      continue;
    }
    // iconv stops at the start of the character it could not convert, so this is that character's
    // byte offset, counted from 0: "a中" into windows-1252 stops at 1 and the error names U+4E2D.
    size_t at = text.size() - inLeft;
    char32_t c = 0;
    size_t n = base::ValidUTF8Prefix(text.substr(at), &c);
    if (errno == EILSEQ && n > 0) {
      return base::Fail(base::Errorf("字符 U+{:04X} 无法用 {} 编码（第 {} 字节）", static_cast<uint32_t>(c), canonical, at));
    }
    return base::Fail(base::Errorf("内容不是有效的 UTF-8 文本（第 {} 字节）", at));
  }
  out.resize(done);
  return out;
}

}  // namespace

std::string NormalizeTextEncoding(std::string_view name) {
  const Charset* c = find(name);
  return c ? c->canonical : "";
}

base::Result<std::string> EncodeTextContent(std::string_view text, std::string_view name, bool bom) {
  const Charset* c = find(name);
  if (!c) return base::Fail(base::Errorf("不支持的编码: {}", name));
  std::string out = bom ? std::string(c->bom) : std::string();
  if (!c->iconvName) {
    out.append(text);
    return out;
  }
  auto body = convert(text, c->iconvName, c->canonical);
  if (!body) return base::Fail(body.error());
  out.append(*body);
  return out;
}

}  // namespace varnok::sftp
