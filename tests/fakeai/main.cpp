// fakeai: the fake chat-completions provider as a process, for browser and
// integration tests. It listens on 127.0.0.1 at the given port (0 picks one),
// prints "fakeai listening on 127.0.0.1:<port>" on standard output once it
// accepts connections, answers model requests from the script posted to its
// control endpoint (see fakeai.h) and runs until SIGINT or SIGTERM.
//
//   fakeai [--port N]
#include <getopt.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/base/strings.h"
#include "tests/fakeai/fakeai.h"

int main(int argc, char** argv) {
  using varnok::fakeai::Server;
  Server::Options options;
  options.control = true;

  static const option longOptions[] = {{"port", required_argument, nullptr, 'p'}, {nullptr, 0, nullptr, 0}};
  int c;
  while ((c = getopt_long(argc, argv, "p:", longOptions, nullptr)) != -1) {
    if (c != 'p') {
      std::fprintf(stderr, "usage: %s [--port N]\n", argv[0]);
      return 2;
    }
    auto port = varnok::base::ParseInt(optarg);
    if (!port || *port < 0 || *port > 65535) {
      std::fprintf(stderr, "fakeai: invalid port %s\n", optarg);
      return 2;
    }
    options.port = static_cast<uint16_t>(*port);
  }

  // Block the stop signals before any thread starts, so that only sigwait
  // below receives them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto server = Server::Start(options);
  if (!server) {
    std::fprintf(stderr, "fakeai: %s\n", server.error().Message().c_str());
    return 1;
  }
  std::printf("fakeai listening on 127.0.0.1:%u\n", static_cast<unsigned>((*server)->Port()));
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stopSignals, &sig);
  return 0;
}
