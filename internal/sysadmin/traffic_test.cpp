/*
 * Checks the iftop parser, the small text rules and the two remote operations of sysadmin. The
 * pure functions are called directly, largely from tables of input and expected value.
 * CollectConnections and InstallNetTool talk to a fakeRunner, whose callback supplies the answer
 * to a command and which records commands and time-outs, so the tests also pin the script text,
 * the number of runs and the limits. The kIFTop report serves both the parser test and the last
 * part of the CollectConnections test.
 */
#include "internal/sysadmin/traffic.h"

#include <gtest/gtest.h>

#include "internal/base/strings.h"
#include "internal/sysadmin/testrunner_test.h"

namespace varnok::sysadmin {
namespace {

using namespace std::chrono_literals;

// iftop 1.0pre4, `iftop -t -s 2 -n -N -B -p -P -L 1000 -i eth0`.
constexpr char kIFTop[] =
    "interface: eth0\n"
    "IP address is: 10.0.0.5\n"
    "MAC address is: 52:54:00:12:34:56\n"
    "Listening on eth0\n"
    "   # Host name (port/service if enabled)            last 2s   last 10s   last 40s cumulative\n"
    "--------------------------------------------------------------------------------------------\n"
    "   1 10.0.0.5:22                              =>     12.5KB     12.5KB     12.5KB     25.0KB\n"
    "     198.51.100.7:50522                       <=       896B       896B       896B     1.75KB\n"
    "   2 2001:db8::5:443                          =>     1.50KB     1.50KB     1.50KB     3.00KB\n"
    "     2001:db8::77:51234                       <=     3.00MB     3.00MB     3.00MB     6.00MB\n"
    "   3 [2001:db8::9]:8080                       =>         0B         0B         0B         0B\n"
    "     [2001:db8::10]:40000                     <=       200b       200b       200b       200b\n"
    "--------------------------------------------------------------------------------------------\n"
    "Total send rate:                                     14.0KB     14.0KB     14.0KB\n"
    "Total receive rate:                                  3.00MB     3.00MB     3.00MB\n"
    "Total send and receive rate:                         3.01MB     3.01MB     3.01MB\n"
    "--------------------------------------------------------------------------------------------\n"
    "Peak rate (sent/received/total):                     14.0KB     3.00MB     3.01MB\n"
    "Cumulative (sent/received/total):                    28.0KB     6.00MB     6.03MB\n"
    "============================================================================================\n";

TEST(ParseIFTop, PairsOfIPv4AndIPv6) {
  auto got = parseIFTop(kIFTop);
  // The rates are those of the "last 2s" column, the first after the arrow: 12.5KB, not the
  // cumulative 25.0KB. The total and peak lines carry no arrow and so add no pair. The third pair
  // shows that brackets are dropped, that a zero rate is kept and that "200b" reads as 200 bytes.
  std::vector<iftopPair> want = {
      {"10.0.0.5", 22, "198.51.100.7", 50522, 12.5 * 1024, 896},
      {"2001:db8::5", 443, "2001:db8::77", 51234, 1.5 * 1024, 3.0 * 1048576},
      {"2001:db8::9", 8080, "2001:db8::10", 40000, 0, 200},
  };
  EXPECT_EQ(got, want);
}

TEST(ParseIFTop, OddLines) {
  // The blocks go through one call on purpose: a pending pair left over from one block would show
  // up as a wrong pair in a later one.
  auto got = parseIFTop(
      // B repeated as A before the arrow: B is the field after it.
      "1 10.0.0.5:22 => 1KB\n"
      "  10.0.0.5:22 <= 192.0.2.9:80 2KB\n"
      // The arrow first: B after it; a field that is no rate is skipped.
      "2 10.0.0.5:23 => 12Kb/s 3KB\n"
      "<= 192.0.2.9:81 junk 4KB\n"
      // No endpoint for B at all: the pair goes.
      "3 10.0.0.5:24 => 1KB\n"
      "  nowhere <= 1KB\n"
      // A "<=" line with nothing pending changes nothing.
      "  192.0.2.1:1 <= 9KB\n"
      // An A that is no endpoint leaves nothing pending.
      "4 10.0.0.5 => 1KB\n"
      "  192.0.2.2:2 <= 9KB\n"
      // The first pair again: its later rates, its first place.
      "5 10.0.0.5:22 => 5KB\n"
      "  192.0.2.9:80 <= 6KB\n");
  // The repeated pair has its later 5KB and 6KB but still stands before port 23. Ports 24 and the
  // lone "<=" lines leave no trace.
  std::vector<iftopPair> want = {
      {"10.0.0.5", 22, "192.0.2.9", 80, 5 * 1024, 6 * 1024},
      {"10.0.0.5", 23, "192.0.2.9", 81, 3 * 1024, 4 * 1024},
  };
  EXPECT_EQ(got, want);
}

TEST(TrafficPieces, RatesEndpointsNamesAndTools) {
  // Each rejected rate breaks a rule of its own: "12Kb/s" and "abc" do not end in a unit, "KB" has
  // no digit, "-1KB" has a sign and "1.2.3B" a second point.
  struct {
    const char* in;
    std::optional<double> want;
  } rates[] = {{"1.5KB", 1536},
               {"200b", 200},
               {"2MB", 2097152},
               {"1GB", 1073741824},
               {"0B", 0},
               {" 7kb ", 7168},
               {"12Kb/s", std::nullopt},
               {"KB", std::nullopt},
               {"-1KB", std::nullopt},
               {"1.2.3B", std::nullopt},
               {"abc", std::nullopt}};
  for (const auto& c : rates) EXPECT_EQ(parseRate(c.in), c.want) << c.in;

  struct {
    const char* in;
    std::optional<std::pair<std::string, int>> want;
  } endpoints[] = {
      {"10.0.0.1:22", std::pair<std::string, int>{"10.0.0.1", 22}},
      {"[2001:db8::1]:443", std::pair<std::string, int>{"2001:db8::1", 443}},
      {"2001:db8::1:443", std::pair<std::string, int>{"2001:db8::1", 443}},
      {":22", std::nullopt},
      {"10.0.0.1:", std::nullopt},
      {"10.0.0.1", std::nullopt},
      {"10.0.0.1:http", std::nullopt},
      {"[2001:db8::1]443", std::nullopt},
  };
  for (const auto& c : endpoints) {
    auto got = splitAddrPort(c.in);
    // Stops the test when only one side has a value; c.want is dereferenced below on the strength
    // of this check.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.in;
    if (got) {
      EXPECT_EQ(std::make_pair(got->address, got->port), *c.want) << c.in;
    }
  }

  // The 32 and 33 byte names sit on either side of the length limit.
  struct {
    std::string name;
    bool want;
  } nics[] = {{"eth0", true},
              {"eth0:1", true},
              {"br-1a2b.10", true},
              {std::string(32, 'e'), true},
              {std::string(33, 'e'), false},
              {"-eth0", false},
              {".eth0", false},
              {"eth 0", false},
              {"eth0'", false},
              {"", false}};
  for (const auto& c : nics) EXPECT_EQ(validateNIC(c.name), c.want) << c.name;

  EXPECT_TRUE(connHasIFTop("/usr/sbin/iftop"));
  EXPECT_TRUE(connHasIFTop("  iftop  "));
  EXPECT_FALSE(connHasIFTop("/usr/sbin/iftop-ng\n"));
  // This text says "permission", not "permitted", so it is recognised by "pcap" alone; the next
  // one matches through the other two words.
  EXPECT_TRUE(iftopPermissionError("pcap_open_live(eth0): eth0: You don't have permission to capture on that device"));
  EXPECT_TRUE(iftopPermissionError("interface: eth0\nSIOCSIFFLAGS: Operation not permitted"));
  EXPECT_FALSE(iftopPermissionError("interface: eth0\nListening on eth0"));

  // With two known managers in the output the first line wins. The next case adds a blank line,
  // spaces and a backslash path.
  EXPECT_EQ(detectPackageManager("/usr/bin/apt-get\n/usr/bin/yum\n"), "apt-get");
  EXPECT_EQ(detectPackageManager("\n C:\\tools\\dnf \n"), "dnf");
  EXPECT_EQ(detectPackageManager("/sbin/apk"), "apk");
  EXPECT_EQ(detectPackageManager("/usr/bin/zypper\n"), "");
}

TEST(ConnPairs, BusiestThousandFirst) {
  // 1500 pairs in scrambled order, sums 0..1499 split between both ways.
  std::vector<iftopPair> many;
  for (int i = 0; i < 1500; ++i) {
    // 7919 shares no factor with 1500, so i * 7919 % 1500 takes each value from 0 to 1499 once.
    // The sum doubles as the source port, which lets the order be read from the ports afterwards.
    int sum = i * 7919 % 1500;
    many.push_back({"10.0.0.1", sum, "10.0.0.2", 80, double(sum / 2), double(sum - sum / 2)});
  }
  auto got = connPairs(many);
  ASSERT_EQ(got.size(), 1000u);
  // Runs from 1499 at index 0 down to 500 at index 999; sums 0 to 499 fall to the cap.
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].sourcePort, 1499 - int(i));
  // The sum 1499 was split into 749 and 750; whole rates appear in the JSON without a fraction.
  EXPECT_EQ(
      base::EncodeJSONCompact(got[0].ToJson()),
      R"({"source_ip":"10.0.0.1","source_port":1499,"dest_ip":"10.0.0.2","dest_port":80,"tx_bps":749,"rx_bps":750})");
}

TEST(CollectConnections, Outcomes) {
  const std::string report = std::string(">>CONN_TOOLS<<\n/usr/sbin/iftop\n>>CONN_IFTOP<<\n") + kIFTop;
  // The answers differ in the parts CollectConnections decides by: an empty tool section means not
  // installed, a listed iftop with a complaint means no rights, and a listed iftop without one is
  // a quiet link and no error. Empty output with a failed status passes the run's message on.
  struct {
    const char* name;
    std::string nic;
    sshx::RunResult run;
    std::string json;
  } cases[] = {
      {"bad name runs nothing", "eth0;reboot", ok(""), R"({"nic":"eth0;reboot","pairs":null,"error":"无效的网卡名"})"},
      {"no iftop", "eth0", ok(">>CONN_TOOLS<<\n>>CONN_IFTOP<<\nsh: 1: iftop: not found"),
       R"({"nic":"eth0","pairs":null,"error":"未安装网络工具 iftop，可一键安装"})"},
      {"no privilege", "eth0",
       ok(">>CONN_TOOLS<<\n/usr/sbin/iftop\n>>CONN_IFTOP<<\ninterface: eth0\npcap_open_live(eth0): eth0: You don't "
          "have permission to capture on that device (socket: Operation not permitted)"),
       R"({"nic":"eth0","pairs":null,"error":"iftop 需要 root 权限"})"},
      {"quiet link", "eth0", ok(">>CONN_TOOLS<<\n/usr/sbin/iftop\n>>CONN_IFTOP<<\nListening on eth0\n"),
       R"({"nic":"eth0","pairs":null})"},
      {"no reply", "eth0", {"", base::Fail("主机连接失败")}, R"({"nic":"eth0","pairs":null,"error":"主机连接失败"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh runner for each case, so the command count below starts at zero.
    fakeRunner r([&](const std::string&) { return c.run; });
    EXPECT_EQ(base::EncodeJSONCompact(CollectConnections(base::Context::Background(), r, c.nic).ToJson()), c.json);
    // The rejected name must not reach the runner at all.
    EXPECT_EQ(r.commands.size(), c.nic == "eth0" ? 1u : 0u);
  }

  // Output that came with an error (iftop ended by the time-out) is read.
  fakeRunner r([&](const std::string&) { return sshx::RunResult{report, base::Fail("context deadline exceeded")}; });
  auto got = CollectConnections(base::Context::Background(), r, "eth0:1");
  EXPECT_EQ(got.source, "iftop");
  // An assertion that ends the test, since pairs[0] is read next.
  ASSERT_EQ(got.pairs.size(), 3u);
  // The second pair of the report comes first here because of its 3.00MB received.
  EXPECT_EQ(got.pairs[0].destIP, "2001:db8::77");
  EXPECT_EQ(got.error, "");
  // The PATH line has to precede both "command -v" and iftop, and the interface name stands in
  // single quotes.
  EXPECT_EQ(r.commands.at(0),
            "PATH=\"$PATH:/usr/local/sbin:/usr/sbin:/sbin\"\n"
            "echo '>>CONN_TOOLS<<'\ncommand -v iftop 2>/dev/null\necho '>>CONN_IFTOP<<'\n"
            "timeout 5 iftop -t -s 2 -n -N -B -p -P -L 1000 -i 'eth0:1' 2>&1 || true\nexit 0");
  EXPECT_EQ(r.timeouts.at(0), 15s);
}

TEST(InstallNetTool, ChoosesTheFirstManagerAndReportsFailures) {
  auto ctx = base::Context::Background();
  fakeRunner both([](const std::string& cmd) {
    // The callback tells detection from installation by the start of the command.
    if (cmd.starts_with("for c in")) return ok("/usr/bin/apt-get");
    return ok("Setting up iftop");
  });
  ASSERT_TRUE(InstallNetTool(ctx, both));
  // The count is settled before commands[1] is read.
  ASSERT_EQ(both.commands.size(), 2u);
  EXPECT_EQ(both.commands[0], "for c in apt-get dnf yum apk; do command -v \"$c\" 2>/dev/null && break; done");
  EXPECT_EQ(both.commands[1], "apt-get install -y iftop");
  EXPECT_EQ(both.timeouts[1], 140s);

  fakeRunner apk([](const std::string& cmd) {
    if (cmd.starts_with("for c in")) return ok("/sbin/apk");
    std::string longText;
    // Ten characters over the limit, each three bytes long in UTF-8, so a cut by bytes would give
    // a different text.
    for (int i = 0; i < 310; ++i) longText += "错";
    return exited(longText);
  });
  auto st = InstallNetTool(ctx, apk);
  ASSERT_FALSE(st);
  EXPECT_EQ(apk.commands[1], "apk add --no-cache iftop");
  std::string want = "安装失败: ";
  for (int i = 0; i < 300; ++i) want += "错";
  // The "..." is not counted among the 300 characters.
  EXPECT_EQ(st.error().Message(), want + "...");

  fakeRunner none([](const std::string&) { return exited(""); });
  st = InstallNetTool(ctx, none);
  ASSERT_FALSE(st);
  // The command printed nothing, so the message has to come from the exit status.
  EXPECT_EQ(st.error().Message(), "检测包管理器失败: Process exited with status 1");
  // This runner answers success to anything, so the failure can only come from the name check:
  // "brew" is none of the known managers.
  fakeRunner odd([](const std::string&) { return ok("/opt/bin/brew"); });
  st = InstallNetTool(ctx, odd);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "未识别到包管理器（apt-get / dnf / yum / apk）");
}

}  // namespace
}  // namespace varnok::sysadmin
