// File-system steps of the plugin repository, internal to package plugins.
// Failures carry the operation, the path and the system's reason
// ("open /data/plugins/x/a.js: no such file or directory"); a missing file
// or folder can be told apart with notFound().
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace varnok::plugins {

// The failure of a file-system step: "<op> <path>: <reason>".
base::Error osError(std::string_view op, const std::string& path, int err);
// True when err came from a step that found no file or folder.
bool notFound(const base::Error& err);

// The file's bytes; with a limit, at most limit + 1 of them are read, so a
// caller can tell "exactly limit" from "more".
[[nodiscard]] base::Result<std::string> readFile(const std::string& path, size_t limit = SIZE_MAX);

// Writes data to path + ".tmp" (mode 0600), flushes it to disk and renames
// it over path. When the rename fails, the target is removed and the rename
// tried once more. A write that fails midway leaves the old file untouched.
[[nodiscard]] base::Status atomicWriteFile(const std::string& path, std::string_view data);

// mkdir with the mode; an existing folder fails.
[[nodiscard]] base::Status makeDir(const std::string& path, unsigned mode);
// mkdir -p with the mode for every folder it creates.
[[nodiscard]] base::Status makeDirs(const std::string& path, unsigned mode);
// rm -rf; a missing path is no error.
[[nodiscard]] base::Status removeAll(const std::string& path);
// rename(2).
[[nodiscard]] base::Status renamePath(const std::string& from, const std::string& to);

// What a walk saw at one path, links not followed.
enum class EntryKind { kFile, kDir, kLink, kOther };
struct WalkEntry {
  std::string rel;  // relative to the walked folder, "/" between segments
  EntryKind kind;
};
// Every entry below root (root itself excluded), depth first, names in byte
// order within each folder; links are reported, never followed. A folder
// that cannot be read ends the walk with its error.
[[nodiscard]] base::Result<std::vector<WalkEntry>> walkTree(const std::string& root);

// The entries directly in one folder, names in byte order.
[[nodiscard]] base::Result<std::vector<WalkEntry>> readDirEntries(const std::string& path);

// The kind of the entry at path, links not followed.
[[nodiscard]] base::Result<EntryKind> entryKind(const std::string& path);

}  // namespace varnok::plugins
