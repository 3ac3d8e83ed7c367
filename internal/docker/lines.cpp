// The progress lines of a streamed pull.
#include "internal/docker/docker.h"

namespace varnok::docker {
namespace {

// Reassembles a byte stream into lines. Feed takes chunks cut anywhere and keeps the unfinished
// tail in pending for the next call; Finish flushes that tail once the stream ends. Blank lines
// are dropped, so "a\r\nb" emits "a" once.
void emitLine(std::string_view line, const ProgressLines::Emit& emit) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (!line.empty()) emit(line);
}

}  // namespace

void ProgressLines::Feed(std::string_view chunk, const Emit& emit) {
  while (!chunk.empty()) {
    auto end = chunk.find_first_of("\r\n");
    if (end == std::string_view::npos) {
      pending.append(chunk);
      // Without a line end pending would grow without bound, so an overlong tail goes out as a
      // line of its own.
      if (pending.size() > kMaxLine) Finish(emit);
      return;
    }
    pending.append(chunk.substr(0, end));
    chunk.remove_prefix(end + 1);
    emitLine(pending, emit);
    pending.clear();
  }
}

void ProgressLines::Finish(const Emit& emit) {
  emitLine(pending, emit);
  pending.clear();
}

}  // namespace varnok::docker
