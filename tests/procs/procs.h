// The processes of this machine as the integration tests see them through
// /proc: which hold a file open, which stand in a folder, and whose child
// each is.
#pragma once

#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace varnok::testprocs {

// The processes of /proc, in its order, for which is(pid, its /proc folder)
// holds.
template <typename Is>
std::vector<pid_t> processesWhere(Is is) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
    pid_t pid = std::atoi(proc.path().filename().c_str());
    if (pid > 0 && is(proc.path())) out.push_back(pid);
  }
  return out;
}

// The processes that hold path open, in /proc's order.
inline std::vector<pid_t> HoldersOf(const std::string& path) {
  namespace fs = std::filesystem;
  return processesWhere([&](const fs::path& proc) {
    std::error_code fdErr;
    for (const auto& fd : fs::directory_iterator(proc / "fd", fdErr)) {
      std::error_code linkErr;
      if (fs::read_symlink(fd.path(), linkErr) == path) return true;
    }
    return false;
  });
}

// The processes whose working folder is path.
inline std::vector<pid_t> StandingIn(const std::string& path) {
  return processesWhere([&](const std::filesystem::path& proc) {
    std::error_code linkErr;
    return std::filesystem::read_symlink(proc / "cwd", linkErr) == path;
  });
}

// The parent of pid, or 0 when it has ended.
inline pid_t ParentOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::stringstream ss;
  ss << in.rdbuf();
  std::string stat = ss.str();
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  pid_t ppid = 0;
  rest >> state >> ppid;
  return ppid;
}

}  // namespace varnok::testprocs
