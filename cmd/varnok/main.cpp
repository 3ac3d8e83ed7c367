// varnok: the console's one process.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/app/bootstrap.h"
#include "internal/base/log.h"

int main(int argc, char** argv) {
  using namespace varnok;
  std::string db = app::DefaultDBPath();
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "-db") db = argv[i + 1];
  }
  auto boot = app::New(db);
  if (!boot) base::Fatalf("初始化失败: {}", boot.error());
  base::Logf("主密钥: {}", boot->KeyFile);
  pause();
}
