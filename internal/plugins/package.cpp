/*
 * Judges single path segments and folds the case of names, without looking at the disk. The
 * segment check ends in the device name test, and the folding goes character by character through
 * one shared C library locale.
 */
#include <locale.h>
#include <wctype.h>

#include <algorithm>

#include "internal/base/strings.h"
#include "internal/plugins/package_internal.h"

namespace varnok::plugins {

namespace {

// The UTF-8 character classes of the C library, made once; null when the
// system has none, and then only ASCII letters fold.
locale_t utf8Locale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

}  // namespace

bool marketDeviceName(std::string_view segment) {
  // Without a dot, find gives npos and substr takes the whole segment; "com1.tar.gz" is cut at the
  // first dot and tested as "COM1".
  const std::string stem = base::ToUpperASCII(segment.substr(0, segment.find('.')));
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' &&
         stem[3] <= '9';
}

bool portableSegment(std::string_view segment) {
  if (segment.empty() || segment == "." || segment == "..") return false;
  // The explicit length 9 keeps the closing NUL in the set; a plain C string would end before it.
  if (segment.find_first_of(std::string_view("\\:<>\"|?*\0", 9)) != std::string_view::npos) return false;
  if (segment.ends_with('.') || segment.ends_with(' ')) return false;
  return !marketDeviceName(segment);
}

std::string foldCase(std::string_view s) {
  const locale_t loc = utf8Locale();
  if (!loc) return base::ToLowerASCII(s);
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    char32_t c = 0;
    const size_t len = base::ValidUTF8Prefix(s, &c);
    if (len == 0) {
      // A broken byte is copied as it is, so the loop moves on.
      out += s[0];
      s.remove_prefix(1);
      continue;
    }
    base::AppendUTF8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc)));
    s.remove_prefix(len);
  }
  return out;
}

}  // namespace varnok::plugins
