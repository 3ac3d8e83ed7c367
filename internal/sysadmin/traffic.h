// Per-connection traffic of one network interface of a managed host, read
// from one two-second iftop report, and the installer of iftop for hosts
// that lack it. Nothing is kept between requests.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/sshx/sshx.h"

namespace varnok::sysadmin {

// One address pair as iftop reports it: A's two lines "=>" and B's "<=".
struct iftopPair {
  std::string ipA;
  int portA = 0;
  std::string ipB;
  int portB = 0;
  double rAB = 0;  // bytes per second from A to B
  double rBA = 0;  // bytes per second from B to A
  bool operator==(const iftopPair&) const = default;
};

struct ConnPair {
  std::string sourceIP;
  int sourcePort = 0;
  std::string destIP;
  int destPort = 0;
  double txBps = 0;
  double rxBps = 0;
  [[nodiscard]] base::Json ToJson() const;
};

struct ConnectionsResult {
  std::string nic;
  std::string source;           // "iftop" when pairs were read
  std::vector<ConnPair> pairs;  // busiest first, at most kMaxConnPairs
  std::string error;
  [[nodiscard]] base::Json ToJson() const;
};

inline constexpr size_t kMaxConnPairs = 1000;

// 1 to 32 bytes of ASCII letters, digits, "_", ".", "-" and ":", beginning
// with a letter or digit ("eth0", "eth0:1", "br-1a2b").
[[nodiscard]] bool validateNIC(std::string_view name);

// Runs the probe on the interface; never fails: a problem is the result's
// error ("无效的网卡名" without running anything, the run's error when no
// output came, "iftop 需要 root 权限", "未安装网络工具 iftop，可一键安装").
[[nodiscard]] ConnectionsResult CollectConnections(const base::Context& ctx, sshx::CommandRunner& runner,
                                                   std::string_view nic);

// Finds the host's package manager and installs iftop with it, as the login
// user. Fails with "检测包管理器失败: ", "未识别到包管理器（apt-get / dnf / yum /
// apk）" or "安装失败: " and the host's words (at most 300 characters).
[[nodiscard]] base::Status InstallNetTool(const base::Context& ctx, sshx::CommandRunner& runner);

// ---- the pieces, pure, for tests ----

[[nodiscard]] std::string connectionsScript(std::string_view nic);
[[nodiscard]] std::vector<iftopPair> parseIFTop(std::string_view text);
// "1.5KB" -> 1536; "200b" -> 200; "12Kb/s" -> nullopt.
[[nodiscard]] std::optional<double> parseRate(std::string_view text);
struct Endpoint {
  std::string address;
  int port = 0;
};
// "10.0.0.1:22", "[2001:db8::1]:443", "2001:db8::1:443" (split at the last
// colon).
[[nodiscard]] std::optional<Endpoint> splitAddrPort(std::string_view text);
[[nodiscard]] std::vector<ConnPair> connPairs(const std::vector<iftopPair>& pairs);
[[nodiscard]] bool connHasIFTop(std::string_view text);
[[nodiscard]] bool iftopPermissionError(std::string_view text);
// "apt-get", "dnf", "yum", "apk" or "" from the output of the detection.
[[nodiscard]] std::string detectPackageManager(std::string_view text);

}  // namespace varnok::sysadmin
