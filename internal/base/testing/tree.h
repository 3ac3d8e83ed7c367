// Tests that copy, move and remove whole folders of this machine compare
// and clean them in one way.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>

namespace varnok::base::testing {

// Everything at and below path as text, by the path relative to it ("." for
// path itself): a file's bytes, "-> " and a link's target, "/" for a
// folder. Empty when nothing is at path.
inline std::map<std::string, std::string> TreeContent(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  std::error_code ec;
  auto one = [&](const fs::path& p, const std::string& rel) {
    auto st = fs::symlink_status(p, ec);
    if (fs::is_symlink(st)) {
      out[rel] = "-> " + fs::read_symlink(p, ec).string();
    } else if (fs::is_regular_file(st)) {
      std::ifstream in(p, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      out[rel] = ss.str();
    } else if (fs::is_directory(st)) {
      out[rel] = "/";
    }
  };
  if (!fs::exists(fs::symlink_status(path, ec))) return out;
  one(path, ".");
  if (!fs::is_directory(fs::symlink_status(path, ec))) return out;
  // Lexically: fs::relative would resolve a link to the name it points to.
  for (auto& e : fs::recursive_directory_iterator(path, ec)) one(e.path(), e.path().lexically_relative(path).string());
  return out;
}

// Removes path with all it holds, its folders opened to their owner first
// (a folder of mode 0700, or one a test made unreadable).
inline void RemoveTree(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (path.empty()) return;
  for (auto& e : fs::recursive_directory_iterator(path, ec)) {
    if (e.is_directory(ec) && !e.is_symlink(ec)) {
      fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  fs::remove_all(path, ec);
}

// A folder of the test's own below /tmp, at 0755 (so that other users the
// test acts as may enter it), removed with everything in it at the end.
struct TempFolder {
  std::filesystem::path path;
  explicit TempFolder(std::string_view name) {
    std::string t = "/tmp/varnok-" + std::string(name) + "-XXXXXX";
    if (::mkdtemp(t.data()) == nullptr) return;
    path = t;
    std::filesystem::permissions(path, std::filesystem::perms(0755));
  }
  ~TempFolder() {
    if (!path.empty()) RemoveTree(path);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
};

}  // namespace varnok::base::testing
