// Errors as values.
//
// An Error is an immutable message with an optional cause. Wrapping an error
// with a step's prefix keeps the cause reachable, so callers can both show the
// whole text ("打开数据库失败: unable to open database file") and test for a
// fixed error anywhere in the chain with Is().
//
// Fixed errors that callers compare by identity (the store's not-found error,
// the SSH authentication failure, ...) are sentinels: made once with
// Error::Sentinel and declared `inline const`. Two errors with the same text
// are not the same error unless one wraps the other.
//
// Errors are cheap to copy (one shared pointer) and safe to share between
// threads.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace varnok::base {

class Error {
 public:
  // An error with the given text and no cause.
  explicit Error(std::string text);
  // An error whose text is given in full and whose cause is `cause`; used when
  // the cause's text appears inside `text` somewhere other than at the end.
  Error(std::string text, const Error& cause);

  // A fixed error with its own identity, for comparison with Is().
  static Error Sentinel(std::string text);

  // The full text, causes included.
  [[nodiscard]] const std::string& Message() const { return node->text; }

  // The wrapped error, or nullptr.
  [[nodiscard]] const Error* Cause() const { return node->cause.get(); }

  // True when this error or any error in its cause chain is `target`.
  [[nodiscard]] bool Is(const Error& target) const;

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Error> cause;
  };
  std::shared_ptr<const Node> node;
};

// An error whose text is "prefix: cause" and whose cause is `cause`.
[[nodiscard]] Error Wrap(std::string_view prefix, const Error& cause);

// An error formatted with fmt, no cause.
template <typename... Args>
[[nodiscard]] Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// The successful Status.
inline Status Ok() { return {}; }

// Shorthand for std::unexpected(err) in return statements.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected(std::move(err)); }
inline std::unexpected<Error> Fail(std::string text) { return std::unexpected(Error(std::move(text))); }

// Go-style %q: the text in double quotes with control characters, quotes and
// backslashes escaped and invalid UTF-8 written as \x escapes.
std::string Quote(std::string_view s);

}  // namespace varnok::base

template <>
struct fmt::formatter<varnok::base::Error> : fmt::formatter<std::string_view> {
  auto format(const varnok::base::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
