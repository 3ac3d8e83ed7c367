/*
 * Table-driven checks of the two content functions, where each row pairs an input with its
 * expected result and a mismatch prints the input.
 */
#include "internal/plugins/content.h"

#include <gtest/gtest.h>

namespace varnok::plugins {
namespace {

TEST(Content, TypesByExtension) {
  struct Case {
    const char *path, *want;
  };
  // Covers letter case, a dot in a folder name only, and a double extension, of which just ".gz"
  // is looked up.
  const Case cases[] = {
      {"js/app.js", "text/javascript; charset=utf-8"}, {"APP.JS", "text/javascript; charset=utf-8"},
      {"a/b/site.CSS", "text/css; charset=utf-8"},      {"index.html", "text/html; charset=utf-8"},
      {"x.mjs", "text/javascript; charset=utf-8"},      {"data.json", "application/json"},
      {"i.svg", "image/svg+xml"},                       {"m.wasm", "application/wasm"},
      {"data.bin", "application/octet-stream"},         {"README", "application/octet-stream"},
      {"dir.v1/README", "application/octet-stream"},    {"archive.tar.gz", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(ContentTypeFor(c.path), c.want) << c.path;
}

TEST(Content, TextOrBinary) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view data;
    bool binary;
  };
  // The sv suffix keeps the zero byte in the view; without it the data would end at "a" and count
  // as text. "RIFF1234text" stays text because its kind at offset 8 is not a media one.
  const Case cases[] = {
      {"", false},
      {"\n\n\t\t\n", false},
      {"<p>你好</p>\r\n\f", false},
      {"plain \x1b[31mred\x1b[0m", true},  // an escape byte
      {"a\0b"sv, true},
      {"\xff\xfe", true},                  // not UTF-8
      {"%PDF-1.7 ...", true},
      {"GIF89a", true},
      {"RIFF1234WEBPVP8 ", true},
      {"RIFF1234text", false},
      {"<?xml version=\"1.0\"?><a/>", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsBinaryContent(c.data), c.binary) << c.data;
}

}  // namespace
}  // namespace varnok::plugins
