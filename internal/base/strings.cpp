/*
 * Works on text held as UTF-8 bytes: checks and repairs the encoding, trims, splits and joins, and
 * converts to and from hex, Base64, escapes and integers. ValidUTF8Prefix is the decoder under the
 * validity checks, TrimSpace and Fields, which pass its code points to IsUnicodeSpace. The
 * trimming and truncating functions return views into the caller's text, so that text must outlive
 * the result; the others build new strings. Decoders that can fail return a Result and drop
 * partial output.
 */
#include "internal/base/strings.h"

#include <charconv>

namespace varnok::base {

bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // U+2000 to U+200A are the typographic blanks; the zero-width space U+200B lies just outside
      // and counts as text.
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The first byte fixes the length and the payload bits, then each continuation byte adds six more.
// When the result is 0, *out is left unwritten, so callers must test the length before they read
// the code point.
size_t ValidUTF8Prefix(std::string_view s, char32_t* out) {
  if (s.empty()) return 0;
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    if (out) *out = b0;
    return 1;
  }
  size_t len;
  char32_t cp;
  char32_t min;
  // 0xC0 and 0xC1 are left out because they could only start an overlong form of an ASCII
  // character. A stray continuation byte (0x80 to 0xBF) falls through to the final else.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // This must come before the loop, which reads s[1] to s[len - 1].
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // The bit pattern alone is not enough. E0 80 80 decodes to 0, below the 0x800 that needs three
  // bytes; ED A0 80 gives the surrogate 0xD800; F4 90 80 80 gives 0x110000, past the last code
  // point.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  if (out) *out = cp;
  return len;
}

bool IsValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t n = ValidUTF8Prefix(s.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s, std::string_view replacement) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  bool inInvalid = false;
  while (i < s.size()) {
    size_t n = static_cast<unsigned char>(s[i]) < 0x80 ? 1 : ValidUTF8Prefix(s.substr(i));
    if (n == 0) {
      // Only the first bad byte of a run writes the replacement; the flag is cleared by the next
      // valid sequence. Stepping one byte at a time lets decoding resume at the first valid start.
      if (!inInvalid) out.append(replacement);
      inInvalid = true;
      ++i;
      continue;
    }
    inInvalid = false;
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

std::string ReplaceInvalidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t n = static_cast<unsigned char>(s[i]) < 0x80 ? 1 : ValidUTF8Prefix(s.substr(i));
    if (n == 0) {
      // These bytes are U+FFFD in UTF-8. Unlike ToValidUTF8, two bad bytes in a row give two of
      // them, so the result can grow to three times the input.
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

void AppendUTF8(std::string& out, char32_t c) {
  // Replacing the code point first keeps the appended bytes valid and bounds the shifts below to
  // four bytes.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // For U+4E2D the three parts are 0x4, 0x38 and 0x2D, which gives E4 B8 AD.
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string_view TruncateUTF8(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  // s[end] can be read because s is longer than max here. It is the first byte to be cut: if it
  // continues a sequence, that sequence began earlier and must go as a whole.
  size_t end = max;
  // Step back over continuation bytes so no sequence is split.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    char32_t c;
    size_t n = ValidUTF8Prefix(s.substr(start), &c);
    // The length is tested first because c has no value when decoding failed. An invalid byte
    // therefore ends the trimming and stays in the text.
    if (n == 0 || !IsUnicodeSpace(c)) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    // Find the start of the last sequence.
    size_t b = end - 1;
    while (b > start && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80 && end - b < 4) --b;
    char32_t c;
    size_t n = ValidUTF8Prefix(s.substr(b, end - b), &c);
    // The decoded sequence must reach exactly to end; otherwise the tail is broken or holds stray
    // continuation bytes, and it is kept as text.
    if (n != end - b || !IsUnicodeSpace(c)) break;
    end = b;
  }
  return s.substr(start, end - start);
}

std::string_view TrimLeft(std::string_view s, std::string_view cutset) {
  // The cutset is compared byte by byte, so a multi-byte character in it would be matched as
  // separate bytes.
  size_t i = s.find_first_not_of(cutset);
  return i == std::string_view::npos ? std::string_view() : s.substr(i);
}

std::string_view TrimRight(std::string_view s, std::string_view cutset) {
  size_t i = s.find_last_not_of(cutset);
  return i == std::string_view::npos ? std::string_view() : s.substr(0, i + 1);
}

std::string_view Trim(std::string_view s, std::string_view cutset) { return TrimRight(TrimLeft(s, cutset), cutset); }

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    // Plain ranges instead of tolower keep the result independent of the locale and leave the
    // bytes of multi-byte characters alone.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator would be found at start again and again without advancing, so the text is
  // returned whole.
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t i = s.find(sep, start);
    if (i == std::string_view::npos) {
      // The remainder is added even when it is empty, so n separators give n + 1 pieces.
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, i - start));
    start = i + sep.size();
  }
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  // npos means that no field is open; otherwise this is the offset where the current one began.
  size_t fieldStart = std::string_view::npos;
  while (i < s.size()) {
    char32_t c = 0;
    size_t n = ValidUTF8Prefix(s.substr(i), &c);
    bool space = n != 0 && IsUnicodeSpace(c);
    // An invalid byte counts as one byte of field text, which also keeps the loop moving.
    if (n == 0) n = 1;
    if (space) {
      if (fieldStart != std::string_view::npos) out.emplace_back(s.substr(fieldStart, i - fieldStart));
      fieldStart = std::string_view::npos;
    } else if (fieldStart == std::string_view::npos) {
      fieldStart = i;
    }
    i += n;
  }
  if (fieldStart != std::string_view::npos) out.emplace_back(s.substr(fieldStart));
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(s);
  std::string out;
  size_t start = 0;
  while (true) {
    size_t i = s.find(from, start);
    if (i == std::string_view::npos) break;
    out.append(s.substr(start, i - start)).append(to);
    // The search goes on behind the match, so inserted text is not searched again: "aaa" with "aa"
    // replaced by "a" gives "aa".
    start = i + from.size();
  }
  out.append(s.substr(start));
  return out;
}

bool Contains(std::string_view s, std::string_view needle) { return s.find(needle) != std::string_view::npos; }

std::string HexEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Without the unsigned cast, a byte from 0x80 up could be negative and index outside kHex.
    auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kHex[b >> 4];
    out[2 * i + 1] = kHex[b & 15];
  }
  return out;
}

namespace {
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

Result<std::string> HexDecode(std::string_view hex) {
  if (hex.size() % 2 != 0) return Fail("encoding/hex: odd length hex string");
  std::string out;
  out.resize(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = hexValue(hex[2 * i]);
    int lo = hexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return Fail("encoding/hex: invalid byte");
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

namespace {
// A character's position is its 6-bit value; b64Value is the inverse, so the two must change
// together.
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
int b64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The value of the digit c in base (up to 16), or -1.
int digitValue(char c, int base) {
  int v = -1;
  if (c >= '0' && c <= '9') v = c - '0';
  else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
  // A digit too large for the base is refused here, such as '8' in base 8.
  return v < base ? v : -1;
}

}  // namespace

std::string DecodeEscapes(std::string_view s, std::string_view prefix, size_t digits, int base) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t at = i + prefix.size();
    int value = 0;
    // The length test guards the reads of s[at + k] and still admits an escape that ends the text.
    bool escape = s.substr(i).starts_with(prefix) && at + digits <= s.size();
    for (size_t k = 0; escape && k < digits; ++k) {
      int d = digitValue(s[at + k], base);
      escape = d >= 0;
      value = value * base + d;
    }
    // Three octal digits can exceed a byte: \777 is 511 and stays as written.
    if (escape && value < 256) {
      out += static_cast<char>(value);
      i = at + digits;
    } else {
      // Only one byte is copied, so an escape that starts at the very next byte is still found.
      out += s[i++];
    }
  }
  return out;
}

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form 24 bits, which are cut into four 6-bit digits from the top.
    uint32_t v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    // The missing third byte counts as zero bits: "ab" gives the digits 24, 22 and 8, hence
    // "YWI=".
    uint32_t v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c == '\r' || c == '\n') continue;
    clean += c;
  }
  // Unpadded text fails here. Positions in these errors count the bytes left after line breaks
  // were removed.
  if (clean.size() % 4 != 0) return Fail("illegal base64 data at input byte " + std::to_string(clean.size()));
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = clean[i + k];
      // Padding is accepted only in the last two places of the last group. Elsewhere '=' reaches
      // b64Value and fails, as at byte 3 of "YWI=YWI=".
      if (c == '=' && i + 4 == clean.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return Fail("illegal base64 data at input byte " + std::to_string(i + k));
      v[k] = b64Value(c);
      if (v[k] < 0) return Fail("illegal base64 data at input byte " + std::to_string(i + k));
    }
    uint32_t n = v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3];
    out += static_cast<char>(n >> 16);
    // Each '=' takes one byte off the group's three.
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

Result<int64_t> ParseInt(std::string_view s) {
  if (s.empty()) return Fail("invalid syntax");
  std::string_view digits = s;
  // from_chars does not accept a leading '+', so it is removed here; the next test then refuses a
  // second sign, as in "+-1".
  if (digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty() || digits[0] == '-' || digits[0] == '+') {
    if (s[0] != '-') return Fail("invalid syntax");
  }
  int64_t v = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (r.ec == std::errc::result_out_of_range) return Fail("value out of range");
  // from_chars stops at the first character it cannot use, so the end pointer shows whether "1a"
  // was read whole.
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return Fail("invalid syntax");
  return v;
}

}  // namespace varnok::base
