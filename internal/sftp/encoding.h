// The character sets in which the editor saves a text file.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace varnok::sftp {

// The canonical name of an accepted encoding name (trimmed, any case):
// "utf-8" (also "", "utf8"), "gb18030" ("gbk", "gb2312"), "big5",
// "shift_jis" ("shift-jis", "sjis"), "windows-1252" ("cp1252", "latin1",
// "latin-1", "iso-8859-1"), "utf-16be" ("utf16be"), "utf-16le" ("utf16le");
// "" for anything else.
[[nodiscard]] std::string NormalizeTextEncoding(std::string_view name);

// text (UTF-8) in the named encoding. With bom, UTF-8 gets EF BB BF in front,
// UTF-16BE FE FF and UTF-16LE FF FE; the other sets have no mark and ignore
// it. A character the set cannot hold fails the whole conversion; an unknown
// name fails with "不支持的编码: " and the name as sent.
[[nodiscard]] base::Result<std::string> EncodeTextContent(std::string_view text, std::string_view name, bool bom);

}  // namespace varnok::sftp
