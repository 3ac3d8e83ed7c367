// Tests that run a line in a local shell read what it wrote and how it ended
// in one way.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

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

}  // namespace varnok::base::testing
