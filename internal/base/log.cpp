/*
 * Builds the whole line first, then writes and flushes it under one lock, so that lines from
 * several threads do not mix.
 */
#include "internal/base/log.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "internal/base/timefmt.h"

namespace varnok::base {

void LogLine(std::string_view message) {
  static std::mutex mu;
  std::string line = FormatLocal(WallClock::now(), "%Y/%m/%d %H:%M:%S ");
  line.append(message);
  // A message may bring its own line end.
  if (line.empty() || line.back() != '\n') line += '\n';
  std::scoped_lock lock(mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void FatalLine(std::string_view message) {
  LogLine(message);
  std::exit(1);
}

}  // namespace varnok::base
