/*
 * Builds the immutable nodes behind Error, walks cause chains and quotes text for messages. An
 * error's identity is the address of its node: copies share it, while each of the two text
 * constructors makes a new one, and that address is what Is compares.
 */
#include "internal/base/error.h"

#include "internal/base/strings.h"

namespace varnok::base {

Error::Error(std::string text) : node(std::make_shared<const Node>(Node{std::move(text), nullptr})) {}

// The cause is copied, which shares its node, so a sentinel is still recognised through the
// wrapper.
Error::Error(std::string text, const Error& cause)
    : node(std::make_shared<const Node>(Node{std::move(text), std::make_shared<const Error>(cause)})) {}

Error Error::Sentinel(std::string text) { return Error(std::move(text)); }

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->node == target.node) return true;
  }
  return false;
}

Error Wrap(std::string_view prefix, const Error& cause) {
  std::string text;
  text.reserve(prefix.size() + 2 + cause.Message().size());
  text.append(prefix).append(": ").append(cause.Message());
  return Error(std::move(text), cause);
}

std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Valid multi-byte characters are copied whole; a byte that starts none is escaped alone, so
    // 0xff becomes \xff, and scanning resumes at the next byte.
    if (c >= 0x80) {
      size_t len = ValidUTF8Prefix(s.substr(i));
      if (len == 0) {
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 15];
        ++i;
        continue;
      }
      out.append(s.substr(i, len));
      i += len;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\v': out += "\\v"; break;
      default:
        // Control characters without a short form, and DEL: 0x01 becomes \x01.
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

}  // namespace varnok::base
