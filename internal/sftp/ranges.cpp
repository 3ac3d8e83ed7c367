// Which bytes of an upload have arrived, and by which attempt.
#include <algorithm>
#include <iterator>
#include <mutex>
#include <utility>
#include <vector>

#include "internal/sftp/hub.h"

namespace varnok::sftp {

// Cuts a span that has at strictly inside it, so that Add and Remove can work on whole spans. [0,
// 10) split at 4 becomes [0, 4) and [4, 10) with the same attempt; at a border or in a gap nothing
// changes.
void ByteRanges::split(int64_t at) {
  auto it = spans.upper_bound(at);
  if (it == spans.begin()) return;
  --it;
  if (it->first < at && it->second.end > at) {
    spans.emplace(at, span{it->second.end, it->second.attempt});
    it->second.end = at;
  }
}

void ByteRanges::merge(int64_t start, int64_t end) {
  auto it = spans.lower_bound(start);
  // One step back, so that a span ending exactly at start can join the one that begins there.
  if (it != spans.begin()) --it;
  while (it != spans.end() && it->first <= end) {
    auto next = std::next(it);
    if (next == spans.end()) break;
    if (it->second.end == next->first && it->second.attempt == next->second.attempt) {
      it->second.end = next->second.end;
      spans.erase(next);
      // Stays on the grown span, which may touch the next one too.
      continue;
    }
    it = next;
  }
}

void ByteRanges::Add(int64_t start, int64_t end, uint64_t attempt) {
  if (start >= end) return;
  split(start);
  split(end);
  // Within [start, end): spans there keep the later attempt, gaps get this one.
  std::vector<std::pair<int64_t, span>> gaps;
  int64_t at = start;
  for (auto it = spans.lower_bound(start); it != spans.end() && it->first < end; ++it) {
    if (it->first > at) gaps.emplace_back(at, span{it->first, attempt});
    it->second.attempt = std::max(it->second.attempt, attempt);
    at = it->second.end;
  }
  if (at < end) gaps.emplace_back(at, span{end, attempt});
  // Adding [0, 10) as attempt 2 around [3, 5) of attempt 5 inserts [0, 3) and [5, 10) and leaves
  // the middle at 5.
  for (const auto& g : gaps) spans.insert(g);
  merge(start, end);
}

void ByteRanges::Remove(int64_t start, int64_t end, uint64_t attempt) {
  if (start >= end) return;
  split(start);
  split(end);
  for (auto it = spans.lower_bound(start); it != spans.end() && it->first < end;) {
    // Bytes that a later attempt has written stay.
    it = it->second.attempt <= attempt ? spans.erase(it) : std::next(it);
  }
  merge(start, end);
}

int64_t ByteRanges::Covered() const {
  int64_t n = 0;
  for (const auto& [a, sp] : spans) n += sp.end - a;
  return n;
}

bool ByteRanges::CoversExactly(int64_t size) const {
  int64_t at = 0;
  for (const auto& [a, sp] : spans) {
    // Spans come in order of start, so a mismatch means a hole or a missing beginning. No spans
    // cover exactly size 0.
    if (a != at) return false;
    at = sp.end;
  }
  return at == size;
}

int64_t Upload::Received() const {
  std::scoped_lock lock(rangesMu);
  return written.Covered();
}

}  // namespace varnok::sftp
