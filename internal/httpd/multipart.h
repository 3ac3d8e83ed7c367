// A streaming multipart/form-data reader over any byte source. Request's
// Multipart() builds one over the request body; tests feed it directly.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/httpd/httpd.h"

namespace varnok::httpd {

// Reads up to n bytes into buf; 0 at the end of the data.
using ByteSource = std::function<base::Result<size_t>(char* buf, size_t n)>;

struct MultipartLimits {
  // The most bytes of one part's header block.
  size_t maxHeaderBytes = 16 * 1024;
  // The most parts in one body; the next one fails with "multipart: too many parts".
  size_t maxParts = 1000;
};

// A reader of the parts of a body delimited by `boundary` (the Content-Type
// parameter, without the leading "--"). The preamble before the first
// delimiter and the epilogue after the last are skipped. A body that ends
// before its closing delimiter fails with "multipart: unexpected end of body".
[[nodiscard]] std::unique_ptr<MultipartReader> NewMultipartReader(ByteSource source, std::string boundary,
                                                                  MultipartLimits limits = {});

}  // namespace varnok::httpd
