// How plugin files are handed to browsers: the content type of a file a
// plugin page loads, and whether a file is text the editor can show.
#pragma once

#include <string>
#include <string_view>

namespace varnok::plugins {

// The type for the path's extension (from the last "." of its last segment,
// letter case ignored): ".js" "text/javascript; charset=utf-8", ".css",
// ".html", ".json", ".svg", ".png", ... and "application/octet-stream" for
// no extension or one without an entry.
std::string ContentTypeFor(std::string_view path);

// True when data is not text to edit: not valid UTF-8; or it starts with
// the signature of a binary format that browsers sniff (PDF, PostScript,
// GIF, BMP, RIFF media, ID3, web fonts); or it holds a control byte other
// than tab, line feed, form feed and carriage return. An empty file is text.
bool IsBinaryContent(std::string_view data);

}  // namespace varnok::plugins
