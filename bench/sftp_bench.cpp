// Helpers of bench/sftp_transfer.sh for an upload and its two stages:
//
//   sftp_bench post PORT COOKIE SERVER UPLOAD_ID FILE CHUNK_MIB PARALLEL
//       sends FILE to the built server on 127.0.0.1:PORT as the browser
//       does: one multipart POST /api/sftp/SERVER/upload/chunk per CHUNK_MIB
//       of it (fields upload_id, offset, file), PARALLEL requests at a time,
//       each sender on a kept-alive connection of its own taking the next
//       chunk as soon as its answer is in; prints the seconds and how many
//       answers had each status ("1.234 200:22")
//   sftp_bench write PORT REMOTE_PATH MIB CHUNK_MIB PARALLEL
//       the SFTP side alone: logs in to 127.0.0.1:PORT as the test peers'
//       user (password) through the file manager's own session, opens
//       REMOTE_PATH, writes MIB MiB of random bytes from memory in CHUNK_MIB
//       pieces, PARALLEL at a time as the upload's chunks go, and closes the
//       file; prints the seconds from the open to the close
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/env.h"
#include "internal/base/context.h"
#include "internal/sftp/session.h"
#include "internal/sshx/sshx.h"

namespace {

using namespace varnok;
using namespace std::chrono_literals;
using Clock = base::Clock;

using bench::env;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Runs work(i) for i in [0, n) on `parallel` threads, each taking the next i.
template <typename Work>
void eachInParallel(size_t n, size_t parallel, Work work) {
  std::atomic<size_t> next{0};
  std::vector<std::jthread> threads;
  for (size_t t = 0; t < parallel; ++t) {
    threads.emplace_back([&, t] {
      for (size_t i; (i = next++) < n;) work(t, i);
    });
  }
}

// ---- post ----

// One kept-alive connection; answers the status of each request sent on it.
class connection {
 public:
  explicit connection(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fd = -1;
  }
  ~connection() {
    if (fd >= 0) ::close(fd);
  }

  // Sends the pieces as one request and reads its answer; 0 when the
  // connection failed.
  int exchange(const std::vector<std::string_view>& pieces) {
    for (auto p : pieces) {
      while (!p.empty()) {
        ssize_t n = ::send(fd, p.data(), p.size(), MSG_NOSIGNAL);
        if (n <= 0) return 0;
        p.remove_prefix(static_cast<size_t>(n));
      }
    }
    size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return 0;
    }
    std::string head = in.substr(0, end);
    in.erase(0, end + 4);
    size_t length = 0;
    if (auto at = head.find("\r\nContent-Length: "); at != std::string::npos) {
      length = std::strtoul(head.c_str() + at + 18, nullptr, 10);
    }
    while (in.size() < length) {
      if (!fill()) return 0;
    }
    in.erase(0, length);
    return std::atoi(head.c_str() + 9);
  }

 private:
  bool fill() {
    char b[4096];
    ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n <= 0) return false;
    in.append(b, static_cast<size_t>(n));
    return true;
  }
  int fd = -1;
  std::string in;
};

int post(int port, const std::string& cookie, const std::string& server, const std::string& uploadID,
         const std::string& file, size_t chunkMiB, size_t parallel) {
  int fd = ::open(file.c_str(), O_RDONLY);
  if (fd < 0) return 1;
  const off_t size = ::lseek(fd, 0, SEEK_END);
  const size_t chunk = chunkMiB << 20;
  const size_t chunks = (static_cast<size_t>(size) + chunk - 1) / chunk;
  const std::string boundary = "----sftpbenchboundary";
  std::vector<std::unique_ptr<connection>> conns;
  for (size_t t = 0; t < parallel; ++t) conns.push_back(std::make_unique<connection>(port));
  std::mutex mu;
  std::map<int, int> statuses;  // guarded by mu
  auto start = Clock::now();
  eachInParallel(chunks, parallel, [&](size_t t, size_t i) {
    // The bytes are read from the file for each chunk, as the browser reads
    // a slice of the picked file.
    std::string data(std::min(chunk, static_cast<size_t>(size) - i * chunk), '\0');
    if (::pread(fd, data.data(), data.size(), static_cast<off_t>(i * chunk)) != static_cast<ssize_t>(data.size())) {
      data.clear();
    }
    std::string fields = fmt::format(
        "--{0}\r\nContent-Disposition: form-data; name=\"upload_id\"\r\n\r\n{1}\r\n"
        "--{0}\r\nContent-Disposition: form-data; name=\"offset\"\r\n\r\n{2}\r\n"
        "--{0}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"chunk\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n",
        boundary, uploadID, i * chunk);
    std::string tail = fmt::format("\r\n--{}--\r\n", boundary);
    std::string head = fmt::format(
        "POST /api/sftp/{}/upload/chunk HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nCookie: {}\r\n"
        "Content-Type: multipart/form-data; boundary={}\r\nContent-Length: {}\r\n\r\n",
        server, port, cookie, boundary, fields.size() + data.size() + tail.size());
    int status = conns[t]->exchange({head, fields, data, tail});
    std::scoped_lock lock(mu);
    ++statuses[status];
  });
  double took = since(start);
  ::close(fd);
  fmt::print("{:.3f}", took);
  for (auto [status, n] : statuses) fmt::print(" {}:{}", status, n);
  fmt::print("\n");
  return 0;
}

// ---- write ----

int fail(const base::Error& err) {
  fmt::print(stderr, "sftp_bench: {}\n", err.Message());
  return 1;
}

int write(int port, const std::string& path, size_t mib, size_t chunkMiB, size_t parallel) {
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
  auto f = (*sf)->OpenFile(bg, path, sftp::kOpenWrite | sftp::kOpenCreate | sftp::kOpenTruncate, std::nullopt);
  if (!f) return fail(f.error());
  std::atomic<bool> failed{false};
  eachInParallel((data.size() + chunk - 1) / chunk, parallel, [&](size_t, size_t i) {
    auto piece = std::string_view(data).substr(i * chunk, chunk);
    auto st = (*f)->WriteAllFrom(bg, static_cast<int64_t>(i * chunk), sftp::SourceOf(piece));
    if (!st) {
      fmt::print(stderr, "sftp_bench: {}\n", st.error().Message());
      failed = true;
    }
  });
  if (failed) return 1;
  if (auto st = (*f)->Close(bg); !st) return fail(st.error());
  fmt::print("{:.3f}\n", since(start));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "post" && argc == 9) {
    return post(std::atoi(argv[2]), argv[3], argv[4], argv[5], argv[6], std::strtoul(argv[7], nullptr, 10),
                std::strtoul(argv[8], nullptr, 10));
  }
  if (mode == "write" && argc == 7 && !env("VARNOK_TEST_SSH_USER").empty()) {
    return write(std::atoi(argv[2]), argv[3], std::strtoul(argv[4], nullptr, 10),
                 std::strtoul(argv[5], nullptr, 10), std::strtoul(argv[6], nullptr, 10));
  }
  fmt::print(stderr,
             "usage: sftp_bench post PORT COOKIE SERVER UPLOAD_ID FILE CHUNK_MIB PARALLEL\n"
             "       sftp_bench write PORT REMOTE_PATH MIB CHUNK_MIB PARALLEL (with $FIX/env loaded)\n");
  return 2;
}
