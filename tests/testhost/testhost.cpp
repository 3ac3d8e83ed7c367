/*
 * Helpers that let a test drive the host and observe it from outside. Settings come from
 * environment variables; root commands go through the control script and user commands through an
 * SSH connection. The command log is read by taking a mark before an action and parsing what
 * follows it afterwards. Noise coordinates with its remote loop only through a file's existence.
 */
#include "tests/testhost/testhost.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/base/shell.h"
#include "internal/base/strings.h"
#include "internal/base/testing/shell.h"

namespace varnok::testhost {

// An unset variable and an empty one look the same to callers.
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

size_t Count(std::string_view text, std::string_view needle) {
  size_t n = 0;
  // Advancing by one finds overlaps: "aa" counts twice in "aaa".
  for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

std::string Shell(const std::string& line) { return base::testing::RunShell(line + " 2>&1").output; }

std::string HostExec(const std::string& command) {
  // Quoting keeps command whole through this machine's shell, so its pipes and variables are
  // interpreted inside the host.
  return Shell(base::ShellQuote(Env("VARNOK_TEST_HOST_CTL")) + " exec -- sh -c " + base::ShellQuote(command));
}

std::string FolderWatch(unsigned mask, std::string_view onName, int idleSeconds) {
  std::string body;
  for (std::string_view rest = onName; !rest.empty();) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    // Eight spaces place the line inside the generated inner loop; its own further indentation is
    // kept and blank lines are dropped.
    if (!line.empty()) body += "        " + std::string(line) + "\n";
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  }
  // On a timeout select yields an empty list, which is false and ends the loop. Each event
  // restarts the idle time.
  const std::string wait =
      idleSeconds > 0 ? "select.select([fd], [], [], " + std::to_string(idleSeconds) + ")[0]" : "True";
  return "import ctypes, os, select, struct, sys\n"
         "libc = ctypes.CDLL(None, use_errno=True)\n"
         "fd = libc.inotify_init()\n"
         "libc.inotify_add_watch(fd, b\".\", " + std::to_string(mask) + ")\n"
         "open(sys.argv[1], \"w\").close()\n"
         "while " + wait + ":\n"
         "    buf = os.read(fd, 65536)\n"
         "    i = 0\n"
         "    while i < len(buf):\n"
         "        _, _, _, n = struct.unpack_from(\"iIII\", buf, i)\n"
         "        name = buf[i + 16:i + 16 + n].rstrip(b\"\\0\").decode()\n"
         "        i += 16 + n\n" +
         body + "print(\"no event\")\n";
}

size_t CommandLogMark() { return ReadFile(Env("VARNOK_TEST_HOST_COMMAND_LOG")).size(); }

// Each record is a line "@@ <user> <length>", the command's bytes and a line
// end; a record still being written ends the walk.
std::vector<std::string> CommandsSince(size_t mark) {
  std::string text = ReadFile(Env("VARNOK_TEST_HOST_COMMAND_LOG"));
  std::vector<std::string> out;
  // If the log is now shorter than the mark, the result is empty.
  size_t pos = std::min(mark, text.size());
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) break;
    auto header = base::Fields(std::string_view(text).substr(pos, nl - pos));
    if (header.size() != 3 || header[0] != "@@") break;
    auto len = base::ParseInt(header[2]);
    if (!len || *len < 0 || nl + 1 + static_cast<size_t>(*len) > text.size()) break;
    out.push_back(text.substr(nl + 1, *len));
    // Records are walked by length because a command may contain line ends. In "@@ root 5", "ls
    // -l", the header ends at 9, the command starts at 10 and the next record at 16.
    pos = nl + 1 + *len + 1;
  }
  return out;
}

Noise::Noise() {
  static std::atomic<int> next{0};
  stopFile = "/tmp/varnok-noise-" + std::to_string(::getpid()) + "-" + std::to_string(next++);
  // A leftover file of this name would end the loop before its first tick.
  std::remove(stopFile.c_str());
}

// Only cleans up; ending a running Command() takes Stop().
Noise::~Noise() {
  std::remove(stopFile.c_str());
}

std::string Noise::Command() const {
  const std::string f = base::ShellQuote(stopFile);
  // 600 rounds of 0.1 s give the one-minute limit. The loop removes the file itself on ending.
  return "i=0; while [ ! -e " + f + " ] && [ $i -lt 600 ]; do echo tick; sleep 0.1; i=$((i+1)); done; rm -f " + f;
}

void Noise::Stop() const {
  // The temporary stream creates the empty file and closes it at once.
  std::ofstream{stopFile};
}

std::unique_ptr<ClientRunner> Connect(const std::string& user, const std::string& password) {
  using namespace std::chrono_literals;
  // Static, so all connections made by this process share one host-key store.
  static sshx::HostKeyStore keys;
  sshx::Credential cred{Env("VARNOK_TEST_HOST_ADDR"), std::atoi(Env("VARNOK_TEST_HOST_PORT").c_str()), user, password};
  auto c = sshx::Dial(base::Context::Background(), cred, 10s, keys);
  if (!c) {
    // Does not end the test, so callers must check for null.
    ADD_FAILURE() << "dial " << user << ": " << c.error().Message();
    return nullptr;
  }
  return std::make_unique<ClientRunner>(std::move(*c));
}

}  // namespace varnok::testhost
