// Content types: by file extension, else sniffed from the first bytes the way
// browsers do, so a handler that names no type still gets a sensible one.
#include <cstdint>

#include "internal/base/strings.h"
#include "internal/httpd/util.h"

namespace varnok::httpd::detail {

namespace {

// Longer input is cut to this length before matching, so a signature or an MP4 box that runs past
// byte 512 cannot match.
constexpr size_t kSniffLen = 512;

// The vertical tab (0x0B) is not white space here, and isBinaryByte counts it as binary.
bool isWhitespace(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

// Returns a view into the caller's bytes, empty when they are all white space.
std::string_view skipWhitespace(std::string_view d) {
  while (!d.empty() && isWhitespace(static_cast<unsigned char>(d.front()))) d.remove_prefix(1);
  return d;
}

// An HTML tag at the start (after white space), letters compared without
// case, followed by a space or ">".
bool htmlTag(std::string_view data, std::string_view tag) {
  data = skipWhitespace(data);
  // The extra byte is the terminator read after the loop, so input that ends right after "<B" does
  // not match.
  if (data.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); i++) {
    unsigned char want = static_cast<unsigned char>(tag[i]);
    unsigned char got = static_cast<unsigned char>(data[i]);
    // Clearing bit 0x20 turns 'd' (0x64) into 'D' (0x44). It is done only where the tag has a
    // capital letter, so "<", "!" and spaces must match exactly and tags must be written in upper
    // case.
    if (want >= 'A' && want <= 'Z') got &= 0xDF;
    if (want != got) return false;
  }
  unsigned char next = static_cast<unsigned char>(data[tag.size()]);
  // The terminator keeps "<B" from matching "<BODY>", where the next byte is 'O'. A tab or newline
  // does not count.
  return next == ' ' || next == '>';
}

// A byte pattern where '.' in `mask` means any byte.
bool masked(std::string_view data, std::string_view pattern, std::string_view mask) {
  // Only the data is checked against the pattern's length; the mask must be at least as long as
  // the pattern.
  if (data.size() < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); i++) {
    if (mask[i] != '.' && data[i] != pattern[i]) return false;
  }
  return true;
}

bool isMP4(std::string_view d) {
  if (d.size() < 12) return false;
  // The box size is big-endian: 00 00 00 18 gives 24. The casts stop bytes from 0x80 up being
  // sign-extended.
  uint32_t box = (static_cast<uint32_t>(static_cast<unsigned char>(d[0])) << 24) |
                 (static_cast<uint32_t>(static_cast<unsigned char>(d[1])) << 16) |
                 (static_cast<uint32_t>(static_cast<unsigned char>(d[2])) << 8) |
                 static_cast<uint32_t>(static_cast<unsigned char>(d[3]));
  // The whole box must lie within the data, which also bounds the loop below. A size of 0 passes
  // here but leaves no brand to look at, so the answer is false.
  if (box % 4 != 0 || d.size() < box || d.substr(4, 4) != "ftyp") return false;
  // Brands are four bytes each, and a box of 24 has them at 8, 16 and 20. Three letters are
  // compared, so "mp41" and "mp42" both match.
  for (uint32_t st = 8; st + 3 <= box; st += 4) {
    if (st == 12) continue;  // the minor version
    if (d.substr(st, 3) == "mp4") return true;
  }
  return false;
}

bool isBinaryByte(unsigned char c) {
  // Tab, LF, FF, CR and ESC (0x1B) are left out, as are bytes from 0x80 up, so UTF-8 text is not
  // taken for binary.
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

struct exactSig {
  std::string_view prefix;
  const char* type;
};

// Signatures holding a NUL need their explicit length: a view built from a plain literal ends at
// the first NUL, and an empty prefix would match everything.
constexpr exactSig kExact[] = {
    {"%PDF-", "application/pdf"},
    {"%!PS-Adobe-", "application/postscript"},
    {std::string_view("\xFE\xFF", 2), "text/plain; charset=utf-16be"},
    {std::string_view("\xFF\xFE", 2), "text/plain; charset=utf-16le"},
    {std::string_view("\xEF\xBB\xBF", 3), "text/plain; charset=utf-8"},
    {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
    {std::string_view("\x00\x00\x02\x00", 4), "image/x-icon"},
    {"BM", "image/bmp"},
    {"GIF87a", "image/gif"},
    {"GIF89a", "image/gif"},
    {std::string_view("\x89PNG\x0D\x0A\x1A\x0A", 8), "image/png"},
    {std::string_view("\xFF\xD8\xFF", 3), "image/jpeg"},
    {"ID3", "audio/mpeg"},
    {std::string_view("OggS\x00", 5), "application/ogg"},
    {std::string_view("MThd\x00\x00\x00\x06", 8), "audio/midi"},
    {std::string_view("\x1A\x45\xDF\xA3", 4), "video/webm"},
    {std::string_view("\x00\x01\x00\x00", 4), "font/ttf"},
    {"OTTO", "font/otf"},
    {"ttcf", "font/collection"},
    {"wOFF", "font/woff"},
    {"wOF2", "font/woff2"},
    {std::string_view("\x1F\x8B\x08", 3), "application/x-gzip"},
    {std::string_view("PK\x03\x04", 4), "application/zip"},
    {std::string_view("Rar!\x1A\x07\x00", 7), "application/x-rar-compressed"},
    {std::string_view("Rar!\x1A\x07\x01\x00", 8), "application/x-rar-compressed"},
    {std::string_view("\x00\x61\x73\x6D", 4), "application/wasm"},
};

// In the mask only '.' has a meaning; another character, such as 'x', demands an exact match.
struct maskedSig {
  std::string_view pattern;
  std::string_view mask;
  const char* type;
};

constexpr maskedSig kMasked[] = {
    {"RIFF....WEBPVP", "xxxx....xxxxxx", "image/webp"},
    {"FORM....AIFF", "xxxx....xxxx", "audio/aiff"},
    {"RIFF....AVI ", "xxxx....xxxx", "video/avi"},
    {"RIFF....WAVE", "xxxx....xxxx", "audio/wave"},
};

constexpr std::string_view kHTMLTags[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",
                                          "<DIV",           "<FONT", "<TABLE", "<A",     "<STYLE",  "<TITLE",
                                          "<B",             "<BODY", "<BR",    "<P",     "<!--"};

struct extType {
  std::string_view ext;
  const char* type;
};

// Extensions include the dot and must be lower case, since the lookup lowers only its argument.
constexpr extType kExtensions[] = {
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".txt", "text/plain; charset=utf-8"},
    {".xml", "text/xml; charset=utf-8"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".avif", "image/avif"},
    {".ico", "image/x-icon"},
    {".svg", "image/svg+xml"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".otf", "font/otf"},
    {".wasm", "application/wasm"},
    {".pdf", "application/pdf"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".webm", "video/webm"},
    {".zip", "application/zip"},
};

}  // namespace

std::string DetectContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  for (auto tag : kHTMLTags) {
    if (htmlTag(data, tag)) return "text/html; charset=utf-8";
  }
  // Unlike the HTML tags, this is matched with case, so "<?XML" falls through.
  if (skipWhitespace(data).starts_with("<?xml")) return "text/xml; charset=utf-8";
  // These run before the binary scan, since UTF-16 text usually holds NULs and would otherwise end
  // as application/octet-stream.
  for (const auto& s : kExact) {
    if (data.starts_with(s.prefix)) return s.type;
  }
  for (const auto& s : kMasked) {
    if (masked(data, s.pattern, s.mask)) return s.type;
  }
  if (isMP4(data)) return "video/mp4";
  for (unsigned char c : data) {
    if (isBinaryByte(c)) return "application/octet-stream";
  }
  // Empty data ends here too.
  return "text/plain; charset=utf-8";
}

std::string TypeByExtension(std::string_view ext) {
  std::string lower = base::ToLowerASCII(ext);
  for (const auto& e : kExtensions) {
    if (e.ext == lower) return e.type;
  }
  return "";
}

}  // namespace varnok::httpd::detail
