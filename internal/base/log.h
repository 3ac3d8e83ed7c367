// The line logger: local date and time, a blank, the message, on standard
// error. Used for the start-up lines and fatal start-up errors only.
#pragma once

#include <string_view>

#include <fmt/format.h>

namespace varnok::base {

void LogLine(std::string_view message);
// Logs the message and ends the process with exit status 1.
[[noreturn]] void FatalLine(std::string_view message);

template <typename... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

template <typename... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> f, Args&&... args) {
  FatalLine(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace varnok::base
