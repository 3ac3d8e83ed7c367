// Test support of package plugins: a throw-away data folder with a
// repository on it, archives built entry by entry, and a snapshot of a folder
// tree to prove that a refused operation changed nothing.
#pragma once

#include <sys/stat.h>
#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/plugins/plugins.h"

namespace varnok::plugins::testing {

namespace fs = std::filesystem;

// A fresh folder below /tmp, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/varnok-plugins-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  fs::path path;
};

inline std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeText(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// Every path below root with its content ("<dir>" for folders, "-> target"
// for links): equal snapshots mean an unchanged tree.
inline std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = fs::relative(it->path(), root).string();
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = "<dir>";
    } else {
      out[rel] = readText(it->path());
    }
  }
  return out;
}

// No staging or backup folder (their names start with ".") in a plugin folder.
inline void expectNoStaging(const fs::path& base) {
  if (!fs::exists(base)) return;
  for (const auto& e : fs::directory_iterator(base)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
  }
}

// A repository on a fresh data folder.
class RepoFixture : public ::testing::Test {
 protected:
  fs::path base() const { return tmp.path / "plugins"; }
  Plugin create(std::string_view name, std::string_view code = "<p>x</p>") {
    auto made = repo.Create(name, "", code);
    EXPECT_TRUE(made) << made.error().Message();
    return made ? made->plugin : Plugin{};
  }
  std::vector<Plugin> list() {
    auto l = repo.List();
    EXPECT_TRUE(l) << l.error().Message();
    return l ? *l : std::vector<Plugin>{};
  }
  TempDir tmp;
  Repo repo{(tmp.path / "plugins").string()};
};

// One entry of a test archive. A mode with a file type (S_IFLNK, S_IFIFO,
// ...) is stored as Unix attributes; 0 stores none.
struct ZipItem {
  std::string name;
  std::string data;
  unsigned mode = 0;
};

// The archive's bytes, entries deflated in the order given.
inline std::string buildZip(const std::vector<ZipItem>& items) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* buf = zip_source_buffer_create(nullptr, 0, 0, &err);
  zip_source_keep(buf);
  zip_t* za = zip_open_from_source(buf, ZIP_TRUNCATE, &err);
  for (const auto& it : items) {
    zip_int64_t idx;
    if (it.name.ends_with('/')) {
      idx = zip_dir_add(za, it.name.substr(0, it.name.size() - 1).c_str(), 0);
    } else {
      zip_source_t* s = zip_source_buffer(za, it.data.data(), it.data.size(), 0);
      idx = zip_file_add(za, it.name.c_str(), s, 0);
      if (idx < 0) zip_source_free(s);
    }
    EXPECT_GE(idx, 0) << it.name << ": " << zip_strerror(za);
    if (idx < 0) continue;
    zip_set_file_compression(za, idx, ZIP_CM_DEFLATE, 0);
    if (it.mode) zip_file_set_external_attributes(za, idx, 0, ZIP_OPSYS_UNIX, it.mode << 16);
  }
  EXPECT_EQ(zip_close(za), 0) << zip_strerror(za);
  std::string out;
  zip_source_open(buf);
  char chunk[65536];
  for (zip_int64_t n; (n = zip_source_read(buf, chunk, sizeof chunk)) > 0;) out.append(chunk, n);
  zip_source_close(buf);
  zip_source_free(buf);
  zip_error_fini(&err);
  return out;
}

// The names and contents of an archive's entries, in order.
inline std::vector<std::pair<std::string, std::string>> unzip(const std::string& bytes) {
  std::vector<std::pair<std::string, std::string>> out;
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
  EXPECT_NE(za, nullptr) << zip_error_strerror(&err);
  if (!za) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, i, 0, &st);
    std::string data(st.size, '\0');
    zip_file_t* f = zip_fopen_index(za, i, 0);
    if (st.size) zip_fread(f, data.data(), st.size);
    zip_fclose(f);
    out.emplace_back(st.name, data);
  }
  zip_discard(za);
  zip_error_fini(&err);
  return out;
}

}  // namespace varnok::plugins::testing
