/*
 * Answers firewall requests for a managed server: port rules, start and stop, installation and IP
 * bans. The constructor puts each handler into the core's route table. Apart from the installer, a
 * handler checks the request and resolves its credential before detectFirewall builds a
 * hostFirewall, whose single deadline covers both the detection and the backend calls after it. A
 * null hostFirewall means the response is already written, so the handler just returns. Nothing is
 * remembered between requests. The installer runs its commands straight through the SSH service
 * under a longer deadline.
 */
#include "internal/server/hostadmin/firewall/firewall.h"

#include <chrono>

#include "internal/base/shell.h"
#include "internal/base/strings.h"
#include "internal/firewall/firewall.h"
#include "internal/server/core.h"
#include "internal/server/respond.h"
#include "internal/server/runner.h"

namespace varnok::server {

namespace {

constexpr auto kRequestTimeout = std::chrono::seconds(30);
// Bounds both install steps together: 10 s for reading the release file plus 120 s for the install
// command make 130 s, which leaves 20 s to spare.
constexpr auto kInstallTimeout = std::chrono::seconds(150);
constexpr auto kOSReleaseTimeout = std::chrono::seconds(10);
constexpr auto kInstallCommandTimeout = std::chrono::seconds(120);

// POST body of "firewall": "ports" wins when it is not blank.
struct allowBody {
  int64_t port = 0;
  std::string ports;
  std::string proto;
  std::string comment;

  [[nodiscard]] base::Status FromJson(const base::Json& j) {
    return base::DecodeObject(j, {{"port", port}, {"ports", ports}, {"proto", proto}, {"comment", comment}});
  }
};

struct banBody {
  std::string ip;

  [[nodiscard]] base::Status FromJson(const base::Json& j) { return base::DecodeObject(j, {{"ip", ip}}); }
};

// The ranges a POST asks for, or the text of its refusal.
base::Result<std::vector<firewall::PortRange>> requestedRanges(const allowBody& in) {
  // Blank means empty after trimming, so ports "  " with port 443 falls through to the single port
  // and yields the range 443 to 443.
  if (!base::TrimSpace(in.ports).empty()) return firewall::ParsePortSpec(in.ports);
  // With ports blank, a port of 0 counts as none given and gets its own prompt instead of
  // ValidatePort's text.
  if (in.port == 0) return base::Fail("请输入端口或端口范围");
  if (auto st = firewall::ValidatePort(in.port); !st) return base::Fail(st.error());
  return std::vector<firewall::PortRange>{{in.port, in.port}};
}

// The status is picked from err itself; step only goes in front of the message text.
void writeStepErr(httpd::ResponseWriter& w, std::string_view step, const base::Error& err) {
  writeErr(w, remoteFailureStatus(err), base::Wrap(step, err).Message());
}

}  // namespace

// One request's way to its host's firewall: the request's deadline, a runner
// bound to its credential (tools: the same with the firewall tools on PATH)
// and the backend detected on the host.
struct hostFirewall {
  hostFirewall(const base::Context& parent, sshx::SSHService& ssh, sshx::Credential cred)
      : deadline(parent.WithTimeout(kRequestTimeout)), run(ssh, std::move(cred)) {}
  // A copy's destructor would also call the cancel function and could end the deadline while the
  // other object still uses it. Instances are therefore passed on by unique_ptr.
  hostFirewall(const hostFirewall&) = delete;
  hostFirewall& operator=(const hostFirewall&) = delete;
  ~hostFirewall() { deadline.second(); }

  const base::Context& ctx() const { return deadline.first; }

  // Answers 502 with step and what the failure means for this login.
  void writeFailure(httpd::ResponseWriter& w, std::string_view step, const base::Error& err) {
    // Dereferences backend, so it may be called only after detectFirewall has set it.
    writeStepErr(w, step, firewall::ExplainFailure(ctx(), tools, *backend, err));
  }

  std::pair<base::Context, base::CancelFunc> deadline;
  runner run;
  // Built from run, and members are initialised in declaration order, so run has to stay declared
  // above it.
  firewall::SbinRunner tools{run};
  // Null only while detection is under way; a hostFirewall that detectFirewall returns has it set.
  const firewall::Backend* backend = nullptr;
};

// Detects the firewall of cred's host within the request's deadline; nullptr
// once the failure was answered (502 with the detection's text).
static std::unique_ptr<hostFirewall> detectFirewall(httpd::ResponseWriter& w, httpd::Request& r, sshx::SSHService& ssh,
                                                    sshx::Credential cred) {
  // The 30 s start here, so a slow detection leaves less time for the backend call that follows.
  // Looking up the credential came earlier and is not counted.
  auto fw = std::make_unique<hostFirewall>(r.Context(), ssh, std::move(cred));
  auto backend = firewall::Detect(fw->ctx(), fw->tools);
  if (!backend) {
    writeErr(w, 502, backend.error().Message());
    return nullptr;
  }
  fw->backend = *backend;
  return fw;
}

// The route lambdas capture this, so the area must stay alive and in place for as long as the core
// can dispatch to them.
FirewallArea::FirewallArea(Core& core) : core(core) {
  auto& routes = core.Routes();
  routes.Handle("firewall", [this](httpd::ResponseWriter& w, httpd::Request& r, const ServerTarget& t) {
    handleFirewall(w, r, t);
  });
  routes.Handle("firewall/rules/*/*", [this](httpd::ResponseWriter& w, httpd::Request& r, const ServerTarget& t) {
    handleFirewallRule(w, r, t);
  });
  routes.Handle("firewall/install", [this](httpd::ResponseWriter& w, httpd::Request& r, const ServerTarget& t) {
    handleFirewallInstall(w, r, t);
  });
  routes.Handle("firewall/start", [this](httpd::ResponseWriter& w, httpd::Request& r, const ServerTarget& t) {
    handleFirewallService(w, r, t, "start");
  });
  routes.Handle("firewall/stop", [this](httpd::ResponseWriter& w, httpd::Request& r, const ServerTarget& t) {
    handleFirewallService(w, r, t, "stop");
  });
  routes.Handle("monitor/ssh-login-logs/ban", [this](httpd::ResponseWriter& w, httpd::Request& r,
                                                     const ServerTarget& t) { handleSSHBanIP(w, r, t); });
  routes.Handle("monitor/ssh-login-logs/unban", [this](httpd::ResponseWriter& w, httpd::Request& r,
                                                       const ServerTarget& t) { handleSSHUnbanIP(w, r, t); });
  routes.Handle("monitor/ssh-login-logs/banned", [this](httpd::ResponseWriter& w, httpd::Request& r,
                                                        const ServerTarget& t) { handleSSHBannedIPs(w, r, t); });
}

// Empty because the constructor has already registered the rows with the core.
void FirewallArea::registerRoutes(httpd::Mux&) {}

// The request's credential (400 with its error) and then its host's firewall.
std::unique_ptr<hostFirewall> FirewallArea::openFirewall(httpd::ResponseWriter& w, httpd::Request& r, int64_t id) {
  auto cred = core.requestCredential(r, id);
  if (!cred) {
    writeErr(w, 400, cred.error().Message());
    return nullptr;
  }
  return detectFirewall(w, r, core.ssh, std::move(*cred));
}

void FirewallArea::handleFirewall(httpd::ResponseWriter& w, httpd::Request& r, const ServerTarget& t) {
  // Resolved here rather than through openFirewall, so that a bad POST body is refused with 400
  // after the credential check but before detection contacts the host.
  auto cred = core.requestCredential(r, t.id);
  if (!cred) return writeErr(w, 400, cred.error().Message());
  std::vector<firewall::PortRange> ranges;
  allowBody in;
  if (r.Method() == "POST") {
    auto body = decodeBody<allowBody>(r);
    if (!body) return writeErr(w, 400, "invalid JSON");
    in = std::move(*body);
    auto asked = requestedRanges(in);
    if (!asked) return writeErr(w, 400, asked.error().Message());
    ranges = std::move(*asked);
    if (auto st = firewall::ValidateProto(in.proto); !st) return writeErr(w, 400, st.error().Message());
  }
  auto fw = detectFirewall(w, r, core.ssh, std::move(*cred));
  if (!fw) return;

  if (r.Method() == "GET") {
    // A failed status query does not fail the request: the page gets an empty status along with
    // the rules. Only a failure to list the rules is answered as an error.
    auto status = fw->backend->Status(fw->ctx(), fw->tools);
    auto rules = fw->backend->ListRules(fw->ctx(), fw->tools);
    if (!rules) return fw->writeFailure(w, "获取防火墙规则失败", rules.error());
    // A backend may succeed and still have no list to give; that is sent as null, which the page
    // can tell apart from a list.
    base::Json list = *rules ? base::JsonList(**rules) : base::Json(nullptr);
    return writeJSON(w, 200,
                     base::Json{{"backend", fw->backend->Name()},
                                {"status", status ? *status : std::string()},
                                {"rules", std::move(list)}});
  }
  if (r.Method() == "POST") {
    // The ranges and protocol were validated before detection; the comment is never refused, only
    // sanitized on its way in.
    auto st = fw->backend->Allow(fw->ctx(), fw->tools, ranges, in.proto, firewall::SanitizeComment(in.comment));
    if (!st) return fw->writeFailure(w, "放行端口失败", st.error());
    return writeOK(w);
  }
  writeMethodNotAllowed(w);
}

void FirewallArea::handleFirewallRule(httpd::ResponseWriter& w, httpd::Request& r, const ServerTarget& t) {
  if (r.Method() != "DELETE") return writeMethodNotAllowed(w);
  // Guards the two index reads below, args[0] for the port or range and args[1] for the protocol.
  if (t.args.size() != 2) return writeErr(w, 400, "端口或范围格式无效");
  auto ranges = firewall::ParsePortSpec(t.args[0]);
  // A port spec can parse into several ranges, but one DELETE removes one rule, so anything other
  // than exactly one is refused. The front() call below relies on this.
  if (!ranges || ranges->size() != 1) return writeErr(w, 400, "端口或范围格式无效");
  const std::string& proto = t.args[1];
  if (auto st = firewall::ValidateProto(proto); !st) return writeErr(w, 400, st.error().Message());
  auto fw = openFirewall(w, r, t.id);
  if (!fw) return;
  auto st = fw->backend->Remove(fw->ctx(), fw->tools, ranges->front(), proto);
  if (!st) return fw->writeFailure(w, "删除规则失败", st.error());
  writeOK(w);
}

void FirewallArea::handleFirewallService(httpd::ResponseWriter& w, httpd::Request& r, const ServerTarget& t,
                                         std::string_view action) {
  if (r.Method() != "POST") return writeMethodNotAllowed(w);
  // The choice below treats everything that is not "start" as stop, so an unknown action must be
  // turned away here or it would stop the firewall.
  if (action != "start" && action != "stop") return writeErr(w, 400, "action 仅支持 start 或 stop");
  auto fw = openFirewall(w, r, t.id);
  if (!fw) return;
  auto st = action == "start" ? fw->backend->Start(fw->ctx(), fw->tools) : fw->backend->Stop(fw->ctx(), fw->tools);
  if (!st) return fw->writeFailure(w, "防火墙服务操作失败", st.error());
  writeOK(w);
}

// Skips detectFirewall, since a host that needs the installer may have no backend to detect yet.
void FirewallArea::handleFirewallInstall(httpd::ResponseWriter& w, httpd::Request& r, const ServerTarget& t) {
  if (r.Method() != "POST") return writeMethodNotAllowed(w);
  auto cred = core.requestCredential(r, t.id);
  if (!cred) return writeErr(w, 400, cred.error().Message());

  auto [ctx, cancel] = r.Context().WithTimeout(kInstallTimeout);
  auto osRelease = core.ssh.Run(ctx, *cred, "cat /etc/os-release", kOSReleaseTimeout);
  if (!osRelease.status) return writeStepErr(w, "无法识别系统发行版", osRelease.status.error());
  // The distribution's IDs choose the plan, which carries both the command to run and the backend
  // name reported on success.
  auto plan = firewall::PlanInstall(base::OSReleaseIDs(osRelease.output));
  if (!plan) return writeErr(w, 502, "暂不支持该系统自动安装防火墙");
  auto install = core.ssh.Run(ctx, *cred, plan->command, kInstallCommandTimeout);
  if (!install.status) {
    // The command's own output usually explains more than its exit status, so the status text is
    // used only when the output is blank.
    auto out = base::TrimSpace(install.output);
    return writeErr(w, 502, "防火墙安装失败: " + (out.empty() ? install.status.error().Message() : std::string(out)));
  }
  writeJSON(w, 200, base::Json{{"backend", plan->backend}, {"installed", true}});
}

void FirewallArea::handleSSHBanIP(httpd::ResponseWriter& w, httpd::Request& r, const ServerTarget& t) {
  handleBan(w, r, t, banAction::kBan);
}

void FirewallArea::handleSSHUnbanIP(httpd::ResponseWriter& w, httpd::Request& r, const ServerTarget& t) {
  handleBan(w, r, t, banAction::kUnban);
}

void FirewallArea::handleBan(httpd::ResponseWriter& w, httpd::Request& r, const ServerTarget& t, banAction action) {
  if (r.Method() != "POST") return writeMethodNotAllowed(w);
  auto in = decodeBody<banBody>(r);
  if (!in) return writeErr(w, 400, "invalid JSON");
  // Checked before anything else: nothing is looked up or run for a text
  // that is not one plain address. A release takes any address the listing
  // may show, also one no connection comes from, and lifts it in every form
  // a ban of it may stand in.
  std::string ip(base::TrimSpace(in->ip));
  // BanAddress returns the form to ban, which replaces the typed text; the effect check, the block
  // and the answer all use that form. An unban only validates and passes the trimmed text on,
  // leaving Unblock to find the matching bans.
  if (action == banAction::kBan) {
    auto target = firewall::BanAddress(ip);
    if (!target) return writeErr(w, 400, target.error().Message());
    ip = std::move(*target);
  } else if (!firewall::ValidateAddress(ip)) {
    return writeErr(w, 400, "invalid ip");
  }
  auto fw = openFirewall(w, r, t.id);
  if (!fw) return;
  // Unban finishes in this branch, ahead of the effect check, so a ban can be lifted even where a
  // new one would be refused with 409.
  if (action == banAction::kUnban) {
    auto lifted = fw->backend->Unblock(fw->ctx(), fw->tools, ip);
    if (!lifted) return fw->writeFailure(w, "解封IP失败", lifted.error());
    // "found": false when no ban of the address stood, so that the page
    // says so instead of a release that did nothing.
    return writeJSON(w, 200, base::Json{{"ok", true}, {"found", *lifted}});
  }
  // Runs before Block, so a 409 means this request added no ban.
  if (auto st = firewall::CheckBanTakesEffect(fw->ctx(), fw->tools, *fw->backend, ip); !st) {
    return writeErr(w, 409, st.error().Message());
  }
  if (auto st = fw->backend->Block(fw->ctx(), fw->tools, ip); !st) {
    return fw->writeFailure(w, "封禁IP失败", st.error());
  }
  // The address banned, which the page shows: an IPv4-mapped one was
  // banned as its IPv4 address.
  writeJSON(w, 200, base::Json{{"ok", true}, {"ip", ip}});
}

void FirewallArea::handleSSHBannedIPs(httpd::ResponseWriter& w, httpd::Request& r, const ServerTarget& t) {
  if (r.Method() != "GET") return writeMethodNotAllowed(w);
  auto fw = openFirewall(w, r, t.id);
  if (!fw) return;
  auto ips = fw->backend->ListBlockedIPs(fw->ctx(), fw->tools);
  if (!ips) return fw->writeFailure(w, "获取已封禁IP失败", ips.error());
  // A failed listing was answered above, so an empty list here means the backend reported no bans.
  writeJSON(w, 200, base::Json{{"ips", base::JsonList(*ips)}});
}

}  // namespace varnok::server
