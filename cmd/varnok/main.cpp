// varnok: the console's one process. Reads its two options, opens the store
// and the master key, and serves the API and the embedded interface until it
// is killed or told to stop (SIGTERM, SIGINT).
#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "internal/app/bootstrap.h"
#include "internal/base/log.h"
#include "internal/httpd/httpd.h"
#include "internal/server/app.h"
#include "internal/sshx/sshx.h"

namespace {

using namespace varnok;

std::string envOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

struct options {
  std::string addr;
  std::string db;
};

void usage(std::FILE* out, const char* prog, const options& defaults) {
  std::fprintf(out,
               "Usage of %s:\n"
               "  -addr string\n"
               "    \t监听地址 (default \"%s\")\n"
               "  -db string\n"
               "    \tSQLite 数据库路径（Windows 默认用户数据目录） (default \"%s\")\n",
               prog, defaults.addr.c_str(), defaults.db.c_str());
}

// Reads "-name value", "-name=value" and the same with "--". Parsing stops at
// the first argument that is not an option (or after "--"); positional
// arguments are ignored. Errors print the usage and exit 2; -h and -help
// print it and exit 0.
options parseOptions(int argc, char** argv) {
  options defaults{envOr("VARNOK_ADDR", ":8080"), app::DefaultDBPath()};
  options o = defaults;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") break;
    if (arg.size() < 2 || arg[0] != '-') break;
    arg.remove_prefix(arg[1] == '-' ? 2 : 1);
    std::string_view name = arg;
    std::optional<std::string> value;
    if (auto eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = std::string(arg.substr(eq + 1));
    }
    if (name == "h" || name == "help") {
      usage(stderr, argv[0], defaults);
      std::exit(0);
    }
    if (name != "addr" && name != "db") {
      std::fprintf(stderr, "flag provided but not defined: -%.*s\n", static_cast<int>(name.size()), name.data());
      usage(stderr, argv[0], defaults);
      std::exit(2);
    }
    if (!value) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "flag needs an argument: -%.*s\n", static_cast<int>(name.size()), name.data());
        usage(stderr, argv[0], defaults);
        std::exit(2);
      }
      value = argv[++i];
    }
    (name == "addr" ? o.addr : o.db) = *value;
  }
  return o;
}

#ifdef VARNOK_LOOPBACK_PUBLISHER
// The browser-test build's publisher (plugin market, review service and
// update check): the loopback one, or the fake one a test names in
// VARNOK_E2E_PUBLISHER ("127.0.0.1:port") and trusts through the CA file in
// VARNOK_E2E_CA.
std::string e2ePublisher() {
  const char* host = std::getenv("VARNOK_E2E_PUBLISHER");
  return std::string("https://") + (host && *host ? host : VARNOK_LOOPBACK_PUBLISHER);
}

// A client of the production build's (time-outs included) that reaches it.
plugins::MarketClientOptions e2eClient(plugins::MarketClientOptions client) {
  const char* ca = std::getenv("VARNOK_E2E_CA");
  client.caBundle = ca ? ca : "";
  client.allowLoopback = true;
  return client;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  // SIGTERM and SIGINT are taken by one thread of ours once serving begins
  // (below). They are blocked here, before any thread starts, so that every
  // thread inherits the block: one that came early waits for that thread.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  // Every SSH connection has a thread of its own; with glibc's default of
  // eight arenas a core, each of them keeps the pages of the buffers it once
  // filled (a terminal's output), which doubled the memory of a terminal that
  // had shown output. Four arenas keep it near its replay buffer, while the
  // per-thread caches still serve the small allocations without locking.
  mallopt(M_ARENA_MAX, 4);
  options opts = parseOptions(argc, argv);

  auto boot = app::New(opts.db);
  if (!boot) base::Fatalf("初始化失败: {}", boot.error());
  base::Logf("主密钥: {}", boot->KeyFile);

  std::string dataDir = app::DataDir(opts.db);
  // Host keys seen at first contact are kept beside the database, so a
  // server that presents another key is refused after a restart too.
  auto hostKeys = sshx::HostKeyStore::Open((std::filesystem::path(dataDir) / "known_hosts").string());
  if (!hostKeys) {
    (void)boot->Store->Close();
    base::Fatalf("初始化失败: {}", base::Wrap("读取主机密钥记录失败", hostKeys.error()));
  }
  auto pool = sshx::NewPool(**hostKeys, std::chrono::seconds(60), std::chrono::seconds(15), std::chrono::seconds(5));
  auto ssh = sshx::NewSSHService(*pool);

  server::App application(server::AppOptions{.store = boot->Store.get(),
                                              .crypto = boot->Crypto.get(),
                                              .ssh = ssh.get(),
                                              .hostKeys = hostKeys->get(),
                                              .dataDir = dataDir,
#ifdef VARNOK_LOOPBACK_PUBLISHER
                                              // The browser-test build never reaches outside
                                              // the machine: its publisher is a loopback port.
                                              .update = {.endpoint = e2ePublisher() + "/download.php?api=version",
                                                         .client = e2eClient(server::UpdateCheckOptions{}.client)},
                                              .plugins = {.publisher = e2ePublisher(), .client = e2eClient({})},
#endif
                                              });

  httpd::Server srv(httpd::ServerOptions{.addr = opts.addr, .handler = application.Handler()});
  if (auto st = srv.Listen(); !st) base::Fatalf("{}", st.error());
  // Said only once the address is ours: a busy address ends the process
  // without it.
  std::string shown = opts.addr.starts_with(":") ? "localhost" + opts.addr : opts.addr;
  base::Logf("Tarnovel-QUORDA-AI运维助手 v{} 已启动: http://{}", app::kVersion, shown);
  // The first signal stops serving; a second one, while the stop still
  // runs, ends the process at once.
  std::jthread stopper([&srv, stopSignals] {
    int sig = 0;
    if (sigwait(&stopSignals, &sig) != 0) return;
    srv.Stop();
    if (sigwait(&stopSignals, &sig) != 0) return;
    std::_Exit(128 + sig);
  });
  auto st = srv.Serve();
  if (!st) base::Fatalf("{}", st.error());
  // Told to stop: the uploads still open take their temporary files with
  // them. The rest needs no tidying (the store's writes are committed, the
  // host's processes belong to their SSH connections), and handlers may
  // still be running, so the process ends here without destructors.
  application.Files().StopUploads();
  std::fflush(nullptr);
  std::_Exit(0);
}
