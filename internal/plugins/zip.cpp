/*
 * Reads and builds zip archives in memory through libzip. A reader is opened on the bytes of an
 * archive and then asked for entries by index, giving name and kind separately from the content. A
 * writer collects entries and hands out the finished bytes, after which it is closed. Each side
 * keeps its libzip handles in a State whose destructor releases them, so early returns need no
 * cleanup of the archive. The reader does not copy its input, which must outlive it; the writer
 * keeps copies of what it is given.
 */
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <optional>

#include "internal/plugins/zip_internal.h"

namespace varnok::plugins {

namespace {

// libzip's text for a zip_error_t, which is then released.
std::string takeErrorText(zip_error_t* err) {
  // Copied first, because the text belongs to err and goes with it.
  std::string text = zip_error_strerror(err);
  zip_error_fini(err);
  return text;
}

std::string archiveErrorText(zip_t* za) { return zip_error_strerror(zip_get_error(za)); }

// Stored attributes as the kind of entry, read the way common unzip tools
// read them: Unix creators keep the file type in the upper 16 bits, other
// creators only mark folders (MS-DOS attribute 0x10); a name ending in "/"
// is always a folder.
ZipKind kindOf(std::string_view name, zip_uint8_t opsys, zip_uint32_t attributes) {
  // Checked before the attributes, so the name wins even where they say regular file.
  if (name.ends_with('/')) return ZipKind::kDir;
  if (opsys == ZIP_OPSYS_UNIX || opsys == ZIP_OPSYS_MACINTOSH || opsys == ZIP_OPSYS_OS_X) {
    // For example, 0xA1FF0000 gives 0xA1FF, octal 120777, which is a link. Type 0 means that none
    // was stored and counts as a file.
    const mode_t mode = attributes >> 16;
    switch (mode & S_IFMT) {
      case 0:
      case S_IFREG: return ZipKind::kFile;
      case S_IFDIR: return ZipKind::kDir;
      case S_IFLNK: return ZipKind::kLink;
      default: return ZipKind::kOther;
    }
  }
  if (attributes & 0x10) return ZipKind::kDir;
  return ZipKind::kFile;
}

// The end-of-central-directory record alone: a valid archive without
// entries (libzip writes nothing at all for one).
constexpr std::string_view kEmptyArchive("PK\x05\x06\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 22);

}  // namespace

// ---- reading ----

struct ZipReader::State {
  zip_t* za = nullptr;
  // Discarding closes the archive without writing and also frees the source it was opened on.
  ~State() {
    if (za) zip_discard(za);
  }
};

ZipReader::ZipReader(std::unique_ptr<State> s) : state(std::move(s)) {}
// The moves and the destructor are defined here because unique_ptr needs the complete State to
// delete it.
ZipReader::ZipReader(ZipReader&&) noexcept = default;
ZipReader& ZipReader::operator=(ZipReader&&) noexcept = default;
ZipReader::~ZipReader() = default;

base::Result<ZipReader> ZipReader::Open(std::string_view bytes) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  if (!src) return base::Fail(takeErrorText(&err));
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err);
  if (!za) {
    // A failed open leaves src with the caller; after a successful one, freeing it here would be a
    // double free.
    zip_source_free(src);
    return base::Fail(takeErrorText(&err));
  }
  zip_error_fini(&err);
  auto state = std::make_unique<State>();
  state->za = za;  // owns src from here on
  return ZipReader(std::move(state));
}

size_t ZipReader::Count() const {
  zip_int64_t n = zip_get_num_entries(state->za, 0);
  return n < 0 ? 0 : static_cast<size_t>(n);
}

base::Result<ZipEntry> ZipReader::Entry(size_t i) const {
  // Raw gives the name as stored, without libzip's conversion to UTF-8.
  const char* name = zip_get_name(state->za, i, ZIP_FL_ENC_RAW);
  if (!name) return base::Fail(archiveErrorText(state->za));
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(state->za, i, 0, &opsys, &attributes) != 0) {
    return base::Fail(archiveErrorText(state->za));
  }
  ZipEntry e{.name = name};
  e.kind = kindOf(e.name, opsys, attributes);
  return e;
}

// Returns at most limit + 1 bytes, so a result longer than limit tells the caller that the entry
// is too large without unpacking the rest. With a limit of 10 the first read asks for 11 bytes,
// and getting all 11 ends the loop.
base::Result<std::string> ZipReader::Read(size_t i, size_t limit) const {
  zip_file_t* f = zip_fopen_index(state->za, i, 0);
  if (!f) return base::Fail(archiveErrorText(state->za));
  std::string out;
  char buf[64 * 1024];
  while (out.size() <= limit) {
    const size_t want = std::min(sizeof buf, limit + 1 - out.size());
    zip_int64_t n = zip_fread(f, buf, want);
    if (n < 0) {
      std::string text = zip_error_strerror(zip_file_get_error(f));
      zip_fclose(f);
      return base::Fail(text);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  zip_fclose(f);
  return out;
}

// ---- writing ----

struct ZipWriter::State {
  zip_source_t* buffer = nullptr;  // the archive's bytes; kept past zip_close
  zip_t* za = nullptr;
  std::deque<std::string> data;  // entry contents, alive until zip_close reads them
  std::optional<time_t> modified;  // every entry's time; none: a zero DOS time
  std::string failure;           // set when the writer could not start
  // The archive goes before the buffer it was opened on. The entry contents outlast both, since
  // members are destroyed after this body.
  ~State() {
    if (za) zip_discard(za);
    if (buffer) zip_source_free(buffer);
  }
};

// A constructor cannot return an error, so it is kept in failure and reported by Add and Finish.
ZipWriter::ZipWriter() : state(std::make_unique<State>()) {
  zip_error_t err;
  zip_error_init(&err);
  state->buffer = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (!state->buffer) {
    state->failure = takeErrorText(&err);
    return;
  }
  // Takes a second reference, because closing the archive drops one and Finish still has to read
  // the bytes.
  zip_source_keep(state->buffer);
  state->za = zip_open_from_source(state->buffer, ZIP_TRUNCATE, &err);
  if (!state->za) state->failure = zip_error_strerror(&err);
  zip_error_fini(&err);
}

ZipWriter::ZipWriter(base::WallClock::time_point modified) : ZipWriter() {
  state->modified = base::WallClock::to_time_t(modified);
}

ZipWriter::ZipWriter(ZipWriter&&) noexcept = default;
ZipWriter::~ZipWriter() = default;

base::Status ZipWriter::Add(std::string_view name, std::string_view data) {
  if (!state->za) return base::Fail(state->failure.empty() ? "zip: writer closed" : state->failure);
  // libzip gets a pointer into this copy, not the data itself. A deque leaves its elements in
  // place as it grows; a vector could move them and leave earlier pointers dangling.
  const std::string& kept = state->data.emplace_back(data);
  zip_source_t* s = zip_source_buffer(state->za, kept.data(), kept.size(), 0);
  if (!s) return base::Fail(archiveErrorText(state->za));
  const std::string entryName(name);
  // Without the overwrite flag, a name that is already in the archive is an error.
  zip_int64_t idx = zip_file_add(state->za, entryName.c_str(), s, ZIP_FL_ENC_UTF_8);
  if (idx < 0) {
    zip_source_free(s);
    return base::Fail(archiveErrorText(state->za));
  }
  const auto i = static_cast<zip_uint64_t>(idx);
  // Left alone, libzip would stamp the current time, and equal entries would give different bytes
  // on each run.
  const int dated = state->modified ? zip_file_set_mtime(state->za, i, *state->modified, 0)
                                    : zip_file_set_dostime(state->za, i, 0, 0, 0);
  if (zip_set_file_compression(state->za, i, ZIP_CM_DEFLATE, 0) != 0 || dated != 0 ||
      zip_file_set_external_attributes(state->za, i, 0, ZIP_OPSYS_DOS, 0) != 0) {
    return base::Fail(archiveErrorText(state->za));
  }
  return base::Ok();
}

base::Result<std::string> ZipWriter::Finish() {
  if (!state->za) return base::Fail(state->failure.empty() ? "zip: writer closed" : state->failure);
  // Closes the writer here too, so a later Add or Finish fails as it does after a normal finish.
  if (state->data.empty()) {
    zip_discard(state->za);
    state->za = nullptr;
    return std::string(kEmptyArchive);
  }
  // On failure the archive stays open and is left to State's destructor.
  if (zip_close(state->za) != 0) {
    std::string text = archiveErrorText(state->za);
    return base::Fail(text);
  }
  // zip_close has freed the handle; null keeps the destructor off it and marks the writer as
  // closed.
  state->za = nullptr;
  zip_source_t* src = state->buffer;
  if (zip_source_open(src) != 0) return base::Fail(zip_error_strerror(zip_source_error(src)));
  std::string out;
  char buf[64 * 1024];
  while (true) {
    zip_int64_t n = zip_source_read(src, buf, sizeof buf);
    if (n < 0) {
      std::string text = zip_error_strerror(zip_source_error(src));
      zip_source_close(src);
      return base::Fail(text);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  zip_source_close(src);
  state->data.clear();
  return out;
}

}  // namespace varnok::plugins
