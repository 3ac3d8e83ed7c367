// Tests that run a line in a local shell read what it wrote and how it ended
// in one way.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace varnok::base::testing {

struct ShellResult {
  std::string output;  // what the line wrote to standard output
  int status = -1;     // its exit status; -1 when it did not exit (a signal) or did not start
};

// Runs line with /bin/sh and waits for it to end.
inline ShellResult RunShell(const std::string& line) {
  ShellResult r;
  FILE* p = ::popen(line.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int status = ::pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

struct ApartResult {
  std::string output;  // what the line wrote to standard output
  std::string errors;  // what it wrote to standard error
  int status = -1;     // as ShellResult's
};

// Runs line with /bin/sh, its standard error kept apart from its output.
inline ApartResult RunShellApart(const std::string& line) {
  char path[] = "/tmp/varnok-stderr-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) return {};
  ::close(fd);
  auto run = RunShell("{ " + line + "\n} 2>" + path);
  ApartResult r{std::move(run.output), "", run.status};
  if (FILE* f = std::fopen(path, "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) r.errors.append(buf, n);
    std::fclose(f);
  }
  ::unlink(path);
  return r;
}

// The shells that host scripts must work in: dash as /bin/sh, bash, and
// BusyBox's where it is installed.
inline std::vector<std::string> HostShells() {
  std::vector<std::string> out{"sh"};
  if (RunShell("command -v bash >/dev/null").status == 0) out.push_back("bash");
  if (RunShell("busybox sh -c true 2>/dev/null").status == 0) out.push_back("busybox sh");
  return out;
}

}  // namespace varnok::base::testing
