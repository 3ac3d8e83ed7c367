/*
 * Answers two separate questions about plugin files: which content type goes with a path, looked
 * up from the extension alone, and whether a file's bytes are binary, judged from the content
 * alone. Neither function keeps state, so calls can come in any order. The binary test checks
 * UTF-8 validity, then the leading signatures, then control bytes, and the first rule that matches
 * decides.
 */
#include "internal/plugins/content.h"

#include <algorithm>
#include <array>
#include <utility>

#include "internal/base/strings.h"

namespace varnok::plugins {

namespace {

// Keys are lower case and keep their dot, because the lookup compares them exactly with a lowered
// extension.
constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
};

// The sniffed signatures that text can start with and that browsers take
// for a binary format (the rest begin with bytes that are no UTF-8 text or
// are control bytes, caught by the other rules).
constexpr std::string_view kBinaryPrefixes[] = {
    "%PDF-", "%!PS-Adobe-", "GIF87a", "GIF89a", "BM", "ID3", "wOFF", "wOF2", "OTTO", "ttcf", ".snd",
};

// The kind sits behind the four size bytes, at offset 8: "RIFF1234WEBP" has kind "WEBP".
bool riffMedia(std::string_view d) {
  if (d.size() < 12 || !(d.starts_with("RIFF") || d.starts_with("FORM"))) return false;
  const std::string_view kind = d.substr(8, 4);
  return kind == "WEBP" || kind == "WAVE" || kind == "AVI " || kind == "AIFF";
}

// Unsigned, so that UTF-8 bytes from 0x80 up do not compare as negative and pass for control
// bytes.
bool controlByte(unsigned char c) { return c < 0x20 && c != '\t' && c != '\n' && c != '\f' && c != '\r'; }

}  // namespace

std::string ContentTypeFor(std::string_view path) {
  // Cutting to the last segment first keeps the dot of "dir.v1/README" from starting an extension.
  std::string_view last = path.substr(path.find_last_of('/') == std::string_view::npos ? 0 : path.find_last_of('/') + 1);
  const auto dot = last.find_last_of('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string ext = base::ToLowerASCII(last.substr(dot));
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return std::string(type);
  }
  return "application/octet-stream";
}

bool IsBinaryContent(std::string_view data) {
  if (!base::IsValidUTF8(data)) return true;
  const std::string_view head = data.substr(0, 512);
  if (std::any_of(std::begin(kBinaryPrefixes), std::end(kBinaryPrefixes),
                  [&](std::string_view p) { return head.starts_with(p); }) ||
      riffMedia(head)) {
    return true;
  }
  return std::any_of(data.begin(), data.end(), [](char c) { return controlByte(static_cast<unsigned char>(c)); });
}

}  // namespace varnok::plugins
