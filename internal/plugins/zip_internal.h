// Zip archives in memory, over libzip; internal to package plugins, so that
// libzip's header stays out of everything else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/timefmt.h"

namespace varnok::plugins {

// What an entry's stored name and attributes say it is.
enum class ZipKind { kFile, kDir, kLink, kOther };

struct ZipEntry {
  std::string name;  // as stored, no re-encoding
  ZipKind kind = ZipKind::kFile;
};

// An archive opened read-only over bytes that the caller keeps alive for
// the reader's whole life. One thread at a time.
class ZipReader {
 public:
  // Fails with libzip's text ("Not a zip archive", ...).
  [[nodiscard]] static base::Result<ZipReader> Open(std::string_view bytes);
  ZipReader(ZipReader&&) noexcept;
  ZipReader& operator=(ZipReader&&) noexcept;
  ~ZipReader();

  [[nodiscard]] size_t Count() const;
  [[nodiscard]] base::Result<ZipEntry> Entry(size_t i) const;
  // The entry's unpacked bytes, at most limit + 1 of them (so that a caller
  // can tell "too large" without unpacking a bomb); a broken compression or
  // checksum fails with libzip's text.
  [[nodiscard]] base::Result<std::string> Read(size_t i, size_t limit) const;

 private:
  struct State;
  explicit ZipReader(std::unique_ptr<State> s);
  std::unique_ptr<State> state;
};

// Builds an archive in memory: every entry deflated, without permission
// bits. One thread at a time.
class ZipWriter {
 public:
  // Entries without a time (a zero DOS date and time), so that the same
  // entries always give the same bytes.
  ZipWriter();
  // Every entry dated `modified`, in local time as unzip tools read it (to
  // the two seconds a DOS time keeps).
  explicit ZipWriter(base::WallClock::time_point modified);
  ZipWriter(ZipWriter&&) noexcept;
  ~ZipWriter();

  // Appends one file entry; the bytes are copied.
  [[nodiscard]] base::Status Add(std::string_view name, std::string_view data);
  // The archive's bytes (an empty archive has only its end record). The
  // writer cannot be used afterwards.
  [[nodiscard]] base::Result<std::string> Finish();

 private:
  struct State;
  std::unique_ptr<State> state;
};

}  // namespace varnok::plugins
