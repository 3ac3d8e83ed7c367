// Small text helpers with the semantics the system's messages and protocols
// rely on: Unicode white space, ASCII case folding, UTF-8 validity, hex and
// Base64.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace varnok::base {

// True for the Unicode white-space code points (tab, line feed, vertical tab,
// form feed, carriage return, blank, U+0085, U+00A0 and the Z categories).
bool IsUnicodeSpace(char32_t c);

// Removes leading and trailing Unicode white space. "\u3000a\t" -> "a".
std::string_view TrimSpace(std::string_view s);

// Removes the given ASCII characters from both ends.
std::string_view Trim(std::string_view s, std::string_view cutset);
std::string_view TrimRight(std::string_view s, std::string_view cutset);
std::string_view TrimLeft(std::string_view s, std::string_view cutset);

std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);
// Equality without regard to ASCII letter case.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// Splits at every occurrence of sep; "" gives one empty piece.
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// Splits at runs of Unicode white space, dropping empty pieces.
std::vector<std::string> Fields(std::string_view s);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
// Replaces every occurrence of from (non-empty) with to.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);
bool Contains(std::string_view s, std::string_view needle);

// Decodes one UTF-8 sequence at the start of s. Returns its length (1 to 4)
// or 0 when s starts with an invalid or truncated sequence (or is empty).
size_t ValidUTF8Prefix(std::string_view s, char32_t* out = nullptr);
bool IsValidUTF8(std::string_view s);
// Replaces each run of invalid UTF-8 bytes with `replacement`.
std::string ToValidUTF8(std::string_view s, std::string_view replacement);
// Replaces every byte that is not part of valid UTF-8 with U+FFFD.
std::string ReplaceInvalidUTF8(std::string_view s);
// Appends the UTF-8 encoding of c (U+FFFD for invalid code points).
void AppendUTF8(std::string& out, char32_t c);
// Cuts s to at most max bytes without splitting a UTF-8 sequence.
std::string_view TruncateUTF8(std::string_view s, size_t max);

// Lower-case hexadecimal.
std::string HexEncode(std::string_view bytes);
[[nodiscard]] Result<std::string> HexDecode(std::string_view hex);

// s with every escape made of prefix and `digits` digits of base (up to 16)
// replaced by the byte it stands for; anything else stays as it is. fstab
// and mountinfo write "\040" for a blank (prefix "\", 3 octal digits), lsblk
// "\x20" (prefix "\x", 2 hex digits).
std::string DecodeEscapes(std::string_view s, std::string_view prefix, size_t digits, int base);

// Standard Base64 (RFC 4648, "+" "/", "=" padding). The decoder skips CR and
// LF, and fails on any other byte outside the alphabet or on bad padding.
std::string Base64Encode(std::string_view bytes);
[[nodiscard]] Result<std::string> Base64Decode(std::string_view text);

// Parses a signed decimal integer that fills the whole text (an optional sign
// then digits). Fails on overflow, empty text or other characters.
[[nodiscard]] Result<int64_t> ParseInt(std::string_view s);

}  // namespace varnok::base
