#include "tests/testhost/testhost.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "internal/base/shell.h"

namespace varnok::testhost {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Shell(const std::string& line) {
  std::string out;
  FILE* p = popen((line + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

std::string HostExec(const std::string& command) {
  return Shell(base::ShellQuote(Env("VARNOK_TEST_HOST_CTL")) + " exec -- sh -c " + base::ShellQuote(command));
}

}  // namespace varnok::testhost
