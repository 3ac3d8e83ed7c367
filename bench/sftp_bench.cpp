// The SFTP stage of an upload on its own, for bench/sftp_transfer.sh: the
// bytes of a file already in memory written through the SFTP session the
// file manager uses, chunk after chunk as the upload's lock lets them, with
// none of the HTTP side.
//
//   sftp_bench write PORT REMOTE_PATH MIB CHUNK_MIB
//       logs in to 127.0.0.1:PORT as the test peers' user (password), opens
//       REMOTE_PATH for writing, writes MIB MiB of random bytes in CHUNK_MIB
//       pieces and closes the file; prints the seconds from the open to the
//       close
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include <fmt/format.h>

#include "internal/base/context.h"
#include "internal/sftp/session.h"
#include "internal/sshx/sshx.h"

namespace {

using namespace varnok;
using namespace std::chrono_literals;
using Clock = base::Clock;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

int fail(const base::Error& err) {
  fmt::print(stderr, "sftp_bench: {}\n", err.Message());
  return 1;
}

int write(int port, const std::string& path, size_t mib, size_t chunkMiB) {
  const auto bg = base::Context::Background();
  sshx::HostKeyStore keys;
  sshx::Credential cred{.Host = "127.0.0.1",
                        .Port = port,
                        .Username = env("VARNOK_TEST_SSH_USER"),
                        .Password = env("VARNOK_TEST_SSH_PASSWORD")};
  auto sf = sftp::DefaultDial(bg, cred, 10s, keys);
  if (!sf) return fail(sf.error());
  std::string data(mib << 20, '\0');
  std::mt19937_64 rng(42);
  for (size_t i = 0; i + 8 <= data.size(); i += 8) {
    uint64_t v = rng();
    std::memcpy(data.data() + i, &v, 8);
  }
  const size_t chunk = chunkMiB << 20;
  auto start = Clock::now();
  auto f = (*sf)->OpenFile(bg, path, sftp::kOpenWrite | sftp::kOpenCreate | sftp::kOpenTruncate);
  if (!f) return fail(f.error());
  for (size_t at = 0; at < data.size(); at += chunk) {
    auto piece = std::string_view(data).substr(at, chunk);
    if (auto st = (*f)->WriteAt(bg, piece, static_cast<int64_t>(at)); !st) return fail(st.error());
  }
  if (auto st = (*f)->Close(bg); !st) return fail(st.error());
  fmt::print("{:.3f}\n", std::chrono::duration<double>(Clock::now() - start).count());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 || std::string(argv[1]) != "write" || env("VARNOK_TEST_SSH_USER").empty()) {
    fmt::print(stderr, "usage: sftp_bench write PORT REMOTE_PATH MIB CHUNK_MIB (with $FIX/env loaded)\n");
    return 2;
  }
  return write(std::atoi(argv[2]), argv[3], std::strtoul(argv[4], nullptr, 10), std::strtoul(argv[5], nullptr, 10));
}
